#pragma once
// Children that must not outlive a crashed daemon unnoticed (engine turns,
// warm children, probes, terminals) are recorded while they run. A command
// started with `Command::record_kind` set is handed to the installed recorder
// right after it starts, with the identity a later run needs to recognise it
// (process group, session, start time, executable), and the recorder is told
// again once the child has been reaped. Without a recorder nothing happens.
//
// The calls may come from any thread (the runtime thread at a start, the
// background reaper or a blocking worker at an end); a recorder serialises
// them itself.
//
// Every child that process.hpp and pty.hpp start gets a record, with or
// without a kind. Code that starts a process by other means can use
// `record_child` and `forget_child` directly (within a ChildStartGuard, see
// child_groups.hpp):
//
//   const auto id = platform::record_child(pid, "/usr/bin/tool", "tool-turn", mark);
//   ...                                   // the process runs
//   platform::forget_child(id);           // after it has been reaped

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace velto::platform {

struct RecordedChild {
  int pid = 0;
  int process_group = 0;
  int session = 0;
  // Clock ticks after boot (field 22 of /proc/<pid>/stat): with the boot id,
  // tells the process apart from a later one that got the same id.
  std::uint64_t start_ticks = 0;
  std::int64_t started_at_ms = 0;
  // The file that was run (absolute); a script's interpreter names it in its
  // command line.
  std::string executable;
  std::string kind;
  // The mark it was started with (process_mark.hpp), which what it starts
  // inherits; empty when it has none.
  std::string mark;
  // The workspace it works for (`Command::record_owner`); empty for none.
  std::string owner;
};

class ChildRecorder {
 public:
  virtual ~ChildRecorder() = default;
  // `id` is unique for the life of the process; never 0.
  virtual void record(std::uint64_t id, const RecordedChild& child) = 0;
  virtual void forget(std::uint64_t id) = 0;
  // The child has been reaped, but what it left running carries its mark:
  // the record stays, for that mark, until `forget`.
  virtual void reaped(std::uint64_t id) {}
};

// Installs the recorder (none removes it). Children recorded by an earlier
// recorder are forgotten by it, not by the new one.
void install_child_recorder(std::shared_ptr<ChildRecorder> recorder);

// Records a started child, which leads a process group of its own: the group
// is listed for the daemon's way out (child_groups.hpp), and with a `kind`
// the child also goes to the installed recorder, its identity read from
// /proc. `mark` is the mark the child was started with: it is not read from
// the child, whose environment shows empty while its exec is under way (as
// it may still be when the start returns). Returns the record's id (0 only
// for a pid of 1 or less).
std::uint64_t record_child(int pid, const std::string& executable, const std::string& kind, const std::string& mark,
                           const std::string& owner = {});

// Forgets a record (0 is ignored). Call it once the child has been reaped.
// A child with an owner and a mark keeps its record while any process
// carries its mark (what it left running): a watcher thread forgets it once
// they are all gone (it reads /proc when the record is kept and whenever the
// processes it found then have ended, not otherwise).
void forget_child(std::uint64_t id);

// The marks of `owner`'s children: those that run and those kept for what
// they left running.
std::vector<std::string> owner_marks(const std::string& owner);
// Forgets the kept records of `owner`, but those whose mark is one of
// `still_carried` (what still runs carries it).
void forget_owner_marks_except(const std::string& owner, const std::set<std::string>& still_carried);
// How many records are kept for what their reaped children left (for tests).
std::size_t kept_child_marks();

// For a child started before a recorder was installed: its identity, read
// while it has not been reaped (none when it is gone; its mark read once its
// exec has finished), and the record of that identity made later (0 when
// nothing was recorded).
std::optional<RecordedChild> read_child_identity(int pid, const std::string& executable, const std::string& kind);
// The same, with the mark the child is known to have been started with.
std::optional<RecordedChild> read_child_identity(int pid, const std::string& executable, const std::string& kind,
                                                 const std::string& mark);
std::uint64_t record_child(const RecordedChild& child);

// What the daemon's children leave behind when their parent ends (a server
// an agent started with `nohup env -i …&`, a `setsid -f` program, one that
// wrote its title over its environment): none of them need carry a mark. A
// workspace's child (an engine turn, a warm child, a Codex app-server) runs
// under a keeper of its own (keeper.hpp), which keeps what its tree leaves
// below it: those are found as the keeper's descendants, and the keeper by
// the child's mark. What other children leave (a git hook's background job,
// git's detached `gc`, what the user starts from a terminal) and what a
// keeper ended early handed on, the daemon keeps below itself: it makes
// itself their reaper (a child subreaper), so that they become its own
// children rather than init's, and looks at its children a few times a
// second: each that it did not start is recorded by identity (pid, start
// time, command line; kind "leftover") in the ledger until it has ended and
// been reaped. Such a leftover belongs to a workspace only by proof: it
// carries the mark of one of the workspace's children, or a leftover of the
// workspace leads its session (or its group within that session); else it
// belongs to none and ends only with the daemon's stop and the next start
// (never with a turn's end or a workspace's removal). Call once at
// start-up, before anything is started. False when the system refuses.
bool keep_orphaned_descendants();
// Looks at the daemon's children now (records what was left to it, reaps
// what of that has ended); done anyway a few times a second.
void look_for_orphans();
// The leftovers recorded for `owner` (pid, start ticks).
std::vector<std::pair<int, std::uint64_t>> owner_orphans(const std::string& owner);
// The leftovers recorded as left by the running child `child` (by its mark)
// that started no later
// than `started_before` ticks (pid, start ticks).
std::vector<std::pair<int, std::uint64_t>> orphans_left_by(int child, std::uint64_t started_before);
// All leftovers recorded now, whoever they belong to (for tests).
std::vector<std::pair<int, std::string>> recorded_orphans();

// Keepers (keeper.hpp) are the daemon's children but no leftovers: listed
// from their start until they have been reaped.
void note_keeper(int pid);
void keeper_gone(int pid);
// Whether `pid` is one of this daemon's keepers that has not been reaped.
bool is_own_keeper(int pid);
// The keeper the child of record `id` runs under.
void set_child_keeper(std::uint64_t id, int keeper);
// The keeper a running child (by pid) runs under; 0 for none.
int keeper_of(int pid);

}  // namespace velto::platform
