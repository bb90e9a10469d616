// What the benchmarks share to run the daemon as a process and reach it: a
// start that waits for its "listening on" line, a stop, and a loopback
// connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::bench {

struct DaemonOptions {
  // Names the benchmark in what it prints when the daemon does not start.
  std::string who;
  std::filesystem::path data_dir;
  // HOME of the daemon; a shell that prints PATH at once is written as
  // `<shell_dir>/sh` (kept when it is there already) and given as SHELL.
  std::filesystem::path home;
  std::filesystem::path shell_dir;
  // More variables of the daemon's environment, set in this order.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables the daemon does not inherit (besides the token's, never passed).
  std::vector<std::string> unset;
  // Empty: "--insecure-no-auth".
  std::string token;
  // Empty: VELTO_BENCH_DAEMON when set (another build, for before-and-after
  // runs), else the daemon built beside the benchmarks.
  std::string exe;
};

struct DaemonProcess {
  pid_t pid = -1;
  uint16_t port = 0;
};

// The daemon started on 127.0.0.1 with a free port, its stderr drained from
// then on; nothing (and a line on stderr) when it does not start.
std::optional<DaemonProcess> start_daemon(const DaemonOptions& options);

// Kills the daemon and waits for it.
void stop_daemon(const DaemonProcess& daemon);

// A blocking connection to 127.0.0.1:`port`; -1 when it fails.
int connect_loopback(uint16_t port, bool nodelay = true);

}  // namespace velto::bench
