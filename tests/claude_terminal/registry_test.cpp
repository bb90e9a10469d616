/*
 * Tests the terminal helpers, the replay buffer and the session registry, the last of these
 * against real child processes. The fixture runs an io_context on its own thread and gives the
 * registry a sink that decodes output and collects exits under a mutex, so that the test thread
 * can wait for both. A registry case opens sessions, ends them in one of several ways, then
 * compares the reported exits with the registry's counts, mostly checking too that the processes
 * are gone. The sink's waits give up after 30 seconds and return what they have, so callers must
 * check the result before using it.
 */
#include "support/proc.hpp"
#include "claude_terminal/registry.hpp"

#include "common/base64.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <fstream>
#include <regex>
#include <thread>

namespace velto::claude_terminal {
namespace {

using namespace std::chrono_literals;

// Default program of request(). It prints "ready pid=<n> " once it runs, which is what wait_pid()
// looks for; sessions that run /bin/cat have no such line.
const std::string kTerminalFake = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/pty/claude";

// ---------------------------------------------------------------- helpers

TEST(TerminalHelpers, IdsAreCheckedTrimmed) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The limit of 256 applies after trimming: 256 letters between two blanks are 258 bytes and
  // still pass, while 257 letters fail. Literals are split after a hex escape because "b" is
  // itself a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"ws1", true},
      {"  ws1\t", true},                    // blanks around are trimmed for the check
      {std::string(256, 'a'), true},
      {" " + std::string(256, 'a') + " ", true},
      {std::string(257, 'a'), false},
      {"", false},
      {" \t ", false},
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"a\xc2\x85" "b", false},             // U+0085, a C1 control
      {"caf\xc3\xa9", true},
  };
  for (const auto& k : cases) {
    auto r = validate_claude_terminal_id("terminalId", k.value);
    EXPECT_EQ(r.ok(), k.ok) << k.value;
    if (!r) {
      EXPECT_EQ(r.error(), "Invalid Claude terminal terminalId");
    }
  }
}

TEST(TerminalHelpers, DimensionsModelsAndTokens) {
  // Sizes are forced into 2 to 1000 rather than refused.
  EXPECT_EQ(clamp_terminal_dimension(0), 2);
  EXPECT_EQ(clamp_terminal_dimension(1), 2);
  EXPECT_EQ(clamp_terminal_dimension(80), 80);
  EXPECT_EQ(clamp_terminal_dimension(5000), 1000);

  // No model and a blank model both succeed with no arguments; only a non-blank name that is not
  // accepted is an error.
  EXPECT_EQ(claude_terminal_model_args(std::nullopt).value(), std::vector<std::string>{});
  EXPECT_EQ(claude_terminal_model_args(std::string("  ")).value(), std::vector<std::string>{});
  EXPECT_EQ(claude_terminal_model_args(std::string(" claude-opus-5 ")).value(),
            (std::vector<std::string>{"--model", "claude-opus-5"}));
  EXPECT_EQ(claude_terminal_model_args(std::string("claude-fable-5")).value(),
            (std::vector<std::string>{"--model", "claude-fable-5"}));
  // Matching is exact in case and in full: an upper-case name, a name without its version and
  // something shaped like an option are all refused.
  for (const char* bad : {"CLAUDE-OPUS-5", "claude-opus", "-x"}) {
    auto r = claude_terminal_model_args(std::string(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Unsupported Claude terminal model");
  }

  const auto a = new_claude_terminal_lease_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, new_claude_terminal_lease_token());
}

TEST(TerminalHelpers, CtrlZInEveryFormATerminalSendsIt) {
  // In the escape forms 122 is the code of "z" and the modifier is 1 plus a bit set, with Shift 1
  // and Ctrl 4, so 5 means Ctrl and 2 means Shift. The ":1" suffix marks a key press. The byte
  // 0x1a counts wherever it stands in the input, as in "abc\x1a".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\x1a", true},
      {"abc\x1a", true},
      {"\x1a\r", true},
      {"\x1b[122;5u", true},
      {"\x1b[122;5:1u", true},
      {"\x1b[27;5;122~", true},
      {"", false},
      {"hello\r", false},
      {"z", false},
      {"\x1b[122u", false},    // "z" alone
      {"\x1b[122;2u", false},  // Shift-Z
      {"\x1b[99;5u", false},   // Ctrl-C
      {"\x03", false},
  };
  // PrintToString escapes the control bytes, so a failure message does not send them raw to the
  // terminal.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(holds_suspend_key(bytes), want) << ::testing::PrintToString(bytes);
}

