#pragma once
// Imports the search path from the user's login shell at start-up, so engine
// command lines installed through shell profiles are found.

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::daemon {

inline constexpr const char* kPathSyncFailedPrefix = "Failed to sync PATH from shell: ";
// The line naming the entries left out of the imported PATH, and the failure
// texts of an answer that cannot be a search path.
inline constexpr const char* kLeftOutOfPathPrefix = "PATH from shell: left out entries that are not absolute folders: ";
inline constexpr std::string_view kPathHoldsNul = "login shell printed a PATH holding NUL";
inline constexpr std::string_view kNoAbsoluteFolder = "login shell printed no absolute folder in PATH (left out: ";
// What the login shell may print: past it the shell is ended and the import fails.
inline constexpr std::size_t kLoginShellOutputCap = std::size_t{4} << 20;

// Runs `$SHELL -lc` (else `/bin/sh -lc`) with a fixed command that prints PATH,
// with a 5 s limit and a cap on what it prints (kLoginShellOutputCap), and
// returns the printed value.
Result<std::string> read_login_shell_path();

// The PATH value in the shell's output: the text between the markers when
// present, else the last non-empty line (a shell that ignores its command),
// trimmed. A value holding NUL is refused.
Result<std::string> extract_shell_path(std::string_view output);

// The search path the daemon runs with: the login shell's entries first, then
// the entries of the inherited PATH that the shell's value lacks (in their
// order), so programs on the PATH the daemon was started with stay reachable.
// Only absolute folders are kept: a relative entry (a profile's banner line
// read as a path, "./bin") would be looked up from whatever folder a child
// runs in, and is listed in `left_out` instead (in order, each once). Empty
// entries are dropped; each entry appears once.
struct MergedSearchPath {
  std::string path;
  std::vector<std::string> left_out;
  bool from_login = false;  // whether the shell gave any folder that was kept
};
MergedSearchPath merge_login_shell_path(std::string_view login, std::string_view inherited);

// read_login_shell_path, then setenv("PATH") to its merge with `inherited`
// (the PATH the daemon was started with), with one line naming the entries left out. On failure (also when the
// shell gave no absolute folder) writes the failure line to stderr and keeps
// the inherited PATH without its relative entries (named in a line of their
// own); nothing is written or changed when the daemon ended the shell itself
// on its way out.
void import_login_shell_path(const std::string& inherited);

// Drops the relative entries of the inherited PATH at once, then runs
// import_login_shell_path on a thread of its own; until it is done, reads of PATH
// and child environments off the runtime thread wait for it (at most a little
// longer than its limit), and requests wait for it asynchronously. The shell
// is started as one of the daemon's children: a signal that ends the daemon
// ends the shell's process group with theirs.
void start_login_shell_path_import();

// Ends the login shell's process group when the import still runs (and any
// shell it would start from now on): the daemon calls it on its way out, so no
// login shell outlives it. Waits for a start of the shell under way and for
// the import to return (moments).
void end_login_shell_now();

// Lists the login shell, while it runs, in the child recorder installed since
// it started (platform/child_record.hpp), so that a start after a crash ends
// it; its record goes once its process group has been ended. The import
// itself ends the group as soon as it has its answer or gives up.
void record_login_shell();

}  // namespace velto::daemon
