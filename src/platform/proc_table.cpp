/*
 * Reads facts about processes from /proc: single files are read whole and parsed into fields, and
 * the listing of pids is combined with those reads into snapshots, parent tables and trees of
 * descendants. A process can end between being listed and being read, so a failed read is an
 * ordinary "none" and the table builders skip that pid. Tables are therefore gathered one process
 * at a time and are not a picture of one instant. The only shared state is the tally of reads,
 * kept under a mutex, with an atomic flag in front so that reads cost almost nothing while no
 * count is under way.
 */
#include "platform/proc_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace velto::platform {

namespace {

// The count under way (ProcReadCount), if any.
struct ReadCounts {
  std::mutex mu;
  // Guarded by mu, as the map is; the atomic flag below is only a quick hint that may be briefly
  // out of date.
  bool on = false;
  std::map<int, std::size_t> per_process;
};
std::atomic<bool> g_counting{false};

ReadCounts& read_counts() {
  static ReadCounts* counts = new ReadCounts();  // read by any thread until the end
  return *counts;
}

// Counts the attempt, before the file is opened, so reads that fail are in the tally too. The
// relaxed load may see an old value, which is why `on` is looked at again under the lock: a late
// caller adds nothing once a count has ended. Reads of /proc/stat and of the children lists do not
// come through here.
void count_read(int pid) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  auto& counts = read_counts();
  std::lock_guard lock(counts.mu);
  if (counts.on) ++counts.per_process[pid];
}

// A /proc file's text; none when it cannot be read (the process is gone, or
// not ours to read: a process that ends between the open and the read makes
// the read fail with ESRCH). Read through a buffer on the stack into a text
// of its exact size, with no stream: a stop reads a few small files of every
// process on the machine.
std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string s;
  char buf[4096];
  // Read until the end of file, because /proc files report a size of 0 and one read may return
  // only part of a longer text.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What was read so far is dropped: a caller gets the whole text or none, never a cut-off one.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// The boot time in seconds since the epoch, from the line of /proc/stat that starts with "btime ";
