// Reading and writing `workspaces.json` over the file store.
#include "workspaces/workspace_entry.hpp"

#include "common/async.hpp"
#include "common/text.hpp"
#include "storage/file_store.hpp"

#include <iostream>
#include <unordered_map>

namespace velto::workspaces {

namespace fs = std::filesystem;

namespace {

// Reads and decodes the stored list. `undecodable` is set when the file exists
// but its content is not a list of entries (not UTF-8, or not decodable).
Result<std::vector<WorkspaceEntry>> read_entries(const fs::path& path, bool* undecodable) {
  auto text = storage::read_stored_file(path);
  if (!text) {
    if (undecodable && text.error() == storage::kInvalidUtf8) *undecodable = true;
    return std::move(text).take_error();
  }
  if (!text->has_value()) return std::vector<WorkspaceEntry>{};
  auto entries = decode_workspace_entries(**text);
  if (!entries && undecodable) *undecodable = true;
  return entries;
}

}  // namespace

Result<std::vector<WorkspaceEntry>> read_workspace_entries(const fs::path& path) {
  return read_entries(path, nullptr);
}

Status write_workspaces(const fs::path& path, const std::vector<WorkspaceEntry>& entries) {
  auto lock = storage::StorageLock::acquire(path);
  if (!lock) return std::move(lock).take_error();
  return storage::replace_stored_file(path, encode_workspace_entries(entries));
}

Result<std::vector<WorkspaceEntry>> upsert_workspaces(const fs::path& path,
                                                      const std::vector<WorkspaceEntry>& entries) {
  auto lock = storage::StorageLock::acquire(path);
  if (!lock) return std::move(lock).take_error();
  auto stored = read_workspace_entries(path);
  if (!stored) return std::move(stored).take_error();

  std::vector<WorkspaceEntry> list = std::move(*stored);
  std::unordered_map<std::string, size_t> position;
  for (size_t i = 0; i < list.size(); ++i) position.insert_or_assign(list[i].id, i);
  for (const auto& entry : entries) {
    if (auto it = position.find(entry.id); it != position.end()) {
      list[it->second] = entry;
    } else {
      position.emplace(entry.id, list.size());
      list.push_back(entry);
    }
  }
  if (auto st = storage::write_file_atomic(path, encode_workspace_entries(list)); !st)
    return std::move(st).take_error();
  return list;
}

Result<WorkspaceMap> read_workspaces(const fs::path& path) {
  bool undecodable = false;
  auto stored = read_entries(path, &undecodable);
  if (!stored) {
    // The caller starts with an empty map; keep the user's file aside first so
    // that the next whole-list write cannot destroy it.
    if (undecodable) {
      (void)storage::preserve_unreadable_file(path);
    } else {
      // The file exists but cannot be read: it stays as it is, and whole-list
      // writes refuse to replace it.
      storage::report_unreadable_stored_file(path, stored.error());
    }
    return std::move(stored).take_error();
  }
  auto outcome = dedupe_workspace_entries(std::move(*stored));
  if (outcome.changed) {
    if (auto st = write_workspaces(path, outcome.entries); !st)
      std::cerr << "[storage] failed to persist default workspace dedupe for " << lossy_path_text(path) << ": "
                << st.error() << "\n";
  }
  WorkspaceMap map;
  for (auto& entry : outcome.entries) map.insert_or_assign(entry.id, std::move(entry));
  return map;
}

awaitable<Status> persist_workspace_map(fs::path path, const WorkspaceMap& map) {
  auto entries = workspace_entries(map);
  auto job = [path = std::move(path), entries = std::move(entries)] { return write_workspaces(path, entries); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velto::workspaces
