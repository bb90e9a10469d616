/*
 * Compares the trimmed text with a few spellings of the home folder and joins whatever follows the
 * matching one to the home path.
 */
#include "platform/home_path.hpp"

#include "common/text.hpp"
#include "platform/paths.hpp"

#include <string>

namespace velto::platform {

namespace fs = std::filesystem;

std::optional<fs::path> expand_home_path(std::string_view text, const std::optional<fs::path>& home) {
  static constexpr std::string_view kHomeForms[] = {"~", "$HOME", "${HOME}", "%USERPROFILE%"};
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  for (std::string_view form : kHomeForms) {
    if (!t.starts_with(form)) continue;
    std::string_view rest = t.substr(form.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') continue;
    if (!home) return std::nullopt;
    if (rest.size() <= 1) return *home;
    // The separator is cut off first, because joining a path that starts with "/" would replace
    // the home folder: "~/skills" joins just "skills".
    return *home / std::string(rest.substr(1));
  }
  return fs::path(std::string(t));
}

std::optional<fs::path> expand_home_path(std::string_view text) { return expand_home_path(text, home_dir()); }

}  // namespace velto::platform
