// The git change, exchange and GitHub methods and the worktree workspaces, end
// to end: real repositories in temporary folders, a bare repository as the
// remote, and the scripted `gh` first on PATH.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Runs a shell script in `dir` with a fixed identity and without git's
// automatic housekeeping (one more git after every commit); fails the test on error.
std::string gw_sh(const fs::path& dir, const std::string& script) {
  // Callers may name a folder that does not exist yet; one that is already there is no error. This
  // is what lets seed_remote_and_clone run before GitWorld::start has made any workspace folder.
  fs::create_directories(dir);
  // The subshell's `2>&1` folds error output into the returned text, so scripts whose output is
  // compared have to keep git quiet. The folder sits in single quotes and must hold none itself.
  // GIT_CONFIG_COUNT has to equal the number of KEY/VALUE pairs that follow, since git reads just
  // that many.
  std::string cmd = "cd '" + dir.string() + "' && (set -e; export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=t@example.com " +
                    "GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=t@example.com GIT_CONFIG_NOSYSTEM=1 " +
                    "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=maintenance.auto " +
                    "GIT_CONFIG_VALUE_0=false GIT_CONFIG_KEY_1=gc.auto GIT_CONFIG_VALUE_1=0; " + script + ") 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed";
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose answers the shell's wait status, which is 0 only after a normal exit with code 0. In a
  // piped script that is the status of the last command alone. The check does not stop the caller,
  // which still gets whatever text was printed.
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << script << "\n" << out;
  return out;
}

// Strips line feeds and blanks from the end only. Leading blanks stay, because `git status
// --porcelain` gives them a meaning: " M a.txt" is a change that is not staged.
std::string gw_trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The reply to the request `id` sent on `c` (null when none came).
Json gw_reply_of(Client& c, uint64_t id) {
  // Lines with another id, or with none, are read and dropped, so a reply skipped here cannot be
  // fetched by a later call on the same connection. The time limit counts anew for each line. The
  // null returned when nothing comes holds no "result", so the callers' assertions on that key
  // fail with it.
  for (;;) {
    auto line = c.read_line(std::chrono::seconds(120));
    if (!line) return Json();
    Json reply = Json::parse(*line);
    if (reply.contains("id") && reply["id"] == id) return reply;
  }
}

std::string gw_read(const fs::path& p) {
  // Binary mode keeps line ends as they are on disk. A file that cannot be opened yields an empty
  // string rather than a failure, so comparing with non-empty text also proves that the file
  // exists.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A daemon whose workspaces "w1".."w4" are the folders <root>/w1..w4 and whose
// PATH starts with the test fakes; a bare remote at <root>/remote.git.
struct GitWorld {
  // Members are destroyed in reverse order: the client goes first, then the daemon, and the
  // temporary folder last. Keep `root` on top, or the folder object would be gone while the daemon
  // still had its workspaces in it.
  TempDir root{"velto-gitw"};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  // Only joins the path and creates nothing. The name need not be one of w1 to w4: tests pass
  // "main1" for a workspace that they add through `extra_entries`.
  fs::path ws(const std::string& name) const { return root.path() / name; }
  fs::path remote() const { return root.path() / "remote.git"; }

  // Writes the workspace list, then starts the daemon on it and connects the control client; `ok`
  // and `error` need that client, so they work only after this call. `extra_entries` is JSON text
  // placed after the four entries and may end in a comma. Ids and paths go in without escaping, so
  // they must hold no quote or backslash.
  void start(const std::string& extra_entries = "") {
    std::string list = "[";
    for (int i = 1; i <= 4; ++i) {
      std::string id = "w" + std::to_string(i);
      fs::create_directories(ws(id));
      list += R"({"id":")" + id + R"(","name":")" + id + R"(","path":")" + ws(id).string() + R"(","settings":{}},)";
    }
    list += extra_entries;
    // Each entry ends in a comma, and JSON allows none before the closing bracket. With no extra
    // entries this drops the one after w4; with extra ones it drops theirs, if they have it.
    if (list.back() == ',') list.pop_back();
    list += "]";
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] = list;
    // The fakes come before the rest of PATH, so the daemon finds the scripted `gh` there, while
    // `git`, which these tests need for real, is still the installed one.
    cfg.path_prefix.push_back(velto::e2e::fakes_dir());
    cfg.env["GIT_AUTHOR_NAME"] = "Tester";
    cfg.env["GIT_AUTHOR_EMAIL"] = "t@example.com";
    cfg.env["GIT_COMMITTER_NAME"] = "Tester";
    cfg.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
    cfg.env["GIT_CONFIG_NOSYSTEM"] = "1";
    // The daemon's commits, merges and pulls skip git's automatic housekeeping too.
    cfg.env["GIT_CONFIG_COUNT"] = "2";
    // These pairs repeat the ones in gw_sh, because the daemon's git processes do not pass through
    // that helper. Adding a pair means raising GIT_CONFIG_COUNT in both places.
    cfg.env["GIT_CONFIG_KEY_0"] = "maintenance.auto";
    cfg.env["GIT_CONFIG_VALUE_0"] = "false";
    cfg.env["GIT_CONFIG_KEY_1"] = "gc.auto";
    cfg.env["GIT_CONFIG_VALUE_1"] = "0";
    // Only the path is fixed here. The file need not exist when the daemon starts, which lets
    // GhWorld::script write it later and replace it in the middle of a test.
    cfg.env["FAKE_GH_SCRIPT"] = (root.path() / "gh.json").string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  // `w` as a clone of the bare remote with one commit on main, pushed.
  void seed_remote_and_clone(const std::string& w = "w1") {
    // The bare repository must exist before the push that follows. `-b main` points its HEAD at
    // main, so that a later clone checks out that branch. The push with `-u` then records
    // origin/main as the upstream, which calls naming no remote or branch rely on.
    gw_sh(root.path(), "git init -q --bare -b main remote.git");
    gw_sh(ws(w), "git init -q -b main . && echo one > a.txt && git add . && git commit -qm one && "
                    "git remote add origin '" + remote().string() + "' && git push -q -u origin main");
  }

  // `ok` hands back the result of a call expected to succeed, and `error` the message of one
  // expected to fail. Tests that must accept either outcome use client->call, which returns the
  // whole reply.
  Json ok(const std::string& method, Json params) { return client->call_result(method, std::move(params)); }
  std::string error(const std::string& method, Json params) { return client->call_error(method, std::move(params)); }
  // Runs git directly, not through the daemon, so a test can set up a state or check an outcome
  // without leaning on the methods under test.
  std::string git(const std::string& w, const std::string& script) { return gw_trim(gw_sh(ws(w), script)); }
};

TEST(GitWriteE2e, WorkingTreeChanges) {
  GitWorld g;
  g.start();
  g.git("w1", "git init -q -b main . && echo one > a.txt && git add . && git commit -qm init");
  // A repository without an origin answers null, not an error. The end of this test asks again
  // once a remote has been added.
  EXPECT_TRUE(g.ok("get_git_remote", {{"workspaceId", "w1"}}).is_null());

  // Stage, unstage, commit with a trimmed message.
  g.git("w1", "echo two > a.txt && echo new > b.txt");
  // The path is the file's name as written: " b.txt " names no file here.
  EXPECT_NE(g.error("stage_git_file", {{"workspaceId", "w1"}, {"path", " b.txt "}}).find("did not match"),
            std::string::npos);
  // a.txt is modified at this point too, so the next check, which expects b.txt alone in the
  // index, shows that staging one path leaves the other change out.
  EXPECT_EQ(g.ok("stage_git_file", {{"workspaceId", "w1"}, {"path", "b.txt"}}), (Json{{"ok", true}}));
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "b.txt");
  g.ok("unstage_git_file", {{"workspaceId", "w1"}, {"path", "b.txt"}});
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "");
  EXPECT_EQ(g.error("commit_git", {{"workspaceId", "w1"}, {"message", "   "}}), "message is required");
  // The message is empty as well, yet the answer is about the workspace: the workspace is looked
  // up before the message is judged.
  EXPECT_EQ(g.error("commit_git", {{"workspaceId", "nope"}, {"message", ""}}), "workspace not found");
  g.ok("stage_git_all", {{"workspaceId", "w1"}});
  // The blanks in front are what the log check proves. `%B` prints the message as stored and
  // gw_trim cuts only the end, so "  second" would not equal "second".
  g.ok("commit_git", {{"workspaceId", "w1"}, {"message", "  second  "}});
  EXPECT_EQ(g.git("w1", "git log -1 --format=%B"), "second");

  // Discarding one path: a modified file is restored, an untracked one removed,
  // a path without changes is an error.
  g.git("w1", "echo changed > a.txt && echo junk > junk.txt");
  g.ok("revert_git_file", {{"workspaceId", "w1"}, {"path", "a.txt"}});
  // The restored text is that of the second commit, "two", not the first one's "one": a discard
  // goes back to the last commit.
  EXPECT_EQ(gw_read(g.ws("w1") / "a.txt"), "two\n");
  g.ok("revert_git_file", {{"workspaceId", "w1"}, {"path", "junk.txt"}});
  EXPECT_FALSE(fs::exists(g.ws("w1") / "junk.txt"));
  EXPECT_EQ(g.error("revert_git_file", {{"workspaceId", "w1"}, {"path", "a.txt"}}), "No changes to discard for a.txt");
  // An untracked folder named as the path is cleaned; discarding it again has nothing left.
  g.git("w1", "mkdir -p newdir && echo z > newdir/z.txt");
  g.ok("revert_git_file", {{"workspaceId", "w1"}, {"path", "newdir"}});
  EXPECT_FALSE(fs::exists(g.ws("w1") / "newdir" / "z.txt"));
  EXPECT_EQ(g.error("revert_git_file", {{"workspaceId", "w1"}, {"path", "newdir"}}), "No changes to discard for newdir");

  // Discarding everything; a clean tree has nothing to discard.
  g.git("w1", "echo x > a.txt && mkdir -p d && echo y > d/y.txt && git add a.txt");
  // The tree holds a staged change to a.txt and an untracked folder d. The porcelain status lists
  // staged, unstaged and untracked entries, so its empty output covers every kind at once.
  g.ok("revert_git_all", {{"workspaceId", "w1"}});
  EXPECT_EQ(g.git("w1", "git status --porcelain"), "");
  EXPECT_EQ(g.error("revert_git_all", {{"workspaceId", "w1"}}), "No changes to discard.");

  g.git("w1", "git remote add origin https://github.com/acme/tool.git");
  EXPECT_EQ(g.ok("get_git_remote", {{"workspaceId", "w1"}}), "https://github.com/acme/tool.git");
}

