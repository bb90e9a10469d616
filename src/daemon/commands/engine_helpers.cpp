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
  asio::co_spawn(ex, engine::forward_turn_events(std::move(forwarder)), asio::detached);
}

}  // namespace velto::daemon
