#pragma once
// The records in which the session catalog answers: one entry per session of
// any engine, the page of entries, the per-engine source status with its
// diagnostics and cache counters, the archive evidence and the projection
// summary. They are only ever written; in a reply (a parsed value) their keys
// come in byte order, in text in the field order below.

#include "catalog/catalog_metadata.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::catalog {

inline constexpr std::string_view kDeleteModePhysical = "physical";

// How completely a source was read; a higher rank is worse.
enum class WorkspaceSessionSourceCompleteness : uint8_t {
  Complete,
  AuthoritativeEmpty,
  Partial,
  Degraded,
  UncertainEmpty,
};
int completeness_rank(WorkspaceSessionSourceCompleteness c);
std::string_view completeness_text(WorkspaceSessionSourceCompleteness c);

// One session of any engine in a workspace's catalog.
struct WorkspaceSessionCatalogEntry {
  std::string session_id;                                // "sessionId"
  std::optional<std::string> stable_session_key;         // "stableSessionKey"
  std::optional<std::string> canonical_session_id;       // "canonicalSessionId"
  std::optional<std::string> parent_session_id;          // "parentSessionId"
  std::string workspace_id;                              // "workspaceId"
  std::optional<std::string> workspace_label;            // "workspaceLabel"
  std::string engine;
  std::string title;
  int64_t updated_at = 0;                                // "updatedAt"
  std::optional<int64_t> archived_at;                    // "archivedAt"
  std::string thread_kind = "native";                    // "threadKind"
  std::optional<std::string> source;
  std::optional<std::string> source_label;               // "sourceLabel"
  std::optional<std::string> provider_profile_id;        // "providerProfileId"
  std::optional<std::string> provider_profile_source;    // "providerProfileSource"
  std::optional<std::string> provider_profile_name;      // "providerProfileName"
  std::optional<std::string> provider_availability;      // "providerAvailability"
  std::optional<WorkspaceSessionSourceCompleteness> source_completeness;  // "sourceCompleteness"
  std::optional<std::string> source_status_reason;       // "sourceStatusReason"
  std::optional<uint64_t> size_bytes;                    // "sizeBytes"
  std::optional<std::string> cwd;
  std::optional<std::string> attribution_status;         // "attributionStatus"
  std::optional<std::string> attribution_reason;         // "attributionReason"
  std::optional<std::string> attribution_confidence;     // "attributionConfidence"
  std::optional<std::string> matched_workspace_id;       // "matchedWorkspaceId"
  std::optional<std::string> matched_workspace_label;    // "matchedWorkspaceLabel"
  std::optional<std::string> folder_id;                  // "folderId"
  std::optional<AutoSessionMetadata> auto_session;       // "autoSession"
  bool exists_on_disk = false;                           // "existsOnDisk"
  std::optional<std::string> inconsistency_code;         // "inconsistencyCode"
  std::optional<std::string> delete_mode;                // "deleteMode"
  std::optional<std::string> physical_path;              // "physicalPath"
  std::optional<uint64_t> children_count;                // "childrenCount"
  friend bool operator==(const WorkspaceSessionCatalogEntry&, const WorkspaceSessionCatalogEntry&) = default;
};

// One finding of a scan.
struct WorkspaceSessionSourceDiagnostic {
  std::string engine;
  std::string code;
  std::string reason;
  std::optional<std::string> session_id;        // "sessionId"
  std::optional<std::string> physical_locator;  // "physicalLocator"
  std::optional<std::string> cwd;
  std::optional<uint64_t> candidate_count;      // "candidateCount"
  friend bool operator==(const WorkspaceSessionSourceDiagnostic&, const WorkspaceSessionSourceDiagnostic&) = default;
};

struct WorkspaceSessionSourceCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t stale = 0;
  uint64_t rebuilds = 0;
  uint64_t failures = 0;
  friend bool operator==(const WorkspaceSessionSourceCacheStats&, const WorkspaceSessionSourceCacheStats&) = default;
};

