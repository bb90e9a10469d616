// The application settings methods: get_app_settings and update_app_settings.

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "daemon/commands/workspace_engines.hpp"
#include "engine/engine_manager.hpp"
#include "platform/beneath.hpp"
#include "settings/update.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace velto::daemon {
namespace {

// Restarts the Codex app-server sessions of the given workspaces with the
// current settings, one after the other, stopping at the first failure. Each
// new session replaces the old one through the runtime pool.
awaitable<Status> restart_workspace_codex_sessions(DaemonState& state,
                                                   const std::vector<workspaces::WorkspaceEntry>& entries,
                                                   const settings::AppSettings& current, std::string_view) {
  for (const auto& entry : entries) {
    std::optional<workspaces::WorkspaceEntry> parent;
    if (entry.parent_id) {
      auto map = co_await state.workspaces.lock();
      if (auto it = map->find(*entry.parent_id); it != map->end()) parent = it->second;
    }
    auto launched = co_await launch_workspace_session(state, entry, parent, current);
    if (!launched) co_return std::move(launched).take_error();
    Status replaced = co_await replace_workspace_session(state, entry.id, std::move(*launched), "settings-restart",
                                                         ShutdownSource::settings_restart, state.runtime_pool);
    if (!replaced) co_return replaced;
  }
  co_return Status{};
}

// The daemon state as the settings commands see it.
class DaemonSettingsHost final : public settings::SettingsHost {
 public:
  explicit DaemonSettingsHost(DaemonState& state) : state_(state) {}

  std::filesystem::path settings_path() const override { return state_.settings_path; }

  awaitable<settings::AppSettings> current_settings() override { co_return co_await state_.app_settings.snapshot(); }

  awaitable<void> store_settings(settings::AppSettings s) override {
    auto current = co_await state_.app_settings.lock();
    *current = std::move(s);
  }

  awaitable<Status> restart_connected_codex_sessions(std::string_view version) override {
    // Workspaces that have a connected session: the workspace map first, then
    // the session map, released in the reverse order.
    std::vector<workspaces::WorkspaceEntry> connected;
    {
      auto ws = co_await state_.workspaces.lock();
      auto sessions = co_await state_.sessions.lock();
      for (const auto& [id, entry] : *ws)
        if (sessions->count(id)) connected.push_back(entry);
      sessions.unlock();
      ws.unlock();
    }
    if (connected.empty()) co_return Status{};
    auto current = co_await state_.app_settings.snapshot();
    co_return co_await restart_workspace_codex_sessions(state_, connected, current, version);
  }

  awaitable<void> set_web_service_port(uint16_t port) override {
    auto web = co_await state_.web_service.lock();
    web->configured_port = port;
  }

  awaitable<void> apply_default_engine(const std::optional<std::string>& default_engine) override {
    if (!default_engine) co_return;
    auto engine = parse_engine_type(*default_engine);
    if (!engine) co_return;
    {
      auto active = co_await state_.active_engine.lock();
      *active = *engine;
    }
    co_await state_.engine_manager->set_active_engine(*engine);
  }

  AsyncMutex& update_lock() override { return state_.settings_update_lock; }

 private:
  DaemonState& state_;
};

// The `settings` member of the params, or null when the params are not an
// object or lack it.
Json settings_param(const Json& params) {
  if (params.is_object()) {
    auto it = params.find("settings");
    if (it != params.end()) return *it;
  }
  return Json(nullptr);
}

// The first settings key whose text becomes a path, a program or its
// arguments, or an environment value and holds a NUL byte; none when there is
// none. Such a text would reach the system shorter than it was checked.
std::optional<std::string_view> settings_key_with_nul(const settings::AppSettings& s) {
  auto has = [](const std::optional<std::string>& v) { return v && platform::contains_nul(*v); };
  auto any = [](const std::vector<std::string>& v) {
    for (const auto& e : v)
      if (platform::contains_nul(e)) return true;
    return false;
  };
  if (has(s.codex_bin)) return "codexBin";
  if (has(s.claude_bin)) return "claudeBin";
  if (has(s.codex_args)) return "codexArgs";
  if (has(s.terminal_shell_path)) return "terminalShellPath";
  if (has(s.system_proxy_url)) return "systemProxyUrl";
  if (platform::contains_nul(s.notification_sound_custom_path)) return "notificationSoundCustomPath";
  if (any(s.custom_skill_directories)) return "customSkillDirectories";
  for (const auto& g : s.workspace_groups)
    if (has(g.copies_folder)) return "workspaceGroups";
  for (const auto& t : s.open_app_targets)
    if (has(t.app_name) || has(t.command) || any(t.args)) return "openAppTargets";
  return std::nullopt;
}

}  // namespace

void register_settings_methods(MethodTable& table) {
  table.add("get_app_settings", [](DaemonState& state, const Json&) -> awaitable<MethodResult> {
    DaemonSettingsHost host(state);
    auto current = co_await settings::get_app_settings(host);
    co_return settings::serialize_app_settings_value(current);
  });

  table.add("update_app_settings", [](DaemonState& state, const Json& params) -> awaitable<MethodResult> {
    auto decoded = settings::app_settings_from_value(settings_param(params));
    if (!decoded) co_return err(decoded.error());
    if (auto key = settings_key_with_nul(*decoded)) co_return err(invalid_param_text(*key));
    DaemonSettingsHost host(state);
    auto updated = co_await settings::update_app_settings(host, std::move(*decoded));
    // Whatever the outcome (a failed restart rolls the settings back), the
    // warm Claude children that the settings in force no longer give end now,
    // in every workspace.
    co_await end_stale_warm_claude_children(state);
    if (!updated) co_return err(updated.error());
    co_return settings::serialize_app_settings_value(*updated);
  });
}

}  // namespace velto::daemon
