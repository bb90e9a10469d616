// The read-only git methods: working-tree status and diffs, the root scan,
// the log and branch listing, the paged history, one commit's details and
// diff, and the branch and worktree diffs. Every method reads its parameters,
// resolves the workspace's repository (the workspace map is locked for the
// copy of one entry only), then reads: libgit2 work and the building of the
// reply run through git::run_guarded_git_job (git/guarded_read.hpp), git
// children are awaited on the runtime.

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "daemon/reply_text.hpp"
#include "git/branch_diffs.hpp"
#include "git/commit_details.hpp"
#include "git/git_records.hpp"
#include "git/guarded_read.hpp"
#include "git/history.hpp"
#include "git/log_branches.hpp"
#include "git/repository.hpp"
#include "git/root_scan.hpp"
#include "git/working_tree.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;

using GitReadJob = std::function<MethodResult()>;

// Runs a blocking read through git::run_guarded_git_job: on the pool for
// work that may stall, shared fairly by repository, never on the shared
// blocking pool, under the open guards and within git::kGitReadTimeLimit.
awaitable<MethodResult> run_git_read_job(fs::path work_tree, GitReadJob job) {
  // The result slot is shared by this coroutine and the closure, so whichever finishes last still
  // has valid memory to write or read. It starts empty, and an engaged optional is the sign that
  // the job has run.
  auto out = std::make_shared<std::optional<MethodResult>>();
  // Any failure of the read itself is stored in the slot as a MethodResult; it does not pass
  // through the runner's own return value. The two kinds of error stay apart: the slot holds what
  // git reported, `ran` tells whether the guarded run went through.
  std::function<void()> read = [out, work = std::move(job)] { out->emplace(work()); };
  auto ran = co_await git::run_guarded_git_job(std::move(work_tree), std::move(read));
  // This check has to come before the slot is opened, because a run that was refused or cut short
  // may have left it empty.
  if (!ran) co_return err(ran.error());
  // The first star follows the shared pointer, the second opens the optional. This relies on the
  // runner reporting success only after `read` has returned.
  co_return std::move(**out);
}

// A plain function that forwards the resolver's awaitable, so it adds no coroutine frame of its
// own. The mutex and the unlocked map go in together because the resolver does the locking; a
// caller must not hold that lock already. Callers keep `id` in their own frame until the await
// ends.
awaitable<Result<fs::path>> git_read_repo(DaemonState& state, const std::string& id) {
  return git::resolve_git_repo_path(state.workspaces.mutex(), state.workspaces.unsafe_value(), id);
}

