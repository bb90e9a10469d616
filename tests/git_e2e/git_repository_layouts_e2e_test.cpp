// The git read methods on repositories laid out as users' clones are: a
// submodule with its own git folder and packed refs, shallow clones, a
// blobless sparse clone, sparse and split indexes, a bare repository. Each
// row is built with the real git from one source repository, and the
// daemon's answers are compared with git's own (`git status
// --porcelain=v2`, `git log`). The daemon reads first: git's own read of a
// partial clone fetches what it lacks, and would hide a read that cannot.

#include "e2e/harness.hpp"
#include "git_e2e_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace velto::e2e;
using velto::git_e2e::git_sh;
using velto::git_e2e::workspace_json;
namespace fs = std::filesystem;

namespace {

// Three commits a second apart: dir/ and other/ (outside a checkout of dir/
// alone) and a top-level file. Filters and fetches by id are allowed, so
// partial clones of it can fetch what they lack.
constexpr const char* kSourceScript = R"SH(
git init -q -b main .
mkdir dir other
printf 'a\n' > dir/a.txt; printf 'o\n' > other/o.txt; printf 'r\n' > r.txt
git add . && GIT_COMMITTER_DATE="@1700000100 +0000" git commit -q -m one
printf 'a2\n' >> dir/a.txt && GIT_COMMITTER_DATE="@1700000200 +0000" git commit -q -am two
printf 'o2\n' >> other/o.txt && GIT_COMMITTER_DATE="@1700000300 +0000" git commit -q -am three
git config uploadpack.allowFilter true
git config uploadpack.allowAnySHA1InWant true
)SH";

// What each row is asked.
enum Read : unsigned {
  kStatus = 1,     // get_git_status against `git status --porcelain=v2`
  kLog = 2,        // get_git_log and get_git_commit_history against `git log`
  kDetails = 4,    // get_git_commit_diff and get_git_commit_details of HEAD against `git show --name-status`
  kPush = 8,       // get_git_push_preview to origin/main against `git log origin/main..HEAD`
  kBranches = 16,  // list_git_branches against `git for-each-ref refs/heads`
  kDiffs = 32,     // get_git_diffs names what git's status names
  kUpdate = 64,    // update_git_branch of "ahead", "diverged" and "behind" against git's counts after the fetch
};

struct Layout {
  const char* id;
  const char* script;  // run in the row's empty folder; $SRC names the source
  unsigned reads;
};

// A superproject whose submodule was added from an existing clone (its own
// `.git` folder), then packed: refs in packed-refs, objects in one pack.
constexpr const char* kSubmodule =
    "git init -q -b main . && git commit -q --allow-empty -m base && git clone -q \"file://$SRC\" sub && "
    "git -c protocol.file.allow=always submodule add -q \"file://$SRC\" sub && git commit -q -m 'add sub' && "
    "git -C sub repack -adq && git -C sub pack-refs --all && test ! -e sub/.git/refs/heads/main";

