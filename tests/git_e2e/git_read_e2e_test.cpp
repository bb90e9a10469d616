// The git read methods over the line protocol, on real repositories built
// with git in a temporary folder. A logging stand-in for `git` first on the
// daemon's PATH records every command line, so the hostile-value table can
// show that no client value reaches git as an option.

#include "e2e/harness.hpp"
#include "git_e2e_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

using namespace velto::e2e;
using velto::git_e2e::read_git_log_calls;
using velto::git_e2e::git_sh;
using velto::git_e2e::workspace_json;
namespace fs = std::filesystem;

namespace {

// Runs in hist_ after the thirty imported commits. fast-import writes objects and refs but neither
// index nor files, so the script starts with a hard reset. The fixed dates go on from the last
// imported one (1700003000), which keeps the newest-first order stable. main ends with 35 commits.
// For ab, the clone pushes r1 and r2 while hist commits "local", so ab is 1 ahead of and 2 behind
// origin/ab.
constexpr const char* kHistoryScript = R"SH(
git reset -q --hard
git mv f1.txt renamed.txt
printf 'l1\r\nl2\r\n' > crlf.txt
git add -A
GIT_AUTHOR_DATE="@1700003100 +0000" GIT_COMMITTER_DATE="@1700003100 +0000" git commit -q -m "Rename and CRLF"
git checkout -q -b feature
printf 'feature one\n' > feat.txt && git add feat.txt
GIT_AUTHOR_DATE="@1700003200 +0000" GIT_COMMITTER_DATE="@1700003200 +0000" git commit -q -m "feature one"
printf 'feature two\n' >> feat.txt && git add feat.txt
GIT_AUTHOR_DATE="@1700003300 +0000" GIT_COMMITTER_DATE="@1700003300 +0000" git commit -q -m "feature two"
git checkout -q main
printf 'main only\n' > main-only.txt && printf 'x\000y\000' > blob.bin && git add main-only.txt blob.bin
GIT_AUTHOR_DATE="@1700003400 +0000" GIT_COMMITTER_DATE="@1700003400 +0000" git commit -q -m "main only"
GIT_AUTHOR_DATE="@1700003500 +0000" GIT_COMMITTER_DATE="@1700003500 +0000" git merge -q --no-ff -m "Merge feature" feature
git branch renamed-branch main
git checkout -q renamed-branch
git mv f2.txt moved2.txt
GIT_AUTHOR_DATE="@1700003600 +0000" GIT_COMMITTER_DATE="@1700003600 +0000" git commit -q -m "move f2"
git checkout -q main
git init -q --bare -b main ../origin.git
git remote add origin ../origin.git
git push -q origin main main:ab feature:feature/x
git remote set-head origin main
git fetch -q origin
git branch ab origin/ab
git clone -q ../origin.git ../clone
cd ../clone && git checkout -q ab
printf 'r1\n' > r1.txt && git add r1.txt && git commit -q -m r1
printf 'r2\n' > r2.txt && git add r2.txt && git commit -q -m r2
git push -q origin ab
cd ../hist && git fetch -q origin
git checkout -q ab && printf 'l\n' > l.txt && git add l.txt && git commit -q -m local && git checkout -q main
)SH";

// Leaves a repository in the middle of a conflicted merge, with one file for each kind of change.
// The merge is meant to stop on conflict.txt, hence the "|| true". a.txt is staged as a2 and then
// rewritten as a3, so it differs both between HEAD and index and between index and disk. The NUL
// bytes in bin.dat make git treat it as binary.
constexpr const char* kStatusScript = R"SH(
git init -q -b main .
printf 'a\n' > a.txt; printf 'b\n' > b.txt; printf 'c\n' > c.txt
printf 'rename me\nline2\nline3\n' > ren-old.txt; printf 'base\n' > conflict.txt
git add . && git commit -q -m base
git checkout -q -b other && printf 'other\n' > conflict.txt && git commit -q -am other
git checkout -q main && printf 'mine\n' > conflict.txt && git commit -q -am mine
git merge -q other >/dev/null 2>&1 || true
printf 'a2\n' > a.txt && git add a.txt && printf 'a3\n' > a.txt
printf 'new content\n' > new.txt && git add new.txt
mkdir -p untracked/deep && printf 'u\n' > untracked/deep/u.txt
printf 'b2\n' > b.txt
git mv ren-old.txt ren-new.txt
rm c.txt
printf 'x\000y\000z' > bin.dat
)SH";

