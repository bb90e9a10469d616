#pragma once
// PLACEHOLDER: replaced by the workspaces module's real record. Keep these names.
#include "common/result.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace velto::workspaces {

struct WorkspaceEntry {
  std::string id;
  std::string name;
  std::string path;
};

using WorkspaceMap = std::map<std::string, WorkspaceEntry>;

Result<WorkspaceMap> read_workspaces(const std::filesystem::path& path);

}  // namespace velto::workspaces
