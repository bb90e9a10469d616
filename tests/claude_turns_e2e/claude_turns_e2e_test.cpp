// Claude turns end to end: the scripted fake `claude` (tests/fakes/claude) as
// the configured command line, messages through engine_send_message and
// engine_send_message_sync, notifications on a second control connection,
// time limits, broken children and output, and warm children.
#include "e2e/harness.hpp"
#include "support/proc.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kFakeClaude = std::string(VELTO_SOURCE_DIR) + "/tests/fakes/claude";

// One daemon with two workspaces, w1 and w2, whose Claude command line is the fake.
struct ClaudeRig {
  TempDir dir{"velto-claude-turns"};
  fs::path ws = dir.path() / "ws";
  fs::path ws2 = dir.path() / "ws2";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "claude.jsonl";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  // `claude_bin` (else the fake) is the configured command line.
  explicit ClaudeRig(std::map<std::string, std::string> env = {}, const char* claude_bin = nullptr) {
    fs::create_directories(ws);
    fs::create_directories(ws2);
    set_script(Json::object());
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", ws.string()}, {"settings", Json::object()}},
                     Json{{"id", "w2"}, {"name", "two"}, {"path", ws2.string()}, {"settings", Json::object()}}})
            .dump();
    cfg.data_files["settings.json"] = Json{{"claudeBin", claude_bin ? std::string(claude_bin) : kFakeClaude}}.dump();
    // `npm` answers the Codex launch's prefix lookup at once (a real one can
    // take longer than the lookup's limit on a busy machine).
    write_file(dir.path() / "bin" / "npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
    cfg.path_prefix = {dir.path() / "bin"};
    cfg.env = std::move(env);
    cfg.env["FAKE_CLAUDE_SCRIPT"] = script.string();
    cfg.env["VELTO_DAEMON_TOKEN"] = "test-token";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~ClaudeRig() {
    // A failing test comes with the daemon's side.
    if (::testing::Test::HasFailure() && daemon) std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  void set_script(Json table) {
    table["record"] = record.string();
    table["env_keys"] = {"CLAUDE_NON_INTERACTIVE", "ENABLE_TOOL_SEARCH", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                         "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "DISABLE_AUTOUPDATER",
                         "CLAUDE_CODE_DISABLE_THINKING", "CLAUDE_HOME", "VELTO_DAEMON_TOKEN", "FAKE_CLAUDE_COPY",
                         "HTTPS_PROXY"};
    write_file(script, table.dump());
  }

  // The records of the turn children; the /context probes that follow a
  // successful turn (run without session persistence) are left out.
  std::vector<Json> records(const std::string& event = "start") const {
    std::vector<Json> out;
    for (auto& v : read_records(record, event))
      if (!v.contains("argv") || v["argv"].dump().find("--no-session-persistence") == std::string::npos)
        out.push_back(std::move(v));
    return out;
  }

  // Sync turns start a Python fake (twice when a retry happens): generous limits.
  Json sync_result(const Json& p, Duration timeout = 120s) {
    return client->call_result("engine_send_message_sync", p, timeout);
  }
  std::string sync_error(const Json& p, Duration timeout = 120s) {
    return client->call_error("engine_send_message_sync", p, timeout);
  }

  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "claude";
    return p;
  }
};

std::vector<std::string> ct_argv_of(const Json& start) { return start.at("argv").get<std::vector<std::string>>(); }

bool ct_has_arg(const Json& start, const std::string& arg) {
  auto argv = ct_argv_of(start);
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

// True when `want` appears in `have` in this order (other entries between).
bool ct_in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& h : have)
    if (i < want.size() && h == want[i]) ++i;
  return i == want.size();
}

