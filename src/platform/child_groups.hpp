#pragma once
// The process groups of the children that run now. Every child that
// process.hpp or pty.hpp starts leads a group of its own and is listed here
// from its start until it has been reaped; whichever way the daemon leaves
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT, a fatal signal, the end of `main`), the
// children listed are ended first (each one's whole tree, descendants that
// left its group included; only its group after a fatal signal), so no git,
// gh, probe, login shell or engine child, nor a command it ran, outlives it. A daemon killed outright cannot do
// this: the children that may run long are also in the engine-process ledger
// (child_record.hpp), which the next start sweeps.
//
// At start-up, before anything is started:
//
//   platform::end_child_groups_on_leaving_signals();
//
// and on the way out of `main`:
//
//   platform::end_child_groups_at_exit();
//
// Code that starts a process by other means brackets the start, so that a
// signal that arrives meanwhile still ends the new group:
//
//   platform::ChildStartGuard start;
//   if (!start.allowed()) return err(...);    // the daemon is leaving: start nothing
//   pid_t pid = ...;                           // the process, leading its own group
//   const int listed = platform::list_child_group(pid);
//   ...                                        // the process runs
//   platform::unlist_child_group(listed);      // right after it has been reaped
//
// `record_child` and `forget_child` (child_record.hpp) list and unlist the
// group themselves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace velto::platform {

// Lists the group that `pgid` names (its leader's pid); the listing's handle
// for unlist_child_group, or 0 when nothing was listed (no valid group, or
// the list is full, which is reported once on stderr).
int list_child_group(int pgid);
// Takes a group off the list (0 is ignored).
void unlist_child_group(int listed);

// Sends SIGKILL to every group listed now. Safe in a signal handler.
void end_child_groups() noexcept;

// True once the daemon has begun to leave: from then on no child is started.
bool daemon_leaving() noexcept;

// Makes SIGTERM, SIGINT, SIGHUP and SIGQUIT a graceful stop: a stop thread
// (started here) waits for the starts under way, ends the whole tree of every
// listed child (its group and every descendant, those that left the group
// included, which are recorded in the engine-process ledger until they are
// gone), waits for them to go (2 s at most), then until what tells the
// clients of their end has done so (every StopReportHold let go, then the
// clients written what was sent them; 10 s at most for both), and then the
// daemon ends by that signal as it would have without the handler. A second signal meanwhile changes nothing. SIGSEGV,
// SIGBUS, SIGFPE, SIGILL and SIGABRT end every listed group at once. A signal
// whose disposition is not the default (ignored, or taken by a sanitizer) is
// left alone.
void end_child_groups_on_leaving_signals();

// The daemon leaves without a signal: no child is started from now on, the
// starts under way are waited for (a moment at most), and every listed
// child's tree is ended as a stop by signal ends it.
void end_child_groups_at_exit();

// True while a start of a child is under way (see ChildStartGuard).
bool child_starts_under_way() noexcept;

// How many times the way out has waited for starts under way (for tests).
std::uint64_t child_start_waits() noexcept;

// Brackets the start of a child. While one is under way, a leaving signal
// waits for it (the handler returns at once; the last start to finish ends
// the groups, its own included, and sends the signal again), so a child
// started just as the daemon leaves is ended too.
class ChildStartGuard {
 public:
  ChildStartGuard() noexcept;
  ~ChildStartGuard();
  ChildStartGuard(const ChildStartGuard&) = delete;
  ChildStartGuard& operator=(const ChildStartGuard&) = delete;
  // False when the daemon is leaving: the caller starts nothing.
  bool allowed() const noexcept { return allowed_; }

 private:
  bool allowed_ = false;
};

// Held by what tells the clients that a child's work ended (a Codex runtime's
// session, from its start until it has reported its end; the forwarder of a
// Claude, Gemini or OpenCode turn, until it has sent the turn's end). A stop
// by signal, once it has ended the children, waits until none is held.
class StopReportHold {
 public:
  StopReportHold() noexcept = default;  // holds nothing
  static StopReportHold take() noexcept;
  StopReportHold(StopReportHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  StopReportHold& operator=(StopReportHold&& other) noexcept;
  ~StopReportHold() { release(); }
  void release() noexcept;

 private:
  bool held_ = false;
};

// How many StopReportHolds are held now (for tests).
int stop_report_holds() noexcept;

// Waits until everything sent to the clients so far has been written to them,
// or until `deadline`. A stop by signal calls it once no StopReportHold is
// held, so each client has the turns' ends before the daemon goes.
using StopDeliveryWait = std::function<void(std::chrono::steady_clock::time_point deadline)>;
// Installs the wait (the server, while it serves; an empty one removes it).
void set_stop_delivery_wait(StopDeliveryWait wait);

// The error text of a start refused because the daemon is leaving.
inline constexpr const char* kDaemonLeavingText = "the daemon is stopping";

}  // namespace velto::platform