// Findings a source keeps with its own answer (a scan's diagnostics): a
// status refers to them and they are written into it only when it is handed
// out, so a kept listing holds no copy of them.
class DeferredSourceDiagnostics {
 public:
  virtual ~DeferredSourceDiagnostics() = default;
  // Each finding in order, made one at a time (a reply writes them without
  // holding them all at once).
  virtual void each(const std::function<void(WorkspaceSessionSourceDiagnostic)>& take) const = 0;
  // For writing them as text, the findings in two runs: `each_shared`, then
  // `each_own` (together what `each` gives). Every list whose `shared_key()`
  // is the same object gives the same `each_shared` findings for as long as
  // someone holds that object, so their text can be written once and kept; by
  // default no finding is shared.
  virtual std::shared_ptr<const void> shared_key() const { return nullptr; }
  virtual void each_shared(const std::function<void(WorkspaceSessionSourceDiagnostic)>&) const {}
  virtual void each_own(const std::function<void(WorkspaceSessionSourceDiagnostic)>& take) const { each(take); }
  void append_to(std::vector<WorkspaceSessionSourceDiagnostic>& out) const {
    each([&out](WorkspaceSessionSourceDiagnostic d) { out.push_back(std::move(d)); });
  }
};

// The state of one source of one engine.
struct WorkspaceSessionSourceStatus {
  std::string engine;
  std::optional<std::string> source_kind;  // "sourceKind"
  WorkspaceSessionSourceCompleteness completeness = WorkspaceSessionSourceCompleteness::Complete;
  std::optional<std::string> reason;
  std::optional<uint64_t> scanned_candidates;  // "scannedCandidates"
  std::optional<uint64_t> skipped_candidates;  // "skippedCandidates"
  std::optional<bool> scan_cap_reached;        // "scanCapReached"
  std::vector<WorkspaceSessionSourceDiagnostic> diagnostics;  // left out when empty
  std::optional<WorkspaceSessionSourceCacheStats> cache;
  // Come before `diagnostics`, once written in (expand_deferred_diagnostics).
  std::vector<std::shared_ptr<const DeferredSourceDiagnostics>> deferred_diagnostics;
  friend bool operator==(const WorkspaceSessionSourceStatus&, const WorkspaceSessionSourceStatus&) = default;
};

// One page of a listing.
struct WorkspaceSessionCatalogPage {
  std::vector<WorkspaceSessionCatalogEntry> data;
  std::optional<std::string> next_cursor;   // "nextCursor"
  std::optional<uint64_t> requested_limit;  // "requestedLimit"
  uint64_t effective_limit = 0;             // "effectiveLimit"
  bool limit_capped = false;                // "limitCapped"
  std::optional<std::string> partial_source;                   // "partialSource"
  std::vector<WorkspaceSessionSourceStatus> source_statuses;   // "sourceStatuses", left out when empty
};

// The reply of the archive evidence listing.
struct WorkspaceSessionArchiveEvidence {
  std::map<std::string, int64_t> archived_at_by_session_id;  // "archivedAtBySessionId"
  std::optional<std::string> partial_source;                  // "partialSource"
  std::vector<WorkspaceSessionSourceStatus> source_statuses;  // "sourceStatuses", left out when empty
};

enum class WorkspaceSessionProjectionScopeKind : uint8_t { Project, Worktree };

// The reply of the projection summary.
struct WorkspaceSessionProjectionSummary {
  WorkspaceSessionProjectionScopeKind scope_kind = WorkspaceSessionProjectionScopeKind::Project;  // "scopeKind"
  std::vector<std::string> owner_workspace_ids;           // "ownerWorkspaceIds"
  uint64_t active_total = 0;                              // "activeTotal"
  uint64_t archived_total = 0;                            // "archivedTotal"
  uint64_t all_total = 0;                                 // "allTotal"
  uint64_t filtered_total = 0;                            // "filteredTotal"
  std::optional<std::map<std::string, uint64_t>> folder_counts_by_id;  // "folderCountsById": none when empty
  uint64_t unassigned_folder_count = 0;                   // "unassignedFolderCount"
  std::vector<std::string> partial_sources;               // "partialSources", left out when empty
  std::vector<WorkspaceSessionSourceStatus> source_statuses;  // "sourceStatuses", left out when empty
};

