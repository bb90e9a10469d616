#pragma once
// The Gemini engine's share of the daemon's engine commands: the Gemini
// branches of engine_send_message, engine_send_message_sync, engine_interrupt
// and engine_interrupt_turn, which the engine command bodies hand over to
// once they have chosen Gemini.

#include "common/awaitable.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/method_table.hpp"

#include <string>

namespace velto::daemon {

struct DaemonState;

// Both read the same params as the engine commands (already checked there:
// workspaceId, text, the engine switch and, for the sync turn, a blank text).
// `on_engine_session_id` learns the id the command line reports for the turn.
awaitable<MethodResult> gemini_engine_send_message(DaemonState& state, const Json& params,
                                                   EngineSessionIdHook on_engine_session_id = {});
awaitable<MethodResult> gemini_engine_send_message_sync(DaemonState& state, const Json& params,
                                                        EngineSessionIdHook on_engine_session_id = {});
awaitable<MethodResult> gemini_engine_interrupt(DaemonState& state, const std::string& workspace_id);
awaitable<MethodResult> gemini_engine_interrupt_turn(DaemonState& state, const std::string& workspace_id,
                                                     const std::string& turn_id);

void register_gemini_methods(MethodTable& table);  // list, load and delete Gemini sessions

}  // namespace velto::daemon