// Paths reach git as literal paths: pathspec magic and wildcards name a file,
// never a set, so with no such file every command fails and changes nothing.
TEST(GitWriteE2e, PathsAreLiteralNeverPathspecMagic) {
  GitWorld g;
  g.start();
  g.git("w1", "git init -q -b main . && echo a > a.txt && echo s > s.txt && echo f > f.txt && "
              "git add . && git commit -qm init && "
              "echo a2 > a.txt && echo s2 > s.txt && git add s.txt && echo u > u.txt");
  // The snapshot mixes four states: a.txt changed but not staged, s.txt staged, u.txt untracked,
  // and f.txt unchanged and so not listed. Staging, unstaging or discarding any of the first three
  // would alter a line of it.
  const std::string before = g.git("w1", "git status --porcelain");
  // Read as patterns, each of these would pick files that exist here. `:/` covers the whole tree,
  // `:!f.txt` everything but f.txt, and `[asu].txt` exactly the three changed files. That makes an
  // unchanged status meaningful: there was something to hit.
  const std::vector<std::string> magic = {":/", ":(top)a.txt", ":(glob)**", ":(glob)*.txt", ":!f.txt",
                                          ":(exclude)f.txt", "*.txt", "?.txt", "[asu].txt"};
  for (const auto& path : magic) {
    struct Call {
      const char* method;
      std::string error;  // empty: any error text from git
    };
    // Built anew for every path because the discard message quotes the path. The two index
    // commands pass on git's own wording, so for them only the presence of an error is checked.
    const std::vector<Call> calls = {
        {"stage_git_file", ""},
        {"unstage_git_file", ""},
        {"revert_git_file", "No changes to discard for " + path},
    };
    for (const auto& call : calls) {
      Json reply = g.client->call(call.method, {{"workspaceId", "w1"}, {"path", path}});
      // This has to be an ASSERT: the lines below index into reply["error"], which is there only
      // when the call failed.
      ASSERT_TRUE(reply.contains("error")) << call.method << " " << path << ": " << reply.dump();
      if (!call.error.empty()) {
        EXPECT_EQ(reply["error"]["message"], call.error) << call.method;
      }
      // Compared after each call rather than once at the end, so a change is pinned to the one
      // method and path that caused it.
      EXPECT_EQ(g.git("w1", "git status --porcelain"), before) << call.method << " " << path;
    }
  }
  EXPECT_EQ(gw_read(g.ws("w1") / "a.txt"), "a2\n");

  // A file whose name looks like a pattern is that file alone.
  g.git("w1", "echo star > '*.txt' && echo colon > ':!f.txt'");
  g.ok("stage_git_file", {{"workspaceId", "w1"}, {"path", "*.txt"}});
  // As a wildcard the path would have staged a.txt and u.txt too. The index holds only the file
  // literally named `*.txt` beside s.txt, which was staged during the setup; `*` sorts before `s`.
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "*.txt\ns.txt");
  g.ok("unstage_git_file", {{"workspaceId", "w1"}, {"path", "*.txt"}});
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "s.txt");
  // The file is untracked, so discarding it deletes it. Taken as an exclusion, the same text would
  // have meant everything except f.txt, which is why the checks below look at the other files and
  // the index.
  g.ok("revert_git_file", {{"workspaceId", "w1"}, {"path", ":!f.txt"}});
  EXPECT_FALSE(fs::exists(g.ws("w1") / ":!f.txt"));
  EXPECT_TRUE(fs::exists(g.ws("w1") / "*.txt"));
  EXPECT_EQ(gw_read(g.ws("w1") / "a.txt"), "a2\n");
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "s.txt");
}

TEST(GitWriteE2e, BranchOperations) {
  GitWorld g;
  g.start();
  g.seed_remote_and_clone();
  const std::string first = g.git("w1", "git rev-parse HEAD");

  // The name is trimmed and a leading `refs/heads/` is cut off, so "  refs/heads/feat  " becomes
  // "feat". The new branch is also checked out. With only the prefix given, as in the next call,
  // nothing remains and the name counts as empty.
  g.ok("create_git_branch", {{"workspaceId", "w1"}, {"name", "  refs/heads/feat  "}});
  EXPECT_EQ(g.git("w1", "git branch --show-current"), "feat");
  EXPECT_EQ(g.error("create_git_branch", {{"workspaceId", "w1"}, {"name", "refs/heads/"}}),
            "Branch name cannot be empty.");
  g.ok("create_git_branch_from_branch", {{"workspaceId", "w1"}, {"name", "from-main"}, {"sourceBranch", "main"}});
  g.ok("create_git_branch_from_commit", {{"workspaceId", "w1"}, {"name", "from-sha"}, {"commitHash", first}});
  // The target is trimmed and may be a branch name. The answer is the full hash, equal to `git
  // rev-parse HEAD` as it was taken before any branch was made.
  EXPECT_EQ(g.ok("resolve_git_commit_ref", {{"workspaceId", "w1"}, {"target", " from-sha "}}), first);
  EXPECT_FALSE(g.error("resolve_git_commit_ref", {{"workspaceId", "w1"}, {"target", "nothing-here"}}).empty());
  EXPECT_EQ(g.error("rename_git_branch", {{"workspaceId", "w1"}, {"oldName", "from-sha"}, {"newName", " "}}),
            "Both old and new branch names are required.");
  g.ok("rename_git_branch", {{"workspaceId", "w1"}, {"oldName", "from-sha"}, {"newName", "renamed"}});
  EXPECT_EQ(g.git("w1", "git branch --list renamed --format='%(refname:short)'"), "renamed");

  g.ok("checkout_git_branch", {{"workspaceId", "w1"}, {"name", "main"}});
  EXPECT_EQ(g.git("w1", "git branch --show-current"), "main");

  // A remote branch name reaches git as written (git checks it out detached).
  g.git("w1", "git push -q origin main:feature/login && git fetch -q origin");
  g.ok("checkout_git_branch", {{"workspaceId", "w1"}, {"name", "origin/feature/login"}});
  // With a detached HEAD `--show-current` prints nothing, so the empty string shows that no local
  // feature/login was created and checked out. The hash comparison then shows that HEAD is at the
  // remote branch's commit.
  EXPECT_EQ(g.git("w1", "git branch --show-current"), "");
  EXPECT_EQ(g.git("w1", "git rev-parse HEAD"), g.git("w1", "git rev-parse origin/feature/login"));
  EXPECT_FALSE(g.error("checkout_git_branch", {{"workspaceId", "w1"}, {"name", "origin/no-such"}}).empty());
  // The failed checkout must not leave a local branch behind under the short name.
  EXPECT_EQ(g.git("w1", "git branch --list no-such"), "");
  g.ok("checkout_git_branch", {{"workspaceId", "w1"}, {"name", "main"}});

  // Delete: -d refuses an unmerged branch, force deletes it.
  g.git("w1", "git checkout -q -b unmerged && echo u > u.txt && git add . && git commit -qm u && git checkout -q main");
  // The commit `u` exists on this branch alone, which is what makes git's `-d` refuse it.
  // "renamed" below still points at the first commit, which main contains, so it is deleted
  // without `force` being given at all.
  EXPECT_FALSE(g.error("delete_git_branch", {{"workspaceId", "w1"}, {"name", "unmerged"}, {"force", false}}).empty());
  g.ok("delete_git_branch", {{"workspaceId", "w1"}, {"name", "unmerged"}, {"force", true}});
  g.ok("delete_git_branch", {{"workspaceId", "w1"}, {"name", "renamed"}});
  EXPECT_EQ(g.git("w1", "git branch --list unmerged renamed"), "");
}

