// The command line of a turn, the fork id check, the pre-warm key and the take
// of a warm child (with real sleeping children).
#include "claude/command.hpp"
#include "claude/grant_limits.hpp"
#include "claude/permission_hook.hpp"
#include "claude/turn.hpp"

#include "engine/engine_manager.hpp"
#include "platform/environment.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

namespace cl = velto::claude;
namespace en = velto::engine;
using Params = en::SendMessageParams;

// Builds the command with the program name "claude" and hands back the arguments alone, so a test
// that needs the environment changes or the working folder has to call build_claude_command
// itself. Hooks are on unless the caller passes false.
std::vector<std::string> args_for(const en::ClaudeSession& s, const Params& p, bool stream, bool hooks = true) {
  return cl::build_claude_command(s, p, stream, hooks, "claude").args;
}

TEST(ClaudeCommand, ArgumentsByRequest) {
  en::EngineConfig config;
  // The uneven spacing shows that the extra arguments are split on runs of blanks: they come out
  // as the two items "--foo" and "bar", with no empty item between them.
  config.extra_args = "  --foo   bar ";
  config.home_dir = "/h";
  auto s = en::new_claude_session("w1", "/ws/proj", config);
  Params p;
  p.text = "hi";
  p.access_mode = " read-only";
  p.effort = "High";
  p.continue_session = true;
  // The fork id competes with continue_session set one line up. The fork wins: the expected line
  // has --resume F_1 --fork-session with the blanks trimmed off the id, and no --continue.
  p.fork_session_id = " F_1 ";
  p.custom_spec_root = "/ws/proj/";
  auto args = args_for(*s, p, true, false);
  // The whole vector is compared, so order counts too, and the extra arguments come last. The
  // prompt "hi" is absent: after -p stands an empty string because the input format is
  // stream-json. Neither the effort "High" nor the spec root, which is the workspace with a
  // trailing slash, adds an argument here.
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "", "--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--permission-mode", "acceptEdits",
                                            "--disallowedTools", "CronCreate,CronDelete,CronList,ScheduleWakeup",
                                            "--resume", "F_1", "--fork-session", "--foo", "bar"}));
  auto cmd = cl::build_claude_command(*s, p, true, false, "claude");
  EXPECT_EQ(cmd.env_changes.at("CLAUDE_HOME"), "/h");
  EXPECT_FALSE(cmd.env_changes.count("CLAUDE_CODE_DISABLE_THINKING"));
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/ws/proj"));

  // A text of blanks alone, without images, does not use stream input, so the prompt goes on the
  // command line, untrimmed, as the item after -p.
  Params blank;
  blank.text = "   ";
  blank.continue_session = true;
  blank.custom_spec_root = "relative/dir";
  EXPECT_FALSE(cl::uses_stream_json_input(blank));
  auto argv = args_for(*s, blank, false);
  EXPECT_EQ(argv[1], "   ");
  // The configured extras take the last two places, so the third item from the end is the last one
  // the request itself produced. With neither a fork id nor a session id set, that is a bare
  // --continue.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end() - 2), (std::vector<std::string>{"--continue"}));
  // One usable image beside a blank entry is enough to switch to stream input, although the text
  // is still blank.
  blank.images = std::vector<std::string>{" ", "x.png"};
  EXPECT_TRUE(cl::uses_stream_json_input(blank));
}

TEST(ClaudeCommand, ForkAndSessionIds) {
  struct Case {
    const char* id;
    const char* result;  // the id, or the error
  };
  // Outer blanks are trimmed before the check, so " a-b_9 " passes while the inner blank of "a b"
  // fails. An id of blanks alone gets the "required" error, not the "invalid" one.
  for (const auto& c : std::vector<Case>{{" a-b_9 ", "a-b_9"},
                                         {"   ", "forkSessionId is required for Claude fork session"},
                                         {"a..b", "invalid forkSessionId for Claude fork session"},
                                         {"a/b", "invalid forkSessionId for Claude fork session"},
                                         {"a b", "invalid forkSessionId for Claude fork session"},
                                         {"-a", "invalid forkSessionId for Claude fork session"},
                                         {".", "invalid forkSessionId for Claude fork session"}}) {
    Params p;
    p.fork_session_id = c.id;
    auto r = cl::validate_fork_session_id(p);
    // The result wraps an optional, hence two dereferences: the first gives the optional, the
    // second the id. An error is compared as text in the same column of the table.
    EXPECT_EQ(r ? **r : r.error(), c.result) << c.id;
  }
  EXPECT_TRUE(cl::is_safe_session_id("3f2a-uuid"));
  // An id becomes an argument and part of a file name. A leading dash would read as an option, and
  // separators or ".." could lead to another folder.
  for (const char* bad : {"", "-x", "a/b", "a\\b", "..", "a..b"}) EXPECT_FALSE(cl::is_safe_session_id(bad)) << bad;
  EXPECT_EQ(cl::valid_claude_model(std::string(" claude-opus-4[1m] ")), "claude-opus-4[1m]");
  // A model name of 129 characters is too long, and an inner blank, blanks alone or a leading dash
  // are refused as well. The accepted name above shows that square brackets are allowed and outer
  // blanks are trimmed.
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("  "), std::string("-x")})
    EXPECT_FALSE(cl::valid_claude_model(bad)) << bad;
}

