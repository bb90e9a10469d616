#include "platform/child_record.hpp"

#include "platform/child_groups.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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
    // The workspace it works for, and a tick no later than its start.
    std::string works_for{};
    std::uint64_t since = 0;
    // The keeper it runs under (keeper.hpp); 0 for none.
    int keeper = 0;
  };
  std::map<std::uint64_t, Live> live;
  // Reaped children whose mark is kept for what they left running, with the
  // processes found carrying it (pid, start ticks); none yet: to be read.
  struct Kept {
    Live child;
    std::vector<std::pair<int, std::uint64_t>> carriers{};
  };
  std::map<std::uint64_t, Kept> kept;
  // What the daemon's children left to it (keep_orphaned_descendants), by
  // pid: its identity as recorded, and its record's id (0: none).
  struct Orphan {
    RecordedChild identity;
    std::uint64_t record = 0;
    // The child it came from, when that can be told (0: not known).
    int source = 0;
  };
  std::map<int, Orphan> orphans;
  // The keepers that run now: the daemon's children, never leftovers.
  std::set<int> keepers;
  std::atomic<bool> subreaper{false};
  std::mutex look_mu;  // one look at a time
  std::condition_variable kept_added;
  bool watching = false;
  std::uint64_t next_id = 1;
};

RecorderSlot& recorder_slot() {
  static RecorderSlot* slot = new RecorderSlot();  // used by the reaper thread until the end
  return *slot;
}

// How far before its record a child may have started, in clock ticks (a
// start under load takes a while), and how often the watcher looks whether
// the processes a kept mark was found on still run.
constexpr std::uint64_t kStartMargin = 500;
constexpr std::chrono::seconds kKeptWatchPause{2};
// How often the daemon looks at its children for what was left to it.
constexpr std::chrono::milliseconds kOrphanLookPause{250};
// The kind under which a leftover is recorded.
constexpr const char* kLeftoverKind = "leftover";

// Forgets the kept records that `gone` picks, in the slot and in their
// recorders.
template <class Pred>
void forget_kept_if(RecorderSlot& slot, Pred gone) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ChildRecorder>>> forgotten;
  {
    std::lock_guard lock(slot.mu);
    for (auto it = slot.kept.begin(); it != slot.kept.end();) {
      if (!gone(it->second)) {
        ++it;
        continue;
      }
      forgotten.emplace_back(it->first, it->second.child.owner.lock());
      it = slot.kept.erase(it);
    }
  }
  for (auto& [id, recorder] : forgotten)
    if (recorder) recorder->forget(id);
}

bool carrier_runs(const std::pair<int, std::uint64_t>& carrier) {
  auto st = read_proc_stat(carrier.first);
  return st && st->state != 'Z' && st->state != 'X' && st->start_ticks == carrier.second;
}

// The watcher: for each kept mark, whether anything still carries it. A
// mark is read in /proc when it is first kept and whenever every process it
// was found on has ended; until then only those processes are looked at.
void watch_kept_marks(RecorderSlot& slot) {
  std::unique_lock lock(slot.mu);
  for (;;) {
    slot.kept_added.wait(lock, [&] { return !slot.kept.empty(); });
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> to_read;  // id -> mark, since
    std::map<std::uint64_t, std::vector<std::pair<int, std::uint64_t>>> to_check;
    for (const auto& [id, kept] : slot.kept) {
      if (kept.carriers.empty()) {
        to_read.emplace(id, std::make_pair(kept.child.mark, kept.child.since));
      } else {
        to_check.emplace(id, kept.carriers);
      }
    }
    lock.unlock();
    for (auto& [id, carriers] : to_check) {
      std::erase_if(carriers, [](const auto& c) { return !carrier_runs(c); });
      if (carriers.empty()) {
        std::lock_guard relock(slot.mu);
        if (auto it = slot.kept.find(id); it != slot.kept.end()) {
          to_read.emplace(id, std::make_pair(it->second.child.mark, it->second.child.since));
        }
      }
    }
    std::map<std::string, std::vector<std::pair<int, std::uint64_t>>> carried;
    if (!to_read.empty()) {
      std::vector<std::string> marks;
      std::uint64_t since = UINT64_MAX;
      for (const auto& [id, mark] : to_read) {
        marks.push_back(mark.first);
        since = std::min(since, mark.second);
      }
      carried = find_marked_processes(marks, since);
      forget_kept_if(slot, [&](const RecorderSlot::Kept& kept) {
        return std::any_of(to_read.begin(), to_read.end(), [&](const auto& r) { return r.second.first == kept.child.mark; }) &&
               !carried.count(kept.child.mark);
      });
    }
    lock.lock();
    for (auto& [id, kept] : slot.kept) {
      if (auto it = carried.find(kept.child.mark); it != carried.end()) kept.carriers = it->second;
    }
    // A record kept meanwhile is read at once; the others again after a pause.
    const std::size_t known = slot.kept.size();
    slot.kept_added.wait_for(lock, kKeptWatchPause, [&] {
      return slot.kept.size() > known ||
             std::any_of(slot.kept.begin(), slot.kept.end(), [](const auto& k) { return k.second.carriers.empty(); }) ;
    });
  }
}

