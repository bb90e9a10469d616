#pragma once
// PLACEHOLDER: replaced by the settings module's real record. Keep these names.
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::settings {

struct AppSettings {
  std::optional<std::string> default_engine;  // "defaultEngine"
  uint16_t web_service_port = 3080;           // "webServicePort"
  bool runtime_orphan_sweep_on_launch = true; // "runtimeOrphanSweepOnLaunch"
};

AppSettings default_app_settings();
Result<AppSettings> read_settings(const std::filesystem::path& path);
Status write_settings(const std::filesystem::path& path, const AppSettings& settings);
// Applies the proxy settings to the process environment.
Status apply_proxy_settings(const AppSettings& settings);

}  // namespace velto::settings
