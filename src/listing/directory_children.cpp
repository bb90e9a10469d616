/*
 * Lists the direct children of one workspace folder, within limits on entries and time, and caches
 * the result. The task function validates the requested path, resolves it, opens the folder once
 * and builds a cache key and a signature from the folder and its ignore sources. It hands the
 * cache a callback that scans through that same descriptor. The scan reads names, sorts them,
 * splits them into files and directories, marks ignored ones and builds the response. A limit that
 * cuts the scan short sets has_more, which makes the folder's own entry Partial.
 */
#include "listing/directory_children.hpp"

#include "listing/ignore_walker.hpp"
#include "listing/libgit.hpp"
#include "listing/tree_listing.hpp"
#include "platform/beneath.hpp"
#include "workspaces/path_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace velto::listing {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// More names are read than are listed, since links and some names are dropped later and the cap is
// applied after sorting. A cap of 1000 reads up to 8000 names; a product that would overflow
// becomes the largest value instead.
uint64_t children_read_cap(uint64_t entry_cap) {
  return entry_cap > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : entry_cap * 8;
}

// The first entry is the folder itself, followed by one entry per subfolder in the order given.
std::vector<WorkspaceDirectoryChild> build_directory_child_entries(const std::string& normalised_path,
                                                                   size_t file_count,
                                                                   const std::vector<std::string>& directories,
                                                                   bool has_more) {
  std::vector<WorkspaceDirectoryChild> out;
  out.reserve(directories.size() + 1);
  WorkspaceDirectoryChild self;
  self.path = normalised_path;
  self.special_kind = classify_special_directory(normalised_path);
  self.has_more = has_more;
  // has_more wins over the counts: a folder that could not be opened has zero entries, yet it is
  // Partial and not Empty.
  self.child_state = has_more                                    ? WorkspaceDirectoryChildState::Partial
                     : (file_count + directories.size()) > 0 ? WorkspaceDirectoryChildState::Loaded
                                                             : WorkspaceDirectoryChildState::Empty;
  out.push_back(std::move(self));
  // Subfolders are not opened: their content is unknown.
  for (const auto& d : directories) {
    WorkspaceDirectoryChild child;
    child.path = d;
    child.child_state = WorkspaceDirectoryChildState::Unknown;
    child.special_kind = classify_special_directory(d);
    out.push_back(std::move(child));
  }
  return out;
}

namespace {


// The path of `folder` relative to `root` with "/" separators ("" for the root).
std::string relative_text(const fs::path& root, const fs::path& folder) {
  std::string out;
  auto r = root.begin(), re = root.end();
  auto f = folder.begin(), fe = folder.end();
  // Compares whole path components, so /w/ab is not taken to lie under /w/a. With root /w and
  // folder /w/a/b the rest is "a/b". Folder is expected to lie under root, as no ".." is ever
  // written.
  for (; r != re && f != fe && *r == *f; ++r, ++f) {
  }
  for (; f != fe; ++f) {
    // A trailing slash shows up as an empty last component.
    if (f->empty()) continue;
    if (!out.empty()) out += '/';
    append_lossy_utf8(out, f->native());
  }
  return out;
}

}  // namespace

ScanOutcome scan_workspace_directory_children(const fs::path& root, const fs::path& folder,
                                              const std::string& normalised_path, uint64_t entry_cap,
                                              const ChildrenScanBudgets& budgets) {
  auto fd = platform::open_beneath(root, folder, O_PATH | O_DIRECTORY);
  // A failed open is passed on as -1, which the scan turns into an empty listing with has_more
  // set. The descriptor is held by fd until the call returns.
  return scan_workspace_directory_children_at(fd ? fd->get() : -1, root, folder, normalised_path, entry_cap,
                                              budgets);
}

