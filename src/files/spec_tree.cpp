/*
 * Walks a resolved spec folder and turns what it meets into a bounded listing. The visiting
 * callback gathers folders and files under the "openspec/" prefix and raises one shared `limit`
 * flag when a cap or the time limit takes effect. After the walk both lists are sorted, the child
 * entries are built from them, and only then are the lists moved into the response. A spec folder
 * that does not exist yet lists just "openspec".
 */
#include "files/fs_util.hpp"
#include "files/spec_files.hpp"
#include "listing/ignore_walker.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

namespace velto::files {

namespace {

// Bounds the work, not the output: links count as examined although they are not listed.
constexpr uint64_t kSpecTreeExaminedCap = 30'000;
constexpr std::string_view kSpecListingRoot = "openspec";

}  // namespace

Result<listing::WorkspaceListingResponse> scan_external_spec_tree(std::string_view spec_root, uint64_t entry_cap,
                                                                  std::chrono::steady_clock::duration time_limit) {
  auto folder = resolve_external_spec_root(spec_root);
  if (!folder) return std::move(folder).take_error();

  const auto started = std::chrono::steady_clock::now();
  // A request for 0 entries becomes 1, and 20,000 becomes 8,000.
  const uint64_t cap = std::clamp<uint64_t>(entry_cap, 1, kSpecTreeEntryCap);
  // A cap of 8,000 files allows 16,000 folders; a cap of 100 still allows 1,000. The root entry
  // added below counts as one.
  const uint64_t dir_cap = std::max<uint64_t>(2 * cap, 1000);
  listing::ListingLists lists;
  lists.directories.emplace_back(kSpecListingRoot);
  bool limit = false;

  if (folder->exists) {
    listing::WalkOptions options;
    options.hidden = true;
    options.git_ignore = false;
    options.require_git = false;
    listing::IgnoreWalker walker(folder->path, options);
    // The resolved folder is opened once without following a link and walked
    // from that descriptor.
    auto root_fd = open_beneath(folder->path, folder->path, O_PATH | O_DIRECTORY);
    uint64_t examined = 0;
    const std::string prefix = std::string(kSpecListingRoot) + "/";
    walker.walk_from(
        root_fd ? root_fd->get() : -1,
        [](const listing::WalkItem& item) {
          // Only a folder named `.git` is left out; a file of that name passes.
          if (item.kind == listing::EntryKind::Dir) return item.name != ".git";
          return item.name != ".DS_Store";
        },
        [&](const listing::WalkItem& item) {
          if (examined >= kSpecTreeExaminedCap || std::chrono::steady_clock::now() - started >= time_limit) {
            limit = true;
            return false;
          }
          // Entries with an error are skipped without counting, though the time check above still
          // applies to them.
          if (item.error) return true;
          ++examined;
          // An empty relative path is the root, which is in the list already.
          if (item.rel.empty()) return true;
          std::string path = prefix + name_text(item.rel);
          std::replace(path.begin(), path.end(), '\\', '/');
          switch (item.kind) {
            case listing::EntryKind::Dir:
              // A full folder list does not end the walk, so files can still be gathered.
              if (lists.directories.size() < dir_cap)
                lists.directories.push_back(std::move(path));
              else
                limit = true;
              return true;
            case listing::EntryKind::Symlink:
              return true;
            case listing::EntryKind::File:
            case listing::EntryKind::Other:
              lists.files.push_back(std::move(path));
              // Tested after the push, so a tree with exactly `cap` files is marked limited too.
              if (lists.files.size() >= cap) {
                limit = true;
                return false;
              }
              return true;
          }
          return true;
        });
  }

  listing::sort_dedup(lists.files);
  listing::sort_dedup(lists.directories);
  auto entries = listing::build_walked_directory_children(lists.directories, lists.files, limit);
  return listing::build_workspace_listing_response(listing::kExternalSpecTreeSurface, std::nullopt,
                                                   listing::kTreeListingDepth, cap, std::move(lists), limit, limit,
                                                   std::move(entries));
}

}  // namespace velto::files
