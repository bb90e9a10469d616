/*
 * Reads the newest commits of HEAD and the local and remote-tracking branches through libgit2, and
 * copies them into plain records that outlive the handles. The log leases a pooled repository and
 * takes its commit ids from the kept walk order, so only the listed commits are looked up. The
 * branch listing opens a repository of its own once a git marker is found, then runs one iteration
 * per branch kind with a callback that fills the items. A raw handle gets an owner right after the
 * call that made it succeeds, so the early returns release it too.
 */
#include "git/log_branches.hpp"

#include "common/text.hpp"
#include "git/commit_walk.hpp"
#include "git/git2_handles.hpp"
#include "git/kept_order.hpp"
#include "git/repository.hpp"
#include "git/upstream.hpp"

#include <algorithm>
#include <system_error>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

// The name comes from the author signature but the time is the committer's, so after a rebase or
// an amend the two can describe different events. A commit without an author signature gets an
// empty name.
GitLogEntry build_git_log_entry(git_commit* commit) {
  GitLogEntry e;
  e.sha = oid_hex(git_commit_id(commit));
  e.summary = git2_text_or_empty(git_commit_summary(commit));
  const git_signature* author = git_commit_author(commit);
  e.author = author ? git2_text_or_empty(author->name) : std::string();
  e.timestamp = static_cast<int64_t>(git_commit_time(commit));
  return e;
}

// Commit time of a branch tip and its id; 0 and none without a direct target.
void read_branch_tip(git_repository* repo, git_reference* ref, GitBranchListItem& item) {
  const git_oid* target = git_reference_target(ref);
  // A symbolic reference holds another reference's name instead of an id, so its target is null
  // here and the item keeps its defaults.
  if (!target) return;
  item.headSha = oid_hex(target);
  git_commit* raw = nullptr;
  // When the tip cannot be looked up, the item keeps the id set above and only the time stays
  // unset.
  if (git_commit_lookup(&raw, repo, target) == 0) {
    CommitPtr commit(raw);
    item.lastCommit = static_cast<int64_t>(git_commit_time(commit.get()));
  }
}

// Iterates the branches of one kind; `each` gets the reference and its name.
// A failing iteration ends with the libgit2 error text.
template <class F>
Status for_each_branch(git_repository* repo, git_branch_t kind, F&& each) {
  git_branch_iterator* raw_it = nullptr;
  if (int rc = git_branch_iterator_new(&raw_it, repo, kind); rc != 0) return err(libgit2_error_text(rc));
  BranchIteratorPtr it(raw_it);
  for (;;) {
    git_reference* raw_ref = nullptr;
    git_branch_t type;
    int rc = git_branch_next(&raw_ref, &type, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return err(libgit2_error_text(rc));
    // Owned before the name is read, so that both `continue` paths below free the reference.
    ReferencePtr ref(raw_ref);
    const char* raw_name = nullptr;
    // One branch whose name cannot be read is passed over; only a failure of the iterator itself
    // ends the listing.
    if (git_branch_name(&raw_name, ref.get()) != 0) continue;
    // A name that is not UTF-8 is listed lossily, never left out.
    auto name = git2_name_lossy(raw_name);
    if (!name || name->empty()) continue;
    // The reference is freed at the end of this turn, so `each` may use it only during the call;
    // the name is handed over for good.
    each(ref.get(), std::move(*name));
  }
  return {};
}

}  // namespace

Result<GitLogResponse> read_git_log(const fs::path& repo_path, std::optional<uint64_t> limit) {
  // The lease stays in scope until the return, because the walk and each commit lookup below go
  // through its repository.
  auto repo = lease_history_repository(repo_path);
  if (!repo) return std::move(repo).take_error();
  git_reference* raw_head = nullptr;
  // An unborn HEAD, as in a repository without commits, fails here and gives libgit2's text.
  if (int rc = git_repository_head(&raw_head, repo->get()); rc != 0) return err(libgit2_error_text(rc));
  ReferencePtr head(raw_head);
  // `target` points into the reference, so `head` has to stay alive as long as it is used.
  const git_oid* target = git_reference_target(head.get());
  if (!target) return err(std::string(kHeadNotCommit));

  // No limit gives 40, 1000 gives 400 and 0 gives 1.
  uint64_t count = std::min(limit.value_or(kGitLogDefaultLimit), kGitLogMaxLimit);
  if (count == 0) count = 1;

  // The walk order of this HEAD is kept between calls, as the history's is.
  auto order = kept_walk_order(repo->get(), repo_path.string(), *target, size_t(count));
  if (!order) return std::move(order).take_error();
  // A view into the shared order; `order` must outlive it.
  const std::vector<git_oid>& commits = (*order)->commits;
  GitLogResponse out;
  // The kept order may hold more commits than were asked for, so the loop is bounded by `count` as
  // well as by the order's length.
  for (size_t i = 0; i < commits.size() && out.entries.size() < count; ++i) {
    git_commit* raw_commit = nullptr;
    if (int rc = git_commit_lookup(&raw_commit, repo->get(), &commits[i]); rc != 0) return err(libgit2_error_text(rc));
    CommitPtr commit(raw_commit);
    out.entries.push_back(build_git_log_entry(commit.get()));
  }
  // The number of entries returned here, not the length of the whole history.
  out.total = out.entries.size();
  return out;
}

