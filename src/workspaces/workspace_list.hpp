#pragma once
// The workspace list that clients receive.

#include "workspaces/workspace_entry.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::workspaces {

// True when the settings name the Codex engine: `engineType` is exactly "codex"
// in any ASCII letter case.
bool names_codex_engine(const WorkspaceSettings& settings);

// Every workspace of the map as a WorkspaceInfo, from the app-server session
// each has: `runtime(id)` is none without one, else whether it runs. A
// workspace with a session is `connected` only while it runs, whatever engine
// its settings name (one whose runtime ended is not, until a new one runs);
// one without a session is connected unless it is a Codex workspace. `name` is
// the display name. Sorted by (sortOrder, absent last; name; id), bytewise,
// stably.
std::vector<WorkspaceInfo> build_workspace_list(const WorkspaceMap& map,
                                                const std::function<std::optional<bool>(const std::string&)>& runtime);

}  // namespace velto::workspaces
