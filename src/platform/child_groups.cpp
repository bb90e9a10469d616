#include "platform/child_groups.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace velto::platform {

namespace {

// Lock-free, so that a signal handler can read it: one slot per running
// child, holding its group id (0: free).
constexpr int kChildGroupSlots = 4096;
std::atomic<int> g_child_groups[kChildGroupSlots];
std::atomic<int> g_next_slot{0};
std::atomic<bool> g_list_full_reported{false};

std::atomic<bool> g_leaving{false};
std::atomic<int> g_leaving_signal{0};
std::atomic<int> g_starts_under_way{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kLeavingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long the way out of `main` waits for starts under way.
constexpr std::chrono::milliseconds kStartsWait{2000};

bool is_fatal_signal(int sig) {
  for (int s : kFatalSignals)
    if (s == sig) return true;
  return false;
}

// The signal's default action, now: the daemon ends by it as it would have
// without the handler. Async-signal-safe.
void leave_by_signal(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // To the process, not this thread: a worker thread that blocks every
  // signal would otherwise keep it pending for good.
  ::kill(::getpid(), sig);
}

extern "C" void end_child_groups_on_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  g_leaving_signal.compare_exchange_strong(none, sig);
  g_leaving.store(true);
  // A start under way finishes first: the last one to finish ends the groups
  // (its own included) and sends the signal again. A fault cannot wait.
  if (is_fatal_signal(sig) || g_starts_under_way.load() == 0) {
    end_child_groups();
    leave_by_signal(sig);
  }
  errno = saved_errno;
}

void install_on(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = end_child_groups_on_signal;
  ::sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int list_child_group(int pgid) {
  if (pgid <= 1) return 0;
  const int first = g_next_slot.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < kChildGroupSlots; ++i) {
    const int slot = static_cast<int>((static_cast<unsigned>(first) + static_cast<unsigned>(i)) % kChildGroupSlots);
    int expected = 0;
    if (g_child_groups[slot].compare_exchange_strong(expected, pgid)) return slot + 1;
  }
  if (!g_list_full_reported.exchange(true)) {
    std::fprintf(stderr, "[children] more than %d children at once: process group %d is not ended on exit\n",
                 kChildGroupSlots, pgid);
  }
  return 0;
}

void unlist_child_group(int listed) {
  if (listed <= 0 || listed > kChildGroupSlots) return;
  g_child_groups[listed - 1].store(0);
}

void end_child_groups() noexcept {
  const pid_t own_group = ::getpgrp();
  for (auto& slot : g_child_groups) {
    const int pgid = slot.load();
    if (pgid > 1 && pgid != own_group) ::killpg(pgid, SIGKILL);
  }
}

bool daemon_leaving() noexcept { return g_leaving.load(); }

void end_child_groups_on_leaving_signals() {
  for (int sig : kLeavingSignals) install_on(sig);
  for (int sig : kFatalSignals) install_on(sig);
}

void end_child_groups_at_exit() {
  g_leaving.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kStartsWait;
  while (g_starts_under_way.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  end_child_groups();
}

ChildStartGuard::ChildStartGuard() noexcept {
  g_starts_under_way.fetch_add(1);
  allowed_ = !g_leaving.load();
}

ChildStartGuard::~ChildStartGuard() {
  const bool last = g_starts_under_way.fetch_sub(1) == 1;
  if (!g_leaving.load()) return;
  // The daemon began to leave while this start was under way: what it
  // started is listed by now and goes with the rest.
  end_child_groups();
  if (!last) return;
  if (const int sig = g_leaving_signal.load()) leave_by_signal(sig);
}

}  // namespace velto::platform
