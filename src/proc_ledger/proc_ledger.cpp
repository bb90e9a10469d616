#include "proc_ledger/proc_ledger.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"
#include "platform/proc_table.hpp"
#include "platform/os_error.hpp"
#include "platform/process_mark.hpp"
#include "storage/file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace velto::json {

using proc_ledger::EngineProcessLedger;
using proc_ledger::EngineProcessRow;

const FieldList<EngineProcessRow>& RecordDesc<EngineProcessRow>::fields() {
  using R = EngineProcessRow;
  static const FieldList<R> f{field<&R::pid>("pid").required(),
                              field<&R::process_group>("processGroup").required(),
                              field<&R::session>("session").required(),
                              field<&R::start_ticks>("startTicks").required(),
                              field<&R::started_at_ms>("startedAtMs").required(),
                              field<&R::executable>("executable").required(),
                              field<&R::kind>("kind").required(),
                              field<&R::mark>("mark").defaulted(),
                              field<&R::reaped>("reaped").defaulted(),
                              field<&R::id>("id").defaulted()};
  return f;
}

const FieldList<EngineProcessLedger>& RecordDesc<EngineProcessLedger>::fields() {
  using L = EngineProcessLedger;
  static const FieldList<L> f{field<&L::boot_id>("bootId").required(),
                              field<&L::processes>("processes").required()};
  return f;
}

}  // namespace velto::json

namespace velto::proc_ledger {

namespace {

constexpr const char* kLogPrefix = "[engine-processes] ";

std::string base_name_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_live_state(char state) { return state != 'Z' && state != 'X'; }

// A group this daemon may signal: never 0, 1, a negative id, its own pid or
// its own group.
bool may_end_group(int pgid) { return pgid > 1 && pgid != ::getpid() && pgid != ::getpgrp(); }

// The command line names the executable: a binary runs under its own path
// (or a name with the same last component), a script under its interpreter
// with the script's path as an argument.
bool command_line_names(const std::vector<std::string>& argv, const std::string& executable) {
  if (executable.empty()) return false;
  const std::string wanted = base_name_of(executable);
  for (const auto& a : argv) {
    if (a == executable || (!wanted.empty() && base_name_of(a) == wanted)) return true;
  }
  return false;
}

struct GroupCensus {
  std::vector<int> matching;  // live members that may belong to the recorded group
  bool foreign = false;       // a live member that cannot have come from it
};

// The live members of the row's group, among the processes listed a moment
// ago. A member of the recorded group is in the recorded session (a group
// never spans sessions) and started no earlier than the recorded process did.
GroupCensus census_of_group(const EngineProcessRow& row, const std::map<int, platform::ProcStat>& stats) {
  GroupCensus c;
  for (const auto& [pid, st] : stats) {
    if (st.pgid != row.process_group || !is_live_state(st.state)) continue;
    if (st.sid == row.session && st.start_ticks >= row.start_ticks && pid != ::getpid()) {
      c.matching.push_back(pid);
    } else {
      c.foreign = true;
    }
  }
  return c;
}

}  // namespace

namespace {

// One change line of the file.
struct LedgerChange {
  std::optional<EngineProcessRow> record;
  std::optional<std::uint64_t> forget;
  std::optional<std::uint64_t> reaped;
};

}  // namespace
}  // namespace velto::proc_ledger

namespace velto::json {
template <>
struct RecordDesc<proc_ledger::LedgerChange> {
  static constexpr std::string_view name = "EngineProcessLedgerChange";
  static const FieldList<proc_ledger::LedgerChange>& fields() {
    using C = proc_ledger::LedgerChange;
    static const FieldList<C> f{field<&C::record>("record").optional().omit_if_none(),
                                field<&C::forget>("forget").optional().omit_if_none(),
                                field<&C::reaped>("reaped").optional().omit_if_none()};
    return f;
  }
};
}  // namespace velto::json