TEST(TerminalReplay, KeepsTheNewestChunksWithinTheLimit) {
  ReplayBuffer r(10);
  // The arguments are data, sequence number and counted size. The size is taken as given, not
  // measured from the data: "a" counts as 4 here.
  r.push("a", 1, 4);
  r.push("b", 2, 4);
  EXPECT_EQ(r.bytes(), 8u);
  r.push("c", 3, 4);  // 12 > 10: the oldest goes
  EXPECT_EQ(r.bytes(), 8u);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.front()->seq, 2u);
  // after(n) returns chunks with a sequence number strictly above n. With 2 and 3 held, after(0)
  // gives both, after(2) only chunk 3, and after(3) none.
  EXPECT_EQ(r.after(0).size(), 2u);
  EXPECT_EQ(r.after(2).size(), 1u);
  EXPECT_EQ(r.after(3).size(), 0u);
  r.push("big", 4, 11);  // larger than the limit alone: nothing is held
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.bytes(), 0u);

  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

// ---------------------------------------------------------------- registry

struct RecordedExit {
  // Empty when no connection was attached as the session ended.
  std::optional<std::string> connection;
  ExitEvent event;
};

class RecordingTerminalSink final : public EventSink {
 public:
  void on_output(const std::string& connection_id, const OutputEvent& e) override {
    std::lock_guard lock(mu_);
    // Output is joined per session because one line may arrive in several chunks. Data that is not
    // canonical base64 leaves a visible marker in the text instead of vanishing.
    output_[std::string(e.session_id)] += base64_decode_canonical(e.data_b64).value_or("<bad base64>");
    cv_.notify_all();
  }
  void on_exit(const std::optional<std::string>& connection_id, const ExitEvent& e) override {
    std::lock_guard lock(mu_);
    exits_.push_back({connection_id, e});
    cv_.notify_all();
  }
  // Waits until `n` exits have been reported.
  std::vector<RecordedExit> wait_exits(size_t n) {
    std::unique_lock lock(mu_);
    // On timeout this returns fewer than `n` exits, and it may also return more, so tests compare
    // the size before indexing.
    cv_.wait_for(lock, 30s, [&] { return exits_.size() >= n; });
    return exits_;
  }
  // The pid the terminal fake of a session announced, or -1.
  int wait_pid(const std::string& session_id) {
    std::unique_lock lock(mu_);
    std::smatch m;
    // The blank after the digits matters: if a chunk ends inside the number, as in "ready pid=12"
    // followed by "34 ", the pattern does not match until the whole pid has arrived.
    std::regex ready("ready pid=(\\d+) ");
    cv_.wait_for(lock, 30s, [&] { return std::regex_search(output_[session_id], m, ready); });
    // The match holds iterators into the stored output, so the lock must stay held until the
    // number is read; an append by on_output() could move the text.
    return m.empty() ? -1 : std::stoi(m[1]);
  }
  // A snapshot without waiting, used to check that no further exit has been reported.
  std::vector<RecordedExit> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> output_;
  std::vector<RecordedExit> exits_;
};

bool terminal_test_process_gone(int pid) {
  return velto::testing::wait_proc_gone(pid, 30s);
}

