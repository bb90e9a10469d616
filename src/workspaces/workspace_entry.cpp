// PLACEHOLDER: replaced by the workspaces module.
#include "workspaces/workspace_entry.hpp"

namespace velto::workspaces {
Result<WorkspaceMap> read_workspaces(const std::filesystem::path&) { return WorkspaceMap{}; }
}  // namespace velto::workspaces
