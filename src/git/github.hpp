/*
 * Declares the GitHub records, the coroutines that produce or take them, and the tables that map
 * members to JSON keys. gh's output is decoded into GitHubIssue, GitHubPullRequest and
 * GitHubPullRequestComment, so the keys in their tables must agree with the --json lists and the
 * --jq filter in the calls. The response and workflow records are filled by the daemon's own code.
 * In the workflow, pr_workflow_defaults proposes values and create_pr_workflow receives the chosen
 * ones as a PrWorkflowRequest.
 */
#pragma once
// GitHub reads and the pull-request workflow, through the `gh` command line
// run with an argument list in the repository folder. The repository is taken
// from the "origin" remote's URL.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "git/git_records.hpp"
#include "json/record.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::git {

// Last resort only: gh's standard error, then its standard output, is preferred as the error text.
inline constexpr std::string_view kGhFailed = "GitHub CLI command failed.";
// Followed by the reason, also for a refused argument. A run stopped at a limit does not use it;
// its text begins with "gh ".
inline constexpr std::string_view kGhRunFailedPrefix = "Failed to run gh: ";
// One text for several cases: no origin remote, a URL that is not recognised, or a parsed name
// that is not an owner/name pair.
inline constexpr std::string_view kNoGitHubRepo = "Unable to resolve GitHub repository from origin remote.";
// Given when the target repository, base branch, head owner, head branch or title is blank; it
// does not say which.
inline constexpr std::string_view kMissingPrFields = "Missing required PR workflow fields.";

// One entry of `gh issue list`, also used unchanged inside the answer to the client. All four keys
// are marked required in its table.
struct GitHubIssue {
  uint64_t number = 0;
  std::string title;
  std::string url;
  // Kept as the text gh printed; nothing here parses it as a time.
  std::string updated_at;  // "updatedAt"
};

// A record of its own because the login arrives nested, as {"login": "..."}, and not as a plain
// string.
struct GitHubPullRequestAuthor {
  std::string login;
};

// One entry of `gh pr list`. Every key except the author is marked required in its table.
struct GitHubPullRequest {
  uint64_t number = 0;
  std::string title;
  std::string url;
  std::string updated_at;  // "updatedAt"
  std::string created_at;  // "createdAt"
  std::string body;
  // The branch that holds the changes; base_ref_name is the one they are to be merged into.
  std::string head_ref_name;  // "headRefName"
  std::string base_ref_name;  // "baseRefName"
  bool is_draft = false;      // "isDraft"
  std::optional<GitHubPullRequestAuthor> author;
};

// Filled from the REST API through a --jq filter, so its keys are the ones that filter writes, not
// the API's own.
struct GitHubPullRequestComment {
  uint64_t id = 0;
  std::string body;
  std::string created_at;  // "createdAt"
  // Taken from the API's html_url, so it opens the web page and not the API resource.
  std::string url;
  // Empty when the API reports no user for the comment.
  std::optional<GitHubPullRequestAuthor> author;
};

struct GitHubIssuesResponse {
  // The size of `issues`, which the query caps at 50; not the number of issues in the repository.
  uint64_t total = 0;
  std::vector<GitHubIssue> issues;
};

struct GitHubPullRequestsResponse {
  // The size of `pull_requests`, capped at 50 in the same way, and counting open ones only.
  uint64_t total = 0;
  std::vector<GitHubPullRequest> pull_requests;  // "pullRequests"
};

// Proposed values for a pull-request form. They are filled as far as possible even when creation
// is disabled; an empty upstream_repo, head_owner or head_branch always comes with a
// disabled_reason.
struct GitPrWorkflowDefaults {
  // The "upstream" remote's repository, else origin's, else empty.
  std::string upstream_repo;  // "upstreamRepo"
  // The default branch recorded for upstream, else for origin, else "main". It is read from local
  // refs, without asking the server.
  std::string base_branch;    // "baseBranch"
  std::string head_owner;     // "headOwner"
  std::string head_branch;    // "headBranch"
  // The summary line of HEAD's commit, or a generated title that names the branch.
  std::string title;
  std::string body;
  std::string comment_body;  // "commentBody"
  // True exactly when disabled_reason is empty, since it is derived from it.
  bool can_create = false;   // "canCreate"
  // Holds one reason even when several apply: branch first, then remote, then owner.
  std::optional<std::string> disabled_reason;  // "disabledReason"
};

