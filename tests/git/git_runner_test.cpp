// The git runner: executable search, the children's search path, outcomes of
// runs, limits, and the repository queries against real repositories.

#include "git/bounded_command.hpp"
#include "git/git_args.hpp"
#include "git/git_runner.hpp"
#include "git_test_support.hpp"
#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using velto::git_testing::git_init_repo;
using velto::git_testing::git_sh;
using velto::git_testing::run_git_async;
using velto::git_testing::write_text_file;
using velto::testing::TempDir;
namespace git = velto::git;

// Sets PATH for one test and puts the old value back afterwards.
class RunnerPathGuard {
 public:
  // The old value is read in the initialiser, before the body changes PATH. Passing std::nullopt
  // removes the variable, which is not the same as setting it to an empty string.
  explicit RunnerPathGuard(std::optional<std::string> value) : old_(velto::platform::env_get("PATH")) {
    if (value) velto::platform::env_set("PATH", *value);
    else velto::platform::env_unset("PATH");
  }
  // Running in the destructor restores PATH even when a failed ASSERT returns early from the test.
  ~RunnerPathGuard() {
    if (old_) velto::platform::env_set("PATH", *old_);
    else velto::platform::env_unset("PATH");
  }

 private:
  // Empty when PATH was not set at all, so the destructor unsets it again instead of leaving an
  // empty value.
  std::optional<std::string> old_;
};

// The execute bits matter as much as the content, since the search passes over files that lack
// them.
void write_runner_script(const fs::path& p, const std::string& body) {
  write_text_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

TEST(GitRunnerSearch, FindsExecutableFilesOnlyInPathOrder) {
  TempDir tmp;
  fs::create_directories(tmp / "a/git");  // a folder named git does not count
  write_text_file(tmp / "b/git", "not executable");
  write_runner_script(tmp / "c/git", "exit 0\n");
  write_runner_script(tmp / "d/git", "exit 0\n");
  // Folders a and b each hold something named git that must be skipped, and c and d both hold a
  // usable one. The answer c/git therefore shows both the filtering and that the earlier entry
  // wins.
  RunnerPathGuard path((tmp / "a").string() + ":" + (tmp / "b").string() + ":" + (tmp / "c").string() + ":" +
                       (tmp / "d").string());
  EXPECT_EQ(git::find_on_search_path("git"), tmp / "c/git");
  auto exe = git::resolve_git_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, tmp / "c/git");
}

TEST(GitRunnerSearch, NoPathFallsBackToFixedPlaces) {
  RunnerPathGuard path(std::nullopt);
  EXPECT_FALSE(git::find_on_search_path("git"));
  auto exe = git::resolve_git_executable();
  // The expected result depends on the machine: /usr/bin/git is tried first, and the error naming
  // both places is expected only when neither file exists.
  if (fs::exists("/usr/bin/git")) {
    ASSERT_TRUE(exe);
    EXPECT_EQ(*exe, fs::path("/usr/bin/git"));
  } else if (!fs::exists("/usr/local/bin/git")) {
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error(),
              "Git not found. Install Git or ensure it is on PATH. Tried: /usr/bin/git, /usr/local/bin/git");
  }
  // With no PATH to extend, the result is the bare folder, without a leading colon that would add
  // an empty entry.
  EXPECT_EQ(git::git_command_path_env(), "/usr/bin");
}

// Entries are compared as paths, so a trailing or doubled slash still counts as /usr/bin, but case
// matters: /USR/bin gets /usr/bin appended. Existing text is kept as written, not normalised.
TEST(GitRunnerSearch, ChildPathAddsUsrBinOnce) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/opt/x:/usr/bin", "/opt/x:/usr/bin"},
      {"/opt/x:/usr/bin/", "/opt/x:/usr/bin/"},
      {"/usr//bin:/opt/x", "/usr//bin:/opt/x"},
      {"/opt/x:/USR/bin", "/opt/x:/USR/bin:/usr/bin"},
      {"/opt/x", "/opt/x:/usr/bin"},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each case starts from the original PATH and not from the
    // previous case's.
    RunnerPathGuard path(std::string(c.path));
    EXPECT_EQ(git::git_command_path_env(), c.expected) << c.path;
  }
}

