#pragma once
// The per-workspace catalog metadata file,
// `<data dir>/session-management/workspaces/<workspace id>.json`: archive
// times, session folders and the folder of each session, automatic-session
// marks and Codex provider bindings, each filed under a session key.
//
// Reads take no lock. Every change runs as one locked read-modify-write
// (`update_catalog_metadata`): lock, read (a missing file is the empty record),
// change, write the whole file atomically, unlock. A file that exists but
// cannot be read or decoded is never replaced: every change fails with the
// read or parse error until it is repaired.
//
// The functions are synchronous and may block (the lock wait for up to 5 s).

#include "common/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::catalog {

// One session folder of a workspace.
struct WorkspaceSessionFolder {
  std::string id;
  std::string workspace_id;              // "workspaceId"
  std::optional<std::string> parent_id;  // "parentId": none is a top-level folder
  std::string name;
  int64_t created_at = 0;  // "createdAt"
  int64_t updated_at = 0;  // "updatedAt"
  friend bool operator==(const WorkspaceSessionFolder&, const WorkspaceSessionFolder&) = default;
};

enum class AutoSessionVisibility : uint8_t { Hidden, SystemAuto, UserVisible };
enum class AutoSessionCreatedBy : uint8_t { System, User };

// The mark of a session that the daemon created for one of its features.
struct AutoSessionMetadata {
  std::string session_purpose;  // "sessionPurpose"
  AutoSessionVisibility visibility = AutoSessionVisibility::Hidden;
  std::string owner_feature;         // "ownerFeature"
  std::optional<bool> auto_archive;  // "autoArchive"
  AutoSessionCreatedBy created_by = AutoSessionCreatedBy::System;  // "createdBy"
  friend bool operator==(const AutoSessionMetadata&, const AutoSessionMetadata&) = default;
};

// The provider profile to which a Codex session belongs.
struct CodexProviderBinding {
  std::string provider_profile_id;      // "providerProfileId"
  std::string provider_profile_source;  // "providerProfileSource"
  std::string provider_profile_name;    // "providerProfileName"
  std::string provider_availability;    // "providerAvailability"
  friend bool operator==(const CodexProviderBinding&, const CodexProviderBinding&) = default;
};

// The whole file. The empty record stands for a workspace without a file.
struct WorkspaceSessionCatalogMetadata {
  std::unordered_map<std::string, int64_t> archived_at_by_session_id;  // "archivedAtBySessionId"
  std::vector<WorkspaceSessionFolder> folders;
  std::unordered_map<std::string, std::string> folder_id_by_session_id;             // "folderIdBySessionId"
  std::unordered_map<std::string, AutoSessionMetadata> auto_session_by_session_id;  // "autoSessionBySessionId"
  std::unordered_map<std::string, CodexProviderBinding>
      codex_provider_binding_by_session_id;  // "codexProviderBindingBySessionId"
  bool empty() const {
    return archived_at_by_session_id.empty() && folders.empty() && folder_id_by_session_id.empty() &&
           auto_session_by_session_id.empty() && codex_provider_binding_by_session_id.empty();
  }
  friend bool operator==(const WorkspaceSessionCatalogMetadata&, const WorkspaceSessionCatalogMetadata&) = default;
};

// Workspace id to its metadata, as a listing loaded it.
using CatalogMetadataMap = std::map<std::string, WorkspaceSessionCatalogMetadata>;

inline constexpr std::string_view kCatalogNoParentPrefix = "storage path has no parent: ";
inline constexpr std::string_view kCatalogReadFailedPrefix = "failed to read ";
inline constexpr std::string_view kCatalogParseFailedPrefix = "failed to parse ";
inline constexpr std::string_view kCatalogSerializeFailedPrefix = "failed to serialize ";

inline constexpr std::string_view kInvalidWorkspaceId = "invalid workspace id";

// True when a workspace id can name a file: not empty, no "/", "\\", NUL or
// "..", and no leading ".".
bool is_safe_workspace_file_name(std::string_view workspace_id);

// `<parent of workspaces.json>/session-management/workspaces/<id>.json`; the id
// goes in unchanged. "storage path has no parent: <path>" when there is no
// parent; "invalid workspace id" when the id cannot name a file.
Result<std::filesystem::path> catalog_metadata_path(const std::filesystem::path& workspaces_path,
                                                    std::string_view workspace_id);

// None when the file's attributes cannot be read (missing, among others);
// "failed to read <path>: <error>" or "failed to parse <path>: <error>".
Result<std::optional<WorkspaceSessionCatalogMetadata>> read_catalog_metadata(const std::filesystem::path& path);