// the 6 skips that prefix.
std::optional<std::int64_t> boot_time_s() {
  auto text = slurp("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

bool ProcStat::kernel_thread() const {
  constexpr std::uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD
  return (flags & kKernelThreadFlag) != 0;
}

std::optional<ProcStat> parse_proc_stat(const std::string& text) {
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ..."
  auto open = text.find('(');
  // The last ")" ends the name, because a name may itself hold spaces and brackets: "12 (a) b) S 1
  // ..." has the name "a) b". Splitting the whole line on spaces would shift the later fields.
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = std::atoi(text.c_str());
  s.comm = text.substr(open + 1, close - open - 1);
  // The fields after the name, split on white space.
  std::string_view f[20];
  // Splitting starts just after the name, so field n of the line (counted from 1) lands in f[n -
  // 3]. The views point into `text`, which outlives them here.
  std::size_t count = 0, at = close + 1;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (count < 20) {
    while (at < text.size() && space(text[at])) ++at;
    if (at >= text.size()) break;
    const std::size_t begin = at;
    while (at < text.size() && !space(text[at])) ++at;
    f[count++] = std::string_view(text).substr(begin, at - begin);
  }
  // f[0] = state (field 3), f[19] = starttime (field 22)
  if (count < 20) return std::nullopt;
  // Text that is not a number leaves n at 0 rather than failing the whole parse.
  auto number = [](std::string_view v) {
    std::uint64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  };
  auto id = [](std::string_view v) {
    int n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  };
  s.state = f[0][0];
  s.ppid = id(f[1]);
  s.pgid = id(f[2]);
  s.sid = id(f[3]);
  s.flags = number(f[6]);
  s.start_ticks = number(f[19]);
  // Fields 14 and 15, user and system time of the process itself; the times of children it has
  // reaped (fields 16 and 17) are left out.
  s.cpu_ticks = number(f[11]) + number(f[12]);
  return s;
}

std::optional<ProcStat> read_proc_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  count_read(pid);
  auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

namespace {

// A /proc file of NUL-separated entries, split.
std::optional<std::vector<std::string>> read_nul_separated(int pid, const char* file) {
  if (pid <= 0) return std::nullopt;
  count_read(pid);
  auto text = slurp("/proc/" + std::to_string(pid) + "/" + file);
  if (!text) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // A NUL ends an entry, so the last one adds no empty entry, while an empty entry in between is
  // kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". An empty file gives an empty list, which
  // differs from none (not readable).
  while (start < text->size()) {
    auto end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> read_proc_cmdline(int pid) { return read_nul_separated(pid, "cmdline"); }

std::optional<std::vector<std::string>> read_proc_environ(int pid) { return read_nul_separated(pid, "environ"); }

std::optional<std::string> read_proc_cwd(int pid) {
  if (pid <= 0) return std::nullopt;
  count_read(pid);
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf);
  // readlink cuts a long target short without an error and adds no NUL. A result that fills the
  // buffer may be cut, so it is refused, and the text is built from its length.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// The value of an environment entry "NAME=value" when it names `name`.
std::optional<std::string_view> entry_value(std::string_view entry, std::string_view name) {
  // The size test comes first so that the index stays inside the entry. The "=" must follow the
  // name directly: "PATHS=x" does not match "PATH", and "PATH=" gives an empty value, not none.
  if (entry.size() > name.size() && entry[name.size()] == '=' && entry.substr(0, name.size()) == name)
    return entry.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> environ_value(const std::vector<std::string>& environ, std::string_view name) {
  for (const auto& entry : environ) {
    if (auto v = entry_value(entry, name)) return std::string(*v);
  }
  return std::nullopt;
}

// Searches the text in place, without building a list of all entries, and stops at the first
// match. None means that the file could not be read; a result without a value means that it was
// read and lacks the name, with `empty` telling whether there was any text at all.
std::optional<EnvironLookup> read_proc_environ_value(int pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  count_read(pid);
  auto text = slurp("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return std::nullopt;
  EnvironLookup out;
  out.empty = text->empty();
  const std::string_view all(*text);
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string_view::npos) end = all.size();
    if (auto v = entry_value(all.substr(start, end - start), name)) {
      out.value = std::string(*v);
      break;
    }
    start = end + 1;
  }
  return out;
}

// Adds to `tree` what descends from its members, by a table of parent to child, and answers
// whether it gained any. With 1 to 5 and 5 to 9 in the table, {1} becomes {1, 5, 9}. Every
// starting member is queued, and a pid is queued again only when newly inserted, so even a table
// with a loop in it comes to an end.
bool add_proc_descendants(const std::multimap<int, int>& table, std::set<int>& tree) {
  bool grew = false;
  std::vector<int> queue(tree.begin(), tree.end());
  while (!queue.empty()) {
    const int p = queue.back();
    queue.pop_back();
    auto range = table.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      if (tree.insert(it->second).second) {
        queue.push_back(it->second);
        grew = true;
      }
    }
  }
  return grew;
}

std::vector<int> proc_descendants(int root) {
  // The root is in the set only as the starting point and is taken out again below; the result is
  // in ascending order of pid.
  std::set<int> tree{root};
  add_proc_descendants(proc_parent_table(), tree);
  tree.erase(root);
  return std::vector<int>(tree.begin(), tree.end());
}

std::vector<int> list_pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long v = std::strtol(n, &end, 10);
    // The whole name must be a number, as /proc also holds entries that are not processes.
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<int>(v));
  }
  ::closedir(d);
  return out;
}

std::map<int, ProcStat> read_proc_snapshot() {
  std::map<int, ProcStat> out;
  for (int pid : list_pids()) {
    if (auto s = read_proc_stat(pid)) out.emplace(pid, std::move(*s));
  }
  return out;
}

std::multimap<int, int> proc_parent_table() {
  std::multimap<int, int> out;
  for (int pid : list_pids()) {
    if (auto s = read_proc_stat(pid)) out.emplace(s->ppid, pid);
  }
  return out;
}

std::optional<std::int64_t> process_start_time_ms(int pid) {
  auto s = read_proc_stat(pid);
  if (!s) return std::nullopt;
  return start_ticks_time_ms(s->start_ticks);
}

std::optional<std::int64_t> start_ticks_time_ms(std::uint64_t start_ticks) {
  auto boot = boot_time_s();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  // Multiplied before dividing, to keep the fraction of a second: 12345 ticks at 100 per second
  // are 123450 ms after boot. The boot time itself has only whole seconds.
  return *boot * 1000 + static_cast<std::int64_t>(start_ticks) * 1000 / hz;
}

std::vector<int> proc_own_children() { return proc_children(0); }

// The direct children of `pid`; 0 or less stands for this process. The kernel lists children by
// the thread that started them, so the list of each thread is read and joined.
std::vector<int> proc_children(int pid) {
  std::vector<int> out;
  bool listed = false;
  const std::string tasks = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : std::string("/proc/self/task");
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      auto text = slurp(tasks + "/" + e->d_name + "/children");
      if (!text) continue;
      // Set even when the list is empty: having no children is an answer and must not lead to the
      // scan of the whole table.
      listed = true;
      const char* at = text->c_str();
      while (*at) {
        char* end = nullptr;
        const long v = std::strtol(at, &end, 10);
        // No number was found, as at the space after the last pid; without this the loop would
        // never move on.
        if (end == at) break;
        if (v > 0) out.push_back(static_cast<int>(v));
        at = end;
      }
    }
    ::closedir(d);
  }
  if (listed) return out;
  // A kernel without the children lists: the whole table.
  const int self = pid > 0 ? pid : ::getpid();
  for (int pid : list_pids()) {
    if (auto st = read_proc_stat(pid); st && st->ppid == self) out.push_back(pid);
  }
  return out;
}

// The time since boot in the unit of ProcStat::start_ticks, so the two can be compared.
// CLOCK_BOOTTIME goes on counting while the machine is suspended. At 100 ticks per second, 3.5 s
// is 300 + 500000000 / 10000000 = 350.
std::uint64_t ticks_since_boot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1000000000ull / static_cast<std::uint64_t>(hz));
}

// Starts a count from zero. The tally is one for the whole program, so only one count should live
// at a time: a second one clears the first, and the end of either stops counting.
ProcReadCount::ProcReadCount() {
  auto& counts = read_counts();
  std::lock_guard lock(counts.mu);
  counts.on = true;
  counts.per_process.clear();
  g_counting.store(true);
}

ProcReadCount::~ProcReadCount() {
  auto& counts = read_counts();
  std::lock_guard lock(counts.mu);
  counts.on = false;
  counts.per_process.clear();
  g_counting.store(false);
}

std::map<int, std::size_t> ProcReadCount::per_process() const {
  auto& counts = read_counts();
  std::lock_guard lock(counts.mu);
  // A copy made under the lock, so the caller can walk it while other threads go on counting.
  return counts.per_process;
}

std::size_t ProcReadCount::total() const {
  std::size_t n = 0;
  for (const auto& [pid, reads] : per_process()) n += reads;
  return n;
}

}  // namespace velto::platform
