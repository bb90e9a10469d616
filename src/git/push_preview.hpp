#pragma once
// Read-only lists of the commits one side has and the other lacks: what a
// push of HEAD would send, and the two sides of a branch comparison.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "git/git_records.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::git {

struct GitPushPreview {
  std::string source_branch;  // "sourceBranch"
  std::string target_remote;  // "targetRemote"
  std::string target_branch;  // "targetBranch"
  std::string target_ref;     // "targetRef"
  bool target_found = false;  // "targetFound"
  bool has_more = false;      // "hasMore"
  std::vector<GitHistoryCommit> commits;
};

struct GitBranchCompareCommits {
  std::vector<GitHistoryCommit> target_only_commits;   // "targetOnlyCommits"
  std::vector<GitHistoryCommit> current_only_commits;  // "currentOnlyCommits"
};

// The bare target branch of a push preview: "refs/remotes/" or "remotes/"
// dropped, then "<remote>/", trimmed.
std::string push_target_branch_name(std::string_view remote, std::string_view branch);

// The records of `git log --format=%H%x1f%an%x1f%ae%x1f%ct%x1f%s%x1f%B%x1e`.
std::vector<GitHistoryCommit> parse_git_log_records(std::string_view text);

awaitable<Result<GitPushPreview>> push_preview(std::filesystem::path repo, std::string remote, std::string branch,
                                               std::optional<uint64_t> limit);
awaitable<Result<GitBranchCompareCommits>> branch_compare_commits(std::filesystem::path repo, std::string target,
                                                                  std::string current,
                                                                  std::optional<uint64_t> limit);

}  // namespace velto::git

template <>
struct velto::json::RecordDesc<velto::git::GitPushPreview> {
  using R = velto::git::GitPushPreview;
  static constexpr std::string_view name = "GitPushPreview";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::source_branch>("sourceBranch"), field<&R::target_remote>("targetRemote"),
                                field<&R::target_branch>("targetBranch"), field<&R::target_ref>("targetRef"),
                                field<&R::target_found>("targetFound"),   field<&R::has_more>("hasMore"),
                                field<&R::commits>("commits")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitBranchCompareCommits> {
  using R = velto::git::GitBranchCompareCommits;
  static constexpr std::string_view name = "GitBranchCompareCommits";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::target_only_commits>("targetOnlyCommits"),
                                field<&R::current_only_commits>("currentOnlyCommits")};
    return f;
  }
};
