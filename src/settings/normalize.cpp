/*
 * Rewrites a settings record in place so that its fields hold accepted values, using small
 * per-field helpers that four boundary functions combine differently. The start-up read only
 * resets the exec fields and clamps the runtime limits. The reply runs the full set, the update
 * leaves `ui_scale` untouched so that check_ui_scale can still refuse a bad one, and the rollback
 * leaves the runtime limits alone. A new rule therefore has to be added to each boundary that
 * needs it.
 */
#include "settings/normalize.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace velto::settings {
namespace {

// The array size must equal the number of names: a larger one would leave empty entries at the
// end, and an empty setting would then count as allowed.
constexpr std::array<std::string_view, 5> kThemes{"system", "light", "dark", "dim", "custom"};
constexpr std::array<std::string_view, 2> kCanvasWidthModes{"narrow", "wide"};
constexpr std::array<std::string_view, 2> kLayoutModes{"default", "swapped"};
constexpr std::array<std::string_view, 9> kLightPresets{
    "vscode-light-modern",   "vscode-light-plus",      "vscode-github-light",
    "vscode-solarized-light", "vscode-tokyo-day",      "vscode-ayu-light",
    "vscode-rose-pine-dawn", "vscode-catppuccin-latte", "vscode-everforest-light"};
constexpr std::array<std::string_view, 12> kDarkPresets{
    "vscode-dark-modern", "vscode-dark-plus",  "vscode-github-dark", "vscode-github-dark-dimmed",
    "vscode-one-dark-pro", "vscode-dracula",   "vscode-monokai",     "vscode-nord",
    "vscode-tokyo-night", "vscode-solarized-dark", "vscode-rose-pine", "vscode-catppuccin-mocha"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, const std::string& v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

template <size_t N>
void keep_or(std::string& v, const std::array<std::string_view, N>& allowed, std::string_view fallback) {
  if (!one_of(allowed, v)) v = std::string(fallback);
}

void trim_optional(std::optional<std::string>& v) {
  if (!v) return;
  // `t` views the text inside `v`, so the trimmed text is built as a separate string before it
  // replaces the old one. Comparing sizes is enough to detect a change, since trimming only
  // shortens.
  std::string_view t = trim_white_space(*v);
  if (t.empty())
    v.reset();
  else if (t.size() != v->size())
    v = std::string(t);
}

// The clamps shared by the reply and the update.
void clamp_runtime_limits(AppSettings& s, uint16_t warm_ttl_min) {
  // Only an upper bound is applied here, so zero stays zero.
  s.codex_max_hot_runtimes = std::min(s.codex_max_hot_runtimes, kMaxHotRuntimes);
  s.codex_max_warm_runtimes = std::min(s.codex_max_warm_runtimes, kMaxWarmRuntimes);
  // std::clamp needs `warm_ttl_min` to be no greater than kWarmTtlMax. With the read's floor, 60
  // becomes 7200; with the floor of 15 it stays 60. In both cases 20000 becomes 14400.
  s.codex_warm_ttl_seconds = std::clamp(s.codex_warm_ttl_seconds, warm_ttl_min, kWarmTtlMax);
  s.codex_auto_compaction_threshold_percent =
      normalize_compaction_threshold(s.codex_auto_compaction_threshold_percent);
}

// The text normalisations, in the order the update applies them.
void normalize_texts(AppSettings& s) {
  normalize_terminal_shell_path(s);
  normalize_web_service_token(s);
  dedupe_custom_skill_directories(s);
}

}  // namespace

void normalize_appearance_settings(AppSettings& s) {
  keep_or(s.theme, kThemes, "system");
  keep_or(s.canvas_width_mode, kCanvasWidthModes, "narrow");
  keep_or(s.layout_mode, kLayoutModes, "default");
  keep_or(s.light_theme_preset_id, kLightPresets, "vscode-light-modern");
  keep_or(s.dark_theme_preset_id, kDarkPresets, "vscode-dark-modern");
  // The custom theme may build on a preset from either list, unlike the light and dark keys above.
  if (!one_of(kLightPresets, s.custom_theme_preset_id) && !one_of(kDarkPresets, s.custom_theme_preset_id))
    s.custom_theme_preset_id = "vscode-dark-modern";
}

void normalize_terminal_shell_path(AppSettings& s) { trim_optional(s.terminal_shell_path); }

void normalize_web_service_token(AppSettings& s) { trim_optional(s.web_service_token); }

void dedupe_custom_skill_directories(AppSettings& s) {
  std::vector<std::string> kept;
  // The transparent comparator lets `seen` be searched with a string_view without building a
  // string.
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : s.custom_skill_directories) {
    std::string_view t = trim_white_space(entry);
    if (t.empty() || seen.count(t)) continue;
    seen.emplace(t);
    // The first occurrence fixes the position: " /a", "/b", "/a" gives "/a", "/b".
    kept.emplace_back(t);
  }
  s.custom_skill_directories = std::move(kept);
}

uint16_t normalize_compaction_threshold(uint16_t percent) {
  // 92 needs its own test because the range below starts at 100. So 150 is kept, while 90, 155 and
  // 210 become 92.
  if (percent == kDefaultCompactionThreshold) return percent;
  if (percent >= 100 && percent <= 200 && percent % 10 == 0) return percent;
  return kDefaultCompactionThreshold;
}

double normalize_ui_scale(double scale) {
  if (!std::isfinite(scale) || scale < kUiScaleMin || scale > kUiScaleMax) return kUiScaleFallback;
  // 1.256 becomes 1.26. Both bounds have one decimal, so rounding cannot push a value outside
  // them.
  return std::round(scale * 100.0) / 100.0;
}

void normalize_on_read(AppSettings& s) {
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::Inherit;
  s.experimental_unified_exec_enabled.reset();
  clamp_runtime_limits(s, kWarmTtlMinOnRead);
}

void normalize_for_reply(AppSettings& s) {
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::Inherit;
  s.experimental_unified_exec_enabled.reset();
  clamp_runtime_limits(s, kWarmTtlMin);
  normalize_texts(s);
  s.experimental_collab_enabled = false;
  s.ui_scale = normalize_ui_scale(s.ui_scale);
  normalize_appearance_settings(s);
}

void normalize_for_update(AppSettings& s) {
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::Inherit;
  s.experimental_unified_exec_enabled.reset();
  s.experimental_collab_enabled = false;
  clamp_runtime_limits(s, kWarmTtlMin);
  normalize_texts(s);
  normalize_appearance_settings(s);
}

void normalize_for_rollback(AppSettings& s) {
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::Inherit;
  s.experimental_unified_exec_enabled.reset();
  s.experimental_collab_enabled = false;
  normalize_texts(s);
  s.ui_scale = normalize_ui_scale(s.ui_scale);
  normalize_appearance_settings(s);
}

Status check_ui_scale(double scale) {
  // Tested first because NaN would pass both range comparisons below.
  if (!std::isfinite(scale)) return err(std::string(kUiScaleNotFinite));
  if (scale < kUiScaleMin || scale > kUiScaleMax) return err(std::string(kUiScaleOutOfRange));
  return {};
}

}  // namespace velto::settings
