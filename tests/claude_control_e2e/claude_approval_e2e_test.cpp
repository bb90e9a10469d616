// Approvals on Claude turns end to end: the fake `claude` replays what the
// real command line printed when it refused a shell call in the default
// permission mode ("… needs approval …") and when the resumed session ran it.
#include "e2e/harness.hpp"
#include "fake_claude_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Recorded output of the command line tool, which the fake replays line for line. The ids and
// texts the tests expect come from these files.
const fs::path kCaFixtures = fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/claude";
// The refused call of refusal-rm-2.1.346.stdout.jsonl.
const std::string kCaToolId = "toolu_01d111cc503f4046bd8669";

// Serves turns whose tool call is refused and then, after a decision, resumed. daemon and client
// are borrowed from running, which owns both, so they are good for as long as it lives.
struct ApprovalRig {
  TempDir dir{"velto-claude-approval"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "record.jsonl";
  std::unique_ptr<FakeClaudeDaemon> running;
  Daemon* daemon = nullptr;
  Client* client = nullptr;

  // The fake picks its answer from how it was called. "remove the readme" gets the recorded
  // refusal, a run with --allowedTools gets the recorded success, and a message that speaks of
  // "declined" gets a plain answer in words.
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

  // No session id is passed, so each call opens a new session; the reply tells which one.
  Json send(const std::string& text) {
    return client->call_result("engine_send_message", Json{{"workspaceId", "w1"},
                                                           {"engine", "claude"},
                                                           {"accessMode", "default"},
                                                           {"text", text}});
  }

  // The messages of a turn up to its approval request.
  std::vector<Json> until_request(Client& watcher) {
    // The end of the turn stops the wait too. If no approval is asked for, the caller's check of
    // the last message fails at once and shows what came instead.
    return collect_until(watcher, [](const Json& m) {
      const std::string method = m.value("method", "");
      return method.ends_with("/requestApproval") || method == "turn/completed" || method == "turn/error";
    });
  }

  // An index past the end gives an empty string, so a missing second message fails the text search
  // in the test and does not read out of range. Index 0 is the first message sent to a child, 1
  // the one for the resume.
  std::string stdin_text(size_t i) {
    auto lines = read_records(record, "stdin");
    return i < lines.size() ? lines[i].value("line", "") : std::string();
  }
};

// The flag may occur several times with different values, so the search goes on after a flag whose
// value does not fit. Writing i + 1 < size, not i < size - 1, keeps an empty command line from
// wrapping around.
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
    // Turn children read their messages as a stream and are started with this flag, which sets
    // them apart from the probes.
    if (std::find(argv.begin(), argv.end(), "--input-format") != argv.end()) out.push_back(std::move(argv));
  }
  return out;
}

TEST(ClaudeApprovalE2e, TodaysRefusalIsAskedAndADecisionResumesTheTurn) {
  struct Case {
    std::string decision;
    bool runs;
  };
  // Each decision gets a rig of its own, so the counts of starts and input lines below begin at
  // zero.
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
    // The request goes by the id of the refused tool call, so the answer can name that call
    // directly.
    EXPECT_EQ(request["id"], kCaToolId);
    EXPECT_EQ(request["params"]["toolName"], "Bash");
    EXPECT_EQ(request["params"]["input"]["command"], "rm README.md");

    // An id that no Claude turn waits on still goes to the Codex side.
    EXPECT_EQ(rig.client->call_error("respond_to_server_request",
                                     Json{{"workspaceId", "w1"}, {"requestId", "toolu_other"}, {"result", Json::object()}}),
              "workspace not connected");
    // A decision that is not known is an error and leaves the request open; the valid answer right
    // after it is still accepted.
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
    // Exactly two children: the one whose call was refused and the one that resumed the session
    // with the decision.
    ASSERT_EQ(starts.size(), 2u);
    const auto& resume = starts[1];
    EXPECT_TRUE(ca_has_pair(resume, "--resume", session));
    // The grant names this one command, and it must be there after an accept and missing after a
    // decline.
    EXPECT_EQ(ca_has_pair(resume, "--allowedTools", "Bash(rm README.md)"), c.runs);
    const std::string message = rig.stdin_text(1);
    // The resumed session is also told in words what was decided and for which command, since
    // after a decline the command line shows no sign of it.
    EXPECT_NE(message.find(c.runs ? "approved" : "declined"), std::string::npos) << message;
    EXPECT_NE(message.find("rm README.md"), std::string::npos) << message;
    bool ran = false;
    // The recorded success contains this tool output. Finding it in a completed item is the proof
    // that the call ran; after a decline it must not turn up.
    for (const auto& m : rest)
      if (m.value("method", "") == "item/completed" && m.dump().find("Bash completed with no output") != std::string::npos)
        ran = true;
    EXPECT_EQ(ran, c.runs) << Json(rest).dump();
  }
}

