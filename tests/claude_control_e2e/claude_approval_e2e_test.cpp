// Approvals on Claude turns end to end: the fake `claude` replays what the
// real command line printed when it refused a shell call in the default
// permission mode ("… needs approval …") and when the resumed session ran it.
#include "e2e/harness.hpp"
#include "fake_claude_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kCaFixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude";
// The refused call of refusal-rm-2.1.346.stdout.jsonl.
const std::string kCaToolId = "toolu_01d111cc503f4046bd8669";

struct ApprovalRig {
  TempDir dir{"velto-claude-approval"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "record.jsonl";
  std::unique_ptr<FakeClaudeDaemon> running;
  Daemon* daemon = nullptr;
  Client* client = nullptr;

  ApprovalRig() {
    fs::create_directories(ws);
    // The refused call first; a resume with an allowed call runs it (the
    // capture of the resumed session); a declined call is answered in words.
    Json table = Json::parse(R"({"argv_rules": [], "responses": [
      {"contains": "declined", "actions": [
        {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
        {"send": {"type": "assistant", "session_id": "$session", "message": {"role": "assistant",
          "content": [{"type": "text", "text": "leaving README.md alone"}]}}},
        {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "leaving"}}]}]})");
    table["argv_rules"].push_back(
        Json{{"has", "--allowedTools"},
             {"actions", Json::array({Json{{"replay", (kCaFixtures / "resume-allowed-2.1.346.stdout.jsonl").string()}}})}});
    table["responses"].push_back(
        Json{{"contains", "remove the readme"},
             {"actions", Json::array({Json{{"replay", (kCaFixtures / "refusal-rm-2.1.346.stdout.jsonl").string()}}})}});
    table["record"] = record.string();
    write_file(script, table.dump());
    running = std::make_unique<FakeClaudeDaemon>(ws, script);
    daemon = running->daemon.get();
    client = running->client.get();
  }

  Json send(const std::string& text) {
    return client->call_result("engine_send_message", Json{{"workspaceId", "w1"},
                                                           {"engine", "claude"},
                                                           {"accessMode", "default"},
                                                           {"text", text}});
  }

  // The messages of a turn up to its approval request.
  std::vector<Json> until_request(Client& watcher) {
    return collect_until(watcher, [](const Json& m) {
      const std::string method = m.value("method", "");
      return method.ends_with("/requestApproval") || method == "turn/completed" || method == "turn/error";
    });
  }

  std::string stdin_text(size_t i) {
    auto lines = read_records(record, "stdin");
    return i < lines.size() ? lines[i].value("line", "") : std::string();
  }
};

bool ca_has_pair(const std::vector<std::string>& argv, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == flag && argv[i + 1] == value) return true;
  return false;
}

std::vector<std::string> ca_argv(const Json& start) { return start["argv"].get<std::vector<std::string>>(); }

// The command lines of the turn children, in start order: the context probes
// that may follow a turn's end are children of another kind.
std::vector<std::vector<std::string>> ca_turn_argvs(const std::vector<Json>& starts) {
  std::vector<std::vector<std::string>> out;
  for (const auto& start : starts) {
    auto argv = ca_argv(start);
    if (std::find(argv.begin(), argv.end(), "--input-format") != argv.end()) out.push_back(std::move(argv));
  }
  return out;
}

TEST(ClaudeApprovalE2e, TodaysRefusalIsAskedAndADecisionResumesTheTurn) {
  struct Case {
    std::string decision;
    bool runs;
  };
  for (const Case& c : {Case{"accept", true}, Case{"decline", false}}) {
    SCOPED_TRACE(c.decision);
    ApprovalRig rig;
    auto watcher = rig.daemon->connect_control();
    Json reply = rig.send("remove the readme");
    const std::string session = reply["sessionId"].get<std::string>();
    auto before = rig.until_request(*watcher);
    ASSERT_FALSE(before.empty());
    const Json& request = before.back();
    ASSERT_EQ(request.value("method", ""), "item/commandExecution/requestApproval") << Json(before).dump();
    EXPECT_EQ(request["id"], kCaToolId);
    EXPECT_EQ(request["params"]["toolName"], "Bash");
    EXPECT_EQ(request["params"]["input"]["command"], "rm README.md");

    // An id that no Claude turn waits on still goes to the Codex side.
    EXPECT_EQ(rig.client->call_error("respond_to_server_request",
                                     Json{{"workspaceId", "w1"}, {"requestId", "toolu_other"}, {"result", Json::object()}}),
              "workspace not connected");
    EXPECT_NE(rig.client->call_error("respond_to_server_request",
                                     Json{{"workspaceId", "w1"}, {"requestId", kCaToolId}, {"result", {{"decision", "maybe"}}}}),
              "");
    Json answered = rig.client->call_result(
        "respond_to_server_request",
        Json{{"workspaceId", "w1"}, {"requestId", kCaToolId}, {"result", {{"decision", c.decision}}}});
    EXPECT_EQ(answered, Json({{"ok", true}}));

    auto rest = collect_turn(*watcher);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().value("method", ""), "turn/completed") << Json(rest).dump();
    auto starts = ca_turn_argvs(read_records(rig.record));
    ASSERT_EQ(starts.size(), 2u);
    const auto& resume = starts[1];
    EXPECT_TRUE(ca_has_pair(resume, "--resume", session));
    EXPECT_EQ(ca_has_pair(resume, "--allowedTools", "Bash(rm README.md)"), c.runs);
    const std::string message = rig.stdin_text(1);
    EXPECT_NE(message.find(c.runs ? "approved" : "declined"), std::string::npos) << message;
    EXPECT_NE(message.find("rm README.md"), std::string::npos) << message;
    bool ran = false;
    for (const auto& m : rest)
      if (m.value("method", "") == "item/completed" && m.dump().find("Bash completed with no output") != std::string::npos)
        ran = true;
    EXPECT_EQ(ran, c.runs) << Json(rest).dump();
  }
}

TEST(ClaudeApprovalE2e, RememberedRulesAndSessionApprovalsReachLaterTurns) {
  ApprovalRig rig;
  auto watcher = rig.daemon->connect_control();
  // Approved for the session: the next turn is allowed that call from its start.
  rig.send("remove the readme");
  auto before = rig.until_request(*watcher);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().value("method", ""), "item/commandExecution/requestApproval");
  rig.client->call_result("respond_to_server_request",
                          Json{{"workspaceId", "w1"}, {"requestId", kCaToolId}, {"result", {{"decision", "acceptForSession"}}}});
  collect_turn(*watcher);
  Json remembered = rig.client->call_result("remember_approval_rule",
                                            Json{{"workspaceId", "w1"}, {"command", {"git", "status"}}});
  EXPECT_EQ(remembered["ok"], true);
  rig.send("hello");
  collect_turn(*watcher);
  // The later turn's child is the last turn child started (a warm child
  // started between the turns without the new rule is not used); the context
  // probes that follow a turn are children of another kind.
  auto starts = ca_turn_argvs(read_records(rig.record));
  ASSERT_GE(starts.size(), 3u);
  const auto& later = starts.back();
  EXPECT_TRUE(ca_has_pair(later, "--allowedTools", "Bash(rm README.md)")) << Json(later).dump();
  EXPECT_TRUE(ca_has_pair(later, "--allowedTools", "Bash(git status:*)")) << Json(later).dump();
  EXPECT_FALSE(ca_has_pair(starts[0], "--allowedTools", "Bash(rm README.md)"));
}

}  // namespace