// Shares one daemon and one temporary folder among the suite's tests. Repositories are built on
// demand and reused, so a test that changes one has to put it back, and expected counts depend on
// the exact build scripts.
class GitReadE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path base_, hist_, status_, empty_, detached_, roots_, plain_, spy_, odd_, userconf_, filtered_, log_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-git-read-e2e");
    // git reports a repository's top folder with symbolic links resolved, so the base is resolved
    // once here and the paths derived from it are spelled the same way.
    base_ = fs::canonical(files_->path());
    hist_ = base_ / "hist";
    status_ = base_ / "status";
    empty_ = base_ / "empty";
    detached_ = base_ / "detached";
    roots_ = base_ / "roots";
    plain_ = base_ / "plain";
    spy_ = base_ / "spy";
    odd_ = base_ / "odd";
    userconf_ = base_ / "userconf";
    filtered_ = base_ / "filtered";
    log_ = base_ / "git-argv.log";
    // The folders exist before the daemon starts, but most become repositories later, when a test
    // first needs them. plain_ never becomes one: tests use it for the answers about a folder that
    // is no repository.
    for (const auto& d : {hist_, status_, empty_, detached_, roots_ / "a" / "b", plain_, spy_, odd_, userconf_, filtered_,
                          base_ / "bin"}) {
      fs::create_directories(d);
    }
    velto::git_e2e::write_logging_git(base_ / "bin", log_);

    DaemonConfig cfg;
    cfg.path_prefix = {base_ / "bin"};
    // Two entries test gitRoot. "sub" is roots/a with the padded value " b ", which must resolve
    // to roots/a/b, and "badroot" names a folder that is not there, so calls on it must fail with
    // that name in the message.
    cfg.data_files["workspaces.json"] =
        Json::array({workspace_json("hist", hist_), workspace_json("status", status_),
                     workspace_json("empty", empty_), workspace_json("detached", detached_),
                     workspace_json("roots", roots_), workspace_json("plain", plain_),
                     workspace_json("spy", spy_), workspace_json("odd", odd_),
                     workspace_json("userconf", userconf_), workspace_json("filtered", filtered_),
                     workspace_json("sub", roots_ / "a", Json::object({{"gitRoot", " b "}})),
                     workspace_json("badroot", base_ / "bin", Json::object({{"gitRoot", "missing"}}))})
            .dump(2);
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    // The daemon goes down first, as its workspaces and its git log live in the folder that the
    // next line deletes.
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  // Opens a new connection and authenticates it, so each test has its own session with the shared
  // daemon.
  std::unique_ptr<Client> client() {
    auto c = daemon_->connect();
    c->auth();
    return c;
  }

  // Each repository is built the first time a test of this process needs it,
  // and counts as built only when building it raised no failure; after a
  // failed build, the tests that need it fail at once with that cause.
  enum class Built { not_yet, yes, failed };
  // Runs build at most once for each state variable. Its assertions only leave this function, so
  // tests wrap the need_ calls in ASSERT_NO_FATAL_FAILURE to stop as well. Call it at the start of
  // a test: the failure check looks at the whole test, not just at the build.
  template <class F>
  static void build_once(Built& state, const char* name, F build) {
    if (state == Built::yes) return;
    ASSERT_NE(state, Built::failed) << "the " << name << " repository failed to build in an earlier test";
    // Marked as failed before building, so that a build which leaves early, by an exception for
    // instance, is not tried again on a half-made folder.
    state = Built::failed;
    build();
    // A fatal assertion inside build returns from build alone, so success is read from the test's
    // failure flag and not from the fact that build returned.
    if (!::testing::Test::HasFailure()) state = Built::yes;
    ASSERT_EQ(state, Built::yes) << "building the " << name << " repository failed";
  }
  static void need_hist() {
    static Built built = Built::not_yet;
    build_once(built, "history", build_hist);
  }
  // Feeds git fast-import one stream instead of running thirty separate commits, then lets the
  // script add what needs a working tree: branches, the merge and the remote.
  static void build_hist() {
    git_sh(hist_, "git init -q -b main .");
    // Thirty commits in one go: every third by Ann Smith, the seventh fixes the parser.
    std::string stream;
    for (int i = 1; i <= 30; ++i) {
      // Commits 3, 6 and so on up to 30 are Ann's, ten in all, which is the count the author
      // filter tests expect.
      const bool ann = i % 3 == 0;
      // One commit every 100 seconds: commit 5 is at 1700000500 and commit 7 at 1700000700. The
      // date filter tests use exactly these bounds.
      const std::string when = std::to_string(1700000000 + i * 100) + " +0000";
      const std::string msg = (i == 7 ? std::string("Fix the parser") : "commit number " + std::to_string(i)) +
                              "\n\nBody of " + std::to_string(i) + "\n";
      const std::string content = std::to_string(i) + "\n";
      // The mark gives the commit a number that the next one can name as its parent, before any
      // real id is known.
      stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
      stream += std::string("author ") + (ann ? "Ann Smith <ann.smith@example.com> " : "Bob Jones <bob@example.com> ") +
                when + "\n";
      stream += "committer Test Committer <committer@example.com> " + when + "\n";
      // fast-import reads exactly the number of bytes announced, so the size has to be that of the
      // finished message, its last newline included.
      stream += "data " + std::to_string(msg.size()) + "\n" + msg;
      // Links each commit to the one before it. The first has no parent line and becomes the root
      // commit, which the commit details test reaches as HEAD~32.
      if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
      // Each commit adds one file of one line, so commit 4 adds f4.txt holding "4". The files are
      // all different, which keeps later renames and diffs down to the files a test names.
      stream += "M 100644 inline f" + std::to_string(i) + ".txt\ndata " + std::to_string(content.size()) + "\n" +
                content + "\n";
    }
    velto::platform::Command import;
    import.program = "git";
    import.args = {"fast-import", "--quiet"};
    import.cwd = hist_;
    import.input = stream;
    auto imported = velto::platform::run_capture_blocking(import, std::chrono::seconds(120));
    // There are two ways to fail: git could not be run, where the error text is in the result
    // itself, or it ran and exited badly, where its stderr tells why.
    ASSERT_TRUE(imported && imported->success()) << (imported ? imported->err : imported.error());
    // Must follow the import, since the script's reset needs main to point at the last imported
    // commit.
    git_sh(hist_, kHistoryScript);
  }
  static void need_status() {
    static Built built = Built::not_yet;
    build_once(built, "status", [] { git_sh(status_, kStatusScript); });
  }
  static void need_small_repos() {
    static Built built = Built::not_yet;
    build_once(built, "small", build_small_repos);
  }
  // Builds three edge cases: a repository with staged and loose files but no commit, one whose
  // HEAD is detached, and the nested a/b that the "sub" workspace points to. Running git init on
  // a/b again in build_roots does no harm, so the two builders can run in either order.
  static void build_small_repos() {
    git_sh(empty_, "git init -q -b main . && printf 's1\\n' > staged.txt && git add staged.txt && "
                  "printf 's2\\n' >> staged.txt && printf 'n\\n' > loose.txt");
    git_sh(detached_, "git init -q -b main . && printf 'x\\n' > x && git add x && git commit -q -m x && "
                     "git checkout -q --detach");
    git_sh(roots_ / "a" / "b", "git init -q -b main .");
  }
  static void need_roots() {
    static Built built = Built::not_yet;
    build_once(built, "nested roots", build_roots);
  }
  // Each folder tests one rule of the root scan: depth (a/b/c/d, nested), folder names that are
  // passed over (node_modules, dist, target, release-artifacts), a near match that is not
  // (release-artifact), a dot folder, an ignored folder, a .git that is a file, and a symbolic
  // link to a repository.
  static void build_roots() {
    // Repositories below a workspace that is itself a repository.
    git_sh(roots_,
          "git init -q -b main . && printf 'ignored/\\n' > .gitignore && "
          "for d in a/b a/b/c/d nested/deep/one/two/three/r node_modules/x dist/x target/x release-artifacts/x "
          "release-artifact/x .cache/r ignored/r; do mkdir -p \"$d\" && git init -q \"$d\"; done && "
          "mkdir -p linked && printf 'gitdir: /nowhere\\n' > linked/.git && "
          "ln -s \"$PWD/a/b\" link-to-b");
  }

  // A repository whose configuration and attributes name a spy program for
  // every hook a reading git could run: an external diff (b.txt), a diff
  // driver's command and textconv (a.txt), clean and smudge filters (required,
  // every file), an fsmonitor hook, and signature checks of a signed commit. The spy appends a line to
  // spy_marker() whenever it runs. The working tree holds a changed tracked
  // file (git must hash it, through the clean filter) and an untracked one.
  static fs::path spy_marker() { return base_ / "spy-ran.txt"; }
  static void need_spy() {
    static bool built = false;
    // Sets the flag before building, so the repository is built once per process even if a step
    // fails. Unlike build_once, it keeps no record of a failure.
    if (std::exchange(built, true)) return;
    const fs::path spy = base_ / "spy-program";
    // The spy logs its arguments, whose first word is the role given in the configuration. As a
    // filter it copies its input, because an empty answer from a required filter would change the
    // content git sees, and as a textconv it prints the file it is given.
    write_file(spy,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '" + spy_marker().string() + "'\n"
               "case \"$1\" in clean|smudge) cat ;; textconv) cat \"$2\" ;; esac\n"
               "exit 0\n",
               true);
    const std::string s = spy.string();
    // The order matters. Commits and branches are made while the filter has no command configured,
    // then the settings name the spy, and the files are changed last, so they are out of date in
    // the index and a reader has to hash them. The signed commit is written by hand-made text, so
    // no signing key is needed. Its parent is main's tip, which puts it one commit ahead of main.
    git_sh(spy_,
           "git init -q -b main . && printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && "
           "printf '* filter=evil\\na.txt diff=evil\\n' > .gitattributes && "
           "git add -A && git commit -q -m one && "
           "git checkout -q -b feature && printf 'f\\n' > f.txt && git add f.txt && git commit -q -m feature && "
           "git checkout -q main && "
           // A commit carrying a signature block, for the signature checks of a log.
           "c=$(printf 'tree %s\\nparent %s\\nauthor A <a@example.com> 1700000000 +0000\\n"
           "committer A <a@example.com> 1700000000 +0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQEz\\n"
           " -----END PGP SIGNATURE-----\\n\\nsigned\\n' $(git rev-parse 'HEAD^{tree}') $(git rev-parse HEAD) | "
           "git hash-object -t commit -w --stdin) && git branch signed $c && "
           "git config diff.external '" + s + " external' && git config core.fsmonitor '" + s + " fsmonitor' && "
           "git config filter.evil.clean '" + s + " clean' && git config filter.evil.smudge '" + s + " smudge' && "
           "git config filter.evil.required true && git config diff.evil.textconv '" + s + " textconv' && "
           "git config diff.evil.command '" + s + " command' && git config log.showSignature true && "
           "git config gpg.program '" + s + "' && "
           "printf 'a2\\n' >> a.txt && printf 'b2\\n' >> b.txt && printf 'u\\n' > u.txt");
  }

  // Resolves a revision in the history repository, so need_hist must have run. The trailing
  // newline is removed to let the id be compared with those in the daemon's replies.
  static std::string rev(const std::string& spec) {
    std::string s = git_sh(hist_, "git rev-parse " + spec);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
};

// Turns a status list into a map from path to status letter and checks on the way that line counts
// are zero, as status does not compute them. A path listed twice would collapse into one entry, so
// callers that care also check the list's size.
std::map<std::string, std::string> letters(const Json& list) {
  std::map<std::string, std::string> out;
  for (const auto& f : list) {
    EXPECT_EQ(f["additions"], 0);
    EXPECT_EQ(f["deletions"], 0);
    out[f["path"].get<std::string>()] = f["status"].get<std::string>();
  }
  return out;
}

