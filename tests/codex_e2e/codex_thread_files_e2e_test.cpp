// Codex threads whose history lies in the rollout files of today's app-server,
// against the fake that writes and reads them as codex 0.172.0 does: a fork
// reads its source's rollout for the history before the fork, and a thread is
// found only by its "rollout-…<id>.jsonl" file.
#include "codex_e2e/fake_codex_log.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

struct RolloutRig {
  TempDir dir{"velto-codex-rollouts"};
  fs::path codex_home = dir.path() / "codex-home";
  DaemonConfig config;
  std::vector<std::unique_ptr<Daemon>> stopped;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws;

  using BeforeStart = std::function<void(const fs::path& codex_home, const fs::path& ws)>;
  // `before_start` writes into the Codex home before the daemon starts.
  // Unless `connect`, the workspace is one the daemon finds in its file at
  // start, with no app-server running yet (as after a restart).
  // `table` adds to the fake's table; `through_launcher` runs the app-server
  // below a launcher, as today's codex runs.
  explicit RolloutRig(const BeforeStart& before_start = {}, bool connect = true,
                      const std::map<std::string, std::string>& env = {}, const Json& table_extra = Json::object(),
                      bool through_launcher = false) {
    fs::create_directories(codex_home);
    fs::create_directories(dir.path() / "ws");
    if (before_start) before_start(codex_home, fs::canonical(dir.path() / "ws"));
    Json table{{"write_rollouts", true}, {"log", (dir.path() / "received.jsonl").string()}};
    table.update(table_extra);
    write_file(dir.path() / "table.json", table.dump());
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir.path());
    if (through_launcher) cfg.path_prefix.insert(cfg.path_prefix.begin() + 1, fs::path(VELTO_SOURCE_DIR) / "tests/fakes/launcher");
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "table.json").string();
    cfg.env["CODEX_HOME"] = codex_home.string();
    for (const auto& [k, v] : env) cfg.env[k] = v;
    if (!connect) cfg.data_files["workspaces.json"] = one_workspace_file(fs::canonical(dir.path() / "ws"));
    config = cfg;
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    if (!connect) {
      ws = "w1";
      return;
    }
    Json info = client->call_result("add_workspace", {{"path", fs::canonical(dir.path() / "ws").string()}}, 60s);
    ws = info["id"].get<std::string>();
  }
  ~RolloutRig() {
    if (daemon) daemon->stop();
  }
  // Stops the daemon and starts another on the same data folder, as a
  // restart of the daemon does (the workspaces stay; no app-server runs).
  // `meanwhile` changes the data folder while no daemon runs.
  void restart_daemon(const std::function<void(const fs::path& data)>& meanwhile = {}) {
    client.reset();
    daemon->stop();
    if (meanwhile) meanwhile(daemon->data_dir());
    DaemonConfig again = config;
    again.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", daemon->data_dir().string(),
                                              "--token", "test-token"};
    stopped.push_back(std::move(daemon));  // its folders (the data folder) stay until the rig goes
    daemon = Daemon::start(again);
    client = daemon->connect_control();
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
  void turn(const std::string& thread, const std::string& text, const Json& extra = Json::object()) {
    Json params{{"threadId", thread}, {"text", text}};
    params.update(extra);
    Json sent = call("send_user_message", params);
    ASSERT_TRUE(sent["result"].contains("turn")) << sent.dump();
  }
  // As `turn`, and returns once the turn has ended: a watcher connected
  // afterwards hears nothing of it.
  void finished_turn(const std::string& thread, const std::string& text) {
    auto watcher = daemon->connect_control();
    turn(thread, text);
    const auto ended = collect_until(*watcher, [&](const Json& m) {
      const std::string method = m.value("method", "");
      return (method == "turn/completed" || method == "turn/error") &&
             m.value("params", Json::object()).value("threadId", "") == thread;
    });
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().value("method", ""), "turn/completed") << ended.back().dump();
  }
  // A rewind's child (the reply's thread id), failing the test on an error.
  std::string rewind(const std::string& thread, Json target) {
    target["threadId"] = thread;
    if (!target.contains("targetUserTurnIndex")) target["targetUserTurnIndex"] = 1;
    target["workspaceId"] = ws;
    Json reply = client->call("rewind_codex_thread", target, 120s);
    if (!reply.contains("result")) {
      ADD_FAILURE() << reply.dump();
      return "";
    }
    EXPECT_FALSE(reply["result"].contains("resumeError")) << reply.dump();
    return reply["result"]["thread"]["id"].get<std::string>();
  }
  std::string read_text(const fs::path& file) const {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The history mode its session_meta names ("" for none).
  std::string history_mode(const fs::path& rollout) const {
    std::ifstream in(rollout);
    std::string first;
    std::getline(in, first);
    Json meta = Json::parse(first, nullptr, false);
    if (meta.is_discarded() || !meta.contains("payload")) return "";
    return meta["payload"].value("history_mode", "");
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
            (Json{{"cwd", fs::canonical(rig.dir.path() / "ws").string()}, {"lastTurnId", turns[1]["id"]}, {"threadId", source}}));
  EXPECT_EQ(rig.error("fork_thread", {{"threadId", source}, {"messageId", "nope"}}),
            "fork target message nope not found in codex thread " + source);
}

// Unarchiving a session asks the connected app-server to unarchive the thread,
// so it can be resumed and continued again, whichever mark made it archived:
// the catalog's, or its rollout in "archived_sessions" (archive_thread).
TEST(CodexThreadFilesE2e, UnarchiveAsksTheAppServerToUnarchiveTheThread) {
  RolloutRig rig;
  struct Case {
    std::string archive_method;
    Json params;
  };
  for (const Case& c : {Case{"archive_workspace_sessions", {{"sessionIds", Json::array()}}},
                        Case{"archive_thread", Json::object()}}) {
    SCOPED_TRACE(c.archive_method);
    const std::string thread = rig.start();
    rig.turn(thread, "keep me");
    Json params = c.params;
    if (params.contains("sessionIds"))
      params["sessionIds"].push_back(thread);
    else
      params["threadId"] = thread;
    Json archived = rig.call(c.archive_method, params);
    ASSERT_FALSE(archived.contains("error")) << archived.dump();
    EXPECT_TRUE(rig.resumed_texts(thread).at(0).starts_with("error: session " + thread + " is archived"));
    const size_t asked = rig.received("thread/unarchive").size();

    Json unarchived = rig.call("unarchive_workspace_sessions", {{"sessionIds", {thread}}});
    ASSERT_EQ(unarchived["results"][0]["ok"], true) << unarchived.dump();
    EXPECT_EQ(rig.received("thread/unarchive").at(asked)["params"], (Json{{"threadId", thread}}));
    EXPECT_EQ(rig.resumed_texts(thread), (std::vector<std::string>{"keep me"}));
    rig.turn(thread, "and go on");
    // Archived by neither mark now: NOT_ARCHIVED, and the session stays as it is.
    Json again = rig.call("unarchive_workspace_sessions", {{"sessionIds", {thread}}});
    EXPECT_EQ(again["results"][0]["code"], "NOT_ARCHIVED") << again.dump();
    EXPECT_EQ(rig.received("thread/unarchive").size(), asked + 1);
  }
}