// Starts the watcher on first use; called with the slot locked.
void start_kept_watcher(RecorderSlot& slot) {
  if (slot.watching) return;
  slot.watching = true;
  std::thread([&slot] { watch_kept_marks(slot); }).detach();
}

}  // namespace

void install_child_recorder(std::shared_ptr<ChildRecorder> recorder) {
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  slot.recorder = std::move(recorder);
}

std::uint64_t record_child(int pid, const std::string& executable, const std::string& kind, const std::string& mark,
                           const std::string& owner) {
  if (pid <= 1) return 0;
  // A tick before the child started: what it starts starts later.
  const std::uint64_t now = ticks_since_boot();
  const std::uint64_t since = now > kStartMargin ? now - kStartMargin : 0;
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
  if (child) child->owner = owner;
  {
    std::lock_guard lock(slot.mu);
    slot.live[id] = RecorderSlot::Live{recorder, group_listing, pid, mark, owner, since};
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
  bool keep = false;
  {
    std::lock_guard lock(slot.mu);
    auto it = slot.live.find(id);
    if (it == slot.live.end()) return;
    recorder = it->second.owner.lock();
    group_listing = it->second.group_listing;
    // What a workspace's child left running is found by its mark until it
    // has gone: the watcher reads whether anything carries it.
    keep = !it->second.works_for.empty() && !it->second.mark.empty();
    if (keep) {
      slot.kept.emplace(id, RecorderSlot::Kept{std::move(it->second)});
      start_kept_watcher(slot);
    }
    slot.live.erase(it);
  }
  unlist_child_group(group_listing);
  if (!recorder) return;
  if (keep) {
    recorder->reaped(id);
    slot.kept_added.notify_all();
  } else {
    recorder->forget(id);
  }
}

std::vector<std::string> owner_marks(const std::string& owner) {
  std::vector<std::string> marks;
  if (owner.empty()) return marks;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [id, live] : slot.live)
    if (live.works_for == owner && !live.mark.empty()) marks.push_back(live.mark);
  for (const auto& [id, kept] : slot.kept)
    if (kept.child.works_for == owner) marks.push_back(kept.child.mark);
  return marks;
}

void forget_owner_marks_except(const std::string& owner, const std::set<std::string>& still_carried) {
  forget_kept_if(recorder_slot(), [&](const RecorderSlot::Kept& kept) {
    return kept.child.works_for == owner && !still_carried.count(kept.child.mark);
  });
}

std::size_t kept_child_marks() {
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  return slot.kept.size();
}

// ---------------------------------------------------------------- leftovers

namespace {

// The workspace a leftover belongs to (see keep_orphaned_descendants), by
// proof only: the mark of a workspace's child that it carries, or a recorded
// leftover of a workspace that leads its session (every member of a session
// descends from its leader) or its group within that session. Empty when
// nothing proves it. Called with the slot locked.
std::string owner_of_leftover(const RecorderSlot& slot, const RecordedChild& left) {
  if (!left.mark.empty()) {
    for (const auto& [id, live] : slot.live)
      if (live.mark == left.mark && !live.works_for.empty()) return live.works_for;
    for (const auto& [id, kept] : slot.kept)
      if (kept.child.mark == left.mark) return kept.child.works_for;
  }
  for (int leader : {left.session, left.process_group}) {
    auto it = slot.orphans.find(leader);
    if (leader == left.pid || it == slot.orphans.end() || it->second.identity.owner.empty()) continue;
    if (it->second.identity.session != left.session) continue;
    return it->second.identity.owner;
  }
  return {};
}

// The running child a leftover came from: the one whose mark it carries; 0
// when that cannot be told. Called with the slot locked.
int source_of_leftover(const RecorderSlot& slot, const RecordedChild& left) {
  if (left.mark.empty()) return 0;
  for (const auto& [id, live] : slot.live)
    if (live.pid > 0 && live.mark == left.mark) return live.pid;
  return 0;
}

}  // namespace

bool keep_orphaned_descendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  auto& slot = recorder_slot();
  if (slot.subreaper.exchange(true)) return true;
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kOrphanLookPause);
      look_for_orphans();
    }
  }).detach();
  return true;
}

