// Controlling running Claude turns end to end with the scripted fake `claude`
// (tests/fakes/claude): stopping a turn whose child has started children of
// its own, for the whole session and for one turn.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kCcFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

bool cc_pid_gone(int pid, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until the file exists and holds a pid.
int cc_wait_pid(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(file, ec)) return std::stoi(read_file(file));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

struct ControlRig {
  TempDir dir{"velto-claude-control"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  ControlRig() {
    fs::create_directories(ws);
    write_file(script, "{}");
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", ws.string()}, {"settings", Json::object()}}}).dump();
    cfg.data_files["settings.json"] = Json{{"claudeBin", kCcFakeClaude}}.dump();
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~ControlRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "claude";
    return p;
  }

  // A turn that starts two sleeping grandchildren (one in the child's group,
  // one that left it), says something and hangs.
  void script_hanging_turn() {
    Json table = Json::parse(R"({"on_message": [
      {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"grandchild": {"pid_file": "G1"}},
      {"grandchild": {"pid_file": "G2", "own_session": true}},
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "working"}]}}},
      {"hang": true}]})");
    table["pid_file"] = (dir.path() / "child.pid").string();
    table["on_message"][1]["grandchild"]["pid_file"] = (dir.path() / "g1.pid").string();
    table["on_message"][2]["grandchild"]["pid_file"] = (dir.path() / "g2.pid").string();
    write_file(script, table.dump());
    for (const char* f : {"child.pid", "g1.pid", "g2.pid"}) fs::remove(dir.path() / f);
  }

  std::vector<int> wait_tree() {
    return {cc_wait_pid(dir.path() / "child.pid"), cc_wait_pid(dir.path() / "g1.pid"),
            cc_wait_pid(dir.path() / "g2.pid")};
  }
};

// The app-server messages of one turn up to its turn/completed or turn/error.
std::vector<Json> cc_collect_turn(Client& watcher) {
  std::vector<Json> out;
  for (;;) {
    auto n = watcher.next_notification(60s);
    if (!n) return out;
    if (n->value("method", "") != "app-server-event") continue;
    Json message = (*n)["params"]["message"];
    out.push_back(message);
    auto m = message.value("method", "");
    if (m == "turn/completed" || m == "turn/error") return out;
  }
}

bool cc_saw_text(const std::vector<Json>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.dump().find(text) != std::string::npos) return true;
  return false;
}

TEST(ClaudeControlE2e, InterruptEndsTheWholeTreeAndTheTurnReportsTheStop) {
  ControlRig rig;
  struct Case {
    const char* name;
    const char* method;
    bool with_turn_id;
    bool with_engine;
  };
  const std::vector<Case> cases = {
      {"session, active engine", "engine_interrupt", false, false},
      {"one turn, named engine", "engine_interrupt_turn", true, true},
      {"unknown turn id drains the session", "engine_interrupt_turn", false, true},
  };
  // Claude is the active engine for the cases without an engine param.
  rig.client->call_result("switch_engine", {{"engineType", "claude"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.script_hanging_turn();
    auto watcher = rig.daemon->connect_control();
    auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "work"}}));
    std::string turn_id = reply.at("turn").at("id");
    auto pids = rig.wait_tree();
    for (int pid : pids) ASSERT_GT(pid, 0);
    // The turn is under way once its text came through.
    std::vector<Json> seen;
    while (!cc_saw_text(seen, "working")) {
      auto n = watcher->next_notification(60s);
      ASSERT_TRUE(n.has_value());
      if (n->value("method", "") == "app-server-event") seen.push_back((*n)["params"]["message"]);
    }

    Json p = {{"workspaceId", "w1"}};
    if (c.with_engine) p["engine"] = " Claude ";
    if (std::string(c.method) == "engine_interrupt_turn") p["turnId"] = c.with_turn_id ? turn_id : "no-such-turn";
    EXPECT_EQ(rig.client->call_result(c.method, p), (Json{{"ok", true}}));
    for (int pid : pids) EXPECT_TRUE(cc_pid_gone(pid, 1s)) << pid;

    auto messages = cc_collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("method", ""), "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.");
  }
}

TEST(ClaudeControlE2e, InterruptWithoutRunningTurnsAnswersOk) {
  ControlRig rig;
  // No Claude session was ever made: nothing is created, the answer is ok.
  for (const char* engine : {"claude", "codex", "gemini", "opencode", "nonsense"}) {
    SCOPED_TRACE(engine);
    EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "nowhere"}, {"engine", engine}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(rig.client->call_result("engine_interrupt_turn",
                                      {{"workspaceId", "nowhere"}, {"turnId", "t"}, {"engine", engine}}),
              (Json{{"ok", true}}));
  }
  EXPECT_FALSE(rig.client->call_error("engine_interrupt_turn", {{"workspaceId", "w1"}}).empty());
  EXPECT_FALSE(rig.client->call_error("engine_interrupt", Json::object()).empty());

  // A finished turn leaves nothing to stop; the next turn still completes.
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "hi"}}));
  auto first = cc_collect_turn(*watcher);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().value("method", ""), "turn/completed");
  EXPECT_EQ(rig.client->call_result("engine_interrupt", rig.params(Json::object())), (Json{{"ok", true}}));
}

}  // namespace