// With no app-server running (the daemon has just started), a session whose
// rollout lies in "archived_sessions" is unarchived all the same: an
// app-server is started and asked (today's keeps the archive in its own state
// too), the file is back below "sessions", and the thread then resumes. The
// workspace the list shows as connected takes thread requests at once.
TEST(CodexThreadFilesE2e, UnarchiveWithNoAppServerRunningUnarchivesTheThread) {
  const std::string id = "0b1c2d3e-4f50-7a6b-8c7d-9e0f1a2b3c4d";
  const std::string name = "rollout-2026-01-02T10-00-00-" + id + ".jsonl";
  RolloutRig rig(
      [&](const fs::path& home, const fs::path& ws) {
        auto line = [](std::string type, Json payload) {
          return Json{{"timestamp", "2026-01-02T10:00:00.000Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
        };
        write_file(home / "archived_sessions" / name,
                   line("session_meta", {{"id", id}, {"session_id", id}, {"cwd", ws.string()}}) +
                       line("event_msg", {{"type", "task_started"}, {"turn_id", "turn-1"}}) +
                       line("response_item", {{"type", "message"}, {"role", "user"},
                                              {"content", Json::array({{{"type", "input_text"}, {"text", "archived words"}}})}}) +
                       line("event_msg", {{"type", "task_complete"}, {"turn_id", "turn-1"}}));
      },
      false);
  Json unarchived = rig.call("unarchive_workspace_sessions", {{"sessionIds", {id}}});
  ASSERT_EQ(unarchived["results"][0]["ok"], true) << unarchived.dump();
  EXPECT_TRUE(fs::exists(rig.codex_home / "sessions/2026/01/02" / name));
  EXPECT_FALSE(fs::exists(rig.codex_home / "archived_sessions" / name));
  ASSERT_EQ(rig.received("thread/unarchive").size(), 1u);
  EXPECT_EQ(rig.received("thread/unarchive")[0]["params"], (Json{{"threadId", id}}));

  Json listed = rig.client->call_result("list_workspaces", Json::object());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["connected"], true) << listed.dump();
  EXPECT_EQ(rig.resumed_texts(id), (std::vector<std::string>{"archived words"}));
  rig.turn(id, "and on");
  Json again = rig.call("unarchive_workspace_sessions", {{"sessionIds", {id}}});
  EXPECT_EQ(again["results"][0]["code"], "NOT_ARCHIVED") << again.dump();
}

// A thread with a live rollout is not archived, even where an older copy lies
// in "archived_sessions": nothing moves that copy over the live history.
TEST(CodexThreadFilesE2e, AnOlderArchivedCopyLeavesTheLiveThreadAsItIs) {
  const std::string id = "0b1c2d3e-4f50-7a6b-8c7d-9e0f1a2b3c4e";
  const std::string name = "rollout-2026-01-02T10-00-00-" + id + ".jsonl";
  std::string live_text;
  RolloutRig rig(
      [&](const fs::path& home, const fs::path& ws) {
        auto line = [](std::string type, Json payload) {
          return Json{{"timestamp", "2026-01-02T10:00:00.000Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
        };
        const std::string meta = line("session_meta", {{"id", id}, {"session_id", id}, {"cwd", ws.string()}});
        live_text = meta + line("event_msg", {{"type", "task_started"}, {"turn_id", "turn-1"}}) +
                    line("response_item", {{"type", "message"}, {"role", "user"},
                                           {"content", Json::array({{{"type", "input_text"}, {"text", "live words"}}})}}) +
                    line("event_msg", {{"type", "task_complete"}, {"turn_id", "turn-1"}});
        write_file(home / "sessions/2026/01/02" / name, live_text);
        write_file(home / "archived_sessions" / name, meta);
      },
      false);
  Json unarchived = rig.call("unarchive_workspace_sessions", {{"sessionIds", {id}}});
  EXPECT_EQ(unarchived["results"][0]["code"], "NOT_ARCHIVED") << unarchived.dump();
  EXPECT_EQ(rig.read_text(rig.codex_home / "sessions/2026/01/02" / name), live_text);
  EXPECT_TRUE(rig.received("thread/unarchive").empty());
  EXPECT_EQ(rig.resumed_texts(id), (std::vector<std::string>{"live words"}));
}

// A rewind works at any user message the thread shows: one a fork inherited
// from its source (by index, text or id), one of the fork's own, then on that
// rewind's child; and on an archived thread, whose child lies below
// "sessions". The children are whole (they read no other rollout), and
// nothing is left that keeps the source from being deleted.
TEST(CodexThreadFilesE2e, RewindWorksAtAnyMessageOfAForkAndOfAnArchivedThread) {
  RolloutRig rig;
  const std::string source = rig.start();
  for (int i = 0; i < 3; ++i) rig.turn(source, "m" + std::to_string(i));
  Json resumed = rig.call("resume_thread", {{"threadId", source}});
  const std::string m1_id = resumed["result"]["thread"]["turns"][1]["items"][0]["id"];

  struct Case {
    std::string name;
    Json target;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"inherited, by index", {{"targetUserTurnIndex", 2}}, {"m0", "m1"}},
      {"inherited, by text", {{"targetUserMessageText", " m1 "}}, {"m0"}},
      {"inherited, by id", {{"messageId", m1_id}}, {"m0"}},
      {"the fork's own", {{"targetUserTurnIndex", 3}}, {"m0", "m1", "m2"}},
  };
  std::string own_child;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fork = rig.call("fork_thread", {{"threadId", source}})["result"]["thread"]["id"];
    rig.turn(fork, "f0");
    const std::string child = rig.rewind(fork, c.target);
    ASSERT_FALSE(child.empty());
    EXPECT_EQ(rig.resumed_texts(child), c.kept);
    const auto files = rig.files_ending("-" + child + ".jsonl");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = rig.read_text(files[0]);
    EXPECT_EQ(text.find("history_base"), std::string::npos) << text;
    EXPECT_EQ(text.find("forked_from_id"), std::string::npos) << text;
    // Still a paginated history: today's codex shows the items of no other.
    EXPECT_EQ(rig.history_mode(files[0]), "paginated");
    if (c.name == "the fork's own") own_child = child;
  }
  // The rewound child of a fork, at a message it holds from the fork's source.
  const std::string grandchild = rig.rewind(own_child, {{"targetUserMessageText", "m1"}});
  EXPECT_EQ(rig.resumed_texts(grandchild), (std::vector<std::string>{"m0"}));
  rig.turn(grandchild, "after");
  EXPECT_EQ(rig.resumed_texts(grandchild), (std::vector<std::string>{"m0", "after"}));

  // An archived thread.
  const std::string archived = rig.start();
  rig.turn(archived, "a0");
  rig.turn(archived, "a1");
  ASSERT_FALSE(rig.call("archive_thread", {{"threadId", archived}}).contains("error"));
  const std::string from_archived = rig.rewind(archived, {{"targetUserMessageText", "a1"}});
  EXPECT_EQ(rig.resumed_texts(from_archived), (std::vector<std::string>{"a0"}));
  const auto files = rig.files_ending("-" + from_archived + ".jsonl");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].parent_path().parent_path().parent_path().parent_path(), rig.codex_home / "sessions");
  EXPECT_EQ(rig.history_mode(files[0]), "paginated");
  rig.turn(from_archived, "a-after");

  // Only the source, the children and the archived thread's children have
  // files: no fork the app-server made for a rewind stayed behind.
  std::set<std::string> ids;
  for (const auto& f : rig.files_ending(".jsonl")) ids.insert(f.filename().string().substr(f.filename().string().size() - 42, 36));
  EXPECT_EQ(ids.size(), 6u) << testing::PrintToString(ids);
  Json deleted = rig.call("delete_codex_session", {{"sessionId", source}});
  EXPECT_FALSE(deleted.contains("error")) << deleted.dump();
  EXPECT_EQ(rig.resumed_texts(grandchild), (std::vector<std::string>{"m0", "after"}));
}

