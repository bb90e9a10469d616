#pragma once
// Reading the process table from /proc.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

struct ProcStat {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  int sid = 0;
  char state = '?';         // 'R', 'S', 'Z', ...
  std::string comm;         // the short name (field 2, without parentheses)
  std::uint64_t flags = 0;  // the kernel's flags of the process (field 9)
  std::uint64_t start_ticks = 0;  // start time in clock ticks after boot (field 22)
  std::uint64_t cpu_ticks = 0;    // processor time used, user and system, in clock ticks (fields 14 and 15)

  // A kernel thread: it has no environment and runs no program of ours.
  bool kernel_thread() const;
};

// Parses /proc/<pid>/stat; none when the process does not exist.
std::optional<ProcStat> read_proc_stat(int pid);

// Parses the text of a stat file (exposed for tests).
std::optional<ProcStat> parse_proc_stat(const std::string& text);

// The argv of a process (/proc/<pid>/cmdline split at NUL); none when it
// cannot be read. Kernel threads and zombies give an empty list.
std::optional<std::vector<std::string>> read_proc_cmdline(int pid);

// The working folder of a process (/proc/<pid>/cwd); none when it cannot be
// read.
std::optional<std::string> read_proc_cwd(int pid);

// The environment a process was started with (/proc/<pid>/environ, entries
// "NAME=value"); none when it cannot be read (gone, or not ours to read).
std::optional<std::vector<std::string>> read_proc_environ(int pid);

// The value of one variable in such an environment; none when it is absent.
std::optional<std::string> environ_value(const std::vector<std::string>& environ, std::string_view name);

// One variable of a process's environment, looked up in place (the rest is
// not split into entries): none when the environment cannot be read;
// otherwise whether it showed empty (as for a moment in the middle of an
// exec) and the variable's value (none when absent).
struct EnvironLookup {
  bool empty = false;
  std::optional<std::string> value;
};
std::optional<EnvironLookup> read_proc_environ_value(int pid, std::string_view name);

// Every descendant of `root` listed now (children, their children, ...), not
// `root` itself, each once.
std::vector<int> proc_descendants(int root);

// The ids of all processes currently listed in /proc.
std::vector<int> list_pids();

// The stat line of every process currently listed (one read of each).
std::map<int, ProcStat> read_proc_snapshot();

// parent pid -> child pid, for every process currently listed.
std::multimap<int, int> proc_parent_table();

// Adds to `tree` every descendant, in `table`, of the processes it holds;
// true when any was added.
bool add_proc_descendants(const std::multimap<int, int>& table, std::set<int>& tree);

// Start time of a process in milliseconds since the Unix epoch (boot time
// plus its start ticks); none when it cannot be read.
std::optional<std::int64_t> process_start_time_ms(int pid);

// The same for a start time in clock ticks after boot.
std::optional<std::int64_t> start_ticks_time_ms(std::uint64_t start_ticks);

// The children of this process (of any of its threads) listed now.
std::vector<int> proc_own_children();
// The same for another process (0: this one); none when it is gone.
std::vector<int> proc_children(int pid);

// Now, in the clock ticks after boot that a process's start time counts
// (so a process started later has a larger start time).
std::uint64_t ticks_since_boot();

// Counts the reads of /proc/<pid>/ files (stat, environ, cmdline) that this
// process makes while it lives, per process read: what a walk of the process
// table costs, for tests and benchmarks. One count at a time.
class ProcReadCount {
 public:
  ProcReadCount();
  ~ProcReadCount();
  ProcReadCount(const ProcReadCount&) = delete;
  ProcReadCount& operator=(const ProcReadCount&) = delete;
  // pid -> how many of its files were read (failed reads included).
  std::map<int, std::size_t> per_process() const;
  std::size_t total() const;
};

}  // namespace velto::platform
