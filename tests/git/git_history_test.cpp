// Commit history pages read straight from a repository.

#include "git/history.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::testing::TempDir;

// Builds small repositories in temporary folders with git commands and checks the pages
// read_commit_history returns for them. The ordinary read of a page is compared with full_walk,
// which asks the same question with a date filter added, and expect_same_page holds the two
// against each other field by field. Totals worked out from the scripts back this up, since both
// sides come from the same function. The later tests change the repository between reads in one
// process, so a read may meet state kept from an earlier one; there the ordinary read has to come
// before full_walk.
TEST(GitHistoryRead, QueryMatchesTextAndIds) {
  TempDir tmp;
  git_init_repo(tmp.path());
  git_sh(tmp.path(), "git commit -q --allow-empty -m 'Fix the parser' && git commit -q --allow-empty -m other");
  git::GitHistoryQuery q;
  // Upper case on purpose: the summary holds "Fix", so a match shows that case is ignored. The
  // total must be 1, not 2, because it counts the matching commits and not the whole history.
  q.query = "FIX";
  auto page = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->commits.size(), 1u);
  EXPECT_EQ(page->commits[0].summary, "Fix the parser");
  EXPECT_EQ(page->total, 1u);
  // The first seven characters of the id found above, so the second read has to match on an id
  // prefix instead of the message.
  q.query = page->commits[0].sha.substr(0, 7);
  auto by_id = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->total, 1u);
}

// A history with merges and commits of equal time, so the order depends on
// the topological sort and not only on dates.
void build_merged_history(const std::filesystem::path& dir) {
  git_init_repo(dir);
  // Leaves 17 commits reachable from main: 3 base, 4 side, 2 main, 3 other, 3 tip and 2 merges.
  // The first 7 share one timestamp and the remaining 10 share another. side reaches 3 + 4 = 7
  // commits; other forks at main1, so it reaches 3 + 1 + 3 = 7. The tests below rely on these
  // counts, so change them together.
  git_sh(dir,
         "export GIT_COMMITTER_DATE='2020-01-01T00:00:00Z' GIT_AUTHOR_DATE='2020-01-01T00:00:00Z';"
         "for i in 1 2 3; do git commit -q --allow-empty -m base$i; done;"
         "git checkout -q -b side;"
         "for i in 1 2 3 4; do git commit -q --allow-empty -m side$i; done;"
         "git checkout -q main;"
         "export GIT_COMMITTER_DATE='2020-01-02T00:00:00Z' GIT_AUTHOR_DATE='2020-01-02T00:00:00Z';"
         "for i in 1 2; do git commit -q --allow-empty -m main$i; done;"
         "git merge -q --no-ff --no-edit side -m merge1;"
         "git checkout -q -b other HEAD~2;"
         "for i in 1 2 3; do git commit -q --allow-empty -m other$i; done;"
         "git checkout -q main;"
         "git merge -q --no-ff --no-edit other -m merge2;"
         "for i in 1 2 3; do git commit -q --allow-empty -m tip$i; done");
}

// Keeps the page's order, so comparing two of these lists checks the order of the commits as well
// as which ones are there.
std::vector<std::string> shas(const git::GitCommitHistoryPage& page) {
  std::vector<std::string> out;
  for (const auto& c : page.commits) out.push_back(c.sha);
  return out;
}

// The same query read through a filter that keeps every commit, which walks
// the whole history commit by commit.
git::GitCommitHistoryPage full_walk(const std::filesystem::path& repo, git::GitHistoryQuery q) {
  // A bound far before 1970 drops none of the commits these tests make, yet the query still
  // carries a filter. q is a by-value copy, so the caller's query stays unfiltered for its next
  // read.
  q.date_from = -999'999'999'999;
  auto page = git::read_commit_history(repo, q);
  EXPECT_TRUE(page) << page.error();
  // A function that returns a value can't use ASSERT, so a failed read is recorded above and an
  // empty page handed back instead of dereferencing the error.
  return page ? *page : git::GitCommitHistoryPage{};
}

