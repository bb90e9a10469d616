#pragma once
// The rules that plan-mode enforcement applies to app-server messages, and the
// events and synthetic questions it emits. Pure functions: they read JSON and
// text and never fail.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::appserver {

using Json = nlohmann::json;

// Blocker messages.
inline constexpr std::string_view kBlockerNotGitRepo = "当前目录不是 Git 仓库，无法基于真实代码上下文继续计划。";
inline constexpr std::string_view kBlockerMissingPath =
    "Plan 模式下发现关键路径或上下文缺失，继续推进前需要你确认范围与目标位置。";
inline constexpr std::string_view kBlockerCheckFailed = "Plan 模式下的关键检查命令失败，缺少继续推进所需前置条件。";
inline constexpr std::string_view kBlockerPhrase = "Plan 模式检测到阻断条件，需要你先确认下一步后再继续。";
inline constexpr std::string_view kBlockerNeedInput = "Plan 模式检测到需要你补充关键信息，继续前请先确认输入。";
// The completion probe's two messages.
inline constexpr std::string_view kBlockerProbeFailedCheck = "Plan 模式关键检查失败，需要你先确认下一步后再继续。";
inline constexpr std::string_view kBlockerProbeNoPlan = "Plan 模式未产出可执行计划，需要你先确认下一步后再继续。";

std::optional<std::string> extract_plan_turn_id(const Json& message);
std::optional<std::string> extract_delta_text(const Json& message);
std::string json_value_text(const Json& value);
bool classify_plan_tool_kind(const Json& item);
bool is_failed_tool_result(const Json& item);
std::optional<std::string> classify_plan_write_request(const Json& message);
std::vector<std::string> extract_command_param(const Json& item);
bool is_mutating_git_command(const std::vector<std::string>& tokens);
std::optional<std::string> detect_plan_blocker(const Json& message);
bool contains_blocker_phrase(std::string_view text);
std::optional<std::string> detect_plain_text_question(std::string_view text);
bool mentions_plan_deliverables(std::string_view text);
bool mentions_path_or_context(std::string_view text);

Json build_mode_blocked_event(const std::string& thread_id, const std::string& blocked_method,
                              const std::string& effective_mode, const std::string& reason_code,
                              const std::string& reason, const std::string& suggestion,
                              std::optional<Json> request_id);
Json build_plan_apply_request(const std::string& thread_id, const std::optional<std::string>& turn_id,
                              const std::string& request_id);
Json build_plan_blocker_request(const std::string& thread_id, const std::optional<std::string>& turn_id,
                                const std::string& request_id, const std::string& blocker_message);

// The strict-local collaboration profile (TOVIX_CODEX_COLLABORATION_PROFILE, read again after each
// change of the environment through platform::env_set/env_unset).
bool collaboration_profile_is_strict_local();

}  // namespace velto::appserver