TEST(GitRunnerOutcome, FailureDetailPrefersStderrThenStdoutThenFallback) {
  EXPECT_EQ(git::command_failure_detail(" out \n", "  err\n", "F"), "err");
  // Stderr holding only whitespace counts as empty, which lets stdout supply the message.
  EXPECT_EQ(git::command_failure_detail(" out \n", " \n\t", "F"), "out");
  EXPECT_EQ(git::command_failure_detail("", "", "Git command failed."), "Git command failed.");
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD, so the
  // message stays valid text.
  EXPECT_EQ(git::command_failure_detail("", "bad \xff byte", "F"), "bad \xEF\xBF\xBD byte");
}

// A stand-in `git` first on PATH shows how the runner starts its children.
class GitRunnerFakeGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first argument picks the behaviour, so a test chooses an outcome by the subcommand it
    // runs. In the killed case the shell sends SIGKILL to itself, ending by signal without an exit
    // code.
    write_runner_script(tmp_ / "bin/git", R"SH(case "$1" in
  env) printf 'prompt=%s\n' "$GIT_TERMINAL_PROMPT"; printf 'stdin=%s\n' "$(cat)"; printf 'path=%s\n' "$PATH" ;;
  empty) exit 0 ;;
  fail-silent) exit 3 ;;
  fail-stdout) echo '  only stdout  '; exit 1 ;;
  exit1) printf 'raw\n'; exit 1 ;;
  exit2) echo 'two' >&2; exit 2 ;;
  badutf8) printf 'a\377b\n' ;;
  killed) kill -9 $$ ;;
  sleep) sleep 30 ;;
  flood) head -c 5000000 /dev/zero ;;
  args) for a in "$@"; do printf '[%s]' "$a"; done ;;
esac
)SH");
    // The fake folder comes first so that its git wins, and the rest of PATH stays because the
    // script itself needs cat, sleep and head.
    path_.emplace((tmp_ / "bin").string() + ":" + velto::platform::env_get("PATH").value_or("/usr/bin:/bin"));
  }
  TempDir tmp_;
  // Optional because the guard can only be built once SetUp has written the script. Declared after
  // tmp_, it is destroyed first, so PATH is restored before the folder object goes away.
  std::optional<RunnerPathGuard> path_;
};

