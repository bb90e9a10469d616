#pragma once
// Containment checks for paths that come from clients. Every check works on
// canonical paths: the real path of the deepest ancestor that exists, joined
// with the components below it that do not exist yet. Containment compares whole
// components, so "/a/bc" is not inside "/a/b". The drive-letter rule ("C:/x" is
// refused) applies on every platform.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace velto::workspaces {

namespace fs = std::filesystem;

// The canonical form of `p`, which need not exist: the real path of its deepest
// existing ancestor (links and "." / ".." resolved by the system) joined with the
// remaining components. A remaining component of ".." fails: below the existing
// part nothing can be resolved, and it could only walk back out. A relative `p`
// is taken from the working directory. Errors carry the system's text.
Result<fs::path> canonical_through_existing(const fs::path& p);

// True when `inner` is `root` or lies below it, comparing whole components.
// Both must be canonical (absolute, no "." / ".." components).
bool path_is_within(const fs::path& root, const fs::path& inner);

// True when the normalised relative path (separators "/", no leading or trailing
// "/") addresses the `.git` folder or anything below it: it is ".git", starts
// with ".git/", contains "/.git/" or ends with "/.git". A component that reads
// ".git" once trailing blanks and dots are removed counts too, since some file
// systems drop them.
bool addresses_git_dir(std::string_view normalised);

// The reasons a client's relative path is refused.
enum class RelativePathProblem { None, Empty, Invalid, GitDir };

// Normalises a client's relative path: trims Unicode white space, turns "\" into
// "/" and drops every leading and trailing "/" (so "\\server\x" is "server/x",
// relative like any other). Refuses an empty result, a drive-letter first
// component ("C:", "c:x"), a leading "." component, any ".." component, the
// `.git` folder, and (as invalid, before anything else) a NUL byte anywhere. Repeated "/" and inner "." components are kept in the text (they
// name nothing when the path is resolved): the result is the client's path as
// sent, minus the surrounding blanks and separators.
struct NormalisedRelativePath {
  RelativePathProblem problem = RelativePathProblem::None;
  std::string path;  // when problem is None
};
NormalisedRelativePath normalise_relative_path(std::string_view text);

// Resolves a client's relative path inside `root`: the text rules above, then
// the canonical root and the canonical target (through links, also for parts
// that do not exist yet), which must lie within the root. Error texts:
inline constexpr std::string_view kPathEmpty = "Path cannot be empty.";
inline constexpr std::string_view kPathInvalid = "Invalid path.";
inline constexpr std::string_view kPathGitDir = "Cannot access .git directory.";
inline constexpr std::string_view kPathOutsideRoot = "Path is outside the workspace.";
inline constexpr std::string_view kResolveRootFailed = "Failed to resolve workspace root: ";
inline constexpr std::string_view kResolvePathFailed = "Failed to resolve path: ";
Result<fs::path> resolve_contained_path(const fs::path& root, std::string_view relative);

// The system's text for an error code (the message without any prefix).
std::string system_error_text(const std::error_code& ec);

}  // namespace velto::workspaces
