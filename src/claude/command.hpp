#pragma once
// The `claude -p` command line of a turn or a warm child: the program, its
// arguments and environment; the identity of a warm child (`PrewarmKey`) and
// the one way a turn takes it out of the session's pre-warm slot.

#include "common/async.hpp"
#include "common/result.hpp"
#include "common/session_id.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/send_message_params.hpp"
#include "platform/process.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto::claude {

using engine::ClaudeSession;
using engine::PrewarmKey;
using engine::SendMessageParams;

inline constexpr std::string_view kForkIdRequired = "forkSessionId is required for Claude fork session";
inline constexpr std::string_view kForkIdInvalid = "invalid forkSessionId for Claude fork session";
inline constexpr std::string_view kSessionIdInvalid = "invalid sessionId for Claude session";
inline constexpr std::string_view kDisallowedTools = "CronCreate,CronDelete,CronList,ScheduleWakeup";
// Age from which a warm child is no longer used.
inline constexpr std::chrono::seconds kPrewarmMaxAge{1200};

// True when an image entry is not blank, else when the text is not blank.
bool uses_stream_json_input(const SendMessageParams& params);

// None without a fork, the trimmed id, or the error text.
Result<std::optional<std::string>> validate_fork_session_id(const SendMessageParams& params);

// A session id that goes on the command line: the shared check.
using ::velto::is_safe_session_id;

// The program the session's turns launch: the configured one (not blank),
// else a copy beside the daemon, else the one found on the extended search
// path, else the bare name. Blocking (the search may ask npm): runs on the pool.
awaitable<std::string> resolve_claude_cli(const ClaudeSession& session);
// The same resolution for a configured program (blocking; call it on the pool),
// for reports that must name the program the turns run.
std::string resolve_claude_program(const std::optional<std::string>& configured);

// The command; `program` comes from resolve_claude_cli.
// What a turn is allowed from its start: the allow rules of the workspace's
// rules file (as last read) and, for a turn that continues a Claude session,
// the calls approved for the rest of that session.
engine::ClaudeGrants standing_grants(const ClaudeSession& session, const SendMessageParams& params);

// Reads the workspace's rules file again (blocking work on the pool): its
// allow rules become the session's `file_tool_rules`. A file that cannot be
// read allows nothing.
awaitable<void> refresh_file_tool_rules(ClaudeSession& session);

// `granted`: what the calls approved for this child alone need (beside
// what was approved for the session).
platform::Command build_claude_command(const ClaudeSession& session, const SendMessageParams& params,
                                       bool stream_input, bool include_hook_events, const std::string& program,
                                       const engine::ClaudeGrants& granted = {});

// "plan", "bypass-permissions", "default" or "accept-edits".
std::string permission_class(const std::optional<std::string>& access_mode);
// The trimmed effort when it is one of the five levels.
std::optional<std::string> known_effort(const std::optional<std::string>& effort);
// The trimmed custom spec root when it is not blank, absolute and not the workspace folder.
std::optional<std::string> additional_directory(const ClaudeSession& session, const SendMessageParams& params);

PrewarmKey build_prewarm_key(const ClaudeSession& session, const SendMessageParams& params, bool include_hook_events);
std::string prewarm_key_debug(const PrewarmKey& key);

// The warm child when the turn may use it, else none (see the file comment of
// the pre-warm slot). A warm child that is not current, or a key or age miss,
// ends the warm child; an identity miss leaves it in the slot.
std::unique_ptr<platform::Child> take_prewarmed_claude_child(ClaudeSession& session, const SendMessageParams& params,
                                                             bool stream_input, bool include_hook_events);

// "cmd-wrapper", "bat-wrapper", "ps1-wrapper", "exe-binary" or "direct".
std::string claude_launch_kind(std::string_view path);

// A valid model name for the command line: 1 to 128 bytes of ASCII letters,
// digits and "-./:[]_", trimmed, not beginning with "-".
std::optional<std::string> valid_claude_model(const std::optional<std::string>& model);

}  // namespace velto::claude
