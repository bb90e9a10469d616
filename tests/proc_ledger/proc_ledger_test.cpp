// The engine process ledger: children started with a record kind are listed
// while they run and dropped once reaped, whichever way they are reaped; the
// start-up sweep ends the groups it recognises and nothing else.

#include "proc_ledger/proc_ledger.hpp"
#include "platform/child_record.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

extern char** environ;

namespace {

using namespace velto;
using namespace velto::proc_ledger;
using velto::testing::TempDir;
namespace fs = std::filesystem;

EngineProcessLedger pl_read(const fs::path& p) {
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_engine_process_ledger(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << text;
  return parsed ? *parsed : EngineProcessLedger{};
}

std::set<int> pl_listed_pids(const fs::path& p) {
  std::set<int> out;
  for (const auto& row : pl_read(p).processes) out.insert(row.pid);
  return out;
}

// A row for a running process, as the recorder would write it.
EngineProcessRow pl_row_of(int pid, const std::string& executable) {
  auto st = platform::read_proc_stat(pid);
  EXPECT_TRUE(st);
  EngineProcessRow row;
  row.pid = pid;
  row.process_group = st ? st->pgid : 0;
  row.session = st ? st->sid : 0;
  row.start_ticks = st ? st->start_ticks : 0;
  row.executable = executable;
  row.kind = "test";
  return row;
}

// Installs a recorder for one test and removes it afterwards.
struct RecorderScope {
  TempDir dir{"velto-proc-ledger"};
  fs::path path = dir.path() / std::string(kEngineProcessLedgerFileName);
  std::shared_ptr<EngineProcessRecorder> recorder = open_engine_process_ledger(path);
  RecorderScope() { platform::install_child_recorder(recorder); }
  ~RecorderScope() { platform::install_child_recorder(nullptr); }
};

TEST(EngineProcessLedger, ChildrenAreListedWhileTheyRunAndDroppedOnceReaped) {
  RecorderScope scope;
  EXPECT_EQ(pl_read(scope.path).boot_id, current_boot_id());
  EXPECT_TRUE(pl_read(scope.path).processes.empty());
  boost::asio::io_context io;

  platform::Command sleeper{.program = "sleep", .args = {"300"}};
  sleeper.stdout_mode = sleeper.stderr_mode = platform::Stdio::null;
  sleeper.record_kind = "tool-turn";
  auto unrecorded_cmd = sleeper;
  unrecorded_cmd.record_kind.clear();

  auto recorded = platform::Child::spawn(io.get_executor(), sleeper);
  auto unrecorded = platform::Child::spawn(io.get_executor(), unrecorded_cmd);
  ASSERT_TRUE(recorded && unrecorded);
  auto ledger = pl_read(scope.path);
  ASSERT_EQ(ledger.processes.size(), 1u);
  const auto& row = ledger.processes[0];
  EXPECT_EQ(row.pid, recorded->pid());
  EXPECT_EQ(row.process_group, recorded->pid());
  EXPECT_EQ(row.session, ::getsid(0));
  EXPECT_EQ(row.start_ticks, platform::read_proc_stat(recorded->pid())->start_ticks);
  EXPECT_GT(row.started_at_ms, 0);
  EXPECT_EQ(fs::path(row.executable).filename(), "sleep");
  EXPECT_TRUE(fs::path(row.executable).is_absolute());
  EXPECT_EQ(row.kind, "tool-turn");

  // Reaped by a blocking wait.
  ASSERT_TRUE(recorded->kill_tree());
  recorded->wait_blocking();
  EXPECT_TRUE(pl_read(scope.path).processes.empty());
  ASSERT_TRUE(unrecorded->kill_tree());
  unrecorded->wait_blocking();

  // Reaped by the background reaper once its handle is gone.
  {
    auto dropped = platform::Child::spawn(io.get_executor(), sleeper);
    ASSERT_TRUE(dropped);
    const int pid = dropped->pid();
    EXPECT_EQ(pl_listed_pids(scope.path), std::set<int>{pid});
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(velto::testing::wait_until([&] { return pl_listed_pids(scope.path).empty(); }));

  // A capture run is listed only while it runs.
  platform::Command quick{.program = "true"};
  quick.record_kind = "probe";
  auto out = platform::run_capture_blocking(quick, std::chrono::seconds(30));
  ASSERT_TRUE(out);
  EXPECT_TRUE(pl_read(scope.path).processes.empty());

  // A terminal child leads a session of its own.
  auto pty = platform::PtyChild::spawn(sleeper, 24, 80);
  ASSERT_TRUE(pty);
  ledger = pl_read(scope.path);
  ASSERT_EQ(ledger.processes.size(), 1u);
  EXPECT_EQ(ledger.processes[0].session, pty->pid());
  EXPECT_EQ(ledger.processes[0].process_group, pty->pid());
  ASSERT_TRUE(pty->kill_tree());
  pty->wait_blocking();
  EXPECT_TRUE(pl_read(scope.path).processes.empty());

  // Without a recorder nothing is listed.
  platform::install_child_recorder(nullptr);
  auto after = platform::Child::spawn(io.get_executor(), sleeper);
  ASSERT_TRUE(after);
  EXPECT_TRUE(pl_read(scope.path).processes.empty());
  ASSERT_TRUE(after->kill_tree());
  after->wait_blocking();
}

// Each row keeps the mark its child was started with, which is what the next
// start finds that child's leftovers by, and a tree ended by pid alone finds
// it too: also when the start returned while the child's exec was still under
// way (its environment then shows empty), which many quick starts in a row
// catch.
TEST(EngineProcessLedger, EveryRowKeepsTheMarkItsChildWasStartedWith) {
  RecorderScope scope;
  boost::asio::io_context io;
  platform::Command sleeper{.program = "sleep", .args = {"300"}};
  sleeper.stdout_mode = sleeper.stderr_mode = platform::Stdio::null;
  sleeper.record_kind = "tool-turn";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal children" : "children");
    std::vector<platform::Child> children;
    std::vector<platform::PtyChild> terminals;
    std::vector<int> pids;
    for (int i = 0; i < 20; ++i) {
      if (terminal) {
        auto c = platform::PtyChild::spawn(sleeper, 24, 80);
        ASSERT_TRUE(c) << c.error();
        pids.push_back(c->pid());
        terminals.push_back(std::move(*c));
      } else {
        auto c = platform::Child::spawn(io.get_executor(), sleeper);
        ASSERT_TRUE(c) << c.error();
        pids.push_back(c->pid());
        children.push_back(std::move(*c));
      }
    }
    std::map<int, std::string> listed;
    for (const auto& row : pl_read(scope.path).processes) listed[row.pid] = row.mark;
    for (int pid : pids) {
      const auto mark = platform::read_settled_process_mark(pid);
      ASSERT_TRUE(mark.has_value()) << pid;
      EXPECT_EQ(listed[pid], *mark) << pid;
      EXPECT_EQ(platform::child_mark(pid), *mark) << pid;
    }
    for (auto& c : children) {
      ASSERT_TRUE(c.kill_tree());
      c.wait_blocking();
    }
    for (auto& c : terminals) {
      ASSERT_TRUE(c.kill_tree());
      c.wait_blocking();
    }
  }
  EXPECT_TRUE(pl_read(scope.path).processes.empty());
}

TEST(EngineProcessLedger, ASweepEndsTheGroupsItRecognisesAndNothingElse) {
  TempDir dir{"velto-proc-sweep"};
  const fs::path path = dir.path() / std::string(kEngineProcessLedgerFileName);
  boost::asio::io_context io;
  auto spawn = [&](std::vector<std::string> args, bool stdin_pipe = false, std::string program = "/bin/sh") {
    platform::Command cmd{.program = std::move(program), .args = std::move(args)};
    cmd.stdin_mode = stdin_pipe ? platform::Stdio::pipe : platform::Stdio::null;
    cmd.stdout_mode = cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child);
    return std::move(child).value();
  };

  // A recorded process that still runs, with a grandchild in its group.
  auto running = spawn({"-c", "sleep 300 & wait"});
  ASSERT_TRUE(velto::testing::wait_until([&] { return velto::testing::process_group_members(running.pid()).size() == 2; }));
  const auto running_group = velto::testing::process_group_members(running.pid());
  // A recorded process that has ended and left a grandchild in its group.
  auto ended = spawn({"-c", "sleep 300 & read line"}, true);
  ASSERT_TRUE(velto::testing::wait_until([&] { return velto::testing::process_group_members(ended.pid()).size() == 2; }));
  const auto ended_row = pl_row_of(ended.pid(), "/bin/sh");
  ended.close_stdin();
  ended.wait_blocking();
  ASSERT_EQ(velto::testing::process_group_members(ended.pid()).size(), 1u);
  const int left_behind = velto::testing::process_group_members(ended.pid()).at(0);
  // Processes that are not what a row says: one started at another time
  // than recorded (its id was reused), one running another program.
  auto reused = spawn({"300"}, false, "/bin/sleep");
  auto other_program = spawn({"300"}, false, "/bin/sleep");

  EngineProcessLedger ledger;
  ledger.boot_id = current_boot_id();
  ledger.processes.push_back(pl_row_of(running.pid(), "/bin/sh"));
  ledger.processes.push_back(ended_row);
  auto reused_row = pl_row_of(reused.pid(), "/bin/sleep");
  reused_row.start_ticks += 1;
  ledger.processes.push_back(reused_row);
  ledger.processes.push_back(pl_row_of(other_program.pid(), "/opt/tools/claude"));

  // Rows that name ids never to be signalled.
  for (int id : {0, 1, -5, static_cast<int>(::getpid()), static_cast<int>(::getpgrp())}) {
    EngineProcessRow row = pl_row_of(::getpid(), "/bin/sh");
    row.pid = id;
    row.process_group = id;
    EXPECT_EQ(judge_recorded_process(row), RecordedProcessState::NotRecognised) << id;
    ledger.processes.push_back(row);
  }
  // Ourselves under a foreign group id is refused too.
  EngineProcessRow self = pl_row_of(::getpid(), "/bin/sh");
  self.process_group = running.pid();
  EXPECT_EQ(judge_recorded_process(self), RecordedProcessState::NotRecognised);

  EXPECT_EQ(judge_recorded_process(ledger.processes[0]), RecordedProcessState::Running);
  EXPECT_EQ(judge_recorded_process(ledger.processes[1]), RecordedProcessState::GroupLeft);
  EXPECT_EQ(judge_recorded_process(ledger.processes[2]), RecordedProcessState::NotRecognised);
  EXPECT_EQ(judge_recorded_process(ledger.processes[3]), RecordedProcessState::NotRecognised);

  // A ledger of another boot is dropped without a signal.
  EngineProcessLedger old_boot = ledger;
  old_boot.boot_id = "another-boot";
  {
    std::ofstream(path) << serialize_engine_process_ledger(old_boot);
  }
  auto skipped = end_recorded_engine_processes(path);
  EXPECT_EQ(skipped.ended, 0u);
  for (int pid : running_group) EXPECT_TRUE(velto::testing::proc_alive(pid));
  EXPECT_TRUE(velto::testing::proc_alive(left_behind));
  EXPECT_TRUE(pl_read(path).processes.empty());

  {
    std::ofstream(path) << serialize_engine_process_ledger(ledger);
  }
  auto swept = end_recorded_engine_processes(path);
  EXPECT_EQ(swept.recorded, ledger.processes.size());
  EXPECT_EQ(swept.ended, 2u);
  EXPECT_EQ(swept.skipped, ledger.processes.size() - 2);
  EXPECT_TRUE(velto::testing::wait_until([&] {
    for (int pid : running_group)
      if (velto::testing::proc_alive(pid)) return false;
    return !velto::testing::proc_alive(left_behind);
  }));
  EXPECT_TRUE(velto::testing::proc_alive(reused.pid()));
  EXPECT_TRUE(velto::testing::proc_alive(other_program.pid()));
  EXPECT_EQ(pl_read(path).boot_id, current_boot_id());
  EXPECT_TRUE(pl_read(path).processes.empty());

  // Gone processes are skipped at the next start.
  {
    std::ofstream(path) << serialize_engine_process_ledger(ledger);
  }
  EXPECT_EQ(judge_recorded_process(ledger.processes[0]), RecordedProcessState::Gone);
  EXPECT_EQ(end_recorded_engine_processes(path).ended, 0u);

  for (auto* c : {&running, &reused, &other_program}) {
    (void)c->kill_tree();
    c->wait_blocking();
  }
}

// A daemon started in a session whose leader has since ended (a `nohup`'d
// daemon whose terminal closed) is killed during a turn: the next start ends
// the recorded engine process, and nothing of the user's in that session.
TEST(EngineProcessLedger, ASweepLeavesTheUserInASessionWhoseLeaderEnded) {
  TempDir dir{"velto-proc-leaderless"};
  const fs::path path = dir.path() / std::string(kEngineProcessLedgerFileName);
  const std::string d = dir.path().string();
  const std::string mark = platform::own_mark_prefix() + "leaderless";
  // The session's leader starts the user's process in its own group and the
  // old daemon's engine child in a group of its own, with its mark; then it
  // exits and is reaped.
  const std::string script = "setsid sh -c 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"" + d +
                             "/user\"; VELTO_PROCESS_MARK=" + mark +
                             " perl -e \"setpgrp(0, 0); sleep 300\" </dev/null >/dev/null 2>&1 & echo $! > \"" + d +
                             "/engine\"; exit 0'";
  ASSERT_EQ(std::system(script.c_str()), 0);
  auto pid_in = [&](const char* name) {
    int pid = 0;
    velto::testing::wait_until([&] {
      std::ifstream in(dir.path() / name);
      return static_cast<bool>(in >> pid);
    });
    return pid;
  };
  const int user = pid_in("user"), engine = pid_in("engine");
  ASSERT_GT(user, 0);
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(velto::testing::wait_until([&] {
    auto st = platform::read_proc_stat(engine);
    return st && st->pgid == engine;
  }));
  const auto user_stat = platform::read_proc_stat(user);
  ASSERT_TRUE(user_stat);
  ASSERT_EQ(platform::read_proc_stat(engine)->sid, user_stat->sid);
  ASSERT_FALSE(velto::testing::proc_alive(user_stat->sid)) << "the session's leader has ended";

  EngineProcessLedger ledger;
  ledger.boot_id = current_boot_id();
  ledger.processes.push_back(pl_row_of(engine, "/usr/bin/perl"));
  ledger.processes.back().mark = mark;
  {
    std::ofstream(path) << serialize_engine_process_ledger(ledger);
  }
  const auto swept = end_recorded_engine_processes(path);
  EXPECT_EQ(swept.ended, 1u);
  EXPECT_TRUE(velto::testing::wait_until([&] { return !velto::testing::proc_alive(engine); }));
  EXPECT_TRUE(velto::testing::proc_alive(user)) << "the user's process in the daemon's old session was ended";
  ::kill(user, SIGCONT);
  ::kill(user, SIGKILL);
  ::kill(engine, SIGKILL);
}

// A start reads the process table once for all its rows: beside many other
// processes, 20 rows cost each of those no more reads than one row does (a
// read of its stat line and one of its environment, and one more of those
// should it show empty).
TEST(EngineProcessLedger, ASweepOfTwentyRowsReadsEachOtherProcessAtMostThreeTimes) {
  TempDir dir{"velto-proc-sweep-reads"};
  const fs::path path = dir.path() / std::string(kEngineProcessLedgerFileName);
  std::vector<pid_t> strangers;
  {
    std::string sleep_path = "/bin/sleep", secs = "300";
    char* argv[] = {sleep_path.data(), secs.data(), nullptr};
    for (int i = 0; i < 40; ++i) {
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, sleep_path.c_str(), nullptr, nullptr, argv, environ), 0);
      strangers.push_back(pid);
    }
  }
  boost::asio::io_context io;
  std::vector<platform::Child> rows;
  EngineProcessLedger ledger;
  ledger.boot_id = current_boot_id();
  for (int i = 0; i < 20; ++i) {
    platform::Command cmd{.program = "/bin/sh", .args = {"-c", "sleep 300 & wait"}};
    cmd.stdout_mode = cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(child);
    rows.push_back(std::move(child).value());
    ledger.processes.push_back(pl_row_of(rows.back().pid(), "/bin/sh"));
    ledger.processes.back().mark = platform::child_mark(rows.back().pid());
  }
  {
    std::ofstream(path) << serialize_engine_process_ledger(ledger);
  }
  // The rows' processes and their groups' members, which the sweep ends
  // (and waits for).
  std::set<int> ours;
  for (const auto& c : rows) {
    ASSERT_TRUE(velto::testing::wait_until([&] { return velto::testing::process_group_members(c.pid()).size() == 2; }));
    for (int pid : velto::testing::process_group_members(c.pid())) ours.insert(pid);
  }
  std::size_t most = 0;
  {
    platform::ProcReadCount count;
    const auto swept = end_recorded_engine_processes(path);
    EXPECT_EQ(swept.ended, 20u);
    for (const auto& [pid, n] : count.per_process())
      if (!ours.count(pid)) most = std::max(most, n);
    for (pid_t p : strangers) EXPECT_GE(count.per_process()[p], 1u);
  }
  EXPECT_LE(most, 3u);
  for (auto& c : rows) EXPECT_EQ(c.wait_blocking().signal, SIGKILL);
  for (pid_t p : strangers) {
    EXPECT_TRUE(velto::testing::proc_alive(p));
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

}  // namespace

