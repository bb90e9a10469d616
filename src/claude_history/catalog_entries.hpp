#pragma once
// Claude sessions in the session catalog: the attribution decision and how it
// is written into a catalog entry, the entry built from a source fact (or the
// diagnostic of a session that no workspace can own), and two small helpers
// of the catalog (the session keys a workspace already shows, and the merging
// of short text lists).

#include "catalog/catalog_records.hpp"
#include "claude_history/attribution.hpp"
#include "claude_history/history_records.hpp"
#include "workspaces/workspace_entry.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velto::claude_history {

using catalog::WorkspaceSessionCatalogEntry;
using catalog::WorkspaceSessionCatalogMetadata;
using catalog::WorkspaceSessionSourceDiagnostic;
using MetadataByWorkspace = std::map<std::string, WorkspaceSessionCatalogMetadata>;

// Replaces the entry's five attribution fields with the decision's.
void apply_claude_attribution_to(WorkspaceSessionCatalogEntry& entry, const SessionAttribution& attribution);
WorkspaceSessionCatalogEntry apply_claude_attribution(WorkspaceSessionCatalogEntry entry,
                                                      const SessionAttribution& attribution);

// The workspace a session belongs to, by its working folder (exact, longest
// containing path, git root) or, without one, by its Claude project folder.
SessionAttribution decide_session_attribution(const workspaces::WorkspaceMap& workspaces,
                                              const WorkspaceSessionCatalogEntry& entry);

// True when a Claude session taken from one workspace's project folder would
// be given to an unrelated workspace by its working folder.
bool has_project_dir_conflict(const WorkspaceSessionCatalogEntry& entry, const workspaces::WorkspaceEntry& candidate,
                              const workspaces::WorkspaceMap& workspaces);

// Equal family ids: a worktree's family is its parent, any other workspace's its own id.
bool same_worktree_family(const workspaces::WorkspaceEntry& a, const workspaces::WorkspaceEntry& b);

// What the catalog hands over for one Claude listing. `attribute` decides and
// writes an entry's attribution (the catalog's attribute_claude_project_entry);
// `complete` adds folder, automatic-session and provider data (the catalog's
// build_codex_session_summary).
struct ClaudeListingContext {
  std::string workspace_id;
  std::string workspace_label;
  const WorkspaceSessionCatalogMetadata* metadata = nullptr;
  const workspaces::WorkspaceMap* workspaces = nullptr;
  const MetadataByWorkspace* metadata_by_workspace = nullptr;
  std::vector<WorkspaceSessionSourceDiagnostic>* diagnostics = nullptr;
  std::vector<std::string> owner_workspace_ids;
  // Both change the entry in place.
  std::function<void(WorkspaceSessionCatalogEntry&)> attribute;
  std::function<void(WorkspaceSessionCatalogEntry&)> complete;
};

// The entry of a fact before any attribution decision.
WorkspaceSessionCatalogEntry claude_fact_base_entry(const ClaudeListingContext& ctx,
                                                    const ClaudeSessionSourceFact& fact);

// The entry the catalog shows for a fact, or none (an unassigned session
// adds its diagnostic; one owned by another workspace is dropped).
std::optional<WorkspaceSessionCatalogEntry> claude_fact_catalog_entry(const ClaudeListingContext& ctx,
                                                                      const ClaudeSessionSourceFact& fact);
// The same, appended to `out`; whether there was one.
bool append_claude_fact_catalog_entry(const ClaudeListingContext& ctx, const ClaudeSessionSourceFact& fact,
                                      std::vector<WorkspaceSessionCatalogEntry>& out);

WorkspaceSessionSourceDiagnostic unassigned_session_diagnostic(const WorkspaceSessionCatalogEntry& entry);

// The archive time stored for a session (with or without its engine prefix)
// under any of its keys.
std::optional<int64_t> claude_lookup_archived_at(const WorkspaceSessionCatalogMetadata& metadata,
                                                 std::string_view workspace_id, std::string_view session_id);

// "<file name, extension included>:<first 16 hex digits of the SHA-256 of
// the trimmed path>" ("unknown" for a path that ends in no valid name).
std::optional<std::string> physical_locator(std::string_view path);

void collect_workspace_session_keys(std::set<std::string>& keys, const std::vector<std::string>& first,
                                    const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                    std::string_view workspace_id, const std::vector<std::string>& last);

std::vector<std::string> normalized_path_set(std::vector<std::string> texts);

}  // namespace velto::claude_history
