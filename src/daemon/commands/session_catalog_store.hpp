#pragma once
// The session commands that change a workspace's catalog metadata (folders,
// folder assignment, archive state, automatic-session marks) and the thread
// title commands, with the workspace resolvers the session commands share.
//
// Store operations (catalog/session_store.hpp, catalog/thread_titles.hpp) run
// on the blocking pool: they wait up to 5 s for a file's storage lock.

#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"
#include "catalog/session_store.hpp"
#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::daemon {

struct DaemonState;

// ---------------------------------------------------------------- workspace resolution
// Each takes the id exactly as given (callers trim it with
// catalog::require_workspace_id first) and fails with "workspace not found".

// The workspace's folder.
awaitable<Result<std::filesystem::path>> resolve_workspace_path(DaemonState& state, const std::string& workspace_id);
// That the workspace exists.
awaitable<Status> resolve_session_folder_workspace(DaemonState& state, const std::string& workspace_id);
// The attribution scope: the workspace, then (for a main workspace) every
// workspace whose parentId is its id, sorted by path, name, id.
awaitable<Result<std::vector<workspaces::WorkspaceEntry>>> resolve_workspace_scope(DaemonState& state,
                                                                                   const std::string& workspace_id);
// The same over a copy of the map (pure).
Result<std::vector<workspaces::WorkspaceEntry>> workspace_scope_of(const workspaces::WorkspaceMap& map,
                                                                   const std::string& workspace_id);

// ---------------------------------------------------------------- owner catalog
// The catalog entries of a workspace's scope (no fetch limit, related
// attribution) among which the session commands look a requested session's
// owner up. The catalog listing provides the full projection; until a
// projection is installed, the sessions found on disk for the scope
// (Claude transcripts, local Codex session files) stand in for it.

using OwnerCatalogLister = std::function<awaitable<Result<std::vector<catalog::WorkspaceSessionCatalogEntry>>>(
    DaemonState& state, const std::string& workspace_id)>;
// Installs the catalog listing's projection (once, at start-up); returns the
// one installed before.
OwnerCatalogLister set_owner_catalog_lister(OwnerCatalogLister lister);
awaitable<Result<std::vector<catalog::WorkspaceSessionCatalogEntry>>> list_owner_catalog_entries(
    DaemonState& state, const std::string& workspace_id);

// ---------------------------------------------------------------- folder commands

awaitable<Result<nlohmann::json>> list_workspace_session_folders(DaemonState& state, std::string workspace_id);
awaitable<Result<nlohmann::json>> create_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                                  std::string name,
                                                                  std::optional<std::string> parent_id);
awaitable<Result<nlohmann::json>> rename_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                                  std::string folder_id, std::string name);
awaitable<Result<nlohmann::json>> move_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                                std::string folder_id,
                                                                std::optional<std::string> parent_id);
awaitable<Status> delete_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                  std::string folder_id);
awaitable<Result<nlohmann::json>> assign_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                                  std::string session_id,
                                                                  std::optional<std::string> folder_id);
awaitable<Result<nlohmann::json>> assign_workspace_session_folders(DaemonState& state, std::string workspace_id,
                                                                   std::vector<std::string> session_ids,
                                                                   std::optional<std::string> folder_id);

// ---------------------------------------------------------------- archive state

awaitable<Result<nlohmann::json>> archive_workspace_sessions(DaemonState& state, std::string workspace_id,
                                                             std::vector<std::string> session_ids);
awaitable<Result<nlohmann::json>> unarchive_workspace_sessions(DaemonState& state, std::string workspace_id,
                                                               std::vector<std::string> session_ids);

// The request's `autoSession`: absent or null gives none; any other value is
// decoded as the record, and one that does not decode is refused with the
// decoder's message.
Result<std::optional<catalog::AutoSessionMetadata>> read_auto_session_param(const nlohmann::json& params);

// Records an automatic session's mark in the workspace's catalog; best
// effort: a failure writes one warning line and is otherwise ignored.
// Nothing happens without a record or a session id.
awaitable<void> apply_auto_session_metadata(const std::optional<catalog::AutoSessionMetadata>& auto_session,
                                            DaemonState& state, std::string workspace_id, std::string engine,
                                            std::optional<std::string> session_id);

// ---------------------------------------------------------------- thread titles

awaitable<Result<nlohmann::json>> list_thread_titles(DaemonState& state);
awaitable<Result<std::string>> set_thread_title(DaemonState& state, std::string thread_id, std::string title);
awaitable<Status> rename_thread_title_key(DaemonState& state, std::string old_thread_id, std::string new_thread_id);
awaitable<Result<std::string>> generate_thread_title(DaemonState& state, std::string workspace_id,
                                                     std::string thread_id, std::string user_message,
                                                     std::optional<std::string> preferred_language);

// The language line and the whole instruction of the hidden title turn.
std::string title_language_line(const std::optional<std::string>& preferred_language);
std::string title_instruction_text(const std::optional<std::string>& preferred_language,
                                   std::string_view trimmed_message);
// The first line, trimmed, without double quotes at its ends.
std::string clean_generated_title(std::string_view text);
// The time limit of the title collection: 30 s, else
// `VELTO_TITLE_GENERATION_TIMEOUT_MS`, else what a test set here.
void set_title_generation_limit(std::chrono::milliseconds limit);

}  // namespace velto::daemon
