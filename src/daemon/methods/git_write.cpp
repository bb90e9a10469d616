// The git methods that change a repository or exchange commits with its
// remotes, the branch update, the push preview and branch comparison, the
// GitHub reads and the pull-request workflow, and the worktree workspace
// commands (creation and the two renames).

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "daemon/reply_text.hpp"
#include "daemon/commands/worktree_commands.hpp"
#include "git/branch_update.hpp"
#include "git/github.hpp"
#include "git/push_preview.hpp"
#include "git/repository.hpp"
#include "git/write_ops.hpp"

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;

// The workspace's repository folder; every git method resolves it before it
// looks at its other parameters.
awaitable<Result<fs::path>> gw_git_write_repo(DaemonState& state, const Json& params) {
  // The error is taken out of the failed result because this helper returns a path result, not a
  // MethodResult; its callers wrap it once more with err for the reply.
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  co_return co_await git::resolve_git_repo_path(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                std::move(*id));
}

// Methods whose one text parameter (besides the workspace) goes to the body.
using RepoTextOp = awaitable<Status> (*)(fs::path, std::string);

// Reads workspaceId, then the text under `key`, and only then looks up the folder, so a missing
// text is reported even when the workspace is unknown. `key` is kept as a bare pointer across
// suspension; callers pass string literals, which live long enough. `op` is a plain function
// pointer, so a git function with any further parameter does not fit and needs a body of its own.
awaitable<MethodResult> gw_git_repo_text_method(DaemonState& state, const Json& params, const char* key, RepoTextOp op) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto value = required_string_param(params, key);
  if (!value) co_return err(value.error());
  auto repo = co_await git::resolve_git_repo_path(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                  std::move(*id));
  if (!repo) co_return err(repo.error());
  // The operation hands back a Status only, so the reply can tell success or failure but carries
  // no data from git. Methods that must return something do not use this helper.
  co_return from_status(co_await op(std::move(*repo), std::move(*value)));
}

using RepoTwoTextOp = awaitable<Status> (*)(fs::path, std::string, std::string);

// The value under `key1` becomes the first text argument of `op` and the one under `key2` the
// second. Both are strings, so a swapped pair compiles and silently exchanges the two; check the
// key order against the git function when adding a method.
awaitable<MethodResult> gw_git_repo_two_text_method(DaemonState& state, const Json& params, const char* key1,
                                                 const char* key2, RepoTwoTextOp op) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  // Errors come in a fixed order: workspaceId, `key1`, `key2`, then the folder lookup. With both
  // texts missing, the caller hears about `key1` only.
  auto a = required_string_param(params, key1);
  if (!a) co_return err(a.error());
  auto b = required_string_param(params, key2);
  if (!b) co_return err(b.error());
  auto repo = co_await git::resolve_git_repo_path(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                  std::move(*id));
  if (!repo) co_return err(repo.error());
  co_return from_status(co_await op(std::move(*repo), std::move(*a), std::move(*b)));
}

using RepoOp = awaitable<Status> (*)(fs::path);

// For operations that need nothing but the folder. Other keys in the request are ignored, not
// refused.
awaitable<MethodResult> gw_git_repo_method(DaemonState& state, const Json& params, RepoOp op) {
  auto repo = co_await gw_git_write_repo(state, params);
  if (!repo) co_return err(repo.error());
  co_return from_status(co_await op(std::move(*repo)));
}

// ---- working tree

awaitable<MethodResult> gw_commit_git(DaemonState& s, const Json& p) {
  // A missing message ends the call before the repository is looked up, so nothing is committed
  // under a made-up default.
  co_return co_await gw_git_repo_text_method(s, p, "message", git::commit_changes);
}
awaitable<MethodResult> gw_stage_git_all(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_method(s, p, git::stage_all);
}
awaitable<MethodResult> gw_stage_git_file(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "path", git::stage_file);
}
awaitable<MethodResult> gw_unstage_git_file(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "path", git::unstage_file);
}
awaitable<MethodResult> gw_revert_git_file(DaemonState& s, const Json& p) {
  // Goes to discard_file, which works on a path in the working tree. The similarly named
  // gw_revert_commit takes a commit hash and is a different operation.
  co_return co_await gw_git_repo_text_method(s, p, "path", git::discard_file);
}
awaitable<MethodResult> gw_revert_git_all(DaemonState& s, const Json& p) {
  // Reads no path or confirmation: the workspace id alone is enough to start discarding for the
  // whole repository.
  co_return co_await gw_git_repo_method(s, p, git::discard_all);
}
awaitable<MethodResult> gw_get_git_remote(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  auto url = co_await git::origin_remote_url(std::move(*repo));
  // No url is a normal answer, sent as JSON null in a successful reply. Once the folder is
  // resolved this method reports no error, so callers have to test for null.
  co_return url ? Json(*url) : Json(nullptr);
}

