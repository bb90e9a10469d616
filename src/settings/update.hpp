#pragma once
// The two settings commands: the read (`get_app_settings`) and the update
// (`update_app_settings`). They reach the daemon through `SettingsHost`, which
// the daemon implements over its state; tests implement it directly.

#include "common/async.hpp"
#include "common/result.hpp"
#include "settings/app_settings.hpp"
#include "settings/proxy.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::settings {

inline constexpr uint16_t kDefaultWebServicePort = 3080;
inline constexpr std::string_view kSessionVersion = "0.3.0";
inline constexpr std::string_view kSettingsRestartReason = "settings-restart";
inline constexpr std::string_view kRollbackFailedPrefix = " (rollback failed: ";

class SettingsHost {
 public:
  virtual ~SettingsHost() = default;

  // Where `settings.json` lives.
  virtual std::filesystem::path settings_path() const = 0;
  // Lock the current settings, copy them, release.
  virtual awaitable<AppSettings> current_settings() = 0;
  // Lock the current settings, replace them, release.
  virtual awaitable<void> store_settings(AppSettings settings) = 0;
  // Restarts the connected Codex session of every workspace with the settings
  // then current and the given version text; the error of the first session
  // that could not be restarted.
  virtual awaitable<Status> restart_connected_codex_sessions(std::string_view version) = 0;
  // The web service's configured port.
  virtual awaitable<void> set_web_service_port(uint16_t port) = 0;
  // Makes the engine that `defaultEngine` names the active one; an absent,
  // blank or unknown name changes nothing.
  virtual awaitable<void> apply_default_engine(const std::optional<std::string>& default_engine) = 0;
  // Held by an update from its snapshot to its end, so that two updates never
  // interleave and the file and the current settings always agree.
  virtual AsyncMutex& update_lock() = 0;
  // The proxy variables' owner.
  virtual ProxyEnvironment& proxy_environment() { return process_proxy_environment(); }
  // Stores the record in `settings.json`. Runs on the blocking pool.
  virtual Status write_settings_file(const AppSettings& settings) { return write_settings(settings_path(), settings); }
};

// A normalised copy of the current settings; the settings held are not changed.
awaitable<AppSettings> get_app_settings(SettingsHost& host);

// Normalises, validates, stores and applies a new record; restarts the Codex
// sessions when a setting they depend on changed (rolling back when that
// fails); then sets the web port and the active engine. Returns the record now
// in force, or the error text of the step that failed.
awaitable<Result<AppSettings>> update_app_settings(SettingsHost& host, AppSettings settings);

// True when the five keys the Codex sessions depend on differ.
bool codex_restart_needed(const AppSettings& before, const AppSettings& after);

}  // namespace velto::settings
