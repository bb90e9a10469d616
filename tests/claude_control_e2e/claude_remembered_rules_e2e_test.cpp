// Remembered rules never keep a Claude turn from starting: a rule longer than
// one command-line argument may be is left out of the turn's grants with a
// warning, and the other rules still hold.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

TEST(ClaudeRememberedRulesE2e, ARuleNoCommandLineCanCarryIsLeftOutAndTheTurnRuns) {
  TempDir dir{"velto-claude-long-rule"};
  const fs::path ws = dir.path() / "ws", script = dir.path() / "script.json", record = dir.path() / "record.jsonl";
  fs::create_directories(ws);
  // The model makes one shell call that only the rule for "touch" allows.
  Json init = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
  Json said = Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role":
    "assistant", "content": [{"type": "text", "text": "done"}]}}})");
  Json result = Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session",
    "result": "done"}})");
  Json call{{"tool_call", {{"id", "toolu_touch"}, {"tool", "Bash"}, {"input", {{"command", "touch rr.txt"}}}}}};
  Json table{{"record", record.string()}, {"on_message", Json::array({init, call, said, result})}};
  write_file(script, table.dump());
  DaemonConfig cfg;
  cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
  cfg.env["CODEX_HOME"] = (dir.path() / "codex").string();
  cfg.data_files["workspaces.json"] = one_workspace_file(ws);
  cfg.data_files["settings.json"] = Json{{"claudeBin", (fakes_dir() / "claude").string()}}.dump();
  auto daemon = Daemon::start(cfg);
  auto client = daemon->connect_control();
  auto watcher = daemon->connect_control();

  // 140,000 characters: more than one argument of a command line may hold.
  const std::string long_word(140000, 'a');
  client->call_result("remember_approval_rule", Json{{"workspaceId", "w1"}, {"command", {"cat", long_word}}});
  client->call_result("remember_approval_rule", Json{{"workspaceId", "w1"}, {"command", {"touch"}}});

  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    fs::remove(ws / "rr.txt");
    client->call_result("engine_send_message", Json{{"workspaceId", "w1"},
                                                    {"engine", "claude"},
                                                    {"accessMode", "default"},
                                                    {"text", "make the change"}});
    auto seen = collect_until(*watcher, [](const Json& m) {
      const std::string method = m.value("method", "");
      return method == "turn/completed" || method == "turn/error" || method.ends_with("/requestApproval");
    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().value("method", ""), "turn/completed") << seen.back().dump();
    EXPECT_TRUE(fs::exists(ws / "rr.txt"));
  }
  // The command lines had the rule that fits, never the long one.
  size_t with_rule = 0;
  for (const auto& start : read_records(record)) {
    const std::string argv = start.dump();
    if (argv.find("Bash(touch:*)") != std::string::npos) ++with_rule;
    EXPECT_EQ(argv.find(long_word), std::string::npos);
  }
  EXPECT_GE(with_rule, 2u);
  EXPECT_TRUE(daemon->wait_stderr("[claude] grant left out of the turn's command line (140012 bytes"))
      << daemon->stderr_text();
}

}  // namespace
