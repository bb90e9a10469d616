// The commit log keeps its walk order per HEAD and reads a cold walk through
// the commit-graph: every answer must be the one a plain walk of the whole
// history gives, commit for commit, on histories of every shape.

#include "git/commit_walk.hpp"
#include "git/git2_handles.hpp"
#include "git/graph_walk.hpp"
#include "git/history.hpp"
#include "git/log_branches.hpp"
#include "git/repository.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::testing::TempDir;

// The log as a plain walk gives it: a fresh repository, the whole history
// sorted, the first `count` commits.
std::vector<git::GitLogEntry> plain_walk_log(const fs::path& repo_path, size_t count) {
  auto repo = git::open_git_repository(repo_path);
  EXPECT_TRUE(repo) << repo.error();
  if (!repo) return {};
  git_reference* raw_head = nullptr;
  EXPECT_EQ(git_repository_head(&raw_head, repo->get()), 0);
  git::ReferencePtr head(raw_head);
  git::CommitWalk walk(repo->get());
  EXPECT_EQ(walk.push(git_reference_target(head.get())), 0);
  std::vector<git::GitLogEntry> out;
  git_oid oid;
  while (out.size() < count && walk.next(&oid) == 0) {
    git_commit* raw = nullptr;
    EXPECT_EQ(git_commit_lookup(&raw, repo->get(), &oid), 0);
    git::CommitPtr commit(raw);
    git::GitLogEntry e;
    e.sha = git::oid_hex(&oid);
    e.summary = git_commit_summary(commit.get());
    e.author = git_commit_author(commit.get())->name;
    e.timestamp = git_commit_time(commit.get());
    out.push_back(std::move(e));
  }
  return out;
}

// The log's answer for each limit equals the plain walk's.
void expect_log_as_plain_walk(const fs::path& repo, const std::string& what) {
  for (uint64_t limit : {1, 7, 40, 400}) {
    SCOPED_TRACE(what + ", limit " + std::to_string(limit));
    auto log = git::read_git_log(repo, limit);
    ASSERT_TRUE(log) << log.error();
    const auto want = plain_walk_log(repo, limit);
    ASSERT_EQ(log->entries.size(), want.size());
    EXPECT_EQ(log->total, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(log->entries[i].sha, want[i].sha) << "entry " << i;
      EXPECT_EQ(log->entries[i].summary, want[i].summary);
      EXPECT_EQ(log->entries[i].author, want[i].author);
      EXPECT_EQ(log->entries[i].timestamp, want[i].timestamp);
    }
  }
}

