// The process census of one runtime and the launch sweep of the previous
// run's runtimes, both read from /proc.

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/proc_table.hpp"
#include "runtime/pool.hpp"
#include "storage/file_store.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>

namespace velto::runtime {

namespace {

// The parent id is what later links rows into a tree. The name is the `comm` text from /proc, not
// the full command line.
struct CensusRow {
  int pid = 0;
  int ppid = 0;
  std::string name;
};

// `mu` guards both fields. `stored_at` is set only together with a non-empty `rows`, so a set time
// means there are rows to fall back on, however old.
struct CensusCache {
  std::mutex mu;
  std::vector<CensusRow> rows;
  std::optional<std::chrono::steady_clock::time_point> stored_at;
};

CensusCache& census_cache() {
  static CensusCache c;
  return c;
}

// The limit is inclusive and measured on the steady clock, so changes to the wall clock neither
// extend nor cut short the reuse.
constexpr auto kCensusReuse = std::chrono::seconds(2);
// How far the start time read from /proc (boot time in whole seconds plus
// clock ticks) may lie from the time the daemon noted just before the start.
constexpr int64_t kStartSlackBeforeMs = 5000;
// Both bounds are inclusive: for a recorded start of 1000000 ms, a process start from 995000 to
// 1015000 ms is accepted.
constexpr int64_t kStartSlackAfterMs = 15000;

// A process can exit between the listing and the read of its stat entry. Such a pid is left out
// instead of failing the whole snapshot.
std::vector<CensusRow> take_census_snapshot() {
  std::vector<CensusRow> rows;
  for (int pid : platform::list_pids()) {
    auto st = platform::read_proc_stat(pid);
    if (!st || st->comm.empty()) continue;
    rows.push_back(CensusRow{st->pid, st->ppid, st->comm});
  }
  return rows;
}

// Only ASCII letters are folded, and the whole last path component must match: "Node.EXE" and
// "/usr/bin/node" count, "nodejs" does not.
bool is_node_name(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return n == "node" || n == "node.exe" || n.ends_with("/node") || n.ends_with("\\node.exe");
}

uint32_t saturate32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

std::string file_name_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Counts `root` and its descendants from a snapshot shared by all callers. Returns nothing only
// when no snapshot has ever succeeded.
std::optional<RuntimeProcessDiagnostics> collect_process_diagnostics(uint32_t root) {
  std::vector<CensusRow> rows;
  {
    auto& cache = census_cache();
    // Held through the scan too, so callers that arrive together wait for one walk of /proc and
    // then reuse its rows.
    std::lock_guard lock(cache.mu);
    const auto now = std::chrono::steady_clock::now();
    if (cache.stored_at && now - *cache.stored_at <= kCensusReuse) {
      rows = cache.rows;
    } else {
      auto fresh = take_census_snapshot();
      // An empty snapshot counts as a failed read. The older rows are served without renewing
      // `stored_at`, so the next call scans again.
      if (!fresh.empty()) {
        cache.rows = fresh;
        cache.stored_at = std::chrono::steady_clock::now();
        rows = std::move(fresh);
      } else if (cache.stored_at) {
        rows = cache.rows;
      } else {
        return std::nullopt;
      }
    }
  }
  std::map<int, std::string> names;
  std::multimap<int, int> children;
  for (const auto& r : rows) {
    names[r.pid] = r.name;
    children.emplace(r.ppid, r.pid);
  }
  RuntimeProcessDiagnostics d;
  d.root_processes = 1;
  uint64_t total = 0, node = 0;
  std::set<int> seen;
  std::vector<int> stack{static_cast<int>(root)};
  while (!stack.empty()) {
    int pid = stack.back();
    stack.pop_back();
    // The rows are not read at one instant, so parent links can be inconsistent. Skipping a pid
    // already seen keeps a loop from running forever or counting twice.
    if (!seen.insert(pid).second) continue;
    // The root is counted even when it has no row, so the total is at least 1.
    ++total;
    auto n = names.find(pid);
    if (n != names.end() && is_node_name(n->second)) ++node;
    auto [b, e] = children.equal_range(pid);
    for (auto it = b; it != e; ++it) stack.push_back(it->second);
  }
  if (auto n = names.find(static_cast<int>(root)); n != names.end()) d.root_command = n->second;
  d.total_processes = saturate32(total);
  d.node_processes = saturate32(node);
  d.managed_runtime_processes = d.node_processes;
  return d;
}

// Decides whether a recorded pid may be killed, so each doubt answers false: no recorded start, an
// unreadable start time or an empty command line.
bool ledger_row_matches_process(const RuntimePoolRow& row, int pid) {
  // Pids 0 and 1, this process and its own group leader are ruled out before anything is read.
  if (pid <= 1 || pid == ::getpid() || pid == ::getpgrp()) return false;
  if (!row.started_at_ms) return false;
  auto started = platform::process_start_time_ms(pid);
  if (!started) return false;
  const int64_t recorded = static_cast<int64_t>(*row.started_at_ms);
  if (*started < recorded - kStartSlackBeforeMs || *started > recorded + kStartSlackAfterMs) return false;
  auto argv = platform::read_proc_cmdline(pid);
  if (!argv || argv->empty()) return false;
  bool app_server = false, binary = !row.resolved_bin || row.resolved_bin->empty();
  const std::string wanted = row.resolved_bin ? file_name_of(*row.resolved_bin) : std::string();
  for (const auto& a : *argv) {
    if (a == "app-server") app_server = true;
    // `binary` is still false only when `resolved_bin` holds a value, which makes the dereference
    // valid. Every argument is tried, so a tool run through an interpreter, as in `node
    // /opt/bin/tool app-server`, also matches.
    if (!binary && (a == *row.resolved_bin || file_name_of(a) == wanted)) binary = true;
  }
  return app_server && binary;
}

void sweep_runtime_orphans_on_launch(RuntimePool& pool, bool enabled) {
  if (!enabled) return;
  auto text = storage::read_stored_file(pool.ledger_path);
  if (!text || !*text) return;
  auto ledger = parse_runtime_ledger(**text);
  if (!ledger) return;
  RuntimePoolDiagnostics d = ledger->diagnostics;
  d.last_orphan_sweep_at_ms = pool_now_ms();
  // The counters continue from those stored by the previous run; they do not restart at zero.
  d.orphan_entries_found += static_cast<uint32_t>(ledger->rows.size());
  for (const auto& row : ledger->rows) {
    if (row.process_diagnostics) {
      d.startup_orphan_residue_processes =
          saturate32(uint64_t{d.startup_orphan_residue_processes} + row.process_diagnostics->node_processes);
    }
    if (!row.pid) continue;
    const int pid = static_cast<int>(*row.pid);
    // A process that is no longer the recorded runtime (gone, or its id taken
    // by another program) is never signalled: the kill "ran" and found nothing.
    if (!ledger_row_matches_process(row, pid)) {
      ++d.orphan_entries_cleaned;
      continue;
    }
    Status killed = platform::kill_process_tree(pid);
    ++d.orphan_entries_cleaned;
    if (killed) ++d.force_kill_count;
  }
  // Writing back no rows keeps the next launch from handling the same entries again, while the
  // counters survive.
  PersistedRuntimeLedger emptied;
  emptied.diagnostics = d;
  (void)write_runtime_ledger_file(pool.ledger_path, serialize_runtime_ledger(emptied));
  pool.diagnostics = d;
}

}  // namespace velto::runtime
