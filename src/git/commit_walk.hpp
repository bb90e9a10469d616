#pragma once
// Walking a repository's history the way git lists it: newest first, each
// commit after all of its children (libgit2's topological and time order).
// In a shallow clone the history ends at the commits the clone was cut at,
// as `git log` ends it there: those commits count as having no parents
// (libgit2 would look for the parents the clone lacks and fail). Only the git
// module's sources include this (it pulls <git2.h>).
//
//   CommitWalk walk(repo);
//   if (int rc = walk.push(head); rc != 0) ...
//   while ((rc = walk.next(&oid)) == 0) ...  // GIT_ITEROVER at the end

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velto::git {

struct OidHash {
  size_t operator()(const git_oid& id) const {
    size_t h;
    std::memcpy(&h, id.id, sizeof h);  // already uniformly spread
    return h;
  }
};
struct OidEqual {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEqual>;

// The commits a shallow clone was cut at (its `shallow` file); empty for a
// complete repository. A `shallow` file that cannot be read as a regular file
// counts as none.
OidSet shallow_commits(git_repository* repo);

// The commits of `local` not in `upstream` and the reverse, as
// git_graph_ahead_behind counts them; in a shallow clone, within its history.
int count_ahead_behind(git_repository* repo, const git_oid* local, const git_oid* upstream, size_t* ahead,
                       size_t* behind);

class CommitWalk {
 public:
  explicit CommitWalk(git_repository* repo);
  ~CommitWalk();
  CommitWalk(const CommitWalk&) = delete;
  CommitWalk& operator=(const CommitWalk&) = delete;

  // libgit2's return codes; a failure leaves its error set (libgit2_error_text).
  int push(const git_oid* oid);
  int push_ref(const char* refname);
  int hide(const git_oid* oid);
  // 0 with the next commit in `out`, GIT_ITEROVER after the last one.
  int next(git_oid* out);

  // The commit is one the clone was cut at: its parents are not listed.
  bool is_cut(const git_oid& oid) const { return cut_.contains(oid); }
  // The parents git lists for a commit: none for one the clone was cut at.
  unsigned parent_count(const git_commit* commit) const;

 private:
  int plain_walk();
  int remember(const git_oid* oid, std::vector<git_oid>& list);
  int walk_cut_history();

  git_repository* repo_;
  OidSet cut_;
  git_revwalk* walk_ = nullptr;  // a complete repository's
  // A shallow clone's: what was pushed and hidden, then the listed order.
  std::vector<git_oid> pushed_, hidden_;
  std::vector<git_oid> order_;
  size_t at_ = 0;
  bool ordered_ = false;
};

}  // namespace velto::git