TEST(GitWriteE2e, MergeRebaseRevertResetCherryPick) {
  GitWorld g;
  g.start();
  // main and side each rewrite the single line of f.txt from the same base commit, so joining them
  // conflicts in both directions: side merged into main, and side rebased onto main.
  g.git("w1", "git init -q -b main . && echo base > f.txt && git add . && git commit -qm base && "
              "git checkout -q -b side && echo side > f.txt && git commit -qam side && "
              "git checkout -q main && echo main > f.txt && git commit -qam main");

  // A conflicting merge fails with git's text and stays as git left it.
  auto merge_error = g.error("merge_git_branch", {{"workspaceId", "w1"}, {"name", "side"}});
  EXPECT_NE(merge_error.find("CONFLICT"), std::string::npos) << merge_error;
  // Git keeps .git/MERGE_HEAD while a merge is unfinished. The test therefore has to abort the
  // merge itself before it can switch branches.
  EXPECT_EQ(g.git("w1", "test -f .git/MERGE_HEAD && echo merging"), "merging");
  g.git("w1", "git merge --abort");

  g.git("w1", "git checkout -q side");
  auto rebase_error = g.error("rebase_git_branch", {{"workspaceId", "w1"}, {"ontoBranch", "main"}});
  EXPECT_FALSE(rebase_error.empty());
  // The failed rebase is left half done, so it is aborted first; that returns HEAD to side, and
  // only then is main checked out for the steps that follow.
  g.git("w1", "git rebase --abort && git checkout -q main");
  EXPECT_EQ(g.error("rebase_git_branch", {{"workspaceId", "w1"}, {"ontoBranch", "  "}}),
            "Target branch cannot be empty.");

  // A clean merge of a branch.
  g.git("w1", "git checkout -q -b clean && echo c > c.txt && git add . && git commit -qm c && git checkout -q main");
  g.ok("merge_git_branch", {{"workspaceId", "w1"}, {"name", "clean"}});
  EXPECT_TRUE(fs::exists(g.ws("w1") / "c.txt"));

  // Revert a commit; cherry-pick it back.
  const std::string c_sha = g.git("w1", "git rev-parse clean");
  g.ok("revert_commit", {{"workspaceId", "w1"}, {"commitHash", c_sha}});
  EXPECT_FALSE(fs::exists(g.ws("w1") / "c.txt"));
  EXPECT_EQ(g.error("cherry_pick_commit", {{"workspaceId", "w1"}, {"commitHash", ""}}), "commit hash is required");
  g.ok("cherry_pick_commit", {{"workspaceId", "w1"}, {"commitHash", c_sha}});
  EXPECT_TRUE(fs::exists(g.ws("w1") / "c.txt"));

  // Reset: HARD with blanks goes back; a reset that changes nothing fails.
  const std::string head = g.git("w1", "git rev-parse HEAD");
  // The mode is trimmed and its letter case ignored. HEAD~1 is the revert made above, before the
  // cherry-pick, so c.txt has to vanish from the working tree again, which a soft or mixed reset
  // would not do.
  g.ok("reset_git_commit", {{"workspaceId", "w1"}, {"commitHash", "HEAD~1"}, {"mode", " HARD "}});
  EXPECT_EQ(g.git("w1", "git rev-parse HEAD"), g.git("w1", "git rev-parse " + head + "~1"));
  EXPECT_FALSE(fs::exists(g.ws("w1") / "c.txt"));
  auto nothing = g.error("reset_git_commit", {{"workspaceId", "w1"}, {"commitHash", "HEAD"}, {"mode", "mixed"}});
  EXPECT_TRUE(nothing.starts_with("Reset changed nothing: HEAD is already at ")) << nothing;
  // A mixed reset that unstages something is a change.
  g.git("w1", "echo s > staged.txt && git add staged.txt");
  // An unknown mode is accepted, not refused. The target is the current commit, so HEAD cannot
  // move; emptying the index is the change that keeps this call from failing like the one before.
  g.ok("reset_git_commit", {{"workspaceId", "w1"}, {"commitHash", "HEAD"}, {"mode", "whatever"}});
  EXPECT_EQ(g.git("w1", "git diff --cached --name-only"), "");
}

TEST(GitWriteE2e, PullPushFetchSyncAndPreview) {
  GitWorld g;
  g.start();
  g.seed_remote_and_clone();
  // Git clones into an existing folder only if it is empty. `start` made w2 and nothing has been
  // put into it yet, so this must be the first step there.
  g.git("w2", "git clone -q '" + g.remote().string() + "' . && git checkout -q main");

  // w1 commits and pushes to a named branch, then plainly.
  g.git("w1", "echo two > a.txt && git commit -qam two");
  // The branch already carries the remote's name; the prefix is removed, so the target is
  // refs/remotes/origin/main and not origin/origin/main. One commit, "two", is ahead of it. With
  // the bare prefix "origin/", as tried below, no branch is left and the call fails.
  auto preview = g.ok("get_git_push_preview", {{"workspaceId", "w1"}, {"remote", "origin"}, {"branch", "origin/main"}});
  EXPECT_EQ(preview["sourceBranch"], "main");
  EXPECT_EQ(preview["targetRef"], "refs/remotes/origin/main");
  EXPECT_EQ(preview["targetFound"], true);
  ASSERT_EQ(preview["commits"].size(), 1u);
  EXPECT_EQ(preview["commits"][0]["summary"], "two");
  EXPECT_EQ(preview["hasMore"], false);
  // No tracking ref exists for "nope", so the whole history counts as new: the commits "one" and
  // "two". A limit of 0 still returns one commit, and since a second remains, hasMore is true.
  auto unfetched = g.ok("get_git_push_preview", {{"workspaceId", "w1"}, {"remote", "origin"}, {"branch", "nope"}, {"limit", 0}});
  EXPECT_EQ(unfetched["targetFound"], false);
  EXPECT_EQ(unfetched["commits"].size(), 1u);
  EXPECT_EQ(unfetched["hasMore"], true);
  EXPECT_EQ(g.error("get_git_push_preview", {{"workspaceId", "w1"}, {"remote", "origin"}, {"branch", "origin/"}}),
            "Target branch is required for push preview.");

  // The full ref name becomes the plain branch `topic` on the remote. `tr` removes the blanks that
  // some versions of `wc` print before the number, so the count compares as "1".
  g.ok("push_git", {{"workspaceId", "w1"}, {"remote", "origin"}, {"branch", "refs/heads/topic"}});
  EXPECT_EQ(g.git("w1", "git ls-remote --heads origin topic | wc -l | tr -d ' '"), "1");
  g.ok("git_push", {{"workspaceId", "w1"}});
  EXPECT_EQ(g.git("w1", "git rev-parse HEAD"), gw_trim(gw_sh(g.remote(), "git rev-parse main")));

  // w2 fetches, compares and pulls.
  g.ok("git_fetch", {{"workspaceId", "w2"}, {"remote", " "}});
  auto compare = g.ok("get_git_branch_compare_commits",
                      {{"workspaceId", "w2"}, {"targetBranch", "origin/main"}, {"currentBranch", "main"}});
  ASSERT_EQ(compare["targetOnlyCommits"].size(), 1u);
  EXPECT_EQ(compare["targetOnlyCommits"][0]["summary"], "two");
  EXPECT_TRUE(compare["currentOnlyCommits"].empty());
  // A side git cannot list is an error, never two empty lists: a branch that
  // does not exist on either side, a ref git cannot read, and a name that is
  // also a file of the working tree is still read as a branch.
  g.git("w2", "echo broken > .git/refs/heads/broken && echo f > no-such");
  const struct {
    const char* target;
    const char* current;
    const char* says;
  } failing[] = {{"no-such", "main", "no-such"}, {"main", "no-such", "no-such"}, {"broken", "main", "broken"}};
  // `says` is the name that has to appear in the error, so each row also shows that the message
  // points at the side that failed, whichever of the two it was.
  for (const auto& f : failing) {
    const std::string why = g.error("get_git_branch_compare_commits",
                                    {{"workspaceId", "w2"}, {"targetBranch", f.target}, {"currentBranch", f.current}});
    EXPECT_NE(why.find(f.says), std::string::npos) << f.target << " " << f.current << ": " << why;
  }
  // Removes the unreadable ref and the stray file, so that the pull and sync steps below run on a
  // repository with nothing wrong in it.
  g.git("w2", "rm .git/refs/heads/broken no-such");
  // The strategy is matched as an option text: the bare word "rebase" is refused, while "
  // --ff-only " passes once its blanks are trimmed.
  EXPECT_EQ(g.error("pull_git", {{"workspaceId", "w2"}, {"strategy", "rebase"}}), "Unsupported pull strategy option.");
  g.ok("pull_git", {{"workspaceId", "w2"}, {"strategy", " --ff-only "}});
  EXPECT_EQ(gw_read(g.ws("w2") / "a.txt"), "two\n");

  // Sync: pull then push.
  g.git("w2", "echo three > a.txt && git commit -qam three");
  g.ok("git_sync", {{"workspaceId", "w2"}});
  EXPECT_EQ(gw_trim(gw_sh(g.remote(), "git log -1 --format=%s main")), "three");
  g.ok("git_pull", {{"workspaceId", "w1"}});
  EXPECT_EQ(gw_read(g.ws("w1") / "a.txt"), "three\n");

  // A sync whose pull conflicts answers the pull's error and pushes nothing.
  g.git("w1", "echo mine > a.txt && git commit -qam mine");
  // Both sides now change the same line on top of "three", and w2 gets its commit to the remote
  // first. The hash is recorded after that push, so it is the commit "theirs" that must still be
  // the tip after the failed sync.
  g.git("w2", "echo theirs > a.txt && git commit -qam theirs && git push -q origin main");
  const std::string remote_before = gw_trim(gw_sh(g.remote(), "git rev-parse main"));
  EXPECT_FALSE(g.error("sync_git", {{"workspaceId", "w1"}}).empty());
  EXPECT_EQ(gw_trim(gw_sh(g.remote(), "git rev-parse main")), remote_before);

  // A review push on a detached HEAD needs a branch.
  g.git("w2", "git checkout -q --detach");
  // Without a branch argument there is no current branch to fall back on here. In the next call a
  // branch is given, so the check of the topic is reached.
  EXPECT_EQ(g.error("push_git", {{"workspaceId", "w2"}, {"pushToGerrit", true}}), "Branch is required for Gerrit push.");
  // Gerrit reads push options after a `%`, separated by commas. The topic "a,r=b" would therefore
  // be split into the topic "a" and a second option, `r=b`, which names a reviewer.
  EXPECT_EQ(g.error("push_git", {{"workspaceId", "w2"}, {"pushToGerrit", true}, {"branch", "main"}, {"topic", "a,r=b"}}),
            "Gerrit topic cannot contain \",\" or \"%\": a,r=b");
}

