#pragma once
// Waiting for a test client's socket or pipe with a deadline that a signal
// cannot cut short. A daemon served inside the test process starts children,
// and their SIGCHLD may land on the thread that waits: a wait that took the
// interruption for an answer (or a read with SO_RCVTIMEO, which the kernel
// never restarts) would report a failure the daemon never made.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velto::testing {

// Whether `events` came on `fd` within `limit`; an interrupted wait goes on
// for the time that is left.
inline bool poll_ready(int fd, short events, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

}  // namespace velto::testing
