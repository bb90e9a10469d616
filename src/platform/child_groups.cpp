#include "platform/child_groups.hpp"

#include "platform/child_record.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/process_mark.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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
// The write end of the pipe that wakes the stop thread (-1: no stop thread),
// whether a stop has begun, and whether the children's trees have been ended
// (a start that finishes later ends its own group at once).
std::atomic<int> g_stop_wake_fd{-1};
std::atomic<bool> g_stop_begun{false};
std::atomic<bool> g_trees_ended{false};
std::atomic<std::uint64_t> g_start_waits{0};
// The StopReportHolds held, and the wait for the clients' connections.
std::atomic<int> g_report_holds{0};
struct DeliveryWaitSlot {
  std::mutex mu;
  std::shared_ptr<const StopDeliveryWait> wait;
};
DeliveryWaitSlot& delivery_wait_slot() {
  static auto* slot = new DeliveryWaitSlot;  // never destroyed: the stop thread may outlive main
  return *slot;
}
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kLeavingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long the way out of `main` waits for starts under way; a stop by
// signal waits longer, since it has no caller waiting on it.
constexpr std::chrono::milliseconds kStartsWait{2000};
constexpr std::chrono::milliseconds kStopStartsWait{10000};
// How long the way out waits for the ended trees' members to go, and how long
// a stop by signal then waits at most for the children's owners (whose waits
// see the ends at once) to tell the clients of their turns' end: far more
// than that takes, which is no time at all unless a client does not read.
constexpr std::chrono::milliseconds kStopEndWait{2000};
constexpr std::chrono::milliseconds kStopReportWait{10000};
// The kind under which a process that left a child's group is recorded while
// a stop ends it.
constexpr const char* kLeftGroupKind = "left-group";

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

// In the build with the address checks: the leak check that an exit from
// `main` runs, here, since an end by signal skips it. A leak ends the daemon
// at once with the checks' exit code (or abort), which whoever stopped it
// sees instead of the signal. Not for a signal's handler: the check stops
// every other thread and walks the heap.
void check_leaks_before_leaving() {
#if defined(__SANITIZE_ADDRESS__)
  static const char line[] = "[children] checking for leaks before leaving\n";
  (void)!::write(STDERR_FILENO, line, sizeof line - 1);
  __lsan_do_leak_check();
#endif
}

extern "C" void end_child_groups_on_signal(int sig) {
  const int saved_errno = errno;
  int none = 0;
  g_leaving_signal.compare_exchange_strong(none, sig);
  g_leaving.store(true);
  const int wake = g_stop_wake_fd.load();
  if (is_fatal_signal(sig)) {
    // A fault cannot wait.
    end_child_groups();
    leave_by_signal(sig);
  } else if (wake >= 0) {
    // The stop thread ends the children's whole trees and then the daemon. A
    // later signal finds the handler still in place and the stop under way.
    if (!g_stop_begun.exchange(true)) {
      const char byte = 1;
      (void)!::write(wake, &byte, 1);
    }
  } else if (g_starts_under_way.load() == 0) {
    // A start under way finishes first: the last one to finish ends the
    // groups (its own included) and sends the signal again.
    end_child_groups();
    leave_by_signal(sig);
  }
  errno = saved_errno;
}

// The groups listed now.
std::vector<int> listed_groups() {
  std::vector<int> groups;
  const pid_t own_group = ::getpgrp();
  for (auto& slot : g_child_groups) {
    const int pgid = slot.load();
    if (pgid > 1 && pgid != own_group) groups.push_back(pgid);
  }
  return groups;
}