// ---- branches and commits

awaitable<MethodResult> gw_create_git_branch(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "name", git::create_branch);
}
awaitable<MethodResult> gw_create_git_branch_from_branch(DaemonState& s, const Json& p) {
  // The new branch's name comes first and its starting point second, matching the argument order
  // of create_branch_from_branch.
  co_return co_await gw_git_repo_two_text_method(s, p, "name", "sourceBranch", git::create_branch_from_branch);
}
awaitable<MethodResult> gw_create_git_branch_from_commit(DaemonState& s, const Json& p) {
  // Same shape as the variant above, but the starting point is sent under commitHash, so the two
  // methods do not accept each other's requests.
  co_return co_await gw_git_repo_two_text_method(s, p, "name", "commitHash", git::create_branch_from_commit);
}
awaitable<MethodResult> gw_delete_git_branch(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  auto name = required_string_param(p, "name");
  if (!name) co_return err(name.error());
  // Deletion is unforced unless the request says otherwise. This flag is why the method has its
  // own body: RepoTextOp has room for one string and no bool.
  bool force = optional_bool_param(p, "force").value_or(false);
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  co_return from_status(co_await git::delete_branch(std::move(*repo), std::move(*name), force));
}
awaitable<MethodResult> gw_rename_git_branch(DaemonState& s, const Json& p) {
  // Old name first, new name second; the shared helper cannot notice if the two are exchanged.
  co_return co_await gw_git_repo_two_text_method(s, p, "oldName", "newName", git::rename_branch);
}
awaitable<MethodResult> gw_checkout_git_branch(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "name", git::checkout_branch);
}
awaitable<MethodResult> gw_merge_git_branch(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "name", git::merge_branch);
}
awaitable<MethodResult> gw_rebase_git_branch(DaemonState& s, const Json& p) {
  // The branch is sent as ontoBranch, not as name like in checkout and merge; a request using name
  // is refused for the missing key.
  co_return co_await gw_git_repo_text_method(s, p, "ontoBranch", git::rebase_branch);
}
awaitable<MethodResult> gw_cherry_pick_commit(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "commitHash", git::cherry_pick);
}
awaitable<MethodResult> gw_revert_commit(DaemonState& s, const Json& p) {
  co_return co_await gw_git_repo_text_method(s, p, "commitHash", git::revert_commit);
}
awaitable<MethodResult> gw_reset_git_commit(DaemonState& s, const Json& p) {
  // The mode is required and handed over as plain text. No default is filled in and its value is
  // not checked here, so judging it is left to reset_to_commit.
  co_return co_await gw_git_repo_two_text_method(s, p, "commitHash", "mode", git::reset_to_commit);
}
awaitable<MethodResult> gw_resolve_git_commit_ref(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  auto target = required_string_param(p, "target");
  if (!target) co_return err(target.error());
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  // Written out instead of using the text helper because the result is data: the resolved commit
  // goes back as a JSON string, which a Status could not carry.
  auto sha = co_await git::resolve_commit_ref(std::move(*repo), std::move(*target));
  if (!sha) co_return err(sha.error());
  co_return Json(*sha);
}
awaitable<MethodResult> gw_update_git_branch(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  auto branch = required_string_param(p, "branchName");
  if (!branch) co_return err(branch.error());
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  // The record is turned into a reply right here in the coroutine, with success and failure
  // handled by the same call.
  co_return record_result(co_await git::update_branch(std::move(*repo), std::move(*branch)));
}

// ---- push preview and comparison

