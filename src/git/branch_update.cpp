/*
 * Moves one local branch forward to its upstream, or says in a status and reason why it did not.
 * Each decision rests on a fresh look at the repository through libgit2, while pull, fetch and the
 * ref update run as git commands. The current branch takes the pull path, since its files must
 * move with it; another branch goes through fetch, worktree check, second comparison and ref
 * update, in that order. State is read again after each step that can change it, because earlier
 * ids and counts may no longer hold.
 */
#include "git/branch_update.hpp"

#include "common/async.hpp"
#include "git/guarded_read.hpp"
#include "common/text.hpp"
#include "git/commit_walk.hpp"
#include "git/repository.hpp"
#include "git/git_runner.hpp"
#include "git/log_branches.hpp"
#include "git/upstream.hpp"
#include "git/write_ops.hpp"

#include <git2.h>

#include <functional>
#include <memory>
#include <vector>

namespace velto::git {

namespace {

struct BranchUpdateRefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
using BranchUpdateRefPtr = std::unique_ptr<git_reference, BranchUpdateRefFree>;

std::string branch_update_oid_hex(const git_oid* oid) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, oid);
  return hex;
}

GitBranchUpdateResult branch_update_result(std::string branch, std::string status,
                                           std::optional<std::string> reason, std::string message,
                                           std::optional<std::string> worktree_path = std::nullopt) {
  return GitBranchUpdateResult{std::move(branch), std::move(status), std::move(reason), std::move(message),
                               std::move(worktree_path)};
}

GitBranchUpdateResult no_upstream_result(const std::string& name) {
  return branch_update_result(name, "blocked", "no_upstream",
                              "Branch '" + name + "' has no upstream tracking branch configured.");
}

bool is_blank(const std::optional<std::string>& t) { return !t || trim_white_space(*t).empty(); }

// The job captures its own copies of the path and name, so it does not depend on the caller's
// references while the guarded read runs it.
awaitable<Result<LocalBranchRef>> look_at_branch(const std::filesystem::path& repo, const std::string& name) {
  std::function<Result<LocalBranchRef>()> job = [repo, name] { return resolve_local_branch_ref(repo, name); };
  co_return co_await run_guarded_git_read(repo, std::move(job));
}

std::string diverged_message(const std::string& name, const std::string& upstream) {
  return "Branch '" + name + "' has diverged from upstream '" + upstream +
         "'. Checkout the branch and resolve it manually.";
}

}  // namespace

Result<LocalBranchRef> resolve_local_branch_ref(const std::filesystem::path& repo, std::string_view branch) {
  LocalBranchRef out;
  out.name = strip_refs_heads_prefix(branch);
  if (out.name.empty()) return err(std::string(kChangeBranchNameEmpty));
  auto opened = open_git_repository(repo);
  if (!opened) return std::move(opened).take_error();
  git_repository* r = opened->get();

  git_reference* raw = nullptr;
  // c_str() ends at the first NUL, so without this check "main\0x" would look up "main" and report
  // on the wrong branch.
  if (out.name.find('\0') != std::string::npos ||
      git_branch_lookup(&raw, r, out.name.c_str(), GIT_BRANCH_LOCAL) != 0)
    return err("Branch not found: " + out.name);
  BranchUpdateRefPtr local(raw);
  // git_reference_target gives null for a symbolic reference, which holds another ref's name
  // instead of an id.
  const git_oid* local_oid = git_reference_target(local.get());
  if (!local_oid) return err("Branch '" + out.name + "' does not point to a commit.");
  out.local_oid = branch_update_oid_hex(local_oid);

  if (ReferencePtr up = branch_upstream_reference(r, local.get())) {
    std::string shorthand = git_reference_shorthand(up.get());
    std::string full = git_reference_name(up.get());
    // When neither spelling is valid UTF-8, upstream stays unset even if its id is found below,
    // and update_branch then answers "no_upstream".
    if (is_valid_utf8(shorthand))
      out.upstream = shorthand;
    else if (is_valid_utf8(full))
      out.upstream = full;
    if (out.upstream) if (auto split = split_upstream_ref(*out.upstream)) out.upstream_remote = split->first;
    if (const git_oid* up_oid = git_reference_target(up.get())) {
      out.upstream_oid = branch_update_oid_hex(up_oid);
      size_t ahead = 0, behind = 0;
      if (count_ahead_behind(r, local_oid, up_oid, &ahead, &behind) == 0) {
        out.ahead = ahead;
        out.behind = behind;
      }
    }
  }

  git_reference* raw_head = nullptr;
  if (git_repository_head(&raw_head, r) == 0) {
    BranchUpdateRefPtr head(raw_head);
    // A detached HEAD is not a branch and an unborn one makes git_repository_head fail; in both
    // cases is_current stays false.
    if (git_reference_is_branch(head.get()))
      out.is_current = strip_refs_heads_prefix(git_reference_shorthand(head.get())) == out.name;
  }
  return out;
}

