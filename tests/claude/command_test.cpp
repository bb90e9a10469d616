// The command line of a turn, the fork id check, the pre-warm key and the take
// of a warm child (with real sleeping children).
#include "claude/command.hpp"

#include "engine/engine_manager.hpp"
#include "platform/environment.hpp"
#include "support/proc.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace cl = velto::claude;
namespace en = velto::engine;
using Params = en::SendMessageParams;

std::vector<std::string> args_for(const en::ClaudeSession& s, const Params& p, bool stream, bool hooks = true) {
  return cl::build_claude_command(s, p, stream, hooks, "claude").args;
}

TEST(ClaudeCommand, ArgumentsByRequest) {
  en::EngineConfig config;
  config.extra_args = "  --foo   bar ";
  config.home_dir = "/h";
  auto s = en::new_claude_session("w1", "/ws/proj", config);
  Params p;
  p.text = "hi";
  p.access_mode = " read-only";
  p.effort = "High";
  p.continue_session = true;
  p.fork_session_id = " F_1 ";
  p.custom_spec_root = "/ws/proj/";
  auto args = args_for(*s, p, true, false);
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "", "--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--permission-mode", "acceptEdits",
                                            "--disallowedTools", "CronCreate,CronDelete,CronList,ScheduleWakeup",
                                            "--resume", "F_1", "--fork-session", "--foo", "bar"}));
  auto cmd = cl::build_claude_command(*s, p, true, false, "claude");
  EXPECT_EQ(cmd.env_changes.at("CLAUDE_HOME"), "/h");
  EXPECT_FALSE(cmd.env_changes.count("CLAUDE_CODE_DISABLE_THINKING"));
  EXPECT_EQ(cmd.cwd, std::filesystem::path("/ws/proj"));

  Params blank;
  blank.text = "   ";
  blank.continue_session = true;
  blank.custom_spec_root = "relative/dir";
  EXPECT_FALSE(cl::uses_stream_json_input(blank));
  auto argv = args_for(*s, blank, false);
  EXPECT_EQ(argv[1], "   ");
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end() - 2), (std::vector<std::string>{"--continue"}));
  blank.images = std::vector<std::string>{" ", "x.png"};
  EXPECT_TRUE(cl::uses_stream_json_input(blank));
}

TEST(ClaudeCommand, ForkAndSessionIds) {
  struct Case {
    const char* id;
    const char* result;  // the id, or the error
  };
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
    EXPECT_EQ(r ? **r : r.error(), c.result) << c.id;
  }
  EXPECT_TRUE(cl::is_safe_session_id("3f2a-uuid"));
  for (const char* bad : {"", "-x", "a/b", "a\\b", "..", "a..b"}) EXPECT_FALSE(cl::is_safe_session_id(bad)) << bad;
  EXPECT_EQ(cl::valid_claude_model(std::string(" claude-opus-4[1m] ")), "claude-opus-4[1m]");
  for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("  "), std::string("-x")})
    EXPECT_FALSE(cl::valid_claude_model(bad)) << bad;
}

struct WarmRig {
  boost::asio::io_context io;
  std::shared_ptr<en::ClaudeSession> session = en::new_claude_session("w1", "/ws", {});

  // Puts a sleeping child in the slot with the key of `p`.
  int warm(const Params& p, const std::string& session_id, std::chrono::seconds age = std::chrono::seconds(0)) {
    velto::platform::Command cmd{.program = "sleep", .args = {"30"}};
    cmd.stdout_mode = velto::platform::Stdio::null;
    cmd.stderr_mode = velto::platform::Stdio::null;
    auto child = velto::platform::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child);
    int pid = child->pid();
    session->prewarm_slot.warm = en::WarmClaudeChild{std::make_unique<velto::platform::Child>(std::move(*child)),
                                                     cl::build_prewarm_key(*session, p, true), session_id,
                                                     std::chrono::steady_clock::now() - age, session->config,
                                                     velto::platform::child_environment()};
    return pid;
  }
  bool slot_full() const { return session->prewarm_slot.warm.has_value(); }
};

TEST(ClaudeCommand, TakingTheWarmChild) {
  Params base;
  base.text = "go";
  base.session_id = "S";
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
  auto other_environment = [](en::ClaudeSession& s) { s.prewarm_slot.warm->environment["HTTPS_PROXY"] = "http://p:1"; };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarmRig rig;
    const int warm_pid = rig.warm(base, "S", c.age);
    if (c.since) c.since(*rig.session);
    Params p = base;
    c.change(p);
    auto taken = cl::take_prewarmed_claude_child(*rig.session, p, cl::uses_stream_json_input(p), true);
    EXPECT_EQ(taken != nullptr, c.taken);
    EXPECT_EQ(rig.slot_full(), c.stays);
    if (!taken && !c.stays) {
      EXPECT_TRUE(velto::testing::wait_proc_gone(warm_pid, std::chrono::seconds(10)));
    }
    if (taken) (void)taken->kill_tree();
    if (rig.slot_full()) (void)rig.session->prewarm_slot.warm->child->kill_tree();
  }
  // Full access and default never share a key.
  WarmRig rig;
  Params a = base, b = base;
  a.access_mode = "full-access";
  b.access_mode = "default";
  EXPECT_NE(cl::build_prewarm_key(*rig.session, a, true), cl::build_prewarm_key(*rig.session, b, true));
}

}  // namespace
