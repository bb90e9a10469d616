// From a workspace to its repository folder, and opening it with libgit2.

#include "common/async.hpp"
#include "git/repository.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::run_git_async;
using velto::git_testing::write_text_file;
using velto::testing::TempDir;

// Only the path and the git root setting vary between tests, the rest is fixed. std::nullopt means
// the setting was never given, which is a different input from a blank string.
velto::workspaces::WorkspaceEntry repo_test_entry(const fs::path& path, std::optional<std::string> git_root) {
  velto::workspaces::WorkspaceEntry e;
  e.id = "w1";
  e.name = "w";
  e.path = path.string();
  e.settings.git_root = std::move(git_root);
  return e;
}

TEST(GitRepoPath, GitRootSettingChoosesTheFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "ws/sub");
  fs::create_directories(tmp / "elsewhere");
  write_text_file(tmp / "ws/file", "x");
  const fs::path ws = tmp / "ws";
  EXPECT_EQ(*git::repo_path_for_entry(repo_test_entry(ws, std::nullopt)), ws);
  // A setting of only whitespace counts as unset, so the workspace folder itself is the answer.
  EXPECT_EQ(*git::repo_path_for_entry(repo_test_entry(ws, std::string("  \t"))), ws);
  // The value is trimmed and then resolved against the workspace: " sub " gives ws/sub, while the
  // absolute path below replaces ws altogether.
  EXPECT_EQ(*git::repo_path_for_entry(repo_test_entry(ws, std::string(" sub "))), ws / "sub");
  EXPECT_EQ(*git::repo_path_for_entry(repo_test_entry(ws, (tmp / "elsewhere").string())), tmp / "elsewhere");
  // Existing is not enough, the root must be a folder. The message carries the trimmed value,
  // "file" rather than " file ".
  auto file = git::repo_path_for_entry(repo_test_entry(ws, std::string(" file ")));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Git root not found: file");
  EXPECT_EQ(git::repo_path_for_entry(repo_test_entry(ws, std::string("missing"))).error(),
            "Git root not found: missing");
}

TEST(GitRepoPath, WorkspaceLookupIsExact) {
  TempDir tmp;
  velto::AsyncMutex lock;
  velto::workspaces::WorkspaceMap map;
  map["w1"] = repo_test_entry(tmp.path(), std::nullopt);
  auto found = run_git_async(git::resolve_git_repo_path(lock, map, "w1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, tmp.path());
  // The lookup must have released the lock by the time its result is delivered, or the next lookup
  // on the same mutex could not proceed.
  EXPECT_FALSE(lock.locked());
  // Ids compare case-sensitively, so "W1" does not find "w1".
  auto missing = run_git_async(git::resolve_git_repo_path(lock, map, "W1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "workspace not found");
}

TEST(GitOpenRepository, OpensOnlyTheTopFolder) {
  TempDir tmp;
  git_init_repo(tmp / "repo");
  fs::create_directories(tmp / "repo/inner");
  EXPECT_TRUE(git::open_git_repository(tmp / "repo"));
  EXPECT_TRUE(git::open_git_repository(tmp / "repo/.git"));
  // No search through parent folders takes place: a plain folder inside the work tree is NotFound,
  // although its parent is a repository.
  auto inner = git::open_git_repository(tmp / "repo/inner");
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().find("; class=Repository (6); code=NotFound (-3)"), std::string::npos) << inner.error();
}

}  // namespace