// A rewind that fails leaves nothing behind: no fork of the app-server's in
// the list or on disk, nothing that keeps the source from a delete, and an
// archived source archived again.
TEST(CodexThreadFilesE2e, AFailedRewindLeavesNothingBehind) {
  TempDir faults("velto-rewind-fault");
  write_file(faults.path() / "step", "cut-found\n");
  RolloutRig rig({}, true, {{"VELTO_TEST_REWIND_FAULT_FILE", (faults.path() / "step").string()}});
  for (bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "an archived source" : "a live source");
    const std::string source = rig.start();
    rig.turn(source, "m0");
    rig.turn(source, "m1");
    if (archived) {
      ASSERT_FALSE(rig.call("archive_thread", {{"threadId", source}}).contains("error"));
    }
    EXPECT_EQ(rig.error("rewind_codex_thread",
                        {{"threadId", source}, {"targetUserTurnIndex", 1}, {"targetUserMessageText", "m1"}}),
              "simulated failure at cut-found");
    const auto files = rig.files_ending(".jsonl");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().ends_with("-" + source + ".jsonl"));
    EXPECT_EQ(files[0].parent_path().filename() == "archived_sessions", archived) << files[0];
    Json listed = rig.call("list_workspace_sessions", {{"query", {{"status", "all"}}}});
    EXPECT_NE(listed.dump().find(source), std::string::npos) << listed.dump();
    EXPECT_EQ(listed.dump().find("Codex Session"), std::string::npos) << listed.dump();
    if (!archived) {
      EXPECT_EQ(rig.resumed_texts(source), (std::vector<std::string>{"m0", "m1"}));
    }
    Json deleted = rig.call("delete_codex_session", {{"sessionId", source}});
    EXPECT_FALSE(deleted.contains("error")) << deleted.dump();
  }
}

// A rewind keeps none of the removed turn's lines: not its settings either,
// so the child runs with the model and permissions of the turns it holds.
TEST(CodexThreadFilesE2e, ARewindDropsTheRemovedTurnsSettings) {
  RolloutRig rig;
  const std::string source = rig.start();
  rig.turn(source, "m0", {{"model", "gpt-kept"}});
  rig.turn(source, "m1", {{"model", "gpt-removed"}, {"accessMode", "full-access"}});
  ASSERT_NE(rig.read_text(rig.files_ending("-" + source + ".jsonl").at(0)).find("gpt-removed"), std::string::npos);
  const std::string child = rig.rewind(source, {{"targetUserMessageText", "m1"}});
  const std::string text = rig.read_text(rig.files_ending("-" + child + ".jsonl").at(0));
  EXPECT_NE(text.find("gpt-kept"), std::string::npos) << text;
  EXPECT_EQ(text.find("gpt-removed"), std::string::npos) << text;
  EXPECT_EQ(text.find("danger"), std::string::npos) << text;
}

// A page of the list answered from the files goes on from the files, whether
// or not the app-server answers now: it knows nothing of that cursor.
TEST(CodexThreadFilesE2e, ALocalCursorIsServedFromTheFiles) {
  RolloutRig rig;
  std::set<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    const std::string thread = rig.start();
    rig.turn(thread, "x");
    threads.insert(thread);
  }
  Json page = rig.call("list_threads", {{"cursor", "codex-daemon-local:1"}, {"limit", 1}});
  ASSERT_TRUE(page.contains("result")) << page.dump();
  ASSERT_EQ(page["result"]["data"].size(), 1u) << page.dump();
  EXPECT_TRUE(threads.count(page["result"]["data"][0]["id"].get<std::string>())) << page.dump();
  EXPECT_EQ(page["result"]["nextCursor"], "codex-daemon-local:2") << page.dump();
  Json last = rig.call("list_threads", {{"cursor", "codex-daemon-local:2"}, {"limit", 1}});
  ASSERT_EQ(last["result"]["data"].size(), 1u) << last.dump();
  EXPECT_EQ(last["result"]["nextCursor"], nullptr) << last.dump();
  EXPECT_NE(last["result"]["data"][0]["id"], page["result"]["data"][0]["id"]);
  EXPECT_TRUE(rig.received("thread/list").empty());
}

// After a runtime reload, a turn on a thread the former runtime had open
// resumes it in the new runtime first, and the former runtime is gone before
// the new one takes it.
TEST(CodexThreadFilesE2e, AfterAReloadATurnResumesItsThreadFirst) {
  RolloutRig rig;
  const std::string thread = rig.start();
  rig.turn(thread, "before");
  Json reloaded = rig.client->call_result("reload_codex_runtime_config", nullptr, 60s);
  ASSERT_EQ(reloaded["restartedSessions"], 1) << reloaded.dump();
  rig.turn(thread, "after");
  // Exactly one turn/start after the reload: no refused one, no retry.
  EXPECT_EQ(rig.received("turn/start").size(), 2u);
  EXPECT_EQ(rig.received("thread/resume").size(), 1u);
  const auto texts = rig.resumed_texts(thread);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "before");
  EXPECT_TRUE(texts[1].ends_with("after")) << texts[1];
}

// A process of the runtime the test holds at its exit, as a busy process is
// slow to end: its thread's writer lock stays held until it is let go.
class ExitHold {
 public:
  explicit ExitHold(int pid) : pid_(pid), tracer_([this] { run(); }) {}
  ~ExitHold() {
    release();
    // A process the test never saw killed ends here, so the tracer returns.
    if (!held_.load()) ::kill(pid_, SIGKILL);
    tracer_.join();
  }
  // Whether the process has been killed and is held at its exit.
  bool held() const { return held_.load(); }
  bool seized() const { return seized_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    if (::ptrace(PTRACE_SEIZE, pid_, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) != 0) {
      ADD_FAILURE() << "cannot trace " << pid_ << ": " << std::strerror(errno);
      seized_.store(true);
      return;
    }
    seized_.store(true);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, __WALL) != pid_) return;
      if (WIFEXITED(status) || WIFSIGNALED(status)) return;
      if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
        held_.store(true);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return released_; });
      }
      // Any other stop (the stop before the kill) is let go at once.
      ::ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
    }
  }
  int pid_;
  std::atomic<bool> held_{false}, seized_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread tracer_;
};

// A runtime restart ends the former runtime whole before the new one takes
// its threads: the app-server below the launcher, which holds the thread's
// writer lock, is slow to end, and a request sent meanwhile waits for it
// instead of meeting "already has an active writer".
TEST(CodexThreadFilesE2e, ARestartedRuntimeTakesThreadsOnceTheFormerTreeHasEnded) {
  TempDir pids("velto-runtime-pids");
  RolloutRig rig({}, true, {}, {{"start", {{"pid_dir", pids.path().string()}}}}, true);
  const std::string thread = rig.start();
  rig.turn(thread, "before");
  std::vector<int> started;
  for (const auto& e : fs::directory_iterator(pids.path())) started.push_back(std::stoi(e.path().filename().string()));
  ASSERT_EQ(started.size(), 1u);

  ExitHold hold(started[0]);
  ASSERT_TRUE(wait_until([&] { return hold.seized(); }));
  auto reloader = rig.daemon->connect_control();
  auto asker = rig.daemon->connect_control();
  Json resumed;
  std::atomic<bool> answered{false};
  {
    std::jthread reload([&] { reloader->call("reload_codex_runtime_config", nullptr, 120s); });
    ASSERT_TRUE(wait_until([&] { return hold.held(); }, 60s));
    // The thread is asked for while the former app-server still holds it.
    std::jthread resume([&] {
      resumed = asker->call("resume_thread", {{"workspaceId", rig.ws}, {"threadId", thread}}, 120s);
      answered.store(true);
    });
    // Served early only by a runtime that did not wait: then the new
    // app-server has the request while the lock is held.
    (void)wait_until([&] { return answered.load() || !rig.received("thread/resume").empty(); }, 3s);
    hold.release();
  }
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  EXPECT_FALSE(resumed["result"].contains("error")) << resumed.dump();
  rig.turn(thread, "after");
  const auto texts = rig.resumed_texts(thread);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "before");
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