TEST(ClaudeApprovalE2e, SessionApprovalsReachThatSessionsLaterTurnsOnly) {
  ApprovalRig rig;
  auto watcher = rig.daemon->connect_control();
  // Approved for the session: the session's next turn is allowed that call
  // from its start; a brand-new session is not.
  Json reply = rig.send("remove the readme");
  const std::string session = reply["sessionId"].get<std::string>();
  auto before = rig.until_request(*watcher);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.back().value("method", ""), "item/commandExecution/requestApproval");
  rig.client->call_result("respond_to_server_request",
                          Json{{"workspaceId", "w1"}, {"requestId", kCaToolId}, {"result", {{"decision", "acceptForSession"}}}});
  collect_turn(*watcher);
  // The second kind of grant: a remembered rule holds for the command's beginning and is not tied
  // to a session. The words "git" and "status" are expected to turn up as "Bash(git status:*)".
  Json remembered = rig.client->call_result("remember_approval_rule",
                                            Json{{"workspaceId", "w1"}, {"command", {"git", "status"}}});
  EXPECT_EQ(remembered["ok"], true);
  rig.client->call_result("engine_send_message", Json{{"workspaceId", "w1"}, {"engine", "claude"},
                                                      {"accessMode", "default"}, {"text", "hello"},
                                                      {"continueSession", true}, {"sessionId", session}});
  collect_turn(*watcher);
  // Sent without a session id, so this is the new session that must not inherit the approval given
  // to the first one.
  rig.send("hello");
  collect_turn(*watcher);
  // The children that were given "hello" (a warm child started between
  // turns is given it only when it is taken): the continued turn, then the
  // new session's turn.
  std::vector<std::vector<std::string>> hello;
  const auto stdins = read_records(rig.record, "stdin");
  // Joins starts and input by process id. The outer loop runs over the starts, so the result is in
  // start order, with the continued turn first and the new session second.
  for (const auto& start : read_records(rig.record))
    for (const auto& in : stdins)
      if (in["pid"] == start["pid"] && in.value("line", "").find("hello") != std::string::npos)
        hello.push_back(ca_argv(start));
  ASSERT_EQ(hello.size(), 2u);
  const auto& continued = hello[0];
  const auto& fresh = hello[1];
  ASSERT_TRUE(ca_has_pair(continued, "--resume", session)) << Json(continued).dump();
  EXPECT_TRUE(ca_has_pair(continued, "--allowedTools", "Bash(rm README.md)")) << Json(continued).dump();
  EXPECT_TRUE(ca_has_pair(continued, "--allowedTools", "Bash(git status:*)")) << Json(continued).dump();
  // The two kinds of grant part here: the approval for the session is missing from the new one,
  // while the remembered rule reaches both.
  EXPECT_FALSE(ca_has_pair(fresh, "--allowedTools", "Bash(rm README.md)")) << Json(fresh).dump();
  EXPECT_TRUE(ca_has_pair(fresh, "--allowedTools", "Bash(git status:*)")) << Json(fresh).dump();
  auto starts = ca_turn_argvs(read_records(rig.record));
  ASSERT_FALSE(starts.empty());
  // The first turn started before any decision was made, so it cannot have carried the grant.
  EXPECT_FALSE(ca_has_pair(starts[0], "--allowedTools", "Bash(rm README.md)"));
}

