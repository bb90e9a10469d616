// The git read methods keep no memory across calls. Each row runs a set of
// methods a few times against repositories laid out as users' clones are
// (local branches tracking remote ones, a second remote reached through a
// `url.<base>.insteadOf` rewrite, a branch tracking a local one, a
// submodule), then stops its daemon: the checked daemon's leak check at stop
// fails the row on any loss, and names the stack. The plain daemon checks
// only that every call answers.

#include "e2e/harness.hpp"
#include "git_e2e_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace velto::e2e;
using velto::git_e2e::git_sh;
using velto::git_e2e::workspace_json;
namespace fs = std::filesystem;

namespace {

// Three branches and two tags (one lightweight), a second apart.
constexpr const char* kMemorySourceScript = R"SH(
git init -q -b main .
printf 'r\n' > r.txt && git add r.txt && GIT_COMMITTER_DATE="@1700000100 +0000" git commit -q -m one
git tag v1 && git tag -a -m two-tag v2
git checkout -q -b feature && printf 'f\n' > f.txt && git add f.txt && GIT_COMMITTER_DATE="@1700000200 +0000" git commit -q -m feature
git checkout -q -b topic main && printf 't\n' > t.txt && git add t.txt && GIT_COMMITTER_DATE="@1700000300 +0000" git commit -q -m topic
git checkout -q main && printf 'r2\n' >> r.txt && GIT_COMMITTER_DATE="@1700000400 +0000" git commit -q -am two
)SH";

// A clone whose local branches track origin's, a second remote whose address
// is rewritten by insteadOf, a branch tracking a local one and one whose
// remote-tracking ref is gone; a local commit and a changed file.
constexpr const char* kMemTrackingScript = R"SH(
git clone -q "file://$SRC" .
git config url."file://$SRC".insteadOf fork:
git config url."file://$SRC".pushInsteadOf pushfork:
git remote add fork fork:
git fetch -q fork
git branch -q --track feat origin/feature
git branch -q --track topic origin/topic
git branch -q --track forkmain fork/main
git branch -q --track local-up main
git branch -q gone && git config branch.gone.remote origin && git config branch.gone.merge refs/heads/deleted
git config branch.noremote.remote nosuch && git branch -q noremote && git config branch.noremote.merge refs/heads/main
printf 'l\n' > l.txt && git add l.txt && GIT_COMMITTER_DATE="@1700000500 +0000" git commit -q -m local
printf 'r3\n' >> r.txt
)SH";

// A clone with a submodule (its own `.git` folder) and a changed file.
constexpr const char* kMemSubmoduleScript = R"SH(
git clone -q "file://$SRC" .
git branch -q --track feat origin/feature
git -c protocol.file.allow=always submodule add -q "file://$SRC" sub
GIT_COMMITTER_DATE="@1700000500 +0000" git commit -q -m 'add sub'
printf 'r3\n' >> r.txt
)SH";

// The tracking clone as a sparse checkout with a sparse index, of format 1 as
// a partial clone is: libgit2's own open checks its extensions by a pattern
// search over the configuration.
constexpr const char* kMemFormatOneScript = R"SH(
git sparse-checkout init --cone --sparse-index
git config core.repositoryformatversion 1
git config x.one 1 && git config x.two 2
)SH";

enum MemoryMethod : unsigned {
  kMemBranches = 1u << 0,
  kMemLog = 1u << 1,
  kMemPushPreview = 1u << 2,
  kMemCompare = 1u << 3,
  kMemPrDefaults = 1u << 4,
  kMemStatus = 1u << 5,
  kMemDiffs = 1u << 6,
  kMemFileDiff = 1u << 7,
  kMemHistory = 1u << 8,
  kMemDetails = 1u << 9,
  kMemUpdate = 1u << 10,
  kMemWorktrees = 1u << 11,
};
constexpr unsigned kMemWorkingTree = kMemStatus | kMemDiffs | kMemFileDiff;
constexpr unsigned kMemAll = (1u << 12) - 1;

struct MemoryRow {
  const char* name;
  const char* repo;  // "tracking", "submodule" or "format1"
  unsigned methods;
};

const MemoryRow kMemoryRows[] = {
    {"tracking_branches", "tracking", kMemAll},
    {"submodule_reads", "submodule", kMemAll & ~kMemWorkingTree},
    // The status and diffs of a repository with a submodule.
    {"submodule_working_tree", "submodule", kMemWorkingTree},
    {"format_one", "format1", kMemAll},
};