const Layout kLayouts[] = {
    {"submodule-packed-clean", kSubmodule, kStatus | kDiffs | kLog},
    {"submodule-packed-moved",
     "SUBMODULE && git -C sub reset -q --hard HEAD~1 && git -C sub repack -adq && git -C sub pack-refs --all && "
     "test ! -e sub/.git/refs/heads/main",
     kStatus | kDiffs},
    // A submodule with changed and untracked content beside one with only
    // untracked files: `git diff HEAD` shows the first ("-dirty"), not the
    // second; the status lists both.
    {"submodule-dirty",
     "SUBMODULE && git -C sub checkout -q HEAD~1 && printf 'x\\n' >> sub/dir/a.txt && printf 'u\\n' > sub/u.txt && "
     "git clone -q \"file://$SRC\" other && git -c protocol.file.allow=always submodule add -q \"file://$SRC\" other && "
     "git commit -q -m other && printf 'u\\n' > other/u.txt",
     kStatus | kDiffs},
    {"shallow",
     "git clone -q --depth 2 \"file://$SRC\" . && printf 'l\\n' > l.txt && git add l.txt && "
     "GIT_COMMITTER_DATE='@1700000400 +0000' git commit -q -m local",
     kStatus | kLog | kDetails | kPush | kBranches},
    {"shallow-one", "git clone -q --depth 1 \"file://$SRC\" .", kLog | kDetails | kPush},
    // A clone of depth 1 of a private upstream: "ahead" has a local commit on
    // an upstream branch that stays; "diverged" one on a branch the upstream
    // moves after the clone, which "behind" only tracks.
    {"shallow-update",
     "UP=\"$(pwd)-up.git\" && git clone -q --bare \"file://$SRC\" \"$UP\" && git -C \"$UP\" branch moving main && "
     "git clone -q --depth 1 --no-single-branch \"file://$UP\" . && "
     "git branch -q --track ahead origin/main && git branch -q --track diverged origin/moving && "
     "git branch -q --track behind origin/moving && "
     "git checkout -q ahead && printf 'l\\n' > l.txt && git add l.txt && git commit -q -m local && "
     "git checkout -q diverged && printf 'd\\n' > d.txt && git add d.txt && git commit -q -m local && "
     "git checkout -q main && git clone -q -b moving \"file://$UP\" \"$(pwd)-work\" && "
     "cd \"$(pwd)-work\" && printf 'u\\n' > u.txt && git add u.txt && git commit -q -m upstream && git push -q origin moving",
     kUpdate},
    // A merge whose two sides fork at the cut.
    {"shallow-merge",
     "git clone -q --depth 1 \"file://$SRC\" . && git checkout -q -b side && printf 's\\n' > s.txt && "
     "git add s.txt && GIT_COMMITTER_DATE='@1700000500 +0000' git commit -q -m side && git checkout -q main && "
     "printf 'm\\n' > m.txt && git add m.txt && GIT_COMMITTER_DATE='@1700000600 +0000' git commit -q -m mainline && "
     "GIT_COMMITTER_DATE='@1700000700 +0000' git merge -q --no-ff -m merge side",
     kLog | kPush | kBranches},
    {"blobless-sparse", "git clone -q --filter=blob:none --sparse \"file://$SRC\" .",
     kStatus | kDiffs | kLog | kDetails | kBranches},
    {"sparse-index",
     "git clone -q \"file://$SRC\" . && git sparse-checkout set --cone --sparse-index dir && "
     "printf 'a3\\n' >> dir/a.txt && printf 'n\\n' > dir/n.txt && git add dir/n.txt",
     kStatus | kDiffs | kLog | kDetails},
    {"split-index",
     "git clone -q \"file://$SRC\" . && git update-index --split-index && printf 'r2\\n' >> r.txt && "
     "printf 'n\\n' > n.txt && git add n.txt && printf 'a3\\n' >> dir/a.txt",
     kStatus | kDiffs | kLog | kDetails},
    {"bare", "git clone -q --bare \"file://$SRC\" .", kLog | kBranches | kDetails},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// git's status as the daemon's lists: path -> letter, staged and unstaged
// ("." is no change; an untracked file is "A" in the working tree).
struct GitStatus {
  std::map<std::string, std::string> staged, unstaged;
};

GitStatus git_status(const fs::path& dir) {
  GitStatus out;
  auto letter = [](char c) { return std::string(1, c == 'T' ? 'M' : c); };
  for (const auto& line : lines(git_sh(dir, "git status --porcelain=v2 --untracked-files=all"))) {
    if (line.starts_with("? ")) {
      out.unstaged[line.substr(2)] = "A";
      continue;
    }
    std::istringstream fields(line);
    std::string kind, xy;
    fields >> kind >> xy;
    // The path is the last field (before a tab and the old path for "2").
    const int skip = kind == "1" ? 6 : kind == "2" ? 7 : 8;
    std::string field;
    for (int i = 0; i < skip; ++i) fields >> field;
    std::string path;
    std::getline(fields, path);
    path = path.substr(path.find_first_not_of(' '));
    path = path.substr(0, path.find('\t'));
    if (xy[0] != '.') out.staged[path] = letter(xy[0]);
    if (xy[1] != '.') out.unstaged[path] = letter(xy[1]);
  }
  return out;
}

std::map<std::string, std::string> listed(const Json& files) {
  std::map<std::string, std::string> out;
  for (const auto& f : files) out[f["path"].get<std::string>()] = f["status"].get<std::string>();
  return out;
}

std::vector<std::string> shas(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key].get<std::string>());
  return out;
}

