// Codex threads whose history lies in the rollout files of today's app-server,
// against the fake that writes and reads them as codex 0.172.0 does: a fork
// reads its source's rollout for the history before the fork, and a thread is
// found only by its "rollout-…<id>.jsonl" file.
#include "codex_e2e/fake_codex_log.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

struct RolloutRig {
  TempDir dir{"velto-codex-rollouts"};
  fs::path codex_home = dir.path() / "codex-home";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws;

  // `before_start` writes into the Codex home before the daemon starts.
  explicit RolloutRig(const std::function<void(const fs::path& codex_home, const fs::path& ws)>& before_start = {}) {
    fs::create_directories(codex_home);
    fs::create_directories(dir.path() / "ws");
    if (before_start) before_start(codex_home, fs::canonical(dir.path() / "ws"));
    Json table{{"write_rollouts", true}, {"log", (dir.path() / "received.jsonl").string()}};
    write_file(dir.path() / "table.json", table.dump());
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir.path());
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "table.json").string();
    cfg.env["CODEX_HOME"] = codex_home.string();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    Json info = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s);
    ws = info["id"].get<std::string>();
  }
  ~RolloutRig() {
    if (daemon) daemon->stop();
  }

  Json call(const std::string& method, Json params) {
    params["workspaceId"] = ws;
    return client->call_result(method, params, 120s);
  }
  std::string error(const std::string& method, Json params) {
    params["workspaceId"] = ws;
    return client->call_error(method, params, 120s);
  }
  std::string start() { return call("start_thread", Json::object())["result"]["thread"]["id"].get<std::string>(); }
  void turn(const std::string& thread, const std::string& text) {
    Json sent = call("send_user_message", {{"threadId", thread}, {"text", text}});
    ASSERT_TRUE(sent["result"].contains("turn")) << sent.dump();
  }
  // The user texts of a thread as the app-server resumes it, turn by turn.
  std::vector<std::string> resumed_texts(const std::string& thread) {
    Json r = call("resume_thread", {{"threadId", thread}});
    std::vector<std::string> out;
    if (r.contains("error")) {
      out.push_back("error: " + r["error"]["message"].get<std::string>());
      return out;
    }
    for (const auto& t : r["result"]["thread"]["turns"])
      for (const auto& item : t["items"])
        if (item["type"] == "userMessage") out.push_back(item["content"][0]["text"].get<std::string>());
    return out;
  }
  // The session files below the Codex home whose names end with the suffix.
  std::vector<fs::path> files_ending(const std::string& suffix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(codex_home))
      if (e.is_regular_file() && e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
    return out;
  }
  std::vector<Json> received(const std::string& method) const {
    return fake_codex_requests(dir.path() / "received.jsonl", method);
  }
};