// The pids of this test process's children that run `program`.
std::vector<int> terminal_test_children(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan. Its unreadable files then become empty text, which holds
    // no ")" and is skipped below.
    const std::string text = velto::testing::read_proc_file(std::stoi(name), "cmdline").value_or("");
    const std::string st = velto::testing::read_proc_file(std::stoi(name), "stat").value_or("");
    // The program name in "stat" stands in parentheses and may itself hold blanks or parentheses,
    // so the fields are counted from the last ")". For "42 (cat) S 7 ..." the rest is "S 7 ...",
    // giving the state and then the parent pid.
    auto close = st.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(st.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    // Only direct children count. A zombie has already ended and merely waits to be collected, so
    // it is left out.
    if (ppid == ::getpid() && state != "Z" && text.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class TerminalRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("velto-terminal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    sink_ = std::make_shared<RecordingTerminalSink>();
    // Small counts, so that the capacity and trim cases need few processes.
    RegistryLimits limits;
    limits.max_live_sessions = 4;
    limits.max_registry_sessions = 10;
    // A short reaper period lets the io thread run out of work soon after the
    // registry goes; the limits it applies stay far longer than any test.
    limits.reaper_period = std::chrono::milliseconds(50);
    registry_ = Registry::create(io_.get_executor(), sink_, limits);
    thread_ = std::thread([this] {
      io_.run();
      // std::thread has no timed join, so the thread announces the return of run() through this
      // flag, which TearDown() can wait for with a limit.
      std::lock_guard lock(run_mutex_);
      run_returned_ = true;
      run_cv_.notify_all();
    });
  }
  void TearDown() override {
    // The registry goes first and the work guard second: while the guard exists run() cannot
    // return, and once it is gone run() ends when the remaining handlers have finished.
    registry_.reset();
    work_.reset();
    // Let the coroutines the registry left finish: a coroutine frame destroyed
    // by a stopped io_context leaks the handler it posts on its way out.
    {
      std::unique_lock lock(run_mutex_);
      // If work is still pending after 30 seconds, stopping the context keeps the join below from
      // hanging.
      if (!run_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return run_returned_; })) io_.stop();
    }
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  OpenRequest request(const std::string& workspace, std::string bin = kTerminalFake) {
    // Every request carries the same "t", yet repeated opens in one workspace give separate
    // sessions, which the tests rely on.
    return OpenRequest{workspace, "t", 80, 24, std::nullopt, dir_.string(), std::move(bin)};
  }

  boost::asio::io_context io_;
  // Keeps run() from returning while the registry has nothing to do. It is optional so that
  // TearDown() can release it early, and is declared after io_ because it is built from its
  // executor.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  bool run_returned_ = false;
  std::filesystem::path dir_;
  std::shared_ptr<RecordingTerminalSink> sink_;
  std::shared_ptr<Registry> registry_;
};

TEST_F(TerminalRegistryTest, DropWorkspaceEndsOnlyThatWorkspacesLiveTerminals) {
  // Four opens fill the fixture's limit of 4 live sessions. The blanks in " ws1 " are significant:
  // it is a workspace other than "ws1".
  auto a = registry_->open(request("ws1"), "c1");
  auto b = registry_->open(request("ws1"), "c2");
  auto blanks = registry_->open(request(" ws1 "), "c3");
  auto other = registry_->open(request("ws2"), "c4");
  ASSERT_TRUE(a && b && blanks && other);
  // Closed earlier: already finished, not touched again.
  ASSERT_TRUE(registry_->close(b->session_id, b->lease_token, "c2"));
  // Waiting for this exit first fixes the order, so that index 1 below is the session ended by the
  // drop.
  sink_->wait_exits(1);
  std::vector<int> before{sink_->wait_pid(a->session_id), sink_->wait_pid(blanks->session_id),
                          sink_->wait_pid(other->session_id)};
  for (int pid : before) ASSERT_GT(pid, 0);

  registry_->drop_workspace_terminals("ws1");
  auto exits = sink_->wait_exits(2);
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[1].event.reason, "workspace_removed");
  EXPECT_EQ(exits[1].event.session_id, a->session_id);
  EXPECT_EQ(exits[1].connection, "c1");
  // The registry ended the session itself, so there is no exit code from the process to report.
  EXPECT_FALSE(exits[1].event.exit_code.has_value());
  EXPECT_EQ(registry_->live_count(), 2u);
  // A finished session can still be attached with its token, even by a new connection, and the
  // result carries the stored exit.
  auto after = registry_->attach(a->session_id, a->lease_token, 0, "c9");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->exit->reason, "workspace_removed");

  registry_->drop_workspace_terminals("ws1");  // nothing left to end
  EXPECT_EQ(sink_->exits().size(), 2u);
  registry_->drop_workspace_terminals(" ws1 ");
  registry_->drop_workspace_terminals("ws2");
  EXPECT_EQ(sink_->wait_exits(4).size(), 4u);
  EXPECT_EQ(registry_->live_count(), 0u);
  for (int pid : before) EXPECT_TRUE(terminal_test_process_gone(pid)) << pid;
}

