#pragma once
// The walk orders the history reads keep between calls, and the open
// repositories they read through (history.cpp keeps both). Only the git
// module's sources include this (it pulls <git2.h>).

#include "common/result.hpp"

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velto::git {

struct PooledRepository;

// One open repository of the pool, used by one reader at a time.
class RepositoryLease {
 public:
  explicit RepositoryLease(std::shared_ptr<PooledRepository> entry);
  RepositoryLease(RepositoryLease&&) noexcept;
  ~RepositoryLease();
  git_repository* get() const;

 private:
  std::shared_ptr<PooledRepository> entry_;
};

// The repository of a folder, kept open between reads (see history.hpp).
Result<RepositoryLease> lease_history_repository(const std::filesystem::path& folder);

// The walk order of a start commit (CommitWalk's), newest first: all of it,
// or at least its first `wanted` commits (`complete` says whether it is all).
struct KeptWalkOrder {
  std::vector<git_oid> commits;
  bool complete = false;
};

inline constexpr size_t kWholeWalk = std::numeric_limits<size_t>::max();

// The kept order of `start` in the repository of folder `repo_key`, or one
// read now: from the kept order of an older HEAD that `start` moved forward
// from, else through the commit-graph for a part, else by a full walk. An
// order is kept only for the history it was read from: the start commit and
// the commits a shallow clone is cut at.
Result<std::shared_ptr<const KeptWalkOrder>> kept_walk_order(git_repository* repo, const std::string& repo_key,
                                                             const git_oid& start, size_t wanted);

}  // namespace velto::git
