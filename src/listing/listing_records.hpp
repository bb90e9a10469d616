#pragma once
// The reply record of every file listing (the whole workspace tree, one
// workspace folder, the external spec tree, one external folder), its nested
// records and enums, the special-folder rules and the one builder through which
// every walker turns its lists into a reply.

#include "common/text.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::listing {

enum class WorkspaceScanState : uint8_t { Complete, Partial };
enum class WorkspaceDirectoryChildState : uint8_t { Unknown, Loaded, Empty, Partial };
enum class WorkspaceDirectorySpecialKind : uint8_t { Dependency, BuildArtifact };
enum class ScanCacheState : uint8_t { Hit, Miss, Invalidated, Unsupported };

struct WorkspaceDirectoryChild {
  std::string path;
  WorkspaceDirectoryChildState child_state = WorkspaceDirectoryChildState::Unknown;
  std::optional<WorkspaceDirectorySpecialKind> special_kind;
  bool has_more = false;
  friend bool operator==(const WorkspaceDirectoryChild&, const WorkspaceDirectoryChild&) = default;
};

struct ListingBudget {
  std::optional<uint64_t> depth;
  uint64_t maxEntries = 0;
  uint64_t returnedEntries = 0;
  uint64_t payloadBytes = 0;
  std::string sourceVersion;
  WorkspaceScanState scanState = WorkspaceScanState::Complete;
  bool limitHit = false;
  ScanCacheState cacheState = ScanCacheState::Unsupported;
  std::optional<std::string> requestedPath;
  bool partial = false;
  std::optional<std::string> pageCursor;
  friend bool operator==(const ListingBudget&, const ListingBudget&) = default;
};

// Size evidence of one reply. Listings fill it from their own measurement;
// other replies may carry it too.
struct PayloadBudget {
  std::string command;
  std::string surfaceId;
  uint64_t itemCount = 0;
  uint64_t estimatedBytes = 0;
  bool partial = false;
  bool truncated = false;
  ScanCacheState cacheState = ScanCacheState::Unsupported;
  std::string evidenceClass;
  friend bool operator==(const PayloadBudget&, const PayloadBudget&) = default;
};

struct WorkspaceListingResponse {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> gitignored_files;
  std::vector<std::string> gitignored_directories;
  WorkspaceScanState scan_state = WorkspaceScanState::Complete;
  bool limit_hit = false;
  std::vector<WorkspaceDirectoryChild> directory_entries;
  std::optional<ListingBudget> listingBudget;
  std::optional<std::string> sourceVersion;
  std::optional<PayloadBudget> payloadBudget;
  friend bool operator==(const WorkspaceListingResponse&, const WorkspaceListingResponse&) = default;
};

// Writes the cache state into both budget records, each when present.
void set_cache_state(WorkspaceListingResponse& listing, ScanCacheState state);

// ---------------------------------------------------------------- listing surfaces

inline constexpr std::string_view kEvidenceMeasured = "measured";

struct ListingSurface {
  std::string_view command;
  std::string_view surface_id;
};
inline constexpr ListingSurface kTreeListingSurface{"list_workspace_files", "workspaces.file.initial-listing"};
inline constexpr ListingSurface kDirectoryChildrenSurface{"list_workspace_directory_children",
                                                          "workspaces.file.subtree-listing"};
inline constexpr ListingSurface kExternalSpecTreeSurface{"list_external_spec_tree",
                                                         "workspaces.file.external-spec-listing"};
inline constexpr ListingSurface kExternalChildrenSurface{"list_external_absolute_directory_children",
                                                         "workspaces.file.external-subtree-listing"};

// Depth values the producers pass.
inline constexpr uint64_t kTreeListingDepth = 2;
inline constexpr uint64_t kChildrenListingDepth = 1;

// ---------------------------------------------------------------- folder rules

bool is_dependency_directory_name(std::string_view name);
bool is_build_artifact_directory_name(std::string_view name);
// Classifies a folder by the last "/"-separated segment of its path.
std::optional<WorkspaceDirectorySpecialKind> classify_special_directory(std::string_view path);

// Describes the folders of a tree walk: special folders are "unknown"; a folder
// with a listed direct child is "loaded" ("partial" with has_more when the walk
// was cut short); one without is "empty" ("unknown" when cut short).
std::vector<WorkspaceDirectoryChild> build_walked_directory_children(const std::vector<std::string>& directories,
                                                                     const std::vector<std::string>& files,
                                                                     bool cut_short);

// Sorts each list in ascending byte order and removes duplicates.
void sort_dedup(std::vector<std::string>& list);

struct ListingLists {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  std::vector<std::string> gitignored_files;
  std::vector<std::string> gitignored_directories;
};

// Builds the reply: computes `sourceVersion` over the content, measures the
// compact text without the two budget records and fills both budgets with the
// cache state "unsupported". The lists must already be sorted and de-duplicated.
WorkspaceListingResponse build_workspace_listing_response(ListingSurface surface,
                                                          std::optional<std::string> requested_path, uint64_t depth,
                                                          uint64_t max_entries, ListingLists lists, bool scan_partial,
                                                          bool limit_hit,
                                                          std::vector<WorkspaceDirectoryChild> directory_entries);

