#pragma once
// The few libgit2 services the listings need: opening a repository at exactly
// one folder and asking git's ignore rules about many paths.

#include <filesystem>
#include <memory>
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