// A daemon whose Claude turns make one tool call, refused or run as today's
// `claude` decides (the fake's `tool_call`); a resume that was told the call
// was declined answers in words.
struct ToolCallRig {
  TempDir dir{"velto-claude-toolcall"};
  fs::path ws = dir.path() / "ws";
  fs::path out = dir.path() / "out";
  fs::path codex_home = dir.path() / "codex";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "record.jsonl";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  // `$WS` and `$OUT` in the call's input stand for the two folders.
  // `more` holds further entries of the fake's `responses`, chosen by words
  // of the message (the same `$WS` and `$OUT` replaced).
  explicit ToolCallRig(const std::string& tool, const std::string& input_text, std::string more = "[]") {
    // The layout serves the path cases further down: sub for a path with "..", a folder named
    // "[id]" for names that read like a pattern, and a link that leads out of the workspace.
    fs::create_directories(ws / "sub");
    fs::create_directories(ws / "app" / "[id]");
    fs::create_directories(out);
    fs::create_directory_symlink(out, ws / "link");
    write_file(ws / "e.txt", "orig\n");
    std::string input = input_text;
    // Both placeholders are replaced in both texts, as often as they occur. This has to happen
    // before the texts are parsed and written to the script.
    for (auto [key, folder] : {std::pair{std::string("$WS"), ws}, std::pair{std::string("$OUT"), out}})
      for (std::string* text : {&input, &more})
        for (size_t at; (at = text->find(key)) != std::string::npos;) text->replace(at, key.size(), folder.string());
    Json said = Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role":
      "assistant", "content": [{"type": "text", "text": "done"}]}}})");
    Json init = Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})");
    Json result = Json::parse(R"({"send": {"type": "result", "subtype": "success", "session_id": "$session",
      "result": "done"}})");
    Json table;
    table["record"] = record.string();
    table["responses"] = Json::array({Json{{"contains", "declined"}, {"actions", Json::array({init, said, result})}}});
    // The extra entries go behind the "declined" rule. A message that fits none of the responses
    // falls through to on_message, which makes the tool call; a resume after an accept does so as
    // well and makes the call again.
    for (const auto& entry : Json::parse(more)) table["responses"].push_back(entry);
    table["on_message"] = Json::array(
        {init, Json{{"tool_call", {{"id", "toolu_call"}, {"tool", tool}, {"input", Json::parse(input)}}}}, said, result});
    write_file(script, table.dump());
    DaemonConfig cfg;
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    // Remembered rules are kept under the Codex home. A private one keeps the rules of the machine
    // out of the test, and the test's rules out of the machine.
    cfg.env["CODEX_HOME"] = codex_home.string();
    // The second workspace is the folder that counts as outside for the first. A turn sent to w2
    // therefore works in out.
    cfg.data_files["workspaces.json"] =
        Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", ws.string()}, {"settings", Json::object()}},
                     Json{{"id", "w2"}, {"name", "two"}, {"path", out.string()}, {"settings", Json::object()}}})
            .dump();
    cfg.data_files["settings.json"] = Json{{"claudeBin", (fakes_dir() / "claude").string()}}.dump();
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }
  ~ToolCallRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  Json send(const std::string& mode, const std::string& workspace = "w1",
            const std::string& text = "make the change") {
    return client->call_result("engine_send_message", Json{{"workspaceId", workspace},
                                                           {"engine", "claude"},
                                                           {"accessMode", mode},
                                                           {"text", text}});
  }
  // How many calls the fake ran and refused.
  std::pair<size_t, size_t> calls() {
    size_t ran = 0, refused = 0;
    // The conditional picks one of the two counters and the increment applies to it. A record
    // without a "ran" field counts as refused.
    for (const auto& c : read_records(record, "tool_call")) (c.value("ran", false) ? ran : refused)++;
    return {ran, refused};
  }
};

