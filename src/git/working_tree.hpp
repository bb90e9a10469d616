#pragma once
// What is uncommitted in a repository, read with libgit2 (no git process):
// the status letters of every changed file and the patch of every changed file
// against HEAD. Both block the calling thread; run them on the blocking pool.

#include "common/result.hpp"
#include "git/git_records.hpp"
#include "git/read_limits.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

// The status of the repository at exactly `repo` (see git_records.hpp):
// staged and unstaged letters, renames under their old name, the branch's
// short name ("unknown" when HEAD cannot be read, "HEAD" when detached).
// The letters are git's: a conflicted path is "M" in the working tree (never
// staged), a path outside a sparse checkout or marked skip-worktree is no
// deletion, a file added with intent to add is new in the working tree only.
// The tracked files are stat'ed and the tracked folders listed on the calling
// thread and a few blocking-pool workers at once; libgit2 then reads only the
// paths that can have changed.
Result<GitStatusResponse> read_git_status(const std::filesystem::path& repo);

// One patch per changed file, HEAD's tree against the working tree through
// the index, untracked files included with their content: the patches of
// `git diff HEAD` (a conflicted path's working-tree text against HEAD, no
// deletion for a path outside a sparse checkout). A file for which
// libgit2 gives no patch is listed as binary, and so is a file above
// kDiffContentCap (its content is never read for the patch); a blank patch is
// left out. Past `time_limit` the call ends with "Git diff timed out after
// <n> seconds." (or "<n> ms"), never with a partial list.
Result<std::vector<GitFileDiff>> compute_working_tree_diffs(
    const std::filesystem::path& repo, std::chrono::milliseconds time_limit = kWorkingTreeDiffTimeLimit);

// The start of the error of a read that kept meeting a working-tree file that
// changed while it was read (each read is tried up to three times).
inline constexpr std::string_view kFileChangedWhileRead = "the file changed while it was read";

// "Git cannot read <path>: it is not a regular file": a FIFO, socket or
// device stood where a file libgit2 reads was expected, and stayed there.
std::string not_regular_file_text(std::string_view path);

// The error text of a diff that ran out of time.
std::string diff_timeout_text(std::chrono::milliseconds time_limit);

}  // namespace velto::git
