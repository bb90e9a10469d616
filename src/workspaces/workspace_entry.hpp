#pragma once
// The workspace records: what `workspaces.json` stores (WorkspaceEntry with its
// WorktreeInfo and WorkspaceSettings), what clients receive (WorkspaceInfo) and
// the request records of the agent file commands. Each record is described once
// as a field table; every codec comes from the JSON record layer.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::workspaces {

enum class WorkspaceKind : uint8_t { Main, Worktree };

// One launch script of a workspace.
struct LaunchScriptEntry {
  std::string id;
  std::string script;
  std::string icon;
  std::optional<std::string> label;
  friend bool operator==(const LaunchScriptEntry&, const LaunchScriptEntry&) = default;
};

// The per-workspace settings. Every field but `sidebar_collapsed` tells absence
// apart from every value (the empty text, 0 and the empty list included).
struct WorkspaceSettings {
  bool sidebar_collapsed = false;                              // "sidebarCollapsed"
  std::optional<uint32_t> visible_thread_root_count;           // "visibleThreadRootCount"
  std::optional<uint32_t> sort_order;                          // "sortOrder"
  std::optional<std::string> group_id;                         // "groupId"
  std::optional<std::string> project_alias;                    // "projectAlias"
  std::optional<std::string> git_root;                         // "gitRoot"
  std::optional<std::string> codex_home;                       // "codexHome"
  std::optional<std::string> codex_args;                       // "codexArgs"
  std::optional<std::string> launch_script;                    // "launchScript"
  std::optional<std::vector<LaunchScriptEntry>> launch_scripts;  // "launchScripts"
  std::optional<std::string> worktree_setup_script;            // "worktreeSetupScript"
  std::optional<std::string> engine_type;                      // "engineType" (free text)
  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;
};

// The git facts of a worktree workspace.
struct WorktreeInfo {
  std::string branch;
  std::optional<std::string> base_ref;               // "baseRef"
  std::optional<std::string> base_commit;            // "baseCommit"
  std::optional<std::string> tracking;               // "tracking"
  std::optional<std::string> publish_error;          // "publishError"
  std::optional<std::string> publish_retry_command;  // "publishRetryCommand"
  friend bool operator==(const WorktreeInfo&, const WorktreeInfo&) = default;
};

// One workspace as stored in `workspaces.json`.
struct WorkspaceEntry {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> codex_bin;    // "codex_bin" (the one snake_case key)
  WorkspaceKind kind = WorkspaceKind::Main;
  std::optional<std::string> parent_id;    // "parentId"
  std::optional<WorktreeInfo> worktree;
  WorkspaceSettings settings;
  friend bool operator==(const WorkspaceEntry&, const WorkspaceEntry&) = default;
};

// A workspace as returned to clients: every field of the entry plus `connected`.
// Only ever written.
struct WorkspaceInfo {
  std::string id;
  std::string name;
  std::string path;
  bool connected = false;
  std::optional<std::string> codex_bin;
  WorkspaceKind kind = WorkspaceKind::Main;
  std::optional<std::string> parent_id;
  std::optional<WorktreeInfo> worktree;
  WorkspaceSettings settings;
};

WorkspaceInfo make_workspace_info(const WorkspaceEntry& entry, bool connected);

// The in-memory workspace map: workspace id to entry.
using WorkspaceMap = std::map<std::string, WorkspaceEntry>;

// The entries of the map, in the map's order (the form a whole-list write takes).
std::vector<WorkspaceEntry> workspace_entries(const WorkspaceMap& map);

// ---------------------------------------------------------------- agent files

enum class FileScope : uint8_t { Workspace, Global };
enum class FileKind : uint8_t { Agents, Claude, Config, Auth };

// The params of `file_read`.
struct FileReadRequest {
  FileScope scope = FileScope::Workspace;
  FileKind kind = FileKind::Agents;
  std::optional<std::string> workspace_id;  // "workspaceId"
};

// The params of `file_write`.
struct FileWriteRequest {
  FileScope scope = FileScope::Workspace;
  FileKind kind = FileKind::Agents;
  std::optional<std::string> workspace_id;  // "workspaceId"
  std::string content;
};

