#pragma once
// Removing an OpenCode session's files directly, for when `opencode session
// delete` cannot do it. Two layouts are sought: the older one, where a root
// named `sessions` holds a folder named by the session id or a file
// "<id>.json", and the storage one, where `storage/<id>.json` and
// `storage/<id>/messages.json` lie below an OpenCode data folder.
//
// Only what lies below a root is touched, and no link is followed on the way
// or at the end: a link where a candidate should be is left alone and counts
// as nothing found. Synchronous (file system calls): run on the blocking pool.

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::opencode {

inline constexpr std::string_view kInvalidOpenCodeSessionId = "[SESSION_NOT_FOUND] Invalid OpenCode session id";
inline constexpr std::string_view kOpenCodeSessionFileNotFound = "[SESSION_NOT_FOUND] OpenCode session file not found: ";
inline constexpr std::string_view kOpenCodeSessionPathDeleteFailed = "[IO_ERROR] Failed to delete OpenCode session path ";

// A trimmed id that is not empty, not ".", holds no "/" or "\" and no "..".
bool is_valid_opencode_session_id(std::string_view trimmed_id);

// Removes `root`/`below`... when it is a regular file (unlinked) or a folder
// (removed with everything in it, links inside removed as links). True when
// something was removed; false when nothing is there, when a component on the
// way is missing or not a real folder, or when the entry is a link or another
// kind of file. Any other failure: "[IO_ERROR] Failed to delete OpenCode
// session path <path>: <error>".
Result<bool> remove_opencode_session_path(const std::filesystem::path& root, const std::vector<std::string>& below);

// Where the session's files are sought. Blank texts count as unset.
struct OpenCodeSessionFolders {
  std::optional<std::filesystem::path> configured_home;   // the OpenCode configuration's home folder
  std::optional<std::filesystem::path> env_home;          // OPENCODE_HOME
  std::optional<std::filesystem::path> user_home;
  std::optional<std::filesystem::path> local_data;        // LOCALAPPDATA, else XDG_DATA_HOME
  std::optional<std::filesystem::path> roaming_data;      // APPDATA
};
// The folders of this process's environment and the given configured home.
OpenCodeSessionFolders opencode_session_folders(const std::optional<std::string>& configured_home);

// Removes the session's files in both layouts: older roots (configured home,
// OPENCODE_HOME, ~/.opencode, the workspace's .opencode, each with
// `sessions`), then storage roots (configured home, OPENCODE_HOME, the local
// and roaming data folders' `opencode`, ~/.local/share/opencode, the
// workspace's .opencode), each root once. In a storage root `messages.json`
// goes before `<id>.json`, the file that names the session, so an interrupted
// delete can be repeated. The first removal error stops it (files removed
// before stay removed). "[SESSION_NOT_FOUND] Invalid OpenCode session id";
// "[SESSION_NOT_FOUND] OpenCode session file not found: <id>" when nothing was
// removed.
Status delete_opencode_session_files(const std::filesystem::path& workspace_path, std::string_view session_id,
                                     const OpenCodeSessionFolders& folders);

}  // namespace velto::opencode
