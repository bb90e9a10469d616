#pragma once
// The daemon's data directory and the application data directory it shares
// with the desktop application.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <functional>
#include <optional>
#include <string_view>

namespace velto::storage {

inline constexpr std::string_view kNoHomeDir = "Unable to resolve home directory";
inline constexpr std::string_view kAppDataDirName = ".velto";
inline constexpr std::string_view kMigrationRecordName = ".migration.json";

// The default data directory, first match wins: "velto_daemon" under
// LOCALAPPDATA, else under XDG_DATA_HOME (each trimmed, and only when set and
// not blank), else ".local/share/velto_daemon" under HOME as it stands (even
// empty), or under "." when HOME is unset.
std::filesystem::path default_data_dir();
// The same, reading the variables through `env` (the command line passes its own lookup).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::filesystem::path default_data_dir(const EnvLookup& env);

// Creates the data directory (0700), or tightens an existing one that the
// group or others may use to 0700 (logged), when this user owns it.
Status ensure_data_dir(const std::filesystem::path& dir);

// The application data directory, "<home>/.velto". While it does not exist,
// migrates it once from the first legacy folder that exists ("<home>/.tovix",
// then "<home>/.pravelin"): the legacy tree is copied into a temporary folder
// beside it, `.migration.json` ({"source":".tovix","migratedAtMs":<ms>}) is
// written into it, and the folder is renamed into place at the end, so an
// interrupted migration never leaves a half folder. Links inside the legacy
// folder that point inside it are followed (their content is copied), link
// cycles are skipped, and links that leave the legacy folder are not followed
// (they are recreated as links with their absolute target). Returns the path,
// "Unable to resolve home directory", or the error text of the copy.
// Synchronous; blocks for the whole copy.
Result<std::filesystem::path> resolve_app_data_dir();

// The same with an explicit home folder.
Result<std::filesystem::path> resolve_app_data_dir_in(const std::filesystem::path& home);

// Copies a folder tree (or a single file) from `source` to `destination` with
// the link rules above, relative to `source` as the boundary.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies one regular file, creating the destination's folder first; an
// existing destination is overwritten.
Status copy_file_into(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace velto::storage