// Goes by the ending of the method name, since the part before it differs with the kind of call,
// such as "item/commandExecution" for a shell command.
bool ca_is_request(const Json& m) { return m.value("method", "").ends_with("/requestApproval"); }

TEST(ClaudeApprovalE2e, AnAnswerDoesWhatTheUserChoseOnce) {
  // made is a path below the rig's temporary folder, so "ws/" and "out/" tell inside from outside.
  // It is empty where nothing may be written.
  struct Case {
    std::string name, mode, tool, input, decision, made, content;
  };
  const std::vector<Case> cases = {
      {"write inside", "default", "Write", R"({"file_path": "$WS/new.txt", "content": "x"})", "accept", "ws/new.txt", "x"},
      {"write outside", "default", "Write", R"({"file_path": "$OUT/o.txt", "content": "y"})", "accept", "out/o.txt", "y"},
      {"write outside, edits accepted", "current", "Write", R"({"file_path": "$OUT/o.txt", "content": "z"})",
       "acceptForSession", "out/o.txt", "z"},
      {"edit inside", "default", "Edit", R"({"file_path": "$WS/e.txt", "old_string": "orig", "new_string": "new"})",
       "accept", "ws/e.txt", "new\n"},
      {"touch outside", "default", "Bash", R"({"command": "touch $OUT/t.txt"})", "accept", "out/t.txt", ""},
      {"touch outside, edits accepted", "current", "Bash", R"({"command": "touch '$OUT/t t.txt'"})", "accept",
       "out/t t.txt", ""},
      {"write declined", "default", "Write", R"({"file_path": "$WS/new.txt", "content": "x"})", "decline", "", ""},
      // Paths `claude` matches a grant against as a pattern, after folding
      // them and following their links.
      {"glob characters", "default", "Write", R"({"file_path": "$WS/app/[id]/p*{a,b}?.tsx", "content": "g"})",
       "accept", "ws/app/[id]/p*{a,b}?.tsx", "g"},
      {"through a link to a folder outside", "default", "Write", R"({"file_path": "$WS/link/l.txt", "content": "l"})",
       "accept", "out/l.txt", "l"},
      {"with ..", "default", "Edit",
       R"({"file_path": "$WS/sub/../e.txt", "old_string": "orig", "new_string": "dots"})", "accept", "ws/e.txt",
       "dots\n"},
      {"relative", "default", "Write", R"({"file_path": "sub/r.txt", "content": "r"})", "acceptForSession",
       "ws/sub/r.txt", "r"},
  };
  // A new daemon for each case keeps an acceptForSession from one case from letting the next one
  // through unasked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallRig rig(c.tool, c.input);
    auto watcher = rig.daemon->connect_control();
    rig.send(c.mode);
    auto before = collect_until(*watcher, [](const Json& m) {
      const std::string method = m.value("method", "");
      return ca_is_request(m) || method == "turn/completed" || method == "turn/error";
    });
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(ca_is_request(before.back())) << Json(before).dump();
    EXPECT_EQ(before.back()["id"], "toolu_call");
    const Json answer{{"workspaceId", "w1"}, {"requestId", "toolu_call"}, {"result", {{"decision", c.decision}}}};
    EXPECT_EQ(rig.client->call_result("respond_to_server_request", answer), Json({{"ok", true}}));
    // The first answer is the one taken; a later one is an error.
    Json second = answer;
    // The second answer is the opposite of the first. If it were taken after all, the call counts
    // and the files checked below would come out wrong.
    second["result"]["decision"] = c.decision == "decline" ? "accept" : "decline";
    EXPECT_EQ(rig.client->call_error("respond_to_server_request", second), "approval request already answered");

    auto rest = collect_turn(*watcher);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().value("method", ""), "turn/completed") << Json(rest).dump();
    // Once the turn has ended, an answer to its request is no longer pending.
    EXPECT_EQ(rig.client->call_error("respond_to_server_request", second), "approval request is no longer pending");
    size_t requests = 0, refused_item_completed = 0;
    for (const auto& m : rest) {
      if (ca_is_request(m)) ++requests;
      // The item is looked at only once the method fits, because other messages need not have one.
      if (m.value("method", "") == "item/completed" && m["params"]["item"].value("id", "") == "toolu_call")
        ++refused_item_completed;
    }
    EXPECT_EQ(requests, 0u) << Json(rest).dump();
    // The refused call's item completes once; the re-run is an item of its own.
    EXPECT_EQ(refused_item_completed, 1u) << Json(rest).dump();
    const bool runs = c.decision != "decline";
    // The pair is calls run, then calls refused. An accept gives (1, 1), the first try refused and
    // the repeat run; a decline gives (0, 1), as the call is not tried again.
    EXPECT_EQ(rig.calls(), (std::pair<size_t, size_t>(runs ? 1 : 0, 1)));
    if (runs) {
      EXPECT_TRUE(fs::exists(rig.dir.path() / c.made));
      // The content shows that the right file was changed in the right way. For the edit of e.txt,
      // "orig" turns into "new" and the line break after it stays.
      EXPECT_EQ(read_file(rig.dir.path() / c.made), c.content);
    } else {
      EXPECT_FALSE(fs::exists(rig.ws / "new.txt"));
    }
  }
}

