// The runtime pool's ledger codec, its row projection, the notification
// tracking, the recovery quarantine and the launch sweep.

#include "runtime/pool.hpp"
#include "runtime/workspace_steps.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace {

using namespace velto::runtime;
using velto::testing::TempDir;
using Json = nlohmann::json;

// Sets just the identifying fields; all others keep their defaults, so a test shows only what it
// changes.
RuntimePoolRow minimal_row() {
  RuntimePoolRow r;
  r.workspace_id = "w1";
  r.workspace_name = "one";
  r.workspace_path = "/tmp/one";
  r.engine = "codex";
  return r;
}

// The eleven keys a row cannot do without, as an object body without braces, so that a case can
// add further keys behind them.
std::string required_row_keys() {
  return R"("workspaceId":"w","workspaceName":"n","workspacePath":"/p","engine":"codex","state":"starting",)"
         R"("lastUsedAtMs":1,"pinned":false,"turnLeaseCount":0,"streamLeaseCount":0,"leaseSources":[],)"
         R"("evictCandidate":false)";
}

// The nine counters that diagnostics cannot do without, again without braces.
std::string diagnostics_counters() {
  return R"("orphanEntriesFound":0,"orphanEntriesCleaned":0,"orphanEntriesFailed":0,"forceKillCount":0,)"
         R"("leaseBlockedEvictionCount":0,"coordinatorAbortCount":0,"startupManagedNodeProcesses":0,)"
         R"("startupResumeHelperNodeProcesses":0,"startupOrphanResidueProcesses":0)";
}