TEST_F(GitReadE2e, StatusSplitsStagedAndUnstagedChanges) {
  // A fatal failure inside a helper returns from that helper alone. This wrapper ends the test
  // too, instead of letting it run on a repository that was not built.
  ASSERT_NO_FATAL_FAILURE(need_status());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  Json r = c->call_result("get_git_status", {{"workspaceId", "status"}});
  EXPECT_EQ(r["branchName"], "main");
  EXPECT_EQ(r["totalAdditions"], 0);
  EXPECT_EQ(r["totalDeletions"], 0);
  using M = std::map<std::string, std::string>;
  // The union of both sides, each path once. a.txt is changed on both sides, so 3 staged and 6
  // unstaged entries give 8 files. The rename is one entry under its old name.
  EXPECT_EQ(letters(r["files"]), (M{{"a.txt", "M"},
                                    {"b.txt", "M"},
                                    {"bin.dat", "A"},
                                    {"c.txt", "D"},
                                    {"conflict.txt", "M"},
                                    {"new.txt", "A"},
                                    {"ren-old.txt", "R"},
                                    {"untracked/deep/u.txt", "A"}}));
  // The index against HEAD: a.txt holds a2 there, new.txt is added, and the rename was made with
  // git mv, which updates the index.
  EXPECT_EQ(letters(r["stagedFiles"]), (M{{"a.txt", "M"}, {"new.txt", "A"}, {"ren-old.txt", "R"}}));
  // The conflicted file is a working-tree change, where the user stages the resolution.
  EXPECT_EQ(letters(r["unstagedFiles"]), (M{{"a.txt", "M"},
                                            {"b.txt", "M"},
                                            {"bin.dat", "A"},
                                            {"c.txt", "D"},
                                            {"conflict.txt", "M"},
                                            {"untracked/deep/u.txt", "A"}}));
  // The map above would hide a duplicate, so the raw list length shows that a.txt is not listed
  // twice.
  EXPECT_EQ(r["files"].size(), 8u);

  // The three ways to have no current branch name: a repository without commits answers "unknown",
  // a detached HEAD answers "HEAD", and "sub" answers "unknown" because its padded gitRoot leads
  // to a/b, which has no commits.
  EXPECT_EQ(c->call_result("get_git_status", {{"workspaceId", "empty"}})["branchName"], "unknown");
  EXPECT_EQ(c->call_result("get_git_status", {{"workspaceId", "detached"}})["branchName"], "HEAD");
  EXPECT_EQ(c->call_result("get_git_status", {{"workspaceId", "sub"}})["branchName"], "unknown");
  EXPECT_EQ(c->call_error("get_git_status", {{"workspaceId", "badroot"}}), "Git root not found: missing");
  EXPECT_EQ(c->call_error("get_git_status", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(c->call_error("get_git_status", {{"workspaceId", 5}}), "missing or invalid `workspaceId`");
  // The folder exists but holds no repository, so the error that comes back carries libgit2's own
  // not-found code instead of a message of the daemon's.
  auto not_top = c->call_error("get_git_status", {{"workspaceId", "plain"}});
  EXPECT_NE(not_top.find("code=NotFound (-3)"), std::string::npos) << not_top;
}

TEST_F(GitReadE2e, WorkingTreeDiffsIncludeUntrackedContentAndBinaries) {
  ASSERT_NO_FATAL_FAILURE(need_status());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  Json r = c->call_result("get_git_diffs", {{"workspaceId", "status"}});
  std::map<std::string, Json> by_path;
  for (const auto& f : r) {
    EXPECT_FALSE(f["isImage"].get<bool>());
    // The image fields are present but null for files that are not images, so a client can read
    // them without testing for the key.
    for (const char* k : {"oldImageData", "newImageData", "oldImageMime", "newImageMime"}) EXPECT_TRUE(f[k].is_null());
    by_path[f["path"].get<std::string>()] = f;
  }
  // Asserted first because indexing the map with a missing path would add a null entry, and
  // reading its text would then throw instead of reporting the missing file.
  ASSERT_TRUE(by_path.count("untracked/deep/u.txt"));
  EXPECT_NE(by_path["untracked/deep/u.txt"]["diff"].get<std::string>().find("\n+u\n"), std::string::npos);
  EXPECT_NE(by_path["new.txt"]["diff"].get<std::string>().find("+new content"), std::string::npos);
  EXPECT_NE(by_path["a.txt"]["diff"].get<std::string>().find("+a3"), std::string::npos);  // staged and unstaged together
  // A file deleted from disk but not from the index still counts as a change against HEAD, with
  // its old line removed.
  EXPECT_NE(by_path["c.txt"]["diff"].get<std::string>().find("-c"), std::string::npos);
  EXPECT_TRUE(by_path.count("ren-old.txt") && by_path.count("ren-new.txt"));  // no rename detection
  // The conflicted file: its working-tree text, markers included, against HEAD.
  ASSERT_TRUE(by_path.count("conflict.txt"));
  const std::string conflict = by_path["conflict.txt"]["diff"].get<std::string>();
  EXPECT_NE(conflict.find("\n+<<<<<<< HEAD\n"), std::string::npos) << conflict;
  // A regular file's header would read "mode 100644", so "mode 0" can match just a side without a
  // real mode, which an unmerged index entry could produce.
  EXPECT_EQ(conflict.find("mode 0"), std::string::npos) << conflict;
  ASSERT_TRUE(by_path.count("bin.dat"));
  // A binary file is listed with its flag and an empty diff, so clients must look at isBinary
  // before they take an empty diff to mean no change.
  EXPECT_TRUE(by_path["bin.dat"]["isBinary"].get<bool>());
  EXPECT_EQ(by_path["bin.dat"]["diff"], "");

  // Without a commit there is no HEAD tree to compare with, so both files must show as new.
  // staged.txt comes once, although its index and disk contents differ.
  Json empty = c->call_result("get_git_diffs", {{"workspaceId", "empty"}});
  std::set<std::string> paths;
  for (const auto& f : empty) {
    paths.insert(f["path"].get<std::string>());
    EXPECT_NE(f["diff"].get<std::string>().find("new file mode"), std::string::npos);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"loose.txt", "staged.txt"}));
}

// An empty work-tree file (new, or a tracked file emptied) under every kind
// of text filter: the daemon answers the diff as without a filter, which is
// what git shows, and stays up.
TEST_F(GitReadE2e, EmptyFilesUnderATextFilterAreDiffedAsWithoutOne) {
  // The entry without a filter has to stay first, because its answer becomes the reference for the
  // others.
  const char* filters[] = {
      "",  // no filter: the reference answer
      "printf '* text=auto\\n' > .gitattributes",
      "git config core.autocrlf true",
      "git config core.autocrlf input",
      "printf '* text\\n' > .gitattributes",
      "printf '* text eol=lf\\n' > .gitattributes",
      "printf '* ident\\n' > .gitattributes",
  };
  auto c = client();
  Json reference;
  for (const char* filter : filters) {
    SCOPED_TRACE(filter);
    // The repository is rebuilt for each filter, so the filter is the one thing that differs
    // between two answers.
    fs::remove_all(filtered_);
    fs::create_directories(filtered_);
    // The shell's ":" keeps the command chain whole when there is no filter. The filter goes into
    // a commit of its own, so .gitattributes does not show up in the diff, and --allow-empty
    // covers the rounds that add no file. The diff then holds four files: emptied.txt, moded.sh,
    // new.txt and pkg/__init__.py.
    git_sh(filtered_, std::string("git init -q -b main . && ") + (*filter ? filter : ":") +
                          " && git add -A && git commit -q --allow-empty -m filter && "
                          "printf 'hello\\n' > emptied.txt && printf 'x\\n' > moded.sh && git add -A && "
                          "git commit -q -m base && : > emptied.txt && : > moded.sh && chmod +x moded.sh && "
                          ": > new.txt && mkdir -p pkg && : > pkg/__init__.py");
    // The flag covers the whole test, so this stops on a failed build and also after a mismatch
    // under an earlier filter.
    ASSERT_FALSE(HasFailure());
    Json diffs = c->call_result("get_git_diffs", {{"workspaceId", "filtered"}});
    if (reference.is_null()) {
      reference = diffs;
      std::map<std::string, std::string> texts;
      for (const auto& f : diffs) texts[f["path"].get<std::string>()] = f["diff"].get<std::string>();
      ASSERT_EQ(texts.size(), 4u) << diffs.dump();
      // For tracked files the reference is checked against git's own text, so the later
      // comparisons are not just the daemon agreeing with itself.
      EXPECT_EQ(texts["emptied.txt"], git_sh(filtered_, "git diff HEAD -- emptied.txt"));
      EXPECT_EQ(texts["moded.sh"], git_sh(filtered_, "git diff HEAD -- moded.sh"));
      // e69de29 is the abbreviated id of git's empty blob: a new empty file has this header and no
      // hunks.
      EXPECT_NE(texts["pkg/__init__.py"].find("new file mode 100644\nindex 0000000..e69de29\n"),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(diffs, reference);
  }
  EXPECT_EQ(c->call_result("ping"), (Json{{"ok", true}}));
}

// File names that are not UTF-8, or that git would quote: every command that
// lists changed files shows each one, the name decoded lossily (U+FFFD for each
// invalid byte), never dropped and never in git's quoted form.
TEST_F(GitReadE2e, OddFileNamesAreListedByEveryCommand) {
  // Built once per suite run (the suite's folder is new for each).
  if (!fs::exists(odd_ / ".git")) {
    // The file name holds the bytes FF and FE, which are never valid in UTF-8, and the second name
    // has double quotes, which git prints in quoted form. On main just the first file is changed
    // on disk. Between main and feature both differ, and so do they between the disk and feature.
    git_sh(odd_,
           "bad=$(printf 'bad\\377\\376name.txt')\n"
           "git init -q -b main .\n"
           "printf 'one\\n' > \"$bad\" && printf 'one\\n' > 'say \"hi\".txt'\n"
           "git add -A && git commit -q -m base\n"
           "git checkout -q -b feature\n"
           "printf 'two\\n' > \"$bad\" && printf 'two\\n' > 'say \"hi\".txt' && git commit -q -am feature\n"
           "git checkout -q main\n"
           "git branch \"$(printf 'br\\377\\376')\"\n"
           "printf 'three\\n' > \"$bad\"\n");
    ASSERT_FALSE(HasFailure()) << "building the odd names repository failed";
  }
  // Two invalid bytes give two replacement characters: each byte is replaced by itself, not the
  // run as a whole.
  const std::string bad = "bad\ufffd\ufffdname.txt";
  const std::string quoted = "say \"hi\".txt";
  auto paths = [](const Json& list) {
    std::set<std::string> out;
    for (const auto& f : list) out.insert(f.at("path").get<std::string>());
    return out;
  };
  struct Case {
    const char* method;
    Json params;
    // Replies have different shapes, so each case brings its own way to turn one into a set of
    // names that can be compared.
    std::function<std::set<std::string>(const Json&)> listed;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"get_git_status", Json::object(), [&](const Json& r) { return paths(r["files"]); }, {bad}},
      {"get_git_status", Json::object(), [&](const Json& r) { return paths(r["unstagedFiles"]); }, {bad}},
      {"get_git_diffs", Json::object(), paths, {bad}},
      {"get_git_branch_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", "feature"}}, paths,
       {bad, quoted}},
      {"get_git_worktree_diff_against_branch", {{"branch", "feature"}}, paths, {bad, quoted}},
      // A branch whose name is not UTF-8 is listed lossily.
      {"list_git_branches", Json::object(),
       [](const Json& r) {
         std::set<std::string> out;
         for (const auto& b : r["localBranches"]) out.insert(b.at("name").get<std::string>());
         return out;
       },
       {"br\ufffd\ufffd", "feature", "main"}},
      {"get_git_branch_file_diff_between_branches",
       {{"fromBranch", "main"}, {"toBranch", "feature"}, {"path", quoted}},
       [](const Json& r) {
         // The quoted header names the file: its diff is shown.
         std::set<std::string> out{r["path"].get<std::string>()};
         // Adds a name that is never expected, so a reply with the right path but without the
         // changed line still fails the comparison.
         if (r["diff"].get<std::string>().find("+two") == std::string::npos) out.insert("(no diff)");
         return out;
       },
       {quoted}},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    Json params = k.params;
    params["workspaceId"] = "odd";
    Json r = c->call_result(k.method, params);
    EXPECT_EQ(k.listed(r), k.expected) << r.dump();
  }
  // A current branch whose name is not UTF-8 is named lossily by both.
  git_sh(odd_, "git checkout -q \"$(printf 'br\\377\\376')\"");
  // The oddly named branch points at the same commit as main, so the checkout keeps the changed
  // file. Both replies are fetched before switching back, and checked afterwards, so a mismatch
  // does not leave the repository on this branch.
  const Json status = c->call_result("get_git_status", {{"workspaceId", "odd"}});
  const Json branches = c->call_result("list_git_branches", {{"workspaceId", "odd"}});
  git_sh(odd_, "git checkout -q main");
  EXPECT_EQ(status["branchName"], "br\ufffd\ufffd");
  EXPECT_EQ(branches["currentBranch"], "br\ufffd\ufffd");
}