// The reply of `file_read`.
struct FileReadResponse {
  bool exists = false;
  std::string content;
  bool truncated = false;
  friend bool operator==(const FileReadResponse&, const FileReadResponse&) = default;
};

}  // namespace velto::workspaces

// ---------------------------------------------------------------- field tables

template <>
struct velto::json::EnumDesc<velto::workspaces::WorkspaceKind> {
  static constexpr std::string_view name = "WorkspaceKind";
  static constexpr std::array<std::pair<velto::workspaces::WorkspaceKind, std::string_view>, 2> values{
      {{velto::workspaces::WorkspaceKind::Main, "main"}, {velto::workspaces::WorkspaceKind::Worktree, "worktree"}}};
};

template <>
struct velto::json::EnumDesc<velto::workspaces::FileScope> {
  static constexpr std::string_view name = "FileScope";
  static constexpr std::array<std::pair<velto::workspaces::FileScope, std::string_view>, 2> values{
      {{velto::workspaces::FileScope::Workspace, "workspace"}, {velto::workspaces::FileScope::Global, "global"}}};
};

template <>
struct velto::json::EnumDesc<velto::workspaces::FileKind> {
  static constexpr std::string_view name = "FileKind";
  static constexpr std::array<std::pair<velto::workspaces::FileKind, std::string_view>, 4> values{
      {{velto::workspaces::FileKind::Agents, "agents"},
       {velto::workspaces::FileKind::Claude, "claude"},
       {velto::workspaces::FileKind::Config, "config"},
       {velto::workspaces::FileKind::Auth, "auth"}}};
};

