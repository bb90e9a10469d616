#pragma once
// The daemon's one shared state, built once at start-up by load_daemon_state and
// shared by every connection, command body and task. Every part that changes at
// run time has its own lock; the terminal subscriber map has a plain mutex of
// its own because terminal reader threads touch it.
//
// Lock order for bodies that need two parts: `workspaces` before `sessions`;
// `workspace_lifecycle_lock` before `workspaces` before `app_settings`. Copy
// what you need and release the lock before any launch, network wait or scan.

#include "common/async.hpp"
#include "daemon/async_locked.hpp"
#include "records/engine_type.hpp"
#include "daemon/events.hpp"
#include "daemon/state_parts.hpp"
#include "daemon/web_service_state.hpp"
#include "settings/app_settings.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace velto::daemon {

struct DaemonOptions;

using SessionMap = std::map<std::string, std::shared_ptr<AppServerSession>>;
using CodexLoginCancelMap = std::map<std::string, CodexLoginCancel>;

struct DaemonState {
  // 1-3: never change.
  std::filesystem::path data_dir;
  std::filesystem::path workspaces_path;  // data_dir / "workspaces.json"
  std::filesystem::path settings_path;    // data_dir / "settings.json"
  // 4-5: travel together wherever events are handed on.
  EventSender event_sender;
  std::shared_ptr<ClaudePtySubscriberMap> pty_subscribers;
  // 6-7: their own internal locks.
  std::shared_ptr<EngineManager> engine_manager;
  std::shared_ptr<RuntimePool> runtime_pool;
  // 8: workspace id -> entry.
  AsyncLocked<workspaces::WorkspaceMap> workspaces;
  // 9: runtime key -> connected Codex app-server session.
  AsyncLocked<SessionMap> sessions;
  // 10: read side held by claude_pty_open, write side by the two removals.
  AsyncRwLock workspace_lifecycle_lock;
  // 11: the current settings; readers copy and release at once.
  AsyncLocked<settings::AppSettings> app_settings;
  // 12: serialises reload_codex_runtime_config.
  AsyncMutex runtime_reload_lock;
  // 13: the web service's server handle, port, tokens and last error.
  AsyncLocked<WebServiceState> web_service;
  // 14: workspace id -> cancel signal of a running `codex login`.
  AsyncLocked<CodexLoginCancelMap> codex_login_cancels;
  // 15: the engine used when a command names none.
  AsyncLocked<EngineType> active_engine;

  // Serialises update_app_settings (read, merge, store, apply) as one step.
  AsyncMutex settings_update_lock;

  // The launch options (listen address, token) for those that need them.
  std::shared_ptr<const DaemonOptions> options;

  DaemonState() = default;
  DaemonState(const DaemonState&) = delete;
  DaemonState& operator=(const DaemonState&) = delete;
};

// Builds the state from the launch options. Never fails: an unreadable
// workspaces.json gives an empty map, an unreadable settings.json the defaults
// (neither file is rewritten); a proxy failure writes one line to stderr.
std::shared_ptr<DaemonState> load_daemon_state(const DaemonOptions& options, EventSender event_sender,
                                               std::shared_ptr<ClaudePtySubscriberMap> pty_subscribers);

// The engine held in `active_engine`.
awaitable<EngineType> get_active_engine(DaemonState& state);

// ---- event emission

// Sends {"method": method, "params": params} for one workspace as an
// "app-server-event"; never fails, never waits.
void emit_app_server_event(DaemonState& state, const std::string& workspace_id, const std::string& method,
                           Json params);

// The installer's progress callback: owns a clone of the event sender; each
// call sends one "cli-installer-event" with the already serialised record.
class CliInstallerEventEmitter {
 public:
  explicit CliInstallerEventEmitter(EventSender sender) : sender_(std::move(sender)) {}
  void operator()(Json progress) const { sender_.send(CliInstallerEvent{std::move(progress)}); }
  // A progress record: serialised first; a record that cannot be serialised is dropped.
  template <class R>
  void send_record(const R& progress) const {
    Json value;
    try {
      value = json::to_value(progress);
    } catch (const std::exception&) {
      return;
    }
    sender_.send(CliInstallerEvent{std::move(value)});
  }
  // Consuming form: sends, then drops the sender clone.
  void consume(Json progress) && {
    sender_.send(CliInstallerEvent{std::move(progress)});
    sender_ = EventSender();
  }

 private:
  EventSender sender_;
};
inline CliInstallerEventEmitter emit_cli_installer_event(const DaemonState& state) {
  return CliInstallerEventEmitter(state.event_sender);
}

}  // namespace velto::daemon