TEST(RuntimeLedger, WritesEveryKeyInOrderAndReadsItBack) {
  PersistedRuntimeLedger empty;
  const std::string text = serialize_runtime_ledger(empty);
  // The start and end of the text pin the two-space indent, the order of the keys, null for an
  // unset optional, and the absence of a final line feed.
  EXPECT_TRUE(text.starts_with("{\n  \"rows\": [],\n  \"diagnostics\": {\n    \"orphanEntriesFound\": 0,"));
  EXPECT_TRUE(text.ends_with("\"lastClaudeAskUserQuestionResumeError\": null\n  }\n}"));

  PersistedRuntimeLedger full;
  RuntimePoolRow r = minimal_row();
  r.pid = 42;
  r.last_exit_code = -1;
  r.lease_sources = {"turn:a", "stream:a"};
  r.process_diagnostics = RuntimeProcessDiagnostics{1, 3, 2, std::string("node"), 2, 0, 0};
  r.foreground_work_state = ForegroundWorkState::ResumePending;
  full.rows.push_back(r);
  full.diagnostics.force_kill_count = 7;
  const std::string written = serialize_runtime_ledger(full);
  auto back = parse_runtime_ledger(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
  auto row = Json::parse(written)["rows"][0];
  // All 52 keys are written, those with null included.
  EXPECT_EQ(row.size(), 52u);
  // The order is checked in the raw text because nlohmann::json sorts object keys, so the parsed
  // row cannot show it.
  EXPECT_NE(written.find("\n      \"workspaceId\": \"w1\",\n      \"workspaceName\""), std::string::npos);
}

TEST(RuntimeLedger, ReaderErrors) {
  const std::string counters = diagnostics_counters();
  struct Case {
    std::string text;
    std::string error_start;
  };
  // Only the start of each message is compared. A key in another spelling, such as workspace_id,
  // counts as unknown, so the missing workspaceId is what gets reported. An array of ten
  // diagnostics is too short, although one of eleven, nine counters and two nulls, is accepted
  // further down.
  const std::vector<Case> cases{
      {"", "EOF while parsing a value"},
      {R"({"rows":[]})", "missing field `diagnostics`"},
      {"{}", "missing field `rows`"},
      {R"({"rows":[],"rows":[],"diagnostics":{)" + counters + "}}", "duplicate field `rows`"},
      {R"({"rows":[{)" + required_row_keys() + R"(,"pinned":true}],"diagnostics":{)" + counters + "}}",
       "duplicate field `pinned`"},
      {R"({"rows":[{"workspace_id":"x"}],"diagnostics":{)" + counters + "}}", "missing field `workspaceId`"},
      {R"({"rows":[{)" + required_row_keys() + R"(,"lifecycleState":"Idle"}],"diagnostics":{)" + counters + "}}",
       "unknown variant `Idle`, expected one of `idle`, `acquiring`"},
      {R"({"rows":[{)" + required_row_keys() + R"(,"pid":-1}],"diagnostics":{)" + counters + "}}", "invalid"},
      {R"({"rows":[],"diagnostics":{"orphanEntriesFound":0,"orphanEntriesCleaned":0,"orphanEntriesFailed":0}})",
       "missing field `forceKillCount`"},
      {R"({"rows":[],"diagnostics":[0,0,0,0,0,0,0,0,0,null]})",
       "invalid length 10, expected struct RuntimePoolDiagnostics with 27 elements"},
      {R"({"rows":[],"diagnostics":{)" + counters + "}} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = parse_runtime_ledger(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.text << " -> " << got.error();
  }
  // The eleven required keys alone read with defaults; unknown keys are skipped.
  auto ok = parse_runtime_ledger(R"({"version":3,"rows":[{)" + required_row_keys() +
                                 R"(,"extra":{"a":[1]}}],"diagnostics":[0,0,0,0,0,0,0,0,0,null,null]})");
  ASSERT_TRUE(ok) << ok.error();
  // lifecycleState is not among the required keys and reads as Idle when it is absent.
  EXPECT_EQ(ok->rows[0].lifecycle_state, RuntimeLifecycleState::Idle);
  EXPECT_FALSE(ok->rows[0].pid);
}

TEST(RuntimeLedger, WriteReplacesTheFileAndReportsBadPaths) {
  TempDir dir;
  const auto path = dir.path() / "data" / "runtime-pool-ledger.json";
  // The data folder does not exist yet, so this first write has to create it.
  ASSERT_TRUE(write_runtime_ledger_file(path, "one"));
  ASSERT_TRUE(write_runtime_ledger_file(path, "two"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "two");
  // The ledger is the only entry in the folder, so no temporary file is left behind after two
  // writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "data"), {}), 1);
  // A path that ends in ".." names a folder and gives no file name to write to.
  auto bad = write_runtime_ledger_file(dir.path() / "..", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("runtime ledger path has invalid filename: ")) << bad.error();
}

// Returns "" when the file cannot be opened, so a missing ledger fails a comparison instead of
// stopping the test.
std::string runtime_file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RuntimeLedger, TheWriterKeepsTheLatestText) {
  TempDir dir;
  const auto path = dir.path() / "runtime-pool-ledger.json";
  {
    RuntimeLedgerWriter writer(path);
    // The texts in between may be skipped; what counts is that the file holds the last one once
    // flush returns.
    for (int i = 0; i < 200; ++i) writer.write_later("later " + std::to_string(i));
    writer.flush();
    EXPECT_EQ(runtime_file_text(path), "later 199");
    // A text written on the calling thread is newer than the one that waits.
    writer.write_later("older");
    // The waiting "older" must not land after this write, or the file would go back to a stale
    // state. The flush that follows gives it the chance to do so.
    ASSERT_TRUE(writer.write_now("newer"));
    writer.flush();
    EXPECT_EQ(runtime_file_text(path), "newer");
    // No flush follows on purpose: leaving the block destroys the writer, which has to write the
    // waiting text first.
    writer.write_later("last");
  }
  EXPECT_EQ(runtime_file_text(path), "last");  // written before the writer ends

  // A folder that is a file cannot take it.
  std::ofstream(dir.path() / "not-a-folder") << "x";
  RuntimeLedgerWriter lost(dir.path() / "not-a-folder" / "runtime-pool-ledger.json");
  lost.write_later("x");
  lost.flush();
  // The failure of a background write is kept until somebody asks, and asking clears it, so the
  // second call returns false.
  EXPECT_TRUE(lost.take_failure());
  EXPECT_FALSE(lost.take_failure());
}

TEST(RuntimeProjection, StateAndGuidanceRules) {
  const uint64_t now = pool_now_ms();
  // Starts each case from an entry that is neither acquiring nor in any startup state, so that the
  // one field a case sets decides the outcome.
  RuntimePoolEntry base;
  base.acquiring = false;
  base.startup_state.reset();

  RuntimePoolEntry leases = base;
  leases.turn_leases = {"b", "a"};
  leases.stream_leases = {"a"};
  auto r = build_runtime_pool_row(leases, now);
  // Turn leases come first and stream leases after them, each group sorted by its set. "a" appears
  // twice because the two groups are not merged.
  EXPECT_EQ(r.lease_sources, (std::vector<std::string>{"a", "b", "a"}));
  // With both kinds of lease the state is Streaming, while the reason still names both.
  EXPECT_EQ(r.state, RuntimeState::Streaming);
  EXPECT_EQ(*r.active_work_reason, "turn+stream");
  EXPECT_TRUE(r.active_work_protected);

  RuntimePoolEntry stopping = base;
  stopping.stopping = true;
  r = build_runtime_pool_row(stopping, now);
  EXPECT_EQ(r.state, RuntimeState::Stopping);
  EXPECT_EQ(r.lifecycle_state, RuntimeLifecycleState::Stopping);
  EXPECT_EQ(*r.reason_code, "stopping-runtime-race");
  EXPECT_EQ(*r.user_action, "wait");
  // A runtime that is on its way down offers waiting, not a retry, unlike the failed one below.
  EXPECT_FALSE(r.retryable);

  RuntimePoolEntry failed = base;
  failed.error = "boom";
  r = build_runtime_pool_row(failed, now);
  EXPECT_EQ(r.state, RuntimeState::Failed);
  EXPECT_EQ(r.lifecycle_state, RuntimeLifecycleState::Ended);
  EXPECT_EQ(*r.reason_code, "unknown-runtime-loss");
  EXPECT_EQ(*r.user_action, "retry");

  RuntimePoolEntry probe = base;
  // The phrase is found whatever its case, and it goes ahead of the guard state, which by itself
  // would give stale-thread-binding as the "x" case shows.
  probe.last_probe_failure = "stopped after MANUAL SHUTDOWN";
  probe.last_guard_state = "pre-probe-rejected";
  EXPECT_EQ(*build_runtime_pool_row(probe, now).reason_code, "manual-shutdown");
  // The late end of a runtime the daemon restarted on its own account.
  probe.last_probe_failure =
      "[RUNTIME_ENDED] Managed runtime stopped after a restart for a settings change (source: settings_restart).";
  EXPECT_EQ(*build_runtime_pool_row(probe, now).reason_code, "manual-shutdown");
  probe.last_probe_failure = "x";
  EXPECT_EQ(*build_runtime_pool_row(probe, now).reason_code, "stale-thread-binding");
  // This guard state has no reason code of its own, so what remains is the plain fact that a probe
  // failed.
  probe.last_guard_state = "replacement-waiter";
  EXPECT_EQ(*build_runtime_pool_row(probe, now).reason_code, "probe-failed");
  // A recorded exit reason is passed through as it is and goes ahead of probe-failed.
  probe.last_exit_reason_code = "stdout_eof";
  EXPECT_EQ(*build_runtime_pool_row(probe, now).reason_code, "stdout_eof");

  RuntimePoolEntry quarantined = base;
  quarantined.startup_state = RuntimeStartupState::Quarantined;
  quarantined.last_exit_reason_code = "process_exit";
  r = build_runtime_pool_row(quarantined, now);
  EXPECT_EQ(r.lifecycle_state, RuntimeLifecycleState::Quarantined);
  EXPECT_EQ(*r.user_action, "reconnect");
  // A predecessor that is still stopping outweighs the quarantine, so the row reads as Replacing.
  quarantined.has_stopping_predecessor = true;
  EXPECT_EQ(build_runtime_pool_row(quarantined, now).lifecycle_state, RuntimeLifecycleState::Replacing);

  RuntimePoolEntry generation = base;
  generation.pid = 7;
  generation.started_at_ms = 99;
  // The generation combines pid and start time, so a reused pid with another start time is still a
  // different runtime.
  EXPECT_EQ(*build_runtime_pool_row(generation, now).runtime_generation, "pid:7:startedAt:99");
  EXPECT_EQ(build_runtime_pool_row(generation, now).lifecycle_state, RuntimeLifecycleState::Active);
  // Without a pid the start time alone still marks the generation, with "unknown" in place of the
  // number.
  generation.pid.reset();
  EXPECT_EQ(*build_runtime_pool_row(generation, now).runtime_generation, "pid:unknown:startedAt:99");

  RuntimePoolEntry timeout = base;
  timeout.foreground_work_state = ForegroundWorkState::StartupPending;
  // The limit counts as reached in the very millisecond it names; one millisecond later than now,
  // and the work is still within time.
  timeout.foreground_work_timeout_at_ms = now;
  EXPECT_TRUE(build_runtime_pool_row(timeout, now).foreground_work_timed_out);
  timeout.foreground_work_timeout_at_ms = now + 1;
  EXPECT_FALSE(build_runtime_pool_row(timeout, now).foreground_work_timed_out);
}

TEST(RuntimePoolEntries, KeysWindowsAndForegroundWork) {
  EXPECT_EQ(normalize_engine_key("  CoDeX "), "codex");
  // A blank engine name falls back to codex.
  EXPECT_EQ(normalize_engine_key("   "), "codex");
  std::deque<uint64_t> window;
  const uint64_t now = pool_now_ms();
  // The window is 30 seconds: an event 30001 ms old is dropped, while one 29950 ms old still
  // counts.
  window.push_back(now - 30001);
  window.push_back(now - 30000 + 50);
  EXPECT_EQ(count_recent_runtime_events(window, now), 1u);
  RuntimePoolEntry e;
  // The thread id is kept with its blanks, but a turn id of nothing but blanks becomes none. A
  // timeout of 0 is raised to 1 ms, so the limit lies after the start.
  begin_foreground_work(e, ForegroundWorkState::StartupPending, " th ", std::string("  "), "turn-start", 0);
  EXPECT_EQ(*e.foreground_work_thread_id, " th ");
  EXPECT_FALSE(e.foreground_work_turn_id);
  EXPECT_EQ(*e.foreground_work_timeout_at_ms, *e.foreground_work_since_ms + 1);
  // Adding UINT64_MAX to the start time would wrap around to a moment in the past, so the sum
  // stops at the maximum.
  begin_foreground_work(e, ForegroundWorkState::StartupPending, "t", std::nullopt, "s", UINT64_MAX);
  EXPECT_EQ(*e.foreground_work_timeout_at_ms, UINT64_MAX);
}

// The id w1 is what the tests below use to look the entry up.
velto::workspaces::WorkspaceEntry runtime_test_workspace() {
  velto::workspaces::WorkspaceEntry ws;
  ws.id = "w1";
  ws.name = "one";
  ws.path = "/tmp/one";
  return ws;
}

TEST(RuntimeNotifications, LeasesFollowTurnsAndItems) {
  TempDir dir;
  RuntimePool pool(dir.path());
  auto ws = runtime_test_workspace();
  auto note = [&](const std::string& text) { record_runtime_notification(pool, ws, Json::parse(text)); };
  // The pool is still empty, so this message alone has to create the entry, and it does so under
  // codex as the workspace sets no engine.
  note(R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})");
  // The pointer is used until the end of the test, which relies on the pool keeping the entry in
  // place while more messages arrive.
  auto* e = find_runtime_pool_entry(pool, "codex", "w1");
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->acquiring);
  EXPECT_EQ(e->turn_leases, (std::set<std::string>{"turn:t1"}));
  note(R"({"method":"item/updated","params":{"threadId":"th","turnId":"t1"}})");
  EXPECT_EQ(e->stream_leases, (std::set<std::string>{"stream:t1"}));
  EXPECT_TRUE(e->active_work_since_ms);
  note(R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"t1"}})");
  // Leases are a set keyed by the turn id, so a second message of the same turn adds nothing.
  EXPECT_EQ(e->stream_leases.size(), 1u);
  // Carries no thread id; the turn id is enough to drop both the turn lease and the stream lease.
  note(R"({"method":"turn/completed","params":{"turnId":"t1"}})");
  EXPECT_TRUE(e->turn_leases.empty());
  EXPECT_TRUE(e->stream_leases.empty());
  EXPECT_FALSE(e->active_work_since_ms);

  // Foreground work ends with a message of its own thread only.
  begin_foreground_work(*e, ForegroundWorkState::StartupPending, "th", std::nullopt, "turn-start", 1000);
  note(R"({"method":"item/agentMessage/delta","params":{"threadId":"other"}})");
  EXPECT_TRUE(e->foreground_work_state);
  // A codex/stderr message must neither ask for a write nor end the foreground work, even when it
  // names the awaited thread.
  const uint64_t writes = pool.persist_count;
  note(R"({"method":"codex/stderr","params":{"threadId":"th"}})");
  EXPECT_EQ(pool.persist_count, writes);
  EXPECT_TRUE(e->foreground_work_state);
  // A thread id of blanks counts as none given, not as another thread, so the message does end the
  // foreground work.
  note(R"({"method":"item/agentMessage/delta","params":{"threadId":"  "}})");
  EXPECT_FALSE(e->foreground_work_state);
}

