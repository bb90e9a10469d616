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

// read_login_shell_path, then setenv("PATH"). On failure writes the failure
// line to stderr and leaves PATH as it was.
void import_login_shell_path();

}  // namespace velto::daemon
