// The bounds of the reading git commands: the options that keep a reading git
// from starting the repository's programs, the size cap above which a file's
// content is skipped, and the time limit of the working tree's diffs.

#include "git/branch_diffs.hpp"
#include "git/commit_details.hpp"
#include "git/git_runner.hpp"
#include "git/read_limits.hpp"
#include "git/working_tree.hpp"
#include "git_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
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
using velto::git_testing::run_git_async;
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

// A reading git starts none of the programs the repository's configuration
// and attributes name (clean and smudge filters, an external diff, a textconv
// driver, an fsmonitor hook) whichever reading subcommand it runs, and takes
// paths literally; the same repository run as the user runs it starts them.
TEST(GitReadOnlyArgs, AReadingGitRunsNoneOfTheRepositorysPrograms) {
  TempDir tmp;
  const fs::path repo = tmp / "repo", spy = tmp / "spy", ran = tmp / "ran.txt";
  write_text_file(spy, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + ran.string() +
                           "'\ncase \"$1\" in clean|smudge) cat ;; textconv) cat \"$2\" ;; esac\nexit 0\n");
  fs::permissions(spy, fs::perms::owner_all);
  git_init_repo(repo);
  const std::string s = spy.string();
  git_sh(repo,
         "printf 'a\\n' > a.txt && printf 's\\n' > '*.txt' && printf '* filter=evil\\na.txt diff=evil\\n' > .gitattributes && "
         "git add -A && git commit -q -m one && "
         "git config diff.external '" + s + " external' && git config core.fsmonitor '" + s + " fsmonitor' && "
         "git config filter.evil.clean '" + s + " clean' && git config filter.evil.smudge '" + s + " smudge' && "
         "git config filter.evil.required true && git config diff.evil.textconv '" + s + " textconv' && "
         "printf 'a2\\n' >> a.txt && printf 's2\\n' >> '*.txt'");
  struct Case {
    std::vector<std::string> args;
    std::string shown, not_shown;
  };
  const std::vector<Case> cases = {
      {{"diff", "HEAD"}, "+a2", ""},
      {{"diff", "HEAD", "--", "*.txt"}, "+s2", "+a2"},  // the literal file only, no pattern
      {{"diff", "--stat"}, "a.txt", ""},
      {{"log", "-p", "-1"}, "+a", ""},
      {{"show", "HEAD", "--", "a.txt"}, "+a", ""},
      {{"status", "--porcelain"}, " M a.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    std::error_code ec;
    fs::remove(ran, ec);
    std::vector<std::string> args = c.args;
    auto out = run_git_async(git::run_git_read_raw(repo, std::move(args), git::kGitLocalRunLimits));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_NE(out->out.find(c.shown), std::string::npos) << out->out;
    if (!c.not_shown.empty()) {
      EXPECT_EQ(out->out.find(c.not_shown), std::string::npos) << out->out;
    }
    EXPECT_FALSE(fs::exists(ran)) << "ran: " << std::ifstream(ran).rdbuf();
  }
  git_sh(repo, "git status >/dev/null 2>&1; git diff HEAD >/dev/null 2>&1; git diff --no-ext-diff HEAD >/dev/null 2>&1; true");
  std::ifstream in(ran);
  const std::string spied((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* role : {"external", "textconv", "fsmonitor", "clean"}) EXPECT_NE(spied.find(role), std::string::npos) << role;
}

// A reading git answers in one form whatever the configuration says about
// prefixes and colour: each setting leaves every reading subcommand's output
// as it is without it.
TEST(GitReadOnlyArgs, AReadingGitAnswersInOneFormWhateverTheConfiguration) {
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  git_init_repo(repo);
  git_sh(repo, "printf 'a\\n' > a.txt && git add -A && git commit -q -m one && printf 'a2\\n' >> a.txt");
  const std::vector<std::vector<std::string>> commands = {
      {"diff", "HEAD"}, {"diff", "--stat", "HEAD"}, {"log", "-p", "-1"}, {"show", "HEAD"},
      {"log", "--format=%H%x1f%s", "-1"},
  };
  auto outputs = [&] {
    std::vector<std::string> out;
    for (auto args : commands) {
      auto run = run_git_async(git::run_git_read_raw(repo, std::move(args), git::kGitLocalRunLimits));
      EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
      out.push_back(run ? run->out : std::string());
    }
    return out;
  };
  const auto plain = outputs();
  ASSERT_NE(plain[0].find("diff --git a/a.txt b/a.txt\n"), std::string::npos) << plain[0];
  ASSERT_NE(plain[0].find("\n--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << plain[0];
  const std::vector<std::string> settings = {
      "diff.noprefix true",         "diff.mnemonicPrefix true", "diff.srcPrefix SRC/", "diff.dstPrefix DST/",
      "color.ui always",            "color.diff always",
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    git_sh(repo, "git config " + setting);
    EXPECT_EQ(outputs(), plain);
    git_sh(repo, "git config --unset " + setting.substr(0, setting.find(' ')));
  }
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

// The whole full-diff call has one time limit: a git that never finishes
// (here one stopped before it starts, as one waiting on a FIFO is) is ended
// when it passes, and the call answers the read time-out naming the limit.
TEST(GitDiffBounds, FileFullDiffEndsAtItsOneTimeLimit) {
  TempDir tmp;
  const fs::path repo = tmp / "repo", bin = tmp / "bin";
  git_init_repo(repo);
  write_text_file(repo / "a.txt", "a\n");
  git_sh(repo, "git add a.txt && git commit -q -m one && printf 'a2\\n' > a.txt");
  auto in_time = run_git_async(git::git_file_full_diff(repo, "a.txt"));
  ASSERT_TRUE(in_time) << in_time.error();
  EXPECT_NE(in_time->find("+a2"), std::string::npos);

  std::string real = git_sh(tmp.path(), "command -v git");
  while (!real.empty() && real.back() == '\n') real.pop_back();
  const fs::path pids = tmp / "pids";
  write_text_file(bin / "git", "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nkill -STOP $$\nexec '" + real +
                                   "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  auto late = run_git_async(git::git_file_full_diff(repo, "a.txt", std::chrono::milliseconds(300)));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Git read timed out after 300 ms.");

  // Every git the call started has ended (gone, or a zombie being reaped).
  std::ifstream listed(pids);
  std::vector<int> started;
  for (int pid; listed >> pid;) started.push_back(pid);
  ASSERT_FALSE(started.empty());
  for (int pid : started) {
    auto ended = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const size_t close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    for (int i = 0; i < 30000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended()) << pid;
  }
  EXPECT_EQ(git::git_read_timeout_text(), "Git read timed out after 60 seconds.");
}

}  // namespace