namespace velto::proc_ledger {

std::string serialize_engine_process_ledger(const EngineProcessLedger& ledger) {
  return json::to_compact_text(ledger) + "\n";
}

Result<EngineProcessLedger> parse_engine_process_ledger(std::string_view text) {
  // Written whole (also by an earlier version, over several lines).
  auto whole = json::decode_text<EngineProcessLedger>(text);
  if (whole) return whole;
  const auto first_end = text.find('\n');
  if (first_end == std::string_view::npos) return whole;
  auto base = json::decode_text<EngineProcessLedger>(text.substr(0, first_end));
  if (!base) return whole;
  // The rows by id, in the order they were recorded.
  std::vector<EngineProcessRow> rows = std::move(base->processes);
  std::map<std::uint64_t, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) at[rows[i].id] = i;
  std::vector<bool> dropped(rows.size(), false);
  std::size_t pos = first_end + 1;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A line without its end was cut short: left out.
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto change = json::decode_text<LedgerChange>(line);
    if (!change) continue;
    if (change->record) {
      if (auto it = at.find(change->record->id); it != at.end() && !dropped[it->second]) {
        rows[it->second] = *change->record;
      } else {
        at[change->record->id] = rows.size();
        rows.push_back(*change->record);
        dropped.push_back(false);
      }
    } else if (change->forget) {
      if (auto it = at.find(*change->forget); it != at.end()) {
        dropped[it->second] = true;
        at.erase(it);
      }
    } else if (change->reaped) {
      if (auto it = at.find(*change->reaped); it != at.end()) rows[it->second].reaped = true;
    }
  }
  EngineProcessLedger ledger;
  ledger.boot_id = std::move(base->boot_id);
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!dropped[i]) ledger.processes.push_back(std::move(rows[i]));
  return ledger;
}

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (in) std::getline(in, id);
  return std::string(trim_white_space(id));
}

// ---------------------------------------------------------------- recorder

EngineProcessRecorder::EngineProcessRecorder(std::filesystem::path path)
    : path_(std::move(path)), boot_id_(current_boot_id()) {}

EngineProcessRecorder::~EngineProcessRecorder() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineProcessRecorder::record(std::uint64_t id, const platform::RecordedChild& child) {
  EngineProcessRow row;
  row.pid = child.pid;
  row.process_group = child.process_group;
  row.session = child.session;
  row.start_ticks = child.start_ticks;
  row.started_at_ms = child.started_at_ms;
  row.executable = child.executable;
  row.kind = child.kind;
  // The mark what it starts inherits.
  row.mark = child.mark;
  row.id = id;
  std::lock_guard lock(mu_);
  LedgerChange change;
  change.record = row;
  rows_[id] = std::move(row);
  append_locked(json::to_compact_text(change));
}

void EngineProcessRecorder::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (rows_.erase(id) == 0) return;
  LedgerChange change;
  change.forget = id;
  append_locked(json::to_compact_text(change));
}

void EngineProcessRecorder::reaped(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end() || it->second.reaped) return;
  it->second.reaped = true;
  LedgerChange change;
  change.reaped = id;
  append_locked(json::to_compact_text(change));
}

void EngineProcessRecorder::rewrite() {
  std::lock_guard lock(mu_);
  write_locked();
}

EngineProcessLedger EngineProcessRecorder::snapshot() const {
  std::lock_guard lock(mu_);
  EngineProcessLedger ledger;
  ledger.boot_id = boot_id_;
  for (const auto& [id, row] : rows_) ledger.processes.push_back(row);
  return ledger;
}

std::size_t EngineProcessRecorder::whole_writes() const {
  std::lock_guard lock(mu_);
  return whole_writes_;
}

void EngineProcessRecorder::report_locked(bool ok, const std::string& error) {
  if (!ok && !reported_failure_) {
    reported_failure_ = true;
    std::cerr << kLogPrefix << "failed to write " << lossy_path_text(path_) << ": " << error << std::endl;
  } else if (ok) {
    reported_failure_ = false;
  }
}

void EngineProcessRecorder::append_locked(const std::string& line) {
  // Compacted once the changes outnumber the rows well: the file stays
  // within a small multiple of what it lists.
  if (fd_ < 0 || appended_ > 2 * rows_.size() + 256) {
    write_locked();
    return;
  }
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  if (done == text.size()) {
    ++appended_;
    return;
  }
  // A line written in part: the file is written whole instead.
  const std::string error = platform::os_error_text(errno);
  ::close(fd_);
  fd_ = -1;
  write_locked();
  if (fd_ < 0) report_locked(false, error);
}

void EngineProcessRecorder::write_locked() {
  EngineProcessLedger ledger;
  ledger.boot_id = boot_id_;
  ledger.processes.reserve(rows_.size());
  for (const auto& [id, row] : rows_) ledger.processes.push_back(row);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  storage::AtomicWriteOptions options;
  options.durable = false;
  Status st = storage::write_file_atomic(path_, serialize_engine_process_ledger(ledger), options);
  ++whole_writes_;
  if (st) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    appended_ = 0;
  }
  report_locked(static_cast<bool>(st), st ? std::string() : st.error());
}

std::shared_ptr<EngineProcessRecorder> open_engine_process_ledger(const std::filesystem::path& path) {
  auto recorder = std::make_shared<EngineProcessRecorder>(path);
  recorder->rewrite();
  return recorder;
}

// ---------------------------------------------------------------- sweep

RecordedProcessState judge_recorded_process(const EngineProcessRow& row) {
  return judge_recorded_process(row, platform::read_proc_snapshot());
}

