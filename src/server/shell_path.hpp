#pragma once
// Imports the search path from the user's login shell at start-up, so engine
// command lines installed through shell profiles are found.

#include "common/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::daemon {

inline constexpr const char* kPathSyncFailedPrefix = "Failed to sync PATH from shell: ";
// What the login shell may print: past it the shell is ended and the import fails.
inline constexpr std::size_t kLoginShellOutputCap = std::size_t{4} << 20;

// Runs `$SHELL -lc` (else `/bin/sh -lc`) with a fixed command that prints PATH,
// with a 5 s limit and a cap on what it prints (kLoginShellOutputCap), and
// returns the printed value.
Result<std::string> read_login_shell_path();

// The PATH value in the shell's output: the text between the markers when
// present, else the last non-empty line, trimmed.
Result<std::string> extract_shell_path(std::string_view output);

// The search path the daemon runs with: the login shell's entries first, then
// the entries of the inherited PATH that the shell's value lacks (in their
// order), so programs on the PATH the daemon was started with stay reachable.
// Empty entries are dropped; each entry appears once.
std::string merge_login_shell_path(std::string_view login, std::string_view inherited);

// read_login_shell_path, then setenv("PATH") to its merge with the inherited
// PATH. On failure writes the failure line to stderr and leaves PATH as it was.
void import_login_shell_path();

// import_login_shell_path on a thread of its own; until it is done, reads of PATH
// and child environments off the runtime thread wait for it (at most a little
// longer than its limit), and requests wait for it asynchronously. Until then a
// SIGTERM, SIGINT or SIGHUP ends the shell's process group before the daemon
// ends by that signal.
void start_login_shell_path_import();

// Ends the login shell's process group when the import still runs (and any
// shell it would start from now on): the daemon calls it on its way out, so no
// login shell outlives it. Waits for a start of the shell under way (a moment).
void end_login_shell_now();

}  // namespace velto::daemon