TEST_F(TerminalRegistryTest, ReaperExpiresDetachedSessionsAndRemovesFinishedOnes) {
  auto left = registry_->open(request("ws1"), "c1");
  auto taken = registry_->open(request("ws1"), "c1");
  ASSERT_TRUE(left && taken);
  std::vector<int> pids{sink_->wait_pid(left->session_id), sink_->wait_pid(taken->session_id)};
  // reap() and finish() take the time as an argument, so the test passes future times built from
  // these limits instead of waiting.
  const auto times = registry_->limits();

  // Detaches both sessions of c1; a connection that holds none is simply ignored. Attaching
  // "taken" again from c2 takes it out of the reaper's reach.
  registry_->detach_connection("c1");
  registry_->detach_connection("nobody");
  ASSERT_TRUE(registry_->attach(taken->session_id, taken->lease_token, 0, "c2"));
  const auto t0 = Clock::now();
  registry_->reap(t0);  // too early
  EXPECT_EQ(registry_->live_count(), 2u);
  // A conditional finish leaves an attached session alone, whatever the time.
  ASSERT_TRUE(registry_->finish(taken->session_id, "detached_timeout", std::nullopt, true, std::nullopt,
                                t0 + 10 * times.detached_limit));
  // The call above reported success although it changed nothing, unlike a finish that names the
  // wrong connection, which is an error.
  EXPECT_EQ(registry_->live_count(), 2u);

  registry_->reap(t0 + times.detached_limit);
  auto exits = sink_->wait_exits(1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].event.session_id, left->session_id);
  EXPECT_EQ(exits[0].event.reason, "detached_timeout");
  EXPECT_FALSE(exits[0].connection.has_value());  // nobody was attached
  EXPECT_EQ(registry_->live_count(), 1u);
  // session_count() includes finished sessions that are still kept; live_count() does not.
  EXPECT_EQ(registry_->session_count(), 2u);
  // Still there for a while: the exit can be fetched.
  auto fetched = registry_->attach(left->session_id, left->lease_token, 0, "c3");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->exit->reason, "detached_timeout");

  // Only the finished session is removed; the attached one stays, so two sessions become one.
  registry_->reap(Clock::now() + times.finished_retention);
  EXPECT_EQ(registry_->session_count(), 1u);
  auto gone = registry_->attach(left->session_id, left->lease_token, 0, "c3");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Claude terminal session not found");

  ASSERT_TRUE(registry_->close(taken->session_id, taken->lease_token, "c2"));
  for (int pid : pids) EXPECT_TRUE(terminal_test_process_gone(pid)) << pid;
}

