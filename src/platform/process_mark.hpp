#pragma once
// Marks that tell which processes a child of this daemon started.
//
// Every child gets a mark of its own in its environment, which its
// descendants inherit: a command that an engine runs in the background (left
// to init by its shell) or in a session of its own (a double fork) loses its
// parent link, but keeps the mark, so it is found through /proc all the same.
// A mark is this daemon's prefix (random, new on every start) and a count, so
// another daemon's processes, and whatever the user runs outside the daemon,
// never carry one of this daemon's marks.

#include "platform/proc_table.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

inline constexpr std::string_view kProcessMarkVariable = "VELTO_PROCESS_MARK";

// This daemon's prefix of every mark it hands out ("<16 hex digits>.").
const std::string& own_mark_prefix();

// A mark that no other child of this daemon has.
std::string new_process_mark();

// The mark in a process's environment; none when it has none or the
// environment cannot be read.
std::optional<std::string> read_process_mark(int pid);

// The same for a process that may be in the middle of an exec, whose
// environment shows empty for that moment: read again, for a short while,
// until it shows one (or the process is gone).
std::optional<std::string> read_settled_process_mark(int pid);

// The mark of a child of this daemon that has not been reaped yet (recorded
// by child_record.hpp); empty when there is none.
std::string child_mark(int pid);

// `kill_process_tree` (process.hpp) and `Child::kill_tree` also end, for a
// child of this daemon, every process that carries its mark, wherever its
// parent link went (a background job left to init, a double-forked program),
// with the groups and sessions those lead; a `Child` does so also after it
// has exited.
//
// Ends every process that carries `mark` (with the groups and sessions they
// lead); how many were found. Does not wait. An empty mark ends nothing.
std::size_t end_marked_processes(const std::string& mark);

// Ends what the children of `owner` (a workspace, `Command::record_owner`)
// run or left running: every process that carries one of their marks and
// every leftover recorded for it by identity (child_record.hpp), with the
// groups and sessions those lead, in one walk of the process table, and
// waits for them to go (a few seconds at most); the records kept for those
// that went are forgotten. How many were found. Blocking.
std::size_t end_owner_leftovers(const std::string& owner);

// Which of `marks` a process carries now, with the processes that do (pid,
// start ticks): one read of /proc, of the processes that started at or after
// `since` ticks. A process whose environment shows empty (as in the middle
// of an exec) is read again once, after a pause.
std::map<std::string, std::vector<std::pair<int, std::uint64_t>>> find_marked_processes(
    const std::vector<std::string>& marks, std::uint64_t since);

// Like `stop_group_tree` (process.hpp) for a wider seed: the processes
// `roots` names, the members of `groups`, every process whose mark is one of
// `marks` or starts with `mark_prefix`, the processes recorded as this
// daemon's by identity (`identities`: pid and start ticks; one whose id now
// names another process is not one of them), with `own_children` every child
// of the daemon (what its children left to it included, see
// `keep_orphaned_descendants`), and (unless only roots are given) the groups
// and sessions of the members that the daemon may claim: those a member
// leads, those whose leader is the daemon's own child not reaped yet (a
// zombie), and those whose leader was recorded by identity and has ended
// (their members that started no earlier than it). A group or session whose
// leader has merely ended is never taken: the daemon may have been started
// in one (a `nohup`'d daemon whose terminal closed), and the user's own
// processes share it. Each member with every descendant, each stopped
// (SIGSTOP) as it is found. Never the daemon, its own group or its own
// session. End it with `end_stopped_tree`.
//
// `stats` may hold the stat lines of the processes read a moment before (a
// start-up sweep judges its rows from them): the walk does not read those
// again.
struct TreeSeed {
  std::vector<int> roots{};
  std::vector<int> groups{};
  std::vector<std::string> marks{};
  std::string mark_prefix{};
  std::vector<std::pair<int, std::uint64_t>> identities{};
  bool own_children = false;
  std::map<int, ProcStat> stats{};
};
std::vector<TreeMember> stop_process_tree(const TreeSeed& seed);

// Waits until every process of `members` has ended (or is a zombie), for a
// few seconds at most; those still running then.
std::set<int> wait_members_gone(std::set<int> members);

}  // namespace velto::platform
