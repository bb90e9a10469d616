/*
 * Gives the engine commands their shared groundwork: it copies settings into the engine manager,
 * looks up workspace folders, spawns a turn's background tasks and tells whether a turn is running
 * or waiting. The forwarder and the session id watcher run detached, so they own what they use and
 * outlive the call that started them. The turn queries combine several tables of one session,
 * because a live turn may be queued, waiting for the user or backed by a process, and taking
 * `processes_lock` comes last.
 */
#include "daemon/commands/engine_helpers.hpp"

#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velto::daemon {

awaitable<void> prepare_engine_manager(DaemonState& state) {
  // Both engines are configured from one snapshot, so a setting saved between the two awaits
  // cannot mix old and new values.
  auto settings = co_await state.app_settings.snapshot();
  engine::EngineConfig claude;
  claude.executable_path = settings.claude_bin;
  co_await state.engine_manager->set_engine_config(EngineType::Claude, std::move(claude));
  engine::EngineConfig codex;
  codex.executable_path = settings.codex_bin;
  codex.extra_args = settings.codex_args;
  co_await state.engine_manager->set_engine_config(EngineType::Codex, std::move(codex));
}

awaitable<Result<std::filesystem::path>> resolve_engine_workspace(DaemonState& state,
                                                                  const std::string& workspace_id) {
  auto workspaces = co_await state.workspaces.lock();
  auto it = workspaces->find(workspace_id);
  if (it == workspaces->end()) co_return err(std::string(kEngineWorkspaceNotFound));
  // The path is copied out while the map is still locked, so the caller keeps no reference into
  // it.
  co_return std::filesystem::path(it->second.path);
}

void start_turn_forwarder(DaemonState& state, const asio::any_io_executor& ex,
                          std::shared_ptr<engine::ForwarderState> forwarder) {
  // The callbacks capture a copy of the sender instead of `state`, since they are called from a
  // task that goes on after this function has returned.
  EventSender sender = state.event_sender;
  forwarder->publish = [sender](const std::string& workspace_id, engine::Json message) {
    sender.send(AppServerEvent{workspace_id, std::move(message)});
  };
  forwarder->publish_text = [sender](const std::string& workspace_id, size_t room,
                                     const engine::NotificationTextWriter& write) {
    sender.send_app_server_text(workspace_id, room, write);
  };
  // Stored before the spawn, so the forwarder state already carries it when the task first runs.
  forwarder->end_report_hold = platform::StopReportHold::take();
  asio::co_spawn(ex, engine::forward_turn_events(std::move(forwarder)), asio::detached);
}

namespace {

awaitable<void> eh_watch_session_id(std::unique_ptr<engine::EngineEventReceiver> receiver, std::string turn_id,
                                    EngineSessionIdHook hook) {
  // A turn always ends within its own limits; this one only bounds a turn
  // task that vanished without a word.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(24);
  for (;;) {
    auto item = co_await receiver->recv_until(deadline);
    // A missing item or a closed stream ends the watch without calling the hook.
    if (!item || item->closed) co_return;
    // The receiver can deliver events of other turns too, so the turn id decides which ones count.
    if (!item->message || item->message->turn_id != turn_id) continue;
    const engine::EngineEvent& event = item->message->event;
    if (const auto* started = std::get_if<engine::SessionStarted>(&event)) {
      // An empty id or "pending" is only a placeholder. The watch goes on, so events "pending" and
      // then "abc" lead to a single call with "abc".
      if (started->session_id.empty() || started->session_id == "pending") continue;
      hook(started->session_id);
      co_return;
    }
    if (std::holds_alternative<engine::TurnCompleted>(event) || std::holds_alternative<engine::TurnError>(event))
      co_return;
  }
}

}  // namespace

void watch_engine_session_id(const asio::any_io_executor& ex, std::unique_ptr<engine::EngineEventReceiver> receiver,
                             std::string turn_id, EngineSessionIdHook hook) {
  // Calling an empty std::function would throw inside the detached task, so no task is started
  // without a hook.
  if (!hook) return;
  asio::co_spawn(ex, eh_watch_session_id(std::move(receiver), std::move(turn_id), std::move(hook)), asio::detached);
}

// Whether the workspace's session of `engine` runs a turn (that turn, when
// `turn_id` is given). Looks only; creates no session.
awaitable<bool> engine_runs_turn(DaemonState& state, const std::string& ws, EngineType engine,
                               const std::optional<std::string>& turn_id) {
  // With a turn id only that key counts, without one any entry does: a table holding just "t2"
  // gives false for "t1" and true when no id is given.
  auto holds = [&turn_id](const auto& table) {
    return turn_id ? table.count(*turn_id) > 0 : !table.empty();
  };
  if (engine == EngineType::Claude) {
    auto session = co_await state.engine_manager->get_claude_session(ws);
    if (!session) co_return false;
    if (session->turn_line->holds(turn_id)) co_return true;
    // A turn waiting for an approval or an answer has no child meanwhile.
    if (holds(session->tables.approval_waiters) || holds(session->tables.question_waiters)) co_return true;
    auto g = co_await session->processes_lock.lock();
    co_return holds(session->active_processes);
  }
  if (engine == EngineType::Gemini) {
    auto session = co_await state.engine_manager->get_gemini_session(ws);
    if (!session) co_return false;
    if (session->turn_line->holds(turn_id)) co_return true;
    auto g = co_await session->processes_lock.lock();
    co_return holds(session->active_turns);
  }
  if (engine == EngineType::OpenCode) {
    auto session = co_await state.engine_manager->get_opencode_session(ws);
    if (!session) co_return false;
    if (session->turn_line->holds(turn_id) || holds(session->running_turns)) co_return true;
    auto g = co_await session->processes_lock.lock();
    co_return holds(session->active_processes);
  }
  // Codex is not looked up here and gets false like any other remaining type.
  co_return false;
}

// Whether a turn of the workspace's session of `engine` waits for the user
// (an approval or an answer). Looks only; creates no session.
awaitable<bool> engine_turn_waits_on_user(DaemonState& state, const std::string& ws, EngineType engine) {
  // Only Claude sessions are examined for waiters; every other engine gets false without a lookup.
  if (engine != EngineType::Claude) co_return false;
  auto session = co_await state.engine_manager->get_claude_session(ws);
  co_return session && (!session->tables.approval_waiters.empty() || !session->tables.question_waiters.empty());
}

}  // namespace velto::daemon
