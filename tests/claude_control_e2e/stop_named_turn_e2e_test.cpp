// A stop names the turn it stops (Claude, and the other engines beside it): a turn that is not running (ended, or an id
// no turn had) stops nothing, while another conversation of the workspace
// runs on; a turn stopped the moment its send was answered ends "Session
// stopped." and none of its tools run, even once its engine would go on.
#include "e2e/harness.hpp"
#include "fake_claude_rig.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The messages a watcher saw, and the end of each turn (by its id, or by the
// thread of its engine session that its "thread/started" told).
struct TurnEnds {
  Client& watcher;
  std::vector<Json> seen;
  std::map<std::string, std::string> thread_of;
  std::map<std::string, Json> ends;

  void note(const Json& m) {
    const std::string method = m.value("method", "");
    const Json& p = m["params"];
    if (method == "thread/started" && p.contains("turnId")) thread_of[p.value("threadId", "")] = p.value("turnId", "");
    if (method != "turn/completed" && method != "turn/error") return;
    // A turn that never started ends on a thread of its own id.
    std::string turn = p.value("turnId", p.value("threadId", ""));
    if (auto t = thread_of.find(p.value("threadId", "")); t != thread_of.end()) turn = t->second;
    ends.emplace(turn, m);
  }
  // The end of `turn`, waited for; null when it did not come.
  Json end_of(const std::string& turn) {
    collect_until(watcher, [&](const Json& m) {
      seen.push_back(m);
      note(m);
      return ends.count(turn) > 0;
    });
    return ends.count(turn) ? ends[turn] : Json();
  }
};

std::string ce_outcome(const Json& end) {
  if (end.is_null()) return "no end";
  return end.value("method", "") == "turn/error" ? end["params"].value("error", "") : end.value("method", "");
}

using SendTurn = std::function<std::string(const std::string&)>;

fs::path ce_release(const fs::path& dir, int i) { return dir / ("release-" + std::to_string(i)); }

// Beside a turn held running ("keep running", until the file "go" of `dir`):
// a stop of a turn that ended, or of an id no turn had, stops nothing; turns
// stopped the moment their send ("tool <i>.") was answered end "Session
// stopped." without their call having run (`ran(i)` never made); the running
// turn then ends as it would. A turn's engine makes its call only once the
// file "release-<i>" of `dir` is there, written when the stop was answered: a
// child the stop left running would then make it (a fake engine answers at
// once, so a stop that lands a moment after the child was told would race it;
// a real one first asks its model).
void ce_stop_named_turns(Client& client, TurnEnds& turns, const std::string& engine, const SendTurn& send,
                         const fs::path& dir, const std::function<fs::path(int)>& ran, int count) {
  const Json ok{{"ok", true}};
  const std::string ended = send("quick");
  EXPECT_EQ(ce_outcome(turns.end_of(ended)), "turn/completed");
  const std::string running = send("keep running");
  ASSERT_TRUE(wait_file(dir / "running"));
  for (const std::string& id : {ended, engine + "-turn-made-up"}) {
    SCOPED_TRACE(id);
    for (const Json& named : {Json(), Json(engine)}) {
      Json p{{"workspaceId", "w1"}, {"turnId", id}};
      if (!named.is_null()) p["engine"] = named;
      EXPECT_EQ(client.call_result("engine_interrupt_turn", p), ok);
    }
  }
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const std::string turn = send("tool " + std::to_string(i) + ".");
    Json p{{"workspaceId", "w1"}, {"turnId", turn}};
    if (i % 2) p["engine"] = engine;
    EXPECT_EQ(client.call_result("engine_interrupt_turn", p), ok);
    write_file(ce_release(dir, i), "");
    EXPECT_EQ(ce_outcome(turns.end_of(turn)), "Session stopped.");
    EXPECT_FALSE(fs::exists(ran(i)));
  }
  EXPECT_FALSE(turns.ends.count(running)) << Json(turns.seen).dump();
  write_file(dir / "go", "");
  EXPECT_EQ(ce_outcome(turns.end_of(running)), "turn/completed");
  for (int i = 0; i < count; ++i) EXPECT_FALSE(fs::exists(ran(i))) << i;
}