ScanOutcome scan_workspace_directory_children_at(int folder_fd, const fs::path& root, const fs::path& folder,
                                                 const std::string& normalised_path, uint64_t entry_cap,
                                                 const ChildrenScanBudgets& budgets) {
  ScanOutcome out;
  out.started = std::chrono::system_clock::now();
  ListingLists lists;
  bool has_more = false;
  bool time_cut = false;

  DIR* dir = nullptr;
  if (folder_fd >= 0) {
    // A descriptor opened with O_PATH cannot be read from, so a second one is opened for reading;
    // folder_fd itself stays with the caller.
    if (auto readable = platform::reopen_dir_for_reading(folder_fd)) {
      dir = ::fdopendir(readable->get());
      // After a successful fdopendir the stream owns the descriptor and closedir closes it, so the
      // wrapper must let go of it to avoid a second close.
      if (dir) readable->release();
    }
  }
  if (!dir) {
    has_more = true;
  } else {
    const auto deadline = SteadyClock::now() + budgets.time;
    const uint64_t read_cap = children_read_cap(entry_cap);
    std::vector<ListedEntry> kept;
    while (true) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) break;
      const char* n = d->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      // The same deadline covers this loop and the one over the sorted names, so the two together
      // share one time budget.
      if (SteadyClock::now() >= deadline) {
        has_more = time_cut = true;
        break;
      }
      if (kept.size() >= read_cap) {
        has_more = true;
        break;
      }
      auto kind = listed_entry_kind(::dirfd(dir), n, d->d_type);
      if (!kind) continue;  // unreadable: skipped
      kept.push_back({lossy_utf8(n), *kind});
    }
    ::closedir(dir);
    // readdir gives names in no fixed order. Sorting before the entry cap is applied makes a cut
    // listing hold the first names in byte order among those read.
    std::stable_sort(kept.begin(), kept.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });

    // Built from the folder's own path and not from normalised_path, so the two can differ when
    // the folder was reached through a link.
    const std::string prefix = relative_text(root, folder);
    std::string rel;
    for (const auto& e : kept) {
      if (SteadyClock::now() >= deadline) {
        has_more = time_cut = true;
        break;
      }
      rel = prefix;
      if (!rel.empty()) rel += '/';
      rel += e.name;
      if (rel.empty()) continue;
      if (e.kind == EntryKind::Symlink) {
        // Links are listed nowhere.
      } else if (e.kind == EntryKind::Dir) {
        if (e.name == kGitDirName) continue;
        lists.directories.push_back(rel);
      } else {
        if (e.name == kDsStoreName) continue;
        lists.files.push_back(rel);
      }
      // Only accepted files and directories count, not links or skipped names. With a cap of 3,
      // the third accepted entry ends the loop and sets has_more.
      if (lists.files.size() + lists.directories.size() >= entry_cap) {
        has_more = true;
        break;
      }
    }
  }

  // Different raw names can turn into the same text when invalid UTF-8 is replaced, so duplicates
  // are possible even within one folder.
  sort_dedup(lists.files);
  sort_dedup(lists.directories);
  if (!normalised_path.empty() && (!lists.files.empty() || !lists.directories.empty())) {
    mark_git_ignored(root, lists);
  }

  // Must come before the next call, which moves lists away and with it the counts and directories
  // used here.
  auto entries = build_directory_child_entries(normalised_path, lists.files.size(), lists.directories, has_more);
  out.time_cut = time_cut;
  out.listing = build_workspace_listing_response(kDirectoryChildrenSurface, normalised_path, kChildrenListingDepth,
                                                 entry_cap, std::move(lists), has_more, has_more, std::move(entries));
  return out;
}

Result<WorkspaceListingResponse> list_workspace_directory_children_task(ListingCache& cache,
                                                                        const fs::path& workspace_path,
                                                                        std::string_view requested_path,
                                                                        uint64_t entry_cap, bool force_refresh) {
  std::string normalised;
  // An empty request means the workspace root and skips the normalising step, which would report
  // Empty as an error.
  if (!requested_path.empty()) {
    auto n = workspaces::normalise_relative_path(requested_path);
    switch (n.problem) {
      case workspaces::RelativePathProblem::Empty: return err(std::string(kDirectoryPathEmpty));
      case workspaces::RelativePathProblem::Invalid: return err(std::string(kDirectoryPathInvalid));
      case workspaces::RelativePathProblem::GitDir: return err(std::string(kCannotAccessGitDir));
      case workspaces::RelativePathProblem::None: break;
    }
    normalised = std::move(n.path);
  }

  std::error_code ec;
  // Both paths are resolved through their links before they are compared, so a link that leads out
  // of the workspace fails the check below. canonical also fails when the path does not exist.
  const fs::path root = fs::canonical(workspace_path, ec);
  if (ec) return err(std::string(kFailedResolveWorkspaceRoot) + workspaces::system_error_text(ec));
  const fs::path folder = fs::canonical(root / slash_path_to_relative_path(normalised), ec);
  if (ec) return err(std::string(kFailedResolveDirectoryPath) + workspaces::system_error_text(ec));
  if (!workspaces::path_is_within(root, folder)) return err(std::string(kDirectoryPathInvalid));
  // From here on the folder is reached only through this descriptor, opened
  // from the root without following a link: a folder swapped for a link
  // after the check above is not read.
  auto folder_fd = platform::open_beneath(root, folder, O_PATH);
  if (!folder_fd) return err(std::string(kFailedReadDirectoryMetadata) + folder_fd.error());
  struct stat st{};
  if (::fstat(folder_fd->get(), &st) != 0) {
    return err(std::string(kFailedReadDirectoryMetadata) +
               workspaces::system_error_text(std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) return err(std::string(kPathIsNotDirectory));

  ListingCacheKey key = new_listing_cache_key(root, ListingStrategy::DirectoryChildren, normalised, entry_cap);
  // Has to happen before the lookup below, so that the old entry for this key cannot answer it.
  if (force_refresh) cache.remove(key);

  SignatureLines lines;
  lines.add_text("strategy=directory-metadata-v2");
  // Uses the resolved folder, so a link in the requested path that later points elsewhere changes
  // the signature.
  lines.add("directory", folder);
  add_gitignore_source_lines(lines, root, normalised);
  // The folder reached through a link inside the workspace: git asks the
  // `.gitignore` files on its real way down.
  const std::string real_rel = relative_text(root, folder);
  if (real_rel != normalised) add_gitignore_source_lines(lines, root, real_rel);
  add_watched_sources(lines, git_ignore_extra_sources(root));
  // The signature is taken here, so every source has to be added to lines before this call.
  ListingCacheDescriptor descriptor = build_listing_cache_descriptor(root, ListingStrategy::DirectoryChildren,
                                                                     normalised, entry_cap, lines.signature());

  // The callback holds references to locals, folder_fd among them, so it must not be kept beyond
  // this call.
  CachedListing result = list_directory_children_cached(cache, key, descriptor, lines.newest, [&] {
    return scan_workspace_directory_children_at(folder_fd->get(), root, folder, normalised, entry_cap);
  });
  set_cache_state(result.listing, result.state);
  return std::move(result.listing);
}

}  // namespace velto::listing
