// Commit history pages read straight from a repository.

#include "git/history.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::testing::TempDir;

TEST(GitHistoryRead, QueryMatchesTextAndIds) {
  TempDir tmp;
  git_init_repo(tmp.path());
  git_sh(tmp.path(), "git commit -q --allow-empty -m 'Fix the parser' && git commit -q --allow-empty -m other");
  git::GitHistoryQuery q;
  q.query = "FIX";
  auto page = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->commits.size(), 1u);
  EXPECT_EQ(page->commits[0].summary, "Fix the parser");
  EXPECT_EQ(page->total, 1u);
  q.query = page->commits[0].sha.substr(0, 7);
  auto by_id = git::read_commit_history(tmp.path(), q);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->total, 1u);
}

}  // namespace
