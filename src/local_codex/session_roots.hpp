#pragma once
// Where Codex session files are sought: the "sessions" and "archived_sessions"
// folders of the workspace's Codex home, the default home, the other
// workspaces' homes and the managed provider homes ("codex-provider-homes" in
// the application data directory), in that order; the walk that collects the
// ".jsonl" files below them; and the one path comparison that decides whether a
// path lies inside a workspace.

#include "common/path_text.hpp"
#include "common/root_containment.hpp"
#include "workspaces/workspace_entry.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::local_codex {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionsFolder = "sessions";
inline constexpr std::string_view kArchivedSessionsFolder = "archived_sessions";
inline constexpr std::string_view kProviderHomesFolder = "codex-provider-homes";

// True for a session file that lies directly in an "archived_sessions"
// folder, where Codex keeps the files of archived threads.
bool is_archived_session_file(std::string_view file_path);

struct CodexSessionRoots {
  std::vector<fs::path> roots;           // search order, no two with the same normalised text
  std::vector<std::string> diagnostics;  // one per unreadable provider-home source
};

// The session folders of every provider home under `app_data_dir` (sorted by
// path text), with the diagnostics of that listing. `app_data_dir` is the
// resolved application data directory or its resolution error.
std::pair<std::vector<fs::path>, std::vector<std::string>> list_codex_provider_homes_in(
    const std::optional<fs::path>& app_data_dir, const std::string& app_data_error = {});
// The same for the daemon's own application data directory.
std::pair<std::vector<fs::path>, std::vector<std::string>> list_codex_provider_homes();

// The two session folders of a home (the default home when none is given);
// empty when no home can be determined.
std::vector<fs::path> codex_home_session_dirs(const std::optional<fs::path>& home);

// The roots for a workspace path (its own home, then the default home) or,
// without one, for every workspace; then the provider homes.
CodexSessionRoots collect_codex_session_roots(const workspaces::WorkspaceMap& map,
                                              const std::optional<std::string>& workspace_path);
// The same with the provider homes listed from a given application data
// directory (tests).
CodexSessionRoots collect_codex_session_roots_with(const workspaces::WorkspaceMap& map,
                                                   const std::optional<std::string>& workspace_path,
                                                   const std::pair<std::vector<fs::path>, std::vector<std::string>>& provider_homes);
std::vector<fs::path> collect_codex_session_root_paths(const workspaces::WorkspaceMap& map,
                                                       const std::optional<std::string>& workspace_path);

// How the walk treats links.
enum class WalkLinks : uint8_t {
  Follow,  // listings: links that stay inside the walk's roots are followed (links to folders
           // walked, each folder once; links to files collected); links leading elsewhere are not
  Never,   // deletion and rewrite: only real folders are walked and only regular files collected
};

// What the walk saw of a file (links followed): enough to tell whether it
// changed since (the change time too: a rewrite of the same size that puts
// the modification time back still moves it).
struct SessionFileState {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  friend bool operator==(const SessionFileState&, const SessionFileState&) = default;
};
SessionFileState session_file_state(const struct stat& st);

// The state one walk shares across its roots: the files already collected and
// the folders already walked (device and inode), so a file reached through two
// roots is listed once and a link cycle cannot recurse. Paths are kept as
// their native text: a long walk holds thousands of them.
struct SessionFileWalk {
  std::vector<std::string> files;
  std::vector<SessionFileState> file_stats;
  std::set<std::string> seen_files;
  std::set<std::pair<dev_t, ino_t>> visited_folders;
  WalkLinks links = WalkLinks::Follow;
  RootContainment roots;  // where followed links may lead
};

// Appends the ".jsonl" files below `folder` (depth first, entries sorted by
// path text). Errors are swallowed: what cannot be listed contributes nothing.
void collect_jsonl_files_recursive(const fs::path& folder, SessionFileWalk& walk);

// Every session file below the roots, root by root.
std::vector<fs::path> collect_session_files(const std::vector<fs::path>& roots, WalkLinks links);
// The same with what the walk saw of each file.
SessionFileWalk walk_session_files(const std::vector<fs::path>& roots, WalkLinks links);

using ::velto::normalize_path_text;
using ::velto::path_is_same_or_under;

// The path text that listings and messages use (invalid UTF-8 replaced).
std::string session_path_text(const fs::path& path);

}  // namespace velto::local_codex