TEST(GitWriteE2e, UpdateBranch) {
  GitWorld g;
  g.start();
  g.seed_remote_and_clone();
  g.git("w1", "git checkout -q -b behind && git push -q -u origin behind && git checkout -q -b diverged && "
              "git push -q -u origin diverged && git checkout -q -b local-only && git checkout -q main");
  g.git("w2", "git clone -q '" + g.remote().string() + "' . && "
              "git checkout -q behind && echo b > b.txt && git add . && git commit -qm b && git push -q && "
              "git checkout -q diverged && echo d > d.txt && git add . && git commit -qm d && git push -q && "
              "git checkout -q main && echo m > m.txt && git add . && git commit -qm m && git push -q");
  // w1 adds `l` while the remote's branch has gained `d`, so each side holds a commit the other
  // lacks. w1 has not fetched since w2 pushed, and its own tracking refs are still the old ones.
  g.git("w1", "git checkout -q diverged && echo l > l.txt && git add . && git commit -qm l && git checkout -q main");

  // Goes through `ok`, because "blocked" and "no-op" are results with a status and a reason. Of
  // the cases below only the unknown branch "ghost" is an error of the call itself.
  auto update = [&](const std::string& b) { return g.ok("update_git_branch", {{"workspaceId", "w1"}, {"branchName", b}}); };
  auto behind = update("refs/heads/behind");
  // Success is possible only if the method fetches by itself: w1's origin/behind still equalled
  // its local branch, so judging by the old refs would have answered already_up_to_date, as the
  // second call does.
  EXPECT_EQ(behind["status"], "success") << behind;
  EXPECT_EQ(behind["message"], "Updated branch 'behind' to upstream 'origin/behind'.");
  EXPECT_EQ(g.git("w1", "git rev-parse behind"), g.git("w1", "git rev-parse origin/behind"));
  EXPECT_EQ(g.git("w1", "git branch --show-current"), "main");
  EXPECT_EQ(update("behind")["reason"], "already_up_to_date");

  auto diverged = update("diverged");
  EXPECT_EQ(diverged["status"], "blocked");
  EXPECT_EQ(diverged["reason"], "diverged");
  EXPECT_TRUE(diverged["worktreePath"].is_null());
  EXPECT_EQ(update("local-only")["reason"], "no_upstream");
  EXPECT_EQ(g.error("update_git_branch", {{"workspaceId", "w1"}, {"branchName", "ghost"}}), "Branch not found: ghost");

  // The current branch moves only by a fast-forward, and the answer says so.
  auto current = update("main");
  EXPECT_EQ(current["status"], "success") << current;
  EXPECT_EQ(current["message"], "Updated current branch 'main'.");
  // For the checked-out branch the files must follow the ref. m.txt was added by w2 alone, so its
  // presence shows that the working tree was updated too.
  EXPECT_TRUE(fs::exists(g.ws("w1") / "m.txt"));
  auto again = update("main");
  EXPECT_EQ(again["status"], "no-op");
  EXPECT_EQ(again["reason"], "already_up_to_date");
  g.git("w1", "echo x > x.txt && git add . && git commit -qm x");
  g.git("w2", "echo y > y.txt && git add . && git commit -qm y && git push -q");
  const std::string head_before = g.git("w1", "git rev-parse HEAD");
  auto blocked = update("main");
  EXPECT_EQ(blocked["status"], "blocked") << blocked;
  EXPECT_EQ(blocked["reason"], "diverged");
  EXPECT_EQ(g.git("w1", "git rev-parse HEAD"), head_before);  // never merged

  // A branch checked out in another worktree is not moved.
  g.git("w2", "git checkout -q behind && echo b2 > b2.txt && git add . && git commit -qm b2 && git push -q");
  // The folder is relative to w1, so it lies beside it under the root. The push from w2 just
  // before gives `behind` something to move to; without it the answer could be that the branch is
  // up to date.
  g.git("w1", "git worktree add -q ../wt-behind behind");
  auto occupied = update("behind");
  EXPECT_EQ(occupied["reason"], "occupied_worktree") << occupied;
  EXPECT_EQ(occupied["worktreePath"], (g.root.path() / "wt-behind").string());

  // Nor is one checked out in a worktree whose folder differs from the
  // workspace's only in letter case, or whose path holds a line feed.
  g.git("w1", "git checkout -q -b casefeat && git push -q -u origin casefeat && git checkout -q -b nlfeat && "
              "git push -q -u origin nlfeat && git checkout -q main");
  g.git("w2", "git fetch -q origin && git checkout -q casefeat && echo c > c.txt && git add . && git commit -qm c && "
              "git push -q && git checkout -q nlfeat && echo n > n.txt && git add . && git commit -qm n && git push -q");
  // `../W1` is a folder of its own only on a file system that tells upper from lower case. The
  // doubled backslash reaches the shell's printf as `\n`, which makes the line feed, and the
  // command substitution keeps it because it is not at the end.
  g.git("w1", "git worktree add -q ../W1 casefeat && git worktree add -q \"$(printf '../nl\\nwt')\" nlfeat");
  const std::pair<std::string, fs::path> linked[] = {
      {"casefeat", g.root.path() / "W1"},
      {"nlfeat", g.root.path() / "nl\nwt"},
  };
  for (const auto& [branch, folder] : linked) {
    SCOPED_TRACE(branch);
    const std::string tip = g.git("w1", "git rev-parse " + branch);
    auto refused = update(branch);
    EXPECT_EQ(refused["status"], "blocked") << refused;
    EXPECT_EQ(refused["reason"], "occupied_worktree") << refused;
    EXPECT_EQ(refused["worktreePath"], folder.string());
    EXPECT_EQ(g.git("w1", "git rev-parse " + branch), tip);  // not moved
    // The tracking ref has moved past the local tip. So there was a newer commit to take, and the
    // branch stayed put because it was refused, not because nothing was new.
    EXPECT_NE(g.git("w1", "git rev-parse origin/" + branch), tip);
  }
}

