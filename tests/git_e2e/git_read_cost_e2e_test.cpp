// What a git read costs and what it answers where the working tree or the
// git folder holds what users' trees hold: a disk image beside a deleted
// note, files of many gigabytes, a FIFO among the refs, a git that stops.
// Large files are sparse: they take no room and read as zeros.

#include "e2e/harness.hpp"
#include "git_e2e_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

using namespace velto::e2e;
using velto::git_e2e::git_sh;
using velto::git_e2e::workspace_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Below the read's own limit (60 s): a read that would hash a large file
// whole runs into it and fails the test with its timeout text.
constexpr Duration kCostAnswerWithin = 50s;

// A daemon on the workspaces `ids` -> folders, with one signed-in client.
struct CostRig {
  explicit CostRig(const std::vector<std::pair<std::string, fs::path>>& workspaces,
                   std::vector<fs::path> path_prefix = {}) {
    DaemonConfig cfg;
    cfg.path_prefix = std::move(path_prefix);
    Json list = Json::array();
    for (const auto& [id, path] : workspaces) list.push_back(workspace_json(id, path));
    cfg.data_files["workspaces.json"] = list.dump(2);
    daemon = Daemon::start(cfg);
    client = daemon->connect();
    client->auth();
  }
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
};

// The rows of a status list as path -> letter.
std::map<std::string, std::string> cost_status_rows(const Json& list) {
  std::map<std::string, std::string> rows;
  for (const auto& f : list) rows[f["path"].get<std::string>()] = f["status"].get<std::string>();
  return rows;
}

TEST(GitReadCostE2e, RenameDetectionNeverReadsALargeFile) {
  TempDir files("velto-git-rename-cost-e2e");
  const fs::path repo = fs::canonical(files.path()) / "repo";
  fs::create_directories(repo);
  git_sh(repo, "git init -q -b main . && printf 'tiny\\n' > tiny.txt && "
               "head -c 3145728 /dev/urandom > big.bin && seq 1 200 > small.txt && seq 1 100 > note.txt && "
               "git add -A && git commit -q -m one && "
               // A deleted small file beside a 64 GiB untracked disk image.
               "rm tiny.txt && truncate -s 64G disk.img && "
               // A deleted 3 MiB file beside its untracked copy: never paired.
               "mv big.bin copy.bin && "
               // A small file moved in the working tree, and a staged move.
               "mv small.txt moved.txt && git mv note.txt note2.txt");
  ASSERT_FALSE(::testing::Test::HasFailure());
  CostRig rig({{"w", repo}});
  auto& c = rig.client;

  Json reply = c->call("get_git_status", {{"workspaceId", "w"}}, kCostAnswerWithin);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const Json& status = reply["result"];
  const std::map<std::string, std::string> unstaged{
      {"tiny.txt", "D"}, {"disk.img", "A"}, {"big.bin", "D"}, {"copy.bin", "A"}, {"small.txt", "R"}};
  EXPECT_EQ(cost_status_rows(status["unstagedFiles"]), unstaged);
  EXPECT_EQ(cost_status_rows(status["stagedFiles"]), (std::map<std::string, std::string>{{"note.txt", "R"}}));
  EXPECT_EQ(status["files"].size(), 6u);
}

TEST(GitReadCostE2e, FilesOfAnySizeAreListedAsLargeNeverAsChanging) {
  TempDir files("velto-git-large-files-e2e");
  const fs::path repo = fs::canonical(files.path()) / "repo";
  fs::create_directories(repo);
  git_sh(repo, "git init -q -b main . && printf 'a\\n' > a.txt && git add a.txt && git commit -q -m one && "
               "printf 'a2\\n' > a.txt");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Sizes that are multiples of 4 GiB read as 0 in 32 bits; 4.5 GiB as 0.5 GiB.
  const std::vector<std::string> sizes{"4G", "8G", "16G", "4608M", "8589934593"};
  for (const auto& size : sizes) git_sh(repo, "truncate -s " + size + " disk-" + size + ".img");
  CostRig rig({{"w", repo}});
  auto& c = rig.client;

  Json reply = c->call("get_git_diffs", {{"workspaceId", "w"}}, kCostAnswerWithin);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  std::map<std::string, Json> listed;
  for (const auto& f : reply["result"]) listed[f["path"].get<std::string>()] = f;
  for (const auto& size : sizes) {
    SCOPED_TRACE(size);
    const std::string name = "disk-" + size + ".img";
    ASSERT_TRUE(listed.contains(name));
    EXPECT_EQ(listed[name]["isBinary"], true);
    EXPECT_EQ(listed[name]["diff"], "");
  }
  ASSERT_TRUE(listed.contains("a.txt"));
  EXPECT_NE(listed["a.txt"]["diff"].get<std::string>().find("+a2"), std::string::npos);

  Json status = c->call("get_git_status", {{"workspaceId", "w"}}, kCostAnswerWithin);
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["files"].size(), sizes.size() + 1);
}

// Every method that reads refs, packed refs or alternates through libgit2
// or git, with its parameters ("w": the repository with the FIFO).
std::vector<std::pair<std::string, Json>> git_dir_fifo_reads() {
  return {
      {"get_git_push_preview", {{"workspaceId", "w"}, {"remote", "origin"}, {"branch", "main"}}},
      {"get_git_pr_workflow_defaults", {{"workspaceId", "w"}}},
      {"update_git_branch", {{"workspaceId", "w"}, {"branchName", "side"}}},
      {"update_git_branch", {{"workspaceId", "w"}, {"branchName", "main"}}},
      {"add_worktree", {{"parentId", "w"}, {"branch", "wt-branch"}, {"baseRef", "main"}}},
      {"get_git_status", {{"workspaceId", "w"}}},
      {"get_git_log", {{"workspaceId", "w"}}},
      {"list_git_branches", {{"workspaceId", "w"}}},
      {"get_git_file_full_diff", {{"workspaceId", "w"}, {"path", "a.txt"}}},
      {"get_git_worktree_diff_against_branch", {{"workspaceId", "w"}, {"branch", "side"}}},
  };
}