// Waits (at most `limit`) for the starts under way to finish.
void wait_for_starts_under_way(std::chrono::milliseconds limit) {
  if (g_starts_under_way.load() == 0) return;
  g_start_waits.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_starts_under_way.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Ends the whole tree of every listed child: its group and every descendant,
// also those that left the group, and every process that carries one of this
// daemon's marks (a command an engine left to init or started with a double
// fork). Those outside the listed groups are recorded in the engine-process
// ledger first, and forgotten once they are gone, so that what this could not
// end is ended by the next start. True when there was anything to end.
bool end_listed_child_trees() {
  const auto groups = listed_groups();
  TreeSeed seed;
  seed.groups = groups;
  seed.mark_prefix = own_mark_prefix();
  // What the children left to the daemon, marked or not.
  seed.own_children = true;
  auto tree = stop_process_tree(seed);
  std::vector<std::pair<int, std::uint64_t>> recorded;  // pid, record
  for (const auto& m : tree) {
    if (std::find(groups.begin(), groups.end(), m.process_group) != groups.end() || m.program.empty()) continue;
    // The member is stopped: its identity, as the walk read it, is the one
    // it keeps.
    RecordedChild child;
    child.pid = m.pid;
    child.process_group = m.process_group;
    child.session = m.session;
    child.start_ticks = m.start_ticks;
    child.started_at_ms = start_ticks_time_ms(m.start_ticks).value_or(0);
    child.executable = m.program;
    child.kind = kLeftGroupKind;
    child.mark = m.mark;
    if (const auto id = record_child(child)) recorded.emplace_back(m.pid, id);
  }
  for (int pgid : groups) end_stopped_tree(pgid, {});
  end_stopped_tree(0, tree);
  g_trees_ended.store(true);
  // Every member is gone (or a zombie its parent has yet to reap) before the
  // daemon goes on: a turn sees its child end at once.
  const auto deadline = std::chrono::steady_clock::now() + kStopEndWait;
  for (const auto& m : tree) {
    while (process_alive(m.pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (auto& [pid, id] : recorded) {
    if (!process_alive(pid)) forget_child(std::exchange(id, 0));
  }
  // What was left to the daemon and has ended is reaped (and forgotten).
  look_for_orphans();
  return !groups.empty() || !tree.empty();
}

// Waits, until `deadline`, for the children's owners to tell the clients of
// their end: every StopReportHold let go, then the clients written to.
void wait_for_stop_reports(std::chrono::steady_clock::time_point deadline) {
  while (g_report_holds.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (const int left = g_report_holds.load(); left > 0) {
    const std::string line = "[children] stopping: " + std::to_string(left) + " end(s) not reported within " +
                             std::to_string(kStopReportWait.count() / 1000) + " s\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  std::shared_ptr<const StopDeliveryWait> wait;
  {
    auto& slot = delivery_wait_slot();
    std::lock_guard lock(slot.mu);
    wait = slot.wait;
  }
  if (wait && *wait) (*wait)(deadline);
}

// The stop thread: woken by the first leaving signal, it ends every child's
// tree, waits for the children's owners to tell the clients of their end, and
// then ends the daemon by that signal.
void run_stop_thread(int wake_read) {
  char byte = 0;
  while (::read(wake_read, &byte, 1) < 0 && errno == EINTR) {
  }
  const int sig = g_leaving_signal.load();
  const std::string line = "[children] stopping on " + signal_name(sig) + ": ending every child's process tree\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  wait_for_starts_under_way(kStopStartsWait);
  const bool ended = end_listed_child_trees();
  if (ended || g_report_holds.load() > 0) wait_for_stop_reports(std::chrono::steady_clock::now() + kStopReportWait);
  end_child_groups();
  check_leaks_before_leaving();
  leave_by_signal(sig);
  // Every other thread blocks the signal (none should): leave all the same.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::_Exit(128 + sig);
}

// Starts the stop thread, with every signal blocked in it.
void start_stop_thread() {
  if (g_stop_wake_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([wake_read = fds[0]] { run_stop_thread(wake_read); }).detach();
    g_stop_wake_fd.store(fds[1]);
  } catch (const std::exception&) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
  start_stop_thread();
  for (int sig : kLeavingSignals) install_on(sig);
  for (int sig : kFatalSignals) install_on(sig);
}

void end_child_groups_at_exit() {
  g_leaving.store(true);
  wait_for_starts_under_way(kStartsWait);
  end_listed_child_trees();
  end_child_groups();
}

std::uint64_t child_start_waits() noexcept { return g_start_waits.load(); }

bool child_starts_under_way() noexcept { return g_starts_under_way.load() > 0; }

StopReportHold StopReportHold::take() noexcept {
  StopReportHold hold;
  hold.held_ = true;
  g_report_holds.fetch_add(1);
  return hold;
}

StopReportHold& StopReportHold::operator=(StopReportHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void StopReportHold::release() noexcept {
  if (std::exchange(held_, false)) g_report_holds.fetch_sub(1);
}

int stop_report_holds() noexcept { return g_report_holds.load(); }

void set_stop_delivery_wait(StopDeliveryWait wait) {
  auto installed = wait ? std::make_shared<const StopDeliveryWait>(std::move(wait)) : nullptr;
  auto& slot = delivery_wait_slot();
  std::lock_guard lock(slot.mu);
  slot.wait = std::move(installed);
}

ChildStartGuard::ChildStartGuard() noexcept {
  g_starts_under_way.fetch_add(1);
  allowed_ = !g_leaving.load();
}

ChildStartGuard::~ChildStartGuard() {
  const bool last = g_starts_under_way.fetch_sub(1) == 1;
  if (!g_leaving.load()) return;
  // The daemon began to leave while this start was under way: what it
  // started is listed by now. The way out ends it with the rest (it waits
  // for this start); one that no longer waits has it ended here.
  if (g_trees_ended.load()) end_child_groups();
  if (g_stop_wake_fd.load() >= 0) return;
  // Without a stop thread the signal's handler left the daemon to the last
  // start to finish.
  if (!last) return;
  if (const int sig = g_leaving_signal.load()) {
    end_child_groups();
    check_leaks_before_leaving();
    leave_by_signal(sig);
  }
}

}  // namespace velto::platform