// A generated history: branches forking and merging at random (octopus
// merges, unrelated roots joined in), times that repeat often and sometimes
// run backwards (a child older than its parent), all reachable from main.
// With `base`, the history grows from that commit of an existing repository
// instead (no new roots).
void import_random_history(const fs::path& repo, unsigned seed, int commits, const std::string& base = {}) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  std::string s;
  std::vector<int> tips;  // marks not yet merged into anything
  int64_t clock = 1600000000;
  for (int m = 1; m <= commits; ++m) {
    const int roll = pick(100);
    if (roll < 30) clock += 60;          // else the same second as the last
    if (roll >= 95) clock -= 3600;       // a skewed clock
    std::vector<int> parents;
    if (m == 1 && !base.empty()) {
      tips.clear();
    } else if (m == 1 || (roll < 2 && m < commits - 5)) {
      s += "reset refs/heads/main\n";  // a new root
    } else {
      const int first = tips.empty() ? m - 1 : tips[size_t(pick(int(tips.size())))];
      parents.push_back(first);
      const int merges = roll < 15 ? 1 : (roll < 18 ? 2 : 0);
      for (int k = 0; k < merges; ++k) {
        const int other = std::max(1, m - 1 - pick(12));
        if (std::find(parents.begin(), parents.end(), other) == parents.end()) parents.push_back(other);
      }
    }
    std::erase_if(tips, [&](int t) { return std::find(parents.begin(), parents.end(), t) != parents.end(); });
    tips.push_back(m);
    const std::string when = std::to_string(clock) + " +0000";
    const std::string msg = "commit " + std::to_string(m) + "\n";
    s += "commit refs/heads/main\nmark :" + std::to_string(m) + "\n";
    s += "author Author " + std::to_string(m % 3) + " <a@example.com> " + when + "\n";
    s += "committer Committer <c@example.com> " + when + "\n";
    s += "data " + std::to_string(msg.size()) + "\n" + msg;
    if (m == 1 && !base.empty()) s += "from " + base + "\n";
    for (size_t i = 0; i < parents.size(); ++i)
      s += (i == 0 ? "from :" : "merge :") + std::to_string(parents[i]) + "\n";
  }
  // main ends with a merge of every open tip, so the whole history is listed.
  const std::string msg = "tip\n";
  s += "commit refs/heads/main\nmark :" + std::to_string(commits + 1) + "\n";
  s += "committer Committer <c@example.com> " + std::to_string(clock) + " +0000\n";
  s += "data " + std::to_string(msg.size()) + "\n" + msg;
  s += "from :" + std::to_string(commits) + "\n";
  for (int t : tips)
    if (t != commits) s += "merge :" + std::to_string(t) + "\n";
  if (base.empty()) git_init_repo(repo);
  std::ofstream(repo / "import.stream", std::ios::binary) << s;
  git_sh(repo, "git fast-import --quiet < import.stream && rm import.stream");
}

// The first `count` commits read through the repository's commit-graph
// alone; nothing when it cannot serve.
std::optional<std::vector<std::string>> graph_walk_shas(const fs::path& repo_path, size_t count) {
  auto repo = git::open_git_repository(repo_path);
  EXPECT_TRUE(repo) << repo.error();
  if (!repo) return std::nullopt;
  auto graph = git::CommitGraph::open(repo->get());
  if (!graph) return std::nullopt;
  git_oid head;
  EXPECT_EQ(git_reference_name_to_id(&head, repo->get(), "HEAD"), 0);
  bool complete = false;
  auto walked = git::graph_walk_first(repo->get(), *graph, head, count, &complete);
  if (!walked) return std::nullopt;
  std::vector<std::string> out;
  for (const git_oid& id : *walked) out.push_back(git::oid_hex(&id));
  return out;
}

std::vector<std::string> log_shas(const std::vector<git::GitLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.sha);
  return out;
}

// How the repository's commit-graph stands when the log is read.
enum class Graph { None, Single, Chain, Stale };

void write_graph(const fs::path& repo, Graph graph) {
  switch (graph) {
    case Graph::None:
      break;
    case Graph::Single:
      git_sh(repo, "git commit-graph write --reachable");
      break;
    case Graph::Chain:
      // Two layers: the older history, then the rest on top of it.
      git_sh(repo,
             "git branch -f layer HEAD~3 && git commit-graph write --split --no-progress --stdin-commits <<EOF\n"
             "$(git rev-parse layer)\nEOF\n"
             "git commit-graph write --reachable --split=no-merge && git branch -D layer");
      break;
    case Graph::Stale:
      // Written before the newest commits: those are read from their objects.
      git_sh(repo,
             "git commit-graph write --reachable && git commit -q --allow-empty -m after1 && "
             "git commit -q --allow-empty -m after2");
      break;
  }
}

const char* graph_name(Graph g) {
  switch (g) {
    case Graph::None: return "no graph";
    case Graph::Single: return "graph";
    case Graph::Chain: return "graph chain";
    case Graph::Stale: return "stale graph";
  }
  return "";
}

