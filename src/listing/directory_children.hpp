#pragma once
// The children of one workspace folder: read once, sorted by name, classified
// under an entry cap, a read cap and a time limit, with git's ignore marks for
// folders below the workspace root, served from the listing cache while the
// folder and its ignore sources are unchanged.

#include "common/result.hpp"
#include "listing/listing_cache.hpp"
#include "listing/listing_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::listing {

inline constexpr uint64_t kChildrenEntryCap = 2000;

inline constexpr std::string_view kDirectoryPathEmpty = "Directory path cannot be empty.";
inline constexpr std::string_view kDirectoryPathInvalid = "Invalid directory path.";
inline constexpr std::string_view kCannotAccessGitDir = "Cannot access .git directory.";
inline constexpr std::string_view kFailedResolveWorkspaceRoot = "Failed to resolve workspace root: ";
inline constexpr std::string_view kFailedResolveDirectoryPath = "Failed to resolve directory path: ";
inline constexpr std::string_view kFailedReadDirectoryMetadata = "Failed to read directory metadata: ";
inline constexpr std::string_view kPathIsNotDirectory = "Path is not a directory.";

struct ChildrenScanBudgets {
  std::chrono::steady_clock::duration time = std::chrono::milliseconds(1200);
};

// 8 x the entry cap, saturating.
uint64_t children_read_cap(uint64_t entry_cap);

// The listed folder's own entry, then one "unknown" entry per subfolder.
std::vector<WorkspaceDirectoryChild> build_directory_child_entries(const std::string& normalised_path,
                                                                   size_t file_count,
                                                                   const std::vector<std::string>& directories,
                                                                   bool has_more);

// Scans the folder `folder` (canonical, inside the canonical `root`), opened
// from the root without following a link. Never fails: a folder that cannot
// be opened gives an empty, partial listing.
ScanOutcome scan_workspace_directory_children(const std::filesystem::path& root, const std::filesystem::path& folder,
                                              const std::string& normalised_path, uint64_t entry_cap,
                                              const ChildrenScanBudgets& budgets = {});
// The same from a descriptor of `folder` (an O_PATH one will do) opened by the
// caller when it checked the folder; negative: it could not be opened.
ScanOutcome scan_workspace_directory_children_at(int folder_fd, const std::filesystem::path& root,
                                                 const std::filesystem::path& folder,
                                                 const std::string& normalised_path, uint64_t entry_cap,
                                                 const ChildrenScanBudgets& budgets = {});

// The blocking body of `list_workspace_directory_children`.
Result<WorkspaceListingResponse> list_workspace_directory_children_task(ListingCache& cache,
                                                                        const std::filesystem::path& workspace_path,
                                                                        std::string_view requested_path,
                                                                        uint64_t entry_cap, bool force_refresh);

}  // namespace velto::listing