// The rewind's child is a rollout the app-server resumes and continues, cut
// before the chosen turn; the source goes unless a fork still reads it, and
// that fork keeps working.
TEST(CodexThreadFilesE2e, RewindLeavesAThreadTheAppServerResumesAndEveryOtherThreadWorking) {
  RolloutRig rig;
  const std::string lone = rig.start();
  const std::string forked = rig.start();
  for (const std::string& thread : {lone, forked})
    for (int i = 0; i < 3; ++i) rig.turn(thread, "message " + std::to_string(i));
  const std::string reader = rig.call("fork_thread", {{"threadId", forked}})["result"]["thread"]["id"];
  rig.turn(reader, "on the fork");

  struct Case {
    std::string source;
    std::vector<std::string> kept_for;
  };
  for (const Case& c : {Case{lone, {}}, Case{forked, {reader}}}) {
    SCOPED_TRACE(c.source);
    Json reply = rig.call("rewind_codex_thread", {{"threadId", c.source},
                                                   {"targetUserTurnIndex", 1},
                                                   {"targetUserMessageText", "message 1"}});
    ASSERT_FALSE(reply.contains("resumeError")) << reply.dump();
    const std::string child = reply["thread"]["id"];
    EXPECT_EQ(reply.value("sourceKeptFor", Json::array()), Json(c.kept_for)) << reply.dump();
    EXPECT_EQ(reply["deletedCount"], c.kept_for.empty() ? 1 : 0) << reply.dump();
    // Named as the app-server names its own files, and whole without the source.
    ASSERT_EQ(rig.files_ending("-" + child + ".jsonl").size(), 1u);
    EXPECT_EQ(rig.resumed_texts(child), (std::vector<std::string>{"message 0"}));
    rig.turn(child, "after the rewind");
    EXPECT_EQ(rig.resumed_texts(child), (std::vector<std::string>{"message 0", "after the rewind"}));
    // The fork was asked to end with the turn before the target.
    const Json fork = rig.received("thread/fork").back()["params"];
    EXPECT_FALSE(fork.contains("messageId")) << fork.dump();
    EXPECT_TRUE(fork.contains("lastTurnId")) << fork.dump();
  }
  for (const auto& e : fs::recursive_directory_iterator(rig.codex_home))
    EXPECT_FALSE(e.path().filename().string().starts_with("rewind-")) << e.path();
  // The fork read from the kept (now archived) source still resumes.
  EXPECT_EQ(rig.resumed_texts(reader),
            (std::vector<std::string>{"message 0", "message 1", "message 2", "on the fork"}));
  EXPECT_TRUE(rig.files_ending("-" + lone + ".jsonl").empty());
  EXPECT_EQ(rig.files_ending("-" + forked + ".jsonl").size(), 1u);
}

// A thread whose rollout a fork still reads is not deleted, by any of the
// three deletes; deleted together with its fork, both go.
TEST(CodexThreadFilesE2e, DeletingAThreadAForkReadsIsRefusedNamingTheFork) {
  RolloutRig rig;
  const std::string source = rig.start();
  rig.turn(source, "first");
  const std::string fork = rig.call("fork_thread", {{"threadId", source}})["result"]["thread"]["id"];
  rig.turn(fork, "on the fork");
  const std::string grandchild = rig.call("fork_thread", {{"threadId", fork}})["result"]["thread"]["id"];
  const std::string refusal = "codex session " + source +
                              " cannot be deleted: threads forked from it still read its history: " +
                              std::min(fork, grandchild) + ", " + std::max(fork, grandchild);

  EXPECT_EQ(rig.error("delete_codex_session", {{"sessionId", source}}), refusal);
  Json batch = rig.call("delete_codex_sessions", {{"sessionIds", {source, fork}}});
  ASSERT_EQ(batch["results"].size(), 2u) << batch.dump();
  for (const auto& r : batch["results"]) {
    EXPECT_EQ(r["deleted"], false) << r.dump();
    EXPECT_EQ(r["archivedBeforeDelete"], false) << r.dump();
  }
  EXPECT_EQ(batch["results"][0]["error"], refusal) << batch.dump();
  Json catalog = rig.call("delete_workspace_sessions", {{"sessionIds", {source}}});
  EXPECT_EQ(catalog["results"][0]["code"], "DELETE_FAILED") << catalog.dump();
  EXPECT_EQ(catalog["results"][0]["error"], refusal) << catalog.dump();
  EXPECT_EQ(rig.resumed_texts(grandchild), (std::vector<std::string>{"first", "on the fork"}));
  EXPECT_TRUE(rig.received("thread/archive").empty());

  Json all = rig.call("delete_codex_sessions", {{"sessionIds", {source, fork, grandchild}}});
  for (const auto& r : all["results"]) EXPECT_EQ(r["deleted"], true) << all.dump();
  EXPECT_TRUE(rig.files_ending(".jsonl").empty());
}