TEST_F(GitRunnerFakeGit, ChildGetsNoPromptNullStdinAndItsPath) {
  auto out = run_git_async(git::run_git_command(tmp_.path(), {"env"}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("prompt=0\n"), std::string::npos) << *out;
  // The script's cat returns only at end of input, so an empty value shows that stdin was at its
  // end from the start. An inherited terminal would leave the child waiting.
  EXPECT_NE(out->find("stdin=\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("path=" + git::git_command_path_env()), std::string::npos) << *out;
}

TEST_F(GitRunnerFakeGit, OutcomesOfTextAndByteRuns) {
  // The same script goes through both runners because their rules differ. The text run trims and
  // repairs its output and fails on exit code 1; the byte run returns output untouched and accepts
  // exit code 1, but fails on 2.
  auto text = [&](const char* a) { return run_git_async(git::run_git_command(tmp_.path(), {a})); };
  auto bytes = [&](const char* a) { return run_git_async(git::run_git_command_bytes(tmp_.path(), {a})); };
  auto empty = text("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(text("fail-silent").error(), "Git command failed.");
  EXPECT_EQ(text("fail-stdout").error(), "only stdout");
  // The literal is split because a hex escape takes in every hex digit that follows, and b would
  // be read as part of \xBD.
  EXPECT_EQ(*text("badutf8"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text("killed").error(), "Git command failed.");  // a signal is a failure
  EXPECT_EQ(*bytes("exit1"), "raw\n");
  EXPECT_EQ(bytes("exit2").error(), "two");
  // Arguments reach the child one by one with no shell between: "a b" stays a single argument and
  // $(x) is not expanded.
  auto args = run_git_async(git::run_git_owned_args(tmp_.path(), {"args", "a b", "--end-of-options", "$(x)"}));
  EXPECT_EQ(*args, "[args][a b][--end-of-options][$(x)]");
}

TEST_F(GitRunnerFakeGit, LimitsEndTheChild) {
  // The output cap is 1 << 20, or 1048576 bytes, far more than the sleep case writes, so only the
  // 300 ms limit can end this run.
  git::RunLimits quick{std::chrono::milliseconds(300), 1 << 20};
  auto start = std::chrono::steady_clock::now();
  auto slow = run_git_async(git::run_git_command(tmp_.path(), {"sleep"}, quick));
  // The child would sleep for 30 seconds, so returning in under 20 shows that the runner did not
  // wait for it to finish. The wide margin allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "Failed to run git: timed out after 300 ms");
  // Only the size cap may end the flood, however slow the machine is.
  git::RunLimits capped{std::chrono::seconds(60), 1 << 20};
  // The script writes 5000000 bytes against a cap of 1048576.
  auto flood = run_git_async(git::run_git_command_bytes(tmp_.path(), {"flood"}, capped));
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error(), "Failed to run git: output exceeded 1048576 bytes");
}

TEST(GitRunnerBounded, CapsOutputAndReportsLimits) {
  TempDir tmp;
  velto::platform::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "head -c 100000 /dev/zero; echo done >&2"};
  // Here reaching the cap is not an error: the call still yields a result, with output_too_large
  // set and success() false. The 1000 bytes cover stdout and stderr together, as the sum below
  // checks.
  auto out = run_git_async(git::run_bounded(cmd, git::RunLimits{std::chrono::seconds(30), 1000, nullptr}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->output_too_large);
  EXPECT_FALSE(out->success());
  EXPECT_LE(out->out.size() + out->err.size(), 1000u);

  velto::platform::Command ok_cmd;
  ok_cmd.program = "sh";
  ok_cmd.args = {"-c", "cat; echo fine"};
  // The input must be written and then closed, as cat ends only at end of input; "fine" is echoed
  // after that, giving "in:fine\n".
  ok_cmd.input = "in:";
  auto ok = run_git_async(git::run_bounded(ok_cmd, git::kGhRunLimits));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->out, "in:fine\n");

  velto::platform::Command missing;
  // A program that cannot be started yields an error and no result, unlike one that starts and
  // then fails.
  missing.program = (tmp / "nothing-here").string();
  EXPECT_FALSE(run_git_async(git::run_bounded(missing, git::kGhRunLimits)));
}

// The queries against a real repository with a bare remote.
class GitRunnerQueries : public ::testing::Test {
 protected:
  // The bare remote has to exist before the push. The branch feature is created after it and never
  // pushed, so it exists only locally, which lets the queries tell local branches from remote
  // ones.
  void SetUp() override {
    git_sh(tmp_.path(), "git init -q --bare -b main remote.git");
    git_init_repo(repo_);
    write_text_file(repo_ / "a.txt", "a\n");
    git_sh(repo_, "git add a.txt && git commit -q -m one && git remote add origin ../remote.git && "
                  "git push -q origin main && git branch feature");
  }
  TempDir tmp_;
  // Its initialiser uses tmp_, so it must stay declared after it.
  fs::path repo_ = tmp_ / "repo";
};

TEST_F(GitRunnerQueries, AnswerAboutBranchesAndRemotes) {
  git_sh(repo_, "git remote add second ../remote.git");
  auto remotes = run_git_async(git::list_git_remotes(repo_));
  ASSERT_TRUE(remotes) << remotes.error();
  EXPECT_EQ(*remotes, (std::vector<std::string>{"origin", "second"}));

  EXPECT_TRUE(*run_git_async(git::git_branch_exists(repo_, "feature")));
  EXPECT_FALSE(*run_git_async(git::git_branch_exists(repo_, "nope")));
  EXPECT_TRUE(*run_git_async(git::git_remote_exists(repo_, "origin")));
  EXPECT_FALSE(*run_git_async(git::git_remote_exists(repo_, "nope")));
  // An option-like name simply gets the answer "no such remote" here, whereas remote_branch_exists
  // below reports an error for one.
  EXPECT_FALSE(*run_git_async(git::git_remote_exists(repo_, "--help")));
  // The push in SetUp created the local ref origin/main, and that is what makes this true.
  EXPECT_TRUE(*run_git_async(git::remote_tracking_branch_exists(repo_, "origin", "main")));
  EXPECT_FALSE(*run_git_async(git::remote_tracking_branch_exists(repo_, "origin", "feature")));
  EXPECT_TRUE(*run_git_async(git::remote_branch_exists(repo_, "origin", "main")));
  EXPECT_FALSE(*run_git_async(git::remote_branch_exists(repo_, "origin", "feature")));

  git_sh(repo_, "git remote add broken ../missing.git");
  // A remote that cannot be reached must give an error and not false, so that callers can tell
  // "branch absent" from "could not ask".
  auto broken = run_git_async(git::remote_branch_exists(repo_, "broken", "main"));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("missing.git"), std::string::npos) << broken.error();

  // Git would read this value as an option naming a command to run. The file x would be the trace
  // of that command, so its absence shows that it never ran.
  auto hostile = run_git_async(git::remote_branch_exists(repo_, "--upload-pack=touch " + (tmp_ / "x").string(), "m"));
  ASSERT_FALSE(hostile);
  // Calling rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(hostile.error().rfind("Invalid remote name: --upload-pack=", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp_ / "x"));
}

TEST_F(GitRunnerQueries, RunsInTheRepositoryAndTrims) {
  auto head = run_git_async(git::run_git_command(repo_, {"rev-parse", "--abbrev-ref", "HEAD"}));
  ASSERT_TRUE(head);
  // Git ends the name with a newline, which the text run trims.
  EXPECT_EQ(*head, "main");
  // The working folder does not exist, so the failure comes from starting the child and carries
  // the runner's own prefix rather than git's stderr.
  auto bad = run_git_async(git::run_git_command(tmp_ / "nowhere", {"status"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to run git: ", 0), 0u) << bad.error();
}

TEST(GitArgs, NormalisingHelpers) {
  using git::non_empty_trimmed;
  EXPECT_EQ(non_empty_trimmed(std::nullopt), std::nullopt);
  // The no-break space, two bytes in UTF-8, is trimmed like ASCII whitespace.
  EXPECT_EQ(non_empty_trimmed(std::string(" \t\u00a0")), std::nullopt);
  EXPECT_EQ(non_empty_trimmed(std::string(" x y ")), "x y");
  // Trimming happens both before and after the prefix is removed: "refs/heads/ y " ends as "y".
  // The prefix is removed repeatedly, so a doubled one leaves just "x", and origin/main, which
  // lacks it, is unchanged.
  struct Case {
    const char* in;
    const char* out;
  } strip[] = {{" refs/heads/main ", "main"},
               {"refs/heads/refs/heads/x", "x"},
               {"refs/heads/", ""},
               {"origin/main", "origin/main"},
               {"refs/heads/ y ", "y"}};
  for (const auto& c : strip) EXPECT_EQ(git::strip_refs_heads_prefix(c.in), c.out) << c.in;
  // The cut at the line feed leaves " abc \r", and trimming then removes the carriage return along
  // with the spaces.
  EXPECT_EQ(git::first_line_trimmed(" abc \r\ndef\n"), "abc");
  EXPECT_EQ(git::first_line_trimmed("  abc  "), "abc");
  EXPECT_EQ(git::first_line_trimmed(""), "");
  EXPECT_EQ(git::to_forward_slashes("a\\b\\c/d"), "a/b/c/d");
}

// Only a dash at the very start is refused, so feature/-x passes while a lone "-" does not. The
// kind selects the wording of the message.
TEST(GitArgs, RefusesOptionLikeValues) {
  struct Case {
    // A std::string and not a C string, because one value contains a NUL byte and needs its
    // explicit length of 3 to survive.
    std::string value;
    git::GitArgKind kind;
    const char* error;  // null: accepted
  } cases[] = {
      {"main", git::GitArgKind::branch, nullptr},
      {"feature/-x", git::GitArgKind::branch, nullptr},
      {"--upload-pack=touch /tmp/x", git::GitArgKind::remote, "Invalid remote name: --upload-pack=touch /tmp/x"},
      {"--output=/tmp/x", git::GitArgKind::ref, "Invalid ref: --output=/tmp/x"},
      {"--exec=id", git::GitArgKind::commit, "Invalid commit: --exec=id"},
      {"-c core.sshCommand=x", git::GitArgKind::branch, "Invalid branch name: -c core.sshCommand=x"},
      {"-", git::GitArgKind::path, "Invalid path: -"},
      {std::string("a\0b", 3), git::GitArgKind::path, nullptr},
  };
  for (const auto& c : cases) {
    auto st = git::check_git_arg(c.value, c.kind);
    if (c.error) {
      ASSERT_FALSE(st) << c.value;
      EXPECT_EQ(st.error(), c.error);
    } else if (c.value.find('\0') != std::string::npos) {
      // The value with the NUL byte is the exception to "null: accepted": it must be refused, but
      // its message is not checked. As a C string argument it would end after "a".
      EXPECT_FALSE(st);
    } else {
      EXPECT_TRUE(st) << c.value;
    }
  }
}

}  // namespace