TEST(ClaudeTurnsE2e, CommandLineEnvironmentAndStdinOfEachKindOfTurn) {
  ClaudeRig rig;
  TempDir extra{"velto-claude-extra"};
  const std::vector<std::string> head = {"-p", "", "--input-format", "stream-json", "--output-format", "stream-json",
                                         "--verbose", "--include-partial-messages", "--include-hook-events"};
  struct Case {
    const char* name;
    Json params;
    std::vector<std::string> tail;  // after the common head
  };
  std::vector<Case> cases = {
      {"new session",
       {{"text", "hello"}, {"model", " claude-x-1 "}, {"accessMode", "full-access"}, {"sessionId", "S1"},
        {"customSpecRoot", extra.path().string()}, {"disableThinking", true}, {"effort", " high "}},
       {"--dangerously-skip-permissions", "--model", "claude-x-1", "--effort", "high", "--disallowedTools",
        "CronCreate,CronDelete,CronList,ScheduleWakeup", "--session-id", "S1", "--add-dir", extra.path().string()}},
      {"resume",
       {{"text", "again"}, {"continueSession", true}, {"sessionId", "S2"}, {"accessMode", "read-only"},
        {"customSpecRoot", rig.ws.string()}},
       {"--permission-mode", "plan", "--disallowedTools", "CronCreate,CronDelete,CronList,ScheduleWakeup", "--resume",
        "S2"}},
      {"fork",
       {{"text", "fork it"}, {"continueSession", true}, {"forkSessionId", " F-1 "}, {"model", "bad model"}},
       {"--permission-mode", "acceptEdits", "--disallowedTools", "CronCreate,CronDelete,CronList,ScheduleWakeup",
        "--resume", "F-1", "--fork-session"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = rig.records().size();
    auto reply = rig.sync_result(rig.params(c.params));
    EXPECT_EQ(reply.at("engine"), "claude");
    EXPECT_EQ(reply.at("text"), "ok");
    auto starts = rig.records();
    ASSERT_EQ(starts.size(), before + 1);
    const Json& start = starts.back();
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ct_argv_of(start), want);
    EXPECT_EQ(fs::path(start.at("cwd").get<std::string>()), fs::canonical(rig.ws));
    const Json& env = start.at("env");
    for (const char* k : {"CLAUDE_NON_INTERACTIVE", "ENABLE_TOOL_SEARCH", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                          "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING", "DISABLE_AUTOUPDATER"})
      EXPECT_EQ(env.at(k), "1") << k;
    EXPECT_TRUE(env.at("VELTO_DAEMON_TOKEN").is_null());  // the daemon's token never reaches a child
    EXPECT_EQ(env.at("CLAUDE_CODE_DISABLE_THINKING").is_null(), !c.params.value("disableThinking", false));
    auto stdin_lines = rig.records("stdin");
    ASSERT_FALSE(stdin_lines.empty());
    auto message = Json::parse(stdin_lines.back().at("line").get<std::string>());
    EXPECT_EQ(message, (Json{{"type", "user"},
                             {"message", {{"role", "user"}, {"content", {{{"type", "text"}, {"text", c.params["text"]}}}}}}}));
    EXPECT_TRUE(wait_pid_gone(start.at("pid").get<int>()));
  }
  // The session id the stream reported is continued when none is given.
  rig.sync_result(rig.params({{"text", "more"}, {"continueSession", true}}));
  auto argv = ct_argv_of(rig.records().back());
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--resume", "F-1"}));

  EXPECT_EQ(rig.sync_error(rig.params({{"text", "  "}})),
            "Prompt text cannot be empty");
  EXPECT_EQ(rig.sync_error(rig.params({{"text", "x"}, {"sessionId", "-rf"}})),
            "invalid sessionId for Claude session");
  EXPECT_EQ(rig.client->call_error("engine_send_message", rig.params({{"text", "x"}, {"forkSessionId", "  "}})),
            "forkSessionId is required for Claude fork session");
  EXPECT_EQ(rig.sync_error(rig.params({{"text", "x"}, {"forkSessionId", "a..b"}})),
            "invalid forkSessionId for Claude fork session");
  EXPECT_EQ(rig.sync_error({{"workspaceId", "nope"}, {"text", "x"}, {"engine", "claude"}}),
            "Workspace not found");
  EXPECT_EQ(rig.sync_error({{"workspaceId", "w1"}, {"text", "x"}, {"engine", "codex"}}),
            "engine_send_message_sync for codex is not supported in daemon mode");
  EXPECT_EQ(rig.client->call_error("engine_send_message", {{"workspaceId", "w1"}, {"text", "x"}, {"engine", "codex"}}),
            "threadId is required for codex engine_send_message");
  // A Codex message connects the workspace first (here there is no Codex to start).
  EXPECT_NE(rig.client->call_error("engine_send_message",
                                   {{"workspaceId", "w1"}, {"text", "x"}, {"engine", "codex"}, {"threadId", "t"}}, 60s),
            "workspace not connected");
}

TEST(ClaudeTurnsE2e, SecondConnectionSeesTheTurnsNotificationsInOrder) {
  ClaudeRig rig;
  rig.set_script(Json::parse(R"({"on_message": [
    {"send": {"type": "system", "subtype": "init", "session_id": "$session", "tools": []}},
    {"send": {"type": "stream_event", "event": {"type": "content_block_start", "index": 1,
      "content_block": {"type": "tool_use", "id": "tool-1", "name": "Bash", "input": {}}}}},
    {"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 1,
      "delta": {"type": "input_json_delta", "partial_json": "{\"command\":"}}}},
    {"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 1,
      "delta": {"type": "input_json_delta", "partial_json": "\"ls\"}"}}}},
    {"send": {"type": "user", "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "tool-1", "content": "file-a\n"}]}}},
    {"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
      "delta": {"type": "text_delta", "text": "Hel"}}}},
    {"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
      "delta": {"type": "text_delta", "text": "lo"}}}},
    {"send": {"type": "assistant", "message": {"role": "assistant",
      "usage": {"input_tokens": 100, "output_tokens": 5, "cache_read_input_tokens": 20},
      "content": [{"type": "text", "text": "Hello"}]}}},
    {"send": {"type": "system", "subtype": "hook_response", "hook": {"context_window": {
      "context_window_size": 200000, "used_percentage": 12.5,
      "current_usage": {"input_tokens": 1000, "cache_read_input_tokens": 500}}}}},
    {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "Hello"}}]})"));
  auto watcher = rig.daemon->connect_control();
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "go"}}));
  std::string turn_id = reply.at("turn").at("id");
  EXPECT_EQ(turn_id.rfind("claude-turn-", 0), 0u);
  EXPECT_EQ(reply.at("turn").at("status"), "started");
  std::string session_id = reply.at("sessionId");
  EXPECT_EQ(reply.at("result").at("sessionId"), session_id);
  EXPECT_EQ(reply.at("modelResolution").at("fallbackReason"), "not-requested");

  auto messages = collect_turn(*watcher);
  auto methods = methods_of(messages);
  EXPECT_TRUE(ct_in_order(methods, {"thread/started", "turn/started", "item/started", "item/updated",
                                    "item/completed", "item/agentMessage/delta", "thread/tokenUsage/updated",
                                    "thread/tokenUsage/updated", "item/completed", "turn/completed"}))
      << Json(methods).dump();
  ASSERT_EQ(messages.back().value("method", ""), "turn/completed");

  std::string streamed;
  std::vector<Json> usages;
  bool tool_started = false, tool_updated = false, tool_completed = false;
  for (const auto& m : messages) {
    const std::string method = m.value("method", "");
    const Json& p = m["params"];
    if (method == "item/agentMessage/delta") streamed += p.value("delta", "");
    if (method == "thread/tokenUsage/updated") usages.push_back(p["tokenUsage"]);
    if (method == "item/started" && p.dump().find("tool-1") != std::string::npos) tool_started = true;
    if (method == "item/updated" && p.dump().find("\"ls\"") != std::string::npos) tool_updated = true;
    if (method == "item/completed" && p.dump().find("file-a") != std::string::npos) tool_completed = true;
  }
  EXPECT_TRUE(tool_started && tool_updated && tool_completed);
  EXPECT_EQ(streamed, "Hello");
  ASSERT_GE(usages.size(), 2u);
  EXPECT_EQ(usages[0]["contextUsageSource"], "message_usage");
  EXPECT_EQ(usages[0]["contextUsedTokens"], 120);
  EXPECT_EQ(usages[0]["last"]["cachedInputTokens"], 20);
  EXPECT_EQ(usages[1]["contextUsageSource"], "context_window");
  EXPECT_EQ(usages[1]["contextUsageFreshness"], "live");
  EXPECT_EQ(usages[1]["modelContextWindow"], 200000);
  EXPECT_EQ(usages[1]["contextUsedTokens"], 1500);
  EXPECT_EQ(usages[1]["contextUsedPercent"], 12.5);
  // Once the session is known, notifications carry its thread id.
  EXPECT_EQ(messages.back()["params"]["threadId"], "claude:" + session_id);

  auto starts = rig.records();
  ASSERT_FALSE(starts.empty());
  auto argv = ct_argv_of(starts.front());
  EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()),
            (std::vector<std::string>{"--session-id", session_id}));
  EXPECT_TRUE(wait_pid_gone(starts.front().at("pid").get<int>()));
  // After the turn a warm child resumes the session for the next one.
  wait_until([&] { return rig.records().size() >= 2; });
  ASSERT_EQ(rig.records().size(), 2u);
  auto warm = ct_argv_of(rig.records()[1]);
  EXPECT_EQ(std::vector<std::string>(warm.end() - 2, warm.end()), (std::vector<std::string>{"--resume", session_id}));
}

