#pragma once
// The recent commits reachable from HEAD, and the local and remote-tracking
// branches with their tips, upstreams and ahead/behind counts, read with
// libgit2. Both block the calling thread; run them on the blocking pool.

#include "common/result.hpp"
#include "git/git_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velto::git {

inline constexpr std::string_view kHeadNotCommit = "HEAD does not point to a commit";
inline constexpr uint64_t kGitLogDefaultLimit = 40;
inline constexpr uint64_t kGitLogMaxLimit = 400;

// Up to `limit` (default 40, at most 400, 0 taken as 1) commits from HEAD,
// newest first and never a parent before its children. The order of a HEAD
// is kept between calls with the history's (see read_commit_history), and a
// cold walk reads the newest commits through the commit-graph when there is one.
Result<GitLogResponse> read_git_log(const std::filesystem::path& repo, std::optional<uint64_t> limit);

// True when `folder/.git` is a folder or a regular file (links followed), or
// when `folder` is a bare repository (HEAD beside the objects and refs
// folders, no `.git`).
bool has_git_marker(const std::filesystem::path& folder);

// The branch listing of the repository at `repo`. A folder without a git
// marker gives the neutral "not_git_repository" answer naming `workspace_id`.
Result<GitBranchListResponse> list_git_branches_at(const std::filesystem::path& repo,
                                                   const std::string& workspace_id);

// Remote and branch of "origin/main", "remotes/origin/x/y" or
// "refs/remotes/origin/main"; none when there is no "/" or a part is blank.
std::optional<std::pair<std::string, std::string>> split_upstream_ref(std::string_view text);

}  // namespace velto::git
