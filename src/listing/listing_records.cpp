/*
 * Turns the path lists of a walk into a listing reply with a content digest and size figures.
 * Lists are expected to pass through sort_dedup first, and a tree walk's folder entries come from
 * build_walked_directory_children. The builder then fills the content, digests it, measures the
 * text and only then attaches the two budgets, because each step relies on the one before. The
 * budgets start with an unsupported cache state, which set_cache_state can overwrite later.
 */
#include "listing/listing_records.hpp"

#include "json/writer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace velto::listing {

// Touches neither the content digest nor the measured size, since both are computed without the
// budgets.
void set_cache_state(WorkspaceListingResponse& listing, ScanCacheState state) {
  if (listing.listingBudget) listing.listingBudget->cacheState = state;
  if (listing.payloadBudget) listing.payloadBudget->cacheState = state;
}

// ---------------------------------------------------------------- folder rules

namespace {

// Names match exactly, including case: "Pods" matches, "pods" doesn't. Keep the array size equal
// to the number of names, since a spare slot would hold an empty view and match an empty name.
constexpr std::array<std::string_view, 14> kDependencyNames{
    "node_modules", "bower_components", ".pnpm-store", ".yarn", "vendor", "Pods",  "Carthage",
    ".cargo",       ".m2",              ".ivy2",       "venv",  ".venv",  "env",   "__pypackages__"};

constexpr std::array<std::string_view, 21> kBuildArtifactNames{
    "build",   "dist",       "out",         "bin",         "obj",          "target",        "coverage",
    ".next",   ".nuxt",      ".turbo",      ".cache",      ".gradle",      ".angular",      ".tox",
    "CMakeFiles", ".dart_tool", ".svelte-kit", "__pycache__", ".mypy_cache", ".parcel-cache", ".pytest_cache"};

constexpr std::string_view kCmakeBuildPrefix = "cmake-build-";

std::string_view last_segment(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_dependency_directory_name(std::string_view name) {
  return std::find(kDependencyNames.begin(), kDependencyNames.end(), name) != kDependencyNames.end();
}

bool is_build_artifact_directory_name(std::string_view name) {
  if (std::find(kBuildArtifactNames.begin(), kBuildArtifactNames.end(), name) != kBuildArtifactNames.end())
    return true;
  // "cmake-build-debug" matches, and so does the bare prefix; "cmake-build" without the final
  // hyphen doesn't.
  return name.size() >= kCmakeBuildPrefix.size() && name.substr(0, kCmakeBuildPrefix.size()) == kCmakeBuildPrefix;
}

// Only the last segment counts: "web/node_modules" is a dependency folder, "node_modules/x" is
// not. The two rules share no name, so their order matters only if one is added to both.
std::optional<WorkspaceDirectorySpecialKind> classify_special_directory(std::string_view path) {
  auto name = last_segment(path);
  if (is_dependency_directory_name(name)) return WorkspaceDirectorySpecialKind::Dependency;
  if (is_build_artifact_directory_name(name)) return WorkspaceDirectorySpecialKind::BuildArtifact;
  return std::nullopt;
}

std::vector<WorkspaceDirectoryChild> build_walked_directory_children(const std::vector<std::string>& directories,
                                                                     const std::vector<std::string>& files,
                                                                     bool cut_short) {
  // The parents of every listed path: a folder has a listed direct child when
  // it is the parent of some listed file or folder.
  std::unordered_set<std::string_view> parents;
  parents.reserve(directories.size() + files.size() / 4 + 16);
  auto add_parent = [&](const std::string& p) {
    auto slash = p.rfind('/');
    // The views point into the caller's strings, which must outlive the set. A top-level path has
    // no slash and adds no parent; "a/b/c.txt" adds only "a/b", and "a" gets in through the listed
    // folder "a/b".
    if (slash != std::string::npos) parents.insert(std::string_view(p).substr(0, slash));
  };
  for (const auto& f : files) add_parent(f);
  for (const auto& d : directories) add_parent(d);

  std::vector<WorkspaceDirectoryChild> out;
  out.reserve(directories.size());
  for (const auto& d : directories) {
    WorkspaceDirectoryChild child;
    child.path = d;
    child.special_kind = classify_special_directory(d);
    // Checked first, so a special folder stays unknown with has_more false even if some of its
    // children were listed.
    if (child.special_kind) {
      child.child_state = WorkspaceDirectoryChildState::Unknown;
    } else if (parents.count(d)) {
      child.child_state = cut_short ? WorkspaceDirectoryChildState::Partial : WorkspaceDirectoryChildState::Loaded;
      child.has_more = cut_short;
    } else {
      // After a cut-short walk, the lack of a listed child doesn't prove the folder empty.
      child.child_state = cut_short ? WorkspaceDirectoryChildState::Unknown : WorkspaceDirectoryChildState::Empty;
    }
    out.push_back(std::move(child));
  }
  return out;
}

// std::unique drops only adjacent duplicates, so the sort must come first. The content digest also
// depends on this order.
void sort_dedup(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// ---------------------------------------------------------------- the builder

namespace {

void write_string_list(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) {
    w.element();
    w.string(s);
  }
  w.end_array();
}

}  // namespace

// The content text is a digest input, not a record form: its members carry
// their own camel-case names and stand in ascending byte order, so that equal
// content always hashes alike.
std::string listing_content_version(const WorkspaceListingResponse& l) {
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object();
  w.key("directories");
  write_string_list(w, l.directories);
  // Stands after "directories" because "i" sorts before "y" in byte order.
  w.key("directoryEntries");
  w.begin_array();
  for (const auto& e : l.directory_entries) {
    w.element();
    w.begin_object();
    w.key("child_state");
    w.string(json::enum_text(e.child_state));
    w.key("has_more");
    w.boolean(e.has_more);
    w.key("path");
    w.string(e.path);
    // The key is left out when there is no special kind, so adding an explicit null here would
    // change existing digests.
    if (e.special_kind) {
      w.key("special_kind");
      w.string(json::enum_text(*e.special_kind));
    }
    w.end_object();
  }
  w.end_array();
  w.key("files");
  write_string_list(w, l.files);
  w.key("gitignoredDirectories");
  write_string_list(w, l.gitignored_directories);
  w.key("gitignoredFiles");
  write_string_list(w, l.gitignored_files);
  w.key("limitHit");
  w.boolean(l.limit_hit);
  w.key("scanState");
  w.string(json::enum_text(l.scan_state));
  w.end_object();
  return sha256_hex(w.text());
}

WorkspaceListingResponse build_workspace_listing_response(ListingSurface surface,
                                                          std::optional<std::string> requested_path, uint64_t depth,
                                                          uint64_t max_entries, ListingLists lists, bool scan_partial,
                                                          bool limit_hit,
                                                          std::vector<WorkspaceDirectoryChild> directory_entries) {
  WorkspaceListingResponse r;
  r.files = std::move(lists.files);
  r.directories = std::move(lists.directories);
  r.gitignored_files = std::move(lists.gitignored_files);
  r.gitignored_directories = std::move(lists.gitignored_directories);
  r.scan_state = scan_partial ? WorkspaceScanState::Partial : WorkspaceScanState::Complete;
  r.limit_hit = limit_hit;
  r.directory_entries = std::move(directory_entries);
  // Must follow the content assignments above, since the digest reads them from r.
  std::string version = listing_content_version(r);
  r.sourceVersion = version;

  // Measured while both budgets are still unset and therefore omitted from the text, so the size
  // doesn't include itself. The source version is already counted.
  const uint64_t payload_bytes = json::to_compact_text(r).size();
  // A folder with an entry counts twice: 3 files, 2 directories and 2 entries give 7.
  const uint64_t returned = r.files.size() + r.directories.size() + r.gitignored_files.size() +
                            r.gitignored_directories.size() + r.directory_entries.size();
  // Either cause makes the reply partial, while scanState reflects only the scan and truncated
  // only the limit.
  const bool partial = scan_partial || limit_hit;

  ListingBudget lb;
  lb.depth = depth;
  lb.maxEntries = max_entries;
  lb.returnedEntries = returned;
  lb.payloadBytes = payload_bytes;
  lb.sourceVersion = std::move(version);
  lb.scanState = r.scan_state;
  lb.limitHit = limit_hit;
  lb.cacheState = ScanCacheState::Unsupported;
  lb.requestedPath = std::move(requested_path);
  lb.partial = partial;
  r.listingBudget = std::move(lb);

  PayloadBudget pb;
  // Copied into owned strings, because the surface holds only views.
  pb.command = std::string(surface.command);
  pb.surfaceId = std::string(surface.surface_id);
  pb.itemCount = returned;
  pb.estimatedBytes = payload_bytes;
  pb.partial = partial;
  pb.truncated = limit_hit;
  pb.cacheState = ScanCacheState::Unsupported;
  pb.evidenceClass = std::string(kEvidenceMeasured);
  r.payloadBudget = std::move(pb);
  return r;
}

// ---------------------------------------------------------------- helpers

std::string sha256_hex(std::string_view data) {
  // Sized for the largest digest the library supports; SHA-256 sets len to 32, which gives 64
  // digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(size_t(len) * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high half comes first: byte 0xAF becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace velto::listing
