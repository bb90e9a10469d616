/*
 * Pins down which values of one environment variable make console windows visible, and what a
 * freshly built background command contains. The value table changes the variable repeatedly
 * within one process, so the helpers must follow its current value and not one remembered from the
 * first call. A guard puts the variable back when the test ends.
 */
#include "platform/environment.hpp"
#include "storage/background_command.hpp"

#include <gtest/gtest.h>

namespace velto::storage {
namespace {

class ShowConsoleEnv {
 public:
  // The original is saved only here, so set() may be called any number of times without losing it.
  ShowConsoleEnv() : saved_(platform::env_get(kShowConsoleVar)) {}
  ~ShowConsoleEnv() { set(saved_); }
  void set(const std::optional<std::string>& v) {
    if (v) platform::env_set(kShowConsoleVar, *v);
    else platform::env_unset(kShowConsoleVar);
  }

 private:
  std::optional<std::string> saved_;
};

// Only the exact texts "1" and "true" make windows visible. Nothing is trimmed or case-folded:
// "TRUE", " 1" and "true" with a newline all keep them hidden, as does an unset variable.
TEST(ConsolePolicy, VariableValues) {
  struct Case {
    std::optional<std::string> value;
    bool visible;
  } cases[] = {
      {std::nullopt, false}, {"1", true},    {"true", true},   {"TRUE", false}, {"True", false},
      {"yes", false},        {" 1", false},  {"1 ", false},    {"", false},     {"0", false},
      {"false", false},      {"true\n", false},
  };
  ShowConsoleEnv env;
  for (const auto& c : cases) {
    env.set(c.value);
    const auto label = c.value.value_or("<unset>");
    EXPECT_EQ(console_windows_visible(), c.visible) << label;
    EXPECT_EQ(should_hide_console_window(), !c.visible) << label;
    const std::uint32_t flags = c.visible ? 0 : kCreateNoWindow;
    EXPECT_EQ(background_command("git").creation_flags, flags) << label;
    EXPECT_EQ(background_command_owned(std::string("gh")).creation_flags, flags) << label;
    EXPECT_EQ(background_std_command("node").creation_flags, flags) << label;
    for (const char* kind : {"cmd-wrapper", "bat-wrapper", "ps1-wrapper"}) {
      EXPECT_EQ(script_wrapper_console_visible(kind), c.visible) << label << " " << kind;
    }
    // Kinds outside the three wrappers stay hidden even when the variable is "1", and the match is
    // case-sensitive.
    for (const char* kind : {"direct", "", "CMD-WRAPPER", "sh-wrapper"}) {
      EXPECT_FALSE(script_wrapper_console_visible(kind)) << label << " " << kind;
    }
    EXPECT_FALSE(script_wrapper_console_visible(std::nullopt)) << label;
  }
}

TEST(ConsolePolicy, CommandsStartBare) {
  auto cmd = background_command("git");
  EXPECT_EQ(cmd.program, "git");
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_FALSE(cmd.env.has_value());
  EXPECT_TRUE(cmd.env_changes.empty());
  EXPECT_FALSE(cmd.cwd.has_value());
  EXPECT_FALSE(cmd.kill_on_drop);
  EXPECT_EQ(background_command_owned(std::string("/usr/bin/git")).program, "/usr/bin/git");
  // A missing program shows up only when the command runs.
  auto missing = platform::run_capture_blocking(background_std_command("velto-missing-program"),
                                                std::chrono::seconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "program not found: velto-missing-program");
  auto ok = platform::run_capture_blocking(background_std_command("true"), std::chrono::seconds(5));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->exit_code, 0);
}

}  // namespace
}  // namespace velto::storage