TEST(ClaudeStopE2e, AStopEndsTheTurnItNamesAndNothingElse) {
  TempDir dir{"velto-claude-stop-named"};
  const fs::path ws = dir.path() / "ws", script = dir.path() / "script.json";
  fs::create_directories(ws);
  // "quick" ends at once; "keep running" holds until the file "go"; "tool <n>."
  // makes a shell call that writes ran-<n>.txt.
  const Json init = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
  const Json result = Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session",
    "result": "r"}})");
  Json table;
  table["responses"] = Json::array(
      {Json{{"contains", "quick"}, {"actions", Json::array({init, result})}},
       Json{{"contains", "keep running"},
            {"actions", Json::array({init, Json{{"touch", (dir.path() / "running").string()}},
                                     Json{{"hold", (dir.path() / "go").string()}}, result})}}});
  constexpr int kJustSent = 6;
  for (int i = 0; i < kJustSent; ++i) {
    const std::string n = std::to_string(i);
    const Json call{{"tool_call", {{"id", "toolu_" + n}, {"tool", "Bash"}, {"input", {{"command", "touch ran-" + n + ".txt"}}}}}};
    const Json released{{"hold", ce_release(dir.path(), i).string()}};
    table["responses"].push_back(
        Json{{"contains", "tool " + n + "."}, {"actions", Json::array({init, released, call, result})}});
  }
  write_file(script, table.dump());
  FakeClaudeDaemon running(ws, script);
  auto watcher = running.daemon->connect_control();
  TurnEnds turns{*watcher};
  Client& client = *running.client;
  // Full access: a call that starts runs.
  auto send = [&](const std::string& text) {
    const Json p{{"workspaceId", "w1"}, {"engine", "claude"}, {"accessMode", "full-access"}, {"text", text}};
    return client.call_result("engine_send_message", p).at("turn").at("id").get<std::string>();
  };
  auto ran = [&](int i) { return ws / ("ran-" + std::to_string(i) + ".txt"); };
  ce_stop_named_turns(client, turns, "claude", send, dir.path(), ran, kJustSent - 1);

  // The stop of every turn, the moment a send was answered.
  const std::string last = send("tool " + std::to_string(kJustSent - 1) + ".");
  EXPECT_EQ(client.call_result("engine_interrupt", Json{{"workspaceId", "w1"}, {"engine", "claude"}}),
            (Json{{"ok", true}}));
  write_file(ce_release(dir.path(), kJustSent - 1), "");
  EXPECT_EQ(ce_outcome(turns.end_of(last)), "Session stopped.");
  EXPECT_FALSE(fs::exists(ran(kJustSent - 1)));
}

// The same for the other engines that run turns as child processes.
TEST(EngineStopE2e, AStopEndsTheTurnItNamesAndNothingElseOnEveryEngine) {
  for (const std::string engine : {"gemini", "opencode"}) {
    SCOPED_TRACE(engine);
    TempDir dir{"velto-stop-named"};
    constexpr int kJustSent = 3;
    auto ran = [&](int i) { return dir.path() / ("ran-" + std::to_string(i)); };
    Json table;
    table["responses"] = Json::array(
        {Json{{"contains", "keep running"},
              {"actions", Json::array({Json{{"touch", (dir.path() / "running").string()}},
                                       Json{{"hold", (dir.path() / "go").string()}}, Json{{"default_turn", true}}})}}});
    for (int i = 0; i < kJustSent; ++i)
      table["responses"].push_back(
          Json{{"contains", "tool " + std::to_string(i) + "."},
               {"actions", Json::array({Json{{"hold", ce_release(dir.path(), i).string()}},
                                        Json{{"touch", ran(i).string()}}, Json{{"default_turn", true}}})}});
    write_file(dir.path() / (engine + ".json"), table.dump());
    auto daemon = Daemon::start(one_workspace_with_engine_fakes(dir.path()));
    auto client = daemon->connect_control();
    auto watcher = daemon->connect_control();
    TurnEnds turns{*watcher};
    auto send = [&](const std::string& text) {
      const Json p{{"workspaceId", "w1"}, {"engine", engine}, {"text", text}};
      return client->call_result("engine_send_message", p, 60s).at("turn").at("id").get<std::string>();
    };
    ce_stop_named_turns(*client, turns, engine, send, dir.path(), ran, kJustSent);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }
}

}  // namespace