// Marks an entry whose source file was found: on disk, no inconsistency,
// deleted physically.
void mark_entry_on_disk(WorkspaceSessionCatalogEntry& entry);

// Counts, for every entry, the entries of the same list whose
// `parentSessionId` is its `sessionId` (the text unchanged).
void fill_children_counts(std::vector<WorkspaceSessionCatalogEntry>& entries);

// The reply forms (keys in byte order).
json::Value catalog_entry_value(const WorkspaceSessionCatalogEntry& entry);
json::Value source_diagnostic_value(const WorkspaceSessionSourceDiagnostic& diagnostic);

}  // namespace velto::catalog

// ---------------------------------------------------------------- field tables

template <>
struct velto::json::EnumDesc<velto::catalog::WorkspaceSessionSourceCompleteness> {
  using E = velto::catalog::WorkspaceSessionSourceCompleteness;
  static constexpr std::string_view name = "WorkspaceSessionSourceCompleteness";
  static constexpr std::array<std::pair<E, std::string_view>, 5> values{{{E::Complete, "complete"},
                                                                          {E::AuthoritativeEmpty, "authoritative_empty"},
                                                                          {E::Partial, "partial"},
                                                                          {E::Degraded, "degraded"},
                                                                          {E::UncertainEmpty, "uncertain_empty"}}};
};