TEST(ClaudeApprovalE2e, ACallRefusedAgainAfterAnAcceptFailsItsItemAndIsNotAskedAgain) {
  // Planning mode: `claude` refuses every write, whatever the grant.
  ToolCallRig rig("Write", R"({"file_path": "$WS/new.txt", "content": "x"})");
  auto watcher = rig.daemon->connect_control();
  rig.send("read-only");
  auto before = collect_until(*watcher, [](const Json& m) {
    const std::string method = m.value("method", "");
    return ca_is_request(m) || method == "turn/completed" || method == "turn/error";
  });
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(ca_is_request(before.back())) << Json(before).dump();
  rig.client->call_result("respond_to_server_request",
                          Json{{"workspaceId", "w1"}, {"requestId", "toolu_call"}, {"result", {{"decision", "accept"}}}});
  auto rest = collect_turn(*watcher);
  ASSERT_FALSE(rest.empty());
  size_t requests = 0, failed = 0;
  for (const auto& m : rest) {
    if (ca_is_request(m)) ++requests;
    const Json& item = m["params"]["item"];
    // The repeat has an id of its own that begins with the first one's, "toolu_call_" and more.
    // The underscore at the end keeps the item of the first refusal out of this count.
    if (m.value("method", "") == "item/completed" && item.value("id", "").starts_with("toolu_call_") &&
        item.dump().find("refused the call again") != std::string::npos)
      ++failed;
  }
  EXPECT_EQ(requests, 0u) << Json(rest).dump();
  EXPECT_EQ(failed, 1u) << Json(rest).dump();
  // Both tries were refused and none ran, and the second refusal did not lead to another question.
  EXPECT_EQ(rig.calls(), (std::pair<size_t, size_t>(0, 2)));
  EXPECT_FALSE(fs::exists(rig.ws / "new.txt"));
}

