// The argument lists of the change and exchange commands, the GitHub texts
// and the small parsers of the branch update and the push preview.
#include "git/branch_update.hpp"
#include "git/github_remote.hpp"
#include "git/push_preview.hpp"
#include "git/write_args.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace velto::git;
using Strings = std::vector<std::string>;

// Normalizes before building, so the tests see both steps at once. An error becomes a one-element
// list starting with "ERROR: ", which lets a single EXPECT_EQ check either outcome.
Strings pull_args_of(PullOptions o) {
  auto r = pull_arguments(normalize_pull_options(std::move(o)));
  return r ? *r : Strings{"ERROR: " + r.error()};
}

// The review branch is chosen after normalizing: the option's own branch if set, else the
// checked-out one given as current. With current left out and no branch set, push_arguments gets
// no review branch.
Strings push_args_of(PushOptions o, std::optional<std::string> current = std::nullopt) {
  o = normalize_push_options(std::move(o));
  std::optional<std::string> review = o.branch ? o.branch : current;
  auto r = push_arguments(o, review);
  return r ? *r : Strings{"ERROR: " + r.error()};
}

TEST(GitWriteArgs, PullArgumentLists) {
  // Blanks around the values and the refs/heads/ prefix are dropped, and the flags come before the
  // remote and branch.
  PullOptions all{" upstream ", "refs/heads/dev", " --rebase ", true, true};
  EXPECT_EQ(pull_args_of(all), (Strings{"pull", "--rebase", "--no-commit", "--no-verify", "upstream", "dev"}));
  // Git reads the first positional argument of pull as the remote, so a branch without one needs
  // "origin" in front of it.
  EXPECT_EQ(pull_args_of({std::nullopt, "refs/heads/dev"}), (Strings{"pull", "origin", "dev"}));
  EXPECT_EQ(pull_args_of({"upstream"}), (Strings{"pull", "upstream"}));
  // Values made only of blanks count as unset.
  EXPECT_EQ(pull_args_of({"  ", " ", "  "}), (Strings{"pull"}));
  // The strategy is matched exactly, letter case included, so even git's own --no-rebase is
  // refused.
  for (const char* bad : {"--REBASE", "rebase", "--no-rebase", "--upload-pack=touch /tmp/x"})
    EXPECT_EQ(pull_args_of({std::nullopt, std::nullopt, std::string(bad)}),
              (Strings{"ERROR: Unsupported pull strategy option."}))
        << bad;
  // A remote or branch starting with "-" would be parsed by git as an option, here one that names
  // a program to run, so it is an error instead of an argument.
  EXPECT_EQ(pull_args_of({"--upload-pack=touch /tmp/x"}), (Strings{"ERROR: Invalid remote name: --upload-pack=touch /tmp/x"}));
  EXPECT_EQ(pull_args_of({"origin", "--exec=x"}), (Strings{"ERROR: Invalid branch name: --exec=x"}));
}

TEST(GitWriteArgs, PushArgumentLists) {
  EXPECT_EQ(push_args_of({}), (Strings{"push"}));
  // Hooks run by default; only an explicit false adds --no-verify.
  PushOptions hooks_off;
  hooks_off.run_hooks = false;
  EXPECT_EQ(push_args_of(hooks_off), (Strings{"push", "--no-verify"}));
  // HEAD:B pushes the checked-out commit to B whatever the local branch is called.
  PushOptions full{"origin", "B", true, true};
  EXPECT_EQ(push_args_of(full), (Strings{"push", "--force-with-lease", "--follow-tags", "origin", "HEAD:B"}));
  // A topic has no effect unless push_to_gerrit is set, and the missing remote becomes "origin".
  PushOptions branch_only{std::nullopt, "feature"};
  branch_only.topic = "ignored";
  EXPECT_EQ(push_args_of(branch_only), (Strings{"push", "origin", "HEAD:feature"}));
  EXPECT_EQ(push_args_of({"-c core.sshCommand=touch /tmp/x"}),
            (Strings{"ERROR: Invalid remote name: -c core.sshCommand=touch /tmp/x"}));
}

