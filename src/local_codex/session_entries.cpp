/*
 * Turns sessions found on disk into catalog entries and completes them from the metadata stored
 * per workspace. A builder fills in identity, times and archive state, then apply_catalog_metadata
 * adds provider binding, folder and automatic-session mark; the builder for local Codex records
 * leaves that second step to its caller. Metadata is looked up under several candidate keys for
 * one session, and the first key present wins. Claude entries take a separate path that can move
 * them to another workspace before the attribution is written. No state is kept between calls.
 */
#include "local_codex/session_entries.hpp"

#include "catalog/session_keys.hpp"
#include "claude_history/catalog_entries.hpp"
#include "common/text.hpp"
#include "local_codex/provider_binding.hpp"
#include "local_codex/session_roots.hpp"

namespace velto::local_codex {

namespace {

// The order of `keys` sets the priority, not the order of the map: with keys {a, b} and only b
// filed, b's value is found. The pointer refers into `map`, so it must not outlive the map or a
// change to that element; null means no key is filed.
template <class Map>
const typename Map::mapped_type* entries_first_under(const Map& map, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    auto it = map.find(k);
    if (it != map.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::optional<catalog::CodexProviderBinding> find_codex_provider_binding(
    const std::vector<std::string>& keys, const catalog::WorkspaceSessionCatalogMetadata& metadata) {
  if (auto* b = entries_first_under(metadata.codex_provider_binding_by_session_id, keys)) return *b;
  return std::nullopt;
}

catalog::WorkspaceSessionCatalogEntry apply_catalog_metadata_to_entry(catalog::WorkspaceSessionCatalogEntry entry,
                                                                      const catalog::CatalogMetadataMap& metadata) {
  apply_catalog_metadata(entry, metadata);
  return entry;
}

// Finds the metadata by entry.workspace_id, so workspace, engine and session id must be set before
// the call. An entry whose workspace has no metadata is still marked on disk and loses its folder.
void apply_catalog_metadata(catalog::WorkspaceSessionCatalogEntry& entry, const catalog::CatalogMetadataMap& metadata) {
  catalog::mark_entry_on_disk(entry);
  auto ws = metadata.find(entry.workspace_id);
  if (equals_ascii_ignore_case(entry.engine, "codex") && ws != metadata.end() &&
      !ws->second.codex_provider_binding_by_session_id.empty()) {
    auto keys = catalog::candidate_session_keys(entry.workspace_id, entry.session_id, "codex");
    if (auto binding = find_codex_provider_binding(keys, ws->second)) {
      entry.provider_profile_id = binding->provider_profile_id;
      entry.provider_profile_source = binding->provider_profile_source;
      entry.provider_profile_name = binding->provider_profile_name;
      entry.provider_availability = binding->provider_availability;
      // Replaces a label set earlier, such as the client/provider one from
      // local_codex_session_entry.
      entry.source_label = binding->provider_profile_name;
    }
  }
  // Runs for every entry, bound or not, and after the filed binding has been copied in.
  fill_codex_provider_binding(entry);
  // Cleared first, so an entry that arrives with a folder keeps none unless the metadata files
  // one.
  entry.folder_id.reset();
  if (ws != metadata.end() &&
      (!ws->second.folder_id_by_session_id.empty() || !ws->second.auto_session_by_session_id.empty())) {
    const auto keys = catalog::catalog_entry_session_keys(entry);
    if (auto* folder = entries_first_under(ws->second.folder_id_by_session_id, keys)) entry.folder_id = *folder;
    // Must follow the folder lookup: a SystemAuto mark overrides the filed folder, while other
    // visibilities leave it in place.
    if (auto* mark = entries_first_under(ws->second.auto_session_by_session_id, keys)) {
      entry.auto_session = *mark;
      if (mark->visibility == catalog::AutoSessionVisibility::SystemAuto)
        entry.folder_id = std::string(kSystemAutoFolderId);
    }
  }
}

// `md` supplies only the archive mark; binding, folder and automatic mark come from `metadata`
// under w.id, so both should describe the same workspace.
catalog::WorkspaceSessionCatalogEntry listed_workspace_entry(const workspaces::WorkspaceEntry& w,
                                                             std::string_view engine, const std::string& native_id,
                                                             std::string title, int64_t updated_at,
                                                             const catalog::WorkspaceSessionCatalogMetadata& md,
                                                             const catalog::CatalogMetadataMap& metadata,
                                                             std::optional<uint64_t> size_bytes) {
  catalog::WorkspaceSessionCatalogEntry e;
  // Engine "codex" with native id "abc" gives session id "codex:abc" and canonical id "abc".
  e.session_id = std::string(engine) + ":" + native_id;
  e.canonical_session_id = native_id;
  e.workspace_id = w.id;
  e.matched_workspace_id = w.id;
  e.workspace_label = w.name;
  e.matched_workspace_label = w.name;
  e.engine = std::string(engine);
  e.title = std::move(title);
  // A negative time becomes 0.
  e.updated_at = std::max<int64_t>(updated_at, 0);
  if (!md.archived_at_by_session_id.empty())
    for (const auto& k : catalog::candidate_session_keys(w.id, e.session_id, engine))
      if (auto a = md.archived_at_by_session_id.find(k); a != md.archived_at_by_session_id.end()) {
        e.archived_at = a->second;
        break;
      }
  e.size_bytes = size_bytes;
  e.attribution_status = "strict-match";
  // Comes last because it reads the workspace id, engine and session id set above.
  apply_catalog_metadata(e, metadata);
  return e;
}

catalog::WorkspaceSessionCatalogEntry attribute_claude_project_entry(catalog::WorkspaceSessionCatalogEntry entry,
                                                                     const workspaces::WorkspaceMap& workspaces,
                                                                     const catalog::CatalogMetadataMap& metadata) {
  attribute_claude_project_entry_in_place(entry, workspaces, metadata);
  return entry;
}

void attribute_claude_project_entry_in_place(catalog::WorkspaceSessionCatalogEntry& entry,
                                             const workspaces::WorkspaceMap& workspaces,
                                             const catalog::CatalogMetadataMap& metadata) {
  const claude_history::SessionAttribution a = claude_history::decide_session_attribution(workspaces, entry);
  // Without a strict match to a workspace still in the map, the entry keeps its workspace, label
  // and archive time.
  if (a.status == claude_history::SessionAttributionStatus::StrictMatch && a.matched_workspace_id) {
    auto it = workspaces.find(*a.matched_workspace_id);
    if (it != workspaces.end()) {
      entry.workspace_id = it->second.id;
      entry.workspace_label = it->second.name;
      // The old time came from the previous home; without this reset, a session with no mark in
      // the new workspace would still look archived.
      entry.archived_at.reset();
      auto ws = metadata.find(entry.workspace_id);
      if (ws != metadata.end() && !ws->second.archived_at_by_session_id.empty())
        if (auto* at = entries_first_under(ws->second.archived_at_by_session_id, catalog::catalog_entry_session_keys(entry)))
          entry.archived_at = *at;
    }
  }
  // Applied whatever the outcome, using the decision made before the entry was re-homed.
  claude_history::apply_claude_attribution_to(entry, a);
}

catalog::WorkspaceSessionCatalogEntry local_codex_session_entry(
    const std::string& workspace_id, const std::optional<std::string>& workspace_label,
    const catalog::WorkspaceSessionCatalogMetadata& workspace_metadata, const LocalCodexSession& record) {
  catalog::WorkspaceSessionCatalogEntry e;
  // Both ids are the bare record id, without the engine prefix that listed_workspace_entry adds.
  e.session_id = record.session_id;
  e.canonical_session_id = record.session_id;
  e.workspace_id = workspace_id;
  e.workspace_label = workspace_label;
  e.engine = "codex";
  // Only a missing first message gets the fallback title; one that is present but empty is kept.
  e.title = record.first_message ? *record.first_message : std::string("Codex Session");
  e.updated_at = std::max<int64_t>(record.updated_at, 0);
  // The keys are derived from the entry itself, so its ids, workspace and engine have to be filled
  // in by now.
  if (!workspace_metadata.archived_at_by_session_id.empty())
    if (auto* at =
            entries_first_under(workspace_metadata.archived_at_by_session_id, catalog::catalog_entry_session_keys(e)))
      e.archived_at = *at;
  // Codex archives a thread by moving its file into "archived_sessions": such
  // a session is archived as of its last activity unless a mark says when.
  if (!e.archived_at && is_archived_session_file(record.file_path)) e.archived_at = e.updated_at;
  e.thread_kind = "native";
  // The session's origin: its client first, then its model provider.
  e.source = record.client;
  // Trimming makes a blank value count as missing: client " cli " and provider "p1" give "cli/p1",
  // a blank client gives "p1", and two blanks leave the label unset. e.source keeps the untrimmed
  // client.
  std::string first(record.client ? trim_white_space(*record.client) : std::string_view{});
  std::string second(record.provider_id ? trim_white_space(*record.provider_id) : std::string_view{});
  if (!first.empty() && !second.empty())
    e.source_label = first + "/" + second;
  else if (!first.empty())
    e.source_label = first;
  else if (!second.empty())
    e.source_label = second;
  // A binding filed in the catalog metadata later overwrites these values.
  if (record.provider_binding) {
    e.provider_profile_id = record.provider_binding->profile_id;
    e.provider_profile_source = record.provider_binding->profile_source;
    e.provider_profile_name = record.provider_binding->profile_name;
    e.provider_availability = record.provider_binding->availability;
  }
  e.size_bytes = record.size_bytes;
  e.cwd = record.cwd;
  e.attribution_status = "strict-match";
  e.matched_workspace_id = workspace_id;
  e.matched_workspace_label = workspace_label;
  // Stays false until the finishing step marks the entry on disk.
  e.exists_on_disk = false;
  e.physical_path = record.file_path;
  return e;
}

void session_summary_rows(const std::string& workspace_id, const std::optional<std::string>& workspace_label,
                          const catalog::WorkspaceSessionCatalogMetadata& workspace_metadata,
                          const catalog::CatalogMetadataMap& metadata, const std::vector<LocalCodexSession>& records,
                          std::vector<catalog::WorkspaceSessionCatalogEntry>& out) {
  for (const auto& record : records) {
    // Appended first and finished in place through out.back(), which avoids another copy; rows
    // already in `out` are left alone.
    out.push_back(local_codex_session_entry(workspace_id, workspace_label, workspace_metadata, record));
    apply_catalog_metadata(out.back(), metadata);
  }
}

}  // namespace velto::local_codex
