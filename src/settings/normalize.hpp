#pragma once
// The normalisations of the settings record. Each boundary has its own rules:
// the start-up read of `settings.json`, the `get_app_settings` reply, the
// `update_app_settings` command and its rollback.

#include "common/result.hpp"
#include "settings/app_settings.hpp"

#include <string_view>

namespace velto::settings {

inline constexpr uint8_t kMaxHotRuntimes = 8;
inline constexpr uint8_t kMaxWarmRuntimes = 16;
inline constexpr uint16_t kWarmTtlMinOnRead = 7200;
inline constexpr uint16_t kWarmTtlMin = 15;
inline constexpr uint16_t kWarmTtlMax = 14400;
inline constexpr uint16_t kDefaultCompactionThreshold = 92;
inline constexpr double kUiScaleMin = 0.8;
inline constexpr double kUiScaleMax = 2.6;
inline constexpr double kUiScaleFallback = 1.0;

inline constexpr std::string_view kUiScaleNotFinite = "uiScale must be a finite number";
inline constexpr std::string_view kUiScaleOutOfRange = "uiScale must be within [0.8, 2.6]";

// Appearance keys keep their value only when it is exactly one of the allowed
// texts; otherwise they take the key's fallback.
void normalize_appearance_settings(AppSettings& s);
// Trims `terminalShellPath` (Unicode white space); a blank one becomes none.
void normalize_terminal_shell_path(AppSettings& s);
// The same for `webServiceToken`.
void normalize_web_service_token(AppSettings& s);
// Trims each custom skill directory, drops blank entries and exact repeats.
void dedupe_custom_skill_directories(AppSettings& s);

// 92, or a multiple of ten from 100 to 200, is kept; anything else becomes 92.
uint16_t normalize_compaction_threshold(uint16_t percent);
// Rounds to two decimals (halves away from zero); 1.0 when not finite or
// outside [0.8, 2.6].
double normalize_ui_scale(double scale);

// After `settings.json` was decoded at start-up.
void normalize_on_read(AppSettings& s);
// The copy that `get_app_settings` returns.
void normalize_for_reply(AppSettings& s);
// The record that `update_app_settings` accepts (before its checks).
void normalize_for_update(AppSettings& s);
// The previous record, restored after a failed restart.
void normalize_for_rollback(AppSettings& s);

// "uiScale must be a finite number" / "uiScale must be within [0.8, 2.6]".
Status check_ui_scale(double scale);

}  // namespace velto::settings
