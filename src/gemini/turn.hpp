#pragma once
// One Gemini turn from the build of its command line to its outcome: the
// `gemini` child in stream-json mode, a long prompt written to its standard
// input by a task of its own, every output line turned into events on the
// workspace session's channel, reasoning picked up from the chat file when
// the stream carries none, and the decision whether the turn succeeded. Also
// the session's interrupts and the task that "engine_send_message" leaves
// behind.

#include "common/async.hpp"
#include "common/result.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/send_message_params.hpp"
#include "gemini/command.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::gemini {

using engine::EngineEvent;
using engine::GeminiSession;
using engine::SendMessageParams;

inline constexpr std::string_view kGeminiSessionStopped = "Session stopped.";
inline constexpr std::string_view kGeminiSpawnFailedPrefix = "Failed to spawn gemini: ";
inline constexpr std::string_view kGeminiInvalidSessionId = "invalid sessionId for Gemini session";
inline constexpr std::string_view kGeminiKillFailedPrefix = "Failed to kill process: ";

awaitable<std::optional<std::string>> get_gemini_session_id(GeminiSession& session);
awaitable<void> set_gemini_session_id(GeminiSession& session, std::string id);
void emit_gemini_event(GeminiSession& session, const std::string& turn_id, EngineEvent event);
// A turn that fails, before or after its child started, always ends visibly:
// its TurnError goes out on the channel.
void emit_gemini_turn_error(GeminiSession& session, const std::string& turn_id, std::string message);

// Told the turn's answer as soon as its result line has given it, while the
// child may still wind down.
using GeminiAnswerHook = std::function<void(const std::string&)>;
// Told the attached images the turn leaves out, once its child has started.
using GeminiSkippedImagesHook = std::function<void(const std::vector<GeminiSkippedImage>&)>;

// The turn: success with the answer text (possibly empty), or the failure
// text. `on_answer`, when given, learns a completed turn's answer at its
// result line, before the turn has ended; `on_skipped`, the images left out.
awaitable<Result<std::string>> run_gemini_turn(std::shared_ptr<GeminiSession> session, SendMessageParams params,
                                               std::string turn_id, GeminiAnswerHook on_answer = {},
                                               GeminiSkippedImagesHook on_skipped = {});

// The task of "engine_send_message": the turn, and a line on standard error
// when it fails.
awaitable<void> run_gemini_turn_task(std::shared_ptr<GeminiSession> session, SendMessageParams params,
                                     std::string turn_id);

// Stops every running turn of the session (each child with its process
// group); the turns end with "Session stopped.".
awaitable<Status> interrupt_gemini_session(std::shared_ptr<GeminiSession> session);
// Stops one turn; a turn that is not running is left alone.
awaitable<Status> interrupt_gemini_turn(std::shared_ptr<GeminiSession> session, std::string turn_id);

}  // namespace velto::gemini
