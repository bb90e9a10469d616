#pragma once
// Workspace folder and worktree helpers: where worktree folders live and how
// they are named, the worktree setup marker and status, creating a workspace
// folder on request, the display name of a workspace, and the fixed error
// texts of the worktree commands.

#include "common/result.hpp"
#include "json/record.hpp"
#include "workspaces/workspace_entry.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::workspaces {

namespace fs = std::filesystem;

inline constexpr std::string_view kWorktreesFolder = "worktrees";
inline constexpr std::string_view kWorktreeSetupFolder = "worktree-setup";

inline constexpr std::string_view kNoFreeWorktreePath = "Failed to find an available worktree path under ";
inline constexpr std::string_view kCreateWorkspaceFolderFailed = "Failed to create workspace folder: ";
inline constexpr std::string_view kWorkspacePathNotFolder = "Workspace path exists but is not a folder.";
// A relative path would land below the daemon's own working folder: it is
// refused before anything is created.
inline constexpr std::string_view kWorkspaceFolderNotAbsolute =
    "Failed to create workspace folder: Path must be absolute.";
// A workspace is stored under an absolute folder only.
inline constexpr std::string_view kWorkspacePathNotAbsolute = "Path must be absolute.";
inline constexpr std::string_view kWorktreeParentNotFound = "worktree parent not found";
inline constexpr std::string_view kWorktreeMetadataMissing = "worktree metadata missing";
inline constexpr std::string_view kCreateWorktreeDirFailed = "Failed to create worktree directory: ";
inline constexpr std::string_view kRemoveWorktreeFolderFailed = "Failed to remove worktree folder: ";
inline constexpr std::string_view kRemoveOutsideWorktreeRoot = "Refusing to remove a folder outside the worktree root: ";
inline constexpr std::string_view kNotAWorktreeWorkspace = "Not a worktree workspace.";
inline constexpr std::string_view kPrepareMarkerFolderFailed = "Failed to prepare worktree marker directory: ";
inline constexpr std::string_view kWriteMarkerFailed = "Failed to write worktree setup marker: ";

// A branch made into a folder name: every character but ASCII letters, digits,
// "-", "." and "_" becomes one "-"; "-" trimmed from both ends; "worktree" when
// nothing is left.
std::string worktree_folder_name(std::string_view branch);

// `<data dir>/worktrees`, and `<data dir>/worktrees/<parent id>`.
fs::path worktree_root(const fs::path& data_dir);
fs::path worktree_base_folder(const fs::path& data_dir, std::string_view parent_id);

// The first free folder among base/name, base/name-2 … base/name-999.
Result<fs::path> allocate_worktree_path(const fs::path& base, std::string_view name);
// As above, but the worktree's own current folder also counts as free.
Result<fs::path> allocate_renamed_worktree_path(const fs::path& base, std::string_view name, const fs::path& current);

// `<data dir>/worktree-setup/<workspace id>.ran`.
fs::path worktree_setup_marker_path(const fs::path& data_dir, std::string_view workspace_id);
// Creates the marker (and its folder, 0700) holding "ran_at=<seconds>\n", or
// replaces it; the file is 0600. An id that holds "/" (or NUL) cannot name a
// marker inside the folder and is refused.
Status write_worktree_setup_marker(const fs::path& data_dir, std::string_view workspace_id);

struct WorktreeSetupStatus {
  bool should_run = false;            // "shouldRun"
  std::optional<std::string> script;  // "script"
};
// The setup status of a workspace: `script` is its worktreeSetupScript when that
// is not blank; `shouldRun` when it is a worktree with a script whose marker is absent.
WorktreeSetupStatus worktree_setup_status_for(const WorkspaceEntry& entry, const fs::path& data_dir);

// "Failed to create workspace folder: " with the system's text for an invalid
// argument: the answer to an empty path or one that holds a NUL byte.
std::string workspace_folder_path_invalid_text();

// Makes sure `path` is a folder, creating it with its parents when nothing is
// there. The path must be absolute and free of NUL bytes.
Status ensure_workspace_folder(std::string_view path);
// True when `path` names an existing folder (links followed); never fails.
bool is_workspace_folder(std::string_view path);

// The path a workspace is stored under: absolute, without "." or ".."
// components, repeated "/" or a trailing "/" (a lone "/" stays), so that one
// folder has one spelling. ".." is resolved on the text, links are not
// followed. A relative path is refused with "Path must be absolute.".
Result<std::string> stored_workspace_path(std::string_view path);

// "velto" when the name or the folder's last component is "velto" or "pravelin"
// in any ASCII case, else the name unchanged.
std::string default_workspace_display_name(std::string_view name, std::string_view path);

Result<WorkspaceEntry> require_worktree_parent(const std::optional<WorkspaceEntry>& parent);
Result<std::string> require_worktree_metadata(const std::optional<std::string>& branch);
Status worktree_directory_error(const std::error_code& ec);

// Removes a worktree folder with everything below it, but only when it lies
// inside the daemon's worktree root (`<data dir>/worktrees`), never on the
// strength of a stored path alone. A missing folder is a failure.
Status remove_worktree_folder(const fs::path& data_dir, const fs::path& folder);

}  // namespace velto::workspaces

template <>
struct velto::json::RecordDesc<velto::workspaces::WorktreeSetupStatus> {
  using R = velto::workspaces::WorktreeSetupStatus;
  static constexpr std::string_view name = "WorktreeSetupStatus";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::should_run>("shouldRun"), field<&R::script>("script")};
    return f;
  }
};
