// Stopping engine turns: engine_interrupt (every turn of a workspace's engine
// sessions) and engine_interrupt_turn (one turn, found on whichever engine
// runs it). Codex turns are stopped through the app-server instead; both
// answer ok for Codex.

#include "claude/interrupt.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/methods/gemini.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/methods/opencode.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"

namespace velto::daemon {

namespace {

// The engine a request names, when it names one.
std::optional<EngineType> ec_named_engine(const Json& params) {
  if (auto e = optional_string_param(params, "engine")) return parse_engine_type(*e);
  return std::nullopt;
}

// Ends the turns of the workspace's session of `engine` that wait for the
// session's running turn: all of them, or those behind `turn_id` (or that
// turn alone, when it waits itself: then true). Done before the running turn
// stops, so none of them starts in its place.
awaitable<bool> ec_end_waiting_turns(DaemonState& state, const std::string& ws, EngineType engine,
                                     const std::optional<std::string>& turn_id) {
  std::shared_ptr<engine::TurnLine> line;
  if (engine == EngineType::Claude) {
    if (auto session = co_await state.engine_manager->get_claude_session(ws)) line = session->turn_line;
  } else if (engine == EngineType::Gemini) {
    if (auto session = co_await state.engine_manager->get_gemini_session(ws)) line = session->turn_line;
  } else if (engine == EngineType::OpenCode) {
    if (auto session = co_await state.engine_manager->get_opencode_session(ws)) line = session->turn_line;
  }
  if (!line) co_return false;
  if (turn_id) co_return line->end_waiting_with(*turn_id);
  line->end_waiting();
  co_return false;
}

// Stops every turn of the workspace's session of `engine`. Codex turns stop
// through the app-server instead.
awaitable<Status> ec_interrupt_session(DaemonState& state, const std::string& ws, EngineType engine) {
  const std::optional<std::string> every_turn;
  co_await ec_end_waiting_turns(state, ws, engine, every_turn);
  if (engine == EngineType::Claude) {
    auto session = co_await state.engine_manager->get_claude_session(ws);
    if (!session) co_return Status{};
    co_return co_await claude::interrupt_claude_session(std::move(session));
  }
  if (engine == EngineType::OpenCode) co_return co_await opencode_interrupt(state, ws);
  if (engine == EngineType::Gemini) {
    auto stopped = co_await gemini_engine_interrupt(state, ws);
    if (!stopped) co_return err(stopped.error());
  }
  co_return Status{};
}

// Stops one turn of the workspace's session of `engine`.
awaitable<Status> ec_interrupt_turn(DaemonState& state, const std::string& ws, const std::string& turn_id,
                                    EngineType engine) {
  const std::optional<std::string> wanted = turn_id;
  // A turn that waits has nothing running yet: it ends there.
  const bool was_waiting = co_await ec_end_waiting_turns(state, ws, engine, wanted);
  if (was_waiting) co_return Status{};
  if (engine == EngineType::Claude) {
    auto session = co_await state.engine_manager->get_claude_session(ws);
    if (!session) co_return Status{};
    co_return co_await claude::interrupt_claude_turn(std::move(session), turn_id);
  }
  if (engine == EngineType::OpenCode) co_return co_await opencode_interrupt_turn(state, ws, turn_id);
  if (engine == EngineType::Gemini) {
    auto stopped = co_await gemini_engine_interrupt_turn(state, ws, turn_id);
    if (!stopped) co_return err(stopped.error());
  }
  co_return Status{};
}

constexpr EngineType kTurnEngines[] = {EngineType::Claude, EngineType::Gemini, EngineType::OpenCode};

// With an engine named, that engine's turns of the workspace stop. Without
// one, the active engine's turns stop, and so do those that another engine
// runs for the workspace (a turn that engine_send_message started with its
// own engine); an idle session of another engine is left as it is.
awaitable<MethodResult> engine_interrupt(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  co_await prepare_engine_manager(state);
  if (auto named = ec_named_engine(params)) {
    auto stopped = co_await ec_interrupt_session(state, *ws, *named);
    if (!stopped) co_return err(stopped.error());
    co_return Json(nullptr);
  }
  EngineType active = co_await get_active_engine(state);
  Status outcome = co_await ec_interrupt_session(state, *ws, active);
  const std::optional<std::string> any_turn;
  for (EngineType other : kTurnEngines) {
    if (other == active) continue;
    bool runs = co_await engine_runs_turn(state, *ws, other, any_turn);
    if (!runs) continue;
    auto stopped = co_await ec_interrupt_session(state, *ws, other);
    if (!stopped && outcome) outcome = std::move(stopped);
  }
  if (!outcome) co_return err(outcome.error());
  co_return Json(nullptr);
}

// With an engine named, the turn is looked for there. Without one, the turn
// stops on whichever engine runs it; a turn that no engine runs goes to the
// active engine.
awaitable<MethodResult> engine_interrupt_turn(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  auto turn = required_string_param(params, "turnId");
  if (!turn) co_return err(turn.error());
  co_await prepare_engine_manager(state);
  std::optional<EngineType> engine = ec_named_engine(params);
  const std::optional<std::string> wanted = *turn;
  for (EngineType candidate : kTurnEngines) {
    if (engine) break;
    bool runs = co_await engine_runs_turn(state, *ws, candidate, wanted);
    if (runs) engine = candidate;
  }
  if (!engine) engine = co_await get_active_engine(state);
  auto stopped = co_await ec_interrupt_turn(state, *ws, *turn, *engine);
  if (!stopped) co_return err(stopped.error());
  co_return Json(nullptr);
}

}  // namespace

void register_engine_control_methods(MethodTable& table) {
  table.add("engine_interrupt", engine_interrupt);
  table.add("engine_interrupt_turn", engine_interrupt_turn);
}

}  // namespace velto::daemon