// The overloads with an error code are used so that a folder that cannot be examined gives false
// instead of throwing.
bool has_git_marker(const fs::path& folder) {
  std::error_code ec;
  const fs::path marker = folder / ".git";
  // A linked work tree or a submodule has a regular `.git` file that points to its git folder.
  if (fs::is_directory(marker, ec) || fs::is_regular_file(marker, ec)) return true;
  // A bare repository: the folder is itself a git folder, as git tells one.
  return !fs::exists(marker, ec) && fs::is_regular_file(folder / "HEAD", ec) &&
         fs::is_directory(folder / "objects", ec) && fs::is_directory(folder / "refs", ec);
}

// "refs/remotes/origin/x/y" loses its prefix and is cut at the first "/", giving "origin" and
// "x/y". "origin/" gives none because its branch part is empty.
std::optional<std::pair<std::string, std::string>> split_upstream_ref(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  constexpr std::string_view kRefsRemotes = "refs/remotes/";
  constexpr std::string_view kRemotes = "remotes/";
  if (t.substr(0, kRefsRemotes.size()) == kRefsRemotes) t.remove_prefix(kRefsRemotes.size());
  else if (t.substr(0, kRemotes.size()) == kRemotes) t.remove_prefix(kRemotes.size());
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view remote = trim_white_space(t.substr(0, slash));
  std::string_view branch = trim_white_space(t.substr(slash + 1));
  if (remote.empty() || branch.empty()) return std::nullopt;
  return std::make_pair(std::string(remote), std::string(branch));
}

Result<GitBranchListResponse> list_git_branches_at(const fs::path& repo_path, const std::string& workspace_id) {
  GitBranchListResponse out;
  // Tested before opening, so that a plain folder is a normal answer with diagnostics and not an
  // error.
  if (!has_git_marker(repo_path)) {
    out.repositoryState = "not_git_repository";
    out.diagnostics = GitBranchListDiagnostics{"neutral_non_repository", "missing_git_marker", workspace_id,
                                               "workspace_path"};
    return out;
  }
  auto repo_handle = open_git_repository(repo_path);
  if (!repo_handle) return std::move(repo_handle).take_error();
  git_repository* repo = repo_handle->get();
  out.repositoryState = "git_repository";

  {
    git_reference* raw_head = nullptr;
    // An unborn or unreadable HEAD does not fail the listing; it only leaves the current branch
    // unset.
    if (git_repository_head(&raw_head, repo) == 0) {
      ReferencePtr head(raw_head);
      // A detached HEAD is no branch, so then no item is marked as current.
      if (git_reference_is_branch(head.get()))
        out.currentBranch = git2_name_lossy(git_reference_shorthand(head.get()));
    }
  }

  auto local = for_each_branch(repo, GIT_BRANCH_LOCAL, [&](git_reference* ref, std::string name) {
    GitBranchListItem item;
    item.name = std::move(name);
    read_branch_tip(repo, ref, item);
    // A branch without an upstream keeps its upstream, ahead and behind fields at their defaults.
    if (ReferencePtr up = branch_upstream_reference(repo, ref)) {
      item.upstream = git2_name_lossy(git_reference_shorthand(up.get()));
      const git_oid* local_tip = git_reference_target(ref);
      const git_oid* up_tip = git_reference_target(up.get());
      if (local_tip && up_tip) {
        size_t ahead = 0, behind = 0;
        // A count that fails leaves both numbers unset, while the upstream's name stays listed.
        if (count_ahead_behind(repo, local_tip, up_tip, &ahead, &behind) == 0) {
          item.ahead = ahead;
          item.behind = behind;
        }
      }
    }
    // Both names went through the same lossy conversion, so they can be compared as text.
    item.isCurrent = out.currentBranch && *out.currentBranch == item.name;
    // The summary copies from the item, so it has to be added before the item is moved away on the
    // next line.
    out.branches.push_back(GitBranchSummary{item.name, item.lastCommit});
    out.localBranches.push_back(std::move(item));
  });
  if (!local) return std::move(local).take_error();
  // The summaries go by tip time, newest first, while the detailed items below go by name; equal
  // times keep the iteration order.
  std::stable_sort(out.branches.begin(), out.branches.end(),
                   [](const GitBranchSummary& a, const GitBranchSummary& b) { return a.last_commit > b.last_commit; });
  std::stable_sort(out.localBranches.begin(), out.localBranches.end(),
                   [](const GitBranchListItem& a, const GitBranchListItem& b) { return a.name < b.name; });

  auto remote = for_each_branch(repo, GIT_BRANCH_REMOTE, [&](git_reference* ref, std::string name) {
    // A name such as "origin/HEAD" is normally a symbolic reference to the remote's default
    // branch, which is listed under its own name.
    constexpr std::string_view kHeadSuffix = "/HEAD";
    if (name.size() >= kHeadSuffix.size() && name.compare(name.size() - kHeadSuffix.size(), kHeadSuffix.size(),
                                                          kHeadSuffix) == 0) {
      return;
    }
    GitBranchListItem item;
    // The split returns its own strings, so `name` can be moved into the item afterwards.
    auto split = split_upstream_ref(name);
    item.remote = split ? split->first : std::string("origin");
    item.name = std::move(name);
    item.isRemote = true;
    read_branch_tip(repo, ref, item);
    out.remoteBranches.push_back(std::move(item));
  });
  if (!remote) return std::move(remote).take_error();
  std::stable_sort(out.remoteBranches.begin(), out.remoteBranches.end(),
                   [](const GitBranchListItem& a, const GitBranchListItem& b) { return a.name < b.name; });
  return out;
}

}  // namespace velto::git
