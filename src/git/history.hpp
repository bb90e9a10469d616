#pragma once
// One page of a repository's history, newest first, narrowed by a start
// branch, a free-text query, an author and a date range, with the number of
// all matches. Read with libgit2; blocks the calling thread.

#include "common/result.hpp"
#include "git/git_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::git {

inline constexpr std::string_view kBranchOrRefNotFound = "Branch or ref not found: ";
inline constexpr uint64_t kHistoryMaxOffset = 50000;
inline constexpr uint64_t kHistoryMaxLimit = 500;
inline constexpr uint64_t kHistoryDefaultLimit = 100;

struct GitHistoryQuery {
  std::optional<std::string> branch;
  std::optional<std::string> query;
  std::optional<std::string> author;
  std::optional<int64_t> date_from;  // seconds, or milliseconds from 10^12 on
  std::optional<int64_t> date_to;
  std::optional<std::string> snapshot_id;
  uint64_t offset = 0;
  uint64_t limit = kHistoryDefaultLimit;
};

// Without text, author or date filters the walk order of a start commit is
// kept (a few start commits, most recent first, at most two of a repository;
// the commit log keeps its orders in the same place), so the total and every
// later page are read without walking the whole history again. A HEAD that
// moved forward from the last kept start commit, by commits that join the
// older history only at that commit, gets the kept order with the new
// commits in front; any other move walks again.
Result<GitCommitHistoryPage> read_commit_history(const std::filesystem::path& repo, const GitHistoryQuery& query);

// The repository of a folder stays open between reads (a few folders, most
// recent first) and is opened again when its git folder changes on disk.
//
// Drops the kept walk orders and open repositories (every later read opens
// and walks afresh).
void forget_cached_history_orders();

// Closes the kept repositories of `folder` and of every folder inside it.
void forget_history_repositories_under(const std::filesystem::path& folder);

// A commit (a `const git_commit*`) as the history, the push preview and the
// branch comparison list it. `cut`: a commit a shallow clone was cut at,
// listed without parents as git lists it.
GitHistoryCommit build_history_commit(const void* libgit2_commit, bool cut = false);

// The full Unicode default lower-case mapping (final sigma included).
std::string unicode_lower(std::string_view text);

// A date bound in seconds: |v| below 10^12 is seconds, else milliseconds.
int64_t history_date_seconds(int64_t v);

// A new random version-4 UUID, lower-case and hyphenated.
std::string new_snapshot_id();

}  // namespace velto::git
