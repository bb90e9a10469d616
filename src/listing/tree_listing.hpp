#pragma once
// The whole-tree listing of a workspace: the root's direct children sorted by
// name, then everything below them from the ignore-aware walker, under an entry
// cap, a folder cap, a count of examined entries and a time limit. Files and
// folders that git ignores are listed and marked; dependency and build-output
// folders are listed but not entered.

#include "listing/listing_cache.hpp"
#include "listing/listing_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace velto::listing {

inline constexpr uint64_t kTreeEntryCap = 12000;

struct TreeScanBudgets {
  uint64_t examined = 30000;
  std::chrono::steady_clock::duration time = std::chrono::milliseconds(1200);
};

// max(2 x cap, 1000), saturating.
uint64_t tree_folder_cap(uint64_t entry_cap);

// Scans the tree below `root`. Never fails: an unreadable root gives an empty,
// complete listing; a budget that runs out gives a partial one. Both cache
// states of the listing are "unsupported".
ScanOutcome scan_workspace_file_tree(const std::filesystem::path& root, uint64_t entry_cap,
                                     const TreeScanBudgets& budgets = {});

// The blocking body of `list_workspace_files`: canonicalises the folder (the
// path as given when that fails), drops the cached entry on `force_refresh`,
// serves from the cache or scans, and writes the cache state into the budgets.
WorkspaceListingResponse list_workspace_files_task(ListingCache& cache, const std::filesystem::path& workspace_path,
                                                   uint64_t entry_cap, bool force_refresh);

// Fills the two ignored lists with the files and folders of the lists that git ignores.
void mark_git_ignored(const std::filesystem::path& root, ListingLists& lists);

}  // namespace velto::listing