TEST(GitWriteE2e, WorktreeCreationSetupMarkerAndRenames) {
  GitWorld g;
  // The repository is made before the daemon starts, as main1 is in the list it loads. The entry
  // below ends in a comma, which `start` removes.
  g.seed_remote_and_clone("main1");
  const std::string main_entry = R"({"id":"main1","name":"main1","path":")" + g.ws("main1").string() +
                                 R"(","settings":{"worktreeSetupScript":"  npm i "}},)";
  g.start(main_entry);
  // "main1" is a main workspace with a setup script.
  EXPECT_EQ(g.error("add_worktree", {{"parentId", "main1"}, {"branch", "x"}, {"baseRef", "  "}}),
            "VALIDATION_ERROR: baseRef is required.");
  EXPECT_EQ(g.error("add_worktree", {{"parentId", "main1"}, {"branch", "a..b"}, {"baseRef", "main"}}),
            "VALIDATION_ERROR: Invalid branch name: a..b");
  EXPECT_EQ(g.error("add_worktree", {{"parentId", "main1"}, {"branch", "x"}, {"baseRef", "nothing"}}),
            "VALIDATION_ERROR: Base ref not found: nothing");
  EXPECT_EQ(g.error("add_worktree", {{"parentId", "ghost"}, {"branch", "x"}, {"baseRef", "main"}}),
            "parent workspace not found");

  auto info = g.ok("add_worktree", {{"parentId", "main1"}, {"branch", "  feature/x  "}, {"baseRef", "main"}});
  // The folder is named after the parent's id and the branch, with the slash turned into a dash:
  // "feature/x" lives in worktrees/main1/feature-x. The workspace name and the git branch keep the
  // slash.
  const fs::path folder = g.daemon->data_dir() / "worktrees" / "main1" / "feature-x";
  EXPECT_EQ(info["name"], "feature/x");
  EXPECT_EQ(info["kind"], "worktree");
  EXPECT_EQ(info["parentId"], "main1");
  EXPECT_EQ(info["connected"], true);
  EXPECT_EQ(info["path"], folder.string());
  EXPECT_EQ(info["worktree"]["branch"], "feature/x");
  // publishToOrigin was not given, so publishing is the default. The tracking name is set after
  // the push, and the ls-remote check below confirms that the branch arrived.
  EXPECT_EQ(info["worktree"]["tracking"], "origin/feature/x");
  EXPECT_EQ(info["worktree"]["baseCommit"], g.git("main1", "git rev-parse main"));
  // The new workspace takes over the parent's script unchanged, blanks included. The setup status
  // further down answers it in the same form.
  EXPECT_EQ(info["settings"]["worktreeSetupScript"], "  npm i ");
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_EQ(g.git("main1", "git ls-remote --heads origin feature/x | wc -l | tr -d ' '"), "1");
  const std::string id = info["id"];
  // The entry is written to the stored list, so it is not kept in memory alone.
  EXPECT_NE(gw_read(g.daemon->data_dir() / "workspaces.json").find(id), std::string::npos);

  // The same branch again: its folder is taken.
  auto conflict = g.error("add_worktree", {{"parentId", "main1"}, {"branch", "feature/x"}, {"baseRef", "main"}});
  EXPECT_EQ(conflict, "VALIDATION_ERROR: Worktree path conflict: " + folder.string());
  // Without publishing, a failed remote is not tried; with publishing and no
  // origin the failure is recorded with a retry command quoted for a shell.
  g.git("w3", "git init -q -b main . && echo z > z.txt && git add . && git commit -qm z");
  auto unpublished = g.ok("add_worktree", {{"parentId", "w3"}, {"branch", "solo"}, {"baseRef", "HEAD"},
                                          {"publishToOrigin", false}});
  EXPECT_TRUE(unpublished["worktree"]["tracking"].is_null());
  EXPECT_TRUE(unpublished["worktree"]["publishError"].is_null());
  // The call succeeds although the push cannot: the worktree is made, and the failure is kept in
  // its data. The retry command runs in the parent's folder, w3, not in the new worktree.
  auto failed = g.ok("add_worktree", {{"parentId", "w3"}, {"branch", "pub"}, {"baseRef", "main"}});
  EXPECT_FALSE(failed["worktree"]["publishError"].get<std::string>().empty());
  EXPECT_EQ(failed["worktree"]["publishRetryCommand"], "git -C '" + g.ws("w3").string() + "' push -u origin 'pub'");
  EXPECT_EQ(g.error("add_worktree", {{"parentId", id}, {"branch", "y"}, {"baseRef", "main"}}),
            "Cannot create a worktree from another worktree.");

  // The setup marker.
  auto status = g.ok("worktree_setup_status", {{"workspaceId", id}});
  EXPECT_EQ(status, (Json{{"script", "  npm i "}, {"shouldRun", true}}));
  // The marker is a file named after the workspace id, here <id>.ran. Since it does not depend on
  // the branch or the folder, a rename does not change its name.
  g.ok("worktree_setup_mark_ran", {{"workspaceId", id}});
  EXPECT_TRUE(fs::exists(g.daemon->data_dir() / "worktree-setup" / (id + ".ran")));
  EXPECT_EQ(g.ok("worktree_setup_status", {{"workspaceId", id}})["shouldRun"], false);

  // Rename: the branch and the folder follow; a taken name gets a suffix.
  EXPECT_EQ(g.error("rename_worktree", {{"id", id}, {"branch", " feature/x "}}), "Branch name is unchanged.");
  EXPECT_EQ(g.error("rename_worktree", {{"id", "main1"}, {"branch", "q"}}), "Not a worktree workspace.");
  g.git("main1", "git branch fix");
  // The branch `fix` was just made in the parent, so the name is taken and becomes "fix-2". The
  // suffix goes to the workspace name, the branch and the folder alike.
  auto renamed = g.ok("rename_worktree", {{"id", id}, {"branch", "fix"}});
  const fs::path new_folder = g.daemon->data_dir() / "worktrees" / "main1" / "fix-2";
  EXPECT_EQ(renamed["name"], "fix-2");
  EXPECT_EQ(renamed["connected"], true);
  EXPECT_EQ(renamed["path"], new_folder.string());
  EXPECT_EQ(renamed["worktree"]["branch"], "fix-2");
  EXPECT_TRUE(fs::exists(new_folder / "a.txt"));
  EXPECT_FALSE(fs::exists(folder));
  // Asking git from inside the moved folder shows more than that the files are there: it works
  // only if git's own record of the worktree still fits the new place.
  EXPECT_EQ(g.git("main1", "git -C '" + new_folder.string() + "' branch --show-current"), "fix-2");

  // The remote follows the rename.
  g.ok("rename_worktree_upstream", {{"id", id}, {"oldBranch", "feature/x"}, {"newBranch", "fix-2"}});
  // The sed pattern cuts each line down to the branch name, its dots standing in for the slashes.
  // feature/x is missing from the result, so the old remote branch was deleted and not merely
  // joined by the new one.
  EXPECT_EQ(g.git("main1", "git ls-remote --heads origin | sed 's/.*refs.heads.//' | sort | tr '\\n' ' '"),
            "fix-2 main");
  EXPECT_EQ(g.git("main1", "git rev-parse --abbrev-ref fix-2@{upstream}"), "origin/fix-2");
  EXPECT_EQ(g.error("rename_worktree_upstream", {{"id", id}, {"oldBranch", "a"}, {"newBranch", " a"}}),
            "Branch name is unchanged.");
  EXPECT_EQ(g.error("rename_worktree_upstream", {{"id", id}, {"oldBranch", "fix-2"}, {"newBranch", "ghost"}}),
            "Local branch not found.");
}

// Two connections rename one worktree at once: the renames run one after the
// other, the second renaming the worktree the first renamed, and the parent
// is left with the last name's branch alone.
TEST(GitWriteE2e, TwoRenamesOfOneWorktreeRunOneAfterTheOther) {
  GitWorld g;
  g.seed_remote_and_clone("main1");
  g.start(R"({"id":"main1","name":"main1","path":")" + g.ws("main1").string() + R"(","settings":{}},)");
  auto info = g.ok("add_worktree", {{"parentId", "main1"}, {"branch", "start"}, {"baseRef", "main"},
                                    {"publishToOrigin", false}});
  const std::string id = info["id"];
  auto other = g.daemon->connect_control();
  // The worktree is kept from round to round: round 2 starts from whichever of "a1" and "b1" was
  // left by round 1, and its id stays valid throughout.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    // Both requests are sent before either reply is read, so they can overlap in the daemon. The
    // two may share an id because each connection is read by itself.
    ASSERT_TRUE(g.client->send_request(900 + round, "rename_worktree", {{"id", id}, {"branch", a}}));
    ASSERT_TRUE(other->send_request(900 + round, "rename_worktree", {{"id", id}, {"branch", b}}));
    Json first = gw_reply_of(*g.client, 900 + round), second = gw_reply_of(*other, 900 + round);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    ASSERT_TRUE(second.contains("result")) << second.dump();
    // Whichever ran last holds the worktree now.
    auto listed = g.ok("list_workspaces", Json::object());
    std::string name;
    for (const auto& w : listed)
      if (w["id"] == id) name = w["worktree"]["branch"];
    EXPECT_TRUE(name == a || name == b) << listed.dump();
    EXPECT_TRUE(name == first["result"]["name"] || name == second["result"]["name"]);
    // "start" and the names of earlier rounds must be gone as well. Both possible names sort
    // before "main", and the trailing blank that `tr` leaves is trimmed by the helper, so round 1
    // gives "a1 main" or "b1 main".
    EXPECT_EQ(g.git("main1", "git for-each-ref --format='%(refname:short)' refs/heads | sort | tr '\\n' ' '"),
              name + " main");
    const fs::path folder = g.daemon->data_dir() / "worktrees" / "main1" / name;
    EXPECT_EQ(g.git("main1", "git -C '" + folder.string() + "' branch --show-current"), name);
    // Two entries: the parent's own working tree, which git lists too, and the one renamed
    // worktree.
    EXPECT_EQ(g.git("main1", "git worktree list --porcelain | grep -c '^worktree '"), "2");
  }
}

