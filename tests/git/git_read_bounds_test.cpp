// The bounds of the reading git commands: the options that keep a reading git
// from starting the repository's programs, the size cap above which a file's
// content is skipped, and the time limit of the working tree's diffs.

#include "git/commit_details.hpp"
#include "git/git_runner.hpp"
#include "git/read_limits.hpp"
#include "git/working_tree.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace git = velto::git;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::git_testing::write_text_file;
using velto::testing::TempDir;
using namespace std::string_literals;

// A text file of about `bytes` bytes, made of short numbered lines.
void write_text_of_size(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk;
  for (int i = 0; chunk.size() < 64 * 1024; ++i) chunk += "line " + std::to_string(i) + " of a large text file\n";
  for (std::size_t written = 0; written < bytes; written += chunk.size()) out << chunk;
}

std::map<std::string, git::GitFileDiff> diffs_by_path(const std::vector<git::GitFileDiff>& list) {
  std::map<std::string, git::GitFileDiff> out;
  for (const auto& f : list) out[f.path] = f;
  return out;
}

TEST(GitReadOnlyArgs, FilterDriverNamesFromConfigListing) {
  struct Case {
    std::string listing;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"filter.lfs.clean\ngit-lfs clean -- %f\0filter.lfs.smudge\ngit-lfs smudge\0"s, {"lfs"}},
      {"filter.a.b.clean\nx\0filter.c=d.process\ny\0filter.e.required\0"s, {"a.b", "c=d", "e"}},
      {"filter.x\ny\0filterx.y.clean\nz\0"s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(git::parse_filter_driver_names(c.listing), c.names) << c.listing;
}

TEST(GitReadOnlyArgs, OptionsComeBeforeTheSubcommand) {
  const std::vector<std::string> drivers = {"evil"};
  auto args = git::read_only_git_args(drivers, {"diff", "HEAD", "--", "a.txt"});
  auto at = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  const auto sub = at("diff");
  ASSERT_LT(sub, static_cast<long>(args.size()));
  EXPECT_EQ(args.front(), "--literal-pathspecs");
  for (const char* opt : {"core.fsmonitor=false", "log.showSignature=false", "core.bigFileThreshold=2m",
                          "--config-env=filter.evil.clean=VELTO_GIT_EMPTY_VALUE",
                          "--config-env=filter.evil.smudge=VELTO_GIT_EMPTY_VALUE",
                          "--config-env=filter.evil.process=VELTO_GIT_EMPTY_VALUE",
                          "--config-env=filter.evil.required=VELTO_GIT_FALSE_VALUE"}) {
    EXPECT_LT(at(opt), sub) << opt;
  }
  EXPECT_EQ(std::vector<std::string>(args.begin() + sub, args.end()),
            (std::vector<std::string>{"diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "HEAD",
                                      "--", "a.txt"}));
  auto other = git::read_only_git_args({}, {"branch", "--show-current"});
  EXPECT_EQ(std::vector<std::string>(other.end() - 2, other.end()),
            (std::vector<std::string>{"branch", "--show-current"}));
}

// Files above the cap, untracked or changed, new in a commit or not, are
// listed without content as binary files are; smaller ones keep their patch.
TEST(GitDiffBounds, FilesAboveTheCapAreListedWithoutContent) {
  TempDir tmp;
  git_init_repo(tmp.path());
  write_text_of_size(tmp / "grown.txt", 1024);
  git_sh(tmp.path(), "git add grown.txt && git commit -q -m base");
  write_text_of_size(tmp / "big-untracked.txt", 2 * git::kDiffContentCap);
  write_text_of_size(tmp / "grown.txt", git::kDiffContentCap + 64 * 1024);
  write_text_of_size(tmp / "small-untracked.txt", git::kDiffContentCap / 2);

  auto diffs = git::compute_working_tree_diffs(tmp.path());
  ASSERT_TRUE(diffs) << diffs.error();
  auto by_path = diffs_by_path(*diffs);
  for (const char* big : {"big-untracked.txt", "grown.txt"}) {
    ASSERT_TRUE(by_path.count(big)) << big;
    EXPECT_TRUE(by_path[big].isBinary) << big;
    EXPECT_EQ(by_path[big].diff, "") << big;
  }
  ASSERT_TRUE(by_path.count("small-untracked.txt"));
  EXPECT_FALSE(by_path["small-untracked.txt"].isBinary);
  EXPECT_NE(by_path["small-untracked.txt"].diff.find("+line 1 of a large text file"), std::string::npos);

  // The same cap for a commit's diff.
  git_sh(tmp.path(), "git add -A && git commit -q -m big");
  auto commit = git::read_commit_diff(tmp.path(), "HEAD", std::nullopt, std::nullopt);
  ASSERT_TRUE(commit) << commit.error();
  std::map<std::string, bool> binary;
  for (const auto& f : *commit) binary[f.path] = f.isBinary && f.diff.empty();
  EXPECT_EQ(binary, (std::map<std::string, bool>{
                        {"big-untracked.txt", true}, {"grown.txt", true}, {"small-untracked.txt", false}}));
}

TEST(GitDiffBounds, WorkingTreeDiffsEndAtTheTimeLimit) {
  TempDir tmp;
  git_init_repo(tmp.path());
  write_text_file(tmp / "a.txt", "a\n");
  auto late = git::compute_working_tree_diffs(tmp.path(), std::chrono::milliseconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Git diff timed out after 0 seconds.");
  EXPECT_EQ(git::diff_timeout_text(std::chrono::milliseconds(1500)), "Git diff timed out after 1500 ms.");
  EXPECT_EQ(git::diff_timeout_text(git::kWorkingTreeDiffTimeLimit), "Git diff timed out after 30 seconds.");
  auto in_time = git::compute_working_tree_diffs(tmp.path());
  ASSERT_TRUE(in_time) << in_time.error();
  EXPECT_EQ(in_time->size(), 1u);
}

// A commit diff's path is a literal path: wildcards name no other file.
TEST(GitDiffBounds, CommitDiffPathIsLiteral) {
  TempDir tmp;
  git_init_repo(tmp.path());
  write_text_file(tmp / "a.txt", "a\n");
  write_text_file(tmp / "dir" / "b.txt", "b\n");
  git_sh(tmp.path(), "git add -A && git commit -q -m one");
  auto paths = [&](const std::string& path) {
    std::vector<std::string> out;
    auto diff = git::read_commit_diff(tmp.path(), "HEAD", path, std::nullopt);
    EXPECT_TRUE(diff) << diff.error();
    if (diff)
      for (const auto& f : *diff) out.push_back(f.path);
    return out;
  };
  EXPECT_EQ(paths("a.txt"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(paths("dir"), (std::vector<std::string>{"dir/b.txt"}));
  EXPECT_TRUE(paths("*.txt").empty());
  EXPECT_TRUE(paths("?.txt").empty());
}

}  // namespace
