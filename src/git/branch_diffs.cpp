#include "git/branch_diffs.hpp"

#include "common/text.hpp"
#include "common/timeout.hpp"
#include "git/git_args.hpp"
#include "git/git_runner.hpp"
#include "git/read_limits.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiffGitHeader = "diff --git a/";
constexpr std::string_view kQuotedDiffGitHeader = "diff --git \"";
constexpr std::string_view kRenameFromLine = "rename from ";
constexpr std::string_view kCopyFromLine = "copy from ";

// The bytes of a name git wrote in C quotes ("a/x\tb", "\303\251"), from the
// opening quote; none when `text` does not begin with a whole quoted name.
std::optional<std::string> unquote_git_name(std::string_view text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    c = text[i];
    if (c >= '0' && c <= '3' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
        text[i + 2] >= '0' && text[i + 2] <= '7') {
      out.push_back(static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0')));
      i += 2;
      continue;
    }
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case '"':
      case '\\': out.push_back(c); break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// The old name of a header "diff --git a/<old> b/<new>" whose names git did
// not quote, from the text after "a/". Both names are the same unless the
// file was renamed or copied, so a text that is one name twice around " b/"
// is read whole, whatever the name holds (" b/" included). Otherwise the old
// name is the text before a quoted new name, or, for an unquoted rename, the
// text up to the first " b/": the "rename from" or "copy from" line that
// follows names it whole.
std::string_view plain_header_old_name(std::string_view names) {
  constexpr std::string_view kNewPrefix = " b/";
  if (names.size() >= kNewPrefix.size() && (names.size() - kNewPrefix.size()) % 2 == 0) {
    const size_t half = (names.size() - kNewPrefix.size()) / 2;
    if (names.substr(half, kNewPrefix.size()) == kNewPrefix && names.substr(0, half) == names.substr(half + 3))
      return names.substr(0, half);
  }
  // A name git did not quote holds no quote: the first one opens the new name.
  if (auto quote = names.find(" \"b/"); quote != std::string_view::npos && names.back() == '"')
    return names.substr(0, quote);
  return trim_white_space(names.substr(0, names.find(kNewPrefix)));
}

// A name on a "rename from" or "copy from" line: the rest of the line, in
// git's quotes when it needed them. None for a quote that does not close.
std::optional<std::string> diff_header_line_name(std::string_view rest) {
  if (!rest.empty() && rest.front() == '"') {
    auto name = unquote_git_name(rest);
    if (!name) return std::nullopt;
    return lossy_utf8(*name);
  }
  return std::string(rest);
}

// Splits at "\n"; a line keeps its bytes ("\r" included: a line changed
// from LF to CRLF differs by it, as git prints). No empty last line after a
// final "\n".
template <class F>
void for_each_diff_line(std::string_view text, F&& each) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    each(line);
  }
}

// A header line without the "\r" of a text whose every line ends in CRLF
// (git quotes a name that holds one, so no unquoted name ends in it).
std::string_view header_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

GitFileDiffWithStatus diff_record(std::string path, std::string status, std::string diff) {
  GitFileDiffWithStatus r;
  r.path = std::move(path);
  r.status = std::move(status);
  r.diff = std::move(diff);
  return r;
}

// The time one call may take, shared by every git it runs: each run gets
// what is left.
struct ReadDeadline {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point end;

  explicit ReadDeadline(std::chrono::milliseconds l) : limit(l), end(std::chrono::steady_clock::now() + l) {}
  RunLimits run_limits() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return RunLimits{std::max(left, std::chrono::milliseconds(1)), kGitLocalRunLimits.max_output, nullptr};
  }
};

std::string read_timeout_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return "Git read timed out after " + std::to_string(ms) + " ms.";
  return "Git read timed out after " + std::to_string(ms / 1000) + " seconds.";
}

// A reading git bounded by the call's time. Exit codes 0 and 1 succeed with
// the standard output; a run the time ended gives the call's time-out text.
awaitable<Result<BoundedOutput>> run_read_within(fs::path repo, std::vector<std::string> args,
                                                 const ReadDeadline& deadline) {
  const RunLimits limits = deadline.run_limits();
  auto out = co_await run_git_read_raw(std::move(repo), std::move(args), limits);
  if (out && out->timed_out && !out->stalled_on_fifo) co_return err(read_timeout_text(deadline.limit));
  co_return out;
}