TEST(GitLogOrder, ColdAndKeptAnswersMatchAPlainWalk) {
  struct Row {
    const char* what;
    unsigned seed;
    int commits;
  };
  const Row rows[] = {
      {"small merges", 1, 30}, {"equal times", 2, 300}, {"many merges", 3, 600}, {"long", 4, 900},
  };
  for (const auto& row : rows) {
    for (Graph graph : {Graph::None, Graph::Single, Graph::Chain, Graph::Stale}) {
      const std::string what = std::string(row.what) + ", " + graph_name(graph);
      SCOPED_TRACE(what);
      TempDir tmp;
      import_random_history(tmp.path(), row.seed, row.commits);
      write_graph(tmp.path(), graph);
      if (graph != Graph::None) {
        // The cold walk is read through the graph, and gives the plain walk's order.
        for (size_t count : {size_t(1), size_t(50), size_t(400)}) {
          auto through_graph = graph_walk_shas(tmp.path(), count);
          ASSERT_TRUE(through_graph) << "count " << count;
          EXPECT_EQ(*through_graph, log_shas(plain_walk_log(tmp.path(), count))) << "count " << count;
        }
      }
      git::forget_cached_history_orders();
      expect_log_as_plain_walk(tmp.path(), what + ", cold");
      expect_log_as_plain_walk(tmp.path(), what + ", kept");
      git::forget_cached_history_orders();
      git::forget_history_repositories_under(tmp.path());
    }
  }
}

// HEAD changes between reads, each read after the one before kept its order.
TEST(GitLogOrder, HeadChangesAreSeenAtTheNextRead) {
  struct Step {
    const char* what;
    const char* script;
  };
  const Step steps[] = {
      {"a new commit", "git commit -q --allow-empty -m new1"},
      {"commits of an equal time",
       "export GIT_COMMITTER_DATE=@1600000000 GIT_AUTHOR_DATE=@1600000000;"
       "git commit -q --allow-empty -m eq1 && git commit -q --allow-empty -m eq2"},
      {"a merge of a branch forked at HEAD",
       "git checkout -q -b fork && git commit -q --allow-empty -m f1 && git checkout -q main &&"
       " git commit -q --allow-empty -m m1 && git merge -q --no-ff --no-edit fork -m merged"},
      {"an amend", "git commit -q --amend --allow-empty -m amended"},
      {"a reset", "git reset -q --hard HEAD~3"},
      {"a rebase onto an older commit",
       "git checkout -q -b topic && git commit -q --allow-empty -m t1 && git commit -q --allow-empty -m t2 &&"
       " git rebase -q -f HEAD~5 && git checkout -q main && git reset -q --hard topic"},
      {"a fetch and merge", "git fetch -q ../other main && git merge -q --no-edit --allow-unrelated-histories FETCH_HEAD"},
      {"a replaced commit", "git replace HEAD~2 HEAD~4"},
      {"a graph written", "git commit-graph write --reachable && git commit -q --allow-empty -m after-graph"},
      {"a commit beside the graph", "git commit -q --allow-empty -m beside"},
      {"another branch", "git checkout -q fork"},
  };
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  import_random_history(repo, 7, 120);
  git_sh(tmp.path(), "git init -q -b main other && cd other && git commit -q --allow-empty -m o1 &&"
                     " git commit -q --allow-empty -m o2");
  git::forget_cached_history_orders();
  expect_log_as_plain_walk(repo, "first");
  for (const auto& step : steps) {
    git_sh(repo, step.script);
    expect_log_as_plain_walk(repo, step.what);
  }
  // Moved forward by a history of its own (merges, equal times), read after
  // the order of the HEAD it grew from was kept, with and without a graph.
  for (unsigned seed : {31u, 32u, 33u}) {
    git_sh(repo, "git checkout -q main");
    if (seed == 33u) git_sh(repo, "git commit-graph write --reachable");
    expect_log_as_plain_walk(repo, "before growing " + std::to_string(seed));
    std::string head = git_sh(repo, "git rev-parse HEAD");
    head.erase(head.find_last_not_of('\n') + 1);
    import_random_history(repo, seed, 60, head);
    expect_log_as_plain_walk(repo, "grown " + std::to_string(seed));
  }
  git::forget_history_repositories_under(tmp.path());
}