// Every diff answers the same whatever the user's git configuration says
// about prefixes, colour or an external driver, and a name holding " b/" and
// spaces is read whole.
TEST_F(GitReadE2e, DiffsAnswerTheSameWhateverTheUsersGitConfiguration) {
  // In the header "diff --git a/a b/c d.txt b/a b/c d.txt" the text " b/" occurs three times, so a
  // reader that splits at the first or last one gets a wrong name.
  const std::string name = "a b/c d.txt";
  // Blank lines and more than one line of context around each change.
  git_sh(userconf_,
         "git init -q -b main . && mkdir 'a b' && printf 'one\\n\\nk1\\nk2\\nk3\\nk4\\nk5\\n\\nk6\\nk7\\nend\\n' > 'a b/c d.txt' && "
         "printf 'p\\n' > plain.txt && git add -A && git commit -q -m base && git checkout -q -b feature && "
         "sed -i -e 's/^one$/two/' -e 's/^end$/two end/' 'a b/c d.txt' && git commit -q -am feature && "
         "git checkout -q main && sed -i -e 's/^one$/three/' -e 's/^end$/three end/' 'a b/c d.txt'");
  ASSERT_FALSE(HasFailure());
  // Lies next to the repository and not inside it, so it does not appear as an untracked file in
  // the answers. Its output would be easy to spot in a diff.
  write_file(base_ / "external-diff", "#!/bin/sh\necho EXTERNAL DRIVER RAN\n", true);
  struct Call {
    const char* method;
    Json params;
  };
  // The checks below pick replies by position (0, 1, 2 and 4), so new calls belong at the end.
  const std::vector<Call> calls = {
      {"get_git_branch_file_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", "feature"}, {"path", name}}},
      {"get_git_worktree_file_diff_against_branch", {{"branch", "feature"}, {"path", name}}},
      {"get_git_file_full_diff", {{"path", name}}},
      {"get_git_diffs", Json::object()},
      {"get_git_commit_diff", {{"sha", "feature"}}},
      {"get_git_commit_details", {{"commitHash", "feature"}}},
      {"get_git_branch_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", "feature"}}},
      {"get_git_worktree_diff_against_branch", {{"branch", "feature"}}},
      {"get_git_status", Json::object()},
      {"get_git_branch_compare_commits", {{"targetBranch", "feature"}, {"currentBranch", "main"}}},
  };
  auto c = client();
  // Uses the raw call, so that an error counts as an answer and is compared too. The id is removed
  // because it belongs to the request and differs between rounds.
  auto answers = [&] {
    std::vector<Json> out;
    for (const auto& call : calls) {
      Json params = call.params;
      params["workspaceId"] = "userconf";
      Json reply = c->call(call.method, params);
      reply.erase("id");
      out.push_back(std::move(reply));
    }
    return out;
  };
  // The reference round, taken before any setting is made. The checks after it prove that these
  // answers hold the expected names and changes, since comparing equal but wrong answers would
  // show nothing.
  const auto plain = answers();
  const Json between = plain[0]["result"], against = plain[1]["result"];
  EXPECT_EQ(between["path"], name);
  EXPECT_NE(between["diff"].get<std::string>().find("+two"), std::string::npos) << between.dump();
  EXPECT_EQ(against["path"], name);
  EXPECT_NE(against["diff"].get<std::string>().find("+three"), std::string::npos) << against.dump();
  const std::string full = plain[2]["result"];
  EXPECT_EQ(full.find("diff --git a/a b/c d.txt b/a b/c d.txt\n"), 0u) << full;
  EXPECT_NE(full.find("+three"), std::string::npos) << full;
  EXPECT_EQ(plain[4]["result"][0]["path"], name) << plain[4].dump();

  // Each of these changes what a plain git diff prints: noprefix drops a/ and b/, mnemonicPrefix
  // uses letters such as i/ and w/, always-on colour adds escape codes, and context 1 shows fewer
  // lines around a change.
  const std::vector<std::string> settings = {
      "diff.noprefix true",
      "diff.mnemonicPrefix true",
      "diff.srcPrefix SRC/",
      "diff.dstPrefix DST/",
      "color.ui always",
      "color.diff always",
      "diff.external '" + (base_ / "external-diff").string() + "'",
      "diff.suppressBlankEmpty true",
      "diff.context 1",
      "diff.interHunkContext 10",
      "diff.algorithm histogram",
  };
  // One setting at a time, removed again before the next, so a mismatch points to the setting
  // named in the trace.
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    git_sh(userconf_, "git config " + setting);
    const auto configured = answers();
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(configured[i], plain[i]) << calls[i].method;
    // The key is the text before the first space: "diff.context 1" gives diff.context.
    git_sh(userconf_, "git config --unset " + setting.substr(0, setting.find(' ')));
  }
}

TEST_F(GitReadE2e, FullFileDiffFallsBackToUnstagedAndStaged) {
  ASSERT_NO_FATAL_FAILURE(need_status());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  std::string a = c->call_result("get_git_file_full_diff", {{"workspaceId", "status"}, {"path", "a.txt"}});
  // The path is the file's name as written: " a.txt " names another file.
  EXPECT_EQ(c->call_result("get_git_file_full_diff", {{"workspaceId", "status"}, {"path", " a.txt "}}), "");
  // The diff runs from HEAD straight to the disk, so it goes from a to a3, and the staged a2 is
  // not a step of its own.
  EXPECT_NE(a.find("-a\n"), std::string::npos);
  EXPECT_NE(a.find("+a3\n"), std::string::npos);
  // Without commits the HEAD diff fails: unstaged, a blank line, staged.
  std::string s = c->call_result("get_git_file_full_diff", {{"workspaceId", "empty"}, {"path", "staged.txt"}});
  // The first diff ends its last line, then comes the blank line, then the second header, so this
  // text marks where the two parts join.
  auto gap = s.find("\n\ndiff --git");
  ASSERT_NE(gap, std::string::npos) << s;
  // Before the gap is index to disk, which adds s2. After it is the staged part, which shows the
  // file as new because there is no commit to compare with.
  EXPECT_NE(s.substr(0, gap).find("+s2"), std::string::npos);
  EXPECT_NE(s.substr(gap).find("new file mode"), std::string::npos);
  // A folder that is no repository: git fails, and so does the call (an
  // empty diff would say the file has no changes).
  EXPECT_TRUE(c->call("get_git_file_full_diff", {{"workspaceId", "plain"}, {"path", "x"}}).contains("error"));
  // A path of nothing but spaces is refused, although spaces around a real name are kept as part
  // of it.
  EXPECT_EQ(c->call_error("get_git_file_full_diff", {{"workspaceId", "status"}, {"path", "  "}}), "path is required");
}