// Holds what one take needs. The io_context is declared first and so destroyed last, which keeps
// it alive while the session and a child still in its slot are torn down.
struct WarmRig {
  boost::asio::io_context io;
  std::shared_ptr<en::ClaudeSession> session = en::new_claude_session("w1", "/ws", {});

  // Puts a sleeping child in the slot with the key of `p`.
  int warm(const Params& p, const std::string& session_id, std::chrono::seconds age = std::chrono::seconds(0)) {
    // Thirty seconds is longer than the ten the tests wait for a process to go, so a child found
    // gone within that wait was ended and did not simply finish.
    velto::platform::Command cmd{.program = "sleep", .args = {"30"}};
    cmd.stdout_mode = velto::platform::Stdio::null;
    cmd.stderr_mode = velto::platform::Stdio::null;
    auto child = velto::platform::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child);
    // Read before the child is moved into the slot; afterwards the local object no longer owns the
    // process.
    int pid = child->pid();
    // Besides the key, the slot records the config, environment and folder as they are now. A
    // later change to the session then differs from this record, and that is what the take has to
    // notice. The start time is set back by the age, so no case has to wait.
    session->prewarm_slot.warm = en::WarmClaudeChild{std::make_unique<velto::platform::Child>(std::move(*child)),
                                                     cl::build_prewarm_key(*session, p, true), session_id,
                                                     std::chrono::steady_clock::now() - age, session->config,
                                                     velto::platform::child_environment(), session->workspace_path};
    return pid;
  }
  bool slot_full() const { return session->prewarm_slot.warm.has_value(); }
};

