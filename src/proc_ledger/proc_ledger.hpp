#pragma once
// The engine process ledger `engine-process-ledger.json` in the data
// directory: every engine child that a turn, a warm start, a probe, a session
// listing or deletion or a terminal starts is listed there while it runs (pid, process group,
// session, start time, executable, kind), so that the next start can end the
// process groups that a crashed daemon left behind.
//
// At start-up, once the data directory is this daemon's alone (its instance
// lock is held) and before anything is started:
//
//   auto path = data_dir / proc_ledger::kEngineProcessLedgerFileName;
//   auto swept = proc_ledger::end_recorded_engine_processes(path);  // blocking
//   platform::install_child_recorder(proc_ledger::open_engine_process_ledger(path));
//
// From then on a command started with `record_kind` set is listed until it
// has been reaped (platform/child_record.hpp).

#include "common/result.hpp"
#include "json/record.hpp"
#include "platform/child_record.hpp"
#include "platform/proc_table.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velto::proc_ledger {

inline constexpr std::string_view kEngineProcessLedgerFileName = "engine-process-ledger.json";

struct EngineProcessRow {
  int32_t pid = 0;
  int32_t process_group = 0;
  int32_t session = 0;
  uint64_t start_ticks = 0;
  int64_t started_at_ms = 0;
  std::string executable;
  std::string kind;
  // The mark in its environment, which what it started inherits; empty when
  // none was recorded.
  std::string mark;
  // The process has ended and been reaped; the row stays for its mark, which
  // what it left running (a dev server a turn started) still carries.
  bool reaped = false;
  // The row's number in the file's changes (0 in a ledger written whole).
  std::uint64_t id = 0;
  friend bool operator==(const EngineProcessRow&, const EngineProcessRow&) = default;
};

struct EngineProcessLedger {
  // The boot the rows belong to: after a restart of the machine none of them
  // can still run.
  std::string boot_id;
  std::vector<EngineProcessRow> processes;
  friend bool operator==(const EngineProcessLedger&, const EngineProcessLedger&) = default;
};

// The file holds the ledger whole on its first line, followed by one line
// per change since: {"record":<row with its id>}, {"forget":<id>} or
// {"reaped":<id>}. A ledger written by an earlier version (one document,
// possibly over several lines) reads as before; a last line cut short by a
// crash is left out.
std::string serialize_engine_process_ledger(const EngineProcessLedger& ledger);
Result<EngineProcessLedger> parse_engine_process_ledger(std::string_view text);

// This boot's id (/proc/sys/kernel/random/boot_id), empty when unreadable.
std::string current_boot_id();

// The recorder that keeps the file: every record and every end appends one
// line, so that a change costs what changed, whatever the number of rows;
// once the changes outnumber twice the rows (and a few hundred), the file is
// written whole again, atomically (a temporary file renamed over it). All
// under its own lock. Not flushed to the disk: the rows only matter while
// their processes can run, and a machine crash ends those. A failed write
// is reported once on stderr, and the next change writes the file whole.
class EngineProcessRecorder final : public platform::ChildRecorder {
 public:
  explicit EngineProcessRecorder(std::filesystem::path path);
  void record(std::uint64_t id, const platform::RecordedChild& child) override;
  void forget(std::uint64_t id) override;
  void reaped(std::uint64_t id) override;
  ~EngineProcessRecorder() override;
  // Writes the file whole from the rows as they are now.
  void rewrite();
  // The rows as they are now (for tests).
  EngineProcessLedger snapshot() const;
  // How many times the file was written whole (for tests and benchmarks).
  std::size_t whole_writes() const;

 private:
  void write_locked();
  void append_locked(const std::string& line);
  void report_locked(bool ok, const std::string& error);
  std::filesystem::path path_;
  std::string boot_id_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, EngineProcessRow> rows_;
  int fd_ = -1;                   // the file, open for appending; -1: write it whole next
  std::size_t appended_ = 0;      // change lines since it was written whole
  std::size_t whole_writes_ = 0;
  bool reported_failure_ = false;
};

// A recorder for the ledger at `path`; writes an empty ledger at once.
std::shared_ptr<EngineProcessRecorder> open_engine_process_ledger(const std::filesystem::path& path);

// What ending a previous run's recorded processes found.
struct EngineProcessSweep {
  std::size_t recorded = 0;  // rows read
  std::size_t ended = 0;     // groups ended
  std::size_t marked = 0;    // processes found by a recorded mark
  std::size_t skipped = 0;   // rows whose process is gone or is not the recorded one
};

// How one recorded row stands now, judged from /proc.
enum class RecordedProcessState {
  Gone,           // nothing of its group is left
  Running,        // the recorded process itself still runs (same start, same program)
  GroupLeft,      // it has ended, but members of its group that started after it remain
  NotRecognised,  // its id belongs to another process now, or the row is not one to act on
};
RecordedProcessState judge_recorded_process(const EngineProcessRow& row);
// The same from the stat lines of the processes read a moment before.
RecordedProcessState judge_recorded_process(const EngineProcessRow& row,
                                            const std::map<int, platform::ProcStat>& stats);

// Ends what the ledger at `path` lists, each row only after checking that
// it is still the one recorded: the recorded process with the same start
// time and a command line naming the same executable (then it ends with its
// descendants, and with the group and session it leads), or, once it has
// ended, the members of the group it led in the same session that started
// after it. Never a process merely for sharing a group or session whose
// leader has ended (the daemon may have run in one, beside the user's own
// processes). Never signals pid 0, 1, a negative id, this process or its
// own group. Whatever the row's process became, every process that still
// carries its recorded mark ends too (a command left to init or
// double-forked by it), with the groups and sessions those lead; a row of a
// process that had been reaped is acted on by its mark and the groups it led
// only. One read of the process table judges every row and one walk ends
// what they name. A ledger of an earlier boot is dropped unread. Rewrites the
// file empty afterwards. Blocking.
EngineProcessSweep end_recorded_engine_processes(const std::filesystem::path& path);

}  // namespace velto::proc_ledger

namespace velto::json {
template <>
struct RecordDesc<proc_ledger::EngineProcessRow> {
  static constexpr std::string_view name = "EngineProcessRow";
  static const FieldList<proc_ledger::EngineProcessRow>& fields();
};
template <>
struct RecordDesc<proc_ledger::EngineProcessLedger> {
  static constexpr std::string_view name = "EngineProcessLedger";
  static const FieldList<proc_ledger::EngineProcessLedger>& fields();
};
}  // namespace velto::json
