#pragma once
// libgit2's one start for the whole process, shared by every module that
// calls it (the lowest of them is this one).

#include <filesystem>

struct git_repository;

namespace velto::workspaces {

// Initialises libgit2 once. Repositories that keep per-worktree settings
// (`extensions.worktreeConfig`, which git sets for a sparse checkout) are
// opened like any other: libgit2 knows no such extension and would refuse
// them, though their objects, refs and index are those of any repository;
// git::open_git_repository reads their `config.worktree` as git does.
void ensure_libgit2();

// Opens the repository of `folder` itself (its `.git` folder or file, or a
// bare repository), as git_repository_open_ext with
// GIT_REPOSITORY_OPEN_NO_SEARCH does, with its return codes. libgit2 1.5
// checks the extensions of a repository of format 1 (a partial, sparse-index
// or worktreeConfig clone) by a pattern search over every configuration
// entry, and loses about 20 KiB for each entry the pattern does not match,
// at every open. Such a repository, in the usual layouts, is opened here
// without that search: its format, its extensions (those this process
// accepts), its owner and its work tree are checked by plain reads, and
// anything else goes to libgit2's own open.
int open_repository_at(git_repository** out, const std::filesystem::path& folder);

}  // namespace velto::workspaces