// A turn as today's command line prints it (one complete message per content
// block): a text, a Bash call and, after its result, a second text. Each text
// goes out once, in the deltas, the final agent message, the completed turn
// and the sync reply.
TEST(ClaudeTurnsE2e, TextsAroundAToolCallAreSentOnce) {
  ClaudeRig rig;
  const std::string capture = std::string(VELTO_SOURCE_DIR) + "/tests/fixtures/claude/tool-turn.stdout.jsonl";
  rig.set_script(Json{{"on_message", Json::array({Json{{"replay", capture}}})}});
  const std::string answer = "Running the tests now.hi from stub";
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "run the tests"}}));
  auto messages = collect_turn(*watcher);
  ASSERT_EQ(messages.back().value("method", ""), "turn/completed");
  std::string streamed, final_text;
  bool tool_completed = false;
  for (const auto& m : messages) {
    const std::string method = m.value("method", "");
    const Json& p = m["params"];
    if (method == "item/agentMessage/delta") streamed += p.value("delta", "");
    if (method == "item/completed" && p["item"].value("type", "") == "agentMessage") final_text = p["item"]["text"];
    if (method == "item/completed" && p.dump().find("tool-ran") != std::string::npos) tool_completed = true;
  }
  EXPECT_TRUE(tool_completed);
  EXPECT_EQ(streamed, answer);
  EXPECT_EQ(final_text, answer);
  EXPECT_EQ(messages.back()["params"]["result"]["text"], answer);
  EXPECT_EQ(rig.sync_result(rig.params({{"text", "again"}})).at("text"), answer);
}

// Turns as today's command line prints them when the model thinks first: the
// thinking deltas, then the whole thinking block in its own `assistant` line.
// The reasoning of each model request goes out once (a tool call makes two
// requests, each with its own thinking block), all under one reasoning item.
TEST(ClaudeTurnsE2e, ReasoningOfEachModelRequestIsSentOnce) {
  const std::string fixtures = std::string(VELTO_SOURCE_DIR) + "/tests/fixtures/claude/";
  const std::vector<std::string> thought = {"Let me think ", "about it."};
  struct Case {
    const char* capture;
    int requests;  // model requests, each streaming the thinking block once
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"think-turn.stdout.jsonl", 1, "hi from stub"},
      {"think-tool-turn.stdout.jsonl", 2, "Running the tests now.hi from stub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    ClaudeRig rig;
    rig.set_script(Json{{"on_message", Json::array({Json{{"replay", fixtures + c.capture}}})}});
    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "think first"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_EQ(messages.back().value("method", ""), "turn/completed");
    std::vector<std::string> reasoning;
    std::set<std::string> reasoning_items;
    std::string streamed, final_text, message_item;
    for (const auto& m : messages) {
      const std::string method = m.value("method", "");
      const Json& p = m["params"];
      if (method == "item/reasoning/textDelta") {
        reasoning.push_back(p.value("delta", ""));
        reasoning_items.insert(p.value("itemId", ""));
      }
      if (method == "item/agentMessage/delta") streamed += p.value("delta", "");
      if (method == "item/completed" && p["item"].value("type", "") == "agentMessage") {
        final_text = p["item"]["text"];
        message_item = p["item"].value("id", "");
      }
    }
    std::vector<std::string> want;
    for (int i = 0; i < c.requests; ++i) want.insert(want.end(), thought.begin(), thought.end());
    EXPECT_EQ(reasoning, want);
    ASSERT_EQ(reasoning_items.size(), 1u);
    EXPECT_NE(*reasoning_items.begin(), message_item);
    EXPECT_EQ(streamed, c.answer);
    EXPECT_EQ(final_text, c.answer);
    EXPECT_EQ(messages.back()["params"]["result"]["text"], c.answer);
  }
}