// The record as the file holds it: pretty JSON, two-space indent, no final line feed.
std::string encode_catalog_metadata(const WorkspaceSessionCatalogMetadata& metadata);
// Decodes the file's text (errors as the JSON reader words them, with the position).
Result<WorkspaceSessionCatalogMetadata> decode_catalog_metadata(std::string_view text);

// Writes the whole record atomically; the caller holds the file's storage lock.
Status write_catalog_metadata(const std::filesystem::path& path, const WorkspaceSessionCatalogMetadata& metadata);

// The workspace's record; the empty record when its file does not exist.
Result<WorkspaceSessionCatalogMetadata> load_catalog_metadata_for_workspace(
    const std::filesystem::path& workspaces_path, std::string_view workspace_id);

// The records of several workspaces; the first failure is the result. An id
// that cannot name a file gets the empty record.
Result<CatalogMetadataMap> load_catalog_metadata_for_workspaces(const std::filesystem::path& workspaces_path,
                                                                const std::vector<std::string>& workspace_ids);

// The workspace's `folderIdBySessionId` alone.
Result<std::unordered_map<std::string, std::string>> load_session_folder_assignments(
    const std::filesystem::path& workspaces_path, std::string_view workspace_id);

// One locked read-modify-write of a workspace's file. `change` edits the record
// in memory and returns an error text to refuse (nothing is written then). The
// whole file is written whenever the change succeeds, altered or not, unless
// `write_when_unchanged` is false: then a change that left the record equal
// writes nothing (the file stays byte for byte as it was).
Status update_catalog_metadata(const std::filesystem::path& workspaces_path, std::string_view workspace_id,
                               const std::function<Status(WorkspaceSessionCatalogMetadata&)>& change,
                               bool write_when_unchanged = true);

}  // namespace velto::catalog

// ---------------------------------------------------------------- field tables

template <>
struct velto::json::EnumDesc<velto::catalog::AutoSessionVisibility> {
  static constexpr std::string_view name = "AutoSessionVisibility";
  static constexpr std::array<std::pair<velto::catalog::AutoSessionVisibility, std::string_view>, 3> values{
      {{velto::catalog::AutoSessionVisibility::Hidden, "hidden"},
       {velto::catalog::AutoSessionVisibility::SystemAuto, "system-auto"},
       {velto::catalog::AutoSessionVisibility::UserVisible, "user-visible"}}};
};

template <>
struct velto::json::EnumDesc<velto::catalog::AutoSessionCreatedBy> {
  static constexpr std::string_view name = "AutoSessionCreatedBy";
  static constexpr std::array<std::pair<velto::catalog::AutoSessionCreatedBy, std::string_view>, 2> values{
      {{velto::catalog::AutoSessionCreatedBy::System, "system"},
       {velto::catalog::AutoSessionCreatedBy::User, "user"}}};
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionFolder> {
  using R = velto::catalog::WorkspaceSessionFolder;
  static constexpr std::string_view name = "WorkspaceSessionFolder";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::id>("id").required(),
                                field<&R::workspace_id>("workspaceId").required(),
                                field<&R::parent_id>("parentId").optional().omit_if_none(),
                                field<&R::name>("name").required(),
                                field<&R::created_at>("createdAt").required(),
                                field<&R::updated_at>("updatedAt").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::AutoSessionMetadata> {
  using R = velto::catalog::AutoSessionMetadata;
  static constexpr std::string_view name = "AutoSessionMetadata";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_purpose>("sessionPurpose").required(),
                                field<&R::visibility>("visibility").required(),
                                field<&R::owner_feature>("ownerFeature").required(),
                                field<&R::auto_archive>("autoArchive").optional().omit_if_none(),
                                field<&R::created_by>("createdBy").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::CodexProviderBinding> {
  using R = velto::catalog::CodexProviderBinding;
  static constexpr std::string_view name = "CodexProviderBinding";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::provider_profile_id>("providerProfileId").required(),
                                field<&R::provider_profile_source>("providerProfileSource").required(),
                                field<&R::provider_profile_name>("providerProfileName").required(),
                                field<&R::provider_availability>("providerAvailability").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::catalog::WorkspaceSessionCatalogMetadata> {
  using R = velto::catalog::WorkspaceSessionCatalogMetadata;
  static constexpr std::string_view name = "WorkspaceSessionCatalogMetadata";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::archived_at_by_session_id>("archivedAtBySessionId").defaulted(),
        field<&R::folders>("folders").defaulted(),
        field<&R::folder_id_by_session_id>("folderIdBySessionId").defaulted(),
        field<&R::auto_session_by_session_id>("autoSessionBySessionId").defaulted(),
        field<&R::codex_provider_binding_by_session_id>("codexProviderBindingBySessionId").defaulted()};
    return f;
  }
};
