// End-to-end: deleting Codex sessions and rewinding a thread on a generated
// Codex home, against the built daemon and the scripted fake `codex`.

#include "codex_home_fixture.hpp"

#include <gtest/gtest.h>


namespace velto::e2e {
namespace {

using namespace local_codex_fixture;

// Calls that start the scripted app-server take long on a loaded machine.
constexpr Duration kAppServerWait{180000};

// One running daemon over its own generated home, with a connected client. Members are built in
// declaration order and destroyed in reverse: the home needs the root's path, the client goes
// before the daemon it talks to, and the root folder outlives both.
struct LocalCodexDaemon {
  TempDir root{"velto-lc-e2e"};
  GeneratedCodexHome home = generate_codex_home(root.path());
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  // With `archive_by_rollout` the fake archives as today's app-server does (by
  // the thread's rollout file) instead of answering every archive with success.
  explicit LocalCodexDaemon(std::map<std::string, std::string> extra_env = {}, bool archive_by_rollout = false) {
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] = workspaces_json(home);
    // The generator only returns this text without writing it, because the path is relative to the
    // daemon's HOME, which the daemon fixture sets up.
    cfg.home_files[home.provider_file] = home.provider_text;
    cfg.env["CODEX_HOME"] = home.codex_home.string();
    // The three scripted turns mirror the three user messages of s1's file, so a turn index can be
    // matched to both: t3/u3 is "third". The fork reply carries the fixed id "child-1", which lets
    // the tests tell the fork from the thread a rewind finally returns.
    Json script{{"replies",
                 {{"thread/resume",
                   {{"result",
                     {{"thread",
                       {{"id", "$threadId"},
                        {"turns", Json::array({{{"id", "t1"}, {"items", Json::array({{{"type", "userMessage"}, {"id", "u1"}, {"text", "first"}}})}},
                                               {{"id", "t2"}, {"items", Json::array({{{"type", "userMessage"}, {"id", "u2"}, {"text", "second"}}})}},
                                               {{"id", "t3"}, {"items", Json::array({{{"type", "userMessage"}, {"id", "u3"}, {"text", "third"}}})}}})}}}}}}},
                  {"thread/fork", {{"result", {{"thread", {{"id", "child-1"}}}}}}},
                  {"thread/archive", {{"result", Json::object()}}}}},
                {"log", (root.path() / "received.jsonl").string()}};
    if (archive_by_rollout) script["replies"].erase("thread/archive");
    cfg.env["FAKE_CODEX_SCRIPT"] = root.write("fake-codex.json", script.dump()).string();
    cfg.path_prefix.push_back(fs::path(VELTO_SOURCE_DIR) / "tests/fakes");
    // Applied last, so a test's own value replaces a default of the same name.
    for (auto& [k, v] : extra_env) cfg.env[k] = v;
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }
};

// The rollouts rewinds wrote beside the source: "rollout-<time>-<child>.jsonl",
// the child a new thread id (36 characters, where the generated ids are short).
std::vector<fs::path> lc_rewind_children(const fs::path& folder) {
  std::vector<fs::path> out;
  // With the error code, a folder that cannot be opened yields an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // Counted from the end: 6 characters of ".jsonl", then the 36 of the id, so the hyphen before
    // the id is at size - 43 and the one before the id's last 12 characters at size - 19. The size
    // test comes first because it keeps both indexes from wrapping below zero.
    // "rollout-2025-05-01T10-00-00-s1.jsonl" has 36 characters, not more than 42, and is left out.
    if (name.starts_with("rollout-") && name.ends_with(".jsonl") && name.size() > 36 + 6 &&
        name[name.size() - 6 - 37] == '-' && name[name.size() - 6 - 13] == '-')
      out.push_back(e.path());
  }
  return out;
}