awaitable<MethodResult> gw_get_git_push_preview(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  auto remote = required_string_param(p, "remote");
  if (!remote) co_return err(remote.error());
  auto branch = required_string_param(p, "branch");
  if (!branch) co_return err(branch.error());
  // The limit is passed on as an optional, so an absent one stays distinct from 0 and push_preview
  // decides what it means.
  auto limit = optional_u64_param(p, "limit");
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  auto out = co_await git::push_preview(std::move(*repo), std::move(*remote), std::move(*branch), limit);
  // Unlike the branch comparison below, the reply is built on the pool, which keeps a long preview
  // from holding up the runtime thread.
  co_return co_await record_result_on_pool(std::move(out));
}
awaitable<MethodResult> gw_get_git_branch_compare_commits(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  // Target is read and passed before current. Both are branch names of the same type, so the order
  // here and in the call below must stay in step or the comparison runs the other way round.
  auto target = required_string_param(p, "targetBranch");
  if (!target) co_return err(target.error());
  auto current = required_string_param(p, "currentBranch");
  if (!current) co_return err(current.error());
  auto limit = optional_u64_param(p, "limit");
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  co_return record_result(
      co_await git::branch_compare_commits(std::move(*repo), std::move(*target), std::move(*current), limit));
}

// ---- remotes

awaitable<MethodResult> gw_pull_git(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // The options are read after the first suspension, so `p` has to stay alive until this coroutine
  // has finished. Each one stays optional: noCommit false arrives as an optional holding false,
  // while a missing key arrives empty, and git::pull can tell them apart.
  git::PullOptions o;
  o.remote = optional_string_param(p, "remote");
  o.branch = optional_string_param(p, "branch");
  o.strategy = optional_string_param(p, "strategy");
  o.no_commit = optional_bool_param(p, "noCommit");
  o.no_verify = optional_bool_param(p, "noVerify");
  co_return from_status(co_await git::pull(std::move(*repo), std::move(o)));
}
awaitable<MethodResult> gw_push_git(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // No default is applied to any push option here. A request without runHooks leaves the field
  // empty instead of choosing for or against hooks, so changing a default means changing
  // git::push, not this method.
  git::PushOptions o;
  o.remote = optional_string_param(p, "remote");
  o.branch = optional_string_param(p, "branch");
  o.force_with_lease = optional_bool_param(p, "forceWithLease");
  o.push_tags = optional_bool_param(p, "pushTags");
  o.run_hooks = optional_bool_param(p, "runHooks");
  o.push_to_gerrit = optional_bool_param(p, "pushToGerrit");
  o.topic = optional_string_param(p, "topic");
  o.reviewers = optional_string_param(p, "reviewers");
  o.cc = optional_string_param(p, "cc");
  co_return from_status(co_await git::push(std::move(*repo), std::move(o)));
}
awaitable<MethodResult> gw_git_pull(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // The options keep their initial state and the request's own are not read. A remote sent to
  // git_pull has no effect, whereas pull_git would pass the same key on.
  git::PullOptions none;
  co_return from_status(co_await git::pull(std::move(*repo), std::move(none)));
}
awaitable<MethodResult> gw_git_push(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // The counterpart of the plain pull: forceWithLease or a branch in the request is ignored here
  // and honoured only through push_git.
  git::PushOptions none;
  co_return from_status(co_await git::push(std::move(*repo), std::move(none)));
}
// One handler serves two registered names, sync_git and git_sync, so a change here affects both.
awaitable<MethodResult> gw_sync_git(DaemonState& s, const Json& p) { co_return co_await gw_git_repo_method(s, p, git::sync); }
awaitable<MethodResult> gw_git_fetch(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // The single option is read straight into the call. With no remote given, fetch receives an
  // empty optional and picks what to fetch from.
  co_return from_status(co_await git::fetch(std::move(*repo), optional_string_param(p, "remote")));
}

// ---- GitHub

awaitable<MethodResult> gw_get_github_issues(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  // The workspace is the only input; which GitHub repository is meant has to be worked out from
  // the folder passed in.
  co_return record_result(co_await git::github_issues(std::move(*repo)));
}
awaitable<MethodResult> gw_get_github_pull_requests(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  co_return record_result(co_await git::github_pull_requests(std::move(*repo)));
}

