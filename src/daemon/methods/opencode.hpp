#pragma once
// The OpenCode branches of the engine commands (the send commands and the
// interrupts hand OpenCode work here) and the OpenCode session list.

#include "common/async.hpp"
#include "common/result.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "engine/send_message_params.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velto::daemon {

struct DaemonState;

// What the send commands read for an OpenCode turn; `params.model` holds the
// client's model untouched (the OpenCode rules replace it).
struct OpenCodeSendInput {
  std::string workspace_id;
  std::optional<std::string> thread_id;
  engine::SendMessageParams params;
};

// "engine_send_message": starts the turn and its forwarder, answers at once.
// `on_engine_session_id` learns the id the command line reports for the turn.
awaitable<Result<nlohmann::json>> opencode_send_message(DaemonState& state, OpenCodeSendInput input,
                                                        EngineSessionIdHook on_engine_session_id = {});
// "engine_send_message_sync": the turn awaited (900 s limit), answers its text.
awaitable<Result<nlohmann::json>> opencode_send_message_sync(DaemonState& state, OpenCodeSendInput input,
                                                             EngineSessionIdHook on_engine_session_id = {});
// "engine_interrupt" / "engine_interrupt_turn" for the OpenCode engine.
awaitable<Status> opencode_interrupt(DaemonState& state, const std::string& workspace_id);
awaitable<Status> opencode_interrupt_turn(DaemonState& state, const std::string& workspace_id,
                                          const std::string& turn_id);

}  // namespace velto::daemon
