// One turn at a time per engine session: a turn sent while the session runs
// one waits for it and then runs, in the order sent; an interrupt ends the
// running turn and the waiting ones. Driven with the scripted fake `claude`.
#include "e2e/harness.hpp"
#include "fake_claude_rig.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

struct LineRig {
  TempDir dir{"velto-turn-line"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "record.jsonl";
  fs::path release = dir.path() / "release";
  std::unique_ptr<FakeClaudeDaemon> running;
  Daemon* daemon = nullptr;
  Client* client = nullptr;

  LineRig() {
    fs::create_directories(ws);
    // A turn touches "<its first word>.started" and, when it says "HOLD",
    // holds until the release file exists.
    Json table = Json::object();
    table["record"] = record.string();
    table["responses"] = Json::array();
    for (const char* word : {"FIRST", "SECOND", "THIRD"}) {
      Json actions = Json::array();
      actions.push_back(Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})"));
      actions.push_back(Json{{"touch", (dir.path() / (std::string(word) + ".started")).string()}});
      table["responses"].push_back(Json{{"contains", std::string(word) + "-HOLD"},
                                        {"actions", Json::array({actions[0], actions[1],
                                                                 Json{{"hold", release.string()}}})}});
      table["responses"].back()["actions"].push_back(Json::parse(
          R"({"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "$prompt"}})"));
      actions.push_back(Json::parse(
          R"({"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "$prompt"}})"));
      table["responses"].push_back(Json{{"contains", word}, {"actions", actions}});
    }
    write_file(script, table.dump());
    running = std::make_unique<FakeClaudeDaemon>(ws, script);
    daemon = running->daemon.get();
    client = running->client.get();
  }

  std::string send(const std::string& text, const std::string& session, bool continued) {
    Json p{{"workspaceId", "w1"}, {"engine", "claude"}, {"text", text}, {"sessionId", session}};
    if (continued) p["continueSession"] = true;
    return client->call_result("engine_send_message", p)["turn"]["id"].get<std::string>();
  }

  fs::path started(const std::string& word) const { return dir.path() / (word + ".started"); }

  // The prompts of the turn children, in start order (warm children left out).
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& line : read_records(record, "stdin")) {
      const std::string text = line.value("line", "");
      for (const char* word : {"FIRST", "SECOND", "THIRD"})
        if (text.find(word) != std::string::npos) out.push_back(word);
    }
    return out;
  }
};

// The ends ("turn/completed" or "turn/error") of the next `count` turns.
std::vector<Json> tl_turn_ends(Client& watcher, size_t count) {
  std::vector<Json> ends;
  collect_until(watcher, [&](const Json& m) {
    const std::string method = m.value("method", "");
    if (method == "turn/completed" || method == "turn/error") ends.push_back(m);
    return ends.size() >= count;
  });
  return ends;
}