void expect_same_page(const git::GitCommitHistoryPage& got, const git::GitCommitHistoryPage& want) {
  EXPECT_EQ(shas(got), shas(want));
  // Guards the indexing below. ASSERT leaves only this helper, not the calling test, which carries
  // on with its next window. The ids are compared first so that a length mismatch still prints
  // both lists.
  ASSERT_EQ(got.commits.size(), want.commits.size());
  for (size_t i = 0; i < got.commits.size(); ++i) {
    EXPECT_EQ(got.commits[i].message, want.commits[i].message);
    EXPECT_EQ(got.commits[i].parents, want.commits[i].parents);
    EXPECT_EQ(got.commits[i].timestamp, want.commits[i].timestamp);
  }
  EXPECT_EQ(got.total, want.total);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.limit, want.limit);
  EXPECT_EQ(got.hasMore, want.hasMore);
  EXPECT_EQ(got.snapshotId, want.snapshotId);
}

TEST(GitHistoryRead, KeptOrderPagesMatchAFullWalk) {
  TempDir tmp;
  build_merged_history(tmp.path());
  struct Window {
    uint64_t offset, limit;
  };
  // Chosen around the ends of the histories, 17 commits on main and 7 on side and other. {7, 7}
  // starts exactly at the end of side, {18, 1} just past the end of main and {60000, 10} far past
  // it; {0, 0} asks for no commits and {2, 10000} for many more than exist.
  const Window windows[] = {{0, 1}, {0, 5}, {0, 50}, {3, 4},  {7, 7},      {18, 1},
                            {18, 5}, {19, 1}, {25, 3}, {0, 0}, {60000, 10}, {2, 10000}};
  // The empty name leaves the branch unset, which reads HEAD. HEAD is on main here, so the first
  // and last entries reach the same commits, once by default and once by full ref name.
  for (const char* branch : {"", "side", "other", "refs/heads/main"}) {
    // Cold comes first, so the warm pass starts after reads of the same branch have already been
    // made.
    for (bool cold : {true, false}) {
      for (const auto& w : windows) {
        SCOPED_TRACE(std::string("branch '") + branch + "' offset " + std::to_string(w.offset) + " limit " +
                     std::to_string(w.limit) + (cold ? " cold" : " warm"));
        if (cold) git::forget_cached_history_orders();
        git::GitHistoryQuery q;
        if (*branch) q.branch = branch;
        q.offset = w.offset;
        q.limit = w.limit;
        q.snapshot_id = "snap";
        auto page = git::read_commit_history(tmp.path(), q);
        ASSERT_TRUE(page) << page.error();
        expect_same_page(*page, full_walk(tmp.path(), q));
      }
    }
  }
  git::GitHistoryQuery q;
  // The loops only compare two reads with each other, so an error common to both would pass. This
  // fixed count, taken from the script, would catch it.
  auto all = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 17u);
}

TEST(GitHistoryRead, AMovedHeadIsNotServedTheKeptTotal) {
  TempDir tmp;
  build_merged_history(tmp.path());
  git::GitHistoryQuery q;
  q.limit = 2;
  q.snapshot_id = "snap";
  auto before = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(before);
  git_sh(tmp.path(), "git commit -q --allow-empty -m newer");
  auto after = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(after);
  // One commit on top turns 17 into 18 and pushes the old first commit to the second place. The
  // limit of 2 is what makes index 1 available.
  EXPECT_EQ(after->total, before->total + 1);
  EXPECT_EQ(after->commits.at(1).sha, before->commits.at(0).sha);
  expect_same_page(*after, full_walk(tmp.path(), q));
  git_sh(tmp.path(), "git reset -q --hard HEAD~3");
  auto reset = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(reset);
  // HEAD~3 is counted from "newer", so it passes tip3 and tip2 and lands on tip1: 18 - 3 = 15, two
  // fewer than the first total.
  EXPECT_EQ(reset->total, before->total - 2);
  expect_same_page(*reset, full_walk(tmp.path(), q));
  // HEAD stays on main while the query names side, so an answer taken from HEAD's history would
  // give 15 instead of 7.
  q.branch = "side";
  auto side = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->total, 7u);
}

