#pragma once
// The process-wide listing cache shared by the whole-tree listing and the
// folder listing. A cached listing is served again while its source signature
// (SHA-256 over one line per watched path: size and modification time) is
// unchanged. The watched paths cover every input the listing depends on: the
// root, the listed folders, the listed `.gitignore` files, and every ignore
// source the walk read or looked for (`.ignore` files, exclude files, the global
// excludes file and the git configuration that names it).
//
// Two further rules keep stale listings out: a listing cut short by its time
// limit is never served from the cache (its content depends on how fast the
// machine was), and a listing whose watched paths changed so shortly before or
// during its scan that a later change could leave the same time stamp is
// scanned again once.

#include "listing/ignore_walker.hpp"
#include "listing/listing_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velto::listing {

enum class ListingStrategy : uint8_t { Initial = 0, DirectoryChildren = 1 };
std::string_view strategy_text(ListingStrategy s);

struct ListingCacheKey {
  std::string root;  // the root path as lossy UTF-8 text
  ListingStrategy strategy = ListingStrategy::Initial;
  std::optional<std::string> directory;
  uint64_t limit = 0;
  friend bool operator==(const ListingCacheKey&, const ListingCacheKey&) = default;
};

struct ListingCacheKeyHash {
  size_t operator()(const ListingCacheKey& k) const;
};

struct ListingCacheDescriptor {
  std::string root_digest;
  std::string namespace_text;
  std::string key_digest;
  std::string source_signature;
  friend bool operator==(const ListingCacheDescriptor&, const ListingCacheDescriptor&) = default;
};

inline constexpr std::string_view kCacheNamespace = "workspace-filetree";
inline constexpr std::string_view kCacheSchema = "workspace-files-v1";

// The result of one scan, as the cache stores it.
struct ScanOutcome {
  WorkspaceListingResponse listing;
  // Ignore sources and other paths the result depends on beyond the listed ones.
  std::vector<WatchedSource> sources;
  // The scan stopped at its time limit.
  bool time_cut = false;
  // Wall-clock time when the scan started.
  std::chrono::system_clock::time_point started{};
};

struct ListingCacheEntry {
  WorkspaceListingResponse listing;  // as scanned, before the caller writes the cache state
  ListingCacheDescriptor descriptor;
  std::vector<WatchedSource> sources;
  bool servable = true;  // false: time-cut, or a watched path changed too close to the scan
};

class ListingCache {
 public:
  std::optional<ListingCacheEntry> lookup(const ListingCacheKey& key) const;
  void store(const ListingCacheKey& key, ListingCacheEntry entry);
  void remove(const ListingCacheKey& key);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<ListingCacheKey, ListingCacheEntry, ListingCacheKeyHash> map_;
};

// The one cache of the process.
ListingCache& workspace_listing_cache();

ListingCacheKey new_listing_cache_key(const std::filesystem::path& root, ListingStrategy strategy,
                                      std::optional<std::string> directory, uint64_t limit);
ListingCacheDescriptor build_listing_cache_descriptor(const std::filesystem::path& root, ListingStrategy strategy,
                                                      const std::optional<std::string>& directory, uint64_t limit,
                                                      std::string source_signature);

// A listing path's non-empty "/"-separated pieces joined as a relative path.
std::filesystem::path slash_path_to_relative_path(std::string_view text);

// Lines of a source signature. Each watched path contributes
// "<label>:present:<size>:<ms>" or "<label>:missing" (metadata follows links).
struct SignatureLines {
  std::vector<std::string> lines;
  // The latest modification time seen among the watched paths.
  std::chrono::system_clock::time_point newest{};
  void add(std::string label, const std::filesystem::path& path);
  void add_text(std::string line) { lines.push_back(std::move(line)); }
  // Sorted, joined with "|" and hashed.
  std::string signature() const;
};

std::string gitignore_source_signature(std::string_view label, const std::filesystem::path& path);
// The root's `.gitignore`, the repository exclude file and, for a folder, the
// `.gitignore` of each folder on the way down to it.
void add_gitignore_source_lines(SignatureLines& out, const std::filesystem::path& root,
                                const std::optional<std::string>& folder);
std::vector<std::string> gitignore_source_lines(const std::filesystem::path& root,
                                                const std::optional<std::string>& folder);
// The further sources of git's ignore answers at `root`: the repository
// configuration, the common exclude file of a linked worktree, the user's git
// configuration files and the global excludes file.
std::vector<WatchedSource> git_ignore_extra_sources(const std::filesystem::path& root);
void add_watched_sources(SignatureLines& out, const std::vector<WatchedSource>& sources);

// The tree listing's signature from the root, a finished listing and the
// sources its scan recorded.
SignatureLines tree_listing_signature_lines(const std::filesystem::path& root, const WorkspaceListingResponse& listing,
                                            const std::vector<WatchedSource>& sources);

// How close to its scan a watched path may have changed before the listing is
// scanned again once (file time stamps lag the clock by up to one tick).
inline constexpr std::chrono::milliseconds kRacyMargin{20};

using ScanFn = std::function<ScanOutcome()>;

struct CachedListing {
  WorkspaceListingResponse listing;
  ScanCacheState state = ScanCacheState::Miss;
};

// The cached whole-tree listing: a stored entry is checked against a signature
// computed from its own listing now; on a miss or a mismatch `scan` runs and
// its result is stored.
CachedListing list_workspace_files_cached(ListingCache& cache, const ListingCacheKey& key,
                                          const std::filesystem::path& root, uint64_t limit, const ScanFn& scan);

// The cached folder listing: the caller computed the descriptor (and the
// signature's newest time stamp) before the lookup.
CachedListing list_directory_children_cached(ListingCache& cache, const ListingCacheKey& key,
                                             const ListingCacheDescriptor& descriptor,
                                             std::chrono::system_clock::time_point newest_watched,
                                             const ScanFn& scan);

}  // namespace velto::listing