TEST(ClaudeCommand, TakingTheWarmChild) {
  Params base;
  base.text = "go";
  base.session_id = "S";
  // The two flags describe three outcomes: taken leaves the slot empty, stays leaves the child for
  // a later turn, and neither means the child is ended.
  struct Case {
    const char* name;
    std::function<void(Params&)> change;
    std::chrono::seconds age;
    bool taken;
    bool stays;  // the warm child is left in the slot
    // A change after the warm child started: the settings give the session
    // another program, or the daemon another environment.
    std::function<void(en::ClaudeSession&)> since = {};
  };
  auto other_program = [](en::ClaudeSession& s) { s.config.executable_path = "/opt/other/claude"; };
  // Alters the recorded environment instead of the real one, which gives the same mismatch without
  // touching the test process. It needs a filled slot, so it can run only after warm().
  auto other_environment = [](en::ClaudeSession& s) { s.prewarm_slot.warm->environment["HTTPS_PROXY"] = "http://p:1"; };
  auto other_folder = [](en::ClaudeSession& s) { s.workspace_path = "/ws-renamed"; };
  // The age limit is exclusive: 1199 s still fits and 1200 s does not. Another effort for the same
  // session ends the child, while a turn it merely cannot serve, such as session "T" or a fork,
  // leaves it. The row with both another program and another session shows which rule wins: the
  // outdated program ends the child even though the session alone would have spared it.
  std::vector<Case> cases = {
      {"fits", [](Params&) {}, std::chrono::seconds(1199), true, false},
      {"too old", [](Params&) {}, std::chrono::seconds(1200), false, false},
      {"other effort", [](Params& p) { p.effort = "high"; }, std::chrono::seconds(0), false, false},
      {"other session", [](Params& p) { p.session_id = "T"; }, std::chrono::seconds(0), false, true},
      {"fork", [](Params& p) { p.fork_session_id = "F"; }, std::chrono::seconds(0), false, true},
      {"prompt on the command line", [](Params& p) { p.text = " "; }, std::chrono::seconds(0), false, true},
      {"continue without a resume key", [](Params& p) { p.continue_session = true; }, std::chrono::seconds(0), false, true},
      // Started from what the settings no longer give: ended, whatever the turn.
      {"another program", [](Params&) {}, std::chrono::seconds(0), false, false, other_program},
      {"another program, other session", [](Params& p) { p.session_id = "T"; }, std::chrono::seconds(0), false, false,
       other_program},
      {"another environment", [](Params&) {}, std::chrono::seconds(0), false, false, other_environment},
      {"another folder", [](Params&) {}, std::chrono::seconds(0), false, false, other_folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarmRig rig;
    const int warm_pid = rig.warm(base, "S", c.age);
    // Comes after warm(), so the slot holds the former state and the session the new one.
    if (c.since) c.since(*rig.session);
    Params p = base;
    c.change(p);
    // The stream flag is computed from the changed request; this is how the blank prompt reaches
    // the take as a turn without stream input.
    auto taken = cl::take_prewarmed_claude_child(*rig.session, p, cl::uses_stream_json_input(p), true);
    EXPECT_EQ(taken != nullptr, c.taken);
    EXPECT_EQ(rig.slot_full(), c.stays);
    // An empty slot alone does not prove that the process ended, so for a child that was dropped
    // the pid itself is watched.
    if (!taken && !c.stays) {
      EXPECT_TRUE(velto::testing::wait_proc_gone(warm_pid, std::chrono::seconds(10)));
    }
    // Whoever holds the child at the end kills it, so that no sleeper outlives its case.
    if (taken) (void)taken->kill_tree();
    if (rig.slot_full()) (void)rig.session->prewarm_slot.warm->child->kill_tree();
  }
  // Full access and default never share a key.
  WarmRig rig;
  // Both start as copies of the same request, so a difference between the keys can come only from
  // the access mode.
  Params a = base, b = base;
  a.access_mode = "full-access";
  b.access_mode = "default";
  EXPECT_NE(cl::build_prewarm_key(*rig.session, a, true), cl::build_prewarm_key(*rig.session, b, true));
}

// A prewarm after the settings changed the program or the environment never
// answers with the warm child of the former settings: that child ends and a
// new one starts from the new program.
TEST(ClaudeCommand, APrewarmAfterASettingsChangeStartsFromTheNewSettings) {
  velto::testing::TempDir dir("velto-claude-prewarm");
  auto program = [&](const char* name) {
    const auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement. It has to, because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\nsleep 60\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  // The two scripts do the same and differ in path only, which is enough to tell from a command
  // line which one is running.
  const std::string former = program("claude-former"), next = program("claude-next");
  struct Case {
    const char* name;
    std::function<void(en::ClaudeSession&)> change;
    std::function<void()> undo;
    std::string program;  // the one the new child runs
  };
  // The first row changes the session's config, the second the environment of the test process, so
  // only the second has something to undo. With the proxy the program stays the former one, yet a
  // new child is still expected.
  const std::vector<Case> cases = {
      {"another program", [&](en::ClaudeSession& s) { s.config.executable_path = next; }, [] {}, next},
      {"a proxy", [](en::ClaudeSession&) { velto::platform::env_set("HTTPS_PROXY", "http://127.0.0.1:9"); },
       [] { velto::platform::env_unset("HTTPS_PROXY"); }, former},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    en::EngineConfig config;
    config.executable_path = former;
    auto session = en::new_claude_session("w1", dir.path(), config);
    // Runs one prewarm to its end on this thread and returns the id it reports, or an empty string
    // after a recorded failure, so the caller can go on comparing.
    auto prewarm = [&] {
      // Three layers: the outer optional is filled once the coroutine has finished, the Result
      // tells whether it failed, and the inner optional whether there is an id.
      std::optional<velto::Result<std::optional<std::string>>> out;
      // Captures nothing on purpose: a coroutine's parameters are copied into its frame, while
      // captures stay in the lambda object. The result returns through the pointer because
      // detached discards it.
      auto run = [](std::shared_ptr<en::ClaudeSession> s, decltype(out)* dst) -> velto::awaitable<void> {
        Params none;
        dst->emplace(co_await cl::prewarm_claude_process(std::move(s), std::move(none)));
      };
      boost::asio::co_spawn(io, run(session, &out), boost::asio::detached);
      // Once run() has returned for lack of work the context counts as stopped, and without this
      // the second prewarm would return from run() at once.
      io.restart();
      io.run();
      EXPECT_TRUE(out && *out && **out);
      return out && *out && **out ? ***out : std::string();
    };
    auto warm_pid = [&] { return session->prewarm_slot.warm ? session->prewarm_slot.warm->child->pid() : 0; };
    // Once the child has left the fork, its command line names its program.
    auto runs = [](int pid, const std::string& path) {
      // Until exec the forked child still shows the command line of the test itself, so the path
      // is polled for up to 1000 × 10 ms, about ten seconds.
      for (int i = 0; i < 1000; ++i) {
        auto line = velto::testing::read_proc_file(pid, "cmdline");
        if (line && line->find(path) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };

    const std::string first = prewarm();
    const int first_pid = warm_pid();
    ASSERT_NE(first_pid, 0);
    EXPECT_TRUE(runs(first_pid, former));
    EXPECT_EQ(prewarm(), first);  // the same child while nothing changed

    c.change(*session);
    const std::string second = prewarm();
    // Undone right after the second prewarm, before the checks, so a changed environment does not
    // reach the next case.
    c.undo();
    EXPECT_NE(second, first);
    const int second_pid = warm_pid();
    EXPECT_NE(second_pid, first_pid);
    // The script sleeps 60 s and the wait is 10 s, so the former child must have been ended by the
    // prewarm.
    EXPECT_TRUE(velto::testing::wait_proc_gone(first_pid, std::chrono::seconds(10)));
    EXPECT_TRUE(runs(second_pid, c.program));
    if (session->prewarm_slot.warm) (void)session->prewarm_slot.warm->child->kill_tree();
  }
}

// No number of approved calls keeps a child from starting: the hook's calls
// go to a file and the line names the file; each grant is written once; past
// the room the oldest are left out and the latest approved call is kept.
TEST(ClaudeCommand, AnyNumberOfApprovedCallsLeavesEveryArgumentWithinTheSystemsLimits) {
  velto::testing::TempDir dir("velto-hook-calls");
  cl::set_permission_hook_folder(dir.path() / "calls");
  auto s = en::new_claude_session("w1", dir.path(), {});
  Params p;
  p.text = "next";
  p.access_mode = "default";
  p.continue_session = true;
  p.session_id = "0b6c1f2e-0000-4000-8000-000000000001";
  en::ClaudeGrants& session = s->tables.session_grants[*p.session_id];
  // Each path is 412 to 415 characters long, so the 2000 paths alone come to over 800 KB, far
  // beyond the 128 KiB Linux accepts for a single argument.
  const std::string folder = "/outside/" + std::string(400, 'd') + "/f";
  for (int i = 0; i < 2000; ++i) session.hooked.push_back({"Write", folder + std::to_string(i)});
  session.rules.push_back("Bash(make test)");
  // A copy, so the two additions below reach only the turn's grants. The builder now meets each of
  // the 2000 calls twice, and the make rule three times.
  en::ClaudeGrants turn = session;  // approved for the session in this turn: the same grants again
  turn.hooked.push_back({"Edit", "/outside/latest.txt"});
  turn.rules.push_back("Bash(make test)");
  const auto cmd = cl::build_claude_command(*s, p, true, true, "claude", turn);
  size_t total = 0;
  for (const auto& a : cmd.args) {
    // The added byte is the terminating zero, which the system counts as part of an argument. The
    // total below also adds one pointer per argument, for its place in argv.
    EXPECT_LT(a.size() + 1, cl::command_line_room().argument_bytes);
    total += a.size() + 1 + sizeof(char*);
  }
  EXPECT_LT(total, cl::command_line_room().grants_bytes);
  EXPECT_EQ(std::count(cmd.args.begin(), cmd.args.end(), "Bash(make test)"), 1);
  auto settings = std::find(cmd.args.begin(), cmd.args.end(), "--settings");
  ASSERT_NE(settings, cmd.args.end());
  const auto file = dir.path() / "calls" / (*p.session_id + ".json");
  std::ifstream in(file);
  const auto calls = nlohmann::json::parse(in)["calls"];
  // There are 2001 distinct calls, so fewer proves that some were left out, and more than 100 that
  // the cut was not drastic.
  EXPECT_LT(calls.size(), 2001u);
  EXPECT_GT(calls.size(), 100u);
  EXPECT_EQ(calls.back(), nlohmann::json({{"tool", "Edit"}, {"subject", "/outside/latest.txt"}}));
  // The call before the last is number 1999, the newest of the session, so order is kept and the
  // cut falls on the old end.
  EXPECT_EQ(calls[calls.size() - 2]["subject"], folder + "1999");
  // The folder setting outlives this test while the temporary folder does not, so it is set back
  // to an empty value.
  cl::set_permission_hook_folder({});
}

}  // namespace