class GitMemoryE2e : public ::testing::TestWithParam<MemoryRow> {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline fs::path base_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-git-memory-e2e");
    base_ = fs::canonical(files_->path());
    fs::create_directories(base_ / "src");
    git_sh(base_ / "src", kMemorySourceScript);
  }
  static void TearDownTestSuite() { files_.reset(); }

  // A fresh copy of the row's repository: the row's updates and worktrees
  // change it.
  static fs::path make_repo(const MemoryRow& row) {
    const fs::path dir = base_ / row.name;
    fs::create_directories(dir);
    const std::string src = "SRC='" + (base_ / "src").string() + "'\n";
    const std::string kind = row.repo;
    if (kind == "submodule") git_sh(dir, src + kMemSubmoduleScript);
    else git_sh(dir, src + kMemTrackingScript + (kind == "format1" ? kMemFormatOneScript : ""));
    return dir;
  }
};

TEST_P(GitMemoryE2e, RepeatedReadsKeepNoMemory) {
  const MemoryRow& row = GetParam();
  const fs::path dir = make_repo(row);
  ASSERT_FALSE(HasFailure()) << "the repository failed to build";
  const std::string head = git_sh(dir, "git rev-parse HEAD").substr(0, 40);

  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] = Json::array({workspace_json("repo", dir)}).dump(2);
  cfg.path_prefix.push_back(fakes_dir());  // add_worktree starts the workspace's engine
  shrink_sanitizer_quarantine(cfg);
  auto daemon = Daemon::start(cfg);
  {
    auto c = daemon->connect();
    c->auth();
    const Json ws = {{"workspaceId", "repo"}};
    auto with = [&](Json extra) {
      extra["workspaceId"] = "repo";
      return extra;
    };
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (row.methods & kMemBranches) {
        const Json b = c->call_result("list_git_branches", ws);
        if (std::string(row.repo) == "tracking") {
          std::map<std::string, Json> upstreams;
          for (const auto& item : b["localBranches"]) upstreams[item["name"]] = item["upstream"];
          EXPECT_EQ(upstreams["main"], "origin/main");
          EXPECT_EQ(upstreams["feat"], "origin/feature");
          EXPECT_EQ(upstreams["forkmain"], "fork/main");
          EXPECT_EQ(upstreams["local-up"], "main");
          EXPECT_EQ(upstreams["gone"], nullptr);
          EXPECT_EQ(upstreams["noremote"], nullptr);
        }
      }
      if (row.methods & kMemLog) c->call_result("get_git_log", ws);
      if (row.methods & kMemPushPreview) {
        const Json p = c->call_result("get_git_push_preview", with({{"remote", "origin"}, {"branch", "main"}}));
        EXPECT_EQ(p["targetFound"], true);
        c->call_result("get_git_push_preview", with({{"remote", "fork"}, {"branch", "nosuch"}}));
      }
      if (row.methods & kMemCompare)
        c->call_result("get_git_branch_compare_commits", with({{"targetBranch", "origin/main"}, {"currentBranch", "main"}}));
      if (row.methods & kMemPrDefaults) c->call_result("get_git_pr_workflow_defaults", ws);
      if (row.methods & kMemStatus) c->call_result("get_git_status", ws);
      if (row.methods & kMemDiffs) c->call_result("get_git_diffs", ws);
      if (row.methods & kMemFileDiff) c->call_result("get_git_file_full_diff", with({{"path", "r.txt"}}));
      if (row.methods & kMemHistory) c->call_result("get_git_commit_history", ws);
      if (row.methods & kMemDetails) c->call_result("get_git_commit_details", with({{"commitHash", head}}));
      if (row.methods & kMemUpdate) {
        const Json u = c->call_result("update_git_branch", with({{"branchName", "feat"}}));
        EXPECT_EQ(u["reason"], "already_up_to_date") << u.dump();
      }
      if (row.methods & kMemWorktrees) {
        for (const char* base : {"origin/main", "v1"}) {
          const std::string branch = std::string("wt-") + (base[0] == 'v' ? "tag-" : "remote-") + std::to_string(round);
          const Json info = c->call_result(
              "add_worktree",
              {{"parentId", "repo"}, {"branch", branch}, {"baseRef", base}, {"publishToOrigin", false}},
              std::chrono::seconds(120));
          EXPECT_EQ(git_sh(info["path"].get<std::string>(), "git rev-parse HEAD"), git_sh(dir, std::string("git rev-parse ") + base + "^{commit}"));
        }
      }
    }
  }
  // The checked daemon's leak check runs at this stop.
  daemon->stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, GitMemoryE2e, ::testing::ValuesIn(kMemoryRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
