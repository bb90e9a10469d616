/*
 * Serves stored workspace listings again while the paths they depend on look unchanged, and runs a
 * new scan otherwise. Each entry in the mutex-guarded map carries a descriptor whose source
 * signature digests the sizes and modification times of the watched paths. The whole-tree function
 * rebuilds that signature from the stored listing, while the folder function compares against a
 * descriptor its caller has already built. The lock is held only inside the cache's own methods,
 * not during a scan, so two threads may scan for the same key and the later store stays.
 */
#include "listing/listing_cache.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace velto::listing {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string_view strategy_text(ListingStrategy s) {
  return s == ListingStrategy::Initial ? "Initial" : "DirectoryChildren";
}

// Mixes the same four fields that key equality compares. An absent directory mixes in a fixed
// constant; if that collides with a real directory, the map's equality check still separates the
// keys.
size_t ListingCacheKeyHash::operator()(const ListingCacheKey& k) const {
  size_t h = std::hash<std::string>{}(k.root);
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(size_t(k.strategy));
  mix(k.directory ? std::hash<std::string>{}(*k.directory) : 0x5bd1e995);
  mix(std::hash<uint64_t>{}(k.limit));
  return h;
}

// ---------------------------------------------------------------- the cache

std::optional<ListingCacheEntry> ListingCache::lookup(const ListingCacheKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  // The copy is made before the lock is released, so the caller may move the listing out of it
  // while other threads store or remove entries.
  return it->second;
}

void ListingCache::store(const ListingCacheKey& key, ListingCacheEntry entry) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(key, std::move(entry));
}

void ListingCache::remove(const ListingCacheKey& key) {
  std::lock_guard lock(mutex_);
  map_.erase(key);
}

size_t ListingCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void ListingCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

ListingCache& workspace_listing_cache() {
  static ListingCache cache;
  return cache;
}

// ---------------------------------------------------------------- keys and descriptors

ListingCacheKey new_listing_cache_key(const fs::path& root, ListingStrategy strategy,
                                      std::optional<std::string> directory, uint64_t limit) {
  return ListingCacheKey{lossy_utf8(root.native()), strategy, std::move(directory), limit};
}

// Folder "src" with limit 500 gives the key text
// "mode=DirectoryChildren;path=src;max=500;schema=workspace-files-v1"; an absent directory leaves
// the path part empty.
ListingCacheDescriptor build_listing_cache_descriptor(const fs::path& root, ListingStrategy strategy,
                                                      const std::optional<std::string>& directory, uint64_t limit,
                                                      std::string source_signature) {
  std::string key_text = "mode=";
  key_text += strategy_text(strategy);
  key_text += ";path=";
  if (directory) key_text += *directory;
  key_text += ";max=";
  key_text += std::to_string(limit);
  key_text += ";schema=";
  key_text += kCacheSchema;
  return ListingCacheDescriptor{sha256_hex(lossy_utf8(root.native())), std::string(kCacheNamespace),
                                sha256_hex(key_text), std::move(source_signature)};
}

// Empty pieces are dropped, so "a//b/" gives a/b. A leading slash goes the same way, which keeps
// the result relative: joining an absolute path to a root would replace the root.
fs::path slash_path_to_relative_path(std::string_view text) {
  fs::path out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// ---------------------------------------------------------------- signatures

namespace {

struct StatLine {
  std::string line;
  std::optional<Clock::time_point> mtime;
};

StatLine stat_line(std::string_view label, const fs::path& path) {
  StatLine out;
  out.line.assign(label);
  struct stat st{};
  // Any stat failure counts as missing. The path still gets a line, so a file that appears later
  // changes the signature.
  if (::stat(path.c_str(), &st) != 0) {
    out.line += ":missing";
    return out;
  }
  // The wide type keeps the multiplication by 1000 from overflowing. 5 s and 250999999 ns give
  // 5250 ms; times before the epoch become 0 in the line, while mtime below is not clamped.
  const __int128 secs = st.st_mtim.tv_sec;
  __int128 ms = secs * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (ms < 0) ms = 0;
  out.line += ":present:";
  out.line += std::to_string(static_cast<unsigned long long>(st.st_size));
  out.line += ':';
  out.line += std::to_string(static_cast<unsigned long long>(ms));
  out.mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return out;
}

}  // namespace

// A missing path adds a line but leaves newest alone, so with no path present newest stays at the
// epoch.
void SignatureLines::add(std::string label, const fs::path& path) {
  StatLine s = stat_line(label, path);
  if (s.mtime && *s.mtime > newest) newest = *s.mtime;
  lines.push_back(std::move(s.line));
}

// Sorting makes the digest independent of the order in which lines were added. Pointers are sorted
// so that the strings are neither copied nor reordered in the member.
std::string SignatureLines::signature() const {
  std::vector<const std::string*> sorted;
  sorted.reserve(lines.size());
  size_t total = 0;
  for (const auto& l : lines) {
    sorted.push_back(&l);
    total += l.size() + 1;
  }
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  std::string joined;
  joined.reserve(total);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) joined += '|';
    joined += *sorted[i];
  }
  return sha256_hex(joined);
}

std::string gitignore_source_signature(std::string_view label, const fs::path& path) {
  return stat_line(label, path).line;
}