// ---------------------------------------------------------------- worktrees renamed

namespace {

// The rig's workspace as a repository with one commit, and a worktree of it
// that becomes the rig's workspace; answers the worktree's folder.
std::string tf_use_worktree(RolloutRig& rig, const std::string& branch) {
  const std::string repo = fs::canonical(rig.dir.path() / "ws").string();
  const std::string git = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + repo + "' ";
  EXPECT_EQ(std::system((git + "init -q -b main && echo a > '" + repo + "/a.txt' && " + git + "add a.txt && " + git +
                         "-c user.email=t@e -c user.name=t commit -qm a")
                            .c_str()),
            0);
  Json info = rig.client->call_result(
      "add_worktree", {{"parentId", rig.ws}, {"branch", branch}, {"baseRef", "main"}, {"publishToOrigin", false}}, 120s);
  rig.ws = info["id"].get<std::string>();
  return info["path"].get<std::string>();
}

// The ids a listing names, of those given.
std::set<std::string> tf_named(const Json& listing, const std::set<std::string>& ids) {
  std::set<std::string> out;
  const std::string text = listing.dump();
  for (const auto& id : ids)
    if (text.find(id) != std::string::npos) out.insert(id);
  return out;
}

// The Codex sessions list_global_codex_sessions files under the workspace.
std::set<std::string> tf_global_owned(RolloutRig& rig, const std::string& workspace) {
  Json page = rig.client->call_result("list_global_codex_sessions", {{"limit", 500}}, 120s);
  std::set<std::string> out;
  for (const auto& e : page["data"])
    if (e.value("workspaceId", "") == workspace && e.value("engine", "") == "codex")
      out.insert(e.value("canonicalSessionId", e.value("sessionId", "")));
  return out;
}

}  // namespace

// The Codex threads begun in a worktree stay with it across rename_worktree
// (and a rename back): listed by the app-server, in the catalog and in the
// global list, resumed with their history (a fork's inherited part too), and
// rewound, forked, archived, unarchived and deleted under it, also a rewind
// child of a chain rooted before the rename. A rewind that fails there leaves
// no fork behind.
TEST(CodexThreadFilesE2e, CodexThreadsStayWithARenamedWorktree) {
  TempDir faults("velto-rename-fault");
  write_file(faults.path() / "step", "\n");
  RolloutRig rig({}, true, {{"VELTO_TEST_REWIND_FAULT_FILE", (faults.path() / "step").string()}});
  const std::string before = tf_use_worktree(rig, "feat-c");
  const std::string kept = rig.start();
  for (const char* text : {"m0", "m1", "m2"}) rig.turn(kept, text);
  const std::string fork = rig.call("fork_thread", {{"threadId", kept}})["result"]["thread"]["id"];
  rig.turn(fork, "f0");
  std::string chain = rig.rewind(kept, {{"targetUserMessageText", "m2"}});  // rooted before the rename
  std::vector<std::string> chain_texts{"m0", "m1"};
  const std::string other = rig.start();
  rig.turn(other, "o0");

  int round = 0;
  for (const char* branch : {"feat-c-renamed", "feat-c"}) {
    SCOPED_TRACE(branch);
    ++round;
    const std::set<std::string> threads{fork, chain, other};
    Json renamed = rig.client->call_result("rename_worktree", {{"id", rig.ws}, {"branch", branch}}, 120s);
    if (round == 1)
      ASSERT_NE(renamed["path"], before);
    else
      ASSERT_EQ(renamed["path"], before);
    EXPECT_EQ(tf_named(rig.call("list_threads", {{"limit", 100}}), threads), threads);
    EXPECT_EQ(tf_named(rig.call("list_workspace_sessions", {{"limit", 100}}), threads), threads);
    for (const auto& id : threads) EXPECT_TRUE(tf_global_owned(rig, rig.ws).count(id)) << id;
    EXPECT_EQ(rig.resumed_texts(fork), (std::vector<std::string>{"m0", "m1", "m2", "f0"}));
    EXPECT_EQ(rig.resumed_texts(chain), chain_texts);
    // Each rollout names the folder the worktree has now.
    for (const auto& id : threads) {
      std::ifstream in(rig.files_ending("-" + id + ".jsonl").at(0));
      std::string first;
      std::getline(in, first);
      EXPECT_EQ(Json::parse(first)["payload"]["cwd"], renamed["path"]) << id;
    }

    // A rewind that fails leaves no fork of the app-server's.
    const size_t files = rig.files_ending(".jsonl").size();
    write_file(faults.path() / "step", "cut-found\n");
    EXPECT_EQ(rig.error("rewind_codex_thread",
                        {{"threadId", other}, {"targetUserTurnIndex", 1}, {"targetUserMessageText", "o0"}}),
              "simulated failure at cut-found");
    write_file(faults.path() / "step", "\n");
    EXPECT_EQ(rig.files_ending(".jsonl").size(), files);

    // A rewind child of the chain (which goes on from it), a fork, and the
    // batch operations.
    const std::string child = rig.rewind(chain, {{"targetUserMessageText", chain_texts.back()}});
    chain_texts.pop_back();
    EXPECT_EQ(rig.resumed_texts(child), chain_texts);
    chain_texts.push_back("c" + std::to_string(round));
    rig.turn(child, chain_texts.back());
    chain = child;
    const std::string forked = rig.call("fork_thread", {{"threadId", other}})["result"]["thread"]["id"];
    rig.turn(forked, "x" + std::to_string(round));
    const std::set<std::string> made{child, forked};
    EXPECT_EQ(tf_named(rig.call("list_threads", {{"limit", 100}}), made), made);
    const Json ids = Json::array({forked});
    Json archived = rig.call("archive_workspace_sessions", {{"sessionIds", ids}});
    EXPECT_EQ(archived.dump().find("OWNER_WORKSPACE_UNRESOLVED"), std::string::npos) << archived.dump();
    EXPECT_FALSE(rig.files_ending("-" + forked + ".jsonl").empty());
    Json unarchived = rig.call("unarchive_workspace_sessions", {{"sessionIds", ids}});
    EXPECT_EQ(unarchived.dump().find("\"ok\":false"), std::string::npos) << unarchived.dump();
    Json deleted = rig.call("delete_workspace_sessions", {{"sessionIds", ids}});
    EXPECT_EQ(deleted.dump().find("\"ok\":false"), std::string::npos) << deleted.dump();
    EXPECT_TRUE(rig.files_ending("-" + forked + ".jsonl").empty());
  }
  // The lone thread goes as any other.
  Json deleted = rig.call("delete_codex_session", {{"sessionId", other}});
  EXPECT_FALSE(deleted.contains("error")) << deleted.dump();
  EXPECT_TRUE(rig.files_ending("-" + other + ".jsonl").empty());
}

// ---------------------------------------------------------------- threads never written

namespace {

// Kills every app-server of the rig's that runs (their pids are the files of
// `pids`), as a crash or the out-of-memory killer does.
void tf_kill_app_servers(const fs::path& pids) {
  for (const auto& e : fs::directory_iterator(pids)) {
    const int pid = std::stoi(e.path().filename().string());
    if (::kill(pid, SIGKILL) == 0) {
      EXPECT_TRUE(wait_pid_gone(pid)) << pid;
    }
  }
}

std::string tf_first_line_cwd(const fs::path& rollout) {
  std::ifstream in(rollout);
  std::string first;
  std::getline(in, first);
  return Json::parse(first)["payload"].value("cwd", "");
}

}  // namespace