// HEAD moves one after another, each read first through the order kept for
// the HEAD before it: moves forward extend that order, the others walk again,
// and every page must be the one a full walk gives.
TEST(GitHistoryRead, PagesAfterAHeadMoveMatchAFullWalk) {
  TempDir tmp;
  build_merged_history(tmp.path());
  const std::string same_day =
      "export GIT_COMMITTER_DATE='2020-01-02T00:00:00Z' GIT_AUTHOR_DATE='2020-01-02T00:00:00Z';";
  const std::string older =
      "export GIT_COMMITTER_DATE='2019-06-01T00:00:00Z' GIT_AUTHOR_DATE='2019-06-01T00:00:00Z';";
  struct Move {
    const char* what;
    std::string script;
    int64_t new_commits;  // the total's change
  };
  // The moves build on one another, so their order matters. From 17 the total runs 18, 21, 23, 21,
  // 23, 27, 31, 33, 35 and finally 8. The last entry is written 8 - 35 because side has its 7
  // commits plus one new one; adding, removing or resizing a move means working out that 35 again.
  const Move moves[] = {
      {"one commit on top", "git commit -q --allow-empty -m top1", 1},
      {"commits of the old HEAD's time",
       same_day + "for i in 1 2 3; do git commit -q --allow-empty -m same$i; done", 3},
      {"commits older than the old HEAD", older + "for i in 1 2; do git commit -q --allow-empty -m old$i; done", 2},
      {"moved back", "git reset -q --hard HEAD~2", -2},
      {"forward again to a commit seen before", "git reset -q --hard ORIG_HEAD", 2},
      {"a merge of a branch forked at the old HEAD",
       same_day + "git checkout -q -b at-head; git commit -q --allow-empty -m a1; git commit -q --allow-empty -m a2;"
                  "git checkout -q main; git commit -q --allow-empty -m a3;"
                  "git merge -q --no-ff --no-edit at-head -m merge-at-head",
       4},
      {"two merges of branches forked at the old HEAD, older commits",
       older + "git checkout -q -b b1; git commit -q --allow-empty -m b1;"
               "git checkout -q main; git checkout -q -b b2; git commit -q --allow-empty -m b2;"
               "git checkout -q main; git merge -q --no-ff --no-edit b1 -m merge-b1;"
               "git merge -q --no-ff --no-edit b2 -m merge-b2",
       4},
      {"a merge of a branch forked below the old HEAD",
       same_day + "git checkout -q -b below HEAD~6; git commit -q --allow-empty -m below1;"
                  "git checkout -q main; git merge -q --no-ff --no-edit below -m merge-below",
       2},
      {"a merge of an unrelated history",
       "git checkout -q --orphan lone; git commit -q --allow-empty -m lone;"
       "git checkout -q main; git merge -q --no-ff --no-edit --allow-unrelated-histories lone -m joined",
       2},
      {"another branch", "git checkout -q side && git commit -q --allow-empty -m side-top", 8 - 35},
  };
  struct Window {
    uint64_t offset, limit;
  };
  // Some windows change their role as the history grows: {30, 5} lies past the end at first, holds
  // one commit at a total of 31 and is full at 35.
  const Window windows[] = {{0, 1}, {0, 5}, {0, 50}, {2, 3}, {5, 10}, {17, 4}, {30, 5}};
  git::GitHistoryQuery q;
  q.snapshot_id = "snap";
  q.limit = 50;
  // Read before any move, so that the first move too follows a read of the HEAD before it.
  auto before = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(before) << before.error();
  for (const auto& move : moves) {
    SCOPED_TRACE(move.what);
    git_sh(tmp.path(), move.script);
    for (const auto& w : windows) {
      SCOPED_TRACE("offset " + std::to_string(w.offset) + " limit " + std::to_string(w.limit));
      q.offset = w.offset;
      q.limit = w.limit;
      // This read must stay ahead of full_walk, so that the first window after a move is the first
      // read to see the new HEAD.
      auto page = git::read_commit_history(tmp.path(), q);
      ASSERT_TRUE(page) << page.error();
      expect_same_page(*page, full_walk(tmp.path(), q));
      // Both totals are made signed because a move may take commits away, as the reset does with
      // -2.
      EXPECT_EQ(int64_t(page->total), int64_t(before->total) + move.new_commits);
    }
    // The window loop leaves q at offset 30 and limit 5. The reread makes this HEAD's total the
    // base for the next move, since new_commits counts from the previous move and not from the
    // start.
    q.offset = 0;
    q.limit = 50;
    before = git::read_commit_history(tmp.path(), q);
    ASSERT_TRUE(before);
  }
}

