#pragma once
// How full a Claude conversation's context is, and the pieces of its
// compaction: the threshold from `SOLBREK_CLAUDE_COMPACT_THRESHOLD_TOKENS`,
// the compaction status events, the throttle of the "/context" probe, the
// throw-away copy of the transcript that the probe resumes, the probe itself
// and the parser of its report.

#include "common/async.hpp"
#include "engine/engine_event.hpp"
#include "engine/engine_sessions.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

inline constexpr int64_t kDefaultCompactThresholdTokens = 150000;

struct ContextReport {
  int64_t used_tokens = 0;
  int64_t total_tokens = 0;
  double used_percent = 0;
  std::vector<engine::ContextToolUsage> tool_usages;  // the largest three, largest first
  bool tool_usages_truncated = false;
  std::vector<engine::ContextCategoryUsage> category_usages;
};

struct ContextProbeClone {
  std::string session_id;
  std::filesystem::path path;
};

enum class ContextProbeDecision { Run, SkipCooldown };

// The threshold of a value of the variable (none: unset or not UTF-8): 150000
// for none or a value that is no signed 64-bit decimal, the value when above
// 0, none (proactive compaction off) for 0 or less.
std::optional<int64_t> compact_threshold_from(std::optional<std::string_view> value);
// The same for the environment, read at every call.
std::optional<int64_t> compact_threshold_tokens();

// A token count as the report prints it ("12.3k tokens", "1,234", "1.5M").
std::optional<int64_t> parse_token_count(std::string_view text);
// The report of "/context"; none without an acceptable "**Tokens:**" line.
std::optional<ContextReport> parse_context_report(std::string_view text);

// Publishes {"type":"system","subtype":status,"source":"auto_compact_retry"}
// plus `extra`'s members as a pass-through event of the turn.
void emit_compaction_status(engine::ClaudeSession& session, const std::string& turn_id, const std::string& status,
                            const std::optional<nlohmann::json>& extra = std::nullopt);

// How long the probe of one Claude session id is skipped after it ran: 120 s
// (`VELTO_CLAUDE_CONTEXT_PROBE_COOLDOWN_MS` overrides it, read once).
std::chrono::milliseconds context_probe_cooldown();
// `Run` (and the time recorded) unless the id was probed within the cooldown.
ContextProbeDecision should_skip_context_probe(engine::ClaudeSession& session, const std::string& session_id);

// Blocking: copies the transcript of `session_id` under a fresh id, the old id
// replaced by the new one throughout; none when no copy was written.
std::optional<ContextProbeClone> clone_session_for_context_probe(const engine::ClaudeSession& session,
                                                                 const std::string& session_id);

// The time limit of one probe run: 30 s (`VELTO_CLAUDE_CONTEXT_PROBE_TIMEOUT_MS`
// overrides it, read once).
std::chrono::milliseconds context_probe_limit();
// Runs `claude -p /context` against a copy of the session's transcript (the
// given id itself when no copy could be made); none on any failure.
awaitable<std::optional<ContextReport>> probe_claude_context(std::shared_ptr<engine::ClaudeSession> session,
                                                            std::string session_id);

// The usage report of a probe, as the turn sends it after a success.
engine::UsageUpdate context_report_usage(const std::string& workspace_id, const ContextReport& report);

}  // namespace velto::claude