// Codex writes a thread's rollout only with its first turn: a thread started
// in a worktree goes on under that worktree whatever replaced its runtime
// before its first message. The line the daemon writes for it names the
// worktree's folder as it is then, so it is listed there and resumes.
TEST(CodexThreadFilesE2e, AThreadNeverWrittenGoesOnUnderItsWorktree) {
  struct Case {
    const char* name;
    bool rename, kill, restart;
    const char* door;  // the method the first message goes through
  };
  const Case cases[] = {
      {"renamed", true, false, false, "send_user_message"},
      {"renamed, then its app-server killed", true, true, false, "engine_send_message"},
      {"the daemon restarted", false, false, true, "engine_send_message"},
      {"renamed, then the daemon restarted", true, false, true, "send_user_message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pids("velto-unwritten-pids");
    RolloutRig rig({}, true, {}, {{"start", {{"pid_dir", pids.path().string()}}}});
    std::string folder = tf_use_worktree(rig, "feat-u");
    const std::string thread = rig.start();
    if (c.rename) {
      Json renamed = rig.client->call_result("rename_worktree", {{"id", rig.ws}, {"branch", "feat-u-renamed"}}, 120s);
      ASSERT_NE(renamed["path"], folder);
      folder = renamed["path"];
    }
    if (c.kill) tf_kill_app_servers(pids.path());
    if (c.restart) rig.restart_daemon();
    ASSERT_TRUE(rig.files_ending("-" + thread + ".jsonl").empty());
    Json message{{"threadId", thread}, {"text", "first words"}};
    if (std::string(c.door) == "engine_send_message") message["engine"] = "codex";
    Json sent = rig.call(c.door, message);
    ASSERT_TRUE(sent["result"].contains("turn")) << sent.dump();
    const std::set<std::string> threads{thread};
    EXPECT_EQ(tf_named(rig.call("list_threads", {{"limit", 100}}), threads), threads);
    EXPECT_EQ(tf_named(rig.call("list_workspace_sessions", {{"limit", 100}}), threads), threads);
    const auto rollouts = rig.files_ending("-" + thread + ".jsonl");
    ASSERT_EQ(rollouts.size(), 1u);
    EXPECT_EQ(tf_first_line_cwd(rollouts[0]), folder);
    const auto texts = rig.resumed_texts(thread);
    ASSERT_EQ(texts.size(), 1u) << testing::PrintToString(texts);
    EXPECT_TRUE(texts[0].ends_with("first words")) << texts[0];
  }
}

// A thread never written that the daemon can no longer open (what it kept of
// it is gone) answers its next message at once, saying why.
TEST(CodexThreadFilesE2e, AThreadNoAppServerHasAnswersItsNextMessageAtOnce) {
  RolloutRig rig;
  const std::string thread = rig.start();
  rig.restart_daemon([](const fs::path& data) { fs::remove(data / "codex-unwritten-threads.json"); });
  Json sent = rig.call("send_user_message", {{"threadId", thread}, {"text", "hello"}});
  EXPECT_EQ(sent["error"]["message"],
            "Thread " + thread +
                " cannot be opened: it was started on an app-server that ended before its first message, and no "
                "session file of it exists (no rollout found for thread id " + thread + "). Start a new thread.")
      << sent.dump();
  EXPECT_EQ(rig.received("turn/start").size(), 1u);
}

// The first line of a thread never written goes only where no file is: a
// rollout that appeared meanwhile keeps every line, even when the app-server
// answers the first resume that it has none.
TEST(CodexThreadFilesE2e, AThreadsFirstLineIsNeverWrittenOverItsRollout) {
  TempDir pids("velto-seed-pids");
  const Json no_rollout{{"error", {{"code", -32600}, {"message", "no rollout found for thread id (not yet)"}}}};
  RolloutRig rig({}, true, {},
                 {{"start", {{"pid_dir", pids.path().string()}}},
                  {"replies", {{"thread/resume", Json::array({no_rollout, {{"builtin", true}}})}}}});
  const std::string thread = rig.start();
  rig.turn(thread, "kept words");
  const auto rollouts = rig.files_ending("-" + thread + ".jsonl");
  ASSERT_EQ(rollouts.size(), 1u);
  const std::string before = rig.read_text(rollouts[0]);
  tf_kill_app_servers(pids.path());
  rig.turn(thread, "later words");
  EXPECT_EQ(rig.received("thread/resume").size(), 2u);
  EXPECT_TRUE(rig.read_text(rollouts[0]).starts_with(before));
  const auto texts = rig.resumed_texts(thread);
  ASSERT_EQ(texts.size(), 2u) << testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "kept words");
  EXPECT_TRUE(texts[1].ends_with("later words")) << texts[1];
}