// Turns waiting for an approval decision, stopped in each way: the refused
// call's item completes (declined) before the turn ends "Session stopped."
// once; a stop of one turn ends that turn alone; a late answer reaches nobody.
TEST(ClaudeApprovalE2e, TurnsStoppedWhileTheyWaitForAnApproval) {
  // "second" and "third" each make a call that is refused, under ids of their own so that their
  // requests can be told apart. "keep running" marks that it is under way and then waits for the
  // file "go", which gives the test a turn that runs for as long as it likes.
  const std::string more = R"([
    {"contains": "second", "actions": [{"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"tool_call": {"id": "toolu_two", "tool": "Write", "input": {"file_path": "$WS/two.txt", "content": "2"}}}]},
    {"contains": "third", "actions": [{"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"tool_call": {"id": "toolu_three", "tool": "Write", "input": {"file_path": "$WS/three.txt", "content": "3"}}}]},
    {"contains": "keep running", "actions": [{"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"touch": "$OUT/running"}, {"hold": "$OUT/go"},
      {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "ran"}}]}])";
  ToolCallRig rig("Write", R"({"file_path": "$WS/new.txt", "content": "x"})", more);
  auto watcher = rig.daemon->connect_control();
  // All messages from the start of the test, in order. begins holds the position in this list from
  // which a turn's messages are to be searched.
  std::vector<Json> seen;
  // The id is compared as a Json value with an empty default, so a message with no id does not fit
  // and raises no exception.
  auto request_of = [](const std::string& id) {
    return [id](const Json& m) { return ca_is_request(m) && m.value("id", Json()) == id; };
  };
  // A turn's end names the turn or the thread of its Claude session, which
  // the turn's "thread/started" tells.
  std::map<std::string, std::string> threads;
  // The condition also learns: on "thread/started" it notes which thread belongs to the turn. It
  // has to be shown that message before the end arrives, or an end that names just the thread is
  // not recognised.
  auto end_of = [&threads](const std::string& turn) {
    return [turn, &threads](const Json& m) {
      const std::string method = m.value("method", "");
      const Json& p = m["params"];
      if (method == "thread/started" && p.value("turnId", "") == turn && p.value("threadId", "").starts_with("claude:"))
        threads[turn] = p.value("threadId", "");
      if (method != "turn/completed" && method != "turn/error") return false;
      return p.value("turnId", "") == turn || (threads.count(turn) && p.value("threadId", "") == threads[turn]);
    };
  };
  auto turn_of = [](const Json& reply) { return reply.at("turn").at("id").get<std::string>(); };
  // Where each turn's messages begin.
  std::map<std::string, size_t> begins;
  auto send = [&](const std::string& workspace, const std::string& text) {
    // The position is taken before the message goes out, so nothing the turn sends can lie in
    // front of it.
    const size_t at = seen.size();
    const std::string turn = turn_of(rig.send("default", workspace, text));
    begins[turn] = at;
    return turn;
  };
  // Every message up to the condition, kept.
  auto until = [&](const std::function<bool(const Json&)>& stop) {
    auto got = collect_until(*watcher, [&](const Json& m) {
      // Each message is shown to the end conditions of all turns sent so far, for the sake of the
      // thread ids they note; the results are not needed. Otherwise a thread that starts while the
      // test waits for something else would be missed.
      for (const auto& [turn, at] : begins) (void)end_of(turn)(m);
      return stop(m);
    });
    seen.insert(seen.end(), got.begin(), got.end());
    // Collecting can also end without the condition being met, so it is checked again on the last
    // message.
    return !got.empty() && stop(got.back());
  };
  // The ends of a turn, and whether the refused item completed (declined) before the first.
  auto ends = [&](const std::string& turn, const std::string& item) {
    std::vector<std::string> errors;
    bool item_first = false;
    for (size_t i = begins[turn]; i < seen.size(); ++i) {
      const Json& m = seen[i];
      const std::string method = m.value("method", "");
      // Only completions before the turn's first end are looked at. This also keeps apart the
      // first and the last stopped turn, whose calls have the same id.
      if (method == "item/completed" && m["params"]["item"].value("id", "") == item && errors.empty())
        item_first = m["params"]["item"].dump().find("Declined") != std::string::npos;
      // An error adds its text and a normal end adds the method name. The list then shows both how
      // the turn ended and how often, and a second end would appear as a second entry.
      if (end_of(turn)(m)) errors.push_back(method == "turn/error" ? m["params"].value("error", "") : method);
    }
    return std::pair{errors, item_first};
  };
  auto late_answer = [&](const std::string& id) {
    return rig.client->call_error(
        "respond_to_server_request",
        Json{{"workspaceId", "w1"}, {"requestId", id}, {"result", {{"decision", "accept"}}}});
  };
  const std::vector<std::string> stopped_once = {"Session stopped."};

  // One turn waits, another session's turn runs: stopping the waiting one
  // by its id ends it alone.
  const std::string a = send("w1", "make the change");
  ASSERT_TRUE(until(request_of("toolu_call")));
  const std::string c = send("w1", "keep running");
  // One turn now waits for a decision and the other is under way, so the stop below meets both
  // states.
  ASSERT_TRUE(wait_file(rig.out / "running"));
  EXPECT_EQ(rig.client->call_result("engine_interrupt_turn", Json{{"workspaceId", "w1"}, {"turnId", a}}),
            (Json{{"ok", true}}));
  ASSERT_TRUE(until(end_of(a))) << Json(seen).dump();
  // Turn c is let go only after the end of turn a has been seen. That shows that stopping a did
  // not wait for c or end it.
  write_file(rig.out / "go", "");
  ASSERT_TRUE(until(end_of(c)));
  EXPECT_EQ(ends(c, "").first, std::vector<std::string>{"turn/completed"});
  EXPECT_EQ(late_answer("toolu_call"), "approval request is no longer pending");

  // Two turns wait: a stop of the session ends both.
  const std::string b = send("w1", "second");
  ASSERT_TRUE(until(request_of("toolu_two")));
  const std::string d = send("w1", "third");
  ASSERT_TRUE(until(request_of("toolu_three")));
  // No turn id is given, so the stop applies to the Claude turns of the workspace, and both
  // waiting turns have to end.
  EXPECT_EQ(rig.client->call_result("engine_interrupt", Json{{"workspaceId", "w1"}, {"engine", "claude"}}),
            (Json{{"ok", true}}));
  ASSERT_TRUE(until(end_of(b)));
  ASSERT_TRUE(until(end_of(d)));
  EXPECT_EQ(late_answer("toolu_two"), "approval request is no longer pending");

  // The workspace removed while a turn waits.
  const std::string e = send("w1", "make the change");
  ASSERT_TRUE(until(request_of("toolu_call")));
  // Taking the workspace away has to end the waiting turn in the same way as a stop does.
  EXPECT_EQ(rig.client->call_result("remove_workspace", Json{{"id", "w1"}}), (Json{{"ok", true}}));
  ASSERT_TRUE(until(end_of(e)));

  // A turn of the other workspace, to the end: nothing came for the stopped
  // turns meanwhile.
  send("w2", "keep running");
  // The file "go" is still there, so this turn runs straight through. Waiting for its end gives
  // late messages for the stopped turns time to arrive before they are counted.
  ASSERT_TRUE(until([](const Json& m) { return m.value("method", "") == "turn/completed"; }));
  for (const auto& [turn, item] : {std::pair{a, std::string("toolu_call")}, std::pair{b, std::string("toolu_two")},
                                   std::pair{d, std::string("toolu_three")}, std::pair{e, std::string("toolu_call")}}) {
    SCOPED_TRACE(turn);
    auto [errors, item_first] = ends(turn, item);
    // Exactly one end with this text. A turn that was reported as stopped twice, or also as
    // completed, would give a longer list.
    EXPECT_EQ(errors, stopped_once) << Json(seen).dump();
    EXPECT_TRUE(item_first) << Json(seen).dump();
  }
  // No refused call ran.
  EXPECT_EQ(rig.calls().first, 0u);
}

TEST(ClaudeApprovalE2e, RememberedRulesAreReadFromTheRulesFileAtEachTurn) {
  const std::string call = R"({"command": "touch rr.txt"})";
  fs::path rules_file;
  // Tells whether the turn stopped to ask. False means that it ended without a question or that no
  // message came.
  auto requests_of_turn = [](Client& watcher) {
    auto seen = collect_until(watcher, [](const Json& m) {
      const std::string method = m.value("method", "");
      return ca_is_request(m) || method == "turn/completed" || method == "turn/error";
    });
    return !seen.empty() && ca_is_request(seen.back());
  };
  {
    ToolCallRig rig("Bash", call);
    auto watcher = rig.daemon->connect_control();
    Json remembered =
        rig.client->call_result("remember_approval_rule", Json{{"workspaceId", "w1"}, {"command", {"touch"}}});
    rules_file = remembered["rulesPath"].get<std::string>();
    // Another workspace of the same Codex home is covered too.
    rig.send("default", "w2");
    EXPECT_FALSE(requests_of_turn(*watcher));
    // The command names no folder, so the file lands in the folder of the workspace it ran in,
    // which is out for w2.
    EXPECT_TRUE(fs::exists(rig.out / "rr.txt"));
    // A new daemon on the same Codex home: the rule holds without being made again.
    rig.daemon->stop();
    // The destructor of the rig looks at the daemon's error output only if there is a daemon, so
    // it can be let go here. The rig itself stays, as its Codex home is copied below.
    rig.daemon = nullptr;
    rig.client = nullptr;
    ToolCallRig again("Bash", call);
    fs::create_directories(again.codex_home);
    // The second daemon is already running when the rules arrive in its Codex home. That the next
    // turn goes through unasked shows that the rules are read for the turn and not once at the
    // start.
    fs::copy(rig.codex_home, again.codex_home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    auto watcher2 = again.daemon->connect_control();
    again.send("default");
    EXPECT_FALSE(requests_of_turn(*watcher2));
    EXPECT_TRUE(fs::exists(again.ws / "rr.txt"));
    // The rule removed by hand: the next turn asks again.
    write_file(again.codex_home / "rules" / "default.rules", "");
    // The file from the turn before has to go, or the last check could not tell whether the
    // command had run again.
    fs::remove(again.ws / "rr.txt");
    again.send("default");
    EXPECT_TRUE(requests_of_turn(*watcher2));
    EXPECT_FALSE(fs::exists(again.ws / "rr.txt"));
  }
  EXPECT_FALSE(rules_file.empty());
}

TEST(ClaudeApprovalE2e, AFailureTheResultLineExplainsIsToldInItsWords) {
  TempDir dir{"velto-claude-result-errors"};
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  const std::string why = "Auto mode could not check some actions, so they were not run.";
  Json table;
  // The list of errors holds one sentence, a blank string and a number. The client should be told
  // the sentence alone, so the other two entries have to be passed over.
  table["on_message"] = Json::array(
      {Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session"}})"),
       Json{{"send", {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                      {"session_id", "$session"}, {"errors", {why, "  ", 7}}}}},
       Json{{"exit", 1}}});
  write_file(dir.path() / "script.json", table.dump());
  FakeClaudeDaemon running(ws, dir.path() / "script.json");
  auto watcher = running.daemon->connect_control();
  running.client->call_result("engine_send_message", Json{{"workspaceId", "w1"}, {"engine", "claude"},
                                                          {"accessMode", "read-only"}, {"text", "plan it"}});
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  // The child ends with code 1 after its result line. The turn must fail with the words from that
  // line and not with a message about the exit code.
  EXPECT_EQ(messages.back().value("method", ""), "turn/error") << Json(messages).dump();
  EXPECT_EQ(messages.back()["params"]["error"], why) << messages.back().dump();
}

}  // namespace
