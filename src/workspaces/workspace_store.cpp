// Reading and writing `workspaces.json`.
#include "workspaces/workspace_entry.hpp"

#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>

namespace velto::workspaces {

namespace fs = std::filesystem;

Result<std::vector<WorkspaceEntry>> read_workspace_entries(const fs::path& path) {
  std::error_code ec;
  fs::status(path, ec);
  if (ec) return std::vector<WorkspaceEntry>{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("failed to open " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return decode_workspace_entries(ss.str());
}

Status write_workspaces(const fs::path& path, const std::vector<WorkspaceEntry>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << encode_workspace_entries(entries);
  if (!out) return err("failed to write " + path.string());
  return {};
}

Result<std::vector<WorkspaceEntry>> upsert_workspaces(const fs::path& path, const std::vector<WorkspaceEntry>& entries) {
  auto stored = read_workspace_entries(path);
  if (!stored) return std::move(stored).take_error();
  std::vector<WorkspaceEntry> list = std::move(*stored);
  std::unordered_map<std::string, size_t> pos;
  for (size_t i = 0; i < list.size(); ++i) pos.insert_or_assign(list[i].id, i);
  for (const auto& e : entries) {
    if (auto it = pos.find(e.id); it != pos.end()) {
      list[it->second] = e;
    } else {
      pos.emplace(e.id, list.size());
      list.push_back(e);
    }
  }
  if (auto st = write_workspaces(path, list); !st) return std::move(st).take_error();
  return list;
}

Result<WorkspaceMap> read_workspaces(const fs::path& path) {
  auto stored = read_workspace_entries(path);
  if (!stored) return std::move(stored).take_error();
  auto outcome = dedupe_workspace_entries(std::move(*stored));
  if (outcome.changed) {
    if (auto st = write_workspaces(path, outcome.entries); !st)
      std::cerr << "[storage] failed to persist default workspace dedupe for " << path.string() << ": "
                << st.error() << "\n";
  }
  WorkspaceMap map;
  for (auto& e : outcome.entries) map.insert_or_assign(e.id, std::move(e));
  return map;
}

}  // namespace velto::workspaces