TEST(LocalCodexE2E, DeletesOneAndABatchOfSessionsOfTheWorkspaceOnly) {
  LocalCodexDaemon d;
  auto& c = *d.client;
  // The padded id is trimmed, and s2 was recorded in a subfolder of the project, which still
  // belongs to the workspace.
  auto one = c.call_result("delete_codex_session", {{"workspaceId", "w1"}, {"sessionId", " s2 "}});
  EXPECT_EQ(one, (Json{{"deleted", true}, {"deletedCount", 1}, {"method", "filesystem"}, {"archivedBeforeDelete", false}}));
  EXPECT_FALSE(fs::exists(d.home.live("rollout-2025-05-02T10-00-00-s2.jsonl")));

  // The number 7 is dropped and the repeated s1 handled once, leaving three results. Failures are
  // listed before successes, so s1 comes last although it was asked for first.
  auto batch = c.call_result("delete_codex_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"s1", 7, "s3", "nope", "s1"}}});
  const auto& results = batch.at("results");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].at("sessionId"), "s3");
  // s3 does exist, but under the other workspace; the answer is the same as for an id that is
  // nowhere.
  EXPECT_EQ(results[0].at("error"), "codex session file not found for session s3");
  EXPECT_EQ(results[0].at("deleted"), false);
  EXPECT_EQ(results[1].at("sessionId"), "nope");
  // Two files are counted for s1, the live one and the archived one. The looping folder link does
  // not add to the count.
  EXPECT_EQ(results[2], (Json{{"sessionId", "s1"}, {"deleted", true}, {"deletedCount", 2}, {"method", "filesystem"},
                              {"archivedBeforeDelete", false}, {"error", nullptr}}));
  EXPECT_FALSE(fs::exists(d.home.live("rollout-2025-05-01T10-00-00-s1.jsonl")));
  EXPECT_FALSE(fs::exists(d.home.archived("rollout-2025-05-01T10-00-00-s1.jsonl")));
  EXPECT_TRUE(fs::exists(d.home.live("rollout-2025-05-03T10-00-00-s3.jsonl")));  // another workspace's
  EXPECT_TRUE(fs::exists(d.home.codex_home / "sessions/2025/loop"));             // the link itself stays

  // The file that is not valid UTF-8 can itself be deleted, and the provider home's too.
  auto more = c.call_result("delete_codex_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"s4", "p1"}}});
  EXPECT_EQ(more.at("results")[0].at("deleted"), true);
  EXPECT_EQ(more.at("results")[1].at("deleted"), true);
  EXPECT_FALSE(fs::exists(d.daemon->home() / d.home.provider_file));

  // One malformed id refuses the whole batch; there is no result list in which "ok" could appear.
  EXPECT_EQ(c.call_error("delete_codex_sessions", {{"workspaceId", "w1"}, {"sessionIds", {"ok", "a/b"}}}), "invalid session_id");
  // Blank ids are dropped first, and with none left the answer is an empty list even though the
  // workspace does not exist.
  EXPECT_EQ(c.call_result("delete_codex_sessions", {{"workspaceId", "nowhere"}, {"sessionIds", {" "}}}),
            (Json{{"results", Json::array()}}));
  EXPECT_EQ(c.call_error("delete_codex_session", {{"workspaceId", "w1"}, {"sessionId", " "}}), "session_id is required");
  EXPECT_EQ(c.call_error("delete_codex_session", {{"workspaceId", "nowhere"}, {"sessionId", "x"}}), "workspace not found");
  EXPECT_EQ(c.call_error("delete_codex_session", {{"workspaceId", "w1"}, {"sessionId", "gone"}}),
            "codex session file not found for session gone");
  // A plain string in place of the array is reported as if the field were missing.
  EXPECT_EQ(c.call_error("delete_codex_sessions", {{"workspaceId", "w1"}, {"sessionIds", "a"}}), "missing `sessionIds`");
}