// Tool-call marker words inside text deltas and tool inputs, quoted, escaped
// and plain, change nothing in what is streamed; a long answer streamed over
// many flushes arrives whole in the deltas, the final agent message, the
// completed turn and the sync reply.
TEST(ClaudeTurnsE2e, MarkerWordsAndALongAnswerOverManyFlushes) {
  auto text_delta = [](const std::string& text) {
    return Json{{"send", {{"type", "stream_event"},
                          {"session_id", "$session"},
                          {"event", {{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", text}}}}}}}};
  };
  Json actions = Json::array();
  actions.push_back(Json::parse(R"({"send": {"type": "system", "subtype": "init", "session_id": "$session", "tools": []}})"));
  std::string answer;
  const std::vector<std::string> marker_texts = {
      "tool_use", "say \"tool_use", "\"tool_result\" and \"tool_use\"", "\"type\":\"user\" \"type\":\"result\"",
      "tool_result", "back\\slash \"tool_use\\"};
  for (const auto& t : marker_texts) {
    actions.push_back(text_delta(t));
    answer += t;
  }
  // A tool call whose input holds the words, then its result.
  actions.push_back(Json::parse(R"({"send": {"type": "stream_event", "event": {"type": "content_block_start", "index": 1,
      "content_block": {"type": "tool_use", "id": "tool-1", "name": "Bash", "input": {}}}}})"));
  actions.push_back(Json::parse(R"({"send": {"type": "stream_event", "event": {"type": "content_block_delta", "index": 1,
      "delta": {"type": "input_json_delta", "partial_json": "{\"command\":\"echo \\\"tool_use\\\" tool_result\"}"}}}})"));
  actions.push_back(Json::parse(R"({"send": {"type": "user", "message": {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "tool-1", "content": "\"tool_use\"\n"}]}}})"));
  // The long answer in eight groups of three pieces; each group waits until
  // the watcher has received all of the text before it, so every group goes
  // out in flushes of its own.
  ClaudeRig rig;
  std::vector<std::string> answer_through;  // the answer up to the end of each group
  for (int i = 0; i < 24; ++i) {
    std::string piece = "piece " + std::to_string(i) + " \"tool_use\" \u00e9\u20ac ";
    while (piece.size() < 4000) piece += "lorem ipsum dolor sit amet, ";
    piece += "\n";
    Json a = text_delta(piece);
    if (i % 3 == 0 && i > 0) a["hold"] = (rig.dir.path() / ("go-" + std::to_string(i / 3 - 1))).string();
    actions.push_back(std::move(a));
    answer += piece;
    if (i % 3 == 2) answer_through.push_back(answer);
  }
  actions.push_back(Json{{"send", {{"type", "assistant"},
                                   {"message", {{"role", "assistant"},
                                                {"content", Json::array({Json{{"type", "text"}, {"text", answer}}})}}}}}});
  actions.push_back(Json{{"send", {{"type", "result"}, {"subtype", "success"}, {"session_id", "$session"}, {"result", "x"}}}});

  rig.set_script(Json{{"on_message", actions}});
  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", rig.params({{"text", "go"}}));
  std::vector<Json> messages;
  std::string received;
  size_t released = 0;
  for (;;) {
    auto n = watcher->next_notification(120s);
    ASSERT_TRUE(n) << "no turn/completed";
    if (n->value("method", "") != "app-server-event") continue;
    const Json& message = (*n)["params"]["message"];
    messages.push_back(message);
    const std::string method = message.value("method", "");
    if (method == "item/agentMessage/delta") received += message["params"].value("delta", "");
    if (released + 1 < answer_through.size() && received == answer_through[released])
      write_file(rig.dir.path() / ("go-" + std::to_string(released++)), "1");
    if (method == "turn/completed" || method == "turn/error") break;
  }
  EXPECT_EQ(released, answer_through.size() - 1);
  ASSERT_EQ(messages.back().value("method", ""), "turn/completed");
  std::string streamed, final_text;
  int deltas = 0;
  bool tool_started = false, tool_completed = false;
  for (const auto& m : messages) {
    const std::string method = m.value("method", "");
    const Json& p = m["params"];
    if (method == "item/agentMessage/delta") {
      streamed += p.value("delta", "");
      ++deltas;
    }
    if (method == "item/started" && p.dump().find("tool-1") != std::string::npos) tool_started = true;
    if (method == "item/completed" && p["item"].value("type", "") == "agentMessage") final_text = p["item"]["text"];
    if (method == "item/completed" && p["item"].value("id", "") == "tool-1") tool_completed = true;
  }
  EXPECT_TRUE(tool_started);
  EXPECT_TRUE(tool_completed);
  EXPECT_GE(deltas, 8);
  EXPECT_EQ(streamed, answer);
  EXPECT_EQ(final_text, answer);
  EXPECT_EQ(messages.back()["params"]["result"]["text"], answer);

  // The same answer as the reply of a sync turn.
  auto reply = rig.sync_result(rig.params({{"text", "again"}}));
  EXPECT_EQ(reply.at("text"), answer);
}

// A turn whose set-up fails before its child runs (its prompt cannot be
// built, its command line cannot start) was answered "started" and then ended
// without a word; the clients now get the turn's turn/error with the text.
TEST(ClaudeTurnsE2e, TurnsThatFailInTheirSetUpEndVisibly) {
  struct Case {
    const char* what;
    const char* claude_bin;
    Json images;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"bad image data", nullptr, Json::array({"data:image/png;base64,@@@"}), "Failed to build message: "},
      {"missing command line", "/nonexistent/claude", Json::array(), "Failed to spawn claude: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClaudeRig rig({}, c.claude_bin);
    auto watcher = rig.daemon->connect_control();
    Json p = rig.params({{"text", "look at this"}});
    if (!c.images.empty()) p["images"] = c.images;
    auto reply = rig.client->call_result("engine_send_message", p);
    EXPECT_EQ(reply["turn"]["status"], "started");
    auto messages = collect_turn(*watcher);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("method", ""), "turn/error");
    const std::string error = messages.back()["params"].value("error", "");
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
  }
}