// A fork at a user message holds that message's turn and nothing later.
TEST(CodexThreadFilesE2e, ForkAtAMessageEndsWithThatMessagesTurn) {
  RolloutRig rig;
  const std::string source = rig.start();
  for (int i = 0; i < 4; ++i) rig.turn(source, "message " + std::to_string(i));
  Json resumed = rig.call("resume_thread", {{"threadId", source}});
  const Json& turns = resumed["result"]["thread"]["turns"];
  ASSERT_EQ(turns.size(), 4u) << resumed.dump();
  const std::string message = turns[1]["items"][0]["id"];

  Json forked = rig.call("fork_thread", {{"threadId", source}, {"messageId", " " + message + " "}});
  ASSERT_TRUE(forked.contains("result")) << forked.dump();
  const std::string fork = forked["result"]["thread"]["id"];
  EXPECT_EQ(forked["result"]["thread"]["turns"].size(), 2u) << forked.dump();
  EXPECT_EQ(rig.resumed_texts(fork), (std::vector<std::string>{"message 0", "message 1"}));
  EXPECT_EQ(rig.received("thread/fork").back()["params"],
            (Json{{"lastTurnId", turns[1]["id"]}, {"threadId", source}}));
  EXPECT_EQ(rig.error("fork_thread", {{"threadId", source}, {"messageId", "nope"}}),
            "fork target message nope not found in codex thread " + source);
}

// Unarchiving a session asks the connected app-server to unarchive the thread,
// so it can be resumed and continued again.
TEST(CodexThreadFilesE2e, UnarchiveAsksTheAppServerToUnarchiveTheThread) {
  RolloutRig rig;
  const std::string thread = rig.start();
  rig.turn(thread, "keep me");
  Json archived = rig.call("archive_workspace_sessions", {{"sessionIds", {thread}}});
  ASSERT_EQ(archived["results"][0]["ok"], true) << archived.dump();
  EXPECT_TRUE(rig.resumed_texts(thread).at(0).starts_with("error: session " + thread + " is archived"));

  Json unarchived = rig.call("unarchive_workspace_sessions", {{"sessionIds", {thread}}});
  ASSERT_EQ(unarchived["results"][0]["ok"], true) << unarchived.dump();
  EXPECT_EQ(rig.received("thread/unarchive").at(0)["params"], (Json{{"threadId", thread}}));
  EXPECT_EQ(rig.resumed_texts(thread), (std::vector<std::string>{"keep me"}));
  rig.turn(thread, "and go on");
  // A second unarchive, which the app-server refuses, answers as the catalog says.
  Json again = rig.call("unarchive_workspace_sessions", {{"sessionIds", {thread}}});
  EXPECT_EQ(again["results"][0]["code"], "NOT_ARCHIVED") << again.dump();
  EXPECT_EQ(rig.received("thread/unarchive").size(), 2u);
}

// A child that an earlier version wrote as "rewind-<id>.jsonl", a name the
// app-server never finds, opens again: start-up renames it as a rollout.
TEST(CodexThreadFilesE2e, AnEarlierRewindsFileIsRenamedSoItsThreadOpens) {
  const std::string id = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  RolloutRig rig([&](const fs::path& home, const fs::path& ws) {
    auto line = [](std::string type, Json payload) {
      return Json{{"timestamp", "2026-01-02T10:00:00.000Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
    };
    const std::string text =
        line("session_meta", {{"id", id}, {"session_id", id}, {"cwd", ws.string()}}) +
        line("event_msg", {{"type", "task_started"}, {"turn_id", "turn-1"}}) +
        line("response_item", {{"type", "message"}, {"role", "user"},
                               {"content", Json::array({{{"type", "input_text"}, {"text", "from an old rewind"}}})}}) +
        line("event_msg", {{"type", "task_complete"}, {"turn_id", "turn-1"}});
    write_file(home / "sessions/2026/01/02" / ("rewind-" + id + ".jsonl"), text);
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (rig.files_ending("-" + id + ".jsonl").empty() ||
         !rig.files_ending("-" + id + ".jsonl")[0].filename().string().starts_with("rollout-")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file was not renamed";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rig.files_ending("-" + id + ".jsonl").size(), 1u);
  EXPECT_EQ(rig.resumed_texts(id), (std::vector<std::string>{"from an old rewind"}));
  rig.turn(id, "and on");
}

}  // namespace