TEST(LocalCodexE2E, RewindKeepsTheHistoryUpToTheChosenTurn) {
  LocalCodexDaemon d;
  auto& c = *d.client;
  // The refusals come before any rewrite, so s1 is still whole for the successful call further
  // down. A message id does not make up for a missing thread id.
  EXPECT_EQ(c.call_error("rewind_codex_thread", {{"workspaceId", "w1"}, {"messageId", "u1"}}, kAppServerWait), "missing or invalid `threadId`");
  EXPECT_EQ(c.call_error("rewind_codex_thread", {{"workspaceId", "w1"}, {"threadId", "s1"}}, kAppServerWait), "targetUserTurnIndex is required");
  EXPECT_EQ(c.call_error("rewind_codex_thread", {{"workspaceId", "w1"}, {"threadId", "s1"}, {"targetUserTurnIndex", 0}}, kAppServerWait),
            "target_user_turn_index must be >= 1 for codex rewind");
  // The index counts from zero while the message counts from one: index 3 asks for the fourth user
  // message, and s1 has three.
  EXPECT_EQ(c.call_error("rewind_codex_thread", {{"workspaceId", "w1"}, {"threadId", "s1"}, {"targetUserTurnIndex", 3}}, kAppServerWait),
            "[FORK_TARGET_NOT_FOUND] target user message ordinal 4 not found for codex session s1");

  // Index 2 is the third message, u3. That message and everything after it is cut, so the child
  // ends with "second" and its answer "two".
  auto reply = c.call_result("rewind_codex_thread", {{"workspaceId", "w1"}, {"threadId", " s1 "}, {"targetUserTurnIndex", 2}}, kAppServerWait);
  // The child is a thread of a new id, not the app-server's fork.
  const std::string child_id = reply["thread"]["id"];
  // The length alone rules out the fork's id, as "child-1" has only 7 characters.
  EXPECT_EQ(child_id.size(), 36u);
  EXPECT_EQ(reply, (Json{{"thread", {{"id", child_id}}}, {"resolvedMessageId", "u3"}, {"truncated", true},
                         {"deletedCount", 2}, {"archivedBeforeDelete", true}}));
  EXPECT_FALSE(fs::exists(d.home.live("rollout-2025-05-01T10-00-00-s1.jsonl")));
  EXPECT_FALSE(fs::exists(d.home.archived("rollout-2025-05-01T10-00-00-s1.jsonl")));
  ASSERT_EQ(lc_rewind_children(d.home.live("")).size(), 1u);
  EXPECT_TRUE(lc_rewind_children(d.home.live(""))[0].filename().string().ends_with("-" + child_id + ".jsonl"));
  const std::string child = read_file(lc_rewind_children(d.home.live(""))[0]);
  // The session's own metadata must carry the new id too, and further down no quoted "s1" may
  // remain in the child.
  EXPECT_NE(child.find("\"id\":\"" + child_id + "\""), std::string::npos);
  EXPECT_NE(child.find("\"second\""), std::string::npos);
  EXPECT_NE(child.find("\"two\""), std::string::npos);
  EXPECT_EQ(child.find("\"third\""), std::string::npos);
  EXPECT_EQ(child.find("\"s1\""), std::string::npos);
  // The fork ended with the turn before the target's, then the source archived and the child resumed.
  const std::string log = read_file(d.root.path() / "received.jsonl");
  // Each opened in the workspace's folder.
  const std::string project = d.home.project.string();
  // These searches match the logged request as exact text, so they depend on its key order and on
  // there being no spaces. The target is in t3, hence "t2" as the last turn to keep.
  EXPECT_NE(log.find(R"("method":"thread/fork","params":{"cwd":")" + project + R"(","lastTurnId":"t2","threadId":"s1"})"),
            std::string::npos) << log;
  EXPECT_NE(log.find(R"("method":"thread/archive","params":{"threadId":"s1"})"), std::string::npos);
  EXPECT_NE(log.find(R"("method":"thread/resume","params":{"cwd":")" + project + R"(","threadId":")" + child_id + "\"}"),
            std::string::npos);
}

