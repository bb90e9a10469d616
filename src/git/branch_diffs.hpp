#pragma once
// How two branches differ, or the working tree and a branch (or HEAD), through
// the git command line; and the splitting of unified diff text per file.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "git/git_records.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

inline constexpr std::string_view kBranchNameEmpty = "Branch name cannot be empty.";
inline constexpr std::string_view kInvalidBranchOrPath = "Invalid branch or path.";
inline constexpr std::string_view kPathRequired = "path is required";

// One (path, status, diff) entry per "diff --git a/" header (or a header whose
// names git quoted, the path then unquoted), in order; lines before the first
// header are dropped. Never fails.
std::vector<GitDiffEntry> parse_unified_diff_files(std::string_view text);

// The records of `git diff --name-status -z` output (the new path of renames
// and copies, the first letter of the status field). Never fails.
std::vector<GitFileDiffWithStatus> parse_name_status_z_output(std::string_view text);

// The files that differ between two branches (equal names: [] without git).
awaitable<Result<std::vector<GitFileDiffWithStatus>>> git_branch_diff_between_branches(std::filesystem::path repo,
                                                                                       std::string from_branch,
                                                                                       std::string to_branch);
// The files in which the working tree differs from a branch (a submodule
// with changes to its tracked files included, "M", as git lists it).
awaitable<Result<std::vector<GitFileDiffWithStatus>>> git_worktree_diff_against_branch(std::filesystem::path repo,
                                                                                       std::string branch);
// The unified diff of one file between two branches.
awaitable<Result<GitFileDiffWithStatus>> git_branch_file_diff_between_branches(std::filesystem::path repo,
                                                                               std::string from_branch,
                                                                               std::string to_branch,
                                                                               std::string path);
// The unified diff of one file between a branch and the working tree.
awaitable<Result<GitFileDiffWithStatus>> git_worktree_file_diff_against_branch(std::filesystem::path repo,
                                                                               std::string branch, std::string path);
// The whole diff of one file against HEAD, else its unstaged and staged
// diffs. The path is taken as written (only a blank one is refused: "path is
// required"). Every git run shares one time limit (kGitReadTimeLimit, or
// `limit`): past it the runs are ended and the call answers "Git read timed
// out after 60 seconds." (the limit named). A git that fails answers its error.
awaitable<Result<std::string>> git_file_full_diff(std::filesystem::path repo, std::string path);
awaitable<Result<std::string>> git_file_full_diff(std::filesystem::path repo, std::string path,
                                                  std::chrono::milliseconds limit);

}  // namespace velto::git