// The record of one gh run within the workflow, kept for success and failure alike.
struct GitPrWorkflowStage {
  // "create-pr" or "comment" in create_pr_workflow.
  std::string key;
  // "ok" for exit code 0, otherwise "failed".
  std::string status;
  std::string detail;
  // A label such as "gh pr create", without the arguments; retry_command in the result is the text
  // meant for running again.
  std::optional<std::string> command;
  // Converted to valid UTF-8 with replacement characters, so it may differ from the bytes gh
  // wrote.
  std::optional<std::string> stdout_text;  // "stdout"
  std::optional<std::string> stderr_text;  // "stderr"
};

struct GitPrWorkflowExistingPr {
  uint64_t number = 0;
  std::string title;
  std::string url;
  std::string state;
  std::string head_ref_name;  // "headRefName"
  std::string base_ref_name;  // "baseRefName"
};

// The category, hint and retry command are set only on failure, the URL and number only on
// success. `status` repeats `ok` as "ok" or "failed".
struct GitPrWorkflowResult {
  // Speaks for the creation alone: it stays true when the follow-up comment fails, so check
  // `stages` for that.
  bool ok = false;
  std::string status;
  std::string message;
  std::optional<std::string> error_category;    // "errorCategory"
  std::optional<std::string> next_action_hint;  // "nextActionHint"
  std::optional<std::string> pr_url;            // "prUrl"
  // Read out of pr_url, so it is never present without it.
  std::optional<uint64_t> pr_number;            // "prNumber"
  std::optional<GitPrWorkflowExistingPr> existing_pr;  // "existingPr"
  std::optional<std::string> retry_command;     // "retryCommand"
  // In the order run: the creation first, then the comment if one was attempted.
  std::vector<GitPrWorkflowStage> stages;
};

// The five plain strings must be non-blank after trimming. Those that name a repository, owner or
// branch are also refused when they begin with "-".
struct PrWorkflowRequest {
  std::string upstream_repo;
  std::string base_branch;
  std::string head_owner;
  std::string head_branch;
  std::string title;
  // Missing or blank makes gh fill the body from the commits.
  std::optional<std::string> body;
  // Not enough by itself: comment_body must be non-blank and the new pull request's number must be
  // known.
  bool comment_after_create = false;
  std::optional<std::string> comment_body;
};

// What one gh run gave.
struct GhOutput {
  int exit_code = -1;  // -1: ended by a signal or the time limit
  std::string out;
  std::string err;
};

// Runs gh once in `repo` (standard input empty, output captured, time
// limited). The error is "Failed to run gh: <reason>" when it cannot start.
awaitable<Result<GhOutput>> run_gh(const std::filesystem::path& repo, std::vector<std::string> args);
// Runs gh and answers its standard output, or the failure detail.
awaitable<Result<std::string>> run_gh_command(const std::filesystem::path& repo, std::vector<std::string> args);

// The "origin" repository as an owner/name pair, or kNoGitHubRepo.
awaitable<Result<std::string>> resolve_github_repo(const std::filesystem::path& repo);

// These calls take the path by value, so the coroutine frame owns it across every suspension; the
// helpers above take a reference, and their caller has to keep the path alive until they finish.
awaitable<Result<GitHubIssuesResponse>> github_issues(std::filesystem::path repo);
awaitable<Result<GitHubPullRequestsResponse>> github_pull_requests(std::filesystem::path repo);
awaitable<Result<std::vector<GitDiffEntry>>> github_pull_request_diff(std::filesystem::path repo, uint64_t number);
awaitable<Result<std::vector<GitHubPullRequestComment>>> github_pull_request_comments(std::filesystem::path repo,
                                                                                      uint64_t number);

// Changes nothing and does not contact GitHub; a value with can_create false is a normal answer,
// not an error.
awaitable<Result<GitPrWorkflowDefaults>> pr_workflow_defaults(std::filesystem::path repo);
// Check `ok` in the value as well as the Result: a gh that ran and refused is reported in the
// value.
awaitable<Result<GitPrWorkflowResult>> create_pr_workflow(std::filesystem::path repo, PrWorkflowRequest request);

}  // namespace velto::git

// ---------------------------------------------------------------- field tables

template <>
struct velto::json::RecordDesc<velto::git::GitHubIssue> {
  using R = velto::git::GitHubIssue;
  static constexpr std::string_view name = "GitHubIssue";
  // The list is a function-local static: built on the first call, once even with several threads,
  // and independent of the initialisation order of other source files. The tables below follow the
  // same pattern.
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::number>("number").required(), field<&R::title>("title").required(),
                                field<&R::url>("url").required(), field<&R::updated_at>("updatedAt").required()};
    return f;
  }
};

