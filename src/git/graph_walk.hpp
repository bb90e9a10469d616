#pragma once
// The newest commits of a history, in the order CommitWalk lists them, read
// through the commit-graph file git's maintenance writes (a single
// `objects/info/commit-graph` or a chain under `objects/info/commit-graphs`).
// The graph's generation numbers tell when every child of a commit has been
// seen, so a page costs the commits near it, not the whole history. Only the
// git module's sources include this (it pulls <git2.h>).

#include "git/commit_walk.hpp"

#include <git2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::git {

// A read-only view of a repository's commit-graph files, mapped, never
// copied. Every read is bounds-checked: a malformed file reads as no graph.
class CommitGraph {
 public:
  // Nothing when the repository has no commit-graph or it cannot be read.
  static std::unique_ptr<CommitGraph> open(git_repository* repo);
  ~CommitGraph();
  CommitGraph(const CommitGraph&) = delete;
  CommitGraph& operator=(const CommitGraph&) = delete;

  struct Commit {
    int64_t time = 0;         // committer time
    uint64_t generation = 0;  // above every parent's
    std::vector<uint32_t> parents;
  };

  std::optional<uint32_t> find(const git_oid& id) const;
  bool read(uint32_t pos, Commit& out) const;
  bool oid_at(uint32_t pos, git_oid& out) const;
  uint32_t size() const { return total_; }
  // Generations are corrected commit dates (else topological levels).
  bool corrected() const { return corrected_; }

 private:
  struct Layer;
  CommitGraph() = default;
  bool add_layer(const std::string& path);
  const Layer* layer_of(uint32_t pos) const;

  std::vector<std::unique_ptr<Layer>> layers_;
  uint32_t total_ = 0;
  bool corrected_ = true;          // every layer has corrected commit dates
  bool libgit2_readable_ = true;   // no part libgit2 1.5 refuses
  friend void keep_libgit2_off_unreadable_commit_graph(git_repository* repo);
};

// libgit2 1.5 reads and checksums the whole commit-graph file before the
// first walk of an opened repository (a revision walk, an ahead/behind
// count), then refuses one with the parts git writes since 2.36 (corrected
// commit dates) or others it does not know: 190 ms at 300,000 commits, on
// every fresh open, for nothing. Such a file is kept from libgit2 (the
// walks read the objects, as they would after the refusal).
void keep_libgit2_off_unreadable_commit_graph(git_repository* repo);

// The first `count` commits (fewer when the history is shorter; `complete`
// then says the whole history was listed) of a walk from `start`, exactly as
// CommitWalk lists them in a repository that is not a shallow clone. Nothing
// when the graph cannot tell (no graph, too many commits outside it, or a
// commit whose object disagrees with the graph): the caller walks in full.
std::optional<std::vector<git_oid>> graph_walk_first(git_repository* repo, const CommitGraph& graph,
                                                     const git_oid& start, size_t count, bool* complete);

// CommitWalk's order of a set of commits reached from one of them (the only
// one without a child in the set), their parents outside it left out, in a
// repository that is not a shallow clone.
struct WalkCommit {
  git_oid id{};
  int64_t time = 0;
  std::vector<git_oid> parents;
};
std::vector<git_oid> walk_order_of(const std::vector<WalkCommit>& commits);

// Whether `commit` cannot descend from `base` by the graph: `commit` is in
// it and `base` is not, or has no lower generation; false when it cannot tell.
bool graph_rules_out_descent(const CommitGraph& graph, const git_oid& commit, const git_oid& base);

}  // namespace velto::git
