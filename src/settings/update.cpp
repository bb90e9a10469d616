/*
 * Reads and replaces the current settings through SettingsHost. An update runs under the host's
 * lock as a fixed chain: snapshot, normalise, check, write the file, apply the proxy variables,
 * store in memory, then restart sessions if needed. The checks come before the write, so a refused
 * record leaves no trace. The snapshot is what roll_back puts back when the restart fails.
 */
#include "settings/update.hpp"

#include "settings/normalize.hpp"

namespace velto::settings {

awaitable<AppSettings> get_app_settings(SettingsHost& host) {
  AppSettings copy = co_await host.current_settings();
  normalize_for_reply(copy);
  co_return copy;
}

bool codex_restart_needed(const AppSettings& before, const AppSettings& after) {
  return before.system_proxy_enabled != after.system_proxy_enabled ||
         before.system_proxy_url != after.system_proxy_url ||
         before.codex_unified_exec_policy != after.codex_unified_exec_policy ||
         before.codex_auto_compaction_threshold_percent != after.codex_auto_compaction_threshold_percent ||
         before.codex_auto_compaction_enabled != after.codex_auto_compaction_enabled;
}

namespace {

awaitable<Status> write_in_background(SettingsHost& host, const AppSettings& settings) {
  // The job holds references only. They stay valid because this coroutine, and the caller that
  // owns the record, stay suspended until the job has finished.
  auto job = [&host, &settings] { return host.write_settings_file(settings); };
  co_return co_await run_blocking(std::move(job));
}

// Restores the previous record after a failed restart. Returns the error of the
// restoration, if any. A record whose proxy settings cannot be applied is
// refused before it is written, so `settings.json` never holds a record that
// the daemon is not running with.
awaitable<Status> roll_back(SettingsHost& host, AppSettings previous) {
  normalize_for_rollback(previous);
  if (auto st = validate_proxy_settings(previous); !st) co_return st;
  if (auto st = co_await write_in_background(host, previous); !st) co_return st;
  if (auto st = host.proxy_environment().apply(previous); !st) co_return st;
  co_await host.store_settings(std::move(previous));
  co_return Status{};
}

}  // namespace

awaitable<Result<AppSettings>> update_app_settings(SettingsHost& host, AppSettings settings) {
  // The guard lives until the coroutine ends, so the restart and a rollback also run under the
  // lock.
  auto serial = co_await host.update_lock().lock();

  AppSettings previous = co_await host.current_settings();

  normalize_for_update(settings);
  if (auto st = check_ui_scale(settings.ui_scale); !st) co_return std::move(st).take_error();
  if (auto st = validate_proxy_settings(settings); !st) co_return std::move(st).take_error();
  if (auto st = co_await write_in_background(host, settings); !st) co_return std::move(st).take_error();
  if (auto st = host.proxy_environment().apply(settings); !st) co_return std::move(st).take_error();
  // Must come before the restart, which reads the settings current at that moment.
  co_await host.store_settings(settings);

  if (codex_restart_needed(previous, settings)) {
    Status restarted = co_await host.restart_connected_codex_sessions(kSessionVersion);
    if (!restarted) {
      std::string message = restarted.error();
      // With restart error "A" and rollback error "B" the caller gets "A (rollback failed: B)";
      // the closing bracket matches the one opened in the prefix.
      if (auto rb = co_await roll_back(host, std::move(previous)); !rb)
        message += std::string(kRollbackFailedPrefix) + rb.error() + ")";
      co_return err(std::move(message));
    }
  }

  // Port 0 stands for the default, so the host is given 3080; the returned record is not altered
  // here.
  co_await host.set_web_service_port(settings.web_service_port == 0 ? kDefaultWebServicePort
                                                                    : settings.web_service_port);
  co_await host.apply_default_engine(settings.default_engine);
  co_return settings;
}

}  // namespace velto::settings
