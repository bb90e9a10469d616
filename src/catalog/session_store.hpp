#pragma once
// What the session commands change in a workspace's catalog metadata file
// (catalog_metadata.hpp): session folders and the folder of each session,
// archive times, automatic-session marks. Also the request checks those
// commands share, the resolution of a requested session to the catalog entry
// and workspace that own it, the per-session mutation result, and the
// effective folder of catalog entries that listings and summaries use.
//
// Store operations: each is one locked read-modify-write of one workspace's
// file (`update_catalog_metadata`): it fails with the path, lock, read, parse
// or write error text unchanged, writes nothing when a check refuses, and
// writes the whole file whenever its checks pass (changed or not). They are
// synchronous and may block up to 5 s on the lock: call them on the blocking
// pool. `workspaces_path` is the path of `workspaces.json` (its folder holds
// the metadata files).
//
// Everything else here is pure.

#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"
#include "common/result.hpp"
#include "json/record.hpp"
#include "workspaces/workspace_entry.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::catalog {

// ---------------------------------------------------------------- constants

inline constexpr std::string_view kRootFolderId = "__root__";
inline constexpr std::string_view kSystemAutoFolderId = "__system_auto__";
inline constexpr std::string_view kSystemAutoFolderName = "system-auto";
inline constexpr std::string_view kGlobalUnassignedWorkspaceId = "__global_unassigned__";
inline constexpr size_t kFolderNameMaxBytes = 120;

inline constexpr std::string_view kWorkspaceIdRequired = "workspace_id is required";
inline constexpr std::string_view kSessionIdsEmptyValue = "session_ids must not contain empty values";
inline constexpr std::string_view kInvalidSessionId = "invalid session_id";
inline constexpr std::string_view kSessionIdRequired = "session_id is required";
inline constexpr std::string_view kSessionIdTooLong = "session_id is too long";
inline constexpr std::string_view kSessionPurposeTooLong = "sessionPurpose is too long";
inline constexpr std::string_view kOwnerFeatureTooLong = "ownerFeature is too long";
// Bounds of the client texts a metadata file keeps, so that no accepted
// write can grow it past what a read takes back.
inline constexpr size_t kSessionKeyMaxBytes = 1024;
inline constexpr size_t kAutoSessionTextMaxBytes = 4096;
inline constexpr std::string_view kSessionPurposeRequired = "sessionPurpose is required";
inline constexpr std::string_view kInvalidSessionPurpose = "invalid sessionPurpose";
inline constexpr std::string_view kOwnerFeatureRequired = "ownerFeature is required";
inline constexpr std::string_view kInvalidOwnerFeature = "invalid ownerFeature";
inline constexpr std::string_view kFolderIdRequired = "folder_id is required";
inline constexpr std::string_view kInvalidFolderId = "invalid folder_id";
inline constexpr std::string_view kFolderNameRequired = "folder name is required";
inline constexpr std::string_view kFolderNameTooLong = "folder name is too long";
inline constexpr std::string_view kFolderNotFound = "folder not found";
inline constexpr std::string_view kTargetFolderNotFound = "target folder not found";
inline constexpr std::string_view kFolderCycle = "folder tree cannot contain cycles";
inline constexpr std::string_view kSessionNotInWorkspace = "session does not belong to target workspace";
inline constexpr std::string_view kProviderCodexUnresolved =
    "provider-backed Codex session target could not be resolved safely for this workspace";
inline constexpr std::string_view kCodexUnresolved =
    "Codex session target could not be resolved safely for this workspace; provider-home source may be "
    "incomplete or the session no longer belongs to this workspace";
inline constexpr std::string_view kNotArchivedCode = "NOT_ARCHIVED";
inline constexpr std::string_view kNotArchivedMessage = "Session is not archived";

// ---------------------------------------------------------------- request checks

// Exactly "." or "/", or holding "/", "\\" or "..".
bool is_path_unsafe_id(std::string_view text);