namespace {

// A recorded child as the recorder takes it.
velto::platform::RecordedChild pl_child(int pid, const std::string& kind) {
  velto::platform::RecordedChild c;
  c.pid = pid;
  c.process_group = pid;
  c.session = pid;
  c.start_ticks = 1000 + static_cast<std::uint64_t>(pid);
  c.executable = "/bin/sleep";
  c.kind = kind;
  c.mark = "m." + std::to_string(pid);
  return c;
}

std::size_t pl_file_size(const fs::path& p) {
  std::error_code ec;
  return static_cast<std::size_t>(fs::file_size(p, ec));
}

}  // namespace

// Recording, marking reaped and forgetting a process each add one line: the
// file is not written whole per process (its size follows what changed, not
// what it lists), it reads back as the rows stand, also with a last line cut
// short by a crash, and it is written whole again once the changes outnumber
// the rows well, staying within a small multiple of what it lists. A ledger
// an earlier version wrote whole, over several lines, reads as before.
TEST(EngineProcessLedger, EachChangeAddsALineAndTheFileIsCompactedNowAndThen) {
  TempDir dir{"velto-proc-ledger"};
  const fs::path path = dir.path() / std::string(kEngineProcessLedgerFileName);
  auto recorder = open_engine_process_ledger(path);
  const std::size_t whole_at_start = recorder->whole_writes();
  for (int i = 0; i < 200; ++i) recorder->record(static_cast<std::uint64_t>(i + 1), pl_child(10000 + i, "leftover"));
  EXPECT_EQ(recorder->whole_writes(), whole_at_start);
  const std::size_t with_200 = pl_file_size(path);
  recorder->record(201, pl_child(20000, "claude-turn"));
  const std::size_t one_row = pl_file_size(path) - with_200;
  EXPECT_LT(one_row, 400u);
  recorder->reaped(201);
  recorder->forget(7);
  EXPECT_LT(pl_file_size(path) - with_200, one_row + 100);
  EXPECT_EQ(pl_read(path), recorder->snapshot());

  // A last line cut short.
  {
    std::ofstream(path, std::ios::app) << R"({"record":{"pid":3,"processGroup":3,"sess)";
  }
  EXPECT_EQ(pl_read(path), recorder->snapshot());
  recorder->rewrite();

  // Many changes over few rows: written whole again now and then.
  for (int round = 0; round < 2000; ++round) {
    const std::uint64_t id = 1000 + static_cast<std::uint64_t>(round);
    recorder->record(id, pl_child(30000 + round % 100, "leftover"));
    recorder->forget(id);
  }
  EXPECT_GT(recorder->whole_writes(), whole_at_start + 1);
  EXPECT_LT(pl_file_size(path), 4 * with_200);
  const auto now = pl_read(path);
  EXPECT_EQ(now, recorder->snapshot());
  EXPECT_EQ(now.processes.size(), 200u);

  // Written whole by an earlier version: one document over several lines.
  EngineProcessLedger old;
  old.boot_id = current_boot_id();
  EngineProcessRow row;
  row.pid = 42;
  row.process_group = 42;
  row.session = 42;
  row.start_ticks = 7;
  row.executable = "/bin/sleep";
  row.kind = "claude-turn";
  old.processes.push_back(row);
  {
    std::ofstream(path) << velto::json::to_pretty_text(old);
  }
  EXPECT_EQ(pl_read(path), old);
}