// The app-server archives a thread by its rollout file, which the rewrite has
// already replaced by the child's: its "no rollout found for thread id" answer
// leaves the source as archiving would, and the committed rewind succeeds with
// the runtime restarted and the child resumed.
TEST(LocalCodexE2E, ARewindSucceedsWhenTheSourcesRolloutIsAlreadyGone) {
  LocalCodexDaemon d({}, true);
  auto reply = d.client->call_result("rewind_codex_thread",
                                     {{"workspaceId", "w1"}, {"threadId", "s1"}, {"targetUserTurnIndex", 2}}, kAppServerWait);
  const std::string child_id = reply["thread"]["id"];
  EXPECT_EQ(reply, (Json{{"thread", {{"id", child_id}}}, {"resolvedMessageId", "u3"}, {"truncated", true},
                         {"deletedCount", 2}, {"archivedBeforeDelete", true}}));
  EXPECT_EQ(lc_rewind_children(d.home.live("")).size(), 1u);
  const std::string log = read_file(d.root.path() / "received.jsonl");
  // The position is kept because the resume below is searched from here on, which proves the order
  // and not just that both calls happened.
  const auto archive = log.find(R"("method":"thread/archive","params":{"threadId":"s1"})");
  ASSERT_NE(archive, std::string::npos) << log;
  // A new runtime (a second "initialize") resumed the child after the archive.
  EXPECT_NE(log.find(R"("method":"initialize")", log.find(R"("method":"initialize")") + 1), std::string::npos) << log;
  EXPECT_NE(log.find(R"("method":"thread/resume","params":{"cwd":")" + d.home.project.string() + R"(","threadId":")" +
                         child_id + "\"}",
                     archive),
            std::string::npos)
      << log;
}

TEST(LocalCodexE2E, ARewindInterruptedAtAnyStepLeavesTheOldOrTheNewHistory) {
  TempDir seam("velto-lc-seam");
  const fs::path fault_file = seam.write("step", "");
  LocalCodexDaemon d(std::map<std::string, std::string>{{"VELTO_TEST_REWIND_FAULT_FILE", fault_file.string()}});
  const fs::path source = d.home.live("rollout-2025-05-01T10-00-00-s1.jsonl");
  const fs::path archived = d.home.archived("rollout-2025-05-01T10-00-00-s1.jsonl");

  // Read once before the loop, since a rewind that gets far enough deletes the archived file.
  const std::string archived_text = read_file(archived);
  for (const char* step : {"cut-found", "temporary-written", "temporary-synced", "target-replaced", "old-targets-removed",
                           "source-deleted"}) {
    // Each step starts from the same state. Rewriting both files gives them fresh times, so the
    // archived copy is made a day older again, as the generator did.
    write_file(source, d.home.s1_history);
    write_file(archived, archived_text);
    fs::last_write_time(archived, fs::last_write_time(source) - std::chrono::hours(24));
    // Children of an earlier step would otherwise be taken for this step's result in the count
    // below.
    for (const auto& child : lc_rewind_children(source.parent_path())) fs::remove(child);
    // The daemon keeps running through all the steps; only the content of this file selects where
    // the next rewind stops.
    write_file(fault_file, step);
    auto error = d.client->call_error("rewind_codex_thread",
                                      {{"workspaceId", "w1"}, {"threadId", "s1"}, {"targetUserTurnIndex", 2}}, kAppServerWait);
    EXPECT_EQ(error, std::string("simulated failure at ") + step);
    // The old history counts only if the source is unchanged byte for byte; the new one needs
    // exactly one child that holds the second turn. The size is tested before the first child is
    // read, so an empty list is fine.
    const bool old_history = fs::exists(source) && read_file(source) == d.home.s1_history;
    const auto children = lc_rewind_children(source.parent_path());
    const bool new_history = children.size() == 1 && read_file(children[0]).find("\"second\"") != std::string::npos;
    EXPECT_TRUE(old_history || new_history) << step;
    for (const auto& e : fs::directory_iterator(source.parent_path()))
      EXPECT_NE(e.path().extension(), ".tmp") << step << ": " << e.path();
  }
  // The child thread of a failed rewrite is archived again.
  EXPECT_NE(read_file(d.root.path() / "received.jsonl").find(R"("method":"thread/archive","params":{"threadId":"child-1"})"),
            std::string::npos);
}

}  // namespace
}  // namespace velto::e2e
