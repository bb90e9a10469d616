#pragma once
// The client's decision on a refused Claude tool call. The refused call's
// turn waits (stopped child) for it; the decision becomes the message that
// resumes the session and, when the call is approved, the permission rule
// that lets the resumed child run exactly that call.

#include "common/result.hpp"
#include "engine/engine_sessions.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

using engine::ClaudeSession;

inline constexpr std::string_view kUnknownApprovalDecision =
    "unknown decision: expected \"accept\", \"acceptForSession\", \"decline\" or \"cancel\"";

enum class ClaudeApprovalDecision { Accept, AcceptForSession, Decline };

// The decision of a `result`: {"decision": "<d>"} or the text "<d>" alone.
// "accept"/"approved", "acceptForSession"/"approved_for_session",
// "decline"/"denied", and "cancel"/"abort" (a refusal too).
std::optional<ClaudeApprovalDecision> read_claude_approval_decision(const nlohmann::json& result);

// The Claude permission rule that allows exactly one call: "Bash(<command>)"
// for a shell call, "<Tool>(//<absolute path>)" for a file tool given an
// absolute path, else none (the tool alone would allow every call of it).
std::optional<std::string> exact_tool_rule(std::string_view tool_name, const nlohmann::json& input);

// The rule for a remembered command prefix (its words joined by spaces):
// "Bash(<words>:*)" allows every shell command that begins with them.
std::string command_prefix_rule(const std::vector<std::string>& words);

// The turn waiting on the approval request `request_id` (a text, or a number
// by its JSON text), or none when no turn of the session waits on it.
std::optional<std::string> claude_approval_turn(ClaudeSession& session, const nlohmann::json& request_id);

// Delivers the decision to the waiting turn `turn_id` for the request: the
// resume message, and (when approved) the rule for the resumed child; an
// "acceptForSession" keeps the rule for the session's later turns as well.
void deliver_claude_approval(ClaudeSession& session, const std::string& turn_id, const nlohmann::json& request_id,
                             ClaudeApprovalDecision decision);

// Adds a rule that every later turn of the session passes to `claude`
// ("--allowedTools"); a rule already there is not added again.
void remember_claude_tool_rule(ClaudeSession& session, std::string rule);

}  // namespace velto::claude
