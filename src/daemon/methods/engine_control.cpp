// Stopping engine turns: engine_interrupt (every turn of a workspace's engine
// session) and engine_interrupt_turn (one turn). Codex turns are stopped
// through the app-server instead; both answer ok for Codex.

#include "claude/interrupt.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/methods/gemini.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"

namespace velto::daemon {

namespace {

// The engine a stop acts on: the one the request names, else the active one.
awaitable<EngineType> ec_target_engine(DaemonState& state, const Json& params) {
  if (auto e = optional_string_param(params, "engine"))
    if (auto parsed = parse_engine_type(*e)) co_return *parsed;
  co_return co_await get_active_engine(state);
}

awaitable<MethodResult> engine_interrupt(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  co_await prepare_engine_manager(state);
  EngineType engine = co_await ec_target_engine(state, params);
  if (engine == EngineType::Claude) {
    auto session = co_await state.engine_manager->get_claude_session(*ws);
    if (!session) co_return Json(nullptr);
    auto stopped = co_await claude::interrupt_claude_session(std::move(session));
    if (!stopped) co_return err(stopped.error());
  }
  if (engine == EngineType::Gemini) co_return co_await gemini_engine_interrupt(state, *ws);
  // Codex turns stop through the app-server.
  co_return Json(nullptr);
}

awaitable<MethodResult> engine_interrupt_turn(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  auto turn = required_string_param(params, "turnId");
  if (!turn) co_return err(turn.error());
  co_await prepare_engine_manager(state);
  EngineType engine = co_await ec_target_engine(state, params);
  if (engine == EngineType::Claude) {
    auto session = co_await state.engine_manager->get_claude_session(*ws);
    if (!session) co_return Json(nullptr);
    auto stopped = co_await claude::interrupt_claude_turn(std::move(session), std::move(*turn));
    if (!stopped) co_return err(stopped.error());
  }
  if (engine == EngineType::Gemini) co_return co_await gemini_engine_interrupt_turn(state, *ws, *turn);
  co_return Json(nullptr);
}

}  // namespace

void register_engine_control_methods(MethodTable& table) {
  table.add("engine_interrupt", engine_interrupt);
  table.add("engine_interrupt_turn", engine_interrupt_turn);
}

}  // namespace velto::daemon