// Two connections add a worktree of one branch at once: one gets it, the
// other is refused, and the refused call's undoing leaves the one made alone
// (its folder, its branch, its git worktree).
TEST(GitWriteE2e, TwoAddsOfOneBranchLeaveTheOneMadeWhole) {
  GitWorld g;
  g.seed_remote_and_clone("main1");
  g.start(R"({"id":"main1","name":"main1","path":")" + g.ws("main1").string() + R"(","settings":{}},)");
  auto other = g.daemon->connect_control();
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const std::string branch = "twin" + std::to_string(round);
    const Json params{{"parentId", "main1"}, {"branch", branch}, {"baseRef", "main"}, {"publishToOrigin", false}};
    ASSERT_TRUE(g.client->send_request(700 + round, "add_worktree", params));
    ASSERT_TRUE(other->send_request(700 + round, "add_worktree", params));
    Json first = gw_reply_of(*g.client, 700 + round), second = gw_reply_of(*other, 700 + round);
    // Comparing the two truth values with != means exactly one of them succeeded: both succeeding
    // and both failing are each rejected.
    ASSERT_TRUE(first.contains("result") != second.contains("result")) << first.dump() << "\n" << second.dump();
    const Json& made = first.contains("result") ? first["result"] : second["result"];
    const fs::path folder = made["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(folder / "a.txt")) << folder;
    EXPECT_EQ(g.git("main1", "git -C '" + folder.string() + "' branch --show-current"), branch);
    // The worktrees of earlier rounds are kept, and the parent's own entry counts too. After round
    // 3 git lists 3 + 1 = 4.
    EXPECT_EQ(g.git("main1", "git worktree list --porcelain | grep -c '^worktree '"), std::to_string(round + 1));
    EXPECT_EQ(g.git("main1", "git for-each-ref --format='%(refname:short)' refs/heads/" + branch), branch);
  }
}

// A rename of a worktree and an add of its new name, and a rename and a
// removal of one worktree, fired at once on two connections, round after
// round: they run one after the other, a refused add undoes nothing it did
// not make (the renamed worktree keeps its folder and its staged work), a
// removal leaves no folder nor git worktree of the worktree under any of its
// names, and afterwards git, the folders and the listing agree.
TEST(GitWriteE2e, WorktreeChangesOfOneParentFiredAtOnceLeaveGitFoldersAndListingAgreeing) {
  GitWorld g;
  g.seed_remote_and_clone("main1");
  g.start(R"({"id":"main1","name":"main1","path":")" + g.ws("main1").string() + R"(","settings":{}},)");
  auto other = g.daemon->connect_control();
  // The worktrees as git has them, and as the listing has them (branch and folder).
  auto git_worktrees = [&] {
    // Git lists the parent's working tree along with the linked ones. It is left out by its
    // resolved path, since git prints paths with symbolic links followed, which the test's own
    // root may not be.
    std::set<std::string> out;
    std::istringstream in(g.git("main1", "git worktree list --porcelain | sed -n 's/^worktree //p'"));
    for (std::string line; std::getline(in, line);)
      if (line != fs::canonical(g.ws("main1")).string()) out.insert(line);
    return out;
  };
  auto listed_worktrees = [&] {
    std::set<std::string> out;
    for (const auto& w : g.ok("list_workspaces", Json::object()))
      if (w.value("kind", "") == "worktree") {
        // Collecting the paths also checks each entry: the folder has to exist, and the branch git
        // reports there must be the one listed. Equality with git_worktrees() then rules out
        // entries known to one side only.
        const std::string path = w["path"];
        EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_EQ(g.git("main1", "git -C '" + path + "' branch --show-current"), w["worktree"]["branch"]);
        out.insert(path);
      }
    return out;
  };
  const Json no_publish{{"publishToOrigin", false}, {"parentId", "main1"}, {"baseRef", "main"}};
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    const std::string r = std::to_string(round);
    Json add = no_publish;
    add["branch"] = "keep" + r;
    const std::string id = g.ok("add_worktree", add)["id"];
    // Staged work in the worktree to rename.
    for (const auto& w : g.ok("list_workspaces", Json::object()))
      if (w["id"] == id) gw_sh(w["path"].get<std::string>(), "echo work > staged.txt && git add staged.txt");

    // A rename to a name and an add of that name.
    const std::string name = "same" + r;
    Json twin = no_publish;
    twin["branch"] = name;
    // Odd rounds send the rename first and even rounds the add, so both get a head start in turn.
    // The sending order does not settle which of them the daemon runs first.
    const bool rename_first = round % 2;
    if (rename_first) {
      ASSERT_TRUE(g.client->send_request(500 + round, "rename_worktree", {{"id", id}, {"branch", name}}));
    }
    ASSERT_TRUE(other->send_request(500 + round, "add_worktree", twin));
    if (!rename_first) {
      ASSERT_TRUE(g.client->send_request(500 + round, "rename_worktree", {{"id", id}, {"branch", name}}));
    }
    Json renamed = gw_reply_of(*g.client, 500 + round), added = gw_reply_of(*other, 500 + round);
    // The rename must succeed in either order: if the add has already taken the name, the rename
    // moves on to a free one with a suffix. The add may be refused, so its result is looked at
    // only when there is one.
    ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
    const std::string renamed_path = renamed["result"]["path"];
    // The file was staged but never committed, so it exists only in this worktree's folder and
    // index. Had the folder been removed and made again from the branch, it would be lost.
    EXPECT_TRUE(fs::exists(fs::path(renamed_path) / "staged.txt")) << renamed_path;
    EXPECT_EQ(g.git("main1", "git -C '" + renamed_path + "' diff --cached --name-only"), "staged.txt");
    if (added.contains("result")) {
      EXPECT_NE(added["result"]["path"], renamed_path);
    }
    EXPECT_EQ(git_worktrees(), listed_worktrees());

    // A rename and a removal of one worktree.
    if (rename_first) {
      ASSERT_TRUE(g.client->send_request(600 + round, "rename_worktree", {{"id", id}, {"branch", "gone" + r}}));
    }
    ASSERT_TRUE(other->send_request(600 + round, "remove_worktree", {{"id", id}}));
    if (!rename_first) {
      ASSERT_TRUE(g.client->send_request(600 + round, "rename_worktree", {{"id", id}, {"branch", "gone" + r}}));
    }
    Json second = gw_reply_of(*g.client, 600 + round), removed = gw_reply_of(*other, 600 + round);
    // The removal has to succeed whether it runs before or after the rename, because it goes by
    // id. The rename may come too late, and then the one accepted answer is that the workspace is
    // gone.
    EXPECT_TRUE(removed.contains("result")) << removed.dump();
    if (!second.contains("result")) {
      EXPECT_EQ(second["error"]["message"], "workspace not found") << second.dump();
    }
    EXPECT_FALSE(fs::exists(renamed_path));
    // Checks the folder of the new name as well as the old one, since the rename may have moved
    // the worktree before the removal ran. The sets compared next still hold any worktree that the
    // adds made.
    EXPECT_FALSE(fs::exists(g.daemon->data_dir() / "worktrees" / "main1" / ("gone" + r)));
    EXPECT_EQ(git_worktrees(), listed_worktrees());
  }
}

