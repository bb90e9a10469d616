#pragma once
// The repository checks of the worktree commands, done with libgit2 on the
// calling thread (run them on the blocking pool).

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::workspaces {

inline constexpr std::string_view kInvalidBranchName = "Invalid branch name: ";
inline constexpr std::string_view kOpenRepositoryFailed = "Failed to open repository: ";
inline constexpr std::string_view kBaseRefNotFound = "Base ref not found: ";
inline constexpr std::string_view kBaseRefNotCommit = "Base ref is not a commit: ";

// The longest branch name a worktree takes, in bytes: its worktree folder is
// named after the whole name, and a file name holds at most 255 bytes (with
// room for a "-<n>" of a name in use and git's ".lock").
inline constexpr size_t kMaxWorktreeBranchBytes = 200;

// "refs/heads/<branch>" must be a valid reference name, the branch must not
// begin with "-" (it would read as an option on git's command line), must not
// be "HEAD" and must hold at most kMaxWorktreeBranchBytes bytes.
Status validate_branch_name(std::string_view branch);

// The commit (40 lower-case hex digits) that `base_ref` names in the repository
// at exactly `repository` (parent folders are not searched).
Result<std::string> resolve_base_commit(const std::filesystem::path& repository, std::string_view base_ref);

}  // namespace velto::workspaces