awaitable<Result<std::string>> read_bytes_within(fs::path repo, std::vector<std::string> args,
                                                 const ReadDeadline& deadline) {
  const RunLimits limits = deadline.run_limits();
  auto out = co_await run_read_within(std::move(repo), std::move(args), deadline);
  if (!out) co_return std::move(out).take_error();
  if (!out->timed_out && !out->output_too_large && (out->exit_code == 0 || out->exit_code == 1)) {
    co_return std::move(out->out);
  }
  co_return err(run_failure_text(out, limits, kFailedToRunGit, kGitCommandFailed));
}

// The records of git's `-z` output, each ended by a NUL (the last one may not be).
std::vector<std::string_view> nul_ended_records(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A checked-out submodule whose work tree holds changes to its tracked files.
struct DirtySubmodule {
  std::string path;  // as the repository names it
  std::string head;  // the commit checked out in it
};

// Whether `path` (a submodule's) is `under` or inside it; "", "." and "./"
// take in everything.
bool submodule_under(std::string_view path, std::string_view under) {
  while (!under.empty() && under.back() == '/') under.remove_suffix(1);
  while (under.starts_with("./")) under.remove_prefix(2);
  if (under.empty() || under == ".") return true;
  return path == under || (path.size() > under.size() && path.starts_with(under) && path[under.size()] == '/');
}

// The submodules (named in `.gitmodules`, gitlinks in the index) at or under
// `under` whose work tree has changes to tracked files, as git marks them
// "-dirty"; files git does not track there make none dirty. Each is read by
// a reading git of its own repository (its own filters and fsmonitor left
// out). A submodule git cannot read is left as the diff shows it.
awaitable<Result<std::vector<DirtySubmodule>>> dirty_submodules(fs::path repo, std::string under,
                                                               const ReadDeadline& deadline) {
  std::vector<DirtySubmodule> out;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(repo / ".gitmodules", ec))) co_return out;
  std::vector<std::string> config_args{"config", "-z", "--file", ".gitmodules", "--get-regexp",
                                       "^submodule\\..*\\.path$"};
  auto listed = co_await read_bytes_within(repo, std::move(config_args), deadline);
  if (!listed) co_return std::move(listed).take_error();
  // Entries "submodule.<name>.path\n<path>", each ended by a NUL.
  std::vector<std::string> candidates;
  for (std::string_view entry : nul_ended_records(*listed)) {
    const size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;
    std::string_view path = entry.substr(nl + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (!path.empty() && submodule_under(path, under)) candidates.emplace_back(path);
  }
  if (candidates.empty()) co_return out;
  std::vector<std::string> ls_args{"ls-files", "--stage", "-z", "--"};
  ls_args.insert(ls_args.end(), candidates.begin(), candidates.end());
  auto staged = co_await read_bytes_within(repo, std::move(ls_args), deadline);
  if (!staged) co_return std::move(staged).take_error();
  // Records "<mode> <id> <stage>\t<path>": the gitlinks (mode 160000).
  for (std::string_view record : nul_ended_records(*staged)) {
    const size_t tab = record.find('\t');
    if (!record.starts_with("160000 ") || tab == std::string_view::npos) continue;
    std::string path(record.substr(tab + 1));
    if (!out.empty() && out.back().path == path) continue;
    const fs::path folder = repo / path;
    // Not checked out: nothing in it can be dirty (and git run there would
    // read the outer repository).
    if (!fs::exists(fs::symlink_status(folder / ".git", ec))) continue;
    std::vector<std::string> quiet_args{"diff", "HEAD", "--quiet"};
    auto changed = co_await run_read_within(folder, std::move(quiet_args), deadline);
    if (!changed) {
      if (changed.error() == read_timeout_text(deadline.limit)) co_return std::move(changed).take_error();
      continue;
    }
    if (changed->exit_code != 1) continue;
    std::vector<std::string> head_args{"rev-parse", "--verify", "-q", "HEAD"};
    auto head = co_await read_bytes_within(folder, std::move(head_args), deadline);
    if (!head) {
      if (head.error() == read_timeout_text(deadline.limit)) co_return std::move(head).take_error();
      continue;
    }
    std::string id(trim_white_space(*head));
    if (id.empty()) continue;
    out.push_back(DirtySubmodule{std::move(path), std::move(id)});
  }
  co_return out;
}