// Names git would refuse are refused with the daemon's own text; a publish
// still to do names the branch as it is after a rename.
TEST(GitWriteE2e, WorktreeBranchNamesAndTheRetryCommandAfterARename) {
  GitWorld g;
  g.git("w3", "git init -q -b main . && echo z > z.txt && git add . && git commit -qm z");
  g.start();
  auto failed = g.ok("add_worktree", {{"parentId", "w3"}, {"branch", "pub"}, {"baseRef", "main"}});
  const std::string id = failed["id"];
  ASSERT_FALSE(failed["worktree"]["publishError"].get<std::string>().empty());
  // 300 characters exceed the 255 bytes that common file systems allow for one name. The other
  // values fail for other reasons: a blank, the reserved name HEAD, and git's shorthand for the
  // branch checked out before.
  const std::string long_name(300, 'n');
  for (const std::string& bad : std::vector<std::string>{"a b", long_name, "HEAD", "@{-1}"}) {
    SCOPED_TRACE(bad.substr(0, 10));
    EXPECT_EQ(g.error("rename_worktree", {{"id", id}, {"branch", bad}}), "Invalid branch name: " + bad);
    EXPECT_EQ(g.error("add_worktree", {{"parentId", "w3"}, {"branch", bad}, {"baseRef", "main"}}),
              "VALIDATION_ERROR: Invalid branch name: " + bad);
  }
  auto renamed = g.ok("rename_worktree", {{"id", id}, {"branch", "pub2"}});
  EXPECT_EQ(renamed["worktree"]["branch"], "pub2");
  // The branch was never published, so the stored command has to change from 'pub' to 'pub2'; the
  // old text would push a branch that no longer exists. The listing below must show the same
  // command.
  EXPECT_EQ(renamed["worktree"]["publishRetryCommand"], "git -C '" + g.ws("w3").string() + "' push -u origin 'pub2'");
  for (const auto& w : g.ok("list_workspaces", Json::object()))
    if (w["id"] == id) {
      EXPECT_EQ(w["worktree"]["publishRetryCommand"], renamed["worktree"]["publishRetryCommand"]);
    }
}

// ---------------------------------------------------------------- GitHub

struct GhWorld : GitWorld {
  // A GitWorld whose scripted `gh` can be given its answers and asked what it was run with.
  // `script` writes the table that FAKE_GH_SCRIPT points at, including where to log, and replaces
  // an earlier table whole; `calls` reads that log back in the order written.
  fs::path log() const { return root.path() / "gh.jsonl"; }
  void script(const Json& commands) {
    Json table = {{"log", log().string()}, {"commands", commands}};
    root.write("gh.json", table.dump());
  }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    // When the log does not exist the stream fails to open and the list stays empty, which is how
    // tests show that `gh` was never run.
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
};

TEST(GitWriteE2e, GitHubReads) {
  GhWorld g;
  g.start();
  g.git("w1", "git init -q -b main . && git remote add origin git@github.com:acme/tool.git");
  const std::string diff =
      "diff --git a/src/x.cpp b/src/x.cpp\nindex 1..2 100644\n--- a/src/x.cpp\n+++ b/src/x.cpp\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n"
      // A name holding " b/" and spaces is read whole.
      "diff --git a/a b/c d.txt b/a b/c d.txt\nindex 1..2 100644\n--- a/a b/c d.txt\t\n+++ b/a b/c d.txt\t\n"
      "@@ -1 +1 @@\n-one\n+two\n";
  g.script({{"issue list", {{"stdout", R"([{"number":3,"title":"Bug","url":"u","updatedAt":"2024","extra":1}])"}}},
            {"pr list",
             {{"stdout", R"([{"number":7,"title":"T","url":"u","updatedAt":"a","createdAt":"b","body":"",)"
                         R"("headRefName":"h","baseRefName":"main","isDraft":false,"author":null}])"}}},
            {"pr diff", {{"stdout", diff}}},
            {"api", {{"stdout", R"([{"id":1,"createdAt":"c","body":"hi","url":"u","author":{"login":"me"}},)"
                                R"({"id":2,"createdAt":"d","author":null}])"}}}});

  auto issues = g.ok("get_github_issues", {{"workspaceId", "w1"}});
  EXPECT_EQ(issues["total"], 1);
  // The comparison is exact, so the reply's `extra` field must have been dropped. The issues reply
  // hands on the four known fields only.
  EXPECT_EQ(issues["issues"][0], (Json{{"number", 3}, {"title", "Bug"}, {"updatedAt", "2024"}, {"url", "u"}}));
  auto prs = g.ok("get_github_pull_requests", {{"workspaceId", "w1"}});
  EXPECT_EQ(prs["total"], 1);
  EXPECT_TRUE(prs["pullRequests"][0]["author"].is_null());
  auto files = g.ok("get_github_pull_request_diff", {{"workspaceId", "w1"}, {"prNumber", 7}});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["path"], "src/x.cpp");
  EXPECT_EQ(files[1]["status"], "A");
  // The header line reads "a/a b/c d.txt b/a b/c d.txt". Cutting at its first " b/" would give the
  // name "a", so the full path shows that the reader finds the right place to divide it.
  EXPECT_EQ(files[2]["path"], "a b/c d.txt");
  EXPECT_EQ(files[2]["status"], "M");
  auto comments = g.ok("get_github_pull_request_comments", {{"workspaceId", "w1"}, {"prNumber", 7}});
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0]["author"]["login"], "me");
  // The second comment came without a body and a url. A missing body is answered as empty text,
  // while a null author stays null.
  EXPECT_EQ(comments[1]["body"], "");
  EXPECT_TRUE(comments[1]["author"].is_null());
  EXPECT_EQ(g.error("get_github_pull_request_diff", {{"workspaceId", "w1"}, {"prNumber", "7"}}),
            "missing or invalid `prNumber`");

  auto calls = g.calls();
  // Four, not five: the call with the number given as the string "7" was refused before `gh` was
  // started.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["argv"], (Json{"issue", "list", "--repo", "acme/tool", "--limit", "50", "--json",
                                    "number,title,url,updatedAt"}));
  EXPECT_EQ(calls[2]["argv"], (Json{"pr", "diff", "7", "--repo", "acme/tool", "--color", "never"}));
  EXPECT_EQ(calls[3]["argv"][1], "/repos/acme/tool/issues/7/comments?per_page=30");
  for (const auto& c : calls) {
    EXPECT_EQ(c["cwd"], g.ws("w1").string());
    // An empty standard input means that a `gh` wanting to ask something meets the end of input
    // instead of waiting on the daemon's.
    EXPECT_TRUE(c["stdin_empty"].get<bool>());
  }

  // Failures: gh's stderr, the reader's missing-field text, a remote that is
  // no owner/name pair (never handed to gh).
  g.script({{"issue list", {{"stderr", "gh: not logged in\n"}, {"exit", 4}}},
            {"pr list", {{"stdout", R"([{"number":1}])"}}}});
  EXPECT_EQ(g.error("get_github_issues", {{"workspaceId", "w1"}}), "gh: not logged in");
  EXPECT_NE(g.error("get_github_pull_requests", {{"workspaceId", "w1"}}).find("missing field `title`"),
            std::string::npos);
  // Clears the calls logged so far. Whatever the log holds after the loop would have come from the
  // loop, so an empty one proves that these remotes were turned down before `gh` was run.
  fs::remove(g.log());
  for (const char* url : {"https://github.com/acme/tool/../../orgs/x", "https://gitlab.com/acme/tool",
                          "git@github.com:acme/tool?x=1"}) {
    g.git("w1", std::string("git remote set-url origin '") + url + "'");
    EXPECT_EQ(g.error("get_github_pull_request_comments", {{"workspaceId", "w1"}, {"prNumber", 1}}),
              "Unable to resolve GitHub repository from origin remote.")
        << url;
  }
  EXPECT_TRUE(g.calls().empty());
}

