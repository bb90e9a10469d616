/*
 * Collects the commits one side has and the other lacks, in two ways that both end in history
 * commit records. The push preview walks with libgit2 from HEAD, hiding what the remote-tracking
 * ref reaches, inside a guarded read, and then asks git for the current branch's name. The branch
 * comparison runs `git log` once for each side and parses its output, which is split by control
 * characters. Both trim and check their arguments before they touch the repository, and both hold
 * the number of commits between 1 and 500.
 */
#include "git/push_preview.hpp"

#include "common/async.hpp"
#include "git/guarded_read.hpp"
#include "common/text.hpp"
#include "git/commit_walk.hpp"
#include "git/repository.hpp"
#include "git/git_runner.hpp"
#include "git/history.hpp"
#include "git/write_args.hpp"

#include <git2.h>

#include <charconv>
#include <functional>
#include <memory>

namespace velto::git {

namespace {

// Deleters for unique_ptr, which calls them only for a pointer that is not null.
struct PreviewRefFree {
  void operator()(git_reference* r) const { git_reference_free(r); }
};
struct PreviewCommitFree {
  void operator()(git_commit* c) const { git_commit_free(c); }
};

// libgit2 keeps its last error per thread, so this has to run right after the failed call and on
// the same thread.
std::string preview_libgit2_error() {
  const git_error* e = git_error_last();
  return e && e->message ? std::string(e->message) : std::string("libgit2 error");
}

// Reads a whole decimal number: "+5" gives 5, while "12x", "-", an empty text and a number too
// large for 64 bits give 0.
int64_t parse_log_time(std::string_view t) {
  // std::from_chars does not accept a leading plus sign.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t == "-") return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

// What the walk hands back from the guarded read. A HEAD without a commit has its own field, apart
// from the libgit2 and open failures, and the walk sets at most one of the two.
struct PreviewWalk {
  std::optional<std::string> error;
  std::optional<std::string> head_error;
  bool target_found = false;
  bool has_more = false;
  std::vector<GitHistoryCommit> commits;
};

PreviewWalk walk_push_preview(const std::filesystem::path& repo, const std::string& target_ref, size_t limit) {
  PreviewWalk w;
  auto opened = open_git_repository(repo);
  if (!opened) {
    w.error = opened.error();
    return w;
  }
  git_repository* r = opened->get();
  git_reference* raw_head = nullptr;
  const git_oid* head_oid = nullptr;
  std::unique_ptr<git_reference, PreviewRefFree> head;
  if (git_repository_head(&raw_head, r) == 0) {
    // `head_oid` points into this reference, so `head` must live until the walk has been started
    // from it.
    head.reset(raw_head);
    head_oid = git_reference_target(head.get());
  }
  if (!head_oid) {
    w.head_error = "HEAD does not point to a commit.";
    return w;
  }
  git_oid target{};
  // c_str() ends at the first NUL, so a name with one inside would look up a shorter, different
  // ref; it counts as not found instead.
  w.target_found = target_ref.find('\0') == std::string::npos &&
                   git_reference_name_to_id(&target, r, target_ref.c_str()) == 0;

  CommitWalk walk(r);
  // Hiding the target leaves out each commit it reaches. When the ref does not exist, as before a
  // first push, nothing is hidden and the list starts at HEAD and runs down its history.
  if (walk.push(head_oid) != 0 || (w.target_found && walk.hide(&target) != 0)) {
    w.error = preview_libgit2_error();
    return w;
  }
  git_oid oid{};
  while (w.commits.size() < limit) {
    int rc = walk.next(&oid);
    // The history ended at or before the limit, so `has_more` stays false.
    if (rc == GIT_ITEROVER) return w;
    git_commit* raw_commit = nullptr;
    // `rc` is tested first, because `oid` names a commit only after a successful step.
    if (rc != 0 || git_commit_lookup(&raw_commit, r, &oid) != 0) {
      w.error = preview_libgit2_error();
      return w;
    }
    std::unique_ptr<git_commit, PreviewCommitFree> commit(raw_commit);
    // `is_cut` lets the commits a shallow clone ends at be listed without the parents that the
    // clone does not have.
    w.commits.push_back(build_history_commit(commit.get(), walk.is_cut(oid)));
  }
  // The limit is reached, so one more step tells whether anything follows: with a limit of 120, a
  // range of 120 commits gives false and one of 121 gives true.
  w.has_more = walk.next(&oid) != GIT_ITEROVER;
  return w;
}

}  // namespace

// For remote "origin", "refs/remotes/origin/feature/x", "origin/feature/x" and "feature/x" all
// give "feature/x".
std::string push_target_branch_name(std::string_view remote, std::string_view branch) {
  std::string r = trimmed(remote);
  std::string_view b = trim_white_space(branch);
  if (b.starts_with("refs/remotes/"))
    b.remove_prefix(13);
  else if (b.starts_with("remotes/"))
    b.remove_prefix(8);
  // The slash belongs to the prefix, so remote "origin" does not cut into a branch named
  // "originals/x".
  std::string prefix = r + "/";
  if (b.starts_with(prefix)) b.remove_prefix(prefix.size());
  return trimmed(b);
}

// Records end with 0x1e and their fields are parted by 0x1f, so line breaks inside a message do
// not split anything.
std::vector<GitHistoryCommit> parse_git_log_records(std::string_view text) {
  std::vector<GitHistoryCommit> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\x1e', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = trim_white_space(text.substr(start, end - start));
    // For a last piece without an end mark this lies past the text, which ends the loop.
    start = end + 1;
    // `git log` writes a line break after each record, so a blank piece remains after the last
    // one.
    if (piece.empty()) continue;
    std::vector<std::string> fields;
    size_t f = 0;
    while (fields.size() < 6) {
      size_t sep = piece.find('\x1f', f);
      if (sep == std::string_view::npos) {
        fields.push_back(trimmed(piece.substr(f)));
        break;
      }
      fields.push_back(trimmed(piece.substr(f, sep - f)));
      f = sep + 1;
    }
    // A record with fewer fields is filled up with empty ones, so the fixed indexes below are
    // valid.
    fields.resize(6);
    // The format carries no parents or refs, so those lists stay empty for commits read this way.
    GitHistoryCommit c;
    c.sha = lossy_utf8(fields[0]);
    c.shortSha = c.sha.substr(0, std::min<size_t>(7, c.sha.size()));
    c.author = lossy_utf8(fields[1]);
    c.authorEmail = lossy_utf8(fields[2]);
    c.timestamp = parse_log_time(fields[3]);
    c.summary = lossy_utf8(fields[4]);
    c.message = lossy_utf8(fields[5]);
    out.push_back(std::move(c));
  }
  return out;
}

awaitable<Result<GitPushPreview>> push_preview(std::filesystem::path repo, std::string remote, std::string branch,
                                               std::optional<uint64_t> limit) {
  std::string r = trimmed(remote);
  if (r.empty()) co_return err("Remote is required for push preview.");
  std::string target = push_target_branch_name(r, branch);
  if (target.empty()) co_return err("Target branch is required for push preview.");
  // No limit gives 120, 0 gives 1 and 9000 gives 500.
  size_t max = !limit ? 120 : *limit == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(*limit, 500));
  std::string target_ref = "refs/remotes/" + r + "/" + target;