// The trimmed id, or "workspace_id is required", or "invalid workspace id"
// for an id that cannot name the workspace's metadata file.
Result<std::string> require_workspace_id(std::string_view workspace_id);
// Trimmed, first occurrence kept, in order; "session_ids must not contain
// empty values" / "invalid session_id" / "session_id is too long" (over
// 1 KiB) at the first bad key. [] gives [].
Result<std::vector<std::string>> validate_session_ids(const std::vector<std::string>& ids);
// `sessionPurpose` and `ownerFeature` trimmed and checked (required,
// path-safe, at most 4 KiB).
Result<AutoSessionMetadata> validate_auto_session_metadata(AutoSessionMetadata metadata);

// Trimmed; "folder_id is required", or "invalid folder_id" for the reserved
// ids and path-unsafe ones.
Result<std::string> validate_folder_id(std::string_view folder_id);
// Trimmed; "folder name is required" / "folder name is too long" (over 120 bytes).
Result<std::string> validate_folder_name(std::string_view name);
// None (the root) for an absent, blank or "__root__" id; else `validate_folder_id`.
Result<std::optional<std::string>> parse_optional_folder_id(const std::optional<std::string>& folder_id);

// "<engine>:<session id>", unless the id already begins with that prefix.
std::string engine_prefixed_session_id(std::string_view engine, std::string_view session_id);
// The folder a catalog query filters by: none for an absent, blank or "__all__" id, else trimmed.
std::optional<std::string> folder_filter_id(const std::optional<std::string>& folder_id);

// The never-stored folder of automatic sessions shown with "system-auto" visibility.
WorkspaceSessionFolder new_system_auto_folder(std::string_view workspace_id);

// By full Unicode lower-case name (bytes), then `createdAt`, then id; stable.
void sort_session_folders(std::vector<WorkspaceSessionFolder>& folders);

// The folder list a client sees: the stored folders, plus the system folder
// when some automatic session of the record has "system-auto" visibility, sorted.
std::vector<WorkspaceSessionFolder> listed_session_folders(const WorkspaceSessionCatalogMetadata& metadata,
                                                           std::string_view workspace_id);

// ---------------------------------------------------------------- ownership

// The catalog entry and workspace that own a requested session.
struct SessionOwnerResolution {
  std::string session_id;                   // the requested key, validated
  std::string stable_session_key;           // first of the entry's session keys
  std::vector<std::string> session_keys;    // catalog_entry_session_keys of the entry
  std::string owner_workspace_id;
  std::string owner_workspace_path;
  std::string engine_session_id;            // canonical id, else the id without its prefix
  std::string engine;                       // the entry's engine as stored
  std::optional<std::string> provider_profile_id;
  std::optional<std::string> delete_mode;
  bool exists_on_disk = false;
};

// The first entry of the key's engine (ASCII case ignored), not of the global
// pseudo workspace, that carries the key among its session keys; none when
// there is none or when that entry's workspace is not in the map.
std::optional<SessionOwnerResolution> resolve_session_owner_workspace(
    const std::vector<WorkspaceSessionCatalogEntry>& entries, const workspaces::WorkspaceMap& workspaces,
    std::string_view key);

// Why a key has no owner (the three texts above).
std::string session_ownership_error_message(std::string_view key,
                                            const std::vector<WorkspaceSessionCatalogEntry>& entries);

// True when an engine's error text means the session is already gone.
bool is_session_missing_error(std::string_view error);

// ---------------------------------------------------------------- results

struct WorkspaceSessionMutationResult {
  std::string session_id;                          // "sessionId"
  std::optional<std::string> stable_session_key;   // "stableSessionKey"
  std::optional<std::string> owner_workspace_id;   // "ownerWorkspaceId"
  bool ok = false;
  std::optional<int64_t> archived_at;              // "archivedAt"
  std::optional<std::string> error;
  std::optional<std::string> code;
  std::optional<bool> deleted_from_disk;           // "deletedFromDisk"
  std::optional<bool> metadata_cleaned;            // "metadataCleaned"
  friend bool operator==(const WorkspaceSessionMutationResult&, const WorkspaceSessionMutationResult&) = default;
};

