/*
 * Keeps one JSON record per workspace in a file whose path is built from the place of the
 * workspaces file and the workspace id. Loads go through read_catalog_metadata, which tells a
 * missing file from a failed one, and then turn the missing one into an empty record. Changes go
 * through update_catalog_metadata, which holds the file's lock from the read to the write.
 * Failures come back as error texts that the callers pass on unaltered.
 */
#include "catalog/catalog_metadata.hpp"

#include "catalog/file_serial.hpp"
#include "common/text.hpp"
#include "storage/file_store.hpp"

#include <sys/stat.h>

namespace velto::catalog {

namespace fs = std::filesystem;

// The id becomes part of a path, so it must stay a single name inside the directory. ".." is
// refused anywhere: "a.b" passes, "a..b" does not.
bool is_safe_workspace_file_name(std::string_view workspace_id) {
  if (workspace_id.empty() || workspace_id.front() == '.') return false;
  for (char c : workspace_id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return workspace_id.find("..") == std::string_view::npos;
}

Result<fs::path> catalog_metadata_path(const fs::path& workspaces_path, std::string_view workspace_id) {
  fs::path parent = workspaces_path.parent_path();
  // A bare "workspaces.json" has an empty parent. This is tested before the id, so it is the error
  // reported when both are wrong.
  if (parent.empty()) return err(std::string(kCatalogNoParentPrefix) + lossy_path_text(workspaces_path));
  if (!is_safe_workspace_file_name(workspace_id)) return err(std::string(kInvalidWorkspaceId));
  std::string file_name(workspace_id);
  // Appended as text, so that an id with a dot keeps all of it: "a.b" gives "a.b.json".
  file_name += ".json";
  return parent / "session-management" / "workspaces" / file_name;
}

Result<WorkspaceSessionCatalogMetadata> decode_catalog_metadata(std::string_view text) {
  return json::decode_text<WorkspaceSessionCatalogMetadata>(text);
}

std::string encode_catalog_metadata(const WorkspaceSessionCatalogMetadata& metadata) {
  return json::to_pretty_text(metadata);
}

// There are three outcomes: an error, a success without a record, and a success with one. Callers
// must test the result before they look at the optional inside.
Result<std::optional<WorkspaceSessionCatalogMetadata>> read_catalog_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<WorkspaceSessionCatalogMetadata>{};
  auto text = storage::read_stored_file(path);
  if (!text)
    return err(std::string(kCatalogReadFailedPrefix) + lossy_path_text(path) + ": " + text.error());
  if (!text->has_value()) return std::optional<WorkspaceSessionCatalogMetadata>{};  // removed meanwhile
  auto decoded = decode_catalog_metadata(**text);
  if (!decoded)
    return err(std::string(kCatalogParseFailedPrefix) + lossy_path_text(path) + ": " + decoded.error());
  return std::optional<WorkspaceSessionCatalogMetadata>(std::move(*decoded));
}

Status write_catalog_metadata(const fs::path& path, const WorkspaceSessionCatalogMetadata& metadata) {
  std::string bytes;
  // An exception from the encoding ends here as an error, before the file is touched.
  try {
    bytes = encode_catalog_metadata(metadata);
  } catch (const std::exception& e) {
    return err(std::string(kCatalogSerializeFailedPrefix) + lossy_path_text(path) + ": " + e.what());
  }
  // Tested before the write, so a record that is refused for its size leaves the old file in
  // place.
  if (auto st = storage::check_stored_size(path, bytes.size()); !st) return st;
  return storage::write_file_atomic(path, bytes);
}

Result<WorkspaceSessionCatalogMetadata> load_catalog_metadata_for_workspace(const fs::path& workspaces_path,
                                                                            std::string_view workspace_id) {
  auto path = catalog_metadata_path(workspaces_path, workspace_id);
  if (!path) return std::move(path).take_error();
  auto record = read_catalog_metadata(*path);
  if (!record) return std::move(record).take_error();
  // From here on a missing file and a file with an empty record look the same to the caller.
  if (!record->has_value()) return WorkspaceSessionCatalogMetadata{};
  return std::move(**record);
}

Result<CatalogMetadataMap> load_catalog_metadata_for_workspaces(const fs::path& workspaces_path,
                                                                const std::vector<std::string>& workspace_ids) {
  CatalogMetadataMap out;
  for (const auto& id : workspace_ids) {
    // An id that cannot name a file has no file: its record is empty.
    if (!is_safe_workspace_file_name(id)) {
      out.insert_or_assign(id, WorkspaceSessionCatalogMetadata{});
      continue;
    }
    auto record = load_catalog_metadata_for_workspace(workspaces_path, id);
    // One failure gives up the whole listing, including the records already loaded.
    if (!record) return std::move(record).take_error();
    out.insert_or_assign(id, std::move(*record));
  }
  return out;
}

Result<std::unordered_map<std::string, std::string>> load_session_folder_assignments(
    const fs::path& workspaces_path, std::string_view workspace_id) {
  auto record = load_catalog_metadata_for_workspace(workspaces_path, workspace_id);
  if (!record) return std::move(record).take_error();
  return std::move(record->folder_id_by_session_id);
}

// The path is checked before any lock is taken, so a bad id fails without waiting.
Status update_catalog_metadata(const fs::path& workspaces_path, std::string_view workspace_id,
                               const std::function<Status(WorkspaceSessionCatalogMetadata&)>& change,
                               bool write_when_unchanged) {
  auto path = catalog_metadata_path(workspaces_path, workspace_id);
  if (!path) return std::move(path).take_error();
  // Taken before the storage lock, and both are kept in locals until the function returns, so they
  // cover the read, the change and the write.
  auto serial = serialize_file_changes(*path);
  auto lock = storage::StorageLock::acquire(*path);
  if (!lock) return std::move(lock).take_error();
  // Read only once the lock is held: a record read earlier could miss another writer's change, and
  // writing it back would undo that change.
  auto current = read_catalog_metadata(*path);
  if (!current) return std::move(current).take_error();
  WorkspaceSessionCatalogMetadata record = current->has_value() ? std::move(**current) : WorkspaceSessionCatalogMetadata{};
  std::optional<WorkspaceSessionCatalogMetadata> before;
  // The copy is made only when it will be compared, and before the change edits the record in
  // place.
  if (!write_when_unchanged) before = record;
  if (auto st = change(record); !st) return st;
  // When no file exists and the change leaves the empty record empty, this also means that no file
  // is created.
  if (before && *before == record) return {};
  return write_catalog_metadata(*path, record);
}

}  // namespace velto::catalog
