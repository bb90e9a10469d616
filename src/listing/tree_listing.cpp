#include "listing/tree_listing.hpp"

#include "listing/git_ignore_check.hpp"
#include "listing/ignore_walker.hpp"
#include "listing/libgit.hpp"
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <set>

namespace velto::listing {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

uint64_t tree_folder_cap(uint64_t entry_cap) {
  const uint64_t doubled = entry_cap > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                               : entry_cap * 2;
  return std::max<uint64_t>(doubled, 1000);
}

void mark_git_ignored(const fs::path& root, ListingLists& lists) {
  std::vector<std::string_view> paths;
  paths.reserve(lists.files.size() + lists.directories.size());
  paths.insert(paths.end(), lists.files.begin(), lists.files.end());
  paths.insert(paths.end(), lists.directories.begin(), lists.directories.end());
  // Our own reading of git's rules answers as git does, several times faster
  // than asking libgit2 path by path. Only a configuration that it does not
  // follow goes to libgit2, and only when none of the files libgit2 would
  // open is a FIFO or a device (it opens them with a blocking open).
  std::vector<char> marks = git_ignore_needs_library(root) && git_ignore_sources_are_regular(root, paths)
                                ? git_ignore_marks(root, paths)
                                : own_git_ignore_marks(root, paths, lists.files.size());
  for (size_t i = 0; i < lists.files.size(); ++i)
    if (marks[i]) lists.gitignored_files.push_back(lists.files[i]);
  for (size_t i = 0; i < lists.directories.size(); ++i)
    if (marks[lists.files.size() + i]) lists.gitignored_directories.push_back(lists.directories[i]);
}


ScanOutcome scan_workspace_file_tree(const fs::path& root, uint64_t entry_cap, const TreeScanBudgets& budgets) {
  ScanOutcome out;
  out.started = std::chrono::system_clock::now();
  const auto start = SteadyClock::now();
  const auto deadline = start + budgets.time;
  const uint64_t folder_cap = tree_folder_cap(entry_cap);

  ListingLists lists;
  bool limit = false;
  bool time_cut = false;
  uint64_t examined = 0;
  std::set<std::string> special;  // relative paths of dependency and build-output folders met by the walker

  // True (and the flags set) when a budget has run out.
  auto exhausted = [&] {
    if (examined >= budgets.examined) {
      limit = true;
      return true;
    }
    if (SteadyClock::now() >= deadline) {
      limit = true;
      time_cut = true;
      return true;
    }
    return false;
  };

  bool files_full = false;

  // The root is opened once, without following a link; both passes read
  // through this descriptor and never look the root up by its path again.
  auto root_fd = platform::open_beneath(root, root, O_PATH | O_DIRECTORY);
  DIR* root_dir = nullptr;
  if (root_fd) {
    if (auto readable = platform::reopen_dir_for_reading(root_fd->get())) {
      root_dir = ::fdopendir(readable->get());
      if (root_dir) readable->release();
    }
  }

  // Root pass: the direct children, all read, then sorted by name.
  if (DIR* dir = root_dir) {
    std::vector<ListedEntry> entries;
    while (true) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) break;
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (exhausted()) break;
      ++examined;
      auto kind = listed_entry_kind(::dirfd(dir), n, d->d_type);
      if (!kind) continue;  // unreadable: dropped
      entries.push_back({lossy_utf8(n), *kind});
    }
    ::closedir(dir);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });

    for (auto& e : entries) {
      if (exhausted()) break;
      if (e.name.empty()) continue;
      if (e.kind == EntryKind::Symlink) continue;
      if (e.kind == EntryKind::Dir) {
        if (e.name == kGitDirName) continue;
        if (lists.directories.size() >= folder_cap) {
          limit = true;
          continue;
        }
        lists.directories.push_back(std::move(e.name));
      } else {
        if (e.name == kDsStoreName) continue;
        lists.files.push_back(std::move(e.name));
        if (lists.files.size() >= entry_cap) {
          limit = true;
          files_full = true;
          break;
        }
      }
    }
  }

  // Deep pass: everything below the root's children.
  if (!files_full) {
    WalkOptions options;
    options.hidden = true;
    options.git_ignore = false;
    options.dot_ignore = true;
    options.git_exclude = true;
    options.git_global = true;
    options.require_git = false;
    options.parents = true;
    IgnoreWalker walker(root, options);

    auto filter = [&](const WalkItem& item) {
      if (item.kind == EntryKind::Dir) {
        if (item.name == kGitDirName) return false;
        if (!item.rel.empty() && classify_special_directory(item.name)) {
          special.insert(lossy_utf8(item.rel));
          return false;
        }
        return true;
      }
      return item.name != kDsStoreName;
    };
    std::string rel_text;
    auto visit = [&](const WalkItem& item) {
      if (exhausted()) return false;
      ++examined;
      if (item.error) return true;
      if (item.depth <= 1) return true;
      rel_text.clear();
      append_lossy_utf8(rel_text, item.rel);
      if (rel_text.empty()) return true;
      if (item.kind == EntryKind::Dir) {
        if (lists.directories.size() >= folder_cap) {
          limit = true;
          // Entered but not listed: what it holds still counts for the cache.
          out.sources.push_back({"walk:dir", root / item.rel});
          return true;
        }
        lists.directories.push_back(rel_text);
        return true;
      }
      if (item.kind == EntryKind::Symlink) return true;
      lists.files.push_back(rel_text);
      if (lists.files.size() >= entry_cap) {
        limit = true;
        return false;
      }
      return true;
    };
    walker.walk_from(root_fd ? root_fd->get() : -1, filter, visit);
    for (const auto& s : walker.watched_sources()) out.sources.push_back(s);
    for (const auto& s : special) lists.directories.push_back(s);
  }

  sort_dedup(lists.files);
  sort_dedup(lists.directories);
  mark_git_ignored(root, lists);

  auto entries = build_walked_directory_children(lists.directories, lists.files, limit);
  out.time_cut = time_cut;
  out.listing = build_workspace_listing_response(kTreeListingSurface, std::nullopt, kTreeListingDepth, entry_cap,
                                                 std::move(lists), limit, limit, std::move(entries));
  return out;
}

WorkspaceListingResponse list_workspace_files_task(ListingCache& cache, const fs::path& workspace_path,
                                                   uint64_t entry_cap, bool force_refresh) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace_path, ec);
  if (ec) root = workspace_path;
  ListingCacheKey key = new_listing_cache_key(root, ListingStrategy::Initial, std::nullopt, entry_cap);
  if (force_refresh) cache.remove(key);
  CachedListing result = list_workspace_files_cached(cache, key, root, entry_cap,
                                                     [&] { return scan_workspace_file_tree(root, entry_cap); });
  set_cache_state(result.listing, result.state);
  return std::move(result.listing);
}

}  // namespace velto::listing