// The context probe after a turn resumes a copy of the transcript; while it
// runs, the copy is no session of the workspace's listing.
TEST(ClaudeTurnsE2e, TheContextProbesTranscriptCopyIsNotListed) {
  ClaudeRig rig;
  std::string project_name;
  for (unsigned char ch : rig.ws.string()) project_name.push_back(std::isalnum(ch) && ch < 0x80 ? char(ch) : '-');
  const fs::path project = rig.daemon->home() / ".claude" / "projects" / project_name;
  fs::create_directories(project);
  const fs::path transcript = rig.dir.write(
      "transcript.jsonl",
      Json{{"type", "user"}, {"uuid", "u1"}, {"timestamp", "2026-01-01T00:00:00Z"}, {"cwd", rig.ws.string()},
           {"message", {{"role", "user"}, {"content", "probe me"}}}}.dump() + "\n");
  const fs::path ready = rig.dir.path() / "probe-ready";
  const fs::path go = rig.dir.path() / "probe-go";
  Json script = {
      {"on_message", Json::array({
          {{"copy", {{"from", transcript.string()}, {"to", (project / "$session.jsonl").string()}}}},
          {{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}},
          {{"send", {{"type", "assistant"}, {"session_id", "$session"},
                     {"message", {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}}}}}},
          {{"send", {{"type", "result"}, {"subtype", "success"}, {"result", "ok"}, {"session_id", "$session"}}}}})},
      {"argv_rules", Json::array({{{"has", "/context"},
                                    {"actions", Json::array({{{"touch", ready.string()}, {"hold", go.string()}},
                                                             {{"raw", "**Tokens:** 45.2k / 200k tokens (23%)"}}})}}})}};
  rig.set_script(script);
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "probe me"}}));
  const std::string session = reply["sessionId"];
  ASSERT_TRUE(wait_file(ready));
  // The copy is there beside the transcript while the probe runs...
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(project)) files += e.path().extension() == ".jsonl";
  EXPECT_EQ(files, 2u);
  // ...and the listing shows the one session.
  Json sessions = rig.client->call_result("list_claude_sessions", {{"workspacePath", rig.ws.string()}});
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["sessionId"], session);
  // The probe ends and takes its copy with it.
  write_file(go, "1");
  auto transcripts = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(project)) n += e.path().extension() == ".jsonl";
    return n;
  };
  wait_until([&] { return transcripts() == 1; });
  EXPECT_EQ(transcripts(), 1u);
}

