#pragma once
// The worktree workspace commands: creating a worktree workspace from a
// branch of a main workspace's repository, renaming its branch (and moving its
// folder), and carrying a rename over to the remote.
//
// Worktree folders live only under `<data dir>/worktrees/<parent id>`.

#include "common/async.hpp"
#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::daemon {

struct DaemonState;

inline constexpr std::string_view kValidationErrorPrefix = "VALIDATION_ERROR: ";
inline constexpr std::string_view kParentWorkspaceNotFound = "parent workspace not found";
inline constexpr std::string_view kWorktreeFromWorktree = "Cannot create a worktree from another worktree.";
inline constexpr std::string_view kBranchNameRequired = "Branch name is required.";
inline constexpr std::string_view kBaseRefRequired = "baseRef is required.";
inline constexpr std::string_view kWorktreePathConflict = "Worktree path conflict: ";
inline constexpr std::string_view kBranchNameUnchanged = "Branch name is unchanged.";
inline constexpr std::string_view kNoAvailableBranchName = "Unable to find an available branch name.";
inline constexpr std::string_view kLocalBranchNotFound = "Local branch not found.";
inline constexpr std::string_view kNoRemoteForWorktree = "No git remote configured for this worktree.";
inline constexpr std::string_view kRemoteBranchExists = "Remote branch already exists.";
inline constexpr std::string_view kRenameWhileTurnWaits =
    "Cannot rename the worktree while one of its turns waits for your answer (an approval or a question): "
    "answer it or stop the turn, then rename again.";

// "VALIDATION_ERROR: " followed by the message.
std::string validation_error(std::string_view message);
// Absent stays absent; a present text is trimmed (white space only gives "").
std::optional<std::string> clone_optional_text(const std::optional<std::string>& text);

// The command line that repeats a failed publish, for a POSIX shell:
// git -C '<repo>' push -u origin '<branch>'.
std::string publish_retry_command(std::string_view repo, std::string_view branch);

// Runs one git command in `repo` for a workspace command; only the error matters.
awaitable<Status> run_workspace_git(std::filesystem::path repo, std::vector<std::string> args);

// The remote-tracking branch "<remote>/<branch>" that exists locally, "origin"
// first; none when no remote has it.
awaitable<Result<std::optional<std::string>>> find_upstream_ref(std::filesystem::path repo, std::string branch);

// The first local branch name among `wish`, `wish`-2 … `wish`-999 that is free.
awaitable<Result<std::string>> unique_branch_name(std::filesystem::path repo, std::string wish);

// The turn of one change (an add, a rename, a removal) among those of one
// parent's worktrees: they run one after the other, whatever connection asks
// for them, each starting from the branches and folders the one before left.
// The mutex outlives its guard.
struct WorktreeTurn {
  std::shared_ptr<AsyncMutex> mutex;
  AsyncMutex::Guard guard;
};
awaitable<WorktreeTurn> take_worktree_turn(std::string parent_id);

// `add_worktree`: the new workspace's info.
awaitable<Result<workspaces::WorkspaceInfo>> add_worktree_core(DaemonState& state, std::string parent_id,
                                                               std::string branch, std::optional<std::string> base_ref,
                                                               bool publish_to_origin);
// `rename_worktree`: the renamed workspace's info.
awaitable<Result<workspaces::WorkspaceInfo>> rename_worktree_core(DaemonState& state, std::string id,
                                                                  std::string branch);
// `rename_worktree_upstream`.
awaitable<Status> rename_worktree_upstream(DaemonState& state, std::string id, std::string old_branch,
                                           std::string new_branch);

}  // namespace velto::daemon