// The pattern for the pooled reads below: check the parameters, resolve the folder, pack
// everything the read needs into a job, then await it. Each failed step returns its own error at
// once, so a missing workspaceId is reported without touching the workspace map.
awaitable<MethodResult> git_read_get_status(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  // The path is needed twice, by the read and by the runner that shares work out by repository.
  // The capture therefore copies it, and must do so before the next line moves the original away.
  GitReadJob job = [repo = *repo] { return record_result(git::read_git_status(repo)); };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_get_diffs(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  // The job owns its path by value and holds no reference to `state` or `params`, so it can run on
  // another thread without depending on the request.
  GitReadJob job = [repo = *repo] { return record_result(git::compute_working_tree_diffs(repo)); };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

// Awaits git directly instead of packing a job, and answers with the bare text as a JSON string
// rather than a record. Both parameters are checked before the lookup, so a call with an unknown
// workspace and no path is told about the path.
awaitable<MethodResult> git_read_file_full_diff(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_string_param(params, "path");
  if (!path) co_return err(path.error());
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  auto text = co_await git::git_file_full_diff(std::move(*repo), std::move(*path));
  if (!text) co_return err(text.error());
  co_return Json(std::move(*text));
}

// Takes the workspace entry instead of a resolved repository, because the scan starts at the
// workspace's own folder and looks for the roots from there.
awaitable<MethodResult> git_read_list_roots(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  const auto depth = optional_u64_param(params, "depth");
  auto entry = co_await git::workspace_entry_for_git(state.workspaces.mutex(), state.workspaces.unsafe_value(), *id);
  if (!entry) co_return err(entry.error());
  // The optional depth goes through git_roots_depth, which settles the depth to use when the
  // caller gave none; the limit is fixed and cannot be set by the caller. The return type is
  // spelled out so that the Json list becomes a MethodResult here.
  GitReadJob job = [root = fs::path(entry->path), depth]() -> MethodResult {
    return Json(git::scan_git_roots(root, git::git_roots_depth(depth), git::kGitRootsLimit));
  };
  co_return co_await run_git_read_job(fs::path(entry->path), std::move(job));
}

awaitable<MethodResult> git_read_get_log(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  const auto limit = optional_u64_param(params, "limit");
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  // The limit travels as an optional: a request without one reaches read_git_log as empty, not as
  // 0, and the choice of a default is left to that function.
  GitReadJob job = [repo = *repo, limit] { return record_result(git::read_git_log(repo, limit)); };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_list_branches(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  // The listing needs the workspace id as well as the folder, so the id is copied into the job;
  // `repo` alone would not be enough.
  GitReadJob job = [repo = *repo, id = *id] { return record_result(git::list_git_branches_at(repo, id)); };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_commit_history(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  // Only workspaceId is required. The filters stay empty when absent, so the reader can tell "no
  // filter" from an empty string, while offset and limit get their defaults here.
  git::GitHistoryQuery query;
  query.branch = optional_string_param(params, "branch");
  query.query = optional_string_param(params, "query");
  query.author = optional_string_param(params, "author");
  query.date_from = optional_i64_param(params, "dateFrom");
  query.date_to = optional_i64_param(params, "dateTo");
  query.snapshot_id = optional_string_param(params, "snapshotId");
  // A request with just offset 40 reads from entry 40 with kHistoryDefaultLimit. The helper yields
  // an optional and no error, so a value it does not accept also ends up as the default instead of
  // failing the call.
  query.offset = optional_u64_param(params, "offset").value_or(0);
  query.limit = optional_u64_param(params, "limit").value_or(git::kHistoryDefaultLimit);
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  GitReadJob job = [repo = *repo, query = std::move(query)] {
    return record_result(git::read_commit_history(repo, query));
  };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_commit_details(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto commit = required_string_param(params, "commitHash");
  if (!commit) co_return err(commit.error());
  // Unlike the context of a commit diff, the line cap is settled here, so read_commit_details gets
  // a plain number. An explicit 0 is passed on as 0, since value_or replaces only an absent value.
  const uint64_t max_lines = optional_u64_param(params, "maxDiffLines").value_or(git::kDefaultMaxDiffLines);
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  GitReadJob job = [repo = *repo, commit = std::move(*commit), max_lines] {
    return record_result(git::read_commit_details(repo, commit, max_lines));
  };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_commit_diff(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto sha = required_string_param(params, "sha");
  if (!sha) co_return err(sha.error());
  auto path = optional_string_param(params, "path");
  // Kept optional because 0 is a meaningful request: contextLines 0 arrives as an optional holding
  // 0, a missing key as an empty one.
  const auto context = optional_u64_param(params, "contextLines");
  auto repo = co_await git_read_repo(state, *id);
  if (!repo) co_return err(repo.error());
  GitReadJob job = [repo = *repo, sha = std::move(*sha), path = std::move(path), context] {
    return record_result(git::read_commit_diff(repo, sha, path, context));
  };
  co_return co_await run_git_read_job(std::move(*repo), std::move(job));
}

awaitable<MethodResult> git_read_branch_diff(DaemonState& state, const Json& params) {
  auto names = required_string_params(params, {"workspaceId", "fromBranch", "toBranch"});
  if (!names) co_return err(names.error());
  // The bindings follow the order of the key list above and refer into `names`, so moving `from`
  // and `to` below empties the stored strings. Both are plain strings, and swapping two keys
  // without swapping the bindings would still compile and reverse the diff.
  auto& [id, from, to] = *names;
  auto repo = co_await git_read_repo(state, id);
  if (!repo) co_return err(repo.error());
  auto out = co_await git::git_branch_diff_between_branches(std::move(*repo), std::move(from), std::move(to));
  // The whole result goes in, error included, so no separate check is needed. The diff was awaited
  // on the runtime; turning it into a reply is pushed to the pool so that a long one does not hold
  // a runtime thread.
  co_return co_await record_result_on_pool(std::move(out));
}

awaitable<MethodResult> git_read_branch_file_diff(DaemonState& state, const Json& params) {
  auto names = required_string_params(params, {"workspaceId", "fromBranch", "toBranch", "path"});
  if (!names) co_return err(names.error());
  // Same order rule as the whole-branch diff, with the file path as fourth key and fourth binding.
  auto& [id, from, to, path] = *names;
  auto repo = co_await git_read_repo(state, id);
  if (!repo) co_return err(repo.error());
  auto out = co_await git::git_branch_file_diff_between_branches(std::move(*repo), std::move(from), std::move(to),
                                                                 std::move(path));
  co_return co_await record_result_on_pool(std::move(out));
}

awaitable<MethodResult> git_read_worktree_diff(DaemonState& state, const Json& params) {
  auto names = required_string_params(params, {"workspaceId", "branch"});
  if (!names) co_return err(names.error());
  // Only one branch is named here, since the other side of the comparison is the worktree found
  // through the workspace id.
  auto& [id, branch] = *names;
  auto repo = co_await git_read_repo(state, id);
  if (!repo) co_return err(repo.error());
  auto out = co_await git::git_worktree_diff_against_branch(std::move(*repo), std::move(branch));
  co_return co_await record_result_on_pool(std::move(out));
}

awaitable<MethodResult> git_read_worktree_file_diff(DaemonState& state, const Json& params) {
  auto names = required_string_params(params, {"workspaceId", "branch", "path"});
  if (!names) co_return err(names.error());
  // `id` is only lent to the lookup, whereas `branch` and `path` are moved on afterwards and must
  // not be used again.
  auto& [id, branch, path] = *names;
  auto repo = co_await git_read_repo(state, id);
  if (!repo) co_return err(repo.error());
  auto out = co_await git::git_worktree_file_diff_against_branch(std::move(*repo), std::move(branch), std::move(path));
  co_return co_await record_result_on_pool(std::move(out));
}

}  // namespace

// The strings are the names by which requests reach these handlers, and they differ from the
// function names. A handler can be renamed freely; changing a string changes what callers have to
// send. The handlers have internal linkage, so this table is their way out of the file.
void register_git_read_methods(MethodTable& table) {
  table.add("get_git_status", git_read_get_status);
  table.add("get_git_diffs", git_read_get_diffs);
  table.add("get_git_file_full_diff", git_read_file_full_diff);
  table.add("list_git_roots", git_read_list_roots);
  table.add("get_git_log", git_read_get_log);
  table.add("list_git_branches", git_read_list_branches);
  table.add("get_git_commit_history", git_read_commit_history);
  table.add("get_git_commit_details", git_read_commit_details);
  table.add("get_git_commit_diff", git_read_commit_diff);
  table.add("get_git_branch_diff_between_branches", git_read_branch_diff);
  table.add("get_git_branch_file_diff_between_branches", git_read_branch_file_diff);
  table.add("get_git_worktree_diff_against_branch", git_read_worktree_diff);
  table.add("get_git_worktree_file_diff_against_branch", git_read_worktree_file_diff);
}

}  // namespace velto::daemon