// A runtime restart the daemon makes on its own account (a rewind's, a
// rename's) lets a turn the runtime runs on another thread go on: it ends as
// it would, never with "[RUNTIME_ENDED] …", and the call answers once it has.
TEST(CodexThreadFilesE2e, TheDaemonsOwnRestartsLetRunningTurnsEnd) {
  TempDir held("velto-held-turn");
  const fs::path go = held.path() / "go";
  RolloutRig rig({}, true, {}, Json{{"held_turns", {{"contains", "held-"}, {"hold", go.string()}}}});
  tf_use_worktree(rig, "feat-h");
  const std::string busy = rig.start();
  rig.turn(busy, "b0");
  const std::string other = rig.start();
  rig.turn(other, "o0");
  rig.turn(other, "o1");
  auto watcher = rig.daemon->connect_control();
  auto caller = rig.daemon->connect_control();

  struct Case {
    std::string name, method;
    Json params;
    std::function<bool()> under_way;  // the call has come to its restart
  };
  const size_t archives = rig.received("thread/archive").size();
  const std::vector<Case> cases{
      {"rewind", "rewind_codex_thread",
       {{"workspaceId", rig.ws}, {"threadId", other}, {"targetUserTurnIndex", 1}, {"targetUserMessageText", "o1"}},
       // The source's archive is the rewind's last request before its restart.
       [&] { return rig.received("thread/archive").size() >= archives + 2; }},
      {"rename", "rename_worktree",
       {{"id", rig.ws}, {"branch", "feat-h-2"}},
       [&] { return fs::exists(rig.daemon->data_dir() / "worktrees"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    rig.turn(busy, "held-" + c.name);
    Json reply;
    std::thread call([&] { reply = caller->call(c.method, c.params, 120s); });
    EXPECT_TRUE(wait_until(c.under_way, 60s));
    // How the held turn ended: a restart that does not wait ends it at once,
    // before the turn is let go; one that waits lets it end once let go.
    std::string end;
    auto read_end = [&](Duration limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (end.empty() && std::chrono::steady_clock::now() < deadline) {
        auto event = watcher->wait_notification("app-server-event", 200ms);
        if (!event) continue;
        const Json& message = (*event)["params"]["message"];
        if (message.value("method", "") == "turn/error" && message["params"].value("threadId", "") == busy)
          end = message.dump();
        if (message.value("method", "") == "turn/completed" && message["params"].value("threadId", "") == busy)
          end = "completed";
      }
    };
    read_end(3s);
    write_file(go, "");
    call.join();
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    read_end(60s);
    EXPECT_EQ(end, "completed");
  }
  // The turn held across the rename is the thread's, under the renamed worktree.
  const auto texts = rig.resumed_texts(busy);
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(texts.back().ends_with("held-rename")) << texts.back();
}

namespace {

// Whether a Codex turn's command approval reaches `watcher` within a minute.
bool tf_approval_asked(Client& watcher) {
  return wait_until([&] {
    auto event = watcher.wait_notification("app-server-event", 200ms);
    return event && (*event)["params"]["message"].value("method", "") == "item/commandExecution/requestApproval";
  }, 60s);
}

// The reply to the request `id` sent on `c` (null when none came).
Json tf_reply_of(Client& c, uint64_t id) {
  for (;;) {
    auto line = c.read_line(120s);
    if (!line) return Json();
    Json reply = Json::parse(*line, nullptr, false);
    if (reply.is_object() && reply.contains("id") && reply["id"] == id) return reply;
  }
}

// What a thread's rollout says of its turns: the user texts, the answers and
// the folder each turn ran in (its turn_context's `cwd`), in order.
struct TfTurns {
  std::vector<std::string> texts, answers, folders;
};

TfTurns tf_turns(RolloutRig& rig, const std::string& thread) {
  TfTurns out;
  auto files = rig.files_ending("-" + thread + ".jsonl");
  if (files.size() != 1) return out;
  std::ifstream in(files[0]);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const Json& p = j["payload"];
    if (j.value("type", "") == "turn_context") out.folders.push_back(p.value("cwd", ""));
    if (j.value("type", "") != "response_item" || !p.is_object() || p.value("type", "") != "message") continue;
    const std::string text = p["content"][0].value("text", "");
    if (p.value("role", "") == "assistant") out.answers.push_back(text);
    if (p.value("role", "") == "user" && !text.starts_with("# AGENTS.md")) out.texts.push_back(text);
  }
  return out;
}

// Makes the rollout of `thread` long (`lines` lines of 4 KB), so that a
// rewrite of it lasts.
void tf_pad_rollout(RolloutRig& rig, const std::string& thread, int lines) {
  std::ofstream out(rig.files_ending("-" + thread + ".jsonl").at(0), std::ios::app);
  const std::string filler = R"({"timestamp":"2026-12-17T00:00:00.000Z","type":"event_msg","payload":{"type":"note","text":")" +
                             std::string(4000, 'x') + "\"}}\n";
  for (int i = 0; i < lines; ++i) out << filler;
}

// Waits for the end of the turn of `thread` that `watcher` hears of:
// "completed", or the end's message when it failed ("" when none came).
std::string tf_turn_end(Client& watcher, const std::string& thread) {
  std::string end;
  wait_until([&] {
    auto event = watcher.wait_notification("app-server-event", 200ms);
    if (!event) return false;
    const Json& m = (*event)["params"]["message"];
    const std::string method = m.value("method", "");
    if ((method == "turn/completed" || method == "turn/error") && m["params"].value("threadId", "") == thread)
      end = method == "turn/error" ? m.dump() : "completed";
    return !end.empty();
  }, 60s);
  return end;
}

// After a message `text` was answered on `thread`: its turn ends completed,
// and the thread's rollout holds every text so far (`texts`, which gains it)
// with an answer to each.
void tf_expect_turn_kept(RolloutRig& rig, Client& watcher, const std::string& thread, const std::string& text,
                         std::vector<std::string>& texts) {
  EXPECT_EQ(tf_turn_end(watcher, thread), "completed");
  texts.push_back(text);
  const TfTurns turns = tf_turns(rig, thread);
  ASSERT_EQ(turns.texts.size(), texts.size());
  EXPECT_TRUE(turns.texts.back().ends_with(text)) << turns.texts.back();
  EXPECT_EQ(turns.answers, std::vector<std::string>(texts.size(), "ok"));
}

}  // namespace

// A rename is one step for its worktree: it waits for the turn the worktree
// runs (whose folder stays until it has ended, so its commands still find
// it), and a message sent meanwhile on another thread waits for the rename
// and runs in the new folder.
TEST(CodexThreadFilesE2e, ARenameWaitsForTheWorktreesTurnAndTheMessagesSentMeanwhile) {
  TempDir held("velto-held-rename");
  const fs::path go = held.path() / "go";
  RolloutRig rig({}, true, {}, Json{{"held_turns", {{"contains", "held-"}, {"hold", go.string()}}}});
  const std::string before = tf_use_worktree(rig, "feat-s");
  const std::string busy = rig.start();
  rig.turn(busy, "b0");
  const std::string other = rig.start();
  rig.turn(other, "o0");
  auto renamer = rig.daemon->connect_control();
  auto sender = rig.daemon->connect_control();
  rig.turn(busy, "held-1");
  ASSERT_TRUE(renamer->send_request(1, "rename_worktree", {{"id", rig.ws}, {"branch", "feat-s-2"}}));
  // The folder stays while the turn runs.
  EXPECT_FALSE(wait_until([&] { return !fs::exists(before); }, 1500ms));
  ASSERT_TRUE(sender->send_request(2, "send_user_message", {{"workspaceId", rig.ws}, {"threadId", other}, {"text", "o1"}}));
  write_file(go, "");
  Json renamed = tf_reply_of(*renamer, 1), sent = tf_reply_of(*sender, 2);
  ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const std::string after = renamed["result"]["path"];
  ASSERT_NE(after, before);
  // The held turn ran to its end in its folder, the message in the new one.
  EXPECT_EQ(tf_turns(rig, busy).answers, (std::vector<std::string>{"ok", "ok"}));
  const TfTurns others = tf_turns(rig, other);
  ASSERT_EQ(others.texts.size(), 2u);
  EXPECT_TRUE(others.texts.back().ends_with("o1")) << others.texts.back();
  EXPECT_EQ(others.answers, (std::vector<std::string>{"ok", "ok"}));
  ASSERT_EQ(others.folders.size(), 2u);
  EXPECT_EQ(others.folders.back(), after);
  EXPECT_EQ(rig.resumed_texts(busy), (std::vector<std::string>{"b0", "held-1"}));
}

// A message and a rename fired together on two connections, round after
// round and in either order: both are answered, the message's turn runs and
// ends, and its text and answer stay in the thread's rollout (the app-server
// appends through the file it keeps open, so a rollout rewritten while one
// runs would lose them).
TEST(CodexThreadFilesE2e, AMessageAndARenameFiredTogetherBothTakeEffect) {
  RolloutRig rig;
  tf_use_worktree(rig, "feat-r");
  const std::string thread = rig.start();
  rig.turn(thread, "t0");
  // A long rollout of another thread of the worktree makes each rewrite last.
  const std::string padded = rig.start();
  rig.turn(padded, "p0");
  tf_pad_rollout(rig, padded, 4000);
  auto renamer = rig.daemon->connect_control();
  auto sender = rig.daemon->connect_control();
  auto watcher = rig.daemon->connect_control();
  std::vector<std::string> texts{"t0"};
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "r" + std::to_string(round);
    const Json rename{{"id", rig.ws}, {"branch", "feat-r-" + std::to_string(round)}};
    const Json send{{"workspaceId", rig.ws}, {"threadId", thread}, {"text", text}};
    if (round % 2) {
      ASSERT_TRUE(renamer->send_request(100 + round, "rename_worktree", rename));
      ASSERT_TRUE(sender->send_request(100 + round, "send_user_message", send));
    } else {
      ASSERT_TRUE(sender->send_request(100 + round, "send_user_message", send));
      ASSERT_TRUE(renamer->send_request(100 + round, "rename_worktree", rename));
    }
    Json renamed = tf_reply_of(*renamer, 100 + round), sent = tf_reply_of(*sender, 100 + round);
    ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    ASSERT_TRUE(sent["result"]["result"].contains("turn")) << sent.dump();
    // The turn ends as it would.
    tf_expect_turn_kept(rig, *watcher, thread, text, texts);
  }
  const auto resumed = rig.resumed_texts(thread);
  ASSERT_EQ(resumed.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(resumed[i].ends_with(texts[i])) << resumed[i];
}

// While a turn of the worktree waits for the user's answer, a rename is
// refused at once (a client answering on the same connection would otherwise
// wait for ever); once answered and ended, the rename goes through.
TEST(CodexThreadFilesE2e, ARenameIsRefusedWhileATurnWaitsForAnApproval) {
  // Every turn starts, then asks for an approval; the answer ends it.
  const Json asking = Json::parse(R"({
    "replies": {"turn/start": {"result": {"turn": {"id": "u1", "status": "inProgress"}}, "then": [
      {"send": {"method": "turn/started", "params": {"threadId": "$threadId", "turn": {"id": "u1"}}}},
      {"server_request": {"id": 41, "method": "item/commandExecution/requestApproval",
                          "params": {"threadId": "$threadId", "turnId": "u1", "command": "ls"}}}]}},
    "on_answer": {"41": [{"send": {"method": "turn/completed",
                                   "params": {"threadId": "$threadId", "turn": {"id": "u1", "status": "completed"}}}}]}
  })");
  RolloutRig rig({}, true, {}, asking);
  tf_use_worktree(rig, "feat-q");
  const std::string thread = rig.start();
  auto watcher = rig.daemon->connect_control();
  rig.turn(thread, "asks");
  ASSERT_TRUE(tf_approval_asked(*watcher));
  EXPECT_EQ(rig.client->call_error("rename_worktree", {{"id", rig.ws}, {"branch", "feat-q-2"}}, 30s),
            "Cannot rename the worktree while one of its turns waits for your answer (an approval or a question): "
            "answer it or stop the turn, then rename again.");
  // The same connection answers, and then renames.
  rig.call("respond_to_server_request", {{"requestId", 41}, {"result", {{"decision", "accept"}}}});
  Json renamed = rig.client->call("rename_worktree", {{"id", rig.ws}, {"branch", "feat-q-2"}}, 60s);
  EXPECT_TRUE(renamed.contains("result")) << renamed.dump();
}

