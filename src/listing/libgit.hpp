#pragma once
// The few libgit2 services the listings need: opening a repository at exactly
// one folder and asking git's ignore rules about many paths.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

struct git_repository;

namespace velto::listing {

// Initialises libgit2 once for the process.
void ensure_libgit2();

struct RepositoryCloser {
  void operator()(git_repository* r) const;
};
using Repository = std::unique_ptr<git_repository, RepositoryCloser>;

// ---- git configuration files that are not regular files
//
// libgit2 and git open their configuration files with a blocking open: a FIFO
// in the place of one would hang the thread or the child for ever. A file
// that exists but is not a regular file, or that includes (include.path,
// includeIf.*.path) such a file, is skipped: libgit2's search paths leave it
// out, and each git child is told to (git_config_env_overrides). A
// repository's own configuration cannot be skipped: its git commands answer
// an error instead (git_repository_config_problem).

// The first file met, `file` itself or one it includes (followed to git's
// depth of ten), that exists but is not a regular file; none when there is
// none.
std::optional<std::filesystem::path> git_config_blocking_file(const std::filesystem::path& file);

// The environment a git child needs to skip the user's or the system's
// configuration files that git_config_blocking_file names: GIT_CONFIG_GLOBAL
// naming the one usable global file (or /dev/null), GIT_CONFIG_NOSYSTEM.
std::vector<std::pair<std::string, std::string>> git_config_env_overrides();

// "Git configuration cannot be read: <path> is not a regular file" when the
// configuration of the repository at `repo` (its config, config.worktree, or
// a file they include) is a FIFO or the like; none otherwise.
std::optional<std::string> git_repository_config_problem(const std::filesystem::path& repo);

// Sets libgit2's configuration search paths so that they skip the files
// git_config_blocking_file names, and holds them so while the lock lives:
// take it around every repository open and default configuration read.
std::shared_lock<std::shared_mutex> hold_git_config_search_paths();

// Opens the repository whose work tree top folder (or git folder) is exactly
// `root`; no search in the folders above. None when there is no repository.
Repository open_repository_exact(const std::filesystem::path& root);

// git's ignore answer for one path relative to the work tree; a failing
// question counts as not ignored.
bool git_path_ignored(git_repository* repo, const char* relative_path);

// Asks git's ignore rules about each path (relative to `root`, "/" separated)
// and returns one flag per path. Large batches are split over several threads,
// each with its own handle on the repository. All flags are false when `root`
// is not the top folder of a repository.
std::vector<char> git_ignore_marks(const std::filesystem::path& root, const std::vector<std::string_view>& paths);

}  // namespace velto::listing
