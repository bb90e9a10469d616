#pragma once
// Small pieces that starting a child on pipes and starting one on a terminal
// share: finding the program, the pidfd that tells when it ends, and its
// wait status.

#include "common/result.hpp"
#include "platform/process.hpp"

#include <string>

namespace velto::platform {

// The path of the program to run: as given when it names a folder, else the
// first match on the command's PATH (the daemon's when the command sets
// none), made absolute so that a relative search folder is not looked up
// again from the child's working folder.
Result<std::string> resolve_program_path(const Command& cmd, const EnvMap& env);

// A close-on-exec pidfd of the process, or -1 where the system has none.
int open_pidfd(int pid);

// Exit code or signal of a waitpid status.
ExitStatus decode_wait_status(int st);

// Waits (retrying on EINTR) until the child ends; no code when it cannot be
// waited on.
ExitStatus waitpid_blocking(int pid);

}  // namespace velto::platform
