// PLACEHOLDER: replaced by the settings module.
#include "settings/app_settings.hpp"

namespace velto::settings {
AppSettings default_app_settings() { return {}; }
Result<AppSettings> read_settings(const std::filesystem::path&) { return default_app_settings(); }
Status write_settings(const std::filesystem::path&, const AppSettings&) { return {}; }
Status apply_proxy_settings(const AppSettings&) { return {}; }
}  // namespace velto::settings
