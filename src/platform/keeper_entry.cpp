#include "platform/keeper_entry.hpp"

#include "platform/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto::platform {

namespace {

void send_keeper_message(std::uint32_t kind, std::uint32_t value) {
  const std::uint32_t message[2] = {kind, value};
  ssize_t r;
  do {
    r = ::write(kKeeperStatusFd, message, sizeof message);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

bool is_keeper_call(int argc, char** argv) {
  return argc >= 4 && argv[1] != nullptr && std::strcmp(argv[1], kKeeperFlag.data()) == 0;
}

[[noreturn]] void run_keeper(char** argv, char** envp) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)::fcntl(kKeeperStartFd, F_SETFD, FD_CLOEXEC);
  const pid_t child = ::fork();
  if (child < 0) {
    const std::uint32_t e = static_cast<std::uint32_t>(errno);
    (void)!::write(kKeeperStartFd, &e, sizeof e);
    ::_exit(127);
  }
  if (child == 0) {
    (void)::setpgid(0, 0);
    ::close(kKeeperStatusFd);
    ::execve(argv[2], argv + 3, envp);
    const std::uint32_t e = static_cast<std::uint32_t>(errno);
    (void)!::write(kKeeperStartFd, &e, sizeof e);
    ::_exit(127);
  }
  // Set from both sides, so the group is the child's own by the time the
  // daemon hears of it.
  (void)::setpgid(child, child);
  ::close(kKeeperStartFd);
  send_keeper_message(kKeeperChildPid, static_cast<std::uint32_t>(child));
  // The command's streams are its own: the keeper holds none of them open.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    if (r == child) {
      send_keeper_message(kKeeperChildStatus, static_cast<std::uint32_t>(status));
      ::close(kKeeperStatusFd);
    }
  }
  ::_exit(0);
}

}  // namespace velto::platform
