#include "git/branch_diffs.hpp"

#include "common/text.hpp"
#include "git/git_args.hpp"
#include "git/git_runner.hpp"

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

// Splits at "\n", dropping one "\r" before it; no empty last line after a final "\n".
template <class F>
void for_each_diff_line(std::string_view text, F&& each) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
  }
}

GitFileDiffWithStatus diff_record(std::string path, std::string status, std::string diff) {
  GitFileDiffWithStatus r;
  r.path = std::move(path);
  r.status = std::move(status);
  r.diff = std::move(diff);
  return r;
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
  auto out = co_await run_branch_diff_git(std::move(repo), std::move(args));
  if (!out) co_return std::move(out).take_error();
  co_return parse_name_status_z_output(*out);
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
  std::vector<std::string> args{"diff", "--no-color", "--find-renames"};
  for (auto& r : revisions) args.push_back(std::move(r));
  args.push_back("--");
  args.push_back(copied);
  auto out = co_await run_branch_diff_git(std::move(repo), std::move(args));
  if (!out) co_return std::move(out).take_error();
  auto entries = parse_unified_diff_files(*out);
  if (entries.empty()) co_return diff_record(copied, "M", "");
  auto& last = entries.back();
  co_return diff_record(std::move(last.path), std::move(last.status), std::move(last.diff));
}

awaitable<Result<std::string>> full_diff_impl(fs::path repo, std::string path) {
  const std::string p(trim_white_space(path));
  if (p.empty()) co_return err(std::string(kPathRequired));
  // A NUL cannot reach a command line; nothing is found for such a path.
  if (p.find('\0') != std::string::npos) co_return std::string();
  std::vector<std::string> head_args{"diff", "HEAD", "--", p};
  auto head = co_await run_git_read_bytes(repo, std::move(head_args));
  std::string text;
  if (head) {
    text = lossy_utf8(*head);
    if (!trim_white_space(text).empty()) co_return text;
    // A conflicted path is its working-tree file against HEAD, even when the
    // two agree: the index holds stages there, which the diffs below only
    // name ("* Unmerged path").
    std::vector<std::string> unmerged_args{"ls-files", "--unmerged", "-z", "--", p};
    auto unmerged = co_await run_git_read_bytes(repo, std::move(unmerged_args));
    if (unmerged && !unmerged->empty()) co_return text;
  }
  // Without HEAD (no commit yet) or without a difference to it: the unstaged
  // and the staged changes. A git that fails there answers its error, never
  // an empty diff, which means no difference.
  std::vector<std::string> unstaged_args{"diff", "--", p};
  auto unstaged = co_await run_git_read_bytes(repo, std::move(unstaged_args));
  if (!unstaged) co_return std::move(unstaged).take_error();
  text = lossy_utf8(*unstaged);
  std::vector<std::string> staged_args{"diff", "--cached", "--", p};
  auto staged = co_await run_git_read_bytes(repo, std::move(staged_args));
  if (!staged) co_return std::move(staged).take_error();
  std::string staged_text = lossy_utf8(*staged);
  if (!trim_white_space(staged_text).empty()) {
    if (!trim_white_space(text).empty()) text += "\n\n";
    text += staged_text;
  }
  co_return text;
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
    if (!path.empty()) out.push_back(GitDiffEntry{to_forward_slashes(path), status, lines});
    lines.clear();
    any_line = false;
  };
  for_each_diff_line(text, [&](std::string_view line) {
    if (line.substr(0, kDiffGitHeader.size()) == kDiffGitHeader) {
      finish();
      path = std::string(plain_header_old_name(line.substr(kDiffGitHeader.size())));
      status = "M";
      in_hunks = false;
      return;
    }
    if (line.substr(0, kQuotedDiffGitHeader.size()) == kQuotedDiffGitHeader) {
      // A name git had to quote: its own bytes, decoded like any other text.
      auto name = unquote_git_name(line.substr(kQuotedDiffGitHeader.size() - 1));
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
        if (auto name = diff_header_line_name(line.substr(prefix.size())); name && !name->empty()) path = std::move(*name);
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
  return full_diff_impl(std::move(repo), std::move(path));
}

}  // namespace velto::git