TEST_F(GitReadE2e, LogAndHistoryPages) {
  ASSERT_NO_FATAL_FAILURE(need_hist());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  Json log = c->call_result("get_git_log", {{"workspaceId", "hist"}});
  EXPECT_EQ(log["total"], 35);  // 30 + rename + 2 feature + main only + merge
  EXPECT_EQ(log["entries"][0]["summary"], "Merge feature");
  EXPECT_EQ(log["entries"][0]["sha"], rev("HEAD"));
  EXPECT_EQ(log["upstream"], nullptr);
  EXPECT_EQ(log.count("payloadBudget"), 0u);
  // In this method the total goes with the limit: 0 is raised to 1, and the total then reads 1,
  // not 35. The paged history further down keeps the full total.
  EXPECT_EQ(c->call_result("get_git_log", {{"workspaceId", "hist"}, {"limit", 0}})["total"], 1);
  EXPECT_EQ(c->call_result("get_git_log", {{"workspaceId", "hist"}, {"limit", 5}})["entries"].size(), 5u);
  // Without a commit there is nothing to walk, and the error carries libgit2's code for an unborn
  // branch.
  auto unborn = c->call_error("get_git_log", {{"workspaceId", "empty"}});
  EXPECT_NE(unborn.find("code=UnbornBranch (-9)"), std::string::npos) << unborn;

  // Topological order: no parent before any of its children.
  Json all = c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"limit", 500}});
  EXPECT_EQ(all["total"], 35);
  EXPECT_EQ(all["hasMore"], false);
  // Maps each id to its place in the reply. A parent missing from the reply would be read as place
  // 0, which is never greater than its child's, so the check below would fail for it too.
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < all["commits"].size(); ++i) position[all["commits"][i]["sha"]] = i;
  for (const auto& commit : all["commits"]) {
    EXPECT_EQ(commit["shortSha"], commit["sha"].get<std::string>().substr(0, 7));
    EXPECT_TRUE(commit["refs"].empty());
    for (const auto& p : commit["parents"]) EXPECT_GT(position[p.get<std::string>()], position[commit["sha"]]);
  }

  // The caller's snapshot id comes back trimmed. The page starts at the commit with index 10 of
  // the full list, which shows that paging keeps the order of the single large reply.
  Json page = c->call_result("get_git_commit_history",
                             {{"workspaceId", "hist"}, {"offset", 10}, {"limit", 10}, {"snapshotId", "  abc "}});
  EXPECT_EQ(page["snapshotId"], "abc");
  EXPECT_EQ(page["total"], 35);
  EXPECT_EQ(page["offset"], 10);
  EXPECT_EQ(page["hasMore"], true);
  ASSERT_EQ(page["commits"].size(), 10u);
  EXPECT_EQ(page["commits"][0]["sha"], all["commits"][10]["sha"]);
  // Both values are brought within bounds instead of being refused: offset 60000 becomes 50000 and
  // limit 1000 becomes 500. An offset past the end gives an empty page that still has the right
  // total.
  Json past = c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"offset", 60000}, {"limit", 1000}});
  EXPECT_EQ(past["offset"], 50000);
  EXPECT_EQ(past["limit"], 500);
  EXPECT_EQ(past["total"], 35);
  EXPECT_TRUE(past["commits"].empty());
  EXPECT_EQ(past["hasMore"], false);
  // No snapshot id was sent, so one is made up for the caller. 36 characters is the length of a
  // UUID in text form.
  EXPECT_EQ(past["snapshotId"].get<std::string>().size(), 36u);
  EXPECT_EQ(c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"limit", 0}})["commits"].size(), 1u);
  // A limit of the wrong type is not an error: the text "5" is ignored and the default of 100
  // applies.
  EXPECT_EQ(c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"limit", "5"}})["limit"], 100);

  // Filters: a query in any case, a short id, an author as name and address, dates inclusive.
  auto summaries = [&](std::initializer_list<std::pair<const char*, Json>> params) {
    Json p = Json::object();
    for (const auto& [k, v] : params) p[k] = v;
    p["workspaceId"] = "hist";
    p["limit"] = 500;
    std::vector<std::string> out;
    // The reply needs a name of its own. Looping directly over a member of the temporary would
    // leave the loop reading a destroyed object.
    const Json page_reply = c->call_result("get_git_commit_history", p);
    for (const auto& commit : page_reply["commits"]) out.push_back(commit["summary"]);
    return out;
  };
  EXPECT_EQ(summaries({{"query", "FIX"}}), std::vector<std::string>{"Fix the parser"});
  // On main the first parents run from the merge to "main only" to the rename commit, so HEAD~2 is
  // the rename.
  const std::string seven = rev("HEAD~2").substr(0, 7);
  auto by_id = summaries({{"query", seven}});
  ASSERT_EQ(by_id.size(), 1u);
  // The words may come in any order and any case, and all of them must match the author: ten
  // commits are Ann's.
  EXPECT_EQ(summaries({{"author", "smith ann"}}).size(), 10u);
  EXPECT_EQ(summaries({{"author", "ANN"}}).size(), 10u);
  // Both ends count: commit 5 is at exactly 1700000500 and commit 7 at exactly 1700000700, and
  // they come newest first.
  EXPECT_EQ(summaries({{"dateFrom", 1700000500}, {"dateTo", 1700000700}}),
            (std::vector<std::string>{"Fix the parser", "commit number 6", "commit number 5"}));
  // The same range in milliseconds. The extra 999 at the end must not push commit 7 out or let
  // another one in.
  EXPECT_EQ(summaries({{"dateFrom", 1700000500000}, {"dateTo", 1700000700999}}),
            (std::vector<std::string>{"Fix the parser", "commit number 6", "commit number 5"}));
  // Twelve digits still count as seconds, far in the future, so nothing matches. Read as
  // milliseconds, the value would lie in 2001 and every commit would match.
  EXPECT_TRUE(summaries({{"dateFrom", 999999999999}}).empty());

  // Start points.
  Json feature = c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"branch", " refs/heads/feature "}});
  EXPECT_EQ(feature["commits"][0]["summary"], "feature two");
  EXPECT_EQ(c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"branch", "feature"}})["total"],
            feature["total"]);
  // A remote-tracking ref is a valid start point as well. r2 was pushed from the clone and is not
  // on hist's own ab.
  EXPECT_EQ(c->call_result("get_git_commit_history", {{"workspaceId", "hist"}, {"branch", "refs/remotes/origin/ab"}})
                ["commits"][0]["summary"],
            "r2");
  EXPECT_EQ(c->call_error("get_git_commit_history", {{"workspaceId", "hist"}, {"branch", " nope "}}),
            "Branch or ref not found: nope");
  EXPECT_EQ(c->call_error("get_git_commit_history", {{"workspaceId", "empty"}}), "HEAD does not point to a commit");
}