TEST(ClaudeTurnsE2e, TimeLimitsEndTheTurnAndItsChild) {
  // The start-up limit stays well above the fake's own start-up time on a busy
  // machine (a fraction of a second from /usr/bin/python3), and the tool call
  // below outlasts the silence limit.
  ClaudeRig rig({{"VELTO_CLAUDE_STARTUP_TIMEOUT_MS", "10000"}, {"VELTO_CLAUDE_STALL_TIMEOUT_MS", "2000"}});
  auto watcher = rig.daemon->connect_control();
  rig.set_script(Json::parse(R"({"responses": [
    {"contains": "silent", "actions": [{"raw": "not json at all"}, {"stderr": "warming up"}, {"hang": true}]},
    {"contains": "stall", "actions": [{"send": {"type": "system", "subtype": "status"}}, {"hang": true}]},
    {"contains": "tool", "actions": [
      {"send": {"type": "system", "subtype": "status"}},
      {"send": {"type": "assistant", "message": {"content": [
        {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "sleep"}}]}}},
      {"sleep_ms": 3500},
      {"send": {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t1", "content": "done"}]}}},
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "finished"}]}}},
      {"send": {"type": "result", "subtype": "success", "result": "finished"}}]}]})"));

  auto error = rig.sync_error(rig.params({{"text", "silent"}}), 120s);
  // Standard output and standard error reach the sample in the order they arrive.
  EXPECT_EQ(error.rfind("Claude stream-json startup timed out after 10s without a valid stream event. Diagnostic sample:\n", 0), 0u) << error;
  EXPECT_NE(error.find("not json at all"), std::string::npos) << error;
  EXPECT_NE(error.find("warming up"), std::string::npos) << error;
  EXPECT_TRUE(wait_pid_gone(rig.records().back().at("pid").get<int>()));

  rig.client->call_result("engine_send_message", rig.params({{"text", "stall"}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  const Json& last = messages.back();
  EXPECT_EQ(last.value("method", ""), "turn/error");
  EXPECT_EQ(last["params"]["code"], "claude_stream_stalled");
  EXPECT_EQ(last["params"]["error"].get<std::string>().rfind("No output from the model for 2s \u2014 the turn looks stalled", 0), 0u)
      << last.dump();
  EXPECT_TRUE(wait_pid_gone(rig.records().back().at("pid").get<int>()));

  // No silence limit while a tool call runs.
  auto reply = rig.sync_result(rig.params({{"text", "tool"}}), 120s);
  EXPECT_EQ(reply.at("text"), "finished");
}

TEST(ClaudeTurnsE2e, FailedChildrenEndTheTurnWithTheirTexts) {
  ClaudeRig rig;
  auto watcher = rig.daemon->connect_control();
  Json script = Json::parse(R"({"responses": [
    {"contains": "signal", "actions": [
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "partial"}]}}},
      {"kill_self": "SIGKILL"}]},
    {"contains": "stderr", "actions": [{"send": {"type": "system", "subtype": "status"}}, {"stderr": "  boom  "}, {"exit": 3}]},
    {"contains": "silent exit", "actions": [{"exit": 2}]},
    {"contains": "too long", "actions": [{"send": {"type": "error", "error": {"message": "Prompt is too long"}}}, {"exit": 0}]},
    {"contains": "grandchild", "actions": [
      {"grandchild": {"pid_file": "GRANDCHILD"}},
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "fine"}]}}},
      {"send": {"type": "result", "subtype": "success", "result": "fine"}}]}],
  "argv_rules": [{"has": "--include-hook-events", "actions": [
    {"stderr": "error: unknown option '--include-hook-events'"}, {"exit": 1}]}]})");
  script["responses"][4]["actions"][0]["grandchild"]["pid_file"] = (rig.dir.path() / "grandchild.pid").string();
  rig.set_script(script);
  // The first run of every turn is refused for the hook-events option and run again without it.
  struct Case {
    const char* text;
    std::string error;
    size_t runs = 2;
  };
  std::vector<Case> cases = {
      {"signal", "Claude process terminated unexpectedly"},
      {"stderr", "boom"},
      {"silent exit",
       "Claude exited with status: exit code: 2. Diagnostics: input_format=stream-json, include_hook_events=false, "
       "permission_mode=current. No stdout/stderr diagnostics were observed."},
      // The turn, one /compact, and the turn once more: two runs each.
      {"too long", "Prompt is too long. Retried once after /compact but still failed: Prompt is too long", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    size_t before = rig.records().size();
    EXPECT_EQ(rig.sync_error(rig.params({{"text", c.text}})), c.error);
    auto starts = rig.records();
    ASSERT_EQ(starts.size(), before + c.runs);
    EXPECT_TRUE(ct_has_arg(starts[before], "--include-hook-events"));
    EXPECT_FALSE(ct_has_arg(starts[before + 1], "--include-hook-events"));
    EXPECT_TRUE(wait_pid_gone(starts.back().at("pid").get<int>()));
  }
  // A child killed by a signal is a failure the clients see as turn/error.
  rig.client->call_result("engine_send_message", rig.params({{"text", "signal"}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/error");
  EXPECT_EQ(messages.back()["params"]["error"], "Claude process terminated unexpectedly");

  // What the child leaves behind in its group ends with the turn.
  auto reply = rig.sync_result(rig.params({{"text", "grandchild"}}));
  EXPECT_EQ(reply.at("text"), "fine");
  int grandchild = std::stoi(read_file(rig.dir.path() / "grandchild.pid"));
  EXPECT_TRUE(wait_pid_gone(grandchild));
}

TEST(ClaudeTurnsE2e, GarbageInvalidAndOversizedOutput) {
  ClaudeRig rig;
  rig.set_script(Json::parse(R"({"responses": [
    {"contains": "garbage", "actions": [{"raw": "garbage ###"}, {"raw": "[DONE]"}, {"raw": "event: ping"},
      {"raw": "data: {\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"Hi\"}]}}"},
      {"raw": "\r"}, {"raw": "{\"type\":\"result\",\"result\":\"Hi\"}\r"}]},
    {"contains": "huge", "actions": [{"send": {"type": "system", "subtype": "status"}}, {"big_text_delta": 8000000},
      {"send": {"type": "result", "result": "x"}}]},
    {"contains": "invalid", "actions": [
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "a"}]}}},
      {"raw_hex": "7b22ff220a"},
      {"repeat": 20000, "template": {"type": "assistant", "message": {"content": [{"type": "text", "text": "$i"}]}}}]},
    {"contains": "only junk", "actions": [{"raw": "junk line"}, {"stderr": "some warning"}]},
    {"contains": "error line", "actions": [
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "b"}]}}},
      {"raw": "Error: upstream failed"}, {"raw": "error: second"}]},
    {"contains": "partial", "actions": [
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "done"}]}}},
      {"raw": "{\"type\":\"result\",\"result\":\"done\"}", "no_newline": true}]}]})"));
  struct Case {
    const char* text;
    std::optional<std::string> reply_text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"garbage", "Hi", ""},
      {"partial", "done", ""},
      {"invalid", std::nullopt, "Failed to read Claude stream output: stream did not contain valid UTF-8"},
      {"only junk", std::nullopt, "Claude stream-json ended without a valid stream event. Diagnostic sample:\n"},
      {"error line", std::nullopt, "Error: upstream failed\nError: upstream failed\nerror: second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.reply_text) {
      auto reply = rig.sync_result(rig.params({{"text", c.text}}));
      EXPECT_EQ(reply.at("text"), *c.reply_text);
    } else {
      auto error = rig.sync_error(rig.params({{"text", c.text}}));
      if (std::string(c.text) == "only junk") {
        // Both streams reach the sample, in the order they arrive.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_NE(error.find("junk line"), std::string::npos) << error;
        EXPECT_NE(error.find("some warning"), std::string::npos) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
    }
    EXPECT_TRUE(wait_pid_gone(rig.records().back().at("pid").get<int>()));
  }
  auto reply = rig.sync_result(rig.params({{"text", "huge"}}), 60s);
  EXPECT_EQ(reply.at("text").get<std::string>(), std::string(8000000, 'x'));
}

