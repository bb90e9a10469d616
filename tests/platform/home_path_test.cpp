/*
 * Pins down which spellings of the home folder expand_home_path replaces, which texts it hands
 * back unchanged, and when it gives no path.
 */
#include "platform/home_path.hpp"

#include <gtest/gtest.h>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// A form counts only when the text ends after it or a slash or backslash follows: "$HOME/a"
// expands, "$HOMEX" does not. Surrounding blanks are trimmed first, and blank text gives nullopt.
TEST(HomePath, ExpandsOnlyTheHomeFormsAtTheStart) {
  const std::optional<fs::path> home = fs::path("/home/me");
  struct Case {
    const char* text;
    std::optional<fs::path> want;
  } cases[] = {
      {"~", "/home/me"},
      {"~/skills", "/home/me/skills"},
      {"~\\skills", "/home/me/skills"},
      {"~skills", "~skills"},
      {"  ~/padded  ", "/home/me/padded"},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {"$HOME", "/home/me"},
      {"${HOME}", "/home/me"},
      {"%USERPROFILE%", "/home/me"},
      {"$HOME/a", "/home/me/a"},
      {"${HOME}\\b", "/home/me/b"},
      {"%USERPROFILE%/c/d", "/home/me/c/d"},
      {"$HOMEX", "$HOMEX"},
      {"%userprofile%/x", "%userprofile%/x"},
      {"$USER/x", "$USER/x"},
      {"relative/dir", "relative/dir"},
      {"/abs/~/x", "/abs/~/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home_path(c.text, home), c.want) << c.text;

  // Only texts that need the home folder fail without one.
  EXPECT_EQ(expand_home_path("~/x", std::nullopt), std::nullopt);
  EXPECT_EQ(expand_home_path("$HOME", std::nullopt), std::nullopt);
  EXPECT_EQ(expand_home_path("/abs", std::nullopt), fs::path("/abs"));
}

}  // namespace
}  // namespace velto::platform