// The deleted pack files under `folder` that this process still maps or
// holds open.
std::vector<std::string> deleted_packs_held(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  // Linux adds " (deleted)" to the path of an unlinked file in both places read below, so one
  // check serves both. The rfind from position 0 is a prefix test that leaves out files of other
  // folders.
  auto check = [&](const std::string& target) {
    if (target.rfind(folder.string(), 0) == 0 && target.find("/objects/pack/") != std::string::npos &&
        target.ends_with(" (deleted)"))
      out.push_back(target);
  };
  // A mapping outlives the descriptor it was made from, so the maps are searched as well as the
  // open descriptors. The path is the last field of a line and the first to hold a slash; lines
  // without one are skipped. A pack mapped in several pieces is listed several times.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (auto at = line.find('/'); at != std::string::npos) check(line.substr(at));
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can be closed between listing and reading its link, so an entry that fails is
    // passed over.
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    if (!link_ec) check(target.string());
  }
  return out;
}

TEST(GitHistoryRead, AKeptRepositoryFollowsTheFolderOnDisk) {
  TempDir tmp;
  build_merged_history(tmp.path());
  git::GitHistoryQuery q;
  q.limit = 3;
  q.snapshot_id = "snap";
  auto first = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(first);
  // Repacked: the objects the open repository knew move to a new pack, and
  // the old packs are deleted. The repository is opened again: the process
  // keeps no deleted pack mapped or open, however often this happens.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("gc " + std::to_string(round));
    git_sh(tmp.path(), "git commit -q --allow-empty -m packed" + std::to_string(round) + " && git gc -q --prune=now");
    auto repacked = git::read_commit_history(tmp.path(), q);
    ASSERT_TRUE(repacked) << repacked.error();
    // Each round adds one commit, giving 18, 19 and 20. Repeating matters because gc in a later
    // round replaces the pack an earlier round wrote and the reads in between may have opened.
    EXPECT_EQ(repacked->total, first->total + static_cast<size_t>(round));
    EXPECT_EQ(repacked->commits.at(0).summary, "packed" + std::to_string(round));
    expect_same_page(*repacked, full_walk(tmp.path(), q));
    // Compared with an empty list instead of tested with empty(), so a failure prints the paths
    // still held.
    EXPECT_EQ(deleted_packs_held(tmp.path()), std::vector<std::string>{});
  }
  // A new repository in the same folder.
  git_sh(tmp.path(), "rm -rf .git && git init -q -b main . && git commit -q --allow-empty -m fresh");
  auto fresh = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(fresh) << fresh.error();
  // The folder path and the query are unchanged, so a total of 1 shows that nothing of the former
  // 20 commits was carried over.
  EXPECT_EQ(fresh->total, 1u);
  EXPECT_EQ(fresh->commits.at(0).summary, "fresh");
  // Gone: the read fails as for a folder never opened.
  git_sh(tmp.path(), "rm -rf .git");
  auto gone = git::read_commit_history(tmp.path(), q);
  EXPECT_FALSE(gone);
  git::forget_history_repositories_under(tmp.path());
}

}  // namespace
