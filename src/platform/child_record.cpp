#include "platform/child_record.hpp"

#include "platform/proc_table.hpp"

#include <map>
#include <mutex>

namespace velto::platform {

namespace {

struct RecorderSlot {
  std::mutex mu;
  std::shared_ptr<ChildRecorder> recorder;
  // Which recorder holds each live record, so that an end reaches the one
  // that heard of the start.
  std::map<std::uint64_t, std::weak_ptr<ChildRecorder>> owners;
  std::uint64_t next_id = 1;
};

RecorderSlot& recorder_slot() {
  static RecorderSlot* slot = new RecorderSlot();  // used by the reaper thread until the end
  return *slot;
}

}  // namespace

void install_child_recorder(std::shared_ptr<ChildRecorder> recorder) {
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  slot.recorder = std::move(recorder);
}

std::optional<RecordedChild> read_child_identity(int pid, const std::string& executable, const std::string& kind) {
  if (pid <= 1 || kind.empty()) return std::nullopt;
  // The child is not reaped before its identity is read (the caller holds
  // it), so its /proc entry is there, if only as a zombie.
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  RecordedChild child;
  child.pid = pid;
  child.process_group = stat->pgid;
  child.session = stat->sid;
  child.start_ticks = stat->start_ticks;
  child.started_at_ms = process_start_time_ms(pid).value_or(0);
  child.executable = executable;
  child.kind = kind;
  return child;
}

std::uint64_t record_child(const RecordedChild& child) {
  if (child.pid <= 1 || child.kind.empty()) return 0;
  auto& slot = recorder_slot();
  std::shared_ptr<ChildRecorder> recorder;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.recorder) return 0;
    recorder = slot.recorder;
    id = slot.next_id++;
    slot.owners[id] = recorder;
  }
  recorder->record(id, child);
  return id;
}

std::uint64_t record_child(int pid, const std::string& executable, const std::string& kind) {
  if (pid <= 1 || kind.empty()) return 0;
  {
    auto& slot = recorder_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.recorder) return 0;
  }
  auto child = read_child_identity(pid, executable, kind);
  return child ? record_child(*child) : 0;
}

void forget_child(std::uint64_t id) {
  if (id == 0) return;
  auto& slot = recorder_slot();
  std::shared_ptr<ChildRecorder> recorder;
  {
    std::lock_guard lock(slot.mu);
    auto it = slot.owners.find(id);
    if (it == slot.owners.end()) return;
    recorder = it->second.lock();
    slot.owners.erase(it);
  }
  if (recorder) recorder->forget(id);
}

}  // namespace velto::platform