RecordedProcessState judge_recorded_process(const EngineProcessRow& row,
                                            const std::map<int, platform::ProcStat>& stats) {
  if (row.pid <= 1 || row.pid == ::getpid() || !may_end_group(row.process_group)) {
    return RecordedProcessState::NotRecognised;
  }
  auto found = stats.find(row.pid);
  if (found != stats.end() && is_live_state(found->second.state)) {
    // The id is taken by a process: it is the recorded one only when it
    // started at the same tick and still runs the recorded program.
    if (found->second.start_ticks != row.start_ticks) return RecordedProcessState::NotRecognised;
    // A leftover may have written another title over its command line since
    // it was recorded: its pid and start tick in this boot name it alone.
    if (row.kind == "leftover") return RecordedProcessState::Running;
    auto argv = platform::read_proc_cmdline(row.pid);
    if (!argv || !command_line_names(*argv, row.executable)) return RecordedProcessState::NotRecognised;
    return RecordedProcessState::Running;
  }
  // The recorded process has ended (or waits, a zombie, for its new parent to
  // reap it). While any member of its group lives, no new process can get
  // the group's id, so the members left are the recorded group's own.
  GroupCensus census = census_of_group(row, stats);
  if (census.foreign) return RecordedProcessState::NotRecognised;
  return census.matching.empty() ? RecordedProcessState::Gone : RecordedProcessState::GroupLeft;
}

EngineProcessSweep end_recorded_engine_processes(const std::filesystem::path& path) {
  EngineProcessSweep sweep;
  auto text = storage::read_stored_file(path);
  if (!text) {
    std::cerr << kLogPrefix << "cannot read " << lossy_path_text(path) << ": " << text.error() << std::endl;
    return sweep;
  }
  if (!*text) return sweep;
  const std::string boot = current_boot_id();
  auto ledger = parse_engine_process_ledger(**text);
  if (!ledger) {
    std::cerr << kLogPrefix << "ignoring " << lossy_path_text(path) << ": " << ledger.error() << std::endl;
  } else if (ledger->boot_id == boot) {
    sweep.recorded = ledger->processes.size();
    // One read of the process table judges every row, and one walk, seeded
    // with every row, ends what they name.
    platform::TreeSeed seed;
    seed.stats = platform::read_proc_snapshot();
    for (const auto& row : ledger->processes) {
      // Its pid may have been given to another process since it was reaped.
      const auto state = row.reaped ? RecordedProcessState::Gone : judge_recorded_process(row, seed.stats);
      switch (state) {
        case RecordedProcessState::Running:
          // The process and its descendants, with the group and session it
          // leads; the group of another leader only when that one was
          // recorded too.
          seed.identities.emplace_back(row.pid, row.start_ticks);
          if (row.pid == row.process_group) seed.groups.push_back(row.process_group);
          ++sweep.ended;
          break;
        case RecordedProcessState::GroupLeft:
          seed.identities.emplace_back(row.pid, row.start_ticks);
          seed.groups.push_back(row.process_group);
          ++sweep.ended;
          break;
        case RecordedProcessState::Gone:
          // What is left of the groups and sessions it led.
          seed.identities.emplace_back(row.pid, row.start_ticks);
          ++sweep.skipped;
          break;
        case RecordedProcessState::NotRecognised:
          ++sweep.skipped;
          break;
      }
      // A mark is this daemon's own (random on every start): whoever carries
      // it was started by the recorded process, whatever became of that.
      if (!row.mark.empty()) seed.marks.push_back(row.mark);
    }
    std::erase_if(seed.groups, [](int pgid) { return !may_end_group(pgid); });
    if (!seed.identities.empty() || !seed.marks.empty()) {
      const auto tree = platform::stop_process_tree(seed);
      for (int pgid : seed.groups) platform::end_stopped_tree(pgid, {});
      platform::end_stopped_tree(0, tree);
      std::set<int> members;
      for (const auto& m : tree) {
        members.insert(m.pid);
        if (!m.mark.empty()) ++sweep.marked;
      }
      (void)platform::wait_members_gone(std::move(members));
    }
  } else {
    sweep.recorded = ledger->processes.size();
    sweep.skipped = sweep.recorded;
  }
  if (sweep.ended > 0 || sweep.marked > 0) {
    std::cerr << kLogPrefix << "ended " << sweep.ended << " engine process group(s) and " << sweep.marked
              << " marked process(es) left by a previous run" << std::endl;
  }
  EngineProcessLedger emptied;
  emptied.boot_id = boot;
  storage::AtomicWriteOptions options;
  options.durable = false;
  (void)storage::write_file_atomic(path, serialize_engine_process_ledger(emptied), options);
  return sweep;
}

}  // namespace velto::proc_ledger