// For folder "a/b" this also watches a/.gitignore and a/b/.gitignore, labelled "gitignore:a" and
// "gitignore:a/b". Files that don't exist are added too, so creating one is noticed.
void add_gitignore_source_lines(SignatureLines& out, const fs::path& root, const std::optional<std::string>& folder) {
  out.add("gitignore:root", root / ".gitignore");
  out.add("gitignore:exclude", root / ".git" / "info" / "exclude");
  if (!folder) return;
  std::string prefix;
  fs::path rel;
  std::string_view text = *folder;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view piece = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) {
      if (!prefix.empty()) prefix += '/';
      prefix += piece;
      rel /= fs::path(std::string(piece));
      out.add("gitignore:" + prefix, root / rel / ".gitignore");
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

std::vector<std::string> gitignore_source_lines(const fs::path& root, const std::optional<std::string>& folder) {
  SignatureLines s;
  add_gitignore_source_lines(s, root, folder);
  // A returned member is not moved implicitly; without std::move the vector would be copied.
  return std::move(s.lines);
}

std::vector<WatchedSource> git_ignore_extra_sources(const fs::path& root) {
  std::vector<WatchedSource> out;
  if (auto dirs = resolve_git_dirs(root)) {
    out.push_back({"git:config", dirs->common_dir / "config"});
    // When the common directory is root/.git, its exclude file is already covered by
    // add_gitignore_source_lines.
    if (dirs->common_dir != root / ".git") out.push_back({"git:exclude", dirs->common_dir / "info" / "exclude"});
  }
  for (const auto& f : user_git_config_files()) out.push_back({"git:user-config", f});
  fs::path global = global_git_excludes_file();
  if (!global.empty()) out.push_back({"git:global-excludes", global});
  return out;
}

// The path is part of the label, so switching to another file of equal size and time still changes
// the signature.
void add_watched_sources(SignatureLines& out, const std::vector<WatchedSource>& sources) {
  for (const auto& s : sources) out.add(s.label + ":" + lossy_utf8(s.path.native()), s.path);
}

// Runs both when an entry is stored and when it is checked, so the two signatures are comparable.
// A folder's time changes when entries are added, removed or renamed in it, but not when a file's
// content is edited, which is why listed .gitignore files get their own lines.
SignatureLines tree_listing_signature_lines(const fs::path& root, const WorkspaceListingResponse& listing,
                                            const std::vector<WatchedSource>& sources) {
  SignatureLines s;
  s.lines.reserve(listing.directories.size() + sources.size() + 16);
  s.add_text("strategy=initial-directory-metadata-v2");
  s.add_text(std::string("scan-state=") + (listing.scan_state == WorkspaceScanState::Partial ? "Partial" : "Complete"));
  s.add_text(std::string("limit-hit=") + (listing.limit_hit ? "true" : "false"));
  s.add("root", root);
  for (const auto& d : listing.directories) s.add("dir:" + d, root / slash_path_to_relative_path(d));
  for (const auto& f : listing.files) {
    auto slash = f.rfind('/');
    std::string_view last = slash == std::string::npos ? std::string_view(f) : std::string_view(f).substr(slash + 1);
    if (last == ".gitignore") s.add("gitignore:file:" + f, root / slash_path_to_relative_path(f));
  }
  add_gitignore_source_lines(s, root, std::nullopt);
  add_watched_sources(s, sources);
  add_watched_sources(s, git_ignore_extra_sources(root));
  return s;
}

// ---------------------------------------------------------------- cached operations

namespace {

// With a scan started at 1000 ms, a change at 980 ms or later is too close (980 + 20 >= 1000); one
// at 979 ms is not.
bool too_close(Clock::time_point newest, Clock::time_point started) { return newest + kRacyMargin >= started; }

}  // namespace

CachedListing list_workspace_files_cached(ListingCache& cache, const ListingCacheKey& key, const fs::path& root,
                                          uint64_t limit, const ScanFn& scan) {
  ScanCacheState state = ScanCacheState::Miss;
  if (auto entry = cache.lookup(key)) {
    SignatureLines now = tree_listing_signature_lines(root, entry->listing, entry->sources);
    auto descriptor = build_listing_cache_descriptor(root, ListingStrategy::Initial, std::nullopt, limit, now.signature());
    // An entry that isn't servable ends as Invalidated even when its descriptor matches.
    if (entry->servable && descriptor == entry->descriptor) return {std::move(entry->listing), ScanCacheState::Hit};
    state = ScanCacheState::Invalidated;
  }
  ScanOutcome outcome = scan();
  // The signature needs the finished listing, so it is taken after the scan. A watched path
  // modified meanwhile normally has a time past the start, which makes the entry unservable below.
  SignatureLines lines = tree_listing_signature_lines(root, outcome.listing, outcome.sources);
  ListingCacheEntry entry;
  entry.descriptor =
      build_listing_cache_descriptor(root, ListingStrategy::Initial, std::nullopt, limit, lines.signature());
  entry.listing = outcome.listing;
  entry.sources = std::move(outcome.sources);
  entry.servable = !outcome.time_cut && !too_close(lines.newest, outcome.started);
  cache.store(key, std::move(entry));
  return {std::move(outcome.listing), state};
}

CachedListing list_directory_children_cached(ListingCache& cache, const ListingCacheKey& key,
                                             const ListingCacheDescriptor& descriptor,
                                             Clock::time_point newest_watched, const ScanFn& scan) {
  ScanCacheState state = ScanCacheState::Miss;
  if (auto entry = cache.lookup(key)) {
    if (entry->servable && entry->descriptor == descriptor) return {std::move(entry->listing), ScanCacheState::Hit};
    state = ScanCacheState::Invalidated;
  }
  ScanOutcome outcome = scan();
  ListingCacheEntry entry;
  // This descriptor predates the scan. If a watched path changes in between, a descriptor computed
  // afterwards won't match, and the folder is scanned again. The entry's sources stay empty
  // because this function doesn't recompute signatures.
  entry.descriptor = descriptor;
  entry.listing = outcome.listing;
  entry.servable = !outcome.time_cut && !too_close(newest_watched, outcome.started);
  cache.store(key, std::move(entry));
  return {std::move(outcome.listing), state};
}

}  // namespace velto::listing
