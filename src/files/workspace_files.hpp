#pragma once
// Bounded reads of one file inside a workspace folder, as text.

#include "common/result.hpp"
#include "files/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::files {

inline constexpr uint64_t kWorkspaceFileReadCap = 400'000;
inline constexpr uint64_t kWorkspaceFilePreviewCap = 4'194'304;

inline constexpr std::string_view kFilePathEmpty = "File path cannot be empty.";
inline constexpr std::string_view kFilePathInvalid = "Invalid file path.";
inline constexpr std::string_view kCannotAccessGit = "Cannot access .git directory.";
inline constexpr std::string_view kFailedResolveWorkspaceRoot = "Failed to resolve workspace root: ";
inline constexpr std::string_view kFailedOpenFile = "Failed to open file: ";
inline constexpr std::string_view kInvalidFilePathNoPeriod = "Invalid file path";
inline constexpr std::string_view kFailedReadFileMetadata = "Failed to read file metadata: ";
inline constexpr std::string_view kPathIsNotAFile = "Path is not a file";
inline constexpr std::string_view kFailedReadFile = "Failed to read file: ";
inline constexpr std::string_view kFileLabel = "File";
inline constexpr std::string_view kReadWorkspaceFileTask = "read_workspace_file";

// Normalises a client's path relative to a workspace: trimmed of white space,
// "\" turned into "/", leading and trailing "/" removed. Refuses the empty
// result (`empty_message`), a drive-letter prefix, a leading "." piece and any
// ".." piece (`invalid_message`), and a path into the `.git` folder
// ("Cannot access .git directory.").
Result<std::string> resolve_workspace_relative_path(std::string_view path, std::string_view empty_message,
                                                    std::string_view invalid_message);

// Reads at most `cap` bytes of the file `relative_path` inside `workspace_root`
// and decodes them as text; `truncated` tells that the file holds more.
// Blocking.
Result<WorkspaceFileContent> read_workspace_file_capped(const std::string& workspace_root,
                                                        std::string_view relative_path, uint64_t cap);

}  // namespace velto::files