// A name as git writes it in a diff header: in C quotes when it holds a
// quote, a backslash or a control character.
std::string diff_header_name(std::string_view prefix, std::string_view name) {
  bool quote = false;
  for (unsigned char c : name) quote = quote || c == '"' || c == '\\' || c < 0x20 || c == 0x7f;
  if (!quote) return std::string(prefix) + std::string(name);
  std::string out = "\"";
  out += prefix;
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          const char octal[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7)), 0};
          out += octal;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// The path a "diff --git" line at `pos` of `text` names (its old name).
std::string section_path(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  std::string_view line = header_line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
  if (line.starts_with(kDiffGitHeader)) return std::string(plain_header_old_name(line.substr(kDiffGitHeader.size())));
  if (line.starts_with(kQuotedDiffGitHeader)) {
    auto name = unquote_git_name(line.substr(kQuotedDiffGitHeader.size() - 1));
    if (name && name->starts_with("a/")) return name->substr(2);
  }
  return {};
}

// The start of each file's "diff --git" line in `text`.
std::vector<size_t> diff_section_starts(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < text.size();) {
    if (text.substr(pos).starts_with("diff --git ")) starts.push_back(pos);
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return starts;
}

// `text` (a diff whose new side is the working tree, asked of git with
// dirty submodules left out) as git prints it with them: the new side's
// "Subproject commit <id>" line of a dirty submodule ends in "-dirty", and
// a dirty submodule at its recorded commit gets a section of its own, in
// path order.
std::string mark_dirty_submodules(std::string text, const std::vector<DirtySubmodule>& dirty) {
  constexpr std::string_view kNewCommitLine = "\n+Subproject commit ";
  for (const auto& sub : dirty) {
    const auto starts = diff_section_starts(text);
    size_t insert_at = text.size();
    bool marked = false;
    for (size_t i = 0; i < starts.size(); ++i) {
      const std::string path = section_path(text, starts[i]);
      if (path == sub.path) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        const size_t line = text.find(kNewCommitLine, starts[i]);
        if (line != std::string::npos && line < end) {
          size_t eol = text.find('\n', line + 1);
          if (eol == std::string::npos) eol = text.size();
          if (std::string_view(text).substr(line, eol - line).ends_with("-dirty")) {
            marked = true;
          } else {
            text.insert(eol, "-dirty");
            marked = true;
          }
        }
        break;
      }
      if (path > sub.path) {
        insert_at = starts[i];
        break;
      }
    }
    if (marked) continue;
    // git ends the names of its "---" and "+++" lines with a tab when they hold a space.
    const std::string tab = sub.path.find(' ') != std::string::npos ? "\t" : "";
    std::string section = "diff --git " + diff_header_name("a/", sub.path) + " " + diff_header_name("b/", sub.path) +
                          "\n--- " + diff_header_name("a/", sub.path) + tab + "\n+++ " +
                          diff_header_name("b/", sub.path) + tab + "\n@@ -1 +1 @@\n-Subproject commit " + sub.head +
                          "\n+Subproject commit " + sub.head + "-dirty\n";
    if (insert_at == text.size() && !text.empty() && text.back() != '\n') text += '\n';
    text.insert(insert_at, section);
  }
  return text;
}

// A diff of the working tree (`args`, its pathspec `under`) with its dirty
// submodules marked as git marks them.
awaitable<Result<std::string>> worktree_diff_bytes(fs::path repo, std::vector<std::string> args, std::string under,
                                                   const ReadDeadline& deadline) {
  auto text = co_await read_bytes_within(repo, std::move(args), deadline);
  if (!text) co_return text;
  auto dirty = co_await dirty_submodules(repo, std::move(under), deadline);
  if (!dirty) co_return std::move(dirty).take_error();
  if (dirty->empty()) co_return text;
  co_return mark_dirty_submodules(std::move(*text), *dirty);
}

