#pragma once
// From a workspace id to its repository folder, and opening that folder with
// libgit2. Every git command resolves its repository first, before it looks at
// its other parameters.

#include "common/async.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct git_repository;

namespace velto::git {

inline constexpr std::string_view kGitWorkspaceNotFound = "workspace not found";
inline constexpr std::string_view kGitRootNotFoundPrefix = "Git root not found: ";

// A copy of the workspace's entry; the map's lock is held for the copy alone.
// Error: "workspace not found" (ids compare exactly).
awaitable<Result<workspaces::WorkspaceEntry>> workspace_entry_for_git(AsyncMutex& lock,
                                                                      const workspaces::WorkspaceMap& map,
                                                                      std::string id);

// The entry's folder, or its `gitRoot` setting when that is set: an absolute
// root as it is, a relative one joined to the folder. The root must be an
// existing folder, else "Git root not found: " and the trimmed setting.
Result<std::filesystem::path> repo_path_for_entry(const workspaces::WorkspaceEntry& entry);

// workspace_entry_for_git, then repo_path_for_entry.
awaitable<Result<std::filesystem::path>> resolve_git_repo_path(AsyncMutex& lock, const workspaces::WorkspaceMap& map,
                                                               std::string id);

struct GitRepositoryCloser {
  void operator()(git_repository* r) const;
};
using GitRepository = std::unique_ptr<git_repository, GitRepositoryCloser>;

// Opens the repository whose work tree top (or git folder) is exactly
// `folder`; parent folders are not searched. Error: libgit2's message with its
// class and code (see libgit2_error_text).
Result<GitRepository> open_git_repository(const std::filesystem::path& folder);

}  // namespace velto::git