template <>
struct velto::json::EnumDesc<velto::catalog::WorkspaceSessionProjectionScopeKind> {
  using E = velto::catalog::WorkspaceSessionProjectionScopeKind;
  static constexpr std::string_view name = "WorkspaceSessionProjectionScopeKind";
  static constexpr std::array<std::pair<E, std::string_view>, 2> values{
      {{E::Project, "project"}, {E::Worktree, "worktree"}}};
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionCatalogEntry> {
  using R = velto::catalog::WorkspaceSessionCatalogEntry;
  static constexpr std::string_view name = "WorkspaceSessionCatalogEntry";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::session_id>("sessionId").required(),
        field<&R::stable_session_key>("stableSessionKey").omit_if_none(),
        field<&R::canonical_session_id>("canonicalSessionId").omit_if_none(),
        field<&R::parent_session_id>("parentSessionId").omit_if_none(),
        field<&R::workspace_id>("workspaceId").required(),
        field<&R::workspace_label>("workspaceLabel").omit_if_none(),
        field<&R::engine>("engine").required(),
        field<&R::title>("title").required(),
        field<&R::updated_at>("updatedAt").required(),
        field<&R::archived_at>("archivedAt").omit_if_none(),
        field<&R::thread_kind>("threadKind").required(),
        field<&R::source>("source").omit_if_none(),
        field<&R::source_label>("sourceLabel").omit_if_none(),
        field<&R::provider_profile_id>("providerProfileId").omit_if_none(),
        field<&R::provider_profile_source>("providerProfileSource").omit_if_none(),
        field<&R::provider_profile_name>("providerProfileName").omit_if_none(),
        field<&R::provider_availability>("providerAvailability").omit_if_none(),
        field<&R::source_completeness>("sourceCompleteness").omit_if_none(),
        field<&R::source_status_reason>("sourceStatusReason").omit_if_none(),
        field<&R::size_bytes>("sizeBytes").omit_if_none(),
        field<&R::cwd>("cwd").omit_if_none(),
        field<&R::attribution_status>("attributionStatus").omit_if_none(),
        field<&R::attribution_reason>("attributionReason").omit_if_none(),
        field<&R::attribution_confidence>("attributionConfidence").omit_if_none(),
        field<&R::matched_workspace_id>("matchedWorkspaceId").omit_if_none(),
        field<&R::matched_workspace_label>("matchedWorkspaceLabel").omit_if_none(),
        field<&R::folder_id>("folderId").omit_if_none(),
        field<&R::auto_session>("autoSession").omit_if_none(),
        field<&R::exists_on_disk>("existsOnDisk").required(),
        field<&R::inconsistency_code>("inconsistencyCode").omit_if_none(),
        field<&R::delete_mode>("deleteMode").omit_if_none(),
        field<&R::physical_path>("physicalPath").omit_if_none(),
        field<&R::children_count>("childrenCount").omit_if_none()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionSourceDiagnostic> {
  using R = velto::catalog::WorkspaceSessionSourceDiagnostic;
  static constexpr std::string_view name = "WorkspaceSessionSourceDiagnostic";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::engine>("engine").required(),
                                field<&R::code>("code").required(),
                                field<&R::reason>("reason").required(),
                                field<&R::session_id>("sessionId").omit_if_none(),
                                field<&R::physical_locator>("physicalLocator").omit_if_none(),
                                field<&R::cwd>("cwd").omit_if_none(),
                                field<&R::candidate_count>("candidateCount").omit_if_none()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionSourceCacheStats> {
  using R = velto::catalog::WorkspaceSessionSourceCacheStats;
  static constexpr std::string_view name = "WorkspaceSessionSourceCacheStats";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::hits>("hits").required(),         field<&R::misses>("misses").required(),
                                field<&R::stale>("stale").required(),       field<&R::rebuilds>("rebuilds").required(),
                                field<&R::failures>("failures").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionSourceStatus> {
  using R = velto::catalog::WorkspaceSessionSourceStatus;
  static constexpr std::string_view name = "WorkspaceSessionSourceStatus";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::engine>("engine").required(),
                                field<&R::source_kind>("sourceKind").omit_if_none(),
                                field<&R::completeness>("completeness").required(),
                                field<&R::reason>("reason").omit_if_none(),
                                field<&R::scanned_candidates>("scannedCandidates").omit_if_none(),
                                field<&R::skipped_candidates>("skippedCandidates").omit_if_none(),
                                field<&R::scan_cap_reached>("scanCapReached").omit_if_none(),
                                field<&R::diagnostics>("diagnostics").omit_if_empty(),
                                field<&R::cache>("cache").omit_if_none()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionCatalogPage> {
  using R = velto::catalog::WorkspaceSessionCatalogPage;
  static constexpr std::string_view name = "WorkspaceSessionCatalogPage";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::data>("data").required(),
                                field<&R::next_cursor>("nextCursor").omit_if_none(),
                                field<&R::requested_limit>("requestedLimit").omit_if_none(),
                                field<&R::effective_limit>("effectiveLimit").required(),
                                field<&R::limit_capped>("limitCapped").required(),
                                field<&R::partial_source>("partialSource").omit_if_none(),
                                field<&R::source_statuses>("sourceStatuses").omit_if_empty()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionArchiveEvidence> {
  using R = velto::catalog::WorkspaceSessionArchiveEvidence;
  static constexpr std::string_view name = "WorkspaceSessionArchiveEvidence";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::archived_at_by_session_id>("archivedAtBySessionId").required(),
                                field<&R::partial_source>("partialSource").omit_if_none(),
                                field<&R::source_statuses>("sourceStatuses").omit_if_empty()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionProjectionSummary> {
  using R = velto::catalog::WorkspaceSessionProjectionSummary;
  static constexpr std::string_view name = "WorkspaceSessionProjectionSummary";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::scope_kind>("scopeKind").required(),
                                field<&R::owner_workspace_ids>("ownerWorkspaceIds").required(),
                                field<&R::active_total>("activeTotal").required(),
                                field<&R::archived_total>("archivedTotal").required(),
                                field<&R::all_total>("allTotal").required(),
                                field<&R::filtered_total>("filteredTotal").required(),
                                field<&R::folder_counts_by_id>("folderCountsById").omit_if_none(),
                                field<&R::unassigned_folder_count>("unassignedFolderCount").required(),
                                field<&R::partial_sources>("partialSources").omit_if_empty(),
                                field<&R::source_statuses>("sourceStatuses").omit_if_empty()};
    return f;
  }
};
