#pragma once
// The clock tick of a file's change time. The file system stamps a change
// with its coarse clock, so two changes within one tick can leave the same
// size, times and inode behind: a result read from a file whose last change
// lies in the current tick may be overtaken by a change that no stamp shows.
// Once the clock has moved past the change, any later change gets a later
// change time. Readers that remember what they read therefore wait for the
// tick to pass before they take the stamp they remember a result by.

#include <time.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace velto::platform {

inline int64_t coarse_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether a change stamped `ctime_ns` lies in an earlier tick than now.
inline bool change_tick_past(int64_t ctime_ns) { return ctime_ns < coarse_clock_ns(); }

// Waits (for a few ticks at most) until the clock has passed `ctime_ns`;
// false when it has not by then. A change time further ahead of the clock
// (a file server whose clock runs ahead) is not waited for at all.
inline bool wait_change_tick_past(int64_t ctime_ns) {
  constexpr int64_t kMaxWaitNs = 30'000'000;
  if (ctime_ns - coarse_clock_ns() >= kMaxWaitNs) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kMaxWaitNs);
  while (!change_tick_past(ctime_ns)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace velto::platform
