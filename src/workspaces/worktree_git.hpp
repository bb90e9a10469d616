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

// "refs/heads/<branch>" must be a valid reference name, and the branch must
// not begin with "-" (it would read as an option on git's command line).
Status validate_branch_name(std::string_view branch);

// The commit (40 lower-case hex digits) that `base_ref` names in the repository
// at exactly `repository` (parent folders are not searched).
Result<std::string> resolve_base_commit(const std::filesystem::path& repository, std::string_view base_ref);

}  // namespace velto::workspaces
