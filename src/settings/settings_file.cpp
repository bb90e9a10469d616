// `settings.json`: reading at start-up and storing after an update.
#include "settings/app_settings.hpp"
#include "settings/normalize.hpp"
#include "storage/file_store.hpp"

namespace velto::settings {

Result<AppSettings> read_settings(const std::filesystem::path& path) {
  auto text = storage::read_stored_file(path);
  if (!text) {
    // Bytes that are not UTF-8 cannot be decoded either: keep a copy aside so
    // that the next save does not destroy them.
    if (text.error() == storage::kInvalidUtf8) {
      (void)storage::preserve_unreadable_file(path);
    } else {
      // The file exists but cannot be read: it stays as it is, and writes
      // refuse to replace it (see `write_stored_file`).
      storage::report_unreadable_stored_file(path, text.error());
    }
    return std::move(text).take_error();
  }
  if (!text->has_value()) return default_app_settings();
  auto decoded = parse_app_settings_text(**text);
  if (!decoded) {
    (void)storage::preserve_unreadable_file(path);
    return std::move(decoded).take_error();
  }
  normalize_on_read(*decoded);
  return decoded;
}

Status write_settings(const std::filesystem::path& path, const AppSettings& settings) {
  return storage::write_stored_file(path, serialize_app_settings_pretty(settings));
}

}  // namespace velto::settings
