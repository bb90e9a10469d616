// How engine turns end when a child's output outlives the child: the Claude,
// Gemini and OpenCode fakes answer, leave a grandchild that holds their
// standard output, and exit. Each turn finishes with the child's own answer
// shortly after, and the grandchild goes with the child's group.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kTurnFakes = velto::e2e::fakes_dir();

// One daemon with one workspace and the three scripted engines.
struct TurnEndingsRig {
  TempDir dir{"velto-turn-endings"};
  fs::path ws = dir.path() / "ws";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  TurnEndingsRig() {
    fs::create_directories(ws);
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] =
        Json{{"opencodeEnabled", true}, {"claudeBin", (kTurnFakes / "claude").string()}}.dump();
    cfg.path_prefix = {kTurnFakes};
    for (const char* engine : {"CLAUDE", "GEMINI", "OPENCODE"})
      cfg.env[std::string("FAKE_") + engine + "_SCRIPT"] = script(engine).string();
    cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
    cfg.env["GEMINI_CLI_HOME"] = (dir.path() / "gh" / ".gemini").string();
    // The OpenCode connectivity check goes to a closed local port.
    cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~TurnEndingsRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  fs::path script(const std::string& engine) const { return dir.path() / (engine + ".json"); }
};

}  // namespace

TEST(TurnEndingsE2e, AChildGoneWhileAGrandchildHoldsItsOutputFinishesTheTurn) {
  TurnEndingsRig rig;
  struct Case {
    const char* engine;
    const char* script_name;
    Json answer;  // the fake's answer, before the grandchild and the exit
    std::string text;
  };
  const Case cases[] = {
      {"claude", "CLAUDE", Json::parse(R"([
         {"send": {"type": "system", "subtype": "init", "session_id": "$session", "tools": []}},
         {"send": {"type": "assistant", "session_id": "$session",
                   "message": {"role": "assistant", "content": [{"type": "text", "text": "kept"}]}}},
         {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "kept"}}])"),
       "kept"},
      {"gemini", "GEMINI", Json::parse(R"([{"default_turn": true}])"), "hi from stub"},
      {"opencode", "OPENCODE", Json::parse(R"([{"step_start": true}, {"text": "kept"}, {"step_finish": "stop"}])"),
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const fs::path grand = rig.dir.path() / (std::string(c.engine) + ".grandchild");
    Json actions = c.answer;
    actions.push_back({{"grandchild", {{"pid_file", grand.string()}, {"keep_stdout", true}}}});
    actions.push_back({{"exit", 0}});
    Json table = {{"on_message", actions}};
    // The context probe after a Claude turn answers at once.
    table["argv_rules"] = Json::parse(R"J([{"has": "/context", "actions": [{"raw": "**Tokens:** 1k / 200k tokens (1%)"}]}])J");
    write_file(rig.script(c.script_name), table.dump());

    auto reply = rig.client->call_result(
        "engine_send_message_sync", {{"workspaceId", "w1"}, {"engine", c.engine}, {"text", "go"}}, 60s);
    EXPECT_EQ(reply.value("text", ""), c.text) << reply.dump();
    EXPECT_TRUE(wait_pid_gone(wait_pid_file(grand)));
  }
}