TEST(TurnLineE2e, ATurnSentWhileItsSessionRunsOneWaitsAndRunsInOrder) {
  LineRig rig;
  auto watcher = rig.daemon->connect_control();
  const std::string session = "6f1c2a51-3f0e-4d6a-9a43-2c1f0d9e8a11";
  const std::string first = rig.send("FIRST-HOLD", session, false);
  ASSERT_TRUE(wait_file(rig.started("FIRST")));
  const std::string second = rig.send("SECOND", session, true);
  const std::string third = rig.send("THIRD", session, true);
  // While the first turn holds, neither follow-up starts a child of its own.
  EXPECT_FALSE(wait_file(rig.started("SECOND"), std::chrono::seconds(2)));
  EXPECT_FALSE(fs::exists(rig.started("THIRD")));
  write_file(rig.release, "1");
  auto ends = tl_turn_ends(*watcher, 3);
  ASSERT_EQ(ends.size(), 3u);
  std::vector<std::string> order;
  for (const auto& end : ends) {
    EXPECT_EQ(end.value("method", ""), "turn/completed") << end.dump();
    order.push_back(end["params"].value("turnId", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{first, second, third}));
  EXPECT_EQ(rig.prompts(), (std::vector<std::string>{"FIRST", "SECOND", "THIRD"}));
  // Another session of the workspace is not held by a running one.
  fs::remove(rig.release);
  rig.send("FIRST-HOLD", session, true);
  ASSERT_TRUE(wait_until([&] { return rig.prompts().size() == 4; }));
  const std::string other = rig.send("SECOND", "7a2d3b62-4f1e-4e7b-8b54-3d2e1f0a9b22", false);
  auto other_end = collect_turn(*watcher, other);
  ASSERT_FALSE(other_end.empty());
  EXPECT_EQ(other_end.back().value("method", ""), "turn/completed");
  write_file(rig.release, "1");
}

TEST(TurnLineE2e, AnInterruptEndsTheRunningTurnAndTheWaitingOnes) {
  LineRig rig;
  auto watcher = rig.daemon->connect_control();
  const std::string session = "8b3e4c73-5a2f-4f8c-9c65-4e3f2a1b0c33";
  rig.send("FIRST-HOLD", session, false);
  ASSERT_TRUE(wait_file(rig.started("FIRST")));
  const std::string second = rig.send("SECOND", session, true);
  const std::string third = rig.send("THIRD", session, true);
  // The last one sent is stopped alone: it was waiting.
  rig.client->call_result("engine_interrupt_turn", Json{{"workspaceId", "w1"}, {"turnId", third}});
  auto third_end = collect_turn(*watcher, third);
  ASSERT_FALSE(third_end.empty());
  EXPECT_EQ(third_end.back()["params"]["error"], "Session stopped.");
  EXPECT_FALSE(fs::exists(rig.started("SECOND")));
  rig.client->call_result("engine_interrupt", Json{{"workspaceId", "w1"}, {"engine", "claude"}});
  // Both end as stopped: the running one (by now on its Claude session's
  // thread) and the waiting one (still on its own turn's thread).
  auto ends = tl_turn_ends(*watcher, 2);
  ASSERT_EQ(ends.size(), 2u);
  bool second_ended = false;
  for (const auto& end : ends) {
    EXPECT_EQ(end.value("method", ""), "turn/error") << end.dump();
    EXPECT_EQ(end["params"]["error"], "Session stopped.") << end.dump();
    if (end["params"]["threadId"] == second) second_ended = true;
  }
  EXPECT_TRUE(second_ended) << Json(ends).dump();
  EXPECT_FALSE(fs::exists(rig.started("SECOND")));
  EXPECT_FALSE(fs::exists(rig.started("THIRD")));
  EXPECT_EQ(rig.prompts(), std::vector<std::string>{"FIRST"});
}

TEST(TurnLineE2e, ASyncTurnWaitsForTheRunningTurnOfItsSession) {
  LineRig rig;
  const std::string session = "9c4f5d84-6b3a-4a9d-8d76-5f4a3b2c1d44";
  rig.send("FIRST-HOLD", session, false);
  ASSERT_TRUE(wait_file(rig.started("FIRST")));
  // The synchronous call holds its connection until the answer: it is made
  // from a connection and a thread of its own.
  auto caller_client = rig.daemon->connect_control();
  Json reply;
  std::thread caller([&] {
    try {
      reply = caller_client->call("engine_send_message_sync",
                                  Json{{"workspaceId", "w1"}, {"engine", "claude"}, {"text", "SECOND"},
                                       {"sessionId", session}, {"continueSession", true}});
    } catch (const std::exception& e) {
      reply = Json{{"thrown", e.what()}};
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{caller};
  // While the first turn holds, the synchronous turn starts no child.
  EXPECT_FALSE(wait_file(rig.started("SECOND"), std::chrono::seconds(2)));
  write_file(rig.release, "1");
  caller.join();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"].value("sessionId", ""), session) << reply.dump();
  EXPECT_EQ(rig.prompts(), (std::vector<std::string>{"FIRST", "SECOND"}));
}

// A turn of a new session or of a fork is in no other turn's line, at either
// door: four sent at once run side by side (each child waits at a barrier
// until all four are there, and records whether they met).
TEST(TurnLineE2e, NewSessionsAndForksNeverWaitForEachOtherAtEitherDoor) {
  struct Case {
    std::string name;
    bool sync, fork;
  };
  const std::vector<Case> cases = {
      {"new sessions, sync", true, false},
      {"forks, sync", true, true},
      {"new sessions", false, false},
      {"forks", false, true},
  };
  constexpr size_t kTurns = 4;
  TempDir dir{"velto-turn-overlap"};
  const fs::path ws = dir.path() / "ws", record = dir.path() / "record.jsonl", script = dir.path() / "script.json";
  fs::create_directories(ws);
  Json table = Json::object();
  table["record"] = record.string();
  table["responses"] = Json::array();
  for (size_t row = 0; row < cases.size(); ++row)
    table["responses"].push_back(Json{
        {"contains", "ROW" + std::to_string(row) + "."},
        {"actions",
         Json::array({Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})"),
                      Json{{"barrier", {{"dir", (dir.path() / ("met" + std::to_string(row))).string()},
                                        {"count", kTurns}}}},
                      Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session",
                                      "result": "$prompt"}})")})}});
  write_file(script, table.dump());
  FakeClaudeDaemon running(ws, script);
  auto watcher = running.daemon->connect_control();
  for (size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    const size_t met_before = read_records(record, "barrier").size();
    auto params = [&](size_t i) {
      Json p{{"workspaceId", "w1"}, {"engine", "claude"}, {"text", "ROW" + std::to_string(row) + ". turn " + std::to_string(i)}};
      if (c.fork) p["forkSessionId"] = "2d7e8f95-7c4b-4bae-9e87-6a5b4c3d2e55";
      return p;
    };
    if (c.sync) {
      // Each synchronous call holds its connection until its answer.
      std::vector<Json> replies(kTurns);
      std::vector<std::thread> callers;
      for (size_t i = 0; i < kTurns; ++i)
        callers.emplace_back([&, i, client = running.daemon->connect_control()]() mutable {
          try {
            replies[i] = client->call("engine_send_message_sync", params(i));
          } catch (const std::exception& e) {
            replies[i] = Json{{"thrown", e.what()}};
          }
        });
      for (auto& t : callers) t.join();
      for (const auto& reply : replies) EXPECT_TRUE(reply.contains("result")) << reply.dump();
    } else {
      for (size_t i = 0; i < kTurns; ++i) running.client->call_result("engine_send_message", params(i));
      auto ends = tl_turn_ends(*watcher, kTurns);
      ASSERT_EQ(ends.size(), kTurns);
      for (const auto& end : ends) EXPECT_EQ(end.value("method", ""), "turn/completed") << end.dump();
    }
    const auto met = read_records(record, "barrier");
    ASSERT_EQ(met.size(), met_before + kTurns);
    for (size_t i = met_before; i < met.size(); ++i) EXPECT_TRUE(met[i].value("met", false)) << met[i].dump();
  }
}

}  // namespace