TEST_F(GitReadE2e, CommitDetailsAndDiff) {
  ASSERT_NO_FATAL_FAILURE(need_hist());
  auto c = client();
  Json first = c->call_result("get_git_commit_details",
                              {{"workspaceId", "hist"}, {"commitHash", rev("HEAD~2").substr(0, 10)}});
  EXPECT_EQ(first["summary"], "Rename and CRLF");
  std::map<std::string, Json> files;
  for (const auto& f : first["files"]) files[f["path"].get<std::string>()] = f;
  // A commit's details do not pair up renames: f1.txt is deleted and renamed.txt added, with no
  // old path. crlf.txt is the third file.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["f1.txt"]["status"], "D");
  EXPECT_EQ(files["renamed.txt"]["status"], "A");
  EXPECT_TRUE(files["renamed.txt"]["oldPath"].is_null());
  EXPECT_EQ(files["crlf.txt"]["additions"], 2);
  // Lines as git prints them: a CRLF file's lines keep their carriage return.
  EXPECT_NE(files["crlf.txt"]["diff"].get<std::string>().find("+l1\r\n+l2\r"), std::string::npos);
  // One line in renamed.txt and two in crlf.txt are added, and the one line of f1.txt is removed.
  EXPECT_EQ(first["totalAdditions"], 3);
  EXPECT_EQ(first["totalDeletions"], 1);
  EXPECT_EQ(first["author"], "Test Author");
  EXPECT_EQ(first["committerEmail"], "committer@example.com");
  EXPECT_EQ(first["commitTime"], 1700003100);
  EXPECT_EQ(first["parents"].size(), 1u);

  // Even with a maximum of 0 one line of each diff is kept, so there is no line break in it.
  // lineCount still tells the full length, so a client can say how much was cut.
  Json cut = c->call_result("get_git_commit_details",
                            {{"workspaceId", "hist"}, {"commitHash", "HEAD~2"}, {"maxDiffLines", 0}});
  for (const auto& f : cut["files"]) {
    EXPECT_EQ(f["diff"].get<std::string>().find('\n'), std::string::npos);
    EXPECT_TRUE(f["truncated"].get<bool>());
    EXPECT_GT(f["lineCount"].get<uint64_t>(), 1u);
  }
  // The root commit adds its file against nothing; a merge shows its first-parent changes.
  Json first_commit = c->call_result("get_git_commit_details", {{"workspaceId", "hist"}, {"commitHash", rev("HEAD~32")}});
  ASSERT_EQ(first_commit["files"].size(), 1u);
  EXPECT_EQ(first_commit["files"][0]["status"], "A");
  EXPECT_TRUE(first_commit["parents"].empty());
  // Against its first parent the merge brings in just feat.txt. The files that main added by
  // itself were there before the merge.
  Json merge = c->call_result("get_git_commit_details", {{"workspaceId", "hist"}, {"commitHash", "main"}});
  ASSERT_EQ(merge["files"].size(), 1u);
  EXPECT_EQ(merge["files"][0]["path"], "feat.txt");
  EXPECT_EQ(merge["parents"].size(), 2u);
  Json with_binary = c->call_result("get_git_commit_details", {{"workspaceId", "hist"}, {"commitHash", "HEAD~1"}});
  for (const auto& f : with_binary["files"]) {
    const bool binary = f["path"] == "blob.bin";
    EXPECT_EQ(f["isBinary"], binary);
    if (binary) {
      // Compares the whole object, so a field that is added, dropped or filled for binary files
      // makes this fail.
      EXPECT_EQ(f, (Json{{"path", "blob.bin"}, {"oldPath", nullptr}, {"status", "A"}, {"additions", 0},
                         {"deletions", 0}, {"isBinary", true}, {"isImage", false}, {"diff", ""},
                         {"lineCount", 0}, {"truncated", false}}));
    }
  }
  Json binary_diff = c->call_result("get_git_commit_diff", {{"workspaceId", "hist"}, {"sha", "HEAD~1"}, {"path", "blob.bin"}});
  ASSERT_EQ(binary_diff.size(), 1u);
  EXPECT_EQ(binary_diff[0]["isBinary"], true);
  EXPECT_EQ(binary_diff[0]["diff"], "");
  EXPECT_EQ(c->call_error("get_git_commit_details", {{"workspaceId", "hist"}, {"commitHash", " "}}),
            "commit hash is required");
  // With both arguments bad, the workspace error comes back, so the workspace is looked up before
  // the hash is checked.
  EXPECT_EQ(c->call_error("get_git_commit_details", {{"workspaceId", "nope"}, {"commitHash", " "}}),
            "workspace not found");
  EXPECT_EQ(c->call_error("get_git_commit_details", {{"workspaceId", "hist"}}), "missing or invalid `commitHash`");

  Json diff = c->call_result("get_git_commit_diff", {{"workspaceId", "hist"}, {"sha", "HEAD~2"}});
  ASSERT_EQ(diff.size(), 3u);
  bool crlf_kept = false;
  for (const auto& f : diff) {
    if (f["path"] == "crlf.txt") crlf_kept = f["diff"].get<std::string>().find("+l1\r\n") != std::string::npos;
  }
  EXPECT_TRUE(crlf_kept);
  Json one = c->call_result("get_git_commit_diff",
                            {{"workspaceId", "hist"}, {"sha", "HEAD~2"}, {"path", "crlf.txt"}, {"contextLines", 0}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["status"], "A");
  // A path that the commit does not touch gives an empty list, not an error.
  EXPECT_TRUE(c->call_result("get_git_commit_diff", {{"workspaceId", "hist"}, {"sha", "HEAD~2"}, {"path", "zzz"}})
                  .empty());
  // Three context lines by default, none with contextLines 0.
  Json ctx3 = c->call_result("get_git_commit_diff", {{"workspaceId", "hist"}, {"sha", "feature"}, {"path", "feat.txt"}});
  Json ctx0 = c->call_result("get_git_commit_diff",
                             {{"workspaceId", "hist"}, {"sha", "feature"}, {"path", "feat.txt"}, {"contextLines", 0}});
  // A context line starts with a space, so the newline and space in the search text keep it from
  // matching the text that git may put after the second @@ of a hunk header.
  EXPECT_NE(ctx3[0]["diff"].get<std::string>().find("\n feature one"), std::string::npos);
  EXPECT_EQ(ctx0[0]["diff"].get<std::string>().find("\n feature one"), std::string::npos);
  EXPECT_EQ(c->call_error("get_git_commit_diff", {{"workspaceId", "hist"}, {"sha", ""}}), "sha is required");
}

TEST_F(GitReadE2e, BranchListing) {
  ASSERT_NO_FATAL_FAILURE(need_hist());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  Json r = c->call_result("list_git_branches", {{"workspaceId", "hist"}});
  EXPECT_EQ(r["repositoryState"], "git_repository");
  EXPECT_EQ(r.count("diagnostics"), 0u);
  EXPECT_EQ(r["currentBranch"], "main");
  // The script also creates origin/HEAD through set-head. It is a symbolic ref and no branch of
  // its own, so the expected remote list leaves it out.
  std::vector<std::string> local, remote;
  for (const auto& b : r["localBranches"]) local.push_back(b["name"]);
  for (const auto& b : r["remoteBranches"]) remote.push_back(b["name"]);
  EXPECT_EQ(local, (std::vector<std::string>{"ab", "feature", "main", "renamed-branch"}));
  EXPECT_EQ(remote, (std::vector<std::string>{"origin/ab", "origin/feature/x", "origin/main"}));
  for (const auto& b : r["localBranches"]) {
    EXPECT_EQ(b["isCurrent"], b["name"] == "main");
    EXPECT_EQ(b["headSha"], rev(b["name"].get<std::string>()));
    // The local ab has the commit "local" that origin/ab lacks, and origin/ab has r1 and r2 that
    // ab lacks.
    if (b["name"] == "ab") {
      EXPECT_EQ(b["upstream"], "origin/ab");
      EXPECT_EQ(b["ahead"], 1);
      EXPECT_EQ(b["behind"], 2);
    }
  }
  for (const auto& b : r["remoteBranches"]) {
    EXPECT_EQ(b["remote"], "origin");
    EXPECT_TRUE(b["isRemote"].get<bool>());
    EXPECT_TRUE(b["upstream"].is_null());
  }
  // Newest tip first.
  EXPECT_EQ(r["branches"][0]["name"], "ab");
  // Neighbouring pairs are enough to prove the order. Equal times are allowed, as several branches
  // can have tips from the same second.
  for (size_t i = 1; i < r["branches"].size(); ++i)
    EXPECT_GE(r["branches"][i - 1]["last_commit"].get<int64_t>(), r["branches"][i]["last_commit"].get<int64_t>());

  // A folder without a repository is an ordinary answer here, with empty lists and a reason, where
  // the status method returns an error for the same workspace.
  Json none = c->call_result("list_git_branches", {{"workspaceId", "plain"}});
  EXPECT_EQ(none, (Json{{"branches", Json::array()},
                        {"localBranches", Json::array()},
                        {"remoteBranches", Json::array()},
                        {"currentBranch", nullptr},
                        {"repositoryState", "not_git_repository"},
                        {"diagnostics",
                         {{"kind", "neutral_non_repository"},
                          {"reason", "missing_git_marker"},
                          {"workspaceId", "plain"},
                          {"pathKind", "workspace_path"}}}}));
  // A repository without commits has no branches yet, and its current branch is null, where status
  // says "unknown".
  Json empty = c->call_result("list_git_branches", {{"workspaceId", "empty"}});
  EXPECT_TRUE(empty["currentBranch"].is_null());
  EXPECT_TRUE(empty["localBranches"].empty());
}

TEST_F(GitReadE2e, BranchAndWorktreeDiffs) {
  ASSERT_NO_FATAL_FAILURE(need_hist());
  auto c = client();
  // Here a rename is detected: one entry with status R under the new name. Its diff is empty
  // because the content did not change. Commit details, in contrast, list a move as a deletion and
  // an addition.
  Json moved = c->call_result("get_git_branch_diff_between_branches",
                              {{"workspaceId", "hist"}, {"fromBranch", "main"}, {"toBranch", "renamed-branch"}});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["path"], "moved2.txt");
  EXPECT_EQ(moved[0]["status"], "R");
  EXPECT_EQ(moved[0]["diff"], "");
  // The two names are equal once trimmed, so the answer is known to be empty. The size of the log
  // before and after proves that no git was started for it.
  auto calls_before = read_git_log_calls(log_).size();
  EXPECT_TRUE(c->call_result("get_git_branch_diff_between_branches",
                             {{"workspaceId", "hist"}, {"fromBranch", " main"}, {"toBranch", "main "}})
                  .empty());
  EXPECT_EQ(read_git_log_calls(log_).size(), calls_before);  // no git run
  EXPECT_EQ(c->call_error("get_git_branch_diff_between_branches",
                          {{"workspaceId", "hist"}, {"fromBranch", " "}, {"toBranch", "main"}}),
            "Branch name cannot be empty.");
  auto unknown = c->call_error("get_git_branch_diff_between_branches",
                               {{"workspaceId", "hist"}, {"fromBranch", "main"}, {"toBranch", "no-such"}});
  EXPECT_NE(unknown.find("no-such"), std::string::npos) << unknown;

  // The rename and crlf.txt come from before feature branched off, and feat.txt arrived with the
  // merge, so just the two files of the "main only" commit differ.
  Json wt = c->call_result("get_git_worktree_diff_against_branch", {{"workspaceId", "hist"}, {"branch", "feature"}});
  std::set<std::string> paths;
  for (const auto& f : wt) paths.insert(f["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"blob.bin", "main-only.txt"}));

  Json file = c->call_result("get_git_branch_file_diff_between_branches",
                             {{"workspaceId", "hist"}, {"fromBranch", "feature"}, {"toBranch", "main"},
                              {"path", "main-only.txt"}});
  EXPECT_EQ(file["path"], "main-only.txt");
  EXPECT_EQ(file["status"], "A");
  EXPECT_NE(file["diff"].get<std::string>().find("+main only"), std::string::npos);
  // Backslashes in the path become slashes. A path without changes, even one that does not exist,
  // gives a complete object with status M and an empty diff.
  Json same = c->call_result("get_git_worktree_file_diff_against_branch",
                             {{"workspaceId", "hist"}, {"branch", "main"}, {"path", "dir\\x.txt"}});
  EXPECT_EQ(same, (Json{{"path", "dir/x.txt"}, {"status", "M"}, {"diff", ""}, {"isBinary", false},
                        {"isImage", false}, {"oldImageData", nullptr}, {"newImageData", nullptr},
                        {"oldImageMime", nullptr}, {"newImageMime", nullptr}}));
  EXPECT_EQ(c->call_error("get_git_worktree_file_diff_against_branch",
                          {{"workspaceId", "hist"}, {"branch", "main"}, {"path", " "}}),
            "Invalid branch or path.");
}

TEST_F(GitReadE2e, RootScan) {
  ASSERT_NO_FATAL_FAILURE(need_roots());
  ASSERT_NO_FATAL_FAILURE(need_small_repos());
  auto c = client();
  // The workspace is a repository itself but is not listed, nor are the ignored folder, the
  // passed-over names and the link to a/b. linked counts although its .git file leads nowhere, so
  // the scan looks for the marker and does not open the repository.
  EXPECT_EQ(c->call_result("list_git_roots", {{"workspaceId", "roots"}}),
            (Json{".cache/r", "a/b", "linked", "release-artifact/x"}));
  // A larger depth adds the two deep repositories. a/b/c/d also shows that the scan goes on below
  // a repository it has already found.
  EXPECT_EQ(c->call_result("list_git_roots", {{"workspaceId", "roots"}, {"depth", 9}}),
            (Json{".cache/r", "a/b", "a/b/c/d", "linked", "nested/deep/one/two/three/r", "release-artifact/x"}));
  // Depth 0 covers the direct children of the workspace, where linked is the one with a marker. A
  // negative depth counts as not given.
  EXPECT_EQ(c->call_result("list_git_roots", {{"workspaceId", "roots"}, {"depth", 0}}), (Json{"linked"}));
  EXPECT_EQ(c->call_result("list_git_roots", {{"workspaceId", "roots"}, {"depth", -1}}),
            c->call_result("list_git_roots", {{"workspaceId", "roots"}}));
  EXPECT_EQ(c->call_result("list_git_roots", {{"workspaceId", "detached"}}), Json::array());
  EXPECT_EQ(c->call_error("list_git_roots", {{"workspaceId", "nope"}}), "workspace not found");
}

// Every reading method on a repository whose configuration and attributes
// name a spy program: each answers, and the spy never runs.
TEST_F(GitReadE2e, ReadsNeverRunTheRepositorysPrograms) {
  need_spy();
  auto c = client();
  struct Call {
    const char* method;
    Json params;
  };
  const std::vector<Call> calls = {
      {"get_git_status", Json::object()},
      {"get_git_diffs", Json::object()},
      {"get_git_file_full_diff", {{"path", "a.txt"}}},
      {"get_git_log", Json::object()},
      {"list_git_branches", Json::object()},
      {"get_git_commit_history", {{"branch", "signed"}}},
      {"get_git_commit_details", {{"commitHash", "signed"}}},
      {"get_git_commit_diff", {{"sha", "feature"}}},
      {"get_git_branch_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", "feature"}}},
      {"get_git_worktree_diff_against_branch", {{"branch", "feature"}}},
      {"get_git_branch_file_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", "feature"}, {"path", "f.txt"}}},
      {"get_git_worktree_file_diff_against_branch", {{"branch", "feature"}, {"path", "a.txt"}}},
      {"get_git_branch_compare_commits", {{"targetBranch", "signed"}, {"currentBranch", "feature"}}},
      {"list_git_roots", Json::object()},
  };
  for (const auto& call : calls) {
    std::error_code ec;
    // The overload with an error code is used because the marker is normally absent. Removing it
    // before each call ties a new marker to the one method just called.
    fs::remove(spy_marker(), ec);
    Json params = call.params;
    params["workspaceId"] = "spy";
    Json reply = c->call(call.method, params);
    // An error would also leave the spy silent, so each call has to return a result for the marker
    // check to mean anything.
    EXPECT_TRUE(reply.contains("result")) << call.method << ": " << reply.dump();
    EXPECT_FALSE(fs::exists(spy_marker())) << call.method << " ran: " << read_file(spy_marker());
  }
  // The answers still show the changes.
  EXPECT_NE(c->call_result("get_git_file_full_diff", {{"workspaceId", "spy"}, {"path", "a.txt"}})
                .get<std::string>()
                .find("+a2"),
            std::string::npos);
  Json wt = c->call_result("get_git_worktree_file_diff_against_branch",
                           {{"workspaceId", "spy"}, {"branch", "feature"}, {"path", "a.txt"}});
  EXPECT_NE(wt["diff"].get<std::string>().find("+a2"), std::string::npos) << wt.dump();
  // signed and feature each have one commit on top of main, so exactly one commit is on the target
  // alone.
  Json compare = c->call_result("get_git_branch_compare_commits",
                                {{"workspaceId", "spy"}, {"targetBranch", "signed"}, {"currentBranch", "feature"}});
  EXPECT_EQ(compare["targetOnlyCommits"].size(), 1u) << compare.dump();
  // The spy is live: git run as the user runs it would start it.
  git_sh(spy_,
         "git diff HEAD >/dev/null 2>&1; git diff --no-ext-diff HEAD >/dev/null 2>&1; "
         "git log -1 signed >/dev/null 2>&1; true");
  ASSERT_TRUE(fs::exists(spy_marker()));
  const std::string ran = read_file(spy_marker());
  // Two diffs are needed above because an external command takes the place of textconv, which runs
  // once external diffs are off. gpg.program is set without a role word, so its run is recognised
  // by the --verify that git passes.
  for (const char* role : {"external", "command", "textconv", "fsmonitor", "clean", "--verify"}) {
    EXPECT_NE(ran.find(role), std::string::npos) << role << " in " << ran;
  }
}

