#pragma once
// Files in the agents' skill folders, named by absolute path: admitted only
// when their canonical form lies inside one of the allowed roots of the
// workspace.

#include "common/result.hpp"
#include "files/records.hpp"
#include "listing/listing_records.hpp"
#include "workspaces/workspace_entry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::files {

inline constexpr std::string_view kWorkspaceNotFoundPrefix = "Workspace not found: ";
inline constexpr std::string_view kInvalidDirectoryPath = "Invalid directory path.";
inline constexpr std::string_view kNotWithinAllowed = "Path is not within allowed directories.";
inline constexpr std::string_view kPathIsNotAPrefix = "Path is not a ";
inline constexpr std::string_view kFailedWriteFile = "Failed to write file: ";
inline constexpr std::string_view kFailedReadDirectory = "Failed to read directory: ";

// Entry cap of the external folder listing.
inline constexpr uint64_t kExternalChildrenCap = 2'000;

// Turns custom skill folder texts (the settings' custom skill directories, a
// skills request's custom roots) into folders, in order: each text expanded
// with platform::expand_home_path (blank ones, and home forms without a
// `home`, are dropped); a path whose text equals an earlier one is dropped.
// An entry that comes out relative, as "/" or as `home` itself (compared as
// written: "." and ".." components and a trailing "/" count for nothing) is
// dropped too, as is one that holds a NUL byte: it would open the working
// folder, the whole disk or the whole home folder to the absolute file
// commands.
// The one resolver of custom skill roots: the skill list and the absolute
// file commands both use it.
std::vector<std::filesystem::path> resolve_custom_skill_roots(const std::vector<std::string>& directories,
                                                              const std::optional<std::filesystem::path>& home);

// The folders that the absolute file commands may reach for one workspace,
// sorted by path and free of repeats: the daemon's own skills folder for the
// workspace, the workspace's `.claude`, `.codex`, `.gemini` and `.agents`
// skill folders, the user's global ones (when `home` is known), the Codex
// home's `skills` (when one is known) and the custom roots. Fails with
// "Workspace not found: <id>". Roots need not exist.
Result<std::vector<std::filesystem::path>> external_file_allowed_roots(
    const std::filesystem::path& data_dir, const workspaces::WorkspaceMap& workspaces, std::string_view workspace_id,
    const std::vector<std::filesystem::path>& custom_roots, const std::optional<std::filesystem::path>& home);

enum class AdmitKind { File, Directory };

// A path admitted inside an allowed root: its canonical form and the
// canonical root that contains it.
struct AdmittedPath {
  std::filesystem::path path;
  std::filesystem::path root;
};

// Admits `path` (absolute; trimmed first) when its canonical form lies inside
// one of `roots` (roots that cannot be resolved are passed over) and is of the
// wanted kind. Errors: `invalid_message` for an empty or relative path,
// "Failed to open file: <os>", "Failed to read file metadata: <os>",
// "Path is not a file." / "Path is not a directory.",
// "Path is not within allowed directories.".
Result<AdmittedPath> ensure_path_within_allowed_roots(std::string_view path,
                                                      const std::vector<std::filesystem::path>& roots,
                                                      AdmitKind kind, std::string_view invalid_message);

// Reads an admitted file as text (at most 400,000 bytes). Blocking.
Result<WorkspaceFileContent> read_external_absolute_file_capped(std::string_view path,
                                                                const std::vector<std::filesystem::path>& roots);

// Replaces the whole content of an existing admitted file (at most 400,000
// bytes); never creates a file or folder. Blocking.
Status write_external_absolute_file_capped(std::string_view path, const std::vector<std::filesystem::path>& roots,
                                           std::string_view content);

// Lists the direct children of an admitted folder by absolute path (at most
// `cap` entries, 8 x cap read within 1.2 s). Blocking.
Result<listing::WorkspaceListingResponse> list_external_directory_children(
    std::string_view path, const std::vector<std::filesystem::path>& roots, uint64_t cap);

}  // namespace velto::files