TEST(ClaudeTurnsE2e, PrewarmedChildIsTakenOnlyWhenItFits) {
  ClaudeRig rig;
  auto fails_blank = Json{{"responses", {{{"contains", "   "}, {"actions", {{{"exit", 1}}}}}}}};
  rig.set_script(fails_blank);
  auto prewarm = [&](Json p = Json::object()) {
    p["workspaceId"] = "w1";
    return rig.client->call_result("engine_prewarm", p);
  };
  auto start_of = [&](const std::string& session_id, size_t at_least = 1) {
    // A child records its start once it runs, which may be after the reply.
    std::vector<Json> out;
    wait_until([&] {
      out.clear();
      for (auto& s : rig.records())
        if (ct_has_arg(s, session_id)) out.push_back(s);
      return out.size() >= at_least;
    });
    return out;
  };

  auto first = prewarm();
  EXPECT_EQ(first.at("engine"), "claude");
  std::string q = first.at("prewarmedSessionId");
  EXPECT_EQ(prewarm().at("prewarmedSessionId"), q);  // the same warm child, not a second one
  ASSERT_EQ(start_of(q).size(), 1u);
  Json warm = start_of(q).front();
  int warm_pid = warm.at("pid");
  EXPECT_TRUE(ct_has_arg(warm, "--include-hook-events"));
  auto warm_argv = ct_argv_of(warm);
  EXPECT_EQ(std::vector<std::string>(warm_argv.end() - 2, warm_argv.end()), (std::vector<std::string>{"--session-id", q}));
  EXPECT_EQ(prewarm({{"continueSession", true}, {"sessionId", " -bad "}}).at("prewarmedSessionId"), nullptr);

  // Refused, the warm child stays: another session, a fork, a prompt on the command line.
  rig.sync_result(rig.params({{"text", "other"}, {"sessionId", "other-1"}}));
  rig.sync_result(rig.params({{"text", "fork"}, {"forkSessionId", q}}));
  rig.client->call_result("engine_send_message", rig.params({{"text", "   "}, {"sessionId", q}}));
  EXPECT_EQ(start_of(q, 3).size(), 3u);  // the warm child, the fork and the argv turn
  EXPECT_TRUE(pid_alive(warm_pid));
  EXPECT_TRUE(rig.records("stdin").size() == 2u);  // the warm child has been given nothing

  // Refused, the warm child ends: same session, another model.
  rig.sync_result(rig.params({{"text", "model"}, {"sessionId", q}, {"model", "claude-other-1"}}));
  EXPECT_TRUE(wait_pid_gone(warm_pid));

  // A warm child that has exited is not used.
  rig.set_script({{"on_start", {{{"exit", 0}}}}});
  std::string r = prewarm().at("prewarmedSessionId");
  int r_pid = start_of(r).front().at("pid");
  EXPECT_TRUE(wait_pid_gone(r_pid));
  rig.set_script(Json::object());
  rig.sync_result(rig.params({{"text", "after exit"}, {"sessionId", r}}));
  EXPECT_EQ(start_of(r, 2).size(), 2u);

  // Nor one that has ended while its exit is still to be told (its keeper,
  // stopped here, tells it late, as on a loaded machine).
  const fs::path release = rig.dir.path() / "release-warm";
  rig.set_script({{"on_start", {{{"hold", release.string()}}, {{"exit", 0}}}}});
  std::string late = prewarm().at("prewarmedSessionId");
  const int late_pid = start_of(late).front().at("pid");
  const int late_keeper = velto::testing::proc_family(late_pid).parent;
  ASSERT_GT(late_keeper, 1);
  ::kill(late_keeper, SIGSTOP);
  write_file(release, "");
  EXPECT_TRUE(wait_pid_gone(late_pid));
  rig.set_script(Json::object());
  rig.sync_result(rig.params({{"text", "after an untold exit"}, {"sessionId", late}}));
  ::kill(late_keeper, SIGCONT);
  EXPECT_EQ(start_of(late, 2).size(), 2u);

  // Taken: a new conversation uses the warm child's session id and process.
  std::string s = prewarm().at("prewarmedSessionId");
  int s_pid = start_of(s).front().at("pid");
  auto watcher = rig.daemon->connect_control();
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "take it"}}));
  EXPECT_EQ(reply.at("sessionId"), s);
  // This turn's end, not that of the turn sent above without a wait.
  auto messages = collect_turn(*watcher, reply.at("turn").at("id"));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/completed");
  bool written_to_warm = false;
  for (auto& line : rig.records("stdin"))
    if (line.at("pid") == s_pid && line.at("line").get<std::string>().find("take it") != std::string::npos)
      written_to_warm = true;
  EXPECT_TRUE(written_to_warm);
  size_t with_session_id = 0;
  for (auto& st : start_of(s))
    if (ct_has_arg(st, "--session-id")) ++with_session_id;
  EXPECT_EQ(with_session_id, 1u);
  EXPECT_TRUE(wait_pid_gone(s_pid));

  // Nothing the daemon started outlives it.
  rig.daemon->stop();
  for (auto& st : rig.records()) EXPECT_TRUE(wait_pid_gone(st.at("pid").get<int>())) << st.dump();
}

// A change of the settings that makes warm children stale: the settings
// record changed, and the variable a child of the new settings sees.
struct CtSettingsChange {
  const char* name;
  std::function<void(Json& settings, const fs::path& dir)> change;
  const char* env_key;
  const char* value;
};

std::vector<CtSettingsChange> ct_settings_changes() {
  return {
      {"another program",
       [](Json& settings, const fs::path& dir) {
         const fs::path second = dir / "claude-second";
         write_file(second, "#!/bin/sh\nFAKE_CLAUDE_COPY=second exec '" + kFakeClaude + "' \"$@\"\n", true);
         settings["claudeBin"] = second.string();
       },
       "FAKE_CLAUDE_COPY", "second"},
      {"a proxy",
       [](Json& settings, const fs::path&) {
         settings["systemProxyEnabled"] = true;
         settings["systemProxyUrl"] = "http://127.0.0.1:9";
       },
       "HTTPS_PROXY", "http://127.0.0.1:9"},
  };
}

