// Branch names and base references, against a real repository made with git.
#include "test_support.hpp"
#include "workspaces/worktree_git.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace velto::workspaces {
namespace {

using testing::TempFolder;
using testing::write_text;

// Runs git in `dir` with fixed arguments (no outside values) and returns its trimmed output.
std::string git(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "git -C '" + dir.string() + "' -c user.name=t -c user.email=t@e -c commit.gpgsign=false " +
                    args + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(WorktreeGit, BranchNames) {
  for (const char* ok : {"feature/x", "main", "release-1.2", "a_b", "HEAD/x", "x/HEAD", "head"}) EXPECT_TRUE(validate_branch_name(ok).ok()) << ok;
  for (const char* bad : {"a..b", "bad name", "", "x.lock", "a~b", "-", "-x", "--force", "end/", "HEAD", "a@{b"}) {
    auto st = validate_branch_name(bad);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error(), std::string("Invalid branch name: ") + bad);
  }
}

TEST(WorktreeGit, BaseCommits) {
  TempFolder dir;
  auto repo = dir / "repo";
  std::filesystem::create_directories(repo);
  git(repo, "init -q -b main");
  write_text(repo / "f.txt", "one");
  git(repo, "add f.txt");
  git(repo, "commit -q -m one");
  git(repo, "tag -a v1 -m v1");
  std::string head = git(repo, "rev-parse HEAD");
  ASSERT_EQ(head.size(), 40u) << "git is needed for this test";

  EXPECT_EQ(*resolve_base_commit(repo, "main"), head);
  EXPECT_EQ(*resolve_base_commit(repo, "v1"), head);
  EXPECT_EQ(*resolve_base_commit(repo, "HEAD"), head);
  EXPECT_EQ(resolve_base_commit(repo, "HEAD^{tree}").error(), "Base ref is not a commit: HEAD^{tree}");
  EXPECT_EQ(resolve_base_commit(repo, "nope").error(), "Base ref not found: nope");
  EXPECT_EQ(resolve_base_commit(repo, "--help").error(), "Base ref not found: --help");

  // The other forms a client gives: a remote-tracking branch as last fetched,
  // a shortened hash, an expression; each leads to the first commit once a
  // second is on top.
  write_text(repo / "f.txt", "two");
  git(repo, "commit -q -am two");
  git(repo, "update-ref refs/remotes/origin/main " + head);
  ASSERT_NE(git(repo, "rev-parse HEAD"), head);
  for (const std::string& form :
       {std::string("origin/main"), head.substr(0, 7), std::string("HEAD~1"), std::string("v1"),
        std::string("refs/remotes/origin/main"), std::string("remotes/origin/main"), std::string("refs/tags/v1"),
        head, std::string("main~1"), std::string("v1^{commit}")}) {
    auto commit = resolve_base_commit(repo, form);
    ASSERT_TRUE(commit.ok()) << form << ": " << commit.error();
    EXPECT_EQ(*commit, head) << form;
  }

  // git describe's output names its commit; a missing name before an
  // expression is not found.
  const std::string described = git(repo, "describe --tags --long");
  EXPECT_EQ(*resolve_base_commit(repo, described), git(repo, "rev-parse HEAD")) << described;
  EXPECT_EQ(resolve_base_commit(repo, "nope~1").error(), "Base ref not found: nope~1");
  EXPECT_EQ(resolve_base_commit(repo, "v1-1-gffffff").error(), "Base ref not found: v1-1-gffffff");

  // Parent folders are not searched.
  std::filesystem::create_directories(repo / "sub");
  auto inner = resolve_base_commit(repo / "sub", "main");
  ASSERT_FALSE(inner.ok());
  EXPECT_TRUE(inner.error().starts_with("Failed to open repository: ")) << inner.error();
}

}  // namespace
}  // namespace velto::workspaces