// Hostile values as branch, ref, commit and path: every method answers, no
// such value reaches git before "--", and nothing is created.
TEST_F(GitReadE2e, HostileValuesNeverBecomeOptions) {
  ASSERT_NO_FATAL_FAILURE(need_hist());
  auto c = client();
  const fs::path marker_dir = base_ / "markers";
  fs::create_directories(marker_dir);
  // Each value has the form of a git option and names its own file in the marker folder, so a run
  // that acted on one would leave that file as evidence.
  const std::vector<std::string> hostile = {
      "--upload-pack=touch " + (marker_dir / "upload").string(),
      "--output=" + (marker_dir / "output").string(),
      "--exec=touch " + (marker_dir / "exec").string(),
      "-c core.sshCommand=touch " + (marker_dir / "ssh").string(),
      "-ccore.pager=touch " + (marker_dir / "pager").string(),
  };
  const std::string ws = "hist";
  // The log is shared by the whole suite, so the runs of earlier tests are counted here and left
  // out of the inspection.
  const auto calls_before = read_git_log_calls(log_).size();
  for (const auto& v : hostile) {
    struct Call {
      const char* method;
      Json params;
    };
    // Puts the value into each branch, commit and path argument in turn while the others stay
    // valid, so a call is not refused early because of another argument.
    const std::vector<Call> calls = {
        {"get_git_branch_diff_between_branches", {{"fromBranch", v}, {"toBranch", "main"}}},
        {"get_git_branch_diff_between_branches", {{"fromBranch", "main"}, {"toBranch", v}}},
        {"get_git_worktree_diff_against_branch", {{"branch", v}}},
        {"get_git_branch_file_diff_between_branches", {{"fromBranch", v}, {"toBranch", "main"}, {"path", "f3.txt"}}},
        {"get_git_branch_file_diff_between_branches", {{"fromBranch", "feature"}, {"toBranch", "main"}, {"path", v}}},
        {"get_git_worktree_file_diff_against_branch", {{"branch", v}, {"path", "f3.txt"}}},
        {"get_git_worktree_file_diff_against_branch", {{"branch", "feature"}, {"path", v}}},
        {"get_git_file_full_diff", {{"path", v}}},
        {"get_git_commit_history", {{"branch", v}}},
        {"get_git_commit_details", {{"commitHash", v}}},
        {"get_git_commit_diff", {{"sha", v}}},
        {"get_git_commit_diff", {{"sha", "HEAD"}, {"path", v}}},
    };
    for (const auto& call : calls) {
      Json params = call.params;
      params["workspaceId"] = ws;
      auto reply = c->call(call.method, params);
      // Either kind of reply will do here: a value can be refused, or used as a path that matches
      // nothing. What counts is that the daemon answers and that an error has a message.
      ASSERT_TRUE(reply.contains("result") || reply.contains("error")) << call.method;
      if (reply.contains("error")) {
        EXPECT_FALSE(reply["error"]["message"].get<std::string>().empty());
      }
    }
    EXPECT_EQ(c->call_error("get_git_branch_diff_between_branches",
                            {{"workspaceId", ws}, {"fromBranch", v}, {"toBranch", "main"}}),
              "Invalid branch name: " + v);
    EXPECT_EQ(c->call_error("get_git_worktree_file_diff_against_branch",
                            {{"workspaceId", ws}, {"branch", v}, {"path", "x"}}),
              "Invalid branch or path.");
  }
  // Every git run: no hostile value before "--".
  auto calls = read_git_log_calls(log_);
  // Without at least one new git run the loop below would pass without checking anything.
  ASSERT_GT(calls.size(), calls_before);
  for (size_t i = calls_before; i < calls.size(); ++i) {
    const auto& argv = calls[i];
    // If a command line has no "--", find returns the end, and all of its arguments are checked.
    auto dashdash = std::find(argv.begin(), argv.end(), "--");
    for (auto it = argv.begin(); it != dashdash; ++it) {
      // This compares whole arguments. A value joined to other text is caught by the list below if
      // the result still begins with a dash.
      for (const auto& v : hostile) EXPECT_NE(*it, v) << "git argv " << i;
      // Options the daemon is known to pass. Any other argument before "--" that begins with a
      // dash fails, so a new option in the daemon's git commands has to be added here. The
      // --config-env form is matched by its start because the filter's name follows.
      static const std::set<std::string> daemon_options = {
          "--name-status", "--find-renames", "--no-color",   "--cached", "--literal-pathspecs",
          "-c",            "--no-ext-diff",  "--no-textconv", "-z",       "--get-regexp", "--ignore-submodules=dirty",
          "--src-prefix=a/", "--dst-prefix=b/", "--unmerged"};
      EXPECT_TRUE(it->rfind("-", 0) != 0 || daemon_options.count(*it) || it->rfind("--config-env=filter.", 0) == 0)
          << *it;
    }
  }
  EXPECT_TRUE(fs::is_empty(marker_dir));
  // Also shows that no call left a file or a change in the repository itself, where a relative
  // output path would have ended up.
  EXPECT_EQ(git_sh(hist_, "git status --porcelain"), "");
}

}  // namespace

