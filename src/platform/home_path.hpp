#pragma once
// Configured folder texts that may start with the user's home folder
// ("~/skills", "$HOME/skills", "%USERPROFILE%\skills") turned into paths.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velto::platform {

// Trims the text (Unicode white space); a blank text gives none. "~",
// "$HOME", "${HOME}" and "%USERPROFILE%" (exact, case-sensitive), alone or
// followed by "/" or "\" and a rest, give `home` joined with that rest (none
// when `home` is none). Anything else is the trimmed text as a path,
// unchanged: no other variable is expanded and a relative path stays
// relative ("~name" and "$HOMEDIR" are not home forms).
std::optional<std::filesystem::path> expand_home_path(std::string_view text,
                                                      const std::optional<std::filesystem::path>& home);

// The same with the user's home folder (home_dir()).
std::optional<std::filesystem::path> expand_home_path(std::string_view text);

}  // namespace velto::platform
