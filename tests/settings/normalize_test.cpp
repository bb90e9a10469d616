// The normalisations of each boundary: the start-up read, the reply of
// get_app_settings, the update and its rollback.
#include "settings/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto::settings {
namespace {

TEST(SettingsNormalize, CompactionThreshold) {
  // Only 92, 100, 110, 150 and 200 come through unchanged. Everything else becomes 92, with no
  // rounding to the nearest step or clamping to the top one: 155 gives 92 rather than 150, and 210
  // gives 92 rather than 200.
  const std::pair<uint16_t, uint16_t> cases[] = {{92, 92},  {100, 100}, {110, 110}, {150, 150}, {200, 200},
                                                 {95, 92},  {105, 92},  {155, 92},  {90, 92},   {210, 92},
                                                 {205, 92}, {0, 92},    {7, 92},    {65535, 92}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_compaction_threshold(in), out) << in;
}

TEST(SettingsNormalize, UiScaleForReplyAndRollback) {
  const double inf = std::numeric_limits<double>::infinity();
  // In-range values are rounded to two decimals, while out-of-range and non-finite ones fall back
  // to 1.0 instead of the nearest bound, so 2.61 gives 1.0 and not 2.6. The half-way cases follow
  // the binary value: 1.005 is stored slightly below the half and goes down to 1.0, 1.235 slightly
  // above it and goes up to 1.24.
  const std::pair<double, double> cases[] = {{2.6, 2.6},   {0.8, 0.8},  {2.61, 1.0}, {0.79, 1.0}, {1.234, 1.23},
                                             {1.5, 1.5},   {1.005, 1.0}, {1.235, 1.24}, {1.999, 2.0}, {-3, 1.0},
                                             {inf, 1.0},   {-inf, 1.0}, {std::nan(""), 1.0}};
  for (auto [in, out] : cases) EXPECT_DOUBLE_EQ(normalize_ui_scale(in), out) << in;
}

TEST(SettingsNormalize, UiScaleCheckOfTheUpdate) {
  // Both bounds are inclusive, and a third decimal as in 1.234 is no reason to refuse.
  for (double ok : {0.8, 2.6, 1.234, 1.0}) EXPECT_TRUE(check_ui_scale(ok).ok()) << ok;
  for (double out : {2.61, 0.79, 9.0, -3.0}) {
    auto st = check_ui_scale(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "uiScale must be within [0.8, 2.6]");
  }
  // Infinity also lies outside the range, so expecting this message fixes the order: finiteness is
  // reported ahead of the range. NaN compares false with both bounds, so a plain below-or-above
  // test would not catch it.
  for (double nf : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto st = check_ui_scale(nf);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "uiScale must be a finite number");
  }
}

