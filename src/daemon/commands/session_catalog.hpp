#pragma once
// The workspace session catalog: every session of every engine that belongs
// to a workspace's attribution scope (the workspace and, for a main
// workspace, its worktrees), with one status per engine source, and the
// deletion of catalog sessions across engines.
#include "catalog/catalog_query.hpp"
#include "catalog/session_store.hpp"
#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::daemon {

struct DaemonState;

struct WorkspaceSessionCatalogProjection {
  std::vector<std::string> owner_workspace_ids;
  std::vector<catalog::WorkspaceSessionCatalogEntry> entries;
  std::vector<std::string> partial_sources;
  std::vector<catalog::WorkspaceSessionSourceStatus> source_statuses;
  workspaces::WorkspaceKind scope_kind = workspaces::WorkspaceKind::Main;
  catalog::CatalogMetadataMap metadata;  // the scope's metadata as read for this listing
  // The oldest time each source delivered that was cut to the scan limit
  // (see catalog::catalog_window_covers_page).
  std::vector<int64_t> cut_times;
  // Engine -> the error of its first failed listing (a failed source lists nothing).
  std::map<std::string, std::string> source_errors;
};

// Seams for tests of the shared Claude scan: a hook run on the blocking pool
// as each scan starts (before it begins: a listing that comes meanwhile still
// shares it) and one run once it has read everything (before its answer is
// handed out); none by default. And the number of listings waiting for a
// scan right now. Runtime thread only.
void set_claude_catalog_scan_hook(std::function<void()> hook);
void set_claude_catalog_scan_done_hook(std::function<void()> hook);
size_t claude_catalog_scan_waiters();

// The catalog of the workspace's scope. `scan_limit` none is unbounded.
// Shared: while every source answers as before, the same listing is handed out.
using SharedCatalogProjection = std::shared_ptr<const WorkspaceSessionCatalogProjection>;
awaitable<Result<SharedCatalogProjection>> list_workspace_sessions_catalog_shared(
    DaemonState& state, std::optional<uint64_t> scan_limit, std::string workspace_id,
    catalog::WorkspaceSessionAttributionMode mode);
awaitable<Result<WorkspaceSessionCatalogProjection>> list_workspace_sessions_catalog(
    DaemonState& state, std::optional<uint64_t> scan_limit, std::string workspace_id,
    catalog::WorkspaceSessionAttributionMode mode);

// A further engine source of the catalog (Gemini, OpenCode): lists the
// sessions of one scope workspace as finished catalog entries, or fails with
// a text. Installed by the engine areas that provide one.
// What a source's `prepare` hands to each `list` of the same listing.
using CatalogSourcePreparation = std::shared_ptr<void>;
// What a further source lists for one workspace. `cut` when the listing may
// have been cut short of the sessions it stands for (not by the scan limit):
// the source is then partial, with the reason "<engine>-session-list-cut",
// never complete, and that reason is one of the listing's partial sources.
struct CatalogSourceListing {
  std::vector<catalog::WorkspaceSessionCatalogEntry> entries;
  bool cut = false;
  friend bool operator==(const CatalogSourceListing&, const CatalogSourceListing&) = default;
};
struct CatalogEngineSource {
  std::string engine;             // "gemini", "opencode"
  std::string unavailable_code;   // pushed to the partial sources on failure
  std::function<awaitable<Result<CatalogSourceListing>>(
      DaemonState&, const workspaces::WorkspaceEntry&, const catalog::WorkspaceSessionCatalogMetadata&,
      const catalog::CatalogMetadataMap&, std::optional<uint64_t>, const CatalogSourcePreparation&)>
      list;
  // When set and false, the engine is switched off: the source counts 0
  // sessions, quietly, and nothing is run.
  std::function<awaitable<bool>(DaemonState&)> enabled;
  // When set, called once per listing with the whole scope before the
  // workspaces are read one by one: starts what `list` will wait for.
  std::function<awaitable<CatalogSourcePreparation>(DaemonState&, const std::vector<workspaces::WorkspaceEntry>&)>
      prepare;
  // When set and true for a failure's text, the engine is simply not there:
  // the source counts 0 sessions, quietly (no warning, not partial).
  std::function<bool(const std::string&)> absent;
};
void register_catalog_engine_source(CatalogEngineSource source);

// Deletes catalog sessions of any engine; one result per distinct key.
awaitable<Result<std::vector<catalog::WorkspaceSessionMutationResult>>> delete_workspace_sessions_core(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids);

inline constexpr std::string_view kGlobalUnassignedWorkspaceId = "__global_unassigned__";

struct GlobalSessionListing {
  std::vector<catalog::WorkspaceSessionCatalogEntry> entries;
  std::vector<std::string> partial_sources;
};
using SharedGlobalListing = std::shared_ptr<const GlobalSessionListing>;

// Every session of every workspace (Codex sessions of none under
// "__global_unassigned__"), whole. `engine` selects one source ("codex",
// "claude", "gemini"); any other text selects none. The listing is handed
// out again, the same object, while every source answers as it did: a later
// page is cut from it without building an entry.
awaitable<Result<SharedGlobalListing>> list_global_sessions_shared(DaemonState& state,
                                                                   std::optional<std::string> engine);
// The same, a copy.
awaitable<Result<GlobalSessionListing>> list_global_codex_sessions(DaemonState& state,
                                                                  std::optional<std::string> engine);
// How many entries the global listings built since the start (tests of what a page costs).
uint64_t global_catalog_entries_built();
// Forgets the kept global listings: the next one is built whole (tests
// comparing an updated listing with a whole one).
void forget_kept_global_listings();
// One page of the global listing: the order of the query over the kept
// listing is made once, and each page of a walk is cut from it.
awaitable<Result<catalog::WorkspaceSessionCatalogPage>> list_global_sessions_page(
    DaemonState& state, const catalog::WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor,
    std::optional<uint32_t> limit);

// The page of sessions of other workspaces that a relation rule ties to the
// project (same worktree family, parent scope, shared git root).
awaitable<Result<catalog::WorkspaceSessionCatalogPage>> list_project_related_sessions_core(
    DaemonState& state, std::string workspace_id, catalog::WorkspaceSessionCatalogQuery query,
    std::optional<std::string> cursor, std::optional<uint32_t> limit);

// The time limit of the Claude scan (tests shorten it).
void set_claude_catalog_scan_limit(std::chrono::milliseconds limit);

}  // namespace velto::daemon