// The ledger file as it stands: an atomic rewrite always gives it a new inode.
struct RuntimeLedgerFile {
  // Stays 0 when the file cannot be examined, so a missing ledger compares unequal to one that
  // exists.
  ino_t inode = 0;
  std::string text;
  bool operator==(const RuntimeLedgerFile&) const = default;
};

RuntimeLedgerFile runtime_ledger_file(RuntimePool& pool) {
  // Writes may still be waiting in the background. Without the flush, the inode and text could
  // belong to an earlier state.
  flush_runtime_ledger(pool);
  RuntimeLedgerFile f;
  struct stat st{};
  if (::stat(pool.ledger_path.c_str(), &st) == 0) f.inode = st.st_ino;
  f.text = runtime_file_text(pool.ledger_path);
  return f;
}

TEST(RuntimeNotifications, OneThreadsStreamLeavesTheLedgerAsItWasAndANewThreadReachesIt) {
  TempDir dir;
  RuntimePool pool(dir.path());
  auto ws = runtime_test_workspace();
  // Sets up a running codex runtime first, so that the messages below change only leases and
  // foreground work.
  record_runtime_ready(pool, RuntimeIdentity{ws, 100, 5000, "direct", "/bin/codex"}, "workspace-add", std::nullopt);
  auto note = [&](const std::string& text) { record_runtime_notification(pool, ws, Json::parse(text)); };
  note(R"({"method":"turn/started","params":{"threadId":"th1","turn":{"id":"t1"}}})");
  const RuntimeLedgerFile first = runtime_ledger_file(pool);
  EXPECT_NE(first.text.find("\"turn:t1\""), std::string::npos);

  const uint64_t writes = pool.persist_count;
  // 4,000 messages that change nothing in the row. persist_count shows that no write was even
  // asked for, and the unchanged inode shows that the file was not replaced.
  for (int i = 0; i < 2000; ++i) {
    note(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1","turnId":"t1","delta":"x"}})");
    note(R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th1","turnId":"t1"}})");
  }
  EXPECT_EQ(pool.persist_count, writes);
  EXPECT_EQ(runtime_ledger_file(pool), first);
  // Nothing was left out: the file holds what writing it now would write.
  ASSERT_TRUE(persist_runtime_ledger(pool));
  // Compares only the text, since the forced write just above gives the file a new inode.
  EXPECT_EQ(runtime_file_text(pool.ledger_path), first.text);

  // A thread the ledger does not hold yet reaches it with its lease.
  note(R"({"method":"item/textDelta","params":{"threadId":"th2"}})");
  RuntimeLedgerFile second = runtime_ledger_file(pool);
  // The message names no turn, so the lease is keyed by the thread id instead.
  EXPECT_NE(second.text.find("\"stream:th2\""), std::string::npos);

  // Foreground work waits for its own thread: another thread's stream leaves
  // it and the file alone, its own first message ends it in the file.
  auto* e = find_runtime_pool_entry(pool, "codex", "w1");
  // The limit of 600 seconds lies far beyond the length of the test, so time cannot end this work
  // or change the row.
  begin_foreground_work(*e, ForegroundWorkState::StartupPending, "th3", std::nullopt, "turn-start", 600000);
  // begin_foreground_work changes only the entry in memory. Writing it now makes the comparison
  // below start from a file that already shows the work.
  ASSERT_TRUE(persist_runtime_ledger(pool));
  second = runtime_ledger_file(pool);
  for (int i = 0; i < 100; ++i) note(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1"}})");
  EXPECT_EQ(runtime_ledger_file(pool), second);
  note(R"({"method":"item/agentMessage/delta","params":{"threadId":"th3"}})");
  const RuntimeLedgerFile third = runtime_ledger_file(pool);
  // The new inode proves that the one message led to a rewrite.
  EXPECT_NE(third.inode, second.inode);
  EXPECT_EQ(Json::parse(third.text)["rows"][0]["foregroundWorkState"], nullptr);
}