class GitRepositoryLayoutsE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path base_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-git-layouts-e2e");
    base_ = fs::canonical(files_->path());
    fs::create_directories(base_ / "src");
    git_sh(base_ / "src", kSourceScript);
    Json workspaces = Json::array();
    for (const auto& row : kLayouts) {
      fs::create_directories(base_ / row.id);
      std::string script = row.script;
      if (auto at = script.find("SUBMODULE"); at != std::string::npos) script.replace(at, 9, kSubmodule);
      git_sh(base_ / row.id, "SRC='" + (base_ / "src").string() + "'\n" + script);
      workspaces.push_back(workspace_json(row.id, base_ / row.id));
    }
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] = workspaces.dump(2);
    cfg.path_prefix.push_back(fakes_dir());  // add_worktree starts the workspace's engine
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  // Every read the row names, each compared with git's answer.
  static void read_row(Client& c, const Layout& row);
};

TEST_F(GitRepositoryLayoutsE2e, EveryReadAnswersAsGitDoes) {
  ASSERT_FALSE(HasFailure()) << "a repository failed to build";
  auto c = daemon_->connect();
  c->auth();
  for (const auto& row : kLayouts) {
    SCOPED_TRACE(row.id);
    // A failing call fails its row; the other rows are still read.
    try {
      read_row(*c, row);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

void GitRepositoryLayoutsE2e::read_row(Client& c, const Layout& row) {
  const fs::path dir = base_ / row.id;
  const Json ws = {{"workspaceId", row.id}};

  if (row.reads & kStatus) {
    const Json status = c.call_result("get_git_status", ws);
    const GitStatus git = git_status(dir);
    EXPECT_EQ(listed(status["stagedFiles"]), git.staged);
    EXPECT_EQ(listed(status["unstagedFiles"]), git.unstaged);
  }
  if (row.reads & kDiffs) {
    const Json diffs = c.call_result("get_git_diffs", ws);
    std::set<std::string> paths;
    for (const auto& f : diffs) {
      const auto path = f["path"].get<std::string>();
      paths.insert(path);
      const auto text = f["diff"].get<std::string>();
      // A changed submodule shows the commit it is at, as `git diff` does.
      const std::string added = path == "sub" ? "+Subproject commit " + lines(git_sh(dir / "sub", "git rev-parse HEAD"))[0]
                                              : "\n+";
      EXPECT_NE(text.find(added), std::string::npos) << path << ": " << text;
    }
    // What `git diff HEAD` names, and the untracked files.
    std::set<std::string> expected;
    for (const auto& path : lines(git_sh(dir, "git -c core.quotePath=false diff --name-only HEAD"))) expected.insert(path);
    for (const auto& path : lines(git_sh(dir, "git ls-files --others --exclude-standard"))) expected.insert(path);
    EXPECT_EQ(paths, expected);
  }
  if (row.reads & kLog) {
    const auto log = c.call_result("get_git_log", ws);
    const auto history = c.call_result("get_git_commit_history", ws);
    const auto git = lines(git_sh(dir, "git log --format=%H"));
    EXPECT_EQ(shas(log["entries"], "sha"), git);
    EXPECT_EQ(shas(history["commits"], "sha"), git);
    EXPECT_EQ(history["total"], git.size());
    // The last commit's parents as git lists them (none past a cut).
    const auto parents = lines(git_sh(dir, "git log -1 --format=%P " + git.back() + " | tr ' ' '\\n'"));
    EXPECT_EQ(history["commits"].back()["parents"], Json(parents));
  }
  if (row.reads & kPush) {
    const auto preview =
        c.call_result("get_git_push_preview", {{"workspaceId", row.id}, {"remote", "origin"}, {"branch", "main"}});
    EXPECT_EQ(preview["targetFound"], true);
    EXPECT_EQ(shas(preview["commits"], "sha"), lines(git_sh(dir, "git log --format=%H origin/main..HEAD")));
  }
  if (row.reads & kDetails) {
    // The commit's diff first: in the partial clone it is the read that
    // needs contents the clone lacks.
    const auto diff = c.call_result("get_git_commit_diff", {{"workspaceId", row.id}, {"sha", "HEAD"}});
    std::vector<std::string> diff_files;
    for (const auto& f : diff) {
      diff_files.push_back(f["status"].get<std::string>() + "\t" + f["path"].get<std::string>());
      EXPECT_NE(f["diff"].get<std::string>().find("\n+"), std::string::npos) << f.dump();
    }
    const auto details = c.call_result("get_git_commit_details", {{"workspaceId", row.id}, {"commitHash", "HEAD"}});
    std::vector<std::string> files;
    for (const auto& f : details["files"]) {
      files.push_back(f["status"].get<std::string>() + "\t" + f["path"].get<std::string>());
      EXPECT_FALSE(f["isBinary"].get<bool>()) << f.dump();
    }
    const auto git_parents = lines(git_sh(dir, "git log -1 --format=%P HEAD | tr ' ' '\\n'"));
    EXPECT_EQ(details["parents"], Json(git_parents));
    const auto git_files = lines(git_sh(dir, "git -c core.quotePath=false show --format= --name-status HEAD"));
    EXPECT_EQ(files, git_files);
    EXPECT_EQ(diff_files, git_files);
  }
  if (row.reads & kUpdate) {
    // Each answer against git's own count of the branch and its upstream
    // after the call's fetch ("<ahead>\t<behind>").
    const struct {
      const char* branch;
      const char* status;
      const char* reason;
      const char* counts;
    } updates[] = {{"ahead", "no-op", "ahead_only", "1\t0"},
                   {"diverged", "blocked", "diverged", "1\t1"},
                   {"behind", "success", nullptr, "0\t0"}};
    for (const auto& u : updates) {
      SCOPED_TRACE(u.branch);
      const std::string before = lines(git_sh(dir, std::string("git rev-parse ") + u.branch))[0];
      const auto answer = c.call_result("update_git_branch", {{"workspaceId", row.id}, {"branchName", u.branch}},
                                        std::chrono::seconds(120));
      EXPECT_EQ(answer["status"], u.status) << answer.dump();
      EXPECT_EQ(answer["reason"], u.reason ? Json(u.reason) : Json(nullptr)) << answer.dump();
      const std::string range = std::string(u.branch) + "..." + u.branch + "@{u}";
      EXPECT_EQ(lines(git_sh(dir, "git rev-list --left-right --count " + range)),
                std::vector<std::string>{u.counts});
      // Only a branch behind its upstream moves, to the upstream's tip.
      const std::string after = lines(git_sh(dir, std::string("git rev-parse ") + u.branch))[0];
      EXPECT_EQ(after, u.reason ? before : lines(git_sh(dir, std::string("git rev-parse ") + u.branch + "@{u}"))[0]);
    }
  }
  if (row.reads & kBranches) {
    const auto branches = c.call_result("list_git_branches", ws);
    EXPECT_EQ(branches["repositoryState"], "git_repository");
    std::vector<std::string> names;
    for (const auto& b : branches["localBranches"]) {
      names.push_back(b["name"].get<std::string>());
      if (!b.contains("upstream") || b["upstream"].is_null()) continue;
      // git's counts: "<ahead>\t<behind>".
      const auto counts = lines(git_sh(dir, "git rev-list --left-right --count " + names.back() + "...@{u}"));
      ASSERT_EQ(counts.size(), 1u);
      EXPECT_EQ(std::to_string(b.value("ahead", Json(-1)).get<int>()) + "\t" +
                    std::to_string(b.value("behind", Json(-1)).get<int>()),
                counts[0])
          << b.dump();
    }
    EXPECT_EQ(names, lines(git_sh(dir, "git for-each-ref --format='%(refname:short)' refs/heads")));
  }
}

// A worktree of a blobless sparse clone (per-worktree settings on, most file
// contents not fetched) is added as from any repository.
TEST_F(GitRepositoryLayoutsE2e, AWorktreeIsAddedFromABloblessSparseClone) {
  auto c = daemon_->connect();
  c->auth();
  const Json info = c->call_result(
      "add_worktree",
      {{"parentId", "blobless-sparse"}, {"branch", "from-sparse"}, {"baseRef", "main"}, {"publishToOrigin", false}},
      std::chrono::seconds(120));
  const fs::path added = info["path"].get<std::string>();
  EXPECT_EQ(lines(git_sh(added, "git rev-parse HEAD")), lines(git_sh(base_ / "blobless-sparse", "git rev-parse main")));
  EXPECT_EQ(lines(git_sh(added, "git branch --show-current")), std::vector<std::string>{"from-sparse"});
}

}  // namespace