  // The head's commit is checked before the branch is asked for, so an
  // unborn HEAD answers its own text (and a folder that is no repository,
  // the open's).
  std::function<Result<PreviewWalk>()> walk_job = [repo, target_ref, max]() -> Result<PreviewWalk> {
    return walk_push_preview(repo, target_ref, max);
  };
  // The job owns copies of its arguments, because a read that is stuck may go on after the caller
  // has stopped waiting.
  auto walked = co_await run_guarded_git_read(repo, std::move(walk_job));
  if (!walked) co_return std::move(walked).take_error();
  PreviewWalk& w = *walked;
  if (w.head_error) co_return err(*w.head_error);
  if (w.error) co_return err(*w.error);

  // A detached HEAD prints nothing; a git that cannot read the current
  // branch fails the call rather than naming a branch it did not read.
  auto current = co_await run_git_command(repo, git_argv("branch", "--show-current"));
  if (!current) co_return std::move(current).take_error();
  GitPushPreview p;
  // Empty output, as for a detached HEAD, becomes the source name "HEAD".
  p.source_branch = non_empty_trimmed(std::optional<std::string>(*current)).value_or("HEAD");
  p.target_remote = r;
  p.target_branch = target;
  p.target_ref = target_ref;
  // When this is false, the commits were listed without leaving out anything the remote has.
  p.target_found = w.target_found;
  p.has_more = w.has_more;
  p.commits = std::move(w.commits);
  co_return p;
}

awaitable<Result<GitBranchCompareCommits>> branch_compare_commits(std::filesystem::path repo, std::string target,
                                                                  std::string current,
                                                                  std::optional<uint64_t> limit) {
  std::string t = trimmed(target);
  std::string c = trimmed(current);
  if (t.empty() || c.empty()) co_return err(std::string(kChangeBranchNameEmpty));
  GitBranchCompareCommits out;
  // The same name on both sides gives two empty lists without running git, so the branch is not
  // checked for existence.
  if (t == c) co_return out;
  // Branch names never begin with "-"; such a text is refused rather than
  // handed to git, where it would read as an option.
  if (auto st = check_git_arg(t, GitArgKind::branch); !st) co_return std::move(st).take_error();
  if (auto st = check_git_arg(c, GitArgKind::branch); !st) co_return std::move(st).take_error();
  // The limit holds for each side on its own: with the default, up to 200 commits are read per
  // side.
  uint64_t max = !limit ? 200 : *limit == 0 ? 1 : std::min<uint64_t>(*limit, 500);
  // Hash, author name, author email, committer time, subject and full message;
  // parse_git_log_records reads the fields by position, so the two must change together.
  const std::string format = "--format=%H%x1f%an%x1f%ae%x1f%ct%x1f%s%x1f%B%x1e";
  // A side git cannot list (a branch that does not exist, a ref it cannot
  // read) fails the call: two empty lists would say the branches are equal.
  auto target_only =
      co_await run_git_read_text(repo, git_argv("log", format, t, "^" + c, "-n", std::to_string(max), "--"));
  if (!target_only) co_return std::move(target_only).take_error();
  out.target_only_commits = parse_git_log_records(*target_only);
  auto current_only =
      co_await run_git_read_text(repo, git_argv("log", format, c, "^" + t, "-n", std::to_string(max), "--"));
  if (!current_only) co_return std::move(current_only).take_error();
  out.current_only_commits = parse_git_log_records(*current_only);
  co_return out;
}

}  // namespace velto::git