bool same_worktree_folder(std::string_view a, std::string_view b) {
  // Only the spelling of separators and "." components is forgiven: letter
  // case and a backslash are part of a Linux name, so "/x/Proj" and "/x/proj"
  // are two folders, as are "/x/a\\b" and "/x/a/b".
  const auto spelled = [](std::string_view p) {
    // The comparison is of text alone: "/x/./a//b/" normalizes to "/x/a/b/" and the loop below
    // drops the last slash, while a symlink and its target stay different. The size test keeps the
    // root "/" from becoming empty.
    std::string text = std::filesystem::path(std::string(p)).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  // An empty path matches nothing, not even another empty one.
  return !a.empty() && !b.empty() && spelled(a) == spelled(b);
}

bool is_stale_ref_error(std::string_view error, std::string_view branch) {
  // ASCII folding is enough here: git's message and the "refs/heads/" part
  // are ASCII, and a branch name is compared with itself.
  std::string e = ascii_lower(error);
  std::string ref = ascii_lower("refs/heads/" + std::string(branch));
  // All three parts must appear, as in "cannot lock ref 'refs/heads/main': is at 1a2b but expected
  // 3c4d"; a lock failure without "expected" is some other trouble and stays an error.
  return e.find("cannot lock ref") != std::string::npos && e.find(ref) != std::string::npos &&
         e.find("expected") != std::string::npos;
}

std::optional<std::string> occupying_worktree(std::string_view listing, std::string_view branch,
                                              std::string_view repo) {
  // Records of NUL-ended fields ("worktree <path>", "HEAD <oid>", "branch
  // <ref>", ...), each record ended by an empty field: a path may hold any
  // byte but NUL, a line feed included, and is taken as it is.
  const std::string wanted = "refs/heads/" + std::string(branch);
  std::optional<std::string_view> path, ref;
  size_t start = 0;
  // The bound is inclusive so that text after the last NUL, even empty text, gets one final pass
  // with `last` set; a final record lacking its empty field is thus still judged.
  while (start <= listing.size()) {
    size_t end = listing.find('\0', start);
    const bool last = end == std::string_view::npos;
    std::string_view field = listing.substr(start, (last ? listing.size() : end) - start);
    if (field.starts_with("worktree ")) {
      path = field.substr(9);
    } else if (field.starts_with("branch ")) {
      ref = field.substr(7);
    }
    if (field.empty() || last) {
      // A record is judged only at its end, once both fields have been seen. A detached worktree
      // has no "branch" field, so the resets keep it from inheriting the previous record's ref.
      if (ref && *ref == wanted && path && !same_worktree_folder(*path, repo)) return lossy_utf8(*path);
      path.reset();
      ref.reset();
    }
    if (last) break;
    start = end + 1;
  }
  return std::nullopt;
}

awaitable<Result<GitBranchUpdateResult>> update_branch(std::filesystem::path repo, std::string branch_name) {
  std::string name = strip_refs_heads_prefix(branch_name);
  if (name.empty()) co_return err(std::string(kChangeBranchNameEmpty));

  auto first = co_await look_at_branch(repo, name);
  if (!first) co_return std::move(first).take_error();
  if (is_blank(first->upstream) || is_blank(first->upstream_remote) || !first->upstream_oid)
    co_return no_upstream_result(name);

  if (first->is_current) {
    // The checked-out branch moves only by a fast-forward; the answer says
    // whether it moved.
    PullOptions ff;
    ff.strategy = "--ff-only";
    auto pulled = co_await pull(repo, ff);
    // This look comes before the pull's result is examined because both outcomes need it: a
    // failure to recognize divergence, a success to see whether the branch moved.
    auto after = co_await look_at_branch(repo, name);
    if (!pulled) {
      // With 2 commits ahead and 3 behind no fast-forward exists, so the failed pull is reported
      // as "diverged"; other failures keep the pull's own error.
      if (after && after->upstream_oid && after->ahead > 0 && after->behind > 0)
        co_return branch_update_result(name, "blocked", "diverged",
                                       diverged_message(name, after->upstream.value_or(*first->upstream)));
      co_return std::move(pulled).take_error();
    }
    if (!after) co_return std::move(after).take_error();
    std::string upstream = after->upstream.value_or(*first->upstream);
    // A pull also succeeds when there is nothing to do, so only a changed id counts as an update.
    if (after->local_oid == first->local_oid) {
      if (after->ahead > 0)
        co_return branch_update_result(
            name, "no-op", "ahead_only",
            "Branch '" + name + "' is ahead of upstream '" + upstream + "'; no background update is required.");
      co_return branch_update_result(name, "no-op", "already_up_to_date",
                                     "Branch '" + name + "' is already up to date with '" + upstream + "'.");
    }
    co_return branch_update_result(name, "success", std::nullopt, "Updated current branch '" + name + "'.");
  }

  auto second = co_await look_at_branch(repo, name);
  if (!second) co_return std::move(second).take_error();
  // The upstream's id is not required here, since the fetch may change it; the look after the
  // fetch supplies it. The upstream and remote names from this look serve to the end.
  if (is_blank(second->upstream) || is_blank(second->upstream_remote)) co_return no_upstream_result(name);
  const std::string upstream = *second->upstream;
  const std::string remote = *second->upstream_remote;
  if (auto st = check_git_arg(remote, GitArgKind::remote); !st) co_return std::move(st).take_error();

  auto fetched = co_await run_git_command(repo, git_argv("fetch", remote), kGitNetworkRunLimits);
  if (!fetched) co_return std::move(fetched).take_error();

  // A branch that another worktree has checked out is never moved under it;
  // without the list, nothing is moved either.
  auto worktrees = co_await run_git_command_bytes(repo, git_argv("worktree", "list", "--porcelain", "-z"));
  if (!worktrees) co_return std::move(worktrees).take_error();
  // Moving the ref under another worktree would leave its index and files at the old commit,
  // showing differences nobody made there. The folder in `repo` itself does not count as another.
  if (auto other = occupying_worktree(*worktrees, name, repo.native()))
    co_return branch_update_result(name, "blocked", "occupied_worktree",
                                   "Branch '" + name + "' is currently used by worktree at '" + *other + "'.", *other);

  // The fetch may have moved the upstream, so ids and counts are read anew before anything is
  // decided.
  auto third = co_await look_at_branch(repo, name);
  if (!third) co_return std::move(third).take_error();
  if (!third->upstream_oid)
    co_return branch_update_result(name, "blocked", "no_upstream",
                                   "Branch '" + name + "' has no upstream tracking branch configured.");
  // Ahead/behind of 0/0 gives "already_up_to_date", 2/0 "ahead_only" and 2/3 "diverged"; only a
  // case like 0/3 goes on to the update.
  bool caught_up = third->local_oid == *third->upstream_oid || third->behind == 0;
  if (caught_up && third->ahead == 0)
    co_return branch_update_result(name, "no-op", "already_up_to_date",
                                   "Branch '" + name + "' is already up to date with '" + upstream + "'.");
  if (caught_up)
    co_return branch_update_result(
        name, "no-op", "ahead_only",
        "Branch '" + name + "' is ahead of upstream '" + upstream + "'; no background update is required.");
  if (third->ahead > 0) co_return branch_update_result(name, "blocked", "diverged", diverged_message(name, upstream));

  // Nothing is ahead at this point, so the move drops no local commit. The last argument is the
  // expected old id: git refuses the update if the branch has moved since the third look, which
  // keeps a commit made meanwhile from being lost.
  auto updated = co_await run_git_command(
      repo, git_argv("update-ref", "refs/heads/" + name, *third->upstream_oid, third->local_oid));
  const std::string stale_message = "Branch '" + name + "' changed while updating. Refresh branch state and retry.";
  if (!updated) {
    // A lost race shows either as a changed id or, if this look fails or finds the old id again,
    // in git's message. Any other failure is returned as an error.
    auto fourth = co_await look_at_branch(repo, name);
    if (fourth && fourth->local_oid != third->local_oid)
      co_return branch_update_result(name, "blocked", "stale_ref", stale_message);
    if (is_stale_ref_error(updated.error(), name))
      co_return branch_update_result(name, "blocked", "stale_ref", stale_message);
    co_return err("failed to update branch '" + name + "': " + updated.error());
  }
  auto fifth = co_await look_at_branch(repo, name);
  if (!fifth) co_return std::move(fifth).take_error();
  // Success is reported only when the branch is read back at the intended id; a branch moved again
  // right after the update ends in this error.
  if (fifth->local_oid != *third->upstream_oid)
    co_return err("failed to verify updated branch '" + name + "': expected " + *third->upstream_oid + ", found " +
                  fifth->local_oid);
  co_return branch_update_result(name, "success", std::nullopt,
                                 "Updated branch '" + name + "' to upstream '" + upstream + "'.");
}

}  // namespace velto::git
