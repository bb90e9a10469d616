#pragma once
// Imports the search path from the user's login shell at start-up, so engine
// command lines installed through shell profiles are found.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace velto::daemon {

inline constexpr const char* kPathSyncFailedPrefix = "Failed to sync PATH from shell: ";

// Runs `$SHELL -lc` (else `/bin/sh -lc`) with a fixed command that prints PATH,
// with a 5 s limit, and returns the printed value.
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
// and child environments wait for it (at most a little longer than its limit).
void start_login_shell_path_import();

}  // namespace velto::daemon