namespace {

// A git configuration file that is a FIFO, in the user's place or included
// from there, is skipped by every git method (libgit2 and git alike), which
// answer as without it; a repository's own configuration as a FIFO is an
// error, not a hang.
TEST(GitConfigSourcesE2e, ConfigurationFifosAreSkippedOrRefusedNeverWaitedOn) {
  TempDir files("velto-git-fifo-e2e");
  const fs::path base = fs::canonical(files.path());
  const fs::path repo = base / "repo", xdg = base / "xdg";
  fs::create_directories(repo);
  fs::create_directories(xdg / "git");
  git_sh(repo, "git init -q -b main . && printf 'a\\n' > a.txt && git add a.txt && git commit -q -m one && "
               "printf 'b\\n' >> a.txt && printf 'n\\n' > new.txt");
  ASSERT_FALSE(::testing::Test::HasFailure());
  DaemonConfig cfg;
  cfg.env["XDG_CONFIG_HOME"] = xdg.string();
  cfg.data_files["workspaces.json"] = Json::array({workspace_json("w", repo)}).dump(2);
  auto d = Daemon::start(cfg);
  const fs::path home = d->home();
  auto c = d->connect();
  c->auth();
  const std::pair<const char*, Json> reads[] = {
      {"get_git_status", Json::object()},
      {"get_git_diffs", Json::object()},
      {"list_git_branches", Json::object()},
      {"get_git_log", Json::object()},
      {"get_git_file_full_diff", {{"path", "a.txt"}}},
  };
  auto answers = [&] {
    std::vector<Json> out;
    for (const auto& [method, params] : reads) {
      Json p = params;
      p["workspaceId"] = "w";
      Json reply = c->call(method, p);
      reply.erase("id");
      out.push_back(std::move(reply));
    }
    return out;
  };
  // Taken before any configuration file exists. These must be results: if the calls failed in the
  // same way both times, the comparisons below would pass without proving anything.
  const auto plain = answers();
  for (const auto& a : plain) ASSERT_TRUE(a.contains("result")) << a.dump();

  const fs::path fifo = base / "config-fifo";
  // Opening a FIFO for reading waits until someone opens it for writing. Nothing here ever does,
  // so code that simply opened it would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path file;         // written before the calls, removed after
    std::string content;   // "" makes `file` a link to the FIFO
  } cases[] = {
      {"~/.gitconfig", home / ".gitconfig", ""},
      {"$XDG_CONFIG_HOME/git/config", xdg / "git" / "config", ""},
      {"an include in ~/.gitconfig", home / ".gitconfig", "[include]\n\tpath = " + fifo.string() + "\n"},
      {"an includeIf in the XDG file", xdg / "git" / "config",
       "[user]\n\tname = n\n[includeIf \"gitdir:/\"]\n\tpath = ../../config-fifo\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.content.empty()) fs::create_symlink(fifo, tc.file);
    else write_file(tc.file, tc.content);
    EXPECT_EQ(answers(), plain);
    // Staging is tried as well because it writes to the repository. The reset then takes new.txt
    // out of the index again, so the next case starts from the state of the reference answers.
    Json staged = c->call("stage_git_file", {{"workspaceId", "w"}, {"path", "new.txt"}});
    EXPECT_TRUE(staged.contains("result")) << staged.dump();
    git_sh(repo, "git reset -q");
    // Removes the link itself, not the FIFO it points to, which the later cases still need.
    fs::remove(tc.file);
  }
  // The repository's own configuration cannot be skipped: an error answers.
  fs::rename(repo / ".git" / "config", base / "config-saved");
  // The user's files are back to normal by now, so an error from here on comes from the
  // repository's own configuration.
  fs::create_symlink(fifo, repo / ".git" / "config");
  for (const auto& [method, params] : reads) {
    SCOPED_TRACE(method);
    Json p = params;
    p["workspaceId"] = "w";
    Json reply = c->call(method, p);
    // A method may still return a result here. If it returns an error, the message has to name the
    // cause.
    if (reply.contains("error")) {
      EXPECT_NE(reply["error"]["message"].get<std::string>().find("not a regular file"), std::string::npos)
          << reply.dump();
    }
  }
  // Shows that the daemon still serves this connection after all the calls on the blocked
  // configuration.
  EXPECT_EQ(c->call_result("ping"), (Json{{"ok", true}}));
}

}  // namespace