TEST(GitWriteArgs, GerritReviewPush) {
  PushOptions o;
  o.push_to_gerrit = true;
  // No branch option is set, so the current branch "main" is the review target.
  EXPECT_EQ(push_args_of(o, "main"), (Strings{"push", "origin", "HEAD:refs/for/main"}));
  EXPECT_EQ(push_args_of(o, std::nullopt), (Strings{"ERROR: Branch is required for Gerrit push."}));
  o.branch = "main";
  o.topic = "fix-1";
  // Split at commas, trimmed and with empty pieces dropped, this leaves a and b, each with its own
  // r= entry.
  o.reviewers = ",a, ,,b ,";
  o.cc = "c";
  EXPECT_EQ(push_args_of(o), (Strings{"push", "origin", "HEAD:refs/for/main%topic=fix-1,r=a,r=b,cc=c"}));
  PushOptions blanks;
  blanks.push_to_gerrit = true;
  // No reviewer is left after the split, so the "%" that opens the option list must be missing
  // too.
  blanks.reviewers = " , ,";
  EXPECT_EQ(push_args_of(blanks, "main"), (Strings{"push", "origin", "HEAD:refs/for/main"}));
  // One value cannot add another push option.
  struct Case {
    std::optional<std::string> topic, reviewers, cc;
  };
  // In the pushed ref "%" opens the options and "," parts them, so "t,r=evil" as a topic would add
  // a reviewer. A comma in reviewers is a plain list separator, which is why that row uses "%".
  for (const Case& c : {Case{"t,r=evil"}, Case{std::nullopt, "a%b"}, Case{std::nullopt, std::nullopt, "x%submit"},
                        Case{"50%"}}) {
    PushOptions bad;
    bad.push_to_gerrit = true;
    bad.topic = c.topic;
    bad.reviewers = c.reviewers;
    bad.cc = c.cc;
    // A branch is passed so that the error can't be the one about a missing branch.
    auto args = push_args_of(bad, "main");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_TRUE(args[0].starts_with("ERROR: Gerrit ")) << args[0];
    EXPECT_NE(args[0].find("cannot contain"), std::string::npos) << args[0];
  }
}

TEST(GitWriteArgs, ResetModeAndCheckoutName) {
  // Blanks and letter case are ignored. Text that is not a known mode, the empty string included,
  // gives --mixed and no error.
  EXPECT_EQ(reset_mode_argument("  HARD "), "--hard");
  EXPECT_EQ(reset_mode_argument("Soft"), "--soft");
  EXPECT_EQ(reset_mode_argument("keep"), "--keep");
  EXPECT_EQ(reset_mode_argument("mixed"), "--mixed");
  EXPECT_EQ(reset_mode_argument(""), "--mixed");
  EXPECT_EQ(reset_mode_argument("--hard --exec=x"), "--mixed");
  EXPECT_EQ(checkout_local_branch_name("origin/feature/login"), "login");
  // A name that ends at its slash gives an empty string, while a name without a slash gives no
  // value; callers must tell the two apart.
  EXPECT_EQ(checkout_local_branch_name("origin/"), "");
  EXPECT_EQ(checkout_local_branch_name("main"), std::nullopt);
}

// What a POSIX shell makes of the quoted text: exactly the value, and nothing runs.
TEST(GitWriteArgs, SingleQuotingRoundTripsThroughAShell) {
  // The single quote is the hard case, since a POSIX shell has no way to escape it inside single
  // quotes.
  for (std::string value : {"plain", "it's", "$(touch /tmp/velto-q)", "`id`; rm -rf x", "a\nb", "'", "\"\\"}) {
    velto::platform::Command cmd;
    cmd.program = "sh";
    // printf %s adds no line feed and does not interpret the value, so the output can be compared
    // byte for byte.
    cmd.args = {"-c", "printf %s " + shell_single_quote(value)};
    auto out = velto::platform::run_capture_blocking(cmd, std::chrono::seconds(20));
    ASSERT_TRUE(out && out->success());
    EXPECT_EQ(out->out, value);
  }
  EXPECT_EQ(pr_create_retry_command("acme/tool", "main", "me:feat", "Fix \"x\" $(id)"),
            "gh pr create --repo 'acme/tool' --base 'main' --head 'me:feat' --title 'Fix \"x\" $(id)'");
}

