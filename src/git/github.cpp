/*
 * Reads issues, pull requests, diffs and comments through `gh`, and drives the pull-request
 * workflow. The reads share one path: resolve_github_repo names the repository, run_gh_command
 * runs gh and turns a failed exit into an error, and the output is then decoded as JSON or split
 * as a diff. pr_workflow_defaults works from git and libgit2 alone and proposes values;
 * create_pr_workflow takes submitted values and calls run_gh directly, because it reports a failed
 * exit as a result with stages. Nothing is kept between calls.
 */
#include "git/github.hpp"

#include "common/text.hpp"
#include "git/github_remote.hpp"
#include "git/guarded_read.hpp"
#include "git/repository.hpp"
#include "git/bounded_command.hpp"
#include "git/branch_diffs.hpp"
#include "git/git_runner.hpp"
#include "git/write_args.hpp"
#include "platform/process.hpp"
#include "storage/background_command.hpp"

#include <git2.h>

#include <functional>
#include <memory>

namespace velto::git {

namespace {

using GhArgs = std::vector<std::string>;

// Deleter for std::unique_ptr, so each early return below still releases the libgit2 reference.
struct GithubRefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
// Peeling a reference yields a separate object with its own ownership, hence a second deleter
// beside the one for references.
struct GithubObjectFree {
  void operator()(git_object* o) const { git_object_free(o); }
};

// kGhFailed shows only when both streams are blank. For a run stopped at a limit, run_gh has
// already put the reason in `err`, so that reason comes out here.
std::string gh_failure_detail(const GhOutput& out) { return command_failure_detail(out.out, out.err, kGhFailed); }

// A failing `git remote get-url`, for example for a remote that is not configured, becomes an
// empty result and its error text is dropped. The shape of the parsed name is not checked here;
// resolve_github_repo does that for its callers.
awaitable<std::optional<std::string>> github_repo_of_remote(const std::filesystem::path& repo, std::string remote) {
  auto url = co_await run_git_command(repo, git_argv("remote", "get-url", remote));
  if (!url) co_return std::nullopt;
  co_return parse_github_repo_from_remote(*url);
}

// The branch that refs/remotes/<remote>/HEAD points at.
std::optional<std::string> remote_default_branch(git_repository* repo, const std::string& remote) {
  git_reference* raw = nullptr;
  std::string name = "refs/remotes/" + remote + "/HEAD";
  // The lookup does not follow the symbolic reference, which is what is wanted: the name it points
  // at is the answer, not the commit behind it.
  if (git_reference_lookup(&raw, repo, name.c_str()) != 0) return std::nullopt;
  std::unique_ptr<git_reference, GithubRefFree> ref(raw);
  // Null for a reference that holds a commit id directly. The text belongs to `ref`, so the result
  // is copied into a string before `ref` is released.
  const char* target = git_reference_symbolic_target(ref.get());
  if (!target) return std::nullopt;
  std::string_view t = target;
  std::string prefix = "refs/remotes/" + remote + "/";
  // Only the prefix is cut, so branch names with slashes survive: for "origin",
  // "refs/remotes/origin/release/2" gives "release/2". A target under another remote gives no
  // result.
  if (!t.starts_with(prefix)) return std::nullopt;
  return std::string(t.substr(prefix.size()));
}

// The summary of HEAD's commit, when it has a non-blank one.
std::optional<std::string> head_commit_summary(git_repository* repo) {
  git_reference* raw = nullptr;
  // Fails on a repository without commits, where HEAD names a branch that does not exist yet; the
  // caller then uses its own title.
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  std::unique_ptr<git_reference, GithubRefFree> head(raw);
  git_object* raw_obj = nullptr;
  if (git_reference_peel(&raw_obj, head.get(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  std::unique_ptr<git_object, GithubObjectFree> obj(raw_obj);
  // The cast holds because the peel above asked for a commit. The summary is owned by that commit
  // and must be copied while `obj` is alive.
  const char* summary = git_commit_summary(reinterpret_cast<git_commit*>(obj.get()));
  if (!summary) return std::nullopt;
  // Commit messages may be in any encoding, so the bytes are made valid UTF-8 before they can
  // reach a JSON answer.
  std::string t = trimmed(lossy_utf8(summary));
  if (t.empty()) return std::nullopt;
  return t;
}

// What one guarded libgit2 job reads. Each member can be missing on its own, and a
// default-constructed value means that nothing could be read.
struct PrDefaultsRepoFacts {
  std::optional<std::string> upstream_default;
  std::optional<std::string> origin_default;
  std::optional<std::string> title;
};

}  // namespace

// A returned value does not mean success. An error means that an argument was refused or the run
// could not be carried out; a run that was stopped has exit_code -1; otherwise exit_code is gh's
// own. Callers therefore test both the Result and exit_code.
awaitable<Result<GhOutput>> run_gh(const std::filesystem::path& repo, std::vector<std::string> args) {
  // A process argument is a C string that ends at its first NUL, so gh would silently receive a
  // shortened value.
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) co_return err(std::string(kGhRunFailedPrefix) + "argument holds a NUL byte");
  platform::Command cmd = storage::background_command("gh");
  cmd.args = std::move(args);
  cmd.cwd = repo;
  cmd.stdin_mode = platform::Stdio::null;
  // With no terminal to answer on, gh must fail instead of asking. The next setting does the same
  // for any git that gh starts itself.
  cmd.set_env("GH_PROMPT_DISABLED", "1");
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  auto out = co_await run_bounded(std::move(cmd), kGhRunLimits);
  if (!out) co_return err(std::string(kGhRunFailedPrefix) + out.error());
  GhOutput result;
  result.out = std::move(out->out);
  result.err = std::move(out->err);
  // An empty text means that no limit was hit. Otherwise exit_code stays at -1, so the callers'
  // `exit_code != 0` test sees a failure, and the captured standard error is replaced by the
  // reason.
  std::string limit = limit_failure_text(*out, kGhRunLimits);
  if (!limit.empty()) {
    // A run ended at a limit has failed; its reason leads the error text.
    result.err = "gh " + limit;
  } else if (out->exit_code) {
    result.exit_code = *out->exit_code;
  }
  co_return result;
}

// The output is handed on as raw bytes, neither trimmed nor made valid UTF-8, unlike that of
// run_git_command. A caller that needs text converts it.
awaitable<Result<std::string>> run_gh_command(const std::filesystem::path& repo, std::vector<std::string> args) {
  auto out = co_await run_gh(repo, std::move(args));
  if (!out) co_return std::move(out).take_error();
  if (out->exit_code != 0) co_return err(gh_failure_detail(*out));
  co_return std::move(out->out);
}

awaitable<Result<std::string>> resolve_github_repo(const std::filesystem::path& repo) {
  auto parsed = co_await github_repo_of_remote(repo, "origin");
  // Only an owner/name pair is handed on, so a crafted remote URL cannot
  // steer gh to another path or read as one of its options.
  if (!parsed || !is_github_owner_name_pair(*parsed)) co_return err(std::string(kNoGitHubRepo));
  co_return *parsed;
}

awaitable<Result<GitHubIssuesResponse>> github_issues(std::filesystem::path repo) {
  auto name = co_await resolve_github_repo(repo);
  if (!name) co_return std::move(name).take_error();
  // The --json names must match the field table of GitHubIssue, where all four are marked
  // required. Change the two together.
  auto out = co_await run_gh_command(
      repo, git_argv("issue", "list", "--repo", *name, "--limit", "50", "--json", "number,title,url,updatedAt"));
  if (!out) co_return std::move(out).take_error();
  auto issues = json::decode_text<std::vector<GitHubIssue>>(*out);
  if (!issues) co_return std::move(issues).take_error();
  GitHubIssuesResponse r;
  // Counts the entries received, so it is at most 50 whatever the repository holds.
  r.total = issues->size();
  r.issues = std::move(*issues);
  co_return r;
}

awaitable<Result<GitHubPullRequestsResponse>> github_pull_requests(std::filesystem::path repo) {
  auto name = co_await resolve_github_repo(repo);
  if (!name) co_return std::move(name).take_error();
  // These ten names are the ten keys in the field table of GitHubPullRequest; a key added there
  // has to be requested here too.
  auto out = co_await run_gh_command(
      repo, git_argv("pr", "list", "--repo", *name, "--state", "open", "--limit", "50", "--json",
                   "number,title,url,updatedAt,createdAt,body,headRefName,baseRefName,isDraft,author"));
  if (!out) co_return std::move(out).take_error();
  auto prs = json::decode_text<std::vector<GitHubPullRequest>>(*out);
  if (!prs) co_return std::move(prs).take_error();
  GitHubPullRequestsResponse r;
  r.total = prs->size();
  r.pull_requests = std::move(*prs);
  co_return r;
}

awaitable<Result<std::vector<GitDiffEntry>>> github_pull_request_diff(std::filesystem::path repo,
                                                                         uint64_t number) {
  auto name = co_await resolve_github_repo(repo);
  if (!name) co_return std::move(name).take_error();
  // The number is unsigned, so its text is digits only and cannot be taken for an option. "--color
  // never" keeps terminal escape codes out of the text that the diff parser reads.
  auto out = co_await run_gh_command(
      repo, git_argv("pr", "diff", std::to_string(number), "--repo", *name, "--color", "never"));
  if (!out) co_return std::move(out).take_error();
  co_return parse_unified_diff_files(lossy_utf8(*out));
}

awaitable<Result<std::vector<GitHubPullRequestComment>>> github_pull_request_comments(std::filesystem::path repo,
                                                                                      uint64_t number) {
  auto name = co_await resolve_github_repo(repo);
  if (!name) co_return std::move(name).take_error();
  // `gh api` has no --repo option here; the repository is part of the path. The filter renames the
  // API's keys to those of the field table (created_at to createdAt, html_url to url) and keeps a
  // null user as a null author.
  auto out = co_await run_gh_command(
      repo, git_argv("api", pull_request_comments_api_path(*name, number), "--jq",
                   "[.[] | {id, body, createdAt: .created_at, url: .html_url, author: (if .user then {login: "
                   ".user.login} else null end)}]"));
  if (!out) co_return std::move(out).take_error();
  co_return json::decode_text<std::vector<GitHubPullRequestComment>>(*out);
}

// Only an unopenable repository or a failed branch query is an error. Missing remotes, default
// branches or commit title fall back to other values, and what still blocks a pull request ends up
// in disabled_reason.
awaitable<Result<GitPrWorkflowDefaults>> pr_workflow_defaults(std::filesystem::path repo) {
  {
    // The folder must be a repository libgit2 can open.
    std::function<Status()> job = [repo]() -> Status {
      auto opened = open_git_repository(repo);
      if (!opened) return std::move(opened).take_error();
      return {};
    };
    auto opened = co_await run_guarded_git_read(repo, std::move(job));
    if (!opened) co_return std::move(opened).take_error();
  }
  // A detached HEAD prints nothing ("Current branch is unavailable"); a git
  // that cannot read the current branch fails the call.
  auto current_out = co_await run_git_command(repo, git_argv("branch", "--show-current"));
  if (!current_out) co_return std::move(current_out).take_error();
  std::string current = trimmed(*current_out);
  auto origin_repo = co_await github_repo_of_remote(repo, "origin");
  auto upstream_repo = co_await github_repo_of_remote(repo, "upstream");

  // The job holds its own copy of the path, opens its own repository handle and returns plain
  // strings, so no libgit2 object leaves it.
  std::function<Result<PrDefaultsRepoFacts>()> facts_job = [repo]() -> Result<PrDefaultsRepoFacts> {
    PrDefaultsRepoFacts facts;
    auto opened = open_git_repository(repo);
    if (!opened) return facts;
    facts.upstream_default = remote_default_branch(opened->get(), "upstream");
    facts.origin_default = remote_default_branch(opened->get(), "origin");
    facts.title = head_commit_summary(opened->get());
    return facts;
  };
  // Facts that cannot be read in time are left out, as unreadable ones are.
  auto read_facts = co_await run_guarded_git_read(repo, std::move(facts_job));
  PrDefaultsRepoFacts facts = read_facts ? std::move(*read_facts) : PrDefaultsRepoFacts{};

  GitPrWorkflowDefaults d;
  // Without an "upstream" remote the pull request targets origin itself. An empty value is caught
  // below as a missing GitHub remote.
  d.upstream_repo = upstream_repo ? *upstream_repo : origin_repo ? *origin_repo : std::string();
  d.base_branch = facts.upstream_default ? *facts.upstream_default
                  : facts.origin_default ? *facts.origin_default
                                         : std::string("main");
  // With origin "me/app" and upstream "org/app", the owner is "me" while the target stays
  // "org/app". Without a usable origin, the owner of the target is taken.
  std::optional<std::string> owner = origin_repo ? github_repo_owner(*origin_repo) : std::nullopt;
  if (!owner) owner = github_repo_owner(d.upstream_repo);
  d.head_owner = owner.value_or("");
  d.head_branch = current;
  d.title = facts.title ? *facts.title : "chore(git): create pr for " + current;
  d.body = "## Summary\n- Compare `" + current + "` against `" + d.base_branch +
           "`\n\n## Validation\n- [ ] Local checks passed";
  auto upstream_owner = github_repo_owner(d.upstream_repo);
  // Asks in Chinese for approval and says that verification is done. For target "org/app" it
  // addresses "@org"; "@maintainer" stands in when no owner can be read.
  d.comment_body = upstream_owner ? "@" + *upstream_owner + " 麻烦审批，已完成验证。"
                                  : std::string("@maintainer 麻烦审批，已完成验证。");
  // The first matching reason wins, so a detached HEAD hides a missing remote until it is
  // resolved.
  if (trimmed(current).empty()) {
    d.disabled_reason = "Current branch is unavailable (detached HEAD or no local branch).";
  } else if (trimmed(d.upstream_repo).empty()) {
    d.disabled_reason = "No GitHub remote detected. Configure upstream/origin remote first.";
  } else if (trimmed(d.head_owner).empty()) {
    d.disabled_reason = "Cannot infer fork owner from origin remote URL.";
  }
  d.can_create = !d.disabled_reason.has_value();
  co_return d;
}

// Refused input and a gh that could not be run are errors. A gh that ran and failed is a normal
// value with ok false, so the client still gets the stage output and the hints.
awaitable<Result<GitPrWorkflowResult>> create_pr_workflow(std::filesystem::path repo, PrWorkflowRequest req) {
  std::string upstream = trimmed(req.upstream_repo);
  std::string base = trimmed(req.base_branch);
  std::string head_owner = trimmed(req.head_owner);
  std::string head_branch = trimmed(req.head_branch);
  std::string title = trimmed(req.title);
  // Tested after trimming, so a field of blanks counts as missing.
  if (upstream.empty() || base.empty() || head_owner.empty() || head_branch.empty() || title.empty())
    co_return err(std::string(kMissingPrFields));
  // Repository, branch and owner names never begin with "-".
  if (auto st = check_git_arg(upstream, GitArgKind::value); !st) co_return std::move(st).take_error();
  if (auto st = check_git_arg(base, GitArgKind::branch); !st) co_return std::move(st).take_error();
  if (auto st = check_git_arg(head_owner, GitArgKind::value); !st) co_return std::move(st).take_error();
  if (auto st = check_git_arg(head_branch, GitArgKind::branch); !st) co_return std::move(st).take_error();
  std::string body = non_empty_trimmed(req.body).value_or("");
  // The owner:branch form, such as "me:fix-1", lets gh find the branch in a fork.
  std::string head = head_owner + ":" + head_branch;

  GhArgs args{"pr", "create", "--repo", upstream, "--base", base, "--head", head, "--title", title};
  if (!body.empty()) {
    args.emplace_back("--body");
    args.push_back(body);
  } else {
    // With prompts disabled gh cannot ask for a body, so it fills one from the commits; the
    // explicit --title still takes precedence.
    args.emplace_back("--fill");
  }
  auto created = co_await run_gh(repo, std::move(args));
  if (!created) co_return std::move(created).take_error();

  GitPrWorkflowResult r;
  // Built before the exit code is examined, so both outcomes carry gh's output. The command is a
  // short label, not the full argument list.
  GitPrWorkflowStage stage{"create-pr", "ok", "Create pull request", std::string("gh pr create"),
                           lossy_utf8(created->out), lossy_utf8(created->err)};
  if (created->exit_code != 0) {
    stage.status = "failed";
    r.ok = false;
    r.status = "failed";
    r.message = gh_failure_detail(*created);
    r.error_category = "gh_pr_create";
    r.next_action_hint = "Check gh auth/repo permissions, then retry.";
    r.retry_command = pr_create_retry_command(upstream, base, head, title);
    r.stages.push_back(std::move(stage));
    co_return r;
  }
  r.stages.push_back(std::move(stage));
  // gh prints the new pull request's URL on standard output. If none is recognised, URL and number
  // stay empty and the result is still ok.
  r.pr_url = github_pull_request_url(lossy_utf8(created->out));
  if (r.pr_url) r.pr_number = pr_number_from_url(*r.pr_url);

  auto comment = non_empty_trimmed(req.comment_body);
  // The comment is addressed by number, so without one this step is skipped and adds no stage.
  if (req.comment_after_create && r.pr_number && comment) {
    auto commented = co_await run_gh(
        repo, git_argv("pr", "comment", std::to_string(*r.pr_number), "--repo", upstream, "--body", *comment));
    if (!commented) co_return std::move(commented).take_error();
    // A failing comment shows only in its stage. The overall result stays ok, since the pull
    // request already exists.
    r.stages.push_back(GitPrWorkflowStage{"comment", commented->exit_code == 0 ? "ok" : "failed",
                                          "Comment on pull request", std::string("gh pr comment"),
                                          lossy_utf8(commented->out), lossy_utf8(commented->err)});
  }
  r.ok = true;
  r.status = "ok";
  r.message = "Pull request created.";
  co_return r;
}

}  // namespace velto::git