TEST(GitReadCostE2e, AFifoInsideTheGitFolderNeverKeepsACallOrAnotherWorkspaceWaiting) {
  TempDir files("velto-git-dir-fifo-e2e");
  const fs::path base = fs::canonical(files.path());
  const fs::path repo = base / "repo", other = base / "other";
  fs::create_directories(repo);
  fs::create_directories(other);
  git_sh(base, "git init -q --bare -b main origin.git && cd repo && git init -q -b main . && "
               "printf 'a\\n' > a.txt && git add a.txt && git commit -q -m one && git branch side && "
               "git remote add origin ../origin.git && git push -q origin main side && "
               "git branch -q --set-upstream-to=origin/side side && printf 'a2\\n' > a.txt && "
               "mkdir -p .git/objects/info && "
               "cd ../other && git init -q -b main . && printf 'o\\n' > o.txt && git add o.txt && git commit -q -m o");
  ASSERT_FALSE(::testing::Test::HasFailure());
  CostRig rig({{"w", repo}, {"quick", other}});
  auto& d = rig.daemon;
  auto& c = rig.client;
  // A connection answers its calls one at a time: the calls in flight at
  // once come from several.
  constexpr size_t kBusyConnections = 12;
  std::vector<std::unique_ptr<Client>> busy;
  for (size_t i = 0; i < kBusyConnections; ++i) {
    busy.push_back(d->connect());
    busy.back()->auth();
  }

  const fs::path places[] = {repo / ".git" / "refs" / "heads" / "main", repo / ".git" / "packed-refs",
                             repo / ".git" / "objects" / "info" / "alternates", repo / ".git" / "HEAD"};
  for (const fs::path& fifo : places) {
    SCOPED_TRACE(fifo.string());
    const fs::path aside = fifo.string() + ".aside";
    if (fs::exists(fifo)) fs::rename(fifo, aside);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each method alone answers (a result or an error) ...
    for (const auto& [method, params] : git_dir_fifo_reads()) {
      SCOPED_TRACE(method);
      Json reply = c->call(method, params, kCostAnswerWithin);
      EXPECT_TRUE(reply.contains("result") || reply.contains("error")) << reply.dump();
    }
    // ... and many at once never keep another workspace's reads waiting.
    constexpr uint64_t kEach = 2;
    const auto reads = git_dir_fifo_reads();
    for (uint64_t id = 0; id < kEach * kBusyConnections; ++id) {
      const auto& [method, params] = reads[id % reads.size()];
      ASSERT_TRUE(busy[id % kBusyConnections]->send_request(1000 + id, method, params));
    }
    for (const char* method : {"get_git_log", "get_git_status", "get_git_commit_history"}) {
      EXPECT_TRUE(c->call(method, {{"workspaceId", "quick"}}, kCostAnswerWithin).contains("result")) << method;
    }
    EXPECT_TRUE(c->call("read_workspace_file", {{"workspaceId", "quick"}, {"path", "o.txt"}}, kCostAnswerWithin)
                    .contains("result"));
    for (auto& b : busy) {
      for (uint64_t answered = 0; answered < kEach;) {
        auto line = b->read_line(kCostAnswerWithin);
        ASSERT_TRUE(line) << "answered " << answered << " of " << kEach;
        if (Json::parse(*line).contains("id")) ++answered;
      }
    }
    fs::remove(fifo);
    if (fs::exists(aside)) fs::rename(aside, fifo);
  }
  EXPECT_TRUE(d->running());
}

TEST(GitReadCostE2e, AFullDiffThatGitFailsToGiveIsAnError) {
  TempDir files("velto-git-full-diff-fails-e2e");
  const fs::path base = fs::canonical(files.path());
  const fs::path repo = base / "repo", bin = base / "bin";
  fs::create_directories(repo);
  fs::create_directories(bin);
  git_sh(repo, "git init -q -b main . && printf 'a\\n' > a.txt && git add a.txt && git commit -q -m one && "
               "printf 'a2\\n' > a.txt");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // A git that is stopped while it diffs (as one waiting on a FIFO is).
  std::string real = git_sh(base, "command -v git");
  while (!real.empty() && real.back() == '\n') real.pop_back();
  write_file(bin / "git",
             "#!/bin/sh\n"
             "for a in \"$@\"; do [ \"$a\" = diff ] && [ -e '" + (base / "stop").string() + "' ] && kill -9 $$; done\n"
             "exec '" + real + "' \"$@\"\n",
             true);
  CostRig rig({{"w", repo}}, {bin});
  auto& c = rig.client;

  const Json params{{"workspaceId", "w"}, {"path", "a.txt"}};
  Json diff = c->call_result("get_git_file_full_diff", params);
  EXPECT_NE(diff.get<std::string>().find("+a2"), std::string::npos);
  write_file(base / "stop", "");
  Json reply = c->call("get_git_file_full_diff", params);
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
  // An unchanged file is still an empty diff.
  fs::remove(base / "stop");
  EXPECT_EQ(c->call_result("get_git_file_full_diff", {{"workspaceId", "w"}, {"path", "missing.txt"}}), "");
}

}  // namespace