TEST(SettingsNormalize, Appearance) {
  struct Case {
    // A pointer to member lets one loop cover settings held in different string fields.
    std::string AppSettings::*field;
    const char* in;
    const char* out;
  };
  // Matching is exact, so a capital or a leading blank is enough to lose the value. The fallback
  // belongs to the field: an unaccepted preset becomes the light default in the light slot and the
  // dark default in the dark and custom slots. The custom slot takes light and dark ids alike.
  const Case cases[] = {
      {&AppSettings::theme, "Dark", "system"},
      {&AppSettings::theme, " dark", "system"},
      {&AppSettings::theme, "", "system"},
      {&AppSettings::theme, "dim", "dim"},
      {&AppSettings::theme, "custom", "custom"},
      {&AppSettings::theme, "light", "light"},
      {&AppSettings::canvas_width_mode, "Wide", "narrow"},
      {&AppSettings::canvas_width_mode, "wide", "wide"},
      {&AppSettings::layout_mode, "swapped", "swapped"},
      {&AppSettings::layout_mode, "Swapped", "default"},
      {&AppSettings::light_theme_preset_id, "vscode-dark-modern", "vscode-light-modern"},
      {&AppSettings::light_theme_preset_id, "vscode-everforest-light", "vscode-everforest-light"},
      {&AppSettings::dark_theme_preset_id, "vscode-light-modern", "vscode-dark-modern"},
      {&AppSettings::dark_theme_preset_id, "vscode-catppuccin-mocha", "vscode-catppuccin-mocha"},
      {&AppSettings::custom_theme_preset_id, "vscode-tokyo-day", "vscode-tokyo-day"},
      {&AppSettings::custom_theme_preset_id, "vscode-nord", "vscode-nord"},
      {&AppSettings::custom_theme_preset_id, "vscode-everforest-dark", "vscode-dark-modern"},
      {&AppSettings::custom_theme_preset_id, "VSCODE-NORD", "vscode-dark-modern"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // s.*(c.field) and needs no parentheses.
    s.*c.field = c.in;
    normalize_appearance_settings(s);
    EXPECT_EQ(s.*c.field, c.out) << c.in;
    // A second pass must change nothing, and comparing whole records also catches a change in a
    // field other than the one under test.
    AppSettings twice = s;
    normalize_appearance_settings(twice);
    EXPECT_EQ(twice, s);
  }
}

TEST(SettingsNormalize, TrimmedOptionalTexts) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // Blank text ends up as nullopt, the same as an absent value. Trimming covers the no-break space
  // U+00A0 and the ideographic space U+3000 as well as ASCII blanks, but leaves inner blanks
  // alone.
  const Case cases[] = {
      {"  /bin/zsh  ", "/bin/zsh"}, {"   ", std::nullopt},       {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"\u00a0tok\u3000", "tok"}, {"a b", "a b"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.terminal_shell_path = c.in;
    s.web_service_token = c.in;
    normalize_terminal_shell_path(s);
    normalize_web_service_token(s);
    EXPECT_EQ(s.terminal_shell_path, c.out);
    EXPECT_EQ(s.web_service_token, c.out);
  }
}

TEST(SettingsNormalize, CustomSkillDirectories) {
  AppSettings s;
  // Entries are compared after trimming and with case kept: " a ", "a" and "a " collapse into one,
  // "A" stays separate, and blank entries vanish. The survivors keep the order of their first
  // appearance.
  s.custom_skill_directories = {" a ", "a", "", "A", "b", "a ", "\t", "b "};
  dedupe_custom_skill_directories(s);
  EXPECT_EQ(s.custom_skill_directories, (std::vector<std::string>{"a", "A", "b"}));
  AppSettings again = s;
  dedupe_custom_skill_directories(again);
  EXPECT_EQ(again, s);
}

// A record that every boundary changes somewhere.
AppSettings messy() {
  // Values are picked so that the boundaries give different results. A lifetime of 60 is under the
  // start-up minimum of 7200 but above the 15 used elsewhere, and 1.234 is in range yet still
  // shows whether rounding took place.
  AppSettings s;
  s.codex_unified_exec_policy = CodexUnifiedExecPolicy::ForceEnabled;
  s.experimental_unified_exec_enabled = true;
  s.experimental_collab_enabled = true;
  s.codex_max_hot_runtimes = 12;
  s.codex_max_warm_runtimes = 40;
  s.codex_warm_ttl_seconds = 60;
  s.codex_auto_compaction_threshold_percent = 155;
  s.ui_scale = 1.234;
  s.terminal_shell_path = "  ";
  s.web_service_token = " t ";
  s.custom_skill_directories = {"x", " x"};
  s.theme = "Dark";
  return s;
}

TEST(SettingsNormalize, EachBoundaryHasItsOwnRules) {
  struct Row {
    const char* boundary;
    void (*apply)(AppSettings&);
    // Columns from here on hold the expected results, filled by position, so a new field must be
    // added at the same place in each row. The two unified exec settings have no column because
    // their outcome is the same at all four boundaries.
    bool collab;
    uint8_t hot, warm;
    uint16_t ttl, threshold;
    double scale;
    std::optional<std::string> shell, token;
    size_t dirs;
    const char* theme;
  };
  const Row rows[] = {
      // The start-up read touches six keys only.
      {"read", normalize_on_read, true, 8, 16, 7200, 92, 1.234, "  ", " t ", 2, "Dark"},
      {"reply", normalize_for_reply, false, 8, 16, 60, 92, 1.23, std::nullopt, "t", 1, "system"},
      // The update keeps the scale as given (it checks it instead).
      {"update", normalize_for_update, false, 8, 16, 60, 92, 1.234, std::nullopt, "t", 1, "system"},
      // The rollback does not clamp the runtime limits.
      {"rollback", normalize_for_rollback, false, 12, 40, 60, 155, 1.23, std::nullopt, "t", 1, "system"},
  };
  for (const auto& r : rows) {
    // Each boundary edits the record in place, so every row starts from a fresh one.
    AppSettings s = messy();
    r.apply(s);
    SCOPED_TRACE(r.boundary);
    EXPECT_EQ(s.codex_unified_exec_policy, CodexUnifiedExecPolicy::Inherit);
    EXPECT_EQ(s.experimental_unified_exec_enabled, std::nullopt);
    EXPECT_EQ(s.experimental_collab_enabled, r.collab);
    EXPECT_EQ(s.codex_max_hot_runtimes, r.hot);
    EXPECT_EQ(s.codex_max_warm_runtimes, r.warm);
    EXPECT_EQ(s.codex_warm_ttl_seconds, r.ttl);
    EXPECT_EQ(s.codex_auto_compaction_threshold_percent, r.threshold);
    EXPECT_DOUBLE_EQ(s.ui_scale, r.scale);
    EXPECT_EQ(s.terminal_shell_path, r.shell);
    EXPECT_EQ(s.web_service_token, r.token);
    // The read keeps both "x" and " x"; the other boundaries trim them into a single entry.
    EXPECT_EQ(s.custom_skill_directories.size(), r.dirs);
    EXPECT_EQ(s.theme, r.theme);
  }
}

TEST(SettingsNormalize, WarmTimeToLiveBounds) {
  // Start-up read: 7200..14400; reply and update: 15..14400.
  const struct {
    // Zero is raised to the minimum like any other low value; it does not mean "off". The inputs
    // 20, 60 and 100 tell the two minimums apart, while 20000 shows the shared maximum.
    uint16_t in, on_read, elsewhere;
  } cases[] = {{0, 7200, 15}, {15, 7200, 15}, {20, 7200, 20}, {60, 7200, 60}, {100, 7200, 100},
               {9000, 9000, 9000}, {20000, 14400, 14400}, {14400, 14400, 14400}};
  for (const auto& c : cases) {
    AppSettings a, b, u;
    a.codex_warm_ttl_seconds = b.codex_warm_ttl_seconds = u.codex_warm_ttl_seconds = c.in;
    normalize_on_read(a);
    normalize_for_reply(b);
    normalize_for_update(u);
    EXPECT_EQ(a.codex_warm_ttl_seconds, c.on_read) << c.in;
    EXPECT_EQ(b.codex_warm_ttl_seconds, c.elsewhere) << c.in;
    EXPECT_EQ(u.codex_warm_ttl_seconds, c.elsewhere) << c.in;
  }
}

TEST(SettingsNormalize, RuntimeLimitsOnUpdate) {
  AppSettings s;
  // Both inputs fit in uint8_t, so the results 8 and 16 come from the clamp and not from
  // wrap-around.
  s.codex_max_hot_runtimes = 200;
  s.codex_max_warm_runtimes = 255;
  normalize_for_update(s);
  EXPECT_EQ(s.codex_max_hot_runtimes, 8);
  EXPECT_EQ(s.codex_max_warm_runtimes, 16);
  // Changing a default to a value the update would rewrite makes this comparison fail.
  AppSettings d;
  normalize_for_update(d);
  EXPECT_EQ(d, AppSettings{});  // the defaults are already normal
}

}  // namespace
}  // namespace velto::settings