WorkspaceSessionMutationResult failed_session_result(std::string session_id, std::string code, std::string message);
WorkspaceSessionMutationResult session_mutation_failure(const SessionOwnerResolution& owner, std::string code,
                                                        std::string message);
WorkspaceSessionMutationResult archived_session_result(const SessionOwnerResolution& owner, int64_t archived_at);
WorkspaceSessionMutationResult unarchived_session_result(const SessionOwnerResolution& owner);
WorkspaceSessionMutationResult not_archived_session_result(const SessionOwnerResolution& owner);
WorkspaceSessionMutationResult deleted_session_result(const SessionOwnerResolution& owner);
WorkspaceSessionMutationResult already_missing_cleaned(const SessionOwnerResolution& owner);

// For each owner, the first result with its requested id and its stable key
// becomes `session_mutation_failure(owner, code, message)`.
void apply_session_entry_updates(std::vector<WorkspaceSessionMutationResult>& results,
                                 const std::vector<SessionOwnerResolution>& owners, std::string_view code,
                                 std::string_view message);

// {"results": [...]}, keys of each result in byte order, absent fields left out.
json::Value mutation_results_value(const std::vector<WorkspaceSessionMutationResult>& results);

// ---------------------------------------------------------------- deleted sessions

// A write that resolved its sessions from a catalog listing must not land
// after a delete of those sessions has cleaned their metadata, or it would
// leave a mark for a session that is gone. A writer takes a snapshot before
// it lists; the delete's cleanup records each key it removes; a write of a
// key removed after the writer's snapshot is refused. Records are dropped
// once no snapshot older than them is held.
class CatalogSnapshot {
 public:
  CatalogSnapshot();  // taken now
  CatalogSnapshot(CatalogSnapshot&& o) noexcept;
  CatalogSnapshot(const CatalogSnapshot&) = delete;
  CatalogSnapshot& operator=(const CatalogSnapshot&) = delete;
  CatalogSnapshot& operator=(CatalogSnapshot&&) = delete;
  ~CatalogSnapshot();
  // True when a delete removed one of the keys from the workspace's metadata
  // after this snapshot was taken.
  bool deleted_since(std::string_view workspace_id, const std::vector<std::string>& keys) const;

 private:
  uint64_t seq_ = 0;
  bool held_ = false;
};

// ---------------------------------------------------------------- store operations

// Milliseconds since the Unix epoch now; 0 before the epoch.
int64_t catalog_now_ms();

// Removes every key from the archive, folder and automatic-session maps.
void remove_session_metadata_keys(WorkspaceSessionCatalogMetadata& metadata, const std::vector<std::string>& keys);

Result<WorkspaceSessionFolder> create_session_folder_in_store(const std::filesystem::path& workspaces_path,
                                                              std::string_view workspace_id, const std::string& name,
                                                              const std::optional<std::string>& parent_id);
Result<WorkspaceSessionFolder> move_session_folder_in_store(const std::filesystem::path& workspaces_path,
                                                            std::string_view workspace_id, const std::string& folder_id,
                                                            const std::optional<std::string>& parent_id);
Result<WorkspaceSessionFolder> rename_session_folder_in_store(const std::filesystem::path& workspaces_path,
                                                              std::string_view workspace_id,
                                                              const std::string& folder_id, const std::string& name);
// Deletes the folder and every folder below it; their sessions go to the
// folder's parent when it exists (and is not itself deleted), else to the root.
Status delete_session_folder_in_store(const std::filesystem::path& workspaces_path, std::string_view workspace_id,
                                      const std::string& folder_id);

// The outcome of one assignment: {"sessionId", "folderId"} (none: the root).
struct SessionFolderAssignment {
  std::string session_id;
  std::optional<std::string> folder_id;
};
json::Value session_folder_assignment_value(const SessionFolderAssignment& assignment);