TEST(GitHubRemote, RepositoryFromRemoteUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> repo;
  };
  // The .git suffix goes only when it ends the trimmed text: "tool.git/" loses its slash but keeps
  // ".git".
  const Case cases[] = {
      {"git@github.com:acme/tool.git", "acme/tool"},
      {"ssh://git@github.com/acme/tool.git", "acme/tool"},
      {"https://github.com/acme/tool", "acme/tool"},
      {"https://user@github.com/acme/tool/", "acme/tool"},
      {"  https://github.com/acme/tool.git\n", "acme/tool"},
      {"https://github.com/acme/tool.git/", "acme/tool.git"},
      {"git@github.com:git@github.com:acme/tool", "acme/tool"},
      {"https://gitlab.com/acme/tool.git", std::nullopt},
      {"https://github.com/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_github_repo_from_remote(c.url), c.repo) << c.url;

  // The pair is placed in an API path, where "?", "#", "%" or an extra "/" would change the
  // request, so those are refused along with "..", blanks and a leading "-".
  EXPECT_TRUE(is_github_owner_name_pair("acme/tool.js"));
  EXPECT_TRUE(is_github_owner_name_pair("a-b_c/d.e-f"));
  for (const char* bad : {"acme", "acme/tool/extra", "acme/../x", "../x", "acme/", "/tool", "-x/tool",
                          "acme/tool?per_page=1", "acme/to ol", "acme/tool#x", "a%2e/x"})
    EXPECT_FALSE(is_github_owner_name_pair(bad)) << bad;
  // GitHub serves a pull request's conversation comments under its issues path.
  EXPECT_EQ(pull_request_comments_api_path("acme/tool", 12), "/repos/acme/tool/issues/12/comments?per_page=30");
}

TEST(GitHubRemote, PullRequestUrlAndNumber) {
  // The address is picked out of several lines of output and keeps its trailing slash, which
  // pr_number_from_url accepts below.
  EXPECT_EQ(github_pull_request_url("Creating pull request\nhttps://github.com/acme/tool/pull/42/\n"),
            "https://github.com/acme/tool/pull/42/");
  EXPECT_EQ(github_pull_request_url("see https://github.com/acme/tool/issues/1 then"), std::nullopt);
  EXPECT_EQ(github_pull_request_url("http://github.com/acme/tool/pull/1"), std::nullopt);
  EXPECT_EQ(pr_number_from_url("https://github.com/acme/tool/pull/42/"), 42u);
  EXPECT_EQ(pr_number_from_url("https://github.com/acme/tool/pull/+7"), 7u);
  EXPECT_EQ(pr_number_from_url("https://github.com/acme/tool/pull/-7"), std::nullopt);
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615; the result is no number,
  // not a wrapped one.
  EXPECT_EQ(pr_number_from_url("https://github.com/acme/tool/pull/99999999999999999999"), std::nullopt);
  EXPECT_EQ(pr_number_from_url("https://github.com/acme/tool/pull/"), std::nullopt);
  EXPECT_EQ(github_repo_owner(" acme /tool"), "acme");
  EXPECT_EQ(github_repo_owner("/tool"), std::nullopt);
}

TEST(GitPushPreview, TargetBranchAndLogRecords) {
  for (const char* b : {"origin/main", "refs/remotes/origin/main", "remotes/origin/main", " main "})
    EXPECT_EQ(push_target_branch_name(" origin ", b), "main") << b;
  EXPECT_EQ(push_target_branch_name("origin", "origin/"), "");

  std::string sha(40, 'a');
  // Fields are parted by 0x1f and a record ends with 0x1e and a line feed. The literals are split
  // after "\x1f" because a hex escape swallows every hex digit that follows, such as the "A" of
  // Ann.
  std::string text = sha + "\x1f" + "Ann\x1f" + "ann@x\x1f" + "1700000000\x1f" + "Subject\x1f" +
                     "Subject\n\nBody para\n\x1e\n" + std::string(40, 'b') + "\x1f" + "Bob\x1f" + "b@x\x1f" +
                     "soon\x1f" + "S2\x1f" + "S2\n\x1e\n";
  auto records = parse_git_log_records(text);
  // The line feed after the last 0x1e must not count as a third record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].shortSha, "aaaaaaa");
  EXPECT_EQ(records[0].authorEmail, "ann@x");
  EXPECT_EQ(records[0].timestamp, 1700000000);
  EXPECT_EQ(records[0].message, "Subject\n\nBody para");
  // "soon" is not a number: the time falls back to 0 and the record is kept.
  EXPECT_EQ(records[1].timestamp, 0);
  EXPECT_TRUE(records[1].parents.empty());
}

TEST(GitBranchUpdate, WorktreeListAndStaleRefErrors) {
  using namespace std::string_literals;
  // Each field ends with a NUL and an empty field closes the record. The s suffix keeps the whole
  // text, which as a plain C string would end at the first NUL.
  const std::string listing =
      "worktree /repo\0HEAD abc\0branch refs/heads/main\0\0"
      "worktree /data/worktrees/p/feat\0HEAD def\0branch refs/heads/feat\0\0"
      "worktree /x/proj\0HEAD def\0branch refs/heads/lower\0\0"
      "worktree /x/a\\b\0HEAD def\0branch refs/heads/slash\0\0"
      "worktree /x/line\nbranch refs/heads/main\0HEAD def\0branch refs/heads/nl\0\0"
      "worktree /x/bare\0bare\0\0"
      "worktree /x/detached\0HEAD def\0detached\0\0"s;
  struct Case {
    std::string branch, repo;
    // The folder of another worktree that has the branch checked out; no value if there is none or
    // if it is the asking repo itself.
    std::optional<std::string> occupied;
  };
  const Case cases[] = {
      {"feat", "/repo", "/data/worktrees/p/feat"},
      {"main", "/repo", std::nullopt},
      {"main", "/repo/", std::nullopt},  // the same folder, spelled with a trailing "/"
      {"main", "/./repo", std::nullopt},
      // Folders are compared exactly: letter case and "\\" are part of a name.
      {"main", "/REPO", "/repo"},
      {"lower", "/x/Proj", "/x/proj"},
      {"lower", "/x/proj", std::nullopt},
      {"slash", "/x/a/b", "/x/a\\b"},
      // A path holding a line feed is one path, never a record of its own.
      {"nl", "/repo", "/x/line\nbranch refs/heads/main"},
      {"nl", "/x/line", "/x/line\nbranch refs/heads/main"},
      {"detached", "/repo", std::nullopt},
      {"other", "/repo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch + " from " + c.repo);
    EXPECT_EQ(occupying_worktree(listing, c.branch, c.repo), c.occupied);
  }
  // The last record may end without its empty field.
  EXPECT_EQ(occupying_worktree("worktree /repo\0branch refs/heads/main\0\0worktree /w/feat\0branch refs/heads/feat"s,
                               "feat", "/repo"),
            "/w/feat");
  EXPECT_TRUE(is_stale_ref_error("fatal: update_ref failed for ref 'refs/heads/Feat': cannot lock ref "
                                 "'refs/heads/Feat': is at 123 but expected 456",
                                 "Feat"));
  // The message has the wording of a lock failure but names another branch's ref, so it does not
  // count for "feat".
  EXPECT_FALSE(is_stale_ref_error("fatal: cannot lock ref 'refs/heads/other': expected", "feat"));
}

}  // namespace
