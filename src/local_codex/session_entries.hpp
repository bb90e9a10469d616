#pragma once
// Catalog entries built from sessions found on disk: the finishing step that
// marks an entry on disk and applies the workspace's catalog metadata (provider
// binding, folder, automatic-session mark), the re-homing of a Claude session
// to the workspace the Claude attribution decides, and the entries of a workspace's
// local Codex sessions.

#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"
#include "local_codex/session_scan.hpp"
#include "workspaces/workspace_entry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::local_codex {

inline constexpr std::string_view kSystemAutoFolderId = "__system_auto__";

// A session an engine lists under the workspace itself ("strict-match"): its
// id "<engine>:<native id>", its archive mark, then the metadata as below.
catalog::WorkspaceSessionCatalogEntry listed_workspace_entry(const workspaces::WorkspaceEntry& w,
                                                             std::string_view engine, const std::string& native_id,
                                                             std::string title, int64_t updated_at,
                                                             const catalog::WorkspaceSessionCatalogMetadata& md,
                                                             const catalog::CatalogMetadataMap& metadata,
                                                             std::optional<uint64_t> size_bytes = std::nullopt);

// Marks the entry on disk, then applies the provider binding (Codex entries),
// the folder and the automatic-session mark filed for it in its workspace's
// metadata.
void apply_catalog_metadata(catalog::WorkspaceSessionCatalogEntry& entry, const catalog::CatalogMetadataMap& metadata);
catalog::WorkspaceSessionCatalogEntry apply_catalog_metadata_to_entry(catalog::WorkspaceSessionCatalogEntry entry,
                                                                      const catalog::CatalogMetadataMap& metadata);

// The binding stored under the first key that has one.
std::optional<catalog::CodexProviderBinding> find_codex_provider_binding(
    const std::vector<std::string>& keys, const catalog::WorkspaceSessionCatalogMetadata& metadata);

// Attributes a Claude entry (the Claude history decision) and re-homes it (workspace, label, archive time)
// when the answer is a strict match.
void attribute_claude_project_entry_in_place(catalog::WorkspaceSessionCatalogEntry& entry,
                                             const workspaces::WorkspaceMap& workspaces,
                                             const catalog::CatalogMetadataMap& metadata);
catalog::WorkspaceSessionCatalogEntry attribute_claude_project_entry(catalog::WorkspaceSessionCatalogEntry entry,
                                                                     const workspaces::WorkspaceMap& workspaces,
                                                                     const catalog::CatalogMetadataMap& metadata);

// One catalog entry per local Codex session record of the listing workspace,
// finished from the metadata, appended in record order.
void session_summary_rows(const std::string& workspace_id, const std::optional<std::string>& workspace_label,
                          const catalog::WorkspaceSessionCatalogMetadata& workspace_metadata,
                          const catalog::CatalogMetadataMap& metadata, const std::vector<LocalCodexSession>& records,
                          std::vector<catalog::WorkspaceSessionCatalogEntry>& out);

// The entry of one local Codex session record, before it is finished.
catalog::WorkspaceSessionCatalogEntry local_codex_session_entry(
    const std::string& workspace_id, const std::optional<std::string>& workspace_label,
    const catalog::WorkspaceSessionCatalogMetadata& workspace_metadata, const LocalCodexSession& record);

}  // namespace velto::local_codex
