#pragma once
// Bringing one local branch up to date with its upstream without switching
// to it: the current branch by a fast-forward-only pull, any other branch by
// a fetch and a guarded `git update-ref`. Never merges or rebases.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::git {

struct GitBranchUpdateResult {
  std::string branch;
  std::string status;                       // "success", "no-op", "blocked"
  std::optional<std::string> reason;        // null with "success"
  std::string message;
  std::optional<std::string> worktree_path;  // "worktreePath", only with "occupied_worktree"
};

// What a look at a local branch learns.
struct LocalBranchRef {
  std::string name;
  std::optional<std::string> upstream;
  std::optional<std::string> upstream_remote;
  uint64_t ahead = 0;
  uint64_t behind = 0;
  std::string local_oid;                  // 40 hex digits
  bool is_current = false;
  std::optional<std::string> upstream_oid;  // 40 hex digits
};

// A look at a local branch with libgit2 (blocking; run it on the pool).
Result<LocalBranchRef> resolve_local_branch_ref(const std::filesystem::path& repo, std::string_view branch);

// Whether two worktree folders are one: the same path apart from repeated or
// trailing "/" and "." components (letter case and "\" count).
bool same_worktree_folder(std::string_view a, std::string_view b);

// True when git's update-ref error says the reference moved under it.
bool is_stale_ref_error(std::string_view error, std::string_view branch);

// The "worktree" path (lossily decoded) of the first record of
// `git worktree list --porcelain -z` output whose branch is
// refs/heads/<branch> and whose folder is not `repo`.
std::optional<std::string> occupying_worktree(std::string_view porcelain, std::string_view branch,
                                              std::string_view repo);

awaitable<Result<GitBranchUpdateResult>> update_branch(std::filesystem::path repo, std::string branch_name);

}  // namespace velto::git

template <>
struct velto::json::RecordDesc<velto::git::GitBranchUpdateResult> {
  using R = velto::git::GitBranchUpdateResult;
  static constexpr std::string_view name = "GitBranchUpdateResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::branch>("branch"), field<&R::status>("status"),
                                field<&R::reason>("reason"), field<&R::message>("message"),
                                field<&R::worktree_path>("worktreePath")};
    return f;
  }
};
