#pragma once
// The client's decision on a refused Claude tool call. The refused call's
// turn waits (stopped child) for it; the decision becomes the message that
// resumes the session and, when the call is approved, the permission rule
// that lets the resumed child run exactly that call.

#include "common/result.hpp"
#include "engine/engine_sessions.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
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

// The Claude permission rule that allows exactly one shell call:
// "Bash(<command>)", else none (the tool alone would allow every call of it).
std::optional<std::string> exact_tool_rule(std::string_view tool_name, const nlohmann::json& input);

// A path as a `claude` rule pattern that matches that path: the characters
// its patterns read as wildcards are taken literally where they can be ("?"
// cannot: it stays a wildcard of one character).
std::string literal_path_pattern(std::string_view path);

// The rules that let one file tool call on its path ("file_path" or
// "notebook_path") run: an "Edit(//<path>)" rule of the absolute path with
// its "." and ".." folded (a relative path taken from `workspace`, "~/…" from
// the user's home) and, when links lead elsewhere, one of the real path, as
// today's `claude` asks for both; none without a path.
std::vector<std::string> file_tool_rules(const nlohmann::json& input, const std::filesystem::path& workspace);

// The paths a shell command names that lie outside the workspace (its words
// after the program that are not options, relative ones taken from the
// workspace, "~/…" from the user's home; never "/"), absolute with their "."
// and ".." folded.
std::vector<std::string> outside_command_paths(std::string_view command, const std::filesystem::path& workspace);

// What lets exactly one approved call run: the rule of its command or path
// and, for a shell command naming paths outside the workspace (`claude` runs
// such a command only when those paths are allowed as well), a rule of each
// path when each is a regular file the command keeps one, else the command
// itself for the permission hook. Never a working folder.
engine::ClaudeGrants grants_for_call(const ClaudeSession& session, std::string_view tool_name,
                                     const nlohmann::json& input);

// The rule for a remembered command prefix (its words joined by spaces, each
// quoted as the shell quotes one word when it needs it): "Bash(<words>:*)"
// allows every shell command that begins with them.
std::string command_prefix_rule(const std::vector<std::string>& words);

inline constexpr std::string_view kApprovalAlreadyAnswered = "approval request already answered";
inline constexpr std::string_view kApprovedCallOutput = "Approved by the user; the call runs again.";
inline constexpr std::string_view kDeclinedCallError = "Declined by the user.";
// A refused call no client can approve, when `claude` gave no words for it.
inline constexpr std::string_view kBlockedCallError = "Claude refused the call.";
// A refused call of a turn that no client follows (engine_send_message_sync).
inline constexpr std::string_view kUnaskedCallError =
    "Declined: no client is asked for approvals during engine_send_message_sync.";

// The turn waiting on the approval request `request_id` (a text, or a number
// by its JSON text), or none when no turn of the session waits on it.
std::optional<std::string> claude_approval_turn(ClaudeSession& session, const nlohmann::json& request_id);

inline constexpr std::string_view kApprovalNoLongerPending = "approval request is no longer pending";
inline constexpr std::string_view kStoppedCallError = "Declined: the turn was stopped.";
inline constexpr std::string_view kTimedOutCallError = "Declined: no decision came in time.";
inline constexpr std::string_view kRefusedAgainError = "Approved by the user, but Claude refused the call again: ";

// Approval requests that ended without an answer: a later answer to one is
// refused as no longer pending (the last few hundred are kept).
void settle_claude_requests(ClaudeSession& session, const std::vector<std::string>& request_keys);
bool claude_request_settled(ClaudeSession& session, const nlohmann::json& request_id);
// The pending approval requests of a turn (none: of every turn), by key.
std::vector<std::string> pending_claude_requests(ClaudeSession& session, const std::string* turn_id);

// Whether a running turn's approval request was answered already.
bool claude_approval_answered(ClaudeSession& session, const nlohmann::json& request_id);

// Delivers the decision to the waiting turn `turn_id` for the request: the
// refused call's item completes, the request counts as answered, and the turn
// gets the resume message and (when approved) what lets the resumed child run
// that call; an "acceptForSession" keeps it for the Claude session's later
// turns as well.
void deliver_claude_approval(ClaudeSession& session, const std::string& turn_id, const nlohmann::json& request_id,
                             ClaudeApprovalDecision decision);

}  // namespace velto::claude