// A row can read otherwise with nothing changed, as time passes: a stream
// that changes nothing still writes it then. (The first reading comes well
// before that moment.)
TEST(RuntimeNotifications, AStreamWritesWhatTimeAloneChanged) {
  struct Case {
    const char* name;
    std::function<void(RuntimePoolEntry&)> arrange;
    const char* key;
    Json before, after;
  };
  // Both cases are set to change 1.5 seconds from now: the spawn is 28.5 seconds old in a 30
  // second window, and the foreground work has a limit of 1500 ms. That leaves time to read the
  // value before the change.
  const std::vector<Case> cases{
      {"a spawn leaves its 30 s window",
       [](RuntimePoolEntry& e) { e.spawn_event_times = {pool_now_ms() - 30000 + 1500}; }, "recentSpawnCount", 1, 0},
      {"foreground work of another thread reaches its limit",
       [](RuntimePoolEntry& e) {
         begin_foreground_work(e, ForegroundWorkState::StartupPending, "other", std::nullopt, "turn-start", 1500);
       },
       "foregroundWorkTimedOut", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RuntimePool pool(dir.path());
    auto ws = runtime_test_workspace();
    record_runtime_ready(pool, RuntimeIdentity{ws, 100, 5000, "direct", "/bin/codex"}, "workspace-add", std::nullopt);
    // Alters the entry directly, after the runtime is ready, so that the arranged times replace
    // those recorded by the setup. The write that follows puts them in the file.
    c.arrange(*find_runtime_pool_entry(pool, "codex", "w1"));
    ASSERT_TRUE(persist_runtime_ledger(pool));
    // Reads from the file and not from the entry, since the point is what reaches the disk.
    auto field = [&] { return Json::parse(runtime_ledger_file(pool).text)["rows"][0][c.key]; };
    EXPECT_EQ(field(), c.before);
    // Sends the same message again and again, as a stream would, until the file shows the new
    // value. Ten seconds is ample for a change due after 1.5.
    EXPECT_TRUE(velto::testing::wait_until(
        [&] {
          record_runtime_notification(pool, ws, Json::parse(R"({"method":"item/agentMessage/delta","params":{"threadId":"th1"}})"));
          return field() == c.after;
        },
        std::chrono::seconds(10)));
  }
}

TEST(RuntimeEnds, OwnAndLateEnds) {
  TempDir dir;
  RuntimePool pool(dir.path());
  auto ws = runtime_test_workspace();
  RuntimeIdentity id{ws, 100, 5000, "direct", "/bin/codex"};
  record_runtime_ready(pool, id, "workspace-add", std::nullopt);
  // A late end of a replaced runtime leaves the entry's runtime alone.
  EXPECT_FALSE(record_runtime_end(pool, "codex", "w1", 4000, 90, "process_exit", std::string("gone"), 1,
                                  std::nullopt, 0));
  auto* e = find_runtime_pool_entry(pool, "codex", "w1");
  EXPECT_EQ(*e->pid, 100u);
  // The event is not lost: the entry keeps its pid but records the late end and its message.
  EXPECT_EQ(*e->last_guard_state, "replacement-late-event");
  EXPECT_EQ(*e->last_probe_failure, "gone");
  // An end without a known pid never belongs.
  EXPECT_FALSE(record_runtime_end(pool, "codex", "w1", 5000, std::nullopt, "stdout_eof", std::nullopt, std::nullopt,
                                  std::nullopt, 0));
  // No message was given, so a standard text takes its place and overwrites the earlier "gone".
  EXPECT_EQ(*e->last_probe_failure, "runtime end event ignored because generation no longer matches");
  // Start time 5000 and pid 100 both match the running generation, so this end is accepted and
  // clears the pid.
  EXPECT_TRUE(record_runtime_end(pool, "codex", "w1", 5000, 100, "process_exit", std::string("bye"), -2,
                                 std::nullopt, 3));
  EXPECT_FALSE(e->pid);
  EXPECT_EQ(*e->startup_state, RuntimeStartupState::Cooldown);
  // All three ends are counted, the two ignored ones included.
  EXPECT_EQ(pool.diagnostics.runtime_end_diagnostics_recorded, 3u);
  auto row = build_runtime_pool_row(*e, pool_now_ms());
  // The start time outlives the pid, so the row still tells which generation ended.
  EXPECT_EQ(*row.runtime_generation, "pid:unknown:startedAt:5000");
  EXPECT_EQ(*row.last_exit_code, -2);
  // The 3 is the last argument of the accepted end above.
  EXPECT_EQ(row.last_exit_pending_request_count, 3u);
}

TEST(RuntimeRecovery, ThirdFailureQuarantinesAndTheGateCountsDown) {
  TempDir dir;
  auto pool = new_runtime_pool(dir.path());
  boost::asio::io_context io;
  std::vector<velto::Status> results;
  // The coroutine reaches pool and results through this lambda's captures, so the lambda has to
  // stay alive until io.run returns. Keeping it in a named variable does that.
  auto run = [&]() -> velto::awaitable<void> {
    for (int i = 0; i < 4; ++i)
      results.push_back(co_await recover_runtime_with_quarantine(pool, " Codex ", "w1", "auto", "boom"));
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
  ASSERT_EQ(results.size(), 4u);
  // The first two failures pass with success, which lets the caller try again; the third starts
  // the pause.
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error(),
            "[RUNTIME_RECOVERY_QUARANTINED] Runtime recovery paused for workspace w1 (engine codex) after 3 "
            "consecutive failures. Retry after 15s. Last error: boom");
  ASSERT_FALSE(results[3]);  // a fourth failure stays at 3
  EXPECT_NE(results[3].error().find("after 3 consecutive"), std::string::npos);
  // The name is cleaned up in the same way here as when the failure was recorded, so " Codex "
  // finds the state kept for codex. The gate only reports and counts no failure of its own.
  auto gate = runtime_quarantine_gate(*pool, " Codex ", "w1");
  ASSERT_TRUE(gate);
  EXPECT_EQ(*gate,
            "[RUNTIME_RECOVERY_QUARANTINED] Runtime recovery paused for workspace w1 (engine codex) after repeated "
            "failures. Retry after 15s. Last error: boom");
  // Ends the cooldown without waiting 15 seconds. A cooldown that ends right now counts as over,
  // and the gate then removes the state, so later failures count from the start.
  pool->recovery_states.begin()->second.cooldown_until_ms = pool_now_ms();
  EXPECT_FALSE(runtime_quarantine_gate(*pool, " Codex ", "w1"));
  EXPECT_TRUE(pool->recovery_states.empty());
}

TEST(RuntimeSweep, EndsOnlyTheRecordedProcessAndKeepsCounting) {
  TempDir dir;
  // An unrelated process holding a recorded pid is not the recorded runtime.
  pid_t sleeper = 0;
  // posix_spawn takes an array of char* that are not const and ends in nullptr, so the words are
  // held in strings that can be written to.
  std::string prog = "/bin/sleep", secs = "300";
  char* argv[] = {prog.data(), secs.data(), nullptr};
  ASSERT_EQ(posix_spawn(&sleeper, prog.c_str(), nullptr, nullptr, argv, nullptr), 0);

  PersistedRuntimeLedger old;
  // The sweep adds to the counters of the old ledger, so starting at the edge shows what each does
  // on overflow. One more orphan turns UINT32_MAX into 0, whereas the residue counter, 5 below the
  // maximum, stops at the top.
  old.diagnostics.orphan_entries_found = UINT32_MAX;
  old.diagnostics.startup_orphan_residue_processes = UINT32_MAX - 5;
  RuntimePoolRow r = minimal_row();
  r.pid = static_cast<uint32_t>(sleeper);
  r.started_at_ms = pool_now_ms();
  // The pid belongs to a live process and the start time is recent, so the different program is
  // what shows that this is not the recorded runtime.
  r.resolved_bin = "/usr/bin/codex";
  r.process_diagnostics = RuntimeProcessDiagnostics{1, 1, 10, std::nullopt, 10, 0, 0};
  old.rows.push_back(r);
  RuntimePool pool(dir.path());
  ASSERT_TRUE(write_runtime_ledger_file(pool.ledger_path, serialize_runtime_ledger(old)));
  EXPECT_FALSE(ledger_row_matches_process(r, sleeper));

  // With false the sweep does nothing at all: even the counters of the old ledger are not taken
  // over.
  sweep_runtime_orphans_on_launch(pool, false);
  EXPECT_EQ(pool.diagnostics, RuntimePoolDiagnostics{});
  sweep_runtime_orphans_on_launch(pool, true);
  // Signal 0 delivers nothing and only asks whether the process exists, so this shows that the
  // sleeper was left alone.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  EXPECT_EQ(pool.diagnostics.orphan_entries_found, 0u);  // wraps around
  EXPECT_EQ(pool.diagnostics.startup_orphan_residue_processes, UINT32_MAX);
  // The row counts as cleaned because it is dropped from the ledger, although no process was ended
  // for it.
  EXPECT_EQ(pool.diagnostics.orphan_entries_cleaned, 1u);
  EXPECT_EQ(pool.diagnostics.force_kill_count, 0u);
  EXPECT_TRUE(pool.diagnostics.last_orphan_sweep_at_ms);
  // There is no flush before this read, so the sweep must have written the ledger by the time it
  // returns.
  std::ifstream in(pool.ledger_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = parse_runtime_ledger(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->rows.empty());
  EXPECT_EQ(back->diagnostics, pool.diagnostics);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST(RuntimeCensus, CountsTheTreeUnderARoot) {
  auto self = collect_process_diagnostics(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->root_processes, 1u);
  // The test may have child processes at this moment, so only a lower bound is certain.
  EXPECT_GE(self->total_processes, 1u);
  EXPECT_TRUE(self->root_command);
  // This number lies above the highest pid Linux hands out, so no such process exists. The census
  // still succeeds and counts the root as one, but has no command to show.
  auto missing = collect_process_diagnostics(0x7ffffff0u);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->total_processes, 1u);
  EXPECT_FALSE(missing->root_command);
}

// The pool and the strings are taken by value because the coroutine may stay suspended long after
// take has returned. holds is a plain pointer, so the map must outlive the wait.
velto::awaitable<void> ws_take(std::map<std::string, WorkspaceHold>* holds, std::shared_ptr<RuntimePool> pool,
                               std::string name, bool step, std::string workspace) {
  // The name enters the map only after the wait is over, so a missing name means the request is
  // still queued.
  WorkspaceHold hold;
  if (step)
    hold = co_await begin_workspace_step(pool, workspace);
  else
    hold = co_await hold_workspace_work(pool, workspace);
  (*holds)[name] = std::move(hold);
}

// The steps of one workspace (a rename, a rewind's restart) run one after the
// other, and new work waits for the step that holds the workspace; another
// workspace is held up by neither.
TEST(WorkspaceSteps, AStepWaitsForTheStepBeforeItAndWorkForBoth) {
  TempDir dir("velto-workspace-steps");
  auto pool = std::make_shared<RuntimePool>(dir.path());
  boost::asio::io_context io;
  std::map<std::string, WorkspaceHold> holds;
  // Runs what is ready (an io_context that ran out of work stops until restarted).
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  auto take = [&](const std::string& name, bool step, const std::string& workspace) {
    // Each request runs up to its first wait before the next one is made, so the queue has the
    // order in which the test names them.
    boost::asio::co_spawn(io, ws_take(&holds, pool, name, step, workspace), boost::asio::detached);
    poll();
  };
  // A released hold stays in the map, so held() is what separates those who have the workspace now
  // from those who had it.
  auto taken = [&] {
    std::set<std::string> names;
    for (const auto& [name, hold] : holds)
      if (hold.held()) names.insert(name);
    return names;
  };
  take("rename", true, "w1");
  take("restart", true, "w1");
  take("message", false, "w1");
  take("other step", true, "w2");
  take("other message", false, "w2");
  // In w1 the rename goes first, and both the restart and the message wait. In w2 the step runs at
  // the same time and holds up only its own message.
  EXPECT_EQ(taken(), (std::set<std::string>{"rename", "other step"}));
  EXPECT_TRUE(workspace_step_running(*pool, "w1"));

  // The rename ends: the restart holds the workspace; the message waits on
  // unless it came in between (work already in flight does not hold a step
  // back: the step's caller waits for it).
  holds["rename"].release();
  // The waiting coroutines live on io, which moves only when the test polls it.
  poll();
  ASSERT_TRUE(taken().count("restart"));
  EXPECT_TRUE(workspace_step_running(*pool, "w1"));
  holds["restart"].release();
  holds["other step"].release();
  poll();
  // With no step left in either workspace, both messages get through.
  EXPECT_EQ(taken(), (std::set<std::string>{"message", "other message"}));
  // The message now counts as work in w1, which does not make it a running step.
  EXPECT_EQ(workspace_work_count(*pool, "w1"), 1u);
  EXPECT_FALSE(workspace_step_running(*pool, "w1"));
  // Destroying a hold releases it as release does. After the last one is gone, the pool must drop
  // the workspace's gate instead of keeping an empty one.
  holds.clear();
  EXPECT_EQ(find_workspace_step_gate(*pool, "w1"), nullptr);
}

}  // namespace