// Runs one of the branch diff commands (a reading git: nothing the repository
// names runs, paths are literal) and gives its decoded output.
awaitable<Result<std::string>> run_branch_diff_git(fs::path repo, std::vector<std::string> args) {
  auto out = co_await run_git_read_raw(std::move(repo), std::move(args), kGitLocalRunLimits);
  if (!out) co_return std::move(out).take_error();
  if (!out->success()) {
    co_return err(run_failure_text(out, kGitLocalRunLimits, kFailedToRunGit, kGitDiffCommandFailed));
  }
  co_return lossy_utf8(out->out);
}

// A branch name that could be read as an option is refused before git runs.
Status check_diff_branch(std::string_view branch, std::string_view error) {
  if (looks_like_option(branch) || branch.find('\0') != std::string_view::npos) return err(std::string(error));
  return {};
}

awaitable<Result<std::vector<GitFileDiffWithStatus>>> branch_list_impl(fs::path repo, std::string from,
                                                                       std::string to) {
  const std::string a(trim_white_space(from));
  const std::string b(trim_white_space(to));
  if (a.empty() || b.empty()) co_return err(std::string(kBranchNameEmpty));
  if (a == b) co_return std::vector<GitFileDiffWithStatus>{};
  if (auto ok = check_git_arg(a, GitArgKind::branch); !ok) co_return std::move(ok).take_error();
  if (auto ok = check_git_arg(b, GitArgKind::branch); !ok) co_return std::move(ok).take_error();
  std::vector<std::string> args{"diff", "--name-status", "-z", "--find-renames", a, b};
  auto out = co_await run_branch_diff_git(std::move(repo), std::move(args));
  if (!out) co_return std::move(out).take_error();
  co_return parse_name_status_z_output(*out);
}

awaitable<Result<std::vector<GitFileDiffWithStatus>>> worktree_list_impl(fs::path repo, std::string branch) {
  const std::string b(trim_white_space(branch));
  if (b.empty()) co_return err(std::string(kBranchNameEmpty));
  if (auto ok = check_git_arg(b, GitArgKind::branch); !ok) co_return std::move(ok).take_error();
  std::vector<std::string> args{"diff", "--name-status", "-z", "--find-renames", b};
  auto out = co_await run_branch_diff_git(repo, std::move(args));
  if (!out) co_return std::move(out).take_error();
  auto records = parse_name_status_z_output(*out);
  // A dirty submodule at the branch's commit is listed "M", as git lists it.
  const ReadDeadline deadline(kGitLocalRunLimits.timeout);
  std::string everything;
  auto dirty = co_await dirty_submodules(repo, std::move(everything), deadline);
  if (!dirty) co_return std::move(dirty).take_error();
  for (const auto& sub : *dirty) {
    auto at = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.path >= sub.path; });
    if (at != records.end() && at->path == sub.path) continue;
    records.insert(at, diff_record(sub.path, "M", ""));
  }
  co_return records;
}

// `revisions` are the one or two trimmed branch names; the path goes after "--".
awaitable<Result<GitFileDiffWithStatus>> file_diff_impl(fs::path repo, std::vector<std::string> revisions,
                                                        std::string path) {
  const std::string copied = to_forward_slashes(path);
  bool blank = trim_white_space(copied).empty();
  for (const auto& r : revisions) blank = blank || r.empty();
  if (blank) co_return err(std::string(kInvalidBranchOrPath));
  for (const auto& r : revisions) {
    if (auto ok = check_diff_branch(r, kInvalidBranchOrPath); !ok) co_return std::move(ok).take_error();
  }
  if (copied.find('\0') != std::string::npos) co_return err(std::string(kInvalidBranchOrPath));
  const bool worktree = revisions.size() == 1;
  std::vector<std::string> args{"diff", "--no-color", "--find-renames"};
  for (auto& r : revisions) args.push_back(std::move(r));
  args.push_back("--");
  args.push_back(copied);
  auto out = co_await run_branch_diff_git(repo, std::move(args));
  if (!out) co_return std::move(out).take_error();
  if (worktree) {
    const ReadDeadline deadline(kGitLocalRunLimits.timeout);
    auto dirty = co_await dirty_submodules(repo, copied, deadline);
    if (!dirty) co_return std::move(dirty).take_error();
    if (!dirty->empty()) *out = mark_dirty_submodules(std::move(*out), *dirty);
  }
  auto entries = parse_unified_diff_files(*out);
  if (entries.empty()) co_return diff_record(copied, "M", "");
  auto& last = entries.back();
  co_return diff_record(std::move(last.path), std::move(last.status), std::move(last.diff));
}

