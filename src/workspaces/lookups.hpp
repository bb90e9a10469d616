#pragma once
// Read-only lookups into the workspace map. The map lives in DaemonState behind
// its own async lock; the awaitable forms take that lock for the lookup and the
// copy only, the plain forms expect the caller to hold it.
//
// The error texts differ on purpose between callers; keep each caller on its own
// constant:
//   "workspace not found"        workspace file commands, connect, agent files
//   "Workspace not found"        engine commands
//   "Workspace not found: <id>"  external spec and absolute files, artifacts

#include "common/async.hpp"
#include "common/result.hpp"
#include "workspaces/workspace_entry.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velto::workspaces {

inline constexpr std::string_view kWorkspaceNotFound = "workspace not found";
inline constexpr std::string_view kEngineWorkspaceNotFound = "Workspace not found";
inline constexpr std::string_view kWorkspaceNotFoundPrefix = "Workspace not found: ";

// A copy of one workspace's entry and of its parent's, detached from the map.
struct WorkspaceSnapshot {
  WorkspaceEntry entry;
  std::optional<WorkspaceEntry> parent;  // none when `parentId` is absent or names no workspace
};

// ---- with the map's lock held by the caller (exact, case-sensitive id match)

// The entry's folder, or "workspace not found".
Result<std::string> find_workspace_path(const WorkspaceMap& map, std::string_view id);
// The entry and its parent, or "workspace not found".
Result<WorkspaceSnapshot> find_workspace_snapshot(const WorkspaceMap& map, std::string_view id);
// The entry's folder, or "Workspace not found: " followed by the id.
Result<std::string> find_workspace_path_naming_id(const WorkspaceMap& map, std::string_view id);
// The entry's folder, or "Workspace not found".
Result<std::string> find_engine_workspace_path(const WorkspaceMap& map, std::string_view id);

// ---- taking the map's lock

awaitable<Result<std::string>> workspace_path_for_id(AsyncMutex& lock, const WorkspaceMap& map, std::string id);
awaitable<Result<WorkspaceSnapshot>> get_workspace_snapshot(AsyncMutex& lock, const WorkspaceMap& map,
                                                            std::string id);
awaitable<Result<std::string>> workspace_path_naming_id(AsyncMutex& lock, const WorkspaceMap& map, std::string id);
awaitable<Result<std::string>> resolve_engine_workspace(AsyncMutex& lock, const WorkspaceMap& map, std::string id);

}  // namespace velto::workspaces