TEST_F(TerminalRegistryTest, OneFinishTakesEffect) {
  auto s = registry_->open(request("ws1"), "c1");
  ASSERT_TRUE(s);
  std::vector<int> pids{sink_->wait_pid(s->session_id)};
  ASSERT_GT(pids[0], 0);
  // Not the attached connection: refused, nothing changes.
  auto refused = registry_->finish(s->session_id, "closed", std::nullopt, true, std::string("c2"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude terminal is attached elsewhere");
  EXPECT_EQ(registry_->live_count(), 1u);

  // Four threads try to finish the same session with different reasons. The reason is captured by
  // value because the loop variable changes while the threads run.
  std::vector<std::thread> racers;
  for (const char* reason : {"closed", "workspace_removed", "eof", "detached_timeout"}) {
    racers.emplace_back([&, reason] {
      (void)registry_->finish(s->session_id, reason, std::nullopt, true, std::nullopt, std::nullopt);
    });
  }
  for (auto& t : racers) t.join();
  auto exits = sink_->wait_exits(1);
  // The process's own end comes later and is silent too.
  EXPECT_TRUE(registry_->finish("unknown", "eof", 0, false, std::nullopt, std::nullopt));
  ASSERT_EQ(exits.size(), 1u);
  auto snapshot = registry_->attach(s->session_id, s->lease_token, 0, "c1");
  ASSERT_TRUE(snapshot);
  // Any of the four may win, so the stored reason is compared with the reported one rather than
  // with a fixed text.
  EXPECT_EQ(snapshot->exit->reason, exits[0].event.reason);
  EXPECT_TRUE(terminal_test_process_gone(pids[0]));
  // Checked again once the process is gone, as its end must not add a second exit.
  EXPECT_EQ(sink_->exits().size(), 1u);
}

TEST_F(TerminalRegistryTest, CapacityCountsLiveSessionsAndTrimKeepsThemAll) {
  std::vector<AttachResult> live;
  // The fixture lowers both limits, so the defaults are checked on a fresh object.
  EXPECT_EQ(RegistryLimits().max_live_sessions, 64u);
  EXPECT_EQ(RegistryLimits().max_registry_sessions, 256u);
  const auto limits = registry_->limits();
  for (size_t i = 0; i < limits.max_live_sessions; ++i) {
    // /bin/cat stays alive waiting for input, which keeps the slot occupied without starting the
    // fake.
    auto s = registry_->open(request("ws1", "/bin/cat"), "c1");
    ASSERT_TRUE(s) << s.error();
    live.push_back(*s);
  }
  auto refused = registry_->open(request("ws1", "/bin/cat"), "c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude terminal session capacity reached");

  // Finished sessions do not count; past the registry's count the oldest finished go.
  const auto first_closed = live.back();
  ASSERT_TRUE(registry_->close(first_closed.session_id, first_closed.lease_token, "c1"));
  live.pop_back();
  std::vector<AttachResult> finished;
  // Three sessions stay live, so each round uses the one free slot and must close its session
  // before the next. In all 3 + 1 + 10 = 14 sessions are opened and 10 are kept, so four finished
  // ones go.
  for (size_t i = 0; i < limits.max_registry_sessions; ++i) {
    auto s = registry_->open(request("ws1", "/bin/cat"), "c1");
    ASSERT_TRUE(s) << s.error();
    finished.push_back(*s);
    ASSERT_TRUE(registry_->close(s->session_id, s->lease_token, "c1"));
  }
  EXPECT_EQ(registry_->session_count(), limits.max_registry_sessions);
  EXPECT_EQ(registry_->live_count(), limits.max_live_sessions - 1);
  // The oldest finished went first: the first closed one, then the loop's
  // first three (3 live + 7 finished = 10 are left).
  EXPECT_FALSE(registry_->attach(first_closed.session_id, first_closed.lease_token, 0, "c1"));
  for (size_t i = 0; i < finished.size(); ++i) {
    EXPECT_EQ(registry_->attach(finished[i].session_id, finished[i].lease_token, 0, "c1").ok(), i >= 3) << i;
  }
  // These are older than every finished session, but trimming passes over live ones.
  for (const auto& s : live) EXPECT_TRUE(registry_->attach(s.session_id, s.lease_token, 0, "c1")) << s.session_id;
  for (const auto& s : live) ASSERT_TRUE(registry_->close(s.session_id, s.lease_token, "c1"));
  EXPECT_EQ(registry_->live_count(), 0u);
  auto cats = terminal_test_children("/bin/cat");
  for (int pid : cats) EXPECT_TRUE(terminal_test_process_gone(pid));
}

TEST_F(TerminalRegistryTest, WriteLimitsAndDetachedClose) {
  auto s = registry_->open(request("ws1", "/bin/cat"), "c1");
  ASSERT_TRUE(s);
  struct Case {
    std::string data;
    std::string want;  // empty: success
  };
  // 87,380 characters decode to 87,380 / 4 * 3 = 65,535 bytes, and "AA==" adds one more.
  const std::string max_text = std::string(87380, 'A') + "AA==";  // 65,536 bytes
  // Size is checked on the encoded and on the decoded length: one character too many is "too
  // large" even though it is also bad base64, and 87,384 letters without padding match the longest
  // valid text in length but decode to two bytes more. "aGk" lacks its padding; "aGl=" has
  // non-zero bits left over after its last byte, which the canonical form forbids.
  const Case cases[] = {
      {"", ""},
      {"aGk=", ""},
      {max_text, ""},
      {max_text + "A", "Claude terminal input is too large"},
      {std::string(87384, 'A'), "Claude terminal input is too large"},  // 65,538 bytes decoded
      {"aGk", "Claude terminal input is not valid base64"},
      {"aGl=", "Claude terminal input is not valid base64"},
  };
  for (const auto& k : cases) {
    auto r = registry_->write(s->session_id, s->lease_token, k.data, "c1");
    EXPECT_EQ(r ? std::string() : r.error(), k.want) << k.data.size();
  }
  // Detached: only an attached connection may close it.
  registry_->detach_connection("c1");
  // The right token and the former connection's name are not enough; attaching again below makes
  // the same close succeed.
  auto refused = registry_->close(s->session_id, s->lease_token, "c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude terminal is attached elsewhere");
  ASSERT_TRUE(registry_->attach(s->session_id, s->lease_token, 0, "c1"));
  EXPECT_TRUE(registry_->close(s->session_id, s->lease_token, "c1"));
  auto exits = sink_->wait_exits(1);
  // at() throws if the wait timed out with no exit, where plain indexing would read past the end.
  EXPECT_EQ(exits.at(0).connection, "c1");
}

}  // namespace
}  // namespace velto::claude_terminal