// The pull-request number: a non-negative JSON integer, else refused.
Result<uint64_t> gw_pr_number_param(const Json& p) {
  // An absent key and an unusable value give the same error text. For example, 12 is returned as
  // 12 and -1 is refused; 0 passes, because only the type and sign are checked here.
  auto n = optional_u64_param(p, "prNumber");
  if (!n) return err(missing_or_invalid_param_text("prNumber"));
  return *n;
}

awaitable<MethodResult> gw_get_github_pull_request_diff(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  // Checked before the folder lookup, so a bad number costs neither a map lookup nor a request to
  // GitHub.
  auto number = gw_pr_number_param(p);
  if (!number) co_return err(number.error());
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  auto out = co_await git::github_pull_request_diff(std::move(*repo), *number);
  // A failed fetch needs no branch of its own: the result goes to the pool as it is and comes back
  // as either a reply or an error.
  co_return co_await record_result_on_pool(std::move(out));
}
awaitable<MethodResult> gw_get_github_pull_request_comments(DaemonState& s, const Json& p) {
  auto id = required_string_param(p, "workspaceId");
  if (!id) co_return err(id.error());
  auto number = gw_pr_number_param(p);
  if (!number) co_return err(number.error());
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(), std::move(*id));
  if (!repo) co_return err(repo.error());
  // Follows the same steps as the diff method and differs only in the call made; the two should
  // keep the same parameter checks.
  auto out = co_await git::github_pull_request_comments(std::move(*repo), *number);
  co_return co_await record_result_on_pool(std::move(out));
}
awaitable<MethodResult> gw_get_git_pr_workflow_defaults(DaemonState& s, const Json& p) {
  auto repo = co_await gw_git_write_repo(s, p);
  if (!repo) co_return err(repo.error());
  co_return record_result(co_await git::pr_workflow_defaults(std::move(*repo)));
}
awaitable<MethodResult> gw_create_git_pr_workflow(DaemonState& s, const Json& p) {
  // The position of a key is the index used below: workspaceId is 0, upstreamRepo 1, and headOwner
  // 3. Inserting a key anywhere but at the end shifts the later indexes, and as all values are
  // strings the compiler would not notice.
  static const char* const kKeys[] = {"workspaceId", "upstreamRepo", "baseBranch", "headOwner", "headBranch", "title"};
  auto values = required_string_params(p, kKeys);
  if (!values) co_return err(values.error());
  git::PrWorkflowRequest request;
  request.upstream_repo = std::move((*values)[1]);
  request.base_branch = std::move((*values)[2]);
  request.head_owner = std::move((*values)[3]);
  request.head_branch = std::move((*values)[4]);
  request.title = std::move((*values)[5]);
  request.body = optional_string_param(p, "body");
  // Commenting is off unless asked for. The flag and commentBody are not checked against each
  // other here, so a request with the flag set and no text reaches create_pr_workflow in that
  // form.
  request.comment_after_create = optional_bool_param(p, "commentAfterCreate").value_or(false);
  request.comment_body = optional_string_param(p, "commentBody");
  // Index 0 is used last and on its own, since the workspace id serves the lookup and is not part
  // of the request. By now the six required values have been checked, so a missing title stops the
  // call before any repository work.
  auto repo = co_await git::resolve_git_repo_path(s.workspaces.mutex(), s.workspaces.unsafe_value(),
                                                  std::move((*values)[0]));
  if (!repo) co_return err(repo.error());
  co_return record_result(co_await git::create_pr_workflow(std::move(*repo), std::move(request)));
}

// ---- worktree workspaces

