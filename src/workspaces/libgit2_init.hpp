#pragma once
// libgit2's one start for the whole process, shared by every module that
// calls it (the lowest of them is this one).

namespace velto::workspaces {

// Initialises libgit2 once. Repositories that keep per-worktree settings
// (`extensions.worktreeConfig`, which git sets for a sparse checkout) are
// opened like any other: libgit2 knows no such extension and would refuse
// them, though their objects, refs and index are those of any repository;
// git::open_git_repository reads their `config.worktree` as git does.
void ensure_libgit2();

}  // namespace velto::workspaces