// The content digest (64 lower-case hex digits) of a listing's lists, flags and
// entries; equal content gives the same digest whatever the command or budgets.
std::string listing_content_version(const WorkspaceListingResponse& listing);

// ---------------------------------------------------------------- small shared helpers

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The one lossy UTF-8 conversion of the project (common/text.hpp).
using velto::append_lossy_utf8;
using velto::lossy_utf8;

}  // namespace velto::listing

// ---------------------------------------------------------------- JSON descriptions

template <>
struct velto::json::EnumDesc<velto::listing::WorkspaceScanState> {
  static constexpr std::string_view name = "WorkspaceScanState";
  static constexpr std::array<std::pair<velto::listing::WorkspaceScanState, std::string_view>, 2> values{{
      {velto::listing::WorkspaceScanState::Complete, "complete"},
      {velto::listing::WorkspaceScanState::Partial, "partial"},
  }};
};

template <>
struct velto::json::EnumDesc<velto::listing::WorkspaceDirectoryChildState> {
  static constexpr std::string_view name = "WorkspaceDirectoryChildState";
  static constexpr std::array<std::pair<velto::listing::WorkspaceDirectoryChildState, std::string_view>, 4> values{{
      {velto::listing::WorkspaceDirectoryChildState::Unknown, "unknown"},
      {velto::listing::WorkspaceDirectoryChildState::Loaded, "loaded"},
      {velto::listing::WorkspaceDirectoryChildState::Empty, "empty"},
      {velto::listing::WorkspaceDirectoryChildState::Partial, "partial"},
  }};
};

template <>
struct velto::json::EnumDesc<velto::listing::WorkspaceDirectorySpecialKind> {
  static constexpr std::string_view name = "WorkspaceDirectorySpecialKind";
  static constexpr std::array<std::pair<velto::listing::WorkspaceDirectorySpecialKind, std::string_view>, 2> values{{
      {velto::listing::WorkspaceDirectorySpecialKind::Dependency, "dependency"},
      {velto::listing::WorkspaceDirectorySpecialKind::BuildArtifact, "build_artifact"},
  }};
};

template <>
struct velto::json::EnumDesc<velto::listing::ScanCacheState> {
  static constexpr std::string_view name = "ScanCacheState";
  static constexpr std::array<std::pair<velto::listing::ScanCacheState, std::string_view>, 4> values{{
      {velto::listing::ScanCacheState::Hit, "hit"},
      {velto::listing::ScanCacheState::Miss, "miss"},
      {velto::listing::ScanCacheState::Invalidated, "invalidated"},
      {velto::listing::ScanCacheState::Unsupported, "unsupported"},
  }};
};

template <>
struct velto::json::RecordDesc<velto::listing::WorkspaceDirectoryChild> {
  using R = velto::listing::WorkspaceDirectoryChild;
  static constexpr std::string_view name = "WorkspaceDirectoryChild";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::path>("path").required(),
        field<&R::child_state>("child_state").required(),
        field<&R::special_kind>("special_kind").optional().omit_if_none(),
        field<&R::has_more>("has_more").required(),
    };
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::listing::ListingBudget> {
  using R = velto::listing::ListingBudget;
  static constexpr std::string_view name = "ListingBudget";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::depth>("depth").optional(),
        field<&R::maxEntries>("maxEntries").required(),
        field<&R::returnedEntries>("returnedEntries").required(),
        field<&R::payloadBytes>("payloadBytes").required(),
        field<&R::sourceVersion>("sourceVersion").required(),
        field<&R::scanState>("scanState").required(),
        field<&R::limitHit>("limitHit").required(),
        field<&R::cacheState>("cacheState").required(),
        field<&R::requestedPath>("requestedPath").optional(),
        field<&R::partial>("partial").required(),
        field<&R::pageCursor>("pageCursor").optional(),
    };
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::listing::PayloadBudget> {
  using R = velto::listing::PayloadBudget;
  static constexpr std::string_view name = "PayloadBudget";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::command>("command").required(),
        field<&R::surfaceId>("surfaceId").required(),
        field<&R::itemCount>("itemCount").required(),
        field<&R::estimatedBytes>("estimatedBytes").required(),
        field<&R::partial>("partial").required(),
        field<&R::truncated>("truncated").required(),
        field<&R::cacheState>("cacheState").required(),
        field<&R::evidenceClass>("evidenceClass").required(),
    };
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::listing::WorkspaceListingResponse> {
  using R = velto::listing::WorkspaceListingResponse;
  static constexpr std::string_view name = "WorkspaceListingResponse";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::files>("files").required(),
        field<&R::directories>("directories").required(),
        field<&R::gitignored_files>("gitignored_files").required(),
        field<&R::gitignored_directories>("gitignored_directories").required(),
        field<&R::scan_state>("scan_state").required(),
        field<&R::limit_hit>("limit_hit").required(),
        field<&R::directory_entries>("directory_entries").required(),
        field<&R::listingBudget>("listingBudget").optional().omit_if_none(),
        field<&R::sourceVersion>("sourceVersion").optional().omit_if_none(),
        field<&R::payloadBudget>("payloadBudget").optional().omit_if_none(),
    };
    return f;
  }
};