// A shallow clone lists its history down to its cut; a deepened clone lists
// what it gained at the next read, and a repository and its linked worktree
// sharing one object store each list their own HEAD.
TEST(GitLogOrder, ShallowClonesAndSharedObjects) {
  TempDir tmp;
  const fs::path origin = tmp.path() / "origin";
  import_random_history(origin, 11, 200);
  git_sh(origin, "git commit-graph write --reachable");
  git_sh(tmp.path(), "git clone -q --no-local --depth 5 file://" + origin.string() + " shallow");
  const fs::path shallow = tmp.path() / "shallow";
  git::forget_cached_history_orders();
  expect_log_as_plain_walk(shallow, "depth 5");
  ASSERT_EQ(git::read_git_log(shallow, 400)->total, plain_walk_log(shallow, 400).size());
  const size_t shallow_total = git::read_git_log(shallow, 400)->total;
  // The history's total comes from the same kept order.
  git::GitHistoryQuery q;
  q.limit = 1;
  q.snapshot_id = "snap";
  EXPECT_EQ(git::read_commit_history(shallow, q)->total, shallow_total);
  git_sh(shallow, "git fetch -q --deepen 20");
  expect_log_as_plain_walk(shallow, "deepened");
  EXPECT_GT(git::read_git_log(shallow, 400)->total, shallow_total);
  EXPECT_EQ(git::read_commit_history(shallow, q)->total, plain_walk_log(shallow, 100000).size());
  git_sh(shallow, "git fetch -q --unshallow && git commit-graph write --reachable");
  expect_log_as_plain_walk(shallow, "unshallowed");

  git_sh(origin, "git worktree add -q -b wt ../linked HEAD~3");
  const fs::path linked = tmp.path() / "linked";
  expect_log_as_plain_walk(origin, "main worktree");
  expect_log_as_plain_walk(linked, "linked worktree");
  git_sh(linked, "git commit -q --allow-empty -m in-linked");
  git_sh(origin, "git commit -q --allow-empty -m in-main");
  expect_log_as_plain_walk(origin, "main worktree after commits");
  expect_log_as_plain_walk(linked, "linked worktree after commits");
  EXPECT_EQ(git::read_git_log(linked, 1)->entries.at(0).summary, "in-linked");
  EXPECT_EQ(git::read_git_log(origin, 1)->entries.at(0).summary, "in-main");
  git::forget_history_repositories_under(tmp.path());
}

// A commit-graph that disagrees with the objects (every commit time zeroed,
// or the file cut short) is not trusted: the answer is still the plain walk's.
void zero_graph_times(const fs::path& file) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 8u);
  auto be = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  const size_t chunks = uint8_t(bytes[6]);
  size_t data = 0, data_end = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (bytes.compare(8 + i * 12, 4, "CDAT") == 0) {
      data = size_t(be(8 + i * 12 + 4, 8));
      data_end = size_t(be(8 + (i + 1) * 12 + 4, 8));
    }
  }
  ASSERT_GT(data_end, data);
  for (size_t e = data; e + 36 <= data_end; e += 36) {
    bytes[e + 31] = char(uint8_t(bytes[e + 31]) & 0xfc);
    for (size_t k = 32; k < 36; ++k) bytes[e + k] = 0;
  }
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(GitLogOrder, AGraphThatDisagreesIsNotUsed) {
  TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  import_random_history(repo, 21, 150);
  const fs::path graph = repo / ".git/objects/info/commit-graph";
  git_sh(repo, "git commit-graph write --reachable && cp .git/objects/info/commit-graph good-graph");
  zero_graph_times(graph);
  git::forget_cached_history_orders();
  expect_log_as_plain_walk(repo, "times zeroed");
  git_sh(repo, "head -c 1500 good-graph > .git/objects/info/commit-graph");
  git::forget_cached_history_orders();
  expect_log_as_plain_walk(repo, "cut short");
  git::forget_history_repositories_under(tmp.path());
}

}  // namespace