// Clears the session's assignment under every candidate and owner key, then
// records `folder_id` under the stable key. "target folder not found"; with a
// snapshot, a session deleted since it was taken is refused with `gone` and
// nothing is written.
Result<SessionFolderAssignment> assign_session_folder_in_store(
    const std::filesystem::path& workspaces_path, std::string_view owner_workspace_id, const std::string& session_id,
    const std::optional<std::string>& folder_id, const std::string& stable_session_key,
    const std::vector<std::string>& session_keys, const std::string& engine, const CatalogSnapshot* since = nullptr,
    std::string_view gone = kSessionNotInWorkspace);
// The same for every owner in one write; "target folder not found" changes
// nothing. With a snapshot, owners whose session was deleted since are left
// out; their requested ids are returned.
Result<std::vector<std::string>> batch_assign_session_folders_in_store(
    const std::filesystem::path& workspaces_path, std::string_view owner_workspace_id,
    const std::optional<std::string>& folder_id, const std::vector<SessionOwnerResolution>& owners,
    const CatalogSnapshot* since = nullptr);

// Sets the archive time under each owner's stable key. With a snapshot,
// owners whose session was deleted since are left out; their requested ids
// are returned.
Result<std::vector<std::string>> archive_sessions_in_catalog_store(
    const std::filesystem::path& workspaces_path, std::string_view workspace_id,
    const std::vector<SessionOwnerResolution>& owners, int64_t archived_at, const CatalogSnapshot* since = nullptr);
// Per owner: unarchived (some key had an archive time) or NOT_ARCHIVED. The
// archive, folder and automatic-session entries of an archived session go
// (it returns to the root as an ordinary session); a session that was not
// archived keeps them, since a refused unarchive changes nothing.
Result<std::vector<WorkspaceSessionMutationResult>> unarchive_sessions_in_store(
    const std::filesystem::path& workspaces_path, std::string_view workspace_id,
    const std::vector<SessionOwnerResolution>& owners);
// Removes every key of each owner from the three maps, and records the keys
// as deleted for the writers that hold an older snapshot.
Status forget_deleted_sessions_in_store(const std::filesystem::path& workspaces_path, std::string_view workspace_id,
                                        const std::vector<SessionOwnerResolution>& owners);
// Records the mark under the stable key and under the id's engine aliases.
Status save_auto_session_metadata(const std::filesystem::path& workspaces_path, std::string_view workspace_id,
                                  const std::string& stable_key, const AutoSessionMetadata& metadata,
                                  std::string_view session_id, std::string_view engine);

// ---------------------------------------------------------------- effective folders

// Entry `sessionId` -> effective folder: "__system_auto__" for a "system-auto"
// automatic session, else its own non-blank folder, else its parent session's.
std::unordered_map<std::string, std::optional<std::string>> compute_effective_folders(
    const std::vector<WorkspaceSessionCatalogEntry>& entries);
// No filter: all; "__root__": entries without a folder; else that folder exactly.
std::vector<WorkspaceSessionCatalogEntry> filter_entries_by_folder(
    const std::vector<WorkspaceSessionCatalogEntry>& entries, const std::optional<std::string>& folder_filter);

struct EffectiveFolderSummary {
  std::map<std::string, uint64_t> counts_by_folder_id;
  uint64_t unassigned = 0;
};
// Counts per effective folder, hidden automatic sessions left out.
EffectiveFolderSummary effective_folder_summary(const std::vector<WorkspaceSessionCatalogEntry>& entries);

}  // namespace velto::catalog

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionMutationResult> {
  using R = velto::catalog::WorkspaceSessionMutationResult;
  static constexpr std::string_view name = "WorkspaceSessionMutationResult";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::stable_session_key>("stableSessionKey").omit_if_none(),
                                field<&R::owner_workspace_id>("ownerWorkspaceId").omit_if_none(),
                                field<&R::ok>("ok").required(),
                                field<&R::archived_at>("archivedAt").omit_if_none(),
                                field<&R::error>("error").omit_if_none(),
                                field<&R::code>("code").omit_if_none(),
                                field<&R::deleted_from_disk>("deletedFromDisk").omit_if_none(),
                                field<&R::metadata_cleaned>("metadataCleaned").omit_if_none()};
    return f;
  }
};
