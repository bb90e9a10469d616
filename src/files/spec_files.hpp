#pragma once
// External spec folders: a folder anywhere on the machine, named by absolute
// path with every call, that holds an `openspec` tree (`changes`, `specs`).
// Clients address its files by paths that begin "openspec/".

#include "common/result.hpp"
#include "listing/listing_records.hpp"
#include "workspaces/workspace_entry.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::files {

inline constexpr std::string_view kSpecRootEmpty = "Spec root cannot be empty.";
inline constexpr std::string_view kSpecRootNotAbsolute = "Spec root must be an absolute path.";
inline constexpr std::string_view kSpecRootFailedResolve = "Failed to resolve custom spec root: ";
inline constexpr std::string_view kSpecRootNotDirectory = "Custom spec root is not a directory.";

inline constexpr std::string_view kSpecPathInvalid = "Invalid external spec path.";
inline constexpr std::string_view kSpecPathNotUnderOpenspec = "External spec path must be under openspec/.";
inline constexpr std::string_view kSpecFileFailedResolve = "Failed to resolve external spec file: ";
inline constexpr std::string_view kSpecFileInvalidPath = "Invalid external spec file path.";
inline constexpr std::string_view kSpecFileFailedMetadata = "Failed to read external spec file metadata: ";
inline constexpr std::string_view kSpecFileFailedOpen = "Failed to open external spec file: ";
inline constexpr std::string_view kSpecFileFailedRead = "Failed to read external spec file: ";
inline constexpr std::string_view kSpecFileLabel = "External spec file";
inline constexpr std::string_view kContentTooLarge = "File content exceeds maximum allowed size";
inline constexpr std::string_view kSpecWriteRootDirectly = "Cannot write to external spec root directory directly.";
inline constexpr std::string_view kSpecWriteGitDir = "Cannot write to .git directory";
inline constexpr std::string_view kSpecFailedCreateParent = "Failed to create external spec parent directory: ";
inline constexpr std::string_view kSpecFailedResolveRoot = "Failed to resolve external spec root: ";
inline constexpr std::string_view kSpecFailedResolveParent = "Failed to resolve external spec parent directory: ";
inline constexpr std::string_view kSpecWriteSymlink = "Cannot write to symlinked external spec file.";
inline constexpr std::string_view kSpecPathNotAFile = "External spec path is not a file.";
inline constexpr std::string_view kSpecFailedWrite = "Failed to write external spec file: ";

// Reads and writes of external files are capped at this many bytes.
inline constexpr uint64_t kExternalFileCap = 400'000;

// The folder that a spec root stands for. When `exists` is false, `path` is
// "<canonical spec root>/openspec", which does not exist yet.
struct ResolvedSpecFolder {
  std::filesystem::path path;
  bool exists = false;
};

// Decides which folder a spec root stands for: the root itself when its name
// is "openspec" (any ASCII case), else its `openspec` folder when there is
// one, else the root itself when it holds `changes` and `specs` folders, else
// its `openspec` folder to be created.
Result<ResolvedSpecFolder> resolve_external_spec_root(std::string_view spec_root);

// The file that a client's spec path ("openspec" or "openspec/...") names
// inside `spec_folder`.
Result<std::filesystem::path> resolve_external_spec_path(const std::filesystem::path& spec_folder,
                                                         std::string_view relative);

// Reads a spec file as text (at most 400,000 bytes). A missing file, a folder,
// a link and a spec tree that does not exist yet all answer `exists` false.
// Blocking.
Result<workspaces::FileReadResponse> read_external_spec_file_capped(std::string_view spec_root,
                                                                    std::string_view relative);

// Writes a file of an external spec folder (creating it and its missing
// folders), refusing content over 400,000 bytes, that folder itself, `.git`
// folders, links and anything outside it. Blocking.
Status write_external_spec_file_checked(std::string_view spec_root, std::string_view relative,
                                        std::string_view content);

// Entry cap of an external spec tree listing.
inline constexpr uint64_t kSpecTreeEntryCap = 8'000;

// Time limit of an external spec tree listing.
inline constexpr std::chrono::milliseconds kSpecTreeTimeLimit{1200};

// Lists the whole spec tree: every path begins "openspec/". Blocking, bounded
// by its entry caps and the time limit.
Result<listing::WorkspaceListingResponse> scan_external_spec_tree(
    std::string_view spec_root, uint64_t entry_cap,
    std::chrono::steady_clock::duration time_limit = kSpecTreeTimeLimit);

}  // namespace velto::files
