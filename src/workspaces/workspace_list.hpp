#pragma once
// The workspace list that clients receive.

#include "workspaces/workspace_entry.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::workspaces {

// True when the settings name the Codex engine: `engineType` is exactly "codex"
// in any ASCII letter case.
bool names_codex_engine(const WorkspaceSettings& settings);

// Every workspace of the map as a WorkspaceInfo: `connected` is false only for a
// Codex workspace without a session (`has_session(id)`); `name` is the display
// name. Sorted by (sortOrder, absent last; name; id), bytewise, stably.
std::vector<WorkspaceInfo> build_workspace_list(const WorkspaceMap& map,
                                                const std::function<bool(const std::string&)>& has_session);

}  // namespace velto::workspaces