template <>
struct velto::json::RecordDesc<velto::workspaces::LaunchScriptEntry> {
  using R = velto::workspaces::LaunchScriptEntry;
  static constexpr std::string_view name = "LaunchScriptEntry";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::id>("id").required(), field<&R::script>("script").required(),
                                field<&R::icon>("icon").required(),
                                field<&R::label>("label").optional_defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::WorkspaceSettings> {
  using R = velto::workspaces::WorkspaceSettings;
  static constexpr std::string_view name = "WorkspaceSettings";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::sidebar_collapsed>("sidebarCollapsed").defaulted(),
        field<&R::visible_thread_root_count>("visibleThreadRootCount").optional_defaulted(),
        field<&R::sort_order>("sortOrder").optional_defaulted(),
        field<&R::group_id>("groupId").optional_defaulted(),
        field<&R::project_alias>("projectAlias").optional_defaulted(),
        field<&R::git_root>("gitRoot").optional_defaulted(),
        field<&R::codex_home>("codexHome").optional_defaulted(),
        field<&R::codex_args>("codexArgs").optional_defaulted(),
        field<&R::launch_script>("launchScript").optional_defaulted(),
        field<&R::launch_scripts>("launchScripts").optional_defaulted(),
        field<&R::worktree_setup_script>("worktreeSetupScript").optional_defaulted(),
        field<&R::engine_type>("engineType").optional_defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::WorktreeInfo> {
  using R = velto::workspaces::WorktreeInfo;
  static constexpr std::string_view name = "WorktreeInfo";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::branch>("branch").required(),
                                field<&R::base_ref>("baseRef").optional_defaulted(),
                                field<&R::base_commit>("baseCommit").optional_defaulted(),
                                field<&R::tracking>("tracking").optional_defaulted(),
                                field<&R::publish_error>("publishError").optional_defaulted(),
                                field<&R::publish_retry_command>("publishRetryCommand").optional_defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::WorkspaceEntry> {
  using R = velto::workspaces::WorkspaceEntry;
  static constexpr std::string_view name = "WorkspaceEntry";
  static const FieldList<R>& fields() {
    // `codex_bin` may be left out of an object but must be given (text or null)
    // in the array form; the fields after it take their defaults there.
    static const FieldList<R> f{field<&R::id>("id").required(),
                                field<&R::name>("name").required(),
                                field<&R::path>("path").required(),
                                field<&R::codex_bin>("codex_bin").optional(),
                                field<&R::kind>("kind").defaulted(),
                                field<&R::parent_id>("parentId").optional_defaulted(),
                                field<&R::worktree>("worktree").optional_defaulted(),
                                field<&R::settings>("settings").defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::WorkspaceInfo> {
  using R = velto::workspaces::WorkspaceInfo;
  static constexpr std::string_view name = "WorkspaceInfo";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::id>("id"),
                                field<&R::name>("name"),
                                field<&R::path>("path"),
                                field<&R::connected>("connected"),
                                field<&R::codex_bin>("codex_bin"),
                                field<&R::kind>("kind"),
                                field<&R::parent_id>("parentId"),
                                field<&R::worktree>("worktree"),
                                field<&R::settings>("settings")};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::FileReadRequest> {
  using R = velto::workspaces::FileReadRequest;
  static constexpr std::string_view name = "FileReadRequest";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::scope>("scope").required(), field<&R::kind>("kind").required(),
                                field<&R::workspace_id>("workspaceId").optional()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::FileWriteRequest> {
  using R = velto::workspaces::FileWriteRequest;
  static constexpr std::string_view name = "FileWriteRequest";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::scope>("scope").required(), field<&R::kind>("kind").required(),
                                field<&R::workspace_id>("workspaceId").optional(),
                                field<&R::content>("content").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::workspaces::FileReadResponse> {
  using R = velto::workspaces::FileReadResponse;
  static constexpr std::string_view name = "FileReadResponse";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::exists>("exists"), field<&R::content>("content"),
                                field<&R::truncated>("truncated")};
    return f;
  }
};

namespace velto::workspaces {

// ---------------------------------------------------------------- workspaces.json

// Decodes the text of `workspaces.json` (an array of entries, in file order).
Result<std::vector<WorkspaceEntry>> decode_workspace_entries(std::string_view text);
// The written form of `workspaces.json`: pretty, declared key order, "[]" when empty.
std::string encode_workspace_entries(const std::vector<WorkspaceEntry>& entries);

// The stored list in file order: a missing file gives an empty list; unreadable
// or undecodable text gives the reader's or decoder's error text.
Result<std::vector<WorkspaceEntry>> read_workspace_entries(const std::filesystem::path& path);
// Reads `workspaces.json` into the map, collapsing duplicate default workspaces
// and main workspaces that share a folder (the file is rewritten when anything
// was collapsed). Start-up only; takes no lock of the map.
Result<WorkspaceMap> read_workspaces(const std::filesystem::path& path);
// Stores the list exactly, in the given order, under the storage lock. Callers
// hold the workspace map's lock across the call, so that an older list never
// overwrites a newer one.
Status write_workspaces(const std::filesystem::path& path, const std::vector<WorkspaceEntry>& entries);
// Merges the entries into the stored list under the storage lock (same id:
// replaced in place; new ids appended in the given order) and answers the list
// as written.
Result<std::vector<WorkspaceEntry>> upsert_workspaces(const std::filesystem::path& path,
                                                      const std::vector<WorkspaceEntry>& entries);

// Writes the whole map (on the blocking pool). Call it with the workspace map's
// lock held and keep holding it until this completes: whole-list writes are then
// ordered like the changes of the map, and an older list never overwrites a newer one.
awaitable<Status> persist_workspace_map(std::filesystem::path path, const WorkspaceMap& map);

// The comparison form of a folder path: trimmed, "\" turned into "/", then an
// absolute path in its stored form (stored_workspace_path: no "." or ".."
// component, no repeated or trailing "/"), a relative one with trailing "/"
// removed. Case is kept: Linux file names are case-sensitive.
std::string normalize_path_for_compare(std::string_view path);
// The rank (0 to 5) of the default workspace folder suffix the path ends in.
std::optional<int> is_default_workspace_path(std::string_view path);

// The clean-up that `read_workspaces` applies to a freshly read list; `changed`
// tells whether the list must be written back.
struct DedupeOutcome {
  std::vector<WorkspaceEntry> entries;
  bool changed = false;
};
DedupeOutcome dedupe_workspace_entries(std::vector<WorkspaceEntry> entries);

}  // namespace velto::workspaces
