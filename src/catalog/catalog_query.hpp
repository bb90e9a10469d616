#pragma once
// The listing side of the session catalog: the filter a client sends
// (`query`), the opaque stable cursor, the fetch window a listing needs, the
// catalog order, the status builders and their merging, the placeholders of
// sessions that only the metadata still names, and the assembly of one page
// from a complete list of entries. Pure computations; none fails.
#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"
#include "common/result.hpp"
#include "settings/settings_enums.hpp"
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::catalog {

using settings::WorkspaceSessionAttributionMode;

struct WorkspaceSessionCatalogQuery {
  std::optional<std::string> keyword;
  std::optional<std::string> engine;
  std::optional<std::string> status;
  std::optional<std::string> folder_id;  // "folderId"
  std::optional<WorkspaceSessionAttributionMode> session_attribution_mode;  // "sessionAttributionMode"
};

enum class WorkspaceSessionCatalogStatus : uint8_t { Active, Archived, All };

struct SessionCatalogStableCursor {
  uint8_t version = 1;
  int64_t updated_at = 0;                         // "updatedAt"
  std::string session_id;                         // "sessionId"
  std::string workspace_id;                       // "workspaceId"
  std::optional<std::string> stable_session_key;  // "stableSessionKey"
  std::string query_fingerprint;                  // "queryFingerprint"
  uint64_t offset_hint = 0;                       // "offsetHint"
};

// A decoded cursor: a stable cursor or a plain offset.
using DecodedCatalogCursor = std::variant<SessionCatalogStableCursor, uint64_t>;

// Reads the request's `query` with the shared record reader (null: the empty
// query). An object or an array of up to five values; the error is the
// reader's message.
Result<WorkspaceSessionCatalogQuery> decode_catalog_query(const json::Value& value);

WorkspaceSessionCatalogStatus parse_catalog_status(const std::optional<std::string>& status);
std::string catalog_query_fingerprint(const WorkspaceSessionCatalogQuery& query);
std::string encode_catalog_cursor(const WorkspaceSessionCatalogEntry& entry, const WorkspaceSessionCatalogQuery& query,
                                  uint64_t offset_hint);
DecodedCatalogCursor decode_catalog_cursor(const std::optional<std::string>& text);

inline constexpr uint64_t kUnboundedWindow = UINT64_MAX;
// The number of entries a page of this request can need; none is unbounded.
std::optional<uint64_t> catalog_fetch_window(const WorkspaceSessionCatalogQuery& query,
                                             const std::optional<std::string>& cursor, std::optional<uint32_t> limit);
uint64_t effective_catalog_limit(std::optional<uint32_t> limit);

bool entry_matches_engine_and_keyword(const WorkspaceSessionCatalogEntry& entry,
                                      const std::optional<std::string>& engine,
                                      const std::optional<std::string>& keyword);
std::vector<WorkspaceSessionCatalogEntry> filter_catalog_entries(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                                                 const std::optional<std::string>& engine,
                                                                 const std::optional<std::string>& keyword,
                                                                 WorkspaceSessionCatalogStatus status);
std::strong_ordering compare_catalog_entries(const WorkspaceSessionCatalogEntry& a,
                                             const WorkspaceSessionCatalogEntry& b);
std::optional<std::string> join_partial_sources(const std::vector<std::string>& sources);
std::string catalog_unicode_lower(std::string_view text);

// ---------------------------------------------------------------- statuses

std::vector<WorkspaceSessionSourceStatus> merge_source_statuses(std::vector<WorkspaceSessionSourceStatus> statuses);
// Writes each status's deferred diagnostics in, in their place.
void expand_deferred_diagnostics(std::vector<WorkspaceSessionSourceStatus>& statuses);
const WorkspaceSessionSourceStatus* engine_source_status(const std::vector<WorkspaceSessionSourceStatus>& statuses,
                                                         std::string_view engine);
WorkspaceSessionCatalogEntry finish_page_entry(WorkspaceSessionCatalogEntry entry,
                                               const std::vector<WorkspaceSessionSourceStatus>& statuses);
WorkspaceSessionSourceStatus listed_source_status(std::string_view engine, uint64_t listed,
                                                  std::optional<uint64_t> window,
                                                  WorkspaceSessionSourceCompleteness empty_completeness =
                                                      WorkspaceSessionSourceCompleteness::AuthoritativeEmpty,
                                                  std::optional<std::string> empty_reason = std::nullopt);
WorkspaceSessionSourceStatus degraded_source_status(std::string_view engine, std::string_view reason);
void provider_home_diagnostics(const std::vector<std::string>& homes,
                               std::vector<WorkspaceSessionSourceDiagnostic>& out);

struct ScopeWorkspace {
  std::string id;
  std::string name;
};
// Appends a "Missing session" placeholder for each key the metadata of a scope
// workspace names that no entry of that workspace carries, unless the key's
// engine source was incomplete. With `held_back`, a placeholder that only a
// source's cut to the window keeps out adds its time there, as a cut time
// (see catalog_window_covers_page): the complete listing would show it.
void reconcile_missing_sessions(std::vector<WorkspaceSessionCatalogEntry>& entries,
                                const std::vector<ScopeWorkspace>& workspaces, const CatalogMetadataMap& metadata,
                                const std::vector<WorkspaceSessionSourceStatus>& statuses,
                                std::vector<int64_t>* held_back = nullptr);

// Counts children (after de-duplication) and drops entries whose
// engine, workspace and session id repeat an earlier entry's.
void dedupe_and_count_children(std::vector<WorkspaceSessionCatalogEntry>& entries);

// Whether a page cut from a listing made with a bounded fetch window is the
// page the complete listing would give. `cut_times` holds, for every source
// that delivered as many sessions as the window allowed (and so may hold
// more), the time of the oldest session it delivered: the page and the entry
// after it must all be newer than each of them.
bool catalog_window_covers_page(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                const WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor,
                                std::optional<uint32_t> limit, const std::vector<int64_t>& cut_times);
// The window to list with when the last one did not cover the page (none is unbounded).
std::optional<uint64_t> widen_catalog_window(std::optional<uint64_t> window);

// The entries of a listing that a query keeps, in the catalog order: made
// once for a kept listing and query, and each page of a walk cut from it.
// `sorted` points into the listing's entries, or into `owned` for a folder's
// filter (which makes its entries anew); not to be copied.
struct CatalogOrder {
  std::vector<WorkspaceSessionCatalogEntry> owned;
  std::vector<const WorkspaceSessionCatalogEntry*> sorted;
  CatalogOrder() = default;
  CatalogOrder(CatalogOrder&&) = default;
  CatalogOrder& operator=(CatalogOrder&&) = default;
  CatalogOrder(const CatalogOrder&) = delete;
  CatalogOrder& operator=(const CatalogOrder&) = delete;
};
CatalogOrder order_catalog_entries(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                   const WorkspaceSessionCatalogQuery& query);
// How many entries were put in order since the start (tests of what a page costs).
uint64_t catalog_entries_ordered();

// One page of an ordered list (as assemble_session_catalog). Without
// `write_in_diagnostics`, the statuses' deferred diagnostics stay deferred:
// the reply writes them (see expand_deferred_diagnostics for their order).
WorkspaceSessionCatalogPage assemble_ordered_session_catalog(const CatalogOrder& order,
                                                             const WorkspaceSessionCatalogQuery& query,
                                                             const std::optional<std::string>& cursor,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<std::string> partial_source,
                                                             std::vector<WorkspaceSessionSourceStatus> statuses,
                                                             bool write_in_diagnostics = true);

// One page of the complete list.
WorkspaceSessionCatalogPage assemble_session_catalog(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                                     const WorkspaceSessionCatalogQuery& query,
                                                     const std::optional<std::string>& cursor,
                                                     std::optional<uint32_t> limit,
                                                     std::optional<std::string> partial_source,
                                                     std::vector<WorkspaceSessionSourceStatus> statuses,
                                                     bool write_in_diagnostics = true);

}  // namespace velto::catalog

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionCatalogQuery> {
  using R = velto::catalog::WorkspaceSessionCatalogQuery;
  static constexpr std::string_view name = "WorkspaceSessionCatalogQuery";
  // Any value of the mode reads (only "workspace-only" selects that mode).
  static void read_mode(Source& s, R& r) {
    if (s.read_null_or_value()) {
      r.session_attribution_mode.reset();
      return;
    }
    r.session_attribution_mode = velto::settings::attribution_mode_from_value(s.read_any());
  }
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::keyword>("keyword").optional_defaulted(), field<&R::engine>("engine").optional_defaulted(),
        field<&R::status>("status").optional_defaulted(), field<&R::folder_id>("folderId").optional_defaulted(),
        field<&R::session_attribution_mode>("sessionAttributionMode").optional_defaulted().read_with(read_mode)};
    return f;
  }
};
