/*
 * Finds repositories with a pruned, depth-limited walk: the filter decides what the walker may
 * reach, and the visitor tests folders for a .git entry and collects their relative paths.
 */
#include "git/root_scan.hpp"

#include "common/text.hpp"
#include "git/git_args.hpp"
#include "listing/ignore_walker.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace velto::git {

namespace fs = std::filesystem;

uint64_t git_roots_depth(std::optional<uint64_t> depth) {
  uint64_t d = std::min(depth.value_or(kGitRootsDefaultDepth), kGitRootsMaxDepth);
  return d == 0 ? 1 : d;
}

std::vector<std::string> scan_git_roots(const fs::path& root, uint64_t depth, std::size_t limit) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return found;

  listing::WalkOptions options;  // hidden entries walked, every ignore source honoured
  listing::IgnoreWalker walker(root, options);
  // Depth is not clamped here; a value from git_roots_depth, 1 to 6, fits an int.
  const int max_depth = static_cast<int>(depth);
  std::set<std::string> seen;
  auto filter = [&](const listing::WalkItem& item) {
    if (item.depth > max_depth) return false;
    if (item.kind != listing::EntryKind::Dir) return true;
    const std::string name = lossy_utf8(item.name);
    for (const char* pruned : kGitRootsPrunedNames) {
      if (name == pruned) return false;
    }
    return true;
  };
  auto visit = [&](const listing::WalkItem& item) {
    if (item.error || item.kind != listing::EntryKind::Dir || item.rel.empty()) return true;
    const fs::path dir = root / fs::path(std::string(item.rel));
    std::error_code mec;
    const fs::path marker = dir / ".git";
    // Linked worktrees and submodules have a .git file instead of a folder, so either counts.
    if (!fs::is_directory(marker, mec) && !fs::is_regular_file(marker, mec)) return true;
    std::string rel = to_forward_slashes(lossy_utf8(item.rel));
    // Names with different invalid bytes can become the same text; only the first is kept.
    if (rel.empty() || !seen.insert(rel).second) return true;
    found.push_back(std::move(rel));
    // A hit below the limit continues the walk, so repositories nested in this one are found too.
    return found.size() < limit;
  };
  walker.walk(filter, visit);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace velto::git
