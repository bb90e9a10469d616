#pragma once
// What is uncommitted in a repository, read with libgit2 (no git process):
// the status letters of every changed file and the patch of every changed file
// against HEAD. Both block the calling thread; run them on the blocking pool.

#include "common/result.hpp"
#include "git/git_records.hpp"

#include <filesystem>
#include <vector>

namespace velto::git {

// The status of the repository at exactly `repo` (see git_records.hpp):
// staged and unstaged letters, renames under their old name, the branch's
// short name ("unknown" when HEAD cannot be read, "HEAD" when detached).
Result<GitStatusResponse> read_git_status(const std::filesystem::path& repo);

// One patch per changed file, HEAD's tree against the working tree through
// the index, untracked files included with their content. A file for which
// libgit2 gives no patch is listed as binary; a blank patch is left out.
Result<std::vector<GitFileDiff>> compute_working_tree_diffs(const std::filesystem::path& repo);

}  // namespace velto::git
