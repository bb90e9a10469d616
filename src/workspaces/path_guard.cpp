/*
 * Turns a client's relative path into a canonical one inside a root folder, or refuses it. The
 * text rules run first and touch no file; then the root and the joined target are resolved through
 * links, and the two results are compared component by component. The text rules cannot see links,
 * and the comparison needs paths already free of ".." and links, so the order of these steps
 * matters.
 */
#include "workspaces/path_guard.hpp"

#include "platform/beneath.hpp"
#include "platform/os_error.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <vector>

namespace velto::workspaces {

namespace {

constexpr int kMaxLinkDepth = 40;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Walks the path one component at a time; `cur` is the resolved part so far. A link is resolved by
// a recursive call one level deeper, so a link to itself ends with an error at depth 41, while
// links side by side in one path do not add up.
Result<fs::path> canonical_impl(const fs::path& p, int depth) {
  if (depth > kMaxLinkDepth) return err(system_error_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  std::error_code ec;
  fs::path abs = p;
  if (!abs.is_absolute()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return err(system_error_text(ec));
    abs = cwd / p;
  }

  std::vector<fs::path> parts;
  for (const auto& c : abs.relative_path()) parts.push_back(c);

  fs::path cur = abs.root_path();
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    const fs::path& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // `cur` holds no links by now, so its parent is the real one: with "/a/l" linking to "/x/y",
      // "/a/l/.." gives "/x", not "/a".
      cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / c;
    auto st = fs::symlink_status(next, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) break;  // the rest does not exist yet
      return err(system_error_text(ec));
    }
    if (!fs::exists(st)) break;
    if (fs::is_symlink(st)) {
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return err(system_error_text(ec));
      // A relative link target counts from the folder that holds the link. A target that does not
      // exist still resolves to where it would be, so a dangling link out of the root is seen as
      // outside.
      auto resolved = canonical_impl(target.is_absolute() ? target : cur / target, depth + 1);
      if (!resolved) return resolved;
      cur = std::move(*resolved);
    } else {
      cur = std::move(next);
    }
  }
  // Components below the deepest existing ancestor: plain names only.
  for (; i < parts.size(); ++i) {
    const fs::path& c = parts[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") return err(system_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    cur /= c;
  }
  return cur;
}

std::string_view strip_trailing_blanks_and_dots(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string system_error_text(const std::error_code& ec) { return platform::os_error_text(ec); }

Result<fs::path> canonical_through_existing(const fs::path& p) { return canonical_impl(p, 0); }

bool path_is_within(const fs::path& root, const fs::path& inner) {
  auto r = root.begin(), re = root.end();
  auto i = inner.begin(), ie = inner.end();
  for (; r != re; ++r) {
    // "/a/b/" iterates as "/", "a", "b" and an empty piece, which must not count as a component.
    if (r->empty()) continue;  // a trailing separator
    while (i != ie && i->empty()) ++i;
    if (i == ie || *i != *r) return false;
    ++i;
  }
  return true;
}

bool addresses_git_dir(std::string_view normalised) {
  if (normalised == ".git" || normalised.starts_with(".git/") || normalised.ends_with("/.git") ||
      normalised.find("/.git/") != std::string_view::npos)
    return true;
  // Catches spellings the plain test misses: in "x/.git. /config" the middle piece is cut to
  // ".git".
  size_t start = 0;
  while (start <= normalised.size()) {
    size_t end = normalised.find('/', start);
    if (end == std::string_view::npos) end = normalised.size();
    if (strip_trailing_blanks_and_dots(normalised.substr(start, end - start)) == ".git") return true;
    start = end + 1;
  }
  return false;
}

NormalisedRelativePath normalise_relative_path(std::string_view text) {
  // The system would stop at a NUL: every rule below would judge another path.
  if (platform::contains_nul(text)) return {RelativePathProblem::Invalid, {}};
  std::string s(trim_white_space(text));
  for (char& c : s)
    if (c == '\\') c = '/';
  size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return {RelativePathProblem::Empty, {}};
  size_t e = s.find_last_not_of('/');
  s = s.substr(b, e - b + 1);

  // Component rules: empty pieces and "." after the first vanish; a drive
  // prefix or "." first, or ".." anywhere, is not a plain relative path.
  std::string_view view(s);
  size_t start = 0;
  bool first = true;
  while (start <= view.size()) {
    size_t end = view.find('/', start);
    if (end == std::string_view::npos) end = view.size();
    std::string_view comp = view.substr(start, end - start);
    start = end + 1;
    if (comp.empty()) continue;
    // Leading separators are gone by now, so "\C:\x" is refused just like "C:/x"; "a/C:" passes,
    // as the rule looks at the first component only.
    if (first && (comp == "." || (comp.size() >= 2 && is_ascii_letter(comp[0]) && comp[1] == ':')))
      return {RelativePathProblem::Invalid, {}};
    first = false;
    if (comp == "..") return {RelativePathProblem::Invalid, {}};
  }
  if (addresses_git_dir(s)) return {RelativePathProblem::GitDir, {}};
  return {RelativePathProblem::None, std::move(s)};
}

Result<fs::path> resolve_contained_path(const fs::path& root, std::string_view relative) {
  auto rel = normalise_relative_path(relative);
  switch (rel.problem) {
    case RelativePathProblem::Empty: return err(std::string(kPathEmpty));
    case RelativePathProblem::Invalid: return err(std::string(kPathInvalid));
    case RelativePathProblem::GitDir: return err(std::string(kPathGitDir));
    case RelativePathProblem::None: break;
  }
  std::error_code ec;
  // Unlike the target, the root must exist, or this fails.
  fs::path root_canon = fs::canonical(root, ec);
  if (ec) return err(std::string(kResolveRootFailed) + system_error_text(ec));
  // `rel.path` has no leading "/", which matters because joining an absolute path would replace
  // the root instead of extending it.
  auto target = canonical_through_existing(root_canon / rel.path);
  if (!target) return err(std::string(kResolvePathFailed) + target.error());
  if (!path_is_within(root_canon, *target)) return err(std::string(kPathOutsideRoot));
  return target;
}

}  // namespace velto::workspaces