// A rewind ends only the Codex runtime, so its restart waits for no other
// engine's turn: beside a Claude turn that waits for an approval it answers,
// and the approval answered next on the same connection reaches the turn.
TEST(CodexThreadFilesE2e, ARewindBesideAClaudeApprovalLeavesItsAnswerFree) {
  TempDir claude_dir{"velto-rewind-claude"};
  Json claude = Json::parse(R"({"responses": [{"contains": "declined", "actions": [
      {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "leaving"}}]}]})");
  claude["responses"].push_back(
      Json{{"contains", "remove the readme"},
           {"actions", Json::array({Json{{"replay", (fs::path(VELTO_SOURCE_DIR) /
                                                      "tests/fixtures/claude/refusal-rm-2.1.346.stdout.jsonl")
                                                         .string()}}})}});
  write_file(claude_dir.path() / "claude.json", claude.dump());
  RolloutRig rig({}, true, {{"FAKE_CLAUDE_SCRIPT", (claude_dir.path() / "claude.json").string()}});
  const std::string thread = rig.start();
  rig.turn(thread, "first");
  rig.finished_turn(thread, "second");
  auto watcher = rig.daemon->connect_control();
  rig.call("engine_send_message", {{"engine", "claude"}, {"text", "remove the readme"}, {"accessMode", "default"}});
  // The Claude turn's approval, or its end (a message of the Codex thread is
  // not the Claude turn's).
  auto before = collect_until(*watcher, [&](const Json& m) {
    const std::string method = m.value("method", "");
    if (m.value("params", Json::object()).value("threadId", "") == thread) return false;
    return method.ends_with("/requestApproval") || method == "turn/completed" || method == "turn/error";
  });
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(before.back().value("method", "").ends_with("/requestApproval")) << before.back().dump();
  // The same connection rewinds, then answers.
  const std::string child = rig.rewind(thread, {{"targetUserMessageText", "second"}});
  ASSERT_FALSE(child.empty());
  rig.call("respond_to_server_request", {{"requestId", before.back()["id"]}, {"result", {{"decision", "decline"}}}});
  auto rest = collect_turn(*watcher);
  ASSERT_FALSE(rest.empty());
  const std::string ended = rest.back().value("method", "");
  EXPECT_TRUE(ended == "turn/completed" || ended == "turn/error") << rest.back().dump();
  EXPECT_EQ(rig.resumed_texts(child), std::vector<std::string>{"first"});
}

// While a Codex turn of the workspace waits for the user's answer, a rewind
// (whose restart would end that turn) is refused at once, before anything
// changes; once answered, the rewind goes through.
TEST(CodexThreadFilesE2e, ARewindIsRefusedWhileACodexTurnWaitsForAnApproval) {
  // The turns of the thread "asks" ask for an approval; the answer ends them.
  const Json asking = Json::parse(R"({
    "replies": {"turn/start": [null, null, {"result": {"turn": {"id": "u1", "status": "inProgress"}}, "then": [
      {"send": {"method": "turn/started", "params": {"threadId": "$threadId", "turn": {"id": "u1"}}}},
      {"server_request": {"id": 41, "method": "item/commandExecution/requestApproval",
                          "params": {"threadId": "$threadId", "turnId": "u1", "command": "ls"}}}]}]},
    "on_answer": {"41": [{"send": {"method": "turn/completed",
                                   "params": {"threadId": "$threadId", "turn": {"id": "u1", "status": "completed"}}}}]}
  })");
  RolloutRig rig({}, true, {}, asking);
  const std::string thread = rig.start();
  rig.turn(thread, "first");
  rig.turn(thread, "second");
  const std::string asks = rig.start();
  auto watcher = rig.daemon->connect_control();
  rig.turn(asks, "asks");
  ASSERT_TRUE(tf_approval_asked(*watcher));
  Json refused = rig.client->call("rewind_codex_thread",
                                  {{"workspaceId", rig.ws}, {"threadId", thread}, {"targetUserTurnIndex", 1},
                                   {"targetUserMessageText", "second"}},
                                  30s);
  EXPECT_EQ(refused.value("error", Json::object()).value("message", ""),
            "Cannot rewind while one of the workspace's Codex turns waits for your answer (an approval or a "
            "question): answer it or stop the turn, then rewind again.")
      << refused.dump();
  EXPECT_EQ(rig.resumed_texts(thread), (std::vector<std::string>{"first", "second"}));
  rig.call("respond_to_server_request", {{"requestId", 41}, {"result", {{"decision", "accept"}}}});
  const std::string child = rig.rewind(thread, {{"targetUserMessageText", "second"}});
  EXPECT_EQ(rig.resumed_texts(child), std::vector<std::string>{"first"});
}