TEST(GitWriteE2e, PullRequestWorkflow) {
  GhWorld g;
  g.start();
  // The upstream's refs are written by hand, so nothing is fetched. upstream/HEAD points at `dev`,
  // which is where the default base branch comes from; the head owner is taken from origin and the
  // target repository from upstream.
  g.git("w1", "git init -q -b feat . && echo a > a.txt && git add . && git commit -qm '  Add the thing  ' && "
              "git remote add origin git@github.com:me/tool.git && git remote add upstream https://github.com/acme/tool.git && "
              "git update-ref refs/remotes/upstream/dev HEAD && git symbolic-ref refs/remotes/upstream/HEAD refs/remotes/upstream/dev");
  auto d = g.ok("get_git_pr_workflow_defaults", {{"workspaceId", "w1"}});
  EXPECT_EQ(d["upstreamRepo"], "acme/tool");
  EXPECT_EQ(d["headOwner"], "me");
  EXPECT_EQ(d["headBranch"], "feat");
  EXPECT_EQ(d["baseBranch"], "dev");
  EXPECT_EQ(d["title"], "Add the thing");
  EXPECT_EQ(d["canCreate"], true);
  EXPECT_TRUE(d["disabledReason"].is_null());
  EXPECT_EQ(d["commentBody"], "@acme 麻烦审批，已完成验证。");
  // A current branch git cannot read is an error, never "Compare ``".
  g.git("w1", "echo broken > .git/refs/heads/broken && git symbolic-ref HEAD refs/heads/broken");
  EXPECT_NE(g.error("get_git_pr_workflow_defaults", {{"workspaceId", "w1"}}).find("HEAD"), std::string::npos);
  // HEAD is pointed back at feat before the unreadable ref is deleted, so it never names a missing
  // branch and the creation below starts from a sound repository.
  g.git("w1", "git symbolic-ref HEAD refs/heads/feat && rm .git/refs/heads/broken");

  g.script({{"pr create", {{"stdout", "Creating...\nhttps://github.com/acme/tool/pull/42/\n"}}},
            {"pr comment", {{"stderr", "no access"}, {"exit", 1}}}});
  // The title looks like an option and the body is blank on purpose. In the arguments checked
  // below, the title stands alone after `--title` and is its value, and the blank body leads to
  // `--fill` instead of `--body`.
  Json req = {{"workspaceId", "w1"}, {"upstreamRepo", "acme/tool"}, {"baseBranch", "dev"}, {"headOwner", "me"},
              {"headBranch", "feat"}, {"title", "--repo=evil/x"}, {"body", "  "}, {"commentAfterCreate", true},
              {"commentBody", " thanks "}};
  auto r = g.ok("create_git_pr_workflow", req);
  // The overall result follows the creation stage. The comment's failure appears only in the
  // second stage, so the caller still learns the link of the pull request that now exists.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "Pull request created.");
  EXPECT_EQ(r["prUrl"], "https://github.com/acme/tool/pull/42/");
  // The number is read from a link that is not on the first line of the output and that ends in a
  // slash: ".../pull/42/" gives 42. The comment command is then built with it.
  EXPECT_EQ(r["prNumber"], 42);
  ASSERT_EQ(r["stages"].size(), 2u);
  EXPECT_EQ(r["stages"][1]["status"], "failed");
  EXPECT_EQ(r["stages"][1]["stderr"], "no access");
  auto calls = g.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], (Json{"pr", "create", "--repo", "acme/tool", "--base", "dev", "--head", "me:feat",
                                    "--title", "--repo=evil/x", "--fill"}));
  EXPECT_EQ(calls[1]["argv"], (Json{"pr", "comment", "42", "--repo", "acme/tool", "--body", "thanks"}));

  // A failed creation carries a retry command that a shell runs as written.
  g.script({{"pr create", {{"stderr", "GraphQL: denied\n"}, {"exit", 1}}}});
  // The title holds single quotes and a command substitution. If the retry command left either
  // open to the shell, running it would create the file, or the printed title would differ from
  // the one sent.
  req["title"] = "Fix 'quotes' $(touch " + (g.root.path() / "pwned").string() + ")";
  auto f = g.ok("create_git_pr_workflow", req);
  EXPECT_EQ(f["ok"], false);
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["message"], "GraphQL: denied");
  EXPECT_EQ(f["errorCategory"], "gh_pr_create");
  const std::string retry = f["retryCommand"];
  // Run it with a gh stub that prints its arguments one per line.
  g.root.write("stub/gh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n", true);
  // The stub folder is put first on PATH in the same shell that runs the retry command, so its
  // `gh` is this stub and not an installed one. It prints one argument per line, so a title split
  // at its blanks would show up as extra lines.
  auto printed = gw_sh(g.root.path(), "PATH='" + (g.root.path() / "stub").string() + "':$PATH; " + retry);
  EXPECT_EQ(printed, "pr\ncreate\n--repo\nacme/tool\n--base\ndev\n--head\nme:feat\n--title\n" +
                         req["title"].get<std::string>() + "\n");
  EXPECT_FALSE(fs::exists(g.root.path() / "pwned"));
  EXPECT_EQ(g.error("create_git_pr_workflow", {{"workspaceId", "w1"}, {"upstreamRepo", " "}, {"baseBranch", "b"},
                                               {"headOwner", "o"}, {"headBranch", "h"}, {"title", "t"}}),
            "Missing required PR workflow fields.");
  // A key that is absent gives a different error from one that is blank: here `title` is not sent
  // at all, and the answer names it.
  EXPECT_EQ(g.error("create_git_pr_workflow", {{"workspaceId", "w1"}, {"upstreamRepo", "acme/tool"}, {"baseBranch", "b"},
                                               {"headOwner", "o"}, {"headBranch", "h"}}),
            "missing or invalid `title`");
}

// ---------------------------------------------------------------- hostile values

TEST(GitWriteE2e, HostileValuesNeverReachGitAsOptions) {
  GhWorld g;
  g.start();
  g.seed_remote_and_clone();
  g.git("w1", "git checkout -q -b side && git checkout -q main");
  // The table has no commands but still names the log, which calls() reads at the end. It is also
  // why gh.json is among the expected files of the last check.
  g.script({});
  const fs::path marker = g.root.path() / "pwned";
  // Each value begins with a dash and would leave a trace if git took it as an option: three would
  // run `touch` on the marker, and `--output` would write to it. One check for that file therefore
  // covers them all.
  const std::vector<std::string> hostile = {"--upload-pack=touch " + marker.string(), "--output=" + marker.string(),
                                            "--exec=touch " + marker.string(),
                                            "-c core.sshCommand=touch " + marker.string()};
  const std::string head = g.git("w1", "git rev-parse HEAD");

  // `key` is the parameter that receives the value, and `extra` holds the other parameters the
  // method needs, filled with usable values, so that the one under test is what decides the
  // outcome.
  struct Slot {
    const char* method;
    const char* key;
    Json extra;
  };
  const std::vector<Slot> slots = {
      {"checkout_git_branch", "name", {}},
      {"create_git_branch", "name", {}},
      {"create_git_branch_from_branch", "sourceBranch", {{"name", "n1"}}},
      {"create_git_branch_from_commit", "commitHash", {{"name", "n2"}}},
      {"delete_git_branch", "name", {}},
      {"rename_git_branch", "newName", {{"oldName", "side"}}},
      {"merge_git_branch", "name", {}},
      {"rebase_git_branch", "ontoBranch", {}},
      {"cherry_pick_commit", "commitHash", {}},
      {"revert_commit", "commitHash", {}},
      {"reset_git_commit", "commitHash", {{"mode", "hard"}}},
      {"resolve_git_commit_ref", "target", {}},
      {"update_git_branch", "branchName", {}},
      {"git_fetch", "remote", {}},
      {"pull_git", "remote", {}},
      {"pull_git", "branch", {}},
      {"push_git", "remote", {}},
      {"push_git", "branch", {}},
      {"get_git_push_preview", "branch", {{"remote", "origin"}}},
      {"get_git_branch_compare_commits", "targetBranch", {{"currentBranch", "main"}}},
      {"stage_git_file", "path", {}},
      {"unstage_git_file", "path", {}},
      {"revert_git_file", "path", {}},
      {"create_git_pr_workflow", "baseBranch",
       {{"upstreamRepo", "acme/tool"}, {"headOwner", "o"}, {"headBranch", "h"}, {"title", "t"}}},
      {"create_git_pr_workflow", "upstreamRepo",
       {{"baseBranch", "main"}, {"headOwner", "o"}, {"headBranch", "h"}, {"title", "t"}}},
  };
  for (const auto& value : hostile) {
    for (const auto& slot : slots) {
      // A slot written with `{}` holds null, so it is replaced by an empty object before the
      // workspace and the value are added. The copy keeps one round's value out of the next.
      Json params = slot.extra.is_null() ? Json::object() : slot.extra;
      params["workspaceId"] = "w1";
      params[slot.key] = value;
      auto reply = g.client->call(slot.method, params);
      // Either refused, or harmless (the preview names the value as a ref).
      if (reply.contains("error")) continue;
      // Reached only when the call succeeded. The push preview is the one method allowed to, since
      // for it the value is just the name of a target that is not found.
      EXPECT_EQ(std::string(slot.method), "get_git_push_preview") << slot.method << " " << slot.key << " " << value;
    }
    // The worktree commands too.
    EXPECT_FALSE(g.error("add_worktree", {{"parentId", "w1"}, {"branch", value}, {"baseRef", "main"}}).empty());
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(g.calls().empty());  // gh never ran
  EXPECT_EQ(g.git("w1", "git rev-parse HEAD"), head);
  EXPECT_EQ(g.git("w1", "git status --porcelain"), "");
  // The names n1 and n2 were valid, only their sources were not, so their absence shows that a
  // failed creation leaves no branch. `side` is still there, neither renamed nor deleted.
  EXPECT_EQ(g.git("w1", "git branch --format='%(refname:short)' | sort | tr '\\n' ' '"), "main side");
  // Nothing appeared beside the repository or in the daemon's data folder.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(g.root.path())) top.push_back(e.path().filename().string());
  // A directory listing comes in no fixed order, so it is sorted before the comparison. The
  // expected names are the four workspaces made by `start`, the bare remote and the script for
  // `gh`; anything else in the root makes the check fail.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"gh.json", "remote.git", "w1", "w2", "w3", "w4"}));
}

}  // namespace
