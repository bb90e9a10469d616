#include "platform/child_record.hpp"

#include "platform/child_groups.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace velto::platform {

namespace {

struct RecorderSlot {
  std::mutex mu;
  std::shared_ptr<ChildRecorder> recorder;
  // Every live record: the recorder that heard of the start (none when the
  // child is not in a ledger), so that its end reaches that one, and the
  // listing of its process group (child_groups.hpp).
  struct Live {
    std::weak_ptr<ChildRecorder> owner;
    int group_listing = 0;
    int pid = 0;
    std::string mark;
  };
  std::map<std::uint64_t, Live> live;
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

std::uint64_t record_child(int pid, const std::string& executable, const std::string& kind, const std::string& mark) {
  if (pid <= 1) return 0;
  auto& slot = recorder_slot();
  std::shared_ptr<ChildRecorder> recorder;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(slot.mu);
    if (!kind.empty()) recorder = slot.recorder;
    id = slot.next_id++;
  }
  // The child leads its own group; it is listed until it has been reaped.
  const int group_listing = list_child_group(pid);
  std::optional<RecordedChild> child;
  if (recorder) child = read_child_identity(pid, executable, kind, mark);
  if (!child) recorder.reset();
  {
    std::lock_guard lock(slot.mu);
    slot.live[id] = RecorderSlot::Live{recorder, group_listing, pid, mark};
  }
  if (!recorder) return id;
  recorder->record(id, *child);
  return id;
}

namespace {

std::optional<RecordedChild> identity_of(int pid, const std::string& executable, const std::string& kind,
                                         std::string mark) {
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
  child.mark = std::move(mark);
  return child;
}

}  // namespace

std::optional<RecordedChild> read_child_identity(int pid, const std::string& executable, const std::string& kind) {
  if (pid <= 1 || kind.empty()) return std::nullopt;
  return identity_of(pid, executable, kind, read_settled_process_mark(pid).value_or(""));
}

std::optional<RecordedChild> read_child_identity(int pid, const std::string& executable, const std::string& kind,
                                                 const std::string& mark) {
  return identity_of(pid, executable, kind, mark);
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
    slot.live[id] = RecorderSlot::Live{recorder, 0, 0, child.mark};
  }
  recorder->record(id, child);
  return id;
}

std::string child_mark(int pid) {
  if (pid <= 1) return {};
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [id, live] : slot.live) {
    if (live.pid == pid && !live.mark.empty()) return live.mark;
  }
  return {};
}

void forget_child(std::uint64_t id) {
  if (id == 0) return;
  auto& slot = recorder_slot();
  std::shared_ptr<ChildRecorder> recorder;
  int group_listing = 0;
  {
    std::lock_guard lock(slot.mu);
    auto it = slot.live.find(id);
    if (it == slot.live.end()) return;
    recorder = it->second.owner.lock();
    group_listing = it->second.group_listing;
    slot.live.erase(it);
  }
  unlist_child_group(group_listing);
  if (recorder) recorder->forget(id);
}

}  // namespace velto::platform