// add_worktree whose runtime cannot start leaves nothing behind (no folder, no
// entry, and no branch it made: a branch that was there before stays with its
// commits), so the same call works once the runtime starts.
TEST(CodexThreadFilesE2e, AFailedWorktreeAddLeavesNothingBehind) {
  RolloutRig rig;
  const std::string parent = rig.ws;
  tf_use_worktree(rig, "first");  // the parent as a repository
  const std::string repo = fs::canonical(rig.dir.path() / "ws").string();
  auto git = [&](const std::string& args) {
    std::string out;
    FILE* p = ::popen(("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -c user.email=t@e -c user.name=t -C '" +
                       repo + "' " + args + " 2>&1")
                          .c_str(),
                      "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) {
      EXPECT_EQ(::pclose(p), 0) << args << "\n" << out;
    }
    return out;
  };
  // A branch of the user's with a commit of its own.
  git("checkout -q -b kept");
  write_file(fs::path(repo) / "kept.txt", "mine\n");
  git("add kept.txt");
  git("commit -qm kept");
  git("checkout -q main");
  const std::string kept_tip = git("rev-parse kept");

  const fs::path table = rig.dir.path() / "table.json";
  const std::string working = rig.read_text(table);
  Json failing = Json::parse(working);
  failing["start"] = {{"fail", 1}};
  struct Case {
    std::string branch;
    std::string file;  // what the branch's commit holds
  };
  for (const Case& c : {Case{"retry-me", "a.txt"}, Case{"kept", "kept.txt"}}) {
    SCOPED_TRACE(c.branch);
    const std::string branches_before = git("for-each-ref --format='%(refname:short) %(objectname)' refs/heads");
    write_file(table, failing.dump());
    const Json params{{"parentId", parent}, {"branch", c.branch}, {"baseRef", "main"}, {"publishToOrigin", false}};
    const std::string refused = rig.client->call_error("add_worktree", params, 300s);
    EXPECT_EQ(refused.find("Worktree path conflict"), std::string::npos) << refused;
    EXPECT_EQ(git("for-each-ref --format='%(refname:short) %(objectname)' refs/heads"), branches_before);
    const fs::path folder = rig.daemon->data_dir() / "worktrees" / parent / c.branch;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(rig.read_text(rig.daemon->data_dir() / "workspaces.json").find(c.branch), std::string::npos);
    EXPECT_EQ(rig.client->call_result("list_workspaces").dump().find(c.branch), std::string::npos);

    write_file(table, working);
    Json added = rig.client->call_result("add_worktree", params, 120s);
    EXPECT_EQ(added["path"], folder.string());
    EXPECT_TRUE(fs::exists(folder / c.file));
  }
  EXPECT_EQ(git("rev-parse kept"), kept_tip);
}

// A worktree rename rewrites the folder the session files begun there name,
// and nothing else: a Codex rollout and a Claude transcript each keep their
// permissions and every other byte, also a last line without its end (what an
// engine that crashed left).
TEST(CodexThreadFilesE2e, ARenameKeepsTheRestOfEachSessionFileByteForByte) {
  TempDir claude("velto-claude-home");
  RolloutRig rig({}, true, {{"CLAUDE_HOME", claude.path().string()}});
  const std::string before = tf_use_worktree(rig, "feat-bytes");
  const std::string thread = rig.start();
  rig.turn(thread, "m0");
  const auto rollouts = rig.files_ending("-" + thread + ".jsonl");
  ASSERT_EQ(rollouts.size(), 1u);
  // The turn has ended: its answer is there.
  ASSERT_NE(rig.read_text(rollouts[0]).find("task_complete"), std::string::npos);
  auto transcript = [&](const std::string& folder) {
    std::string project;
    for (unsigned char c : folder) project.push_back(std::isalnum(c) ? static_cast<char>(c) : '-');
    return claude.path() / "projects" / project / "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5.jsonl";
  };
  write_file(transcript(before),
             Json{{"type", "user"}, {"uuid", "u1"}, {"timestamp", "2026-12-17T03:00:00.000Z"}, {"cwd", before},
                  {"sessionId", "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5"},
                  {"message", {{"role", "user"}, {"content", "hello"}}}}
                     .dump() +
                 "\n");

  struct Case {
    const char* engine;
    fs::path file;
    std::function<fs::path(const std::string& folder)> file_after;
    std::string bytes;  // before the rename
  };
  std::vector<Case> cases = {
      {"codex", rollouts[0], [&](const std::string&) { return rollouts[0]; }, ""},
      {"claude", transcript(before), transcript, ""},
  };
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (auto& c : cases) {
    {
      std::ofstream out(c.file, std::ios::binary | std::ios::app);
      out << R"({"timestamp":"2026-12-17T03:00:01.000Z","type":"response_item","payload":{"type":"message","role":"as)";
    }
    fs::permissions(c.file, mode);
    c.bytes = rig.read_text(c.file);
    ASSERT_NE(c.bytes.substr(0, c.bytes.find('\n')).find("\"cwd\":" + Json(before).dump()), std::string::npos)
        << c.engine;
  }

  Json renamed = rig.client->call_result("rename_worktree", {{"id", rig.ws}, {"branch", "feat-bytes-2"}}, 120s);
  const std::string after = renamed["path"];
  ASSERT_NE(after, before);
  // Every byte as it was but the folder the file names ("cwd"), which is the
  // new one where its first line names it.
  auto folder_named = [](std::string text, const std::string& from, const std::string& to) {
    const std::string old_member = "\"cwd\":" + Json(from).dump(), new_member = "\"cwd\":" + Json(to).dump();
    for (size_t at = 0; (at = text.find(old_member, at)) != std::string::npos; at += new_member.size())
      text.replace(at, old_member.size(), new_member);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    const fs::path moved = c.file_after(after);
    ASSERT_TRUE(fs::exists(moved));
    EXPECT_EQ(fs::status(moved).permissions() & fs::perms::mask, mode);
    const std::string now = rig.read_text(moved);
    EXPECT_EQ(folder_named(now, before, after), folder_named(c.bytes, before, after));
    EXPECT_NE(now.substr(0, now.find('\n')).find("\"cwd\":" + Json(after).dump()), std::string::npos);
  }
}

// A rewind restarts the workspace's runtime once its rollout is rewritten: a
// message sent on another thread at the same moment, round after round and
// in either order, is answered, runs to its end on the runtime that follows
// and stays in its thread's rollout.
TEST(CodexThreadFilesE2e, AMessageSentDuringARewindRunsOnTheRuntimeThatFollows) {
  RolloutRig rig;
  const std::string other = rig.start();
  rig.turn(other, "o0");
  auto rewinder = rig.daemon->connect_control();
  auto sender = rig.daemon->connect_control();
  auto watcher = rig.daemon->connect_control();
  std::vector<std::string> texts{"o0"};
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    // A thread of two turns whose long rollout makes the rewrite last.
    const std::string source = rig.start();
    rig.turn(source, "s0");
    rig.turn(source, "s1");
    tf_pad_rollout(rig, source, 2000);
    const std::string text = "m" + std::to_string(round);
    const Json rewind{{"workspaceId", rig.ws}, {"threadId", source}, {"targetUserTurnIndex", 1}};
    const Json send{{"workspaceId", rig.ws}, {"threadId", other}, {"text", text}};
    if (round % 2) {
      ASSERT_TRUE(rewinder->send_request(200 + round, "rewind_codex_thread", rewind));
      ASSERT_TRUE(sender->send_request(200 + round, "send_user_message", send));
    } else {
      ASSERT_TRUE(sender->send_request(200 + round, "send_user_message", send));
      ASSERT_TRUE(rewinder->send_request(200 + round, "rewind_codex_thread", rewind));
    }
    Json rewound = tf_reply_of(*rewinder, 200 + round), sent = tf_reply_of(*sender, 200 + round);
    ASSERT_TRUE(rewound.contains("result")) << rewound.dump();
    EXPECT_FALSE(rewound["result"].contains("resumeError")) << rewound.dump();
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    ASSERT_TRUE(sent["result"]["result"].contains("turn")) << sent.dump();
    tf_expect_turn_kept(rig, *watcher, other, text, texts);
  }
}