awaitable<Result<std::string>> full_diff_runs(fs::path repo, std::string p, std::shared_ptr<const ReadDeadline> deadline) {
  std::vector<std::string> head_args{"diff", "HEAD", "--", p};
  auto head = co_await worktree_diff_bytes(repo, std::move(head_args), p, *deadline);
  if (!head && head.error() == read_timeout_text(deadline->limit)) co_return std::move(head).take_error();
  std::string text;
  if (head) {
    text = lossy_utf8(*head);
    if (!trim_white_space(text).empty()) co_return text;
    // A conflicted path is its working-tree file against HEAD, even when the
    // two agree: the index holds stages there, which the diffs below only
    // name ("* Unmerged path").
    std::vector<std::string> unmerged_args{"ls-files", "--unmerged", "-z", "--", p};
    auto unmerged = co_await read_bytes_within(repo, std::move(unmerged_args), *deadline);
    if (!unmerged && unmerged.error() == read_timeout_text(deadline->limit)) co_return std::move(unmerged).take_error();
    if (unmerged && !unmerged->empty()) co_return text;
  }
  // Without HEAD (no commit yet) or without a difference to it: the unstaged
  // and the staged changes. A git that fails there answers its error, never
  // an empty diff, which means no difference.
  std::vector<std::string> unstaged_args{"diff", "--", p};
  auto unstaged = co_await worktree_diff_bytes(repo, std::move(unstaged_args), p, *deadline);
  if (!unstaged) co_return std::move(unstaged).take_error();
  text = lossy_utf8(*unstaged);
  std::vector<std::string> staged_args{"diff", "--cached", "--", p};
  auto staged = co_await read_bytes_within(repo, std::move(staged_args), *deadline);
  if (!staged) co_return std::move(staged).take_error();
  std::string staged_text = lossy_utf8(*staged);
  if (!trim_white_space(staged_text).empty()) {
    if (!trim_white_space(text).empty()) text += "\n\n";
    text += staged_text;
  }
  co_return text;
}

awaitable<Result<std::string>> full_diff_impl(fs::path repo, std::string path, std::chrono::milliseconds limit) {
  // The name as the client wrote it: a file's name may begin or end with a space.
  if (trim_white_space(path).empty()) co_return err(std::string(kPathRequired));
  // A NUL cannot reach a command line; nothing is found for such a path.
  if (path.find('\0') != std::string::npos) co_return std::string();
  // Every run gets what is left of the call's time; the race ends the one
  // running when it passes (its process tree with it), whatever it waits on.
  auto deadline = std::make_shared<const ReadDeadline>(limit);
  auto runs = full_diff_runs(std::move(repo), std::move(path), deadline);
  auto out = co_await with_timeout(std::move(runs), limit);
  if (!out) co_return err(read_timeout_text(limit));
  co_return std::move(*out);
}

}  // namespace

