#pragma once
// Home folder, temporary folder and program lookup on the search path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

// The user's home folder: `HOME` when it is set and not empty, else the
// password database entry of the current user; none when neither exists.
std::optional<std::filesystem::path> home_dir();

// The system temporary folder (std::filesystem::temp_directory_path(), which
// honours TMPDIR); "/tmp" when that fails.
std::filesystem::path temp_dir();

// The folders of a search-path value, split at ":" (empty parts are skipped).
std::vector<std::filesystem::path> split_search_path(std::string_view path_value);

// True when `p` names a regular file (following links) with at least one
// execute bit set.
bool is_executable_file(const std::filesystem::path& p);

// Finds `program` the way a shell does: a name that contains "/" is taken as
// a path (relative ones as given) and must itself be executable; a bare name
// is looked up in each folder of `path_value` in order. `path_value` none
// means the daemon's current `PATH` (env_get). No PATHEXT, no extensions.
std::optional<std::filesystem::path> find_executable(std::string_view program,
                                                     std::optional<std::string_view> path_value = std::nullopt);

}  // namespace velto::platform