// A specialisation has to be declared before anything would instantiate the general template for
// that type, so this nested record's table stands ahead of the records that contain it.
template <>
struct velto::json::RecordDesc<velto::git::GitHubPullRequestAuthor> {
  using R = velto::git::GitHubPullRequestAuthor;
  static constexpr std::string_view name = "GitHubPullRequestAuthor";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::login>("login").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitHubPullRequest> {
  using R = velto::git::GitHubPullRequest;
  static constexpr std::string_view name = "GitHubPullRequest";
  static const FieldList<R>& fields() {
    // Adding a required key here without adding it to the --json list in github_pull_requests
    // would leave it out of gh's output.
    static const FieldList<R> f{field<&R::number>("number").required(),
                                field<&R::title>("title").required(),
                                field<&R::url>("url").required(),
                                field<&R::updated_at>("updatedAt").required(),
                                field<&R::created_at>("createdAt").required(),
                                field<&R::body>("body").required(),
                                field<&R::head_ref_name>("headRefName").required(),
                                field<&R::base_ref_name>("baseRefName").required(),
                                field<&R::is_draft>("isDraft").required(),
                                field<&R::author>("author").optional_defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitHubPullRequestComment> {
  using R = velto::git::GitHubPullRequestComment;
  static constexpr std::string_view name = "GitHubPullRequestComment";
  static const FieldList<R>& fields() {
    // Looser than the pull request table: the body and URL are marked as defaulted, and only the
    // id and creation time are required.
    static const FieldList<R> f{field<&R::id>("id").required(), field<&R::body>("body").defaulted(),
                                field<&R::created_at>("createdAt").required(), field<&R::url>("url").defaulted(),
                                field<&R::author>("author").optional_defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitHubIssuesResponse> {
  using R = velto::git::GitHubIssuesResponse;
  static constexpr std::string_view name = "GitHubIssuesResponse";
  static const FieldList<R>& fields() {
    // No entry is marked required, as this record is built by github_issues and not read from gh.
    static const FieldList<R> f{field<&R::total>("total"), field<&R::issues>("issues")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitHubPullRequestsResponse> {
  using R = velto::git::GitHubPullRequestsResponse;
  static constexpr std::string_view name = "GitHubPullRequestsResponse";
  static const FieldList<R>& fields() {
    // The key is "pullRequests" while the member is pull_requests; clients depend on the key, so
    // renaming the member must leave the string alone.
    static const FieldList<R> f{field<&R::total>("total"), field<&R::pull_requests>("pullRequests")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitPrWorkflowDefaults> {
  using R = velto::git::GitPrWorkflowDefaults;
  static constexpr std::string_view name = "GitPrWorkflowDefaults";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::upstream_repo>("upstreamRepo"),
                                field<&R::base_branch>("baseBranch"),
                                field<&R::head_owner>("headOwner"),
                                field<&R::head_branch>("headBranch"),
                                field<&R::title>("title"),
                                field<&R::body>("body"),
                                field<&R::comment_body>("commentBody"),
                                field<&R::can_create>("canCreate"),
                                field<&R::disabled_reason>("disabledReason")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitPrWorkflowStage> {
  using R = velto::git::GitPrWorkflowStage;
  static constexpr std::string_view name = "GitPrWorkflowStage";
  static const FieldList<R>& fields() {
    // The members cannot be called stdout and stderr, because <cstdio> defines those as macros;
    // the JSON keys keep the plain names.
    static const FieldList<R> f{field<&R::key>("key"),         field<&R::status>("status"),
                                field<&R::detail>("detail"),   field<&R::command>("command"),
                                field<&R::stdout_text>("stdout"), field<&R::stderr_text>("stderr")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitPrWorkflowExistingPr> {
  using R = velto::git::GitPrWorkflowExistingPr;
  static constexpr std::string_view name = "GitPrWorkflowExistingPr";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::number>("number"), field<&R::title>("title"),
                                field<&R::url>("url"),       field<&R::state>("state"),
                                field<&R::head_ref_name>("headRefName"), field<&R::base_ref_name>("baseRefName")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::git::GitPrWorkflowResult> {
  using R = velto::git::GitPrWorkflowResult;
  static constexpr std::string_view name = "GitPrWorkflowResult";
  static const FieldList<R>& fields() {
    // Nested stages are described by their own table above, so a change to a stage's keys is made
    // there and not here.
    static const FieldList<R> f{field<&R::ok>("ok"),
                                field<&R::status>("status"),
                                field<&R::message>("message"),
                                field<&R::error_category>("errorCategory"),
                                field<&R::next_action_hint>("nextActionHint"),
                                field<&R::pr_url>("prUrl"),
                                field<&R::pr_number>("prNumber"),
                                field<&R::existing_pr>("existingPr"),
                                field<&R::retry_command>("retryCommand"),
                                field<&R::stages>("stages")};
    return f;
  }
};