std::vector<GitDiffEntry> parse_unified_diff_files(std::string_view text) {
  std::vector<GitDiffEntry> out;
  std::string path;
  std::string status = "M";
  std::string lines;
  bool any_line = false;
  bool in_hunks = false;  // past the file's extended header lines
  auto finish = [&] {
    // A name that is not UTF-8 (git prints its bytes) is given lossily.
    if (!path.empty()) out.push_back(GitDiffEntry{to_forward_slashes(lossy_utf8(path)), status, lines});
    lines.clear();
    any_line = false;
  };
  for_each_diff_line(text, [&](std::string_view line) {
    if (line.substr(0, kDiffGitHeader.size()) == kDiffGitHeader) {
      finish();
      path = std::string(plain_header_old_name(header_line(line).substr(kDiffGitHeader.size())));
      status = "M";
      in_hunks = false;
      return;
    }
    if (line.substr(0, kQuotedDiffGitHeader.size()) == kQuotedDiffGitHeader) {
      // A name git had to quote: its own bytes, decoded like any other text.
      auto name = unquote_git_name(header_line(line).substr(kQuotedDiffGitHeader.size() - 1));
      if (name && name->starts_with("a/")) {
        finish();
        path = lossy_utf8(std::string_view(*name).substr(2));
        status = "M";
        in_hunks = false;
        return;
      }
    }
    if (line.starts_with("@@") || line.starts_with("--- ") || line.starts_with("Binary files ")) in_hunks = true;
    // A renamed or copied file's old name, whole, from its own header line.
    if (!in_hunks && !path.empty()) {
      for (std::string_view prefix : {kRenameFromLine, kCopyFromLine}) {
        if (!line.starts_with(prefix)) continue;
        auto name = diff_header_line_name(header_line(line).substr(prefix.size()));
        if (name && !name->empty()) path = std::move(*name);
      }
    }
    if (line.rfind("new file mode ", 0) == 0) status = "A";
    else if (line.rfind("deleted file mode ", 0) == 0) status = "D";
    else if (line.rfind("similarity index ", 0) == 0) status = "R";
    if (any_line) lines += '\n';
    lines.append(line);
    any_line = true;
  });
  finish();
  return out;
}

std::vector<GitFileDiffWithStatus> parse_name_status_z_output(std::string_view text) {
  std::vector<GitFileDiffWithStatus> out;
  // Fields end at NUL: a status, then one path, or two for renames and copies
  // (the new one counts). Names come as their bytes, never quoted.
  size_t pos = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    if (pos >= text.size()) return std::nullopt;
    size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(pos, end - pos);
    pos = end + 1;
    return field;
  };
  while (auto status_field = next_field()) {
    std::string_view status = trim_white_space(*status_field);
    if (status.empty()) continue;
    const char letter = status.front();
    auto path = next_field();
    if ((letter == 'R' || letter == 'C') && path) path = next_field();
    if (!path || path->empty()) continue;
    out.push_back(diff_record(to_forward_slashes(*path), std::string(1, letter), ""));
  }
  return out;
}

awaitable<Result<std::vector<GitFileDiffWithStatus>>> git_branch_diff_between_branches(fs::path repo,
                                                                                       std::string from_branch,
                                                                                       std::string to_branch) {
  return branch_list_impl(std::move(repo), std::move(from_branch), std::move(to_branch));
}

awaitable<Result<std::vector<GitFileDiffWithStatus>>> git_worktree_diff_against_branch(fs::path repo,
                                                                                       std::string branch) {
  return worktree_list_impl(std::move(repo), std::move(branch));
}

awaitable<Result<GitFileDiffWithStatus>> git_branch_file_diff_between_branches(fs::path repo, std::string from_branch,
                                                                               std::string to_branch,
                                                                               std::string path) {
  std::vector<std::string> revisions{std::string(trim_white_space(from_branch)),
                                     std::string(trim_white_space(to_branch))};
  return file_diff_impl(std::move(repo), std::move(revisions), std::move(path));
}

awaitable<Result<GitFileDiffWithStatus>> git_worktree_file_diff_against_branch(fs::path repo, std::string branch,
                                                                               std::string path) {
  std::vector<std::string> revisions{std::string(trim_white_space(branch))};
  return file_diff_impl(std::move(repo), std::move(revisions), std::move(path));
}

awaitable<Result<std::string>> git_file_full_diff(fs::path repo, std::string path) {
  return full_diff_impl(std::move(repo), std::move(path), kGitReadTimeLimit);
}

awaitable<Result<std::string>> git_file_full_diff(fs::path repo, std::string path, std::chrono::milliseconds limit) {
  return full_diff_impl(std::move(repo), std::move(path), limit);
}

}  // namespace velto::git
