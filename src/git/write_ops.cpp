/*
 * Runs the git commands that change a repository or talk to its remotes, as coroutines that turn
 * git's outcome into a Status or a value. An operation first cleans and checks its client values,
 * then builds an argument list and awaits git, passing git's error on when it fails. Discard and
 * reset also compare snapshots of HEAD and the reported changes, so that a command which succeeds
 * without effect is reported as an error. Unstage and discard share a fallback that takes
 * conflicted paths out of the index and tries again. No state is held here between calls; the
 * repository itself carries it.
 */
#include "git/write_ops.hpp"

#include "common/text.hpp"
#include "git/git_runner.hpp"

#include <vector>

namespace velto::git {

namespace {

using Args = std::vector<std::string>;

// The reference to the repository path must stay valid while git runs; the callers hold the path
// by value in their own coroutine frame and await this at once.
awaitable<Status> run_for_status(const fs::path& repo, Args args) {
  auto out = co_await run_git_command(repo, std::move(args));
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}

// What a discard or reset could change: HEAD, and every change git reports
// for the paths (untracked files included). Empty on failure, so a failing
// look never hides a change.
awaitable<std::optional<std::string>> tree_state(const fs::path& repo, std::optional<std::string> path) {
  // Literal pathspecs keep a file named "a*" from matching "ab" as well. With "-z" paths arrive
  // unquoted, and listing all untracked files shows the files inside an untracked folder instead
  // of the folder alone.
  Args status{"--literal-pathspecs", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
  if (path) {
    status.emplace_back("--");
    status.push_back(*path);
  }
  auto out = co_await run_git_command(repo, std::move(status));
  if (!out) co_return std::nullopt;
  Args head{"rev-parse", "--verify", "--quiet", "HEAD"};
  auto head_out = co_await run_git_command(repo, std::move(head));
  // A repository without a first commit has no HEAD to resolve; that leaves the first line empty
  // and is not a failure. Callers split at the first newline, so a newline inside a later path
  // does no harm to the split.
  std::string state = head_out ? *head_out : std::string();
  state += '\n';
  state += *out;
  co_return state;
}

// Takes the conflicted paths among `paths` (pathspecs) out of the index, so an
// unstage or discard treats each as HEAD has it: git restores from HEAD what
// HEAD holds and refuses a conflicted path it lacks (deleted on our side,
// "path is unmerged"), which is then an untracked file (for git clean). False
// when none was conflicted or git failed.
awaitable<bool> drop_conflicted_paths(const fs::path& repo, Args paths) {
  Args list{"--literal-pathspecs", "ls-files", "--unmerged", "-z", "--"};
  list.insert(list.end(), paths.begin(), paths.end());
  auto out = co_await run_git_command_bytes(repo, std::move(list));
  if (!out) co_return false;
  // Records "<mode> <id> <stage>\t<path>", NUL-ended, one per stage.
  Args drop{"--literal-pathspecs", "rm", "--cached", "-q", "--"};
  // The size before any path is added serves as the mark for "nothing found", both for the
  // duplicate test and for the check after the loop.
  const size_t first_path = drop.size();
  for (size_t pos = 0; pos < out->size();) {
    size_t end = out->find('\0', pos);
    if (end == std::string::npos) end = out->size();
    std::string_view record(out->data() + pos, end - pos);
    pos = end + 1;
    // The first tab ends the fixed fields; later tabs belong to the path, which "-z" leaves
    // unquoted.
    const size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string path(record.substr(tab + 1));
    // The stages of one path follow each other in the listing, so comparing with the last added
    // path is enough: stages 1, 2 and 3 of "a.txt" add it once.
    if (drop.size() == first_path || drop.back() != path) drop.push_back(std::move(path));
  }
  // Stops before git rm would run without a path. Otherwise "--cached" removes the index entries
  // only and leaves the files on disk.
  if (drop.size() == first_path) co_return false;
  co_return static_cast<bool>(co_await run_git_command(repo, std::move(drop)));
}

Result<std::string> required_trimmed(std::string_view value, std::string_view required_text) {
  std::string t = trimmed(value);
  if (t.empty()) return err(std::string(required_text));
  return t;
}

// A path as the client wrote it (a name may begin or end with a space, hold
// tabs or quotes); only a blank one is refused.
Result<std::string> required_path(std::string_view value) {
  if (trim_white_space(value).empty()) return err(std::string(kChangePathRequired));
  return std::string(value);
}

}  // namespace

// ---------------------------------------------------------------- working tree

awaitable<Status> commit_changes(fs::path repo, std::string message) {
  // The message is sent trimmed. It stands as the value of "-m", so one that begins with "-" is
  // still read as text and needs no option check, only the NUL check.
  auto m = required_trimmed(message, kMessageRequired);
  if (!m) co_return std::move(m).take_error();
  if (auto st = check_no_nul(*m, "Commit message"); !st) co_return st;
  co_return co_await run_for_status(repo, git_argv("commit", "-m", *m));
}

// With "-A" deletions and new files are staged along with modifications.
awaitable<Status> stage_all(fs::path repo) { co_return co_await run_for_status(repo, git_argv("add", "-A")); }

// "-A" lets the path of a deleted file be staged as a deletion, and "--" keeps a name beginning
// with "-" from being read as an option.
awaitable<Status> stage_file(fs::path repo, std::string path) {
  auto p = required_path(path);
  if (!p) co_return std::move(p).take_error();
  if (auto st = check_no_nul(*p, "Path"); !st) co_return st;
  co_return co_await run_for_status(repo, git_argv("--literal-pathspecs", "add", "-A", "--", *p));
}

awaitable<Status> unstage_file(fs::path repo, std::string path) {
  auto p = required_path(path);
  if (!p) co_return std::move(p).take_error();
  if (auto st = check_no_nul(*p, "Path"); !st) co_return st;
  // Kept in a variable because the same command runs a second time after conflicted paths are
  // dropped; the first run must therefore not move it away.
  auto unstage_args = git_argv("--literal-pathspecs", "restore", "--staged", "--", *p);
  auto restored = co_await run_git_command(repo, unstage_args);
  if (restored) co_return Status{};
  // When no conflict explains the failure, the caller gets the error of the first restore.
  if (!co_await drop_conflicted_paths(repo, git_argv(*p))) co_return std::move(restored).take_error();
  // The conflicted paths left the index; HEAD's entries come back where HEAD
  // has the path, and a path HEAD lacks (nothing left to match) is unstaged.
  co_await run_git_command(repo, std::move(unstage_args));
  co_return Status{};
}

awaitable<Status> discard_file(fs::path repo, std::string path) {
  auto p = required_path(path);
  if (!p) co_return std::move(p).take_error();
  if (auto st = check_no_nul(*p, "Path"); !st) co_return st;
  // A path with nothing to discard would "succeed" without a change.
  auto before = co_await tree_state(repo, *p);
  // The text after the first newline is the list of changes; empty means the path is unchanged. If
  // the look itself failed, the discard goes ahead without this test.
  if (before && before->substr(before->find('\n') + 1).empty())
    co_return err(std::string(kNothingToDiscardForPath) + *p);
  // Restores index and working tree together, so staged and unstaged edits of a tracked path are
  // both dropped.
  auto restore_args = git_argv("--literal-pathspecs", "restore", "--staged", "--worktree", "--", *p);
  auto restored = co_await run_git_command(repo, restore_args);
  if (restored) co_return Status{};
  // Dropping the conflict lets the restore succeed when HEAD has the path. When HEAD lacks it, the
  // second restore fails too and the file, now untracked, is left for git clean below.
  if (co_await drop_conflicted_paths(repo, git_argv(*p))) {
    restored = co_await run_git_command(repo, std::move(restore_args));
    if (restored) co_return Status{};
  }
  // Reached when restore could not handle the path, as with an untracked file that git has no
  // stored version of. Clean deletes the file from disk.
  auto cleaned = co_await run_git_command(repo, git_argv("--literal-pathspecs", "clean", "-f", "--", *p));
  if (!cleaned) co_return std::move(cleaned).take_error();
  // git clean names every path it removes: no name, nothing discarded (an
  // untracked folder needs "-d", a path that names nothing matches nothing).
  if (cleaned->empty()) co_return err(std::string(kNothingToDiscardForPath) + *p);
  // Output from clean does not prove that something changed, so the two snapshots decide. If
  // either is absent, the discard counts as done.
  auto after = co_await tree_state(repo, *p);
  if (before && after && *before == *after) co_return err(std::string(kNothingToDiscardForPath) + *p);
  co_return Status{};
}

// Tracked files are restored before untracked ones are removed. A restore that still fails ends
// the call, so git clean does not delete files after a half-failed discard. Conflicted files that
// HEAD lacks become untracked on the way and go with the clean.
awaitable<Status> discard_all(fs::path repo) {
  auto before = co_await tree_state(repo, std::nullopt);
  if (before && before->substr(before->find('\n') + 1).empty()) co_return err(std::string(kNothingToDiscard));
  auto restore_args = git_argv("restore", "--staged", "--worktree", "--", ".");
  auto restored = co_await run_git_command(repo, restore_args);
  if (!restored && co_await drop_conflicted_paths(repo, git_argv("."))) {
    restored = co_await run_git_command(repo, std::move(restore_args));
  }
  if (!restored) co_return std::move(restored).take_error();
  // "-d" includes untracked folders. Ignored files stay, since "-x" is not given.
  co_return co_await run_for_status(repo, git_argv("clean", "-f", "-d"));
}

// A missing remote, a failed command and an empty answer all give nullopt; the caller cannot tell
// them apart.
awaitable<std::optional<std::string>> origin_remote_url(fs::path repo) {
  auto out = co_await run_git_command(repo, git_argv("remote", "get-url", "origin"));
  if (!out || out->empty()) co_return std::nullopt;
  co_return *out;
}

// ---------------------------------------------------------------- branches and commits

awaitable<Status> create_branch(fs::path repo, std::string name) {
  // The prefix goes first, since git would take "refs/heads/dev" as a short name and create
  // refs/heads/refs/heads/dev.
  std::string n = strip_refs_heads_prefix(name);
  if (n.empty()) co_return err(std::string(kChangeBranchNameEmpty));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  co_return co_await run_for_status(repo, git_argv("checkout", "-b", n));
}

awaitable<Status> create_branch_from_branch(fs::path repo, std::string name, std::string source) {
  std::string n = strip_refs_heads_prefix(name);
  std::string s = trimmed(source);
  if (n.empty() || s.empty()) co_return err(std::string(kBranchAndSourceRequired));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  if (auto st = check_git_arg(s, GitArgKind::branch); !st) co_return st;
  // Creates the branch at the source and switches to it in one command, so local edits that block
  // the switch also stop the creation.
  co_return co_await run_for_status(repo, git_argv("checkout", "-b", n, s));
}

awaitable<Status> create_branch_from_commit(fs::path repo, std::string name, std::string commit) {
  std::string n = strip_refs_heads_prefix(name);
  std::string c = trimmed(commit);
  if (n.empty() || c.empty()) co_return err(std::string(kBranchAndCommitRequired));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  // The start point is checked as a commit, unlike the source branch above, but takes the same
  // place in the git command.
  if (auto st = check_git_arg(c, GitArgKind::commit); !st) co_return st;
  co_return co_await run_for_status(repo, git_argv("checkout", "-b", n, c));
}

awaitable<Status> delete_branch(fs::path repo, std::string name, bool force) {
  std::string n = strip_refs_heads_prefix(name);
  if (n.empty()) co_return err(std::string(kChangeBranchNameEmpty));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  // "-d" makes git refuse a branch that is not fully merged; "-D" deletes it regardless, which can
  // leave its commits without a name.
  co_return co_await run_for_status(repo, git_argv("branch", force ? "-D" : "-d", n));
}

awaitable<Status> rename_branch(fs::path repo, std::string old_name, std::string new_name) {
  std::string o = strip_refs_heads_prefix(old_name);
  std::string n = strip_refs_heads_prefix(new_name);
  if (o.empty() || n.empty()) co_return err(std::string(kBothBranchNamesRequired));
  if (auto st = check_git_arg(o, GitArgKind::branch); !st) co_return st;
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  // The lower-case "-m" makes git refuse a new name that another branch already has, instead of
  // overwriting that branch.
  co_return co_await run_for_status(repo, git_argv("branch", "-m", o, n));
}

awaitable<Status> checkout_branch(fs::path repo, std::string name) {
  std::string n = trimmed(name);
  if (n.empty()) co_return err(std::string(kChangeBranchNameEmpty));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  // The name is tried as given first. Only if that fails is a local name cut from it: "origin/dev"
  // then leads to "checkout -b dev --track origin/dev".
  auto first = co_await run_git_command(repo, git_argv("checkout", n));
  if (first) co_return Status{};
  auto local = checkout_local_branch_name(n);
  if (!local) co_return std::move(first).take_error();
  // A name ending in "/" gives no local name; git refuses the empty one and
  // the first error stands. A local name beginning with "-" is not tried.
  if (!local->empty() && !local->starts_with('-')) {
    auto second = co_await run_git_command(repo, git_argv("checkout", "-b", *local, "--track", n));
    if (second) co_return Status{};
  }
  // The first error is reported even when the second attempt failed too, because it speaks of the
  // name the client sent.
  co_return std::move(first).take_error();
}

awaitable<Status> merge_branch(fs::path repo, std::string name) {
  std::string n = trimmed(name);
  if (n.empty()) co_return err(std::string(kChangeBranchNameEmpty));
  if (auto st = check_git_arg(n, GitArgKind::branch); !st) co_return st;
  // On a conflict git exits with an error and leaves the merge in progress; nothing here aborts
  // it, so the error can come with a changed working tree.
  co_return co_await run_for_status(repo, git_argv("merge", n));
}

awaitable<Status> rebase_branch(fs::path repo, std::string onto) {
  std::string o = trimmed(onto);
  if (o.empty()) co_return err(std::string(kTargetBranchEmpty));
  if (auto st = check_git_arg(o, GitArgKind::branch); !st) co_return st;
  // Replays the current branch on the target. As with a merge, a conflict returns an error while
  // the rebase stays open.
  co_return co_await run_for_status(repo, git_argv("rebase", o));
}

awaitable<Status> cherry_pick(fs::path repo, std::string commit) {
  std::string c = trimmed(commit);
  if (c.empty()) co_return err(std::string(kChangeCommitHashRequired));
  if (auto st = check_git_arg(c, GitArgKind::commit); !st) co_return st;
  co_return co_await run_for_status(repo, git_argv("cherry-pick", c));
}

awaitable<Status> revert_commit(fs::path repo, std::string commit) {
  std::string c = trimmed(commit);
  if (c.empty()) co_return err(std::string(kChangeCommitHashRequired));
  if (auto st = check_git_arg(c, GitArgKind::commit); !st) co_return st;
  // "--no-edit" takes git's prepared message; otherwise git could open an editor and wait for
  // input.
  co_return co_await run_for_status(repo, git_argv("revert", "--no-edit", c));
}

awaitable<Status> reset_to_commit(fs::path repo, std::string commit, std::string mode) {
  std::string c = trimmed(commit);
  if (c.empty()) co_return err(std::string(kChangeCommitHashRequired));
  if (auto st = check_git_arg(c, GitArgKind::commit); !st) co_return st;
  // Taken before the reset, as the old HEAD and changes cannot be read afterwards.
  auto before = co_await tree_state(repo, std::nullopt);
  auto st = co_await run_for_status(repo, git_argv("reset", reset_mode_argument(mode), c));
  if (!st) co_return st;
  auto after = co_await tree_state(repo, std::nullopt);
  // A mixed reset to the current commit still counts as a change when something was staged: "M "
  // becomes " M" in the status. Only an equal HEAD with an equal list is refused, and the text
  // then names the first 7 characters of HEAD.
  if (before && after && *before == *after) {
    std::string head = before->substr(0, before->find('\n'));
    co_return err(std::string(kResetChangedNothing) + head.substr(0, 7) + ".");
  }
  co_return Status{};
}

awaitable<Result<std::string>> resolve_commit_ref(fs::path repo, std::string target) {
  std::string t = trimmed(target);
  if (t.empty()) co_return err(std::string(kTargetRequired));
  if (auto st = check_git_arg(t, GitArgKind::ref); !st) co_return std::move(st).take_error();
  // "^{commit}" follows an annotated tag to its commit and makes git refuse a name that leads to a
  // file or tree.
  auto out = co_await run_git_command(repo, git_argv("rev-parse", "--verify", t + "^{commit}"));
  if (!out) co_return std::move(out).take_error();
  co_return first_line_trimmed(*out);
}

// ---------------------------------------------------------------- remotes

awaitable<Status> pull(fs::path repo, PullOptions options) {
  // Normalising comes first so that a blank remote or branch is left out instead of reaching git
  // as an empty argument.
  auto args = pull_arguments(normalize_pull_options(std::move(options)));
  if (!args) co_return std::move(args).take_error();
  // Calls the runner directly because run_for_status has no parameter for the network limits.
  auto out = co_await run_git_command(repo, std::move(*args), kGitNetworkRunLimits);
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}

awaitable<Status> push(fs::path repo, PushOptions options) {
  PushOptions o = normalize_push_options(std::move(options));
  std::optional<std::string> review_branch;
  if (is_review_push(o)) {
    if (o.branch) {
      review_branch = o.branch;
    } else {
      // Without a given branch the checked-out one is the review target. A detached HEAD prints
      // nothing, so review_branch stays absent and push_arguments answers that a branch is
      // required.
      auto current = co_await run_git_command(repo, git_argv("branch", "--show-current"));
      if (current && !trimmed(*current).empty()) review_branch = trimmed(*current);
    }
  }
  auto args = push_arguments(o, review_branch);
  if (!args) co_return std::move(args).take_error();
  auto out = co_await run_git_command(repo, std::move(*args), kGitNetworkRunLimits);
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}

// The pull must succeed before the push starts, so a conflict or network error does not lead to a
// push. With empty options the commands are plain "pull" and "push", and git's own configuration
// picks the remote and branch.
awaitable<Status> sync(fs::path repo) {
  auto pulled = co_await pull(repo, PullOptions{});
  if (!pulled) co_return pulled;
  co_return co_await push(repo, PushOptions{});
}

awaitable<Status> fetch(fs::path repo, std::optional<std::string> remote) {
  auto r = non_empty_trimmed(remote);
  if (r)
    if (auto st = check_git_arg(*r, GitArgKind::remote); !st) co_return st;
  // A blank remote counts as absent, so "  " fetches from all remotes instead of failing the
  // check.
  auto args = r ? git_argv("fetch", *r) : git_argv("fetch", "--all");
  auto out = co_await run_git_command(repo, std::move(args), kGitNetworkRunLimits);
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}

}  // namespace velto::git