void look_for_orphans() {
  auto& slot = recorder_slot();
  if (!slot.subreaper.load()) return;
  std::lock_guard look(slot.look_mu);
  const int self = ::getpid();

  // Those that ended are reaped and forgotten, but only when some child of
  // the daemon has ended at all (one look, without reaping it): an idle look
  // makes no call per leftover.
  siginfo_t info{};
  const bool some_ended = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  std::vector<std::uint64_t> ended;
  if (some_ended) {
    std::lock_guard lock(slot.mu);
    for (auto it = slot.orphans.begin(); it != slot.orphans.end();) {
      int status = 0;
      const pid_t r = ::waitpid(it->first, &status, WNOHANG);
      if (r == it->first || (r < 0 && errno == ECHILD)) {
        if (it->second.record) ended.push_back(it->second.record);
        it = slot.orphans.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto id : ended) forget_child(id);

  // The children it did not start. A child whose start is under way is not
  // recorded yet: look again next time.
  const std::vector<int> children = proc_own_children();
  if (child_starts_under_way()) return;
  std::set<int> started;
  {
    std::lock_guard lock(slot.mu);
    for (const auto& [id, live] : slot.live) started.insert(live.pid);
    for (const auto& [pid, orphan] : slot.orphans) started.insert(pid);
    started.insert(slot.keepers.begin(), slot.keepers.end());
  }
  for (int pid : children) {
    if (started.count(pid)) continue;
    auto st = read_proc_stat(pid);
    if (!st || st->ppid != self) continue;
    if (st->state == 'Z' || st->state == 'X') {
      // It ended before it was seen.
      int status = 0;
      (void)::waitpid(pid, &status, WNOHANG);
      continue;
    }
    RecordedChild left;
    left.pid = pid;
    left.process_group = st->pgid;
    left.session = st->sid;
    left.start_ticks = st->start_ticks;
    left.started_at_ms = start_ticks_time_ms(st->start_ticks).value_or(0);
    if (auto argv = read_proc_cmdline(pid); argv && !argv->empty() && !argv->front().empty()) left.executable = argv->front();
    if (left.executable.empty()) left.executable = st->comm;
    left.kind = kLeftoverKind;
    left.mark = read_process_mark(pid).value_or("");
    int source = 0;
    {
      std::lock_guard lock(slot.mu);
      left.owner = owner_of_leftover(slot, left);
      source = source_of_leftover(slot, left);
    }
    const std::uint64_t id = record_child(left);
    std::lock_guard lock(slot.mu);
    slot.orphans[pid] = RecorderSlot::Orphan{left, id, source};
  }
}

void note_keeper(int pid) {
  if (pid <= 1) return;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  slot.keepers.insert(pid);
}

void keeper_gone(int pid) {
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  slot.keepers.erase(pid);
}

bool is_own_keeper(int pid) {
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  return slot.keepers.count(pid) > 0;
}

void set_child_keeper(std::uint64_t id, int keeper) {
  if (id == 0 || keeper <= 1) return;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  if (auto it = slot.live.find(id); it != slot.live.end()) it->second.keeper = keeper;
}

int keeper_of(int pid) {
  if (pid <= 1) return 0;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [id, live] : slot.live)
    if (live.pid == pid) return live.keeper;
  for (const auto& [id, kept] : slot.kept)
    if (kept.child.pid == pid) return kept.child.keeper;
  return 0;
}

std::vector<std::pair<int, std::uint64_t>> owner_orphans(const std::string& owner) {
  std::vector<std::pair<int, std::uint64_t>> out;
  if (owner.empty()) return out;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [pid, orphan] : slot.orphans)
    if (orphan.identity.owner == owner) out.emplace_back(pid, orphan.identity.start_ticks);
  return out;
}

std::vector<std::pair<int, std::uint64_t>> orphans_left_by(int child, std::uint64_t started_before) {
  std::vector<std::pair<int, std::uint64_t>> out;
  if (child <= 1) return out;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [pid, orphan] : slot.orphans)
    if (orphan.source == child && orphan.identity.start_ticks <= started_before)
      out.emplace_back(pid, orphan.identity.start_ticks);
  return out;
}

std::vector<std::pair<int, std::string>> recorded_orphans() {
  std::vector<std::pair<int, std::string>> out;
  auto& slot = recorder_slot();
  std::lock_guard lock(slot.mu);
  for (const auto& [pid, orphan] : slot.orphans) out.emplace_back(pid, orphan.identity.owner);
  return out;
}

}  // namespace velto::platform
