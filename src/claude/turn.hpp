#pragma once
// One Claude Code turn from the start of its `claude -p` child (or the take of
// a warm one) to its end: the prompt on standard input, the stream loop with
// its time limits, the events on the session's channel, and the outcome. Also
// the send wrapper that retries once without hook events, the turn task of
// "engine_send_message" and the pre-warm of the next turn's child.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/send_message_params.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto::claude {

using engine::ClaudeSession;
using engine::SendMessageParams;

inline constexpr std::string_view kPromptTooLongMarker = "__claude_retryable_prompt_too_long__:";
inline constexpr std::string_view kSessionDisposed = "Claude session disposed; refusing to start new process";
inline constexpr std::string_view kSessionDisposedStartup =
    "Claude session disposed during startup; terminated pending child process";
inline constexpr std::string_view kPrewarmDisposed = "Claude session disposed; refusing to prewarm";
inline constexpr std::string_view kPrewarmPoisoned = "prewarm slot poisoned";
inline constexpr std::string_view kSessionStopped = "Session stopped.";
inline constexpr std::string_view kTerminatedUnexpectedly = "Claude process terminated unexpectedly";

// The turn's time limits: 90 s to the first valid stream event, 600 s of
// silence per read (none while a tool runs). `VELTO_CLAUDE_STARTUP_TIMEOUT_MS`
// and `VELTO_CLAUDE_STALL_TIMEOUT_MS` override them (read once).
std::chrono::milliseconds claude_startup_limit();
std::chrono::milliseconds claude_stall_limit();

// The turn; success with the response text, failure with the error text
// (which begins with the prompt-too-long marker when the prompt did not fit).
awaitable<Result<std::string>> run_claude_turn(std::shared_ptr<ClaudeSession> session, SendMessageParams params,
                                               std::string turn_id, bool include_hook_events);

// The turn with hook events, once more without them when the command line
// does not know the option.
awaitable<Result<std::string>> send_claude_message(std::shared_ptr<ClaudeSession> session, SendMessageParams params,
                                                   std::string turn_id);

// The task that "engine_send_message" leaves behind: the turn, a line on
// standard error when it fails, and the warm child of the next turn.
awaitable<void> claude_turn_task(std::shared_ptr<ClaudeSession> session, SendMessageParams params,
                                 std::string turn_id, bool has_images);

// Keeps or replaces the session's warm child for a request; the Claude
// session id that the warm child serves, or none when nothing was started.
awaitable<Result<std::optional<std::string>>> prewarm_claude_process(std::shared_ptr<ClaudeSession> session,
                                                                     SendMessageParams params);

// Ends a turn's child and its whole tree (its process group and every
// descendant that left it); success once the child has exited.
awaitable<Status> kill_claude_turn_process(platform::Child& child);

// Ends the child whose call was refused for want of an approval so that its
// conversation is whole on disk for the resume: SIGTERM, a few seconds to
// leave, then its tree as above.
awaitable<Status> end_refused_child(platform::Child& child);

// A child that resumes a turn's session (after an approval or an answer) and
// failed while it was set up: it is ended with its tree, and the error text
// comes back unchanged for the caller to end the turn with.
awaitable<std::string> terminate_resume_child(std::unique_ptr<platform::Child> child, ClaudeSession& session,
                                              const std::string& turn_id, std::string error);

// How long a turn blocked by a refused file change waits for a decision:
// 300 s (`VELTO_CLAUDE_APPROVAL_WAIT_MS` overrides it, read once).
std::chrono::milliseconds claude_approval_wait_limit();

// Hands a decision to a turn that waits for one: stores the resolution text
// under the turn id, then wakes the turn's wait, which resumes the Claude
// session with that text as its message.
void resolve_claude_approval(ClaudeSession& session, const std::string& turn_id, std::string resolution);

// How long a turn waits for the answer to a question while its child runs on:
// 300 s (`VELTO_CLAUDE_QUESTION_WAIT_MS` overrides it, read once). Without an
// answer the turn goes on reading the asking child.
std::chrono::milliseconds claude_question_wait_limit();
// Hands an answer to a turn's question: the asking child is ended and the
// session resumed with the answer as its message.
void answer_claude_question(ClaudeSession& session, const std::string& turn_id, std::string answer);

inline constexpr std::string_view kApprovalTimedOut = "Approval timed out before Claude could resume.";

// Failure texts.
std::string claude_exit_diagnostics(int code, const std::string& non_json_text, const std::string& sample,
                                    bool stream_input, bool include_hook_events,
                                    const std::optional<std::string>& access_mode);
std::string claude_no_event_timeout_message(const std::string& sample);
std::string claude_no_valid_event_message(const std::string& sample);
std::string claude_stall_message();
bool is_prompt_too_long(std::string_view text);
std::string prompt_too_long_marker(std::string_view text);
std::string strip_prompt_too_long_marker(std::string_view text);
bool is_hook_events_unsupported(std::string_view text);
// Appends within the 800-byte limit of the diagnostic sample, never cutting a character.
void append_diagnostic_text(std::string& sample, std::string_view piece);

}  // namespace velto::claude
