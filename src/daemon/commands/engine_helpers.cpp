#include "daemon/commands/engine_helpers.hpp"

#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace velto::daemon {

awaitable<void> prepare_engine_manager(DaemonState& state) {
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
  co_return std::filesystem::path(it->second.path);
}

void start_turn_forwarder(DaemonState& state, const asio::any_io_executor& ex,
                          std::shared_ptr<engine::ForwarderState> forwarder) {
  EventSender sender = state.event_sender;
  forwarder->publish = [sender](const std::string& workspace_id, engine::Json message) {
    sender.send(AppServerEvent{workspace_id, std::move(message)});
  };
  forwarder->publish_text = [sender](const std::string& workspace_id, size_t room,
                                     const engine::NotificationTextWriter& write) {
    sender.send_app_server_text(workspace_id, room, write);
  };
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
    if (!item || item->closed) co_return;
    if (!item->message || item->message->turn_id != turn_id) continue;
    const engine::EngineEvent& event = item->message->event;
    if (const auto* started = std::get_if<engine::SessionStarted>(&event)) {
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
  if (!hook) return;
  asio::co_spawn(ex, eh_watch_session_id(std::move(receiver), std::move(turn_id), std::move(hook)), asio::detached);
}

}  // namespace velto::daemon
