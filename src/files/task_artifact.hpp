#pragma once
// The tail of a task output artifact: a file that an engine turn wrote, read
// by absolute path inside the workspace folder or the system temporary folder.

#include "common/result.hpp"
#include "files/records.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::files {

inline constexpr uint64_t kTaskArtifactTailBytes = 16'000;

inline constexpr std::string_view kArtifactPathNotAbsolute = "Task output artifact path must be absolute.";
inline constexpr std::string_view kArtifactFailedResolve = "Failed to resolve task output artifact: ";
inline constexpr std::string_view kArtifactFailedMetadata = "Failed to read task output artifact metadata: ";
inline constexpr std::string_view kArtifactNotAFile = "Task output artifact is not a file.";
inline constexpr std::string_view kArtifactOutsideAllowed = "Task output artifact is outside allowed directories.";
inline constexpr std::string_view kArtifactFailedOpen = "Failed to open task output artifact: ";
inline constexpr std::string_view kArtifactFailedSeek = "Failed to seek task output artifact: ";
inline constexpr std::string_view kArtifactFailedRead = "Failed to read task output artifact: ";
inline constexpr std::string_view kArtifactLabel = "Task output artifact";

// Reads the last 16,000 bytes of the artifact at `path` (absolute) as text,
// with the file's full size. A path without a file system entry answers
// `exists` false. `temp_folder` is the system temporary folder, the second
// allowed folder besides `workspace_folder`. Blocking.
Result<TaskOutputArtifactContent> read_task_output_artifact_tail(const std::string& workspace_folder,
                                                                 std::string_view path,
                                                                 const std::filesystem::path& temp_folder);

}  // namespace velto::files