// A warm child starts from the program and environment the settings give at
// its start. Once the settings change either, the next turn runs on the new
// ones: the warm child is ended with its group, leaves the engine-process
// ledger and is never given a prompt.
TEST(ClaudeTurnsE2e, AWarmChildOfFormerSettingsIsEndedNotUsed) {
  const auto cases = ct_settings_changes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeRig rig;
    const fs::path switched = rig.dir.path() / "switched", grandchild = rig.dir.path() / "grandchild.pid";
    // Children started before the change hold a grandchild in their group.
    rig.set_script({{"start_rules", Json::array({Json{{"has", "-p"},
                                                      {"unless_exists", switched.string()},
                                                      {"actions", Json::array({Json{{"grandchild",
                                                                                     {{"pid_file", grandchild.string()}}}}})}}})}});
    rig.client->call_result("engine_prewarm", {{"workspaceId", "w1"}});
    ASSERT_TRUE(wait_until([&] { return rig.records().size() == 1 && fs::exists(grandchild); }));
    const int warm_pid = rig.records().front().at("pid");
    const int grandchild_pid = std::stoi(read_file(grandchild));
    const fs::path ledger = rig.daemon->data_dir() / "engine-process-ledger.json";
    auto listed = [&](int pid) {
      Json l = read_engine_ledger(ledger);
      if (!l.is_object() || !l["processes"].is_array()) return false;
      for (const auto& r : l["processes"])
        if (r.value("pid", 0) == pid) return true;
      return false;
    };
    EXPECT_TRUE(wait_until([&] { return listed(warm_pid); }));

    write_file(switched, "1");
    Json settings = rig.client->call_result("get_app_settings");
    c.change(settings, rig.dir.path());
    rig.client->call_result("update_app_settings", {{"settings", settings}});

    auto watcher = rig.daemon->connect_control();
    rig.client->call_result("engine_send_message", rig.params({{"text", "after the change"}}));
    auto messages = collect_turn(*watcher);
    ASSERT_EQ(messages.back().value("method", ""), "turn/completed");
    auto prompts = rig.records("stdin");
    ASSERT_EQ(prompts.size(), 1u);
    const int turn_pid = prompts.front().at("pid");
    EXPECT_NE(turn_pid, warm_pid);
    size_t turn_starts = 0;
    for (const auto& start : rig.records()) {
      if (start.at("pid") != turn_pid) continue;
      ++turn_starts;
      EXPECT_EQ(start.at("env").at(c.env_key), Json(c.value)) << start.dump();
    }
    EXPECT_EQ(turn_starts, 1u);
    EXPECT_TRUE(wait_pid_gone(warm_pid));
    EXPECT_TRUE(wait_pid_gone(grandchild_pid));
    EXPECT_TRUE(wait_until([&] { return !listed(warm_pid); }));
  }
}

// The settings change that makes warm children stale ends them all at once,
// in every workspace, before its answer; the next prewarm starts a child from
// the new settings.
TEST(ClaudeTurnsE2e, ASettingsChangeEndsTheWarmChildrenOfEveryWorkspaceAtOnce) {
  const auto cases = ct_settings_changes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeRig rig;
    std::map<std::string, int> warm;  // workspace -> its warm child
    for (const char* ws : {"w1", "w2"}) {
      const size_t before = rig.records().size();
      rig.client->call_result("engine_prewarm", {{"workspaceId", ws}});
      ASSERT_TRUE(wait_until([&] { return rig.records().size() > before; }));
      warm[ws] = rig.records().back().at("pid");
    }
    // An unrelated change leaves them.
    Json settings = rig.client->call_result("get_app_settings");
    settings["uiScale"] = 1.25;
    rig.client->call_result("update_app_settings", {{"settings", settings}});
    for (const auto& [ws, pid] : warm) EXPECT_TRUE(pid_alive(pid)) << ws;

    c.change(settings, rig.dir.path());
    rig.client->call_result("update_app_settings", {{"settings", settings}});
    for (const auto& [ws, pid] : warm) EXPECT_FALSE(pid_alive(pid)) << ws;

    const size_t before = rig.records().size();
    rig.client->call_result("engine_prewarm", {{"workspaceId", "w2"}});
    ASSERT_TRUE(wait_until([&] { return rig.records().size() > before; }));
    const Json start = rig.records().back();
    EXPECT_NE(start.at("pid").get<int>(), warm["w2"]);
    EXPECT_EQ(start.at("env").at(c.env_key), Json(c.value)) << start.dump();
  }
}

}  // namespace

namespace {

TEST(ClaudeTurnsE2e, SyncLimitEndsTheAbandonedChild) {
  // The limit stays well above the fake's start-up time: the child has started
  // (and recorded so) before the limit ends the call.
  ClaudeRig rig(std::map<std::string, std::string>{{"VELTO_ENGINE_SYNC_TIMEOUT_MS", "5000"}});
  rig.set_script(Json::parse(R"({"on_message": [{"send": {"type": "system", "subtype": "status"}}, {"hang": true}]})"));
  EXPECT_EQ(rig.sync_error(rig.params({{"text", "wait"}})), "Claude response timed out");
  auto starts = rig.records();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(wait_pid_gone(starts.front().at("pid").get<int>()));
}

}  // namespace

// A fork's new session is known only by the id claude reports for it: a
// client that names it by that id queues behind the fork's running turn.
TEST(ClaudeTurnsE2e, ATurnNamingAForkByItsReportedIdWaitsForTheForksTurn) {
  ClaudeRig rig;
  auto watcher = rig.daemon->connect_control();
  const fs::path release = rig.dir.path() / "release";
  const std::string forked = "0f6c2a9e-8b1d-4c3e-a5f7-2d9e8c7b6a51";
  rig.set_script(Json::parse(R"({"responses": [{"contains": "FIRST", "actions": [
    {"send": {"type": "system", "subtype": "init", "session_id": ")" + forked + R"(", "tools": []}},
    {"hold": ")" + release.string() + R"("},
    {"send": {"type": "result", "subtype": "success", "session_id": ")" + forked + R"(", "result": "ok"}}]}]})"));
  rig.client->call_result("engine_send_message",
                          rig.params({{"text", "FIRST"}, {"forkSessionId", "5d3c1b2a-0000-4000-8000-00000000f1f1"}}));
  ASSERT_TRUE(wait_session_reported(*watcher, forked));
  rig.client->call_result("engine_send_message",
                          rig.params({{"text", "SECOND"}, {"sessionId", forked}, {"continueSession", true}}));
  auto prompts = [&] {
    std::vector<std::string> out;
    for (const auto& r : rig.records("stdin"))
      for (const char* word : {"FIRST", "SECOND"})
        if (r.value("line", "").find(word) != std::string::npos) out.push_back(word);
    return out;
  };
  // The second turn's child does not start while the fork's holds.
  EXPECT_FALSE(wait_until([&] { return prompts().size() > 1; }, 2s));
  write_file(release, "1");
  EXPECT_EQ(count_completed_turns(*watcher, 2), 2u);
  EXPECT_EQ(prompts(), (std::vector<std::string>{"FIRST", "SECOND"}));
}
