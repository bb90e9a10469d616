/*
 * Runs the daemon as a child process and opens loopback connections to it. Starting forks and
 * execs the binary with its stderr on a pipe, and the parent reads that pipe until the line with
 * the chosen port arrives. The returned pid and port are the only link to the child: the port goes
 * to the connect call, the pid to the stop call.
 */
#include "daemon_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace velto::bench {

namespace fs = std::filesystem;

std::optional<DaemonProcess> start_daemon(const DaemonOptions& o) {
  std::string exe = o.exe;
  if (exe.empty()) {
    const char* override_path = std::getenv("VELTO_BENCH_DAEMON");
    exe = override_path && *override_path ? override_path : VELTO_DAEMON_PATH;
  }
  if (!fs::exists(exe)) {
    std::fprintf(stderr, "%s: no daemon at %s\n", o.who.c_str(), exe.c_str());
    return std::nullopt;
  }
  // The daemon reads the login shell's PATH at start: a shell that prints it
  // at once instead of the caller's.
  const std::string shell = (o.shell_dir / "sh").string();
  if (!fs::exists(shell)) {
    std::ofstream(shell) << "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n";
    fs::permissions(shell, fs::perms::owner_all);
  }
  int err_pipe[2];
  if (pipe(err_pipe) != 0) {
    std::fprintf(stderr, "%s: pipe: %s\n", o.who.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  const std::string data = o.data_dir.string();
  DaemonProcess d;
  d.pid = fork();
  if (d.pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    setenv("SHELL", shell.c_str(), 1);
    setenv("HOME", o.home.c_str(), 1);
    for (const auto& [name, value] : o.env) setenv(name.c_str(), value.c_str(), 1);
    // Removals come after the additions, so a name in both lists ends up unset, and the token
    // variables below go last so that no entry can bring them back.
    for (const auto& name : o.unset) unsetenv(name.c_str());
    unsetenv("VELTO_DAEMON_TOKEN");
    unsetenv("TOVIX_DAEMON_TOKEN");
    if (o.token.empty())
      execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", "--data-dir", data.c_str(), "--insecure-no-auth",
            static_cast<char*>(nullptr));
    else
      execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", "--data-dir", data.c_str(), "--token",
            o.token.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. The child's pipe end closes with it, so the parent's read loop
    // ends and reports the failed start.
    _exit(127);
  }
  // While the parent held this end open, read would never report end of file for a daemon that
  // died early.
  close(err_pipe[1]);
  std::string text;
  char buf[512];
  const std::string marker = "listening on 127.0.0.1:";
  // The newline is awaited too, since a read may split the port: "40" then "123\n" must give
  // 40123, not 40.
  while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
    ssize_t r = read(err_pipe[0], buf, sizeof buf);
    if (r <= 0) {
      std::fprintf(stderr, "%s: daemon did not start: %s\n", o.who.c_str(), text.c_str());
      close(err_pipe[0]);
      kill(d.pid, SIGKILL);
      waitpid(d.pid, nullptr, 0);
      return std::nullopt;
    }
    text.append(buf, static_cast<size_t>(r));
  }
  d.port = static_cast<uint16_t>(std::stoi(text.substr(text.find(marker) + marker.size())));
  // Keep draining stderr so the daemon never blocks on it.
  std::thread([fd = err_pipe[0]] {
    char b[512];
    while (read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  return d;
}

void stop_daemon(const DaemonProcess& daemon) {
  // SIGKILL leaves the daemon no chance to clean up; the wait then reaps it so that no zombie
  // remains.
  kill(daemon.pid, SIGKILL);
  waitpid(daemon.pid, nullptr, 0);
}

int connect_loopback(uint16_t port, bool nodelay) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (nodelay) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace velto::bench