awaitable<MethodResult> gw_add_worktree(DaemonState& s, const Json& p) {
  // Worktree commands take workspace ids and the daemon state instead of a resolved folder,
  // because they deal with workspaces as well as with git. The lookup of the parent is therefore
  // left to add_worktree_core.
  auto parent = required_string_param(p, "parentId");
  if (!parent) co_return err(parent.error());
  auto branch = required_string_param(p, "branch");
  if (!branch) co_return err(branch.error());
  auto base_ref = optional_string_param(p, "baseRef");
  // The default is true: a request that leaves out publishToOrigin asks for the branch to be
  // published. A caller who wants it kept local has to send false explicitly.
  bool publish = optional_bool_param(p, "publishToOrigin").value_or(true);
  co_return record_result(
      co_await add_worktree_core(s, std::move(*parent), std::move(*branch), std::move(base_ref), publish));
}
awaitable<MethodResult> gw_rename_worktree(DaemonState& s, const Json& p) {
  // The key is id, not workspaceId as in the repository methods above, and branch is the new name.
  // The answer is a record, so the caller gets data back and not just success.
  auto id = required_string_param(p, "id");
  if (!id) co_return err(id.error());
  auto branch = required_string_param(p, "branch");
  if (!branch) co_return err(branch.error());
  co_return record_result(co_await rename_worktree_core(s, std::move(*id), std::move(*branch)));
}
awaitable<MethodResult> gw_rename_worktree_upstream_method(DaemonState& s, const Json& p) {
  // The order id, oldBranch, newBranch is also the argument order of the call below. Each value is
  // moved out once, so `values` must not be read after that call.
  static const char* const kKeys[] = {"id", "oldBranch", "newBranch"};
  auto values = required_string_params(p, kKeys);
  if (!values) co_return err(values.error());
  co_return from_status(co_await rename_worktree_upstream(s, std::move((*values)[0]), std::move((*values)[1]),
                                                          std::move((*values)[2])));
}

}  // namespace

// Names that look like mirror images are not always aliases: pull_git and push_git read options,
// git_pull and git_push ignore them, while sync_git and git_sync share one handler. Fetch is
// registered as git_fetch only. Check the handler, not the name, before treating two entries as
// equal.
void register_git_write_methods(MethodTable& table) {
  table.add("commit_git", gw_commit_git);
  table.add("stage_git_all", gw_stage_git_all);
  table.add("stage_git_file", gw_stage_git_file);
  table.add("unstage_git_file", gw_unstage_git_file);
  table.add("revert_git_file", gw_revert_git_file);
  table.add("revert_git_all", gw_revert_git_all);
  table.add("get_git_remote", gw_get_git_remote);
  table.add("create_git_branch", gw_create_git_branch);
  table.add("create_git_branch_from_branch", gw_create_git_branch_from_branch);
  table.add("create_git_branch_from_commit", gw_create_git_branch_from_commit);
  table.add("delete_git_branch", gw_delete_git_branch);
  table.add("rename_git_branch", gw_rename_git_branch);
  table.add("checkout_git_branch", gw_checkout_git_branch);
  table.add("merge_git_branch", gw_merge_git_branch);
  table.add("rebase_git_branch", gw_rebase_git_branch);
  table.add("cherry_pick_commit", gw_cherry_pick_commit);
  table.add("revert_commit", gw_revert_commit);
  table.add("reset_git_commit", gw_reset_git_commit);
  table.add("resolve_git_commit_ref", gw_resolve_git_commit_ref);
  table.add("update_git_branch", gw_update_git_branch);
  table.add("get_git_push_preview", gw_get_git_push_preview);
  table.add("get_git_branch_compare_commits", gw_get_git_branch_compare_commits);
  table.add("pull_git", gw_pull_git);
  table.add("push_git", gw_push_git);
  table.add("sync_git", gw_sync_git);
  table.add("git_fetch", gw_git_fetch);
  table.add("git_pull", gw_git_pull);
  table.add("git_push", gw_git_push);
  table.add("git_sync", gw_sync_git);
  table.add("get_github_issues", gw_get_github_issues);
  table.add("get_github_pull_requests", gw_get_github_pull_requests);
  table.add("get_github_pull_request_diff", gw_get_github_pull_request_diff);
  table.add("get_github_pull_request_comments", gw_get_github_pull_request_comments);
  table.add("get_git_pr_workflow_defaults", gw_get_git_pr_workflow_defaults);
  table.add("create_git_pr_workflow", gw_create_git_pr_workflow);
  table.add("add_worktree", gw_add_worktree);
  table.add("rename_worktree", gw_rename_worktree);
  table.add("rename_worktree_upstream", gw_rename_worktree_upstream_method);
}

}  // namespace velto::daemon
