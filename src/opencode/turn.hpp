#pragma once
// One OpenCode turn: `opencode run --format json` in the workspace folder, its
// JSON lines turned into events on the workspace's OpenCode session, an idle
// limit and a total limit, and the outcome (the answer text or an error text).
// Also the stop of a turn's child, the interrupts, and the turn task that
// "engine_send_message" leaves behind.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/send_message_params.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velto::opencode {

using engine::Json;
using engine::OpenCodeSession;
using engine::SendMessageParams;

inline constexpr std::string_view kSessionStopped = "Session stopped.";
inline constexpr std::string_view kDefaultOpenCodeModel = "openai/gpt-5.3-codex";

// The turn's limits: 300 s of silence, 15 s of silence once answer text came
// without a completion while no tool runs and no step is open or awaited (a
// step that ran a tool or ended for tool calls awaits the next), 1200 s in all; a turn a
// limit ends fails, whatever answer text it had. Checked at 5 s
// wake-ups. `VELTO_OPENCODE_IDLE_LIMIT_MS`, `VELTO_OPENCODE_QUIET_LIMIT_MS`,
// `VELTO_OPENCODE_TOTAL_LIMIT_MS` and `VELTO_OPENCODE_WAKE_MS` override them.
struct OpenCodeTurnLimits {
  std::chrono::milliseconds idle;
  std::chrono::milliseconds quiet;
  std::chrono::milliseconds total;
  std::chrono::milliseconds wake;
};
OpenCodeTurnLimits opencode_turn_limits();

// The connectivity check before a turn (skipped when a proxy is configured):
// a TCP connection to the model provider's API host on port 443 within 3 s;
// a failure only logs a warning. `VELTO_OPENCODE_PREFLIGHT` replaces the
// target ("host:port"), or turns the check off with "off".
awaitable<void> opencode_connectivity_preflight();

awaitable<std::optional<std::string>> get_opencode_session_id(OpenCodeSession& session);

// `opencode run` is given no image attachment: each non-blank entry of the
// request's `images`, as {"index", "image" (a data URL without its payload),
// "reason"}, told to the client as left out (an "image_skipped" notice of the
// turn, or the sync answer's "skippedImages").
inline constexpr std::string_view kOpenCodeImageLeftOut = "OpenCode turns take no image attachments";
Json opencode_skipped_images(const SendMessageParams& params);

// Sends (turn id, event) on the session's channel; dropped when nobody listens.
void emit_opencode_event(OpenCodeSession& session, const std::string& turn_id, engine::EngineEvent event);
void emit_opencode_turn_error(OpenCodeSession& session, const std::string& turn_id, std::string message);

// The turn; success with the answer text, failure with the error text. After
// the child is registered every failure also goes out as a turn error event.
awaitable<Result<std::string>> run_opencode_turn(std::shared_ptr<OpenCodeSession> session, SendMessageParams params,
                                                 std::string turn_id);

// The task "engine_send_message" leaves behind: the turn, and on failure a line
// on standard error and a turn error event (so the turn always ends visibly).
awaitable<void> run_opencode_turn_task(std::shared_ptr<OpenCodeSession> session, SendMessageParams params,
                                       std::string turn_id);

// Ends a turn's child with its whole tree; success when it has exited.
// Error: "Failed to terminate OpenCode process for turn <id>: <cause>".
awaitable<Status> kill_opencode_process_tree(const std::string& turn_id, platform::Child& child);

// Every running turn of the session is stopped (each reports "Session
// stopped.") and its child tree ended; the first failure's text, after every
// child was tried.
awaitable<Status> interrupt_opencode_session(std::shared_ptr<OpenCodeSession> session);
// One turn: stopped when it is running, its child tree ended when registered.
awaitable<Status> interrupt_opencode_turn(std::shared_ptr<OpenCodeSession> session, std::string turn_id);

}  // namespace velto::opencode
