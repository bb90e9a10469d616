/*
 * Finds the program to start and, once a child runs, turns its process id into a pidfd or an exit
 * status. The functions share no state: waitpid_blocking passes the raw wait status through
 * decode_wait_status, and each of the others stands alone.
 */
#include "platform/child_support.hpp"

#include "platform/environment.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace velto::platform {

Result<std::string> resolve_program_path(const Command& cmd, const EnvMap& env) {
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string path_value;
  // A PATH key in the command's map wins even when its value is empty; the daemon's own PATH is
  // read only when the key is absent.
  if (auto it = env.find("PATH"); it != env.end()) {
    path_value = it->second;
  } else {
    path_value = env_get("PATH").value_or("");
  }
  auto found = find_executable(cmd.program, path_value);
  if (!found) return err(std::string(kProgramNotFoundPrefix) + cmd.program);
  // A relative search-path folder was checked from the daemon's working
  // folder; run that very file, not one the child's folder may hold.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*found, ec);
  return ec ? found->string() : absolute.string();
}

int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

ExitStatus waitpid_blocking(int pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A successful wait reaps the child, so a second call for it normally fails with ECHILD and
  // gives a default ExitStatus.
  return r == pid ? decode_wait_status(st) : ExitStatus{};
}

}  // namespace velto::platform
