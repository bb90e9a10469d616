// Gemini end to end: the scripted fake `gemini` (tests/fakes/gemini) first on
// PATH, turns through engine_send_message and engine_send_message_sync with
// their notifications on a second control connection, interrupts, broken
// children, and the Gemini session history commands on a generated home.
#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <tuple>

#include <unistd.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kGeminiFakes = velto::e2e::fakes_dir();

// One daemon with one workspace; `gemini` is the fake, its home is
// <root>/gh/.gemini (given as GEMINI_CLI_HOME, so the child gets <root>/gh).
struct GeminiRig {
  TempDir dir{"velto-gemini-e2e"};
  fs::path ws = dir.path() / "ws";
  fs::path script = dir.path() / "script.json";
  fs::path record = dir.path() / "gemini.jsonl";
  fs::path gemini_home = dir.path() / "gh" / ".gemini";
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  explicit GeminiRig(std::map<std::string, std::string> env = {}, bool trusted = true,
                     const std::string& ws_name = "ws") {
    ws = dir.path() / ws_name;
    fs::create_directories(ws);
    set_script(Json::object());
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.path_prefix = {kGeminiFakes};
    cfg.env = std::move(env);
    cfg.env["FAKE_GEMINI_SCRIPT"] = script.string();
    cfg.env["GEMINI_CLI_HOME"] = gemini_home.string();
    cfg.env["VELTO_DAEMON_TOKEN"] = "test-token";
    if (trusted) cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~GeminiRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  void set_script(Json table) {
    table["record"] = record.string();
    table["env_keys"] = {"GEMINI_CLI_HOME", "VELTO_DAEMON_TOKEN", "GEMINI_CLI_TRUST_WORKSPACE", "HTTP_PROXY",
                         "GOOGLE_GENAI_USE_VERTEXAI"};
    write_file(script, table.dump());
  }

  std::vector<Json> records(const std::string& event = "start") const { return read_records(record, event); }

  Json params(Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = "gemini";
    return p;
  }
};

std::string ge_base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// A session id of the fake's for the n-th session of a test.
std::string ge_session(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "5a3e0000-1111-4222-8333-4444555566%02d", n);
  return id;
}

// The images of the session's first user message, as "load_gemini_session" shows them.
Json ge_first_images(GeminiRig& rig, const std::string& session_id) {
  auto loaded =
      rig.client->call_result("load_gemini_session", {{"workspacePath", rig.ws.string()}, {"sessionId", session_id}});
  for (const auto& m : loaded["messages"])
    if (m["role"] == "user") return m.value("images", Json::array());
  return nullptr;
}

// The daemon's folder of image copies (below its home).
fs::path ge_image_folder(const GeminiRig& rig) {
  for (const auto& e : fs::recursive_directory_iterator(rig.daemon->home()))
    if (e.path().filename() == "gemini-images") return e.path();
  return {};
}

std::string ge_streamed(const std::vector<Json>& messages, const std::string& method) {
  std::string out;
  for (const auto& m : messages)
    if (m.value("method", "") == method) out += m["params"].value("delta", "");
  return out;
}

}  // namespace

TEST(GeminiE2e, TurnNotificationsCommandLineSettingsHintAndResume) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "say hi"}, {"model", " gemini-x "}}));
  const std::string turn_id = reply.at("turn").at("id");
  EXPECT_TRUE(turn_id.starts_with("gemini-turn-"));
  EXPECT_EQ(reply.at("engine"), "gemini");
  EXPECT_EQ(reply.at("result"), (Json{{"turn", {{"id", turn_id}, {"status", "started"}}}}));
  EXPECT_EQ(reply.at("sessionId").get<std::string>().size(), 36u);

  auto messages = collect_turn(*watcher);
  auto methods = methods_of(messages);
  EXPECT_EQ(methods, (std::vector<std::string>{"thread/started", "turn/started", "thread/started",
                                               "item/agentMessage/delta", "item/agentMessage/delta", "turn/completed"}))
      << Json(messages).dump();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0]["params"]["sessionId"], "pending");
  EXPECT_EQ(messages[0]["params"]["threadId"], turn_id);
  const std::string session_id = messages[2]["params"]["sessionId"];
  EXPECT_EQ(ge_streamed(messages, "item/agentMessage/delta"), "hi from stub");
  EXPECT_EQ(messages.back()["params"]["threadId"], "gemini:" + session_id);

  auto starts = rig.records();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], (Json{"--output-format", "stream-json", "--model", "gemini-x", "--prompt", "say hi"}));
  EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), fs::canonical(rig.ws));
  EXPECT_EQ(starts[0]["env"]["GEMINI_CLI_HOME"], (rig.dir.path() / "gh").string());  // the home's parent
  EXPECT_TRUE(starts[0]["env"]["VELTO_DAEMON_TOKEN"].is_null());
  EXPECT_TRUE(wait_pid_gone(starts[0]["pid"].get<int>()));
  EXPECT_EQ(Json::parse(read_file(rig.gemini_home / "settings.json")),
            Json::parse(R"({"security":{"auth":{"selectedType":"oauth-personal","useExternal":true}}})"));

  // The next turn continues the session the command line reported.
  auto sync = rig.client->call_result("engine_send_message_sync", rig.params({{"text", "again"}, {"continueSession", true}}), 120s);
  EXPECT_EQ(sync, (Json{{"engine", "gemini"}, {"sessionId", session_id}, {"text", "hi from stub"}}));
  auto argv = rig.records().back()["argv"];
  EXPECT_EQ(argv, (Json{"--output-format", "stream-json", "--resume", session_id, "--prompt", "again"}));

  // Both turns are one chat of the workspace.
  auto listed = rig.client->call_result("list_gemini_sessions", {{"workspacePath", rig.ws.string()}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["sessionId"], session_id);
  EXPECT_EQ(listed[0]["firstMessage"], "say hi");
  auto loaded = rig.client->call_result("load_gemini_session", {{"workspacePath", rig.ws.string()}, {"sessionId", session_id}});
  std::vector<std::string> texts;
  for (const auto& m : loaded["messages"]) texts.push_back(m["role"].get<std::string>() + ":" + m["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"user:say hi", "assistant:hi from stub", "user:again", "assistant:hi from stub"}));
  EXPECT_EQ(loaded["usage"]["inputTokens"], 100);
}

// The command line continues a session in a later minute by writing a further
// chat file (header and context only) beside the one that holds the
// conversation: the session is listed once, in the catalog too, loaded whole
// and deleted whole.
TEST(GeminiE2e, ASessionContinuedInALaterMinuteIsOneSession) {
  GeminiRig rig;
  const std::string session_id = "c0ffee00-1111-4222-8333-444455556666";
  rig.set_script(Json{{"chat_minute", "2026-12-15T15-39"}, {"session_id", session_id}});
  rig.client->call_result("engine_send_message_sync", rig.params({{"text", "say hi"}}), 120s);
  rig.set_script(Json{{"chat_minute", "2026-12-15T15-40"}});
  rig.client->call_result("engine_send_message_sync",
                          rig.params({{"text", "again"}, {"continueSession", true}, {"sessionId", session_id}}), 120s);
  // The further file that the continue began holds only the context block:
  // the daemon removes it once the turn's child has ended.
  std::vector<fs::path> files;
  wait_until([&] {
    files.clear();
    for (const auto& e : fs::recursive_directory_iterator(rig.gemini_home / "tmp"))
      if (e.path().extension() == ".jsonl") files.push_back(e.path());
    return files.size() == 1;
  });
  ASSERT_EQ(files.size(), 1u);

  const Json where = {{"workspacePath", rig.ws.string()}};
  auto listed = rig.client->call_result("list_gemini_sessions", where);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["sessionId"], session_id);
  EXPECT_EQ(listed[0]["firstMessage"], "say hi");
  EXPECT_EQ(listed[0]["messageCount"], 5);
  auto catalog = rig.client->call_result("list_workspace_sessions", {{"workspaceId", "w1"}});
  std::vector<std::string> rows;
  for (const auto& e : catalog["data"]) rows.push_back(e["sessionId"].get<std::string>());
  EXPECT_EQ(rows, std::vector<std::string>{"gemini:" + session_id}) << catalog.dump();

  Json target = where;
  target["sessionId"] = session_id;
  auto loaded = rig.client->call_result("load_gemini_session", target);
  std::vector<std::string> texts;
  for (const auto& m : loaded["messages"]) texts.push_back(m["role"].get<std::string>() + ":" + m["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"user:say hi", "assistant:hi from stub", "user:again", "assistant:hi from stub"}));

  EXPECT_EQ(rig.client->call_result("delete_gemini_session", target), (Json{{"ok", true}}));
  for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(rig.client->call_result("list_gemini_sessions", where).empty());
  EXPECT_TRUE(rig.client->call_result("list_workspace_sessions", {{"workspaceId", "w1"}})["data"].empty());
}

namespace {

// The first user message of a session as the three readers show it: the
// listing's first message, the catalog's title and the loaded message with
// the number of its images.
struct GeShown {
  std::string listed, title, loaded;
  size_t images = 0;
};

GeShown ge_first_message(GeminiRig& rig, const std::string& session_id) {
  GeShown shown;
  const Json where = {{"workspacePath", rig.ws.string()}};
  for (const auto& s : rig.client->call_result("list_gemini_sessions", where))
    if (s["sessionId"] == session_id) shown.listed = s["firstMessage"];
  auto catalog = rig.client->call_result("list_workspace_sessions", {{"workspaceId", "w1"}});
  for (const auto& e : catalog["data"])
    if (e["sessionId"] == "gemini:" + session_id) shown.title = e["title"];
  Json target = where;
  target["sessionId"] = session_id;
  auto loaded = rig.client->call_result("load_gemini_session", target);
  if (!loaded["messages"].empty()) {
    const Json& first = loaded["messages"][0];
    shown.loaded = first["role"].get<std::string>() + ":" + first["text"].get<std::string>();
    if (first.contains("images")) shown.images = first["images"].size();
  }
  return shown;
}

}  // namespace

// A session continued within the same minute: the command line sets its
// messages again without the first message's "displayContent". The listing,
// the catalog and the load show the user's text and its pictures before and
// after the continue, with the fake and with what the real command line wrote.
TEST(GeminiE2e, AContinuedSessionKeepsItsFirstMessage) {
  GeminiRig rig;
  const std::string text = "Look at these\nmail a@b.com";
  const fs::path ws_pic = rig.ws / "in.png";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "bytes";
  write_file(ws_pic, png + "1");
  write_file(rig.ws / "my shot.png", png + "2");
  TempDir outside{"velto-gemini-pics"};
  const fs::path out_pic = outside.write("out.png", png + "3");

  const std::string session_id = "5a3e0000-1111-4222-8333-444455556666";
  rig.set_script(Json{{"chat_minute", "2026-12-16T02-45"}, {"session_id", session_id}});
  rig.client->call_result("engine_send_message_sync",
                          rig.params({{"text", text}, {"images", {"in.png", out_pic.string(), "my shot.png"}}}), 120s);
  const GeShown expected{text, text, "user:" + text, 3};
  auto same = [](const GeShown& a, const GeShown& b) {
    return a.listed == b.listed && a.title == b.title && a.loaded == b.loaded && a.images == b.images;
  };
  auto shown = ge_first_message(rig, session_id);
  EXPECT_TRUE(same(shown, expected)) << shown.listed << " | " << shown.title << " | " << shown.loaded << " | "
                                     << shown.images;
  rig.client->call_result("engine_send_message_sync",
                          rig.params({{"text", "And now?"}, {"continueSession", true}, {"sessionId", session_id}}),
                          120s);
  shown = ge_first_message(rig, session_id);
  EXPECT_TRUE(same(shown, expected)) << shown.listed << " | " << shown.title << " | " << shown.loaded << " | "
                                     << shown.images;

  // What today's command line wrote for the same turns (under /WORK/ws).
  const std::string captured_id = "b2c36ffc-1bb9-4290-ad19-058c5ac8f351";
  std::ifstream in(fs::path(VELTO_SOURCE_DIR) / "tests/fixtures/gemini" /
                       "continued-same-minute.session-2026-12-16T02-45-b2c36ffc.jsonl",
                   std::ios::binary);
  const std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(captured.empty());
  write_file(rig.gemini_home / "tmp" / "ws" / "chats" / "session-2026-12-16T02-45-b2c36ffc.jsonl", captured);
  shown = ge_first_message(rig, captured_id);
  EXPECT_TRUE(same(shown, expected)) << shown.listed << " | " << shown.title << " | " << shown.loaded << " | "
                                     << shown.images;
}

// A session continued in a later minute leaves a further chat file that holds
// only a header and the context block. The command line's clean-up, at its
// next start, takes it for a broken chat and removes every file of that
// session; the daemon removes that further file once the continued turn has
// ended, so the session outlives the next start.
TEST(GeminiE2e, ASessionContinuedInALaterMinuteOutlivesTheNextStart) {
  GeminiRig rig;
  const std::string session_id = "1a7e0000-1111-4222-8333-444455556666";
  const fs::path chats = rig.gemini_home / "tmp" / "ws" / "chats";
  const fs::path first = chats / "session-2026-12-16T03-10-1a7e0000.jsonl";
  const fs::path further = chats / "session-2026-12-16T03-11-1a7e0000.jsonl";
  rig.set_script(Json{{"chat_minute", "2026-12-16T03-10"}, {"session_id", session_id}});
  rig.client->call_result("engine_send_message_sync", rig.params({{"text", "say hi"}}), 120s);
  rig.set_script(Json{{"chat_minute", "2026-12-16T03-11"}});
  rig.client->call_result("engine_send_message_sync",
                          rig.params({{"text", "again"}, {"continueSession", true}, {"sessionId", session_id}}), 120s);
  ASSERT_TRUE(fs::exists(first));
  // The turn answers once the command line has answered; its clean-up follows
  // the end of the child.
  wait_until([&] { return !fs::exists(further); }, 10s);
  EXPECT_FALSE(fs::exists(further));

  // A new session in the same folder: the command line's clean-up runs.
  rig.set_script(Json{{"chat_minute", "2026-12-16T03-12"}, {"session_id", "2b8f0000-1111-4222-8333-444455556666"}});
  rig.client->call_result("engine_send_message_sync", rig.params({{"text", "new one"}}), 120s);
  EXPECT_TRUE(fs::exists(first));
  const Json where = {{"workspacePath", rig.ws.string()}, {"sessionId", session_id}};
  auto loaded = rig.client->call_result("load_gemini_session", where);
  std::vector<std::string> texts;
  for (const auto& m : loaded["messages"]) texts.push_back(m["role"].get<std::string>() + ":" + m["text"].get<std::string>());
  EXPECT_EQ(texts, (std::vector<std::string>{"user:say hi", "assistant:hi from stub", "user:again", "assistant:hi from stub"}));
  std::vector<std::string> listed;
  for (const auto& s : rig.client->call_result("list_gemini_sessions", Json{{"workspacePath", rig.ws.string()}}))
    listed.push_back(s["sessionId"]);
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), session_id), listed.end());
}

namespace {

// The prompts the fake's runs were given, in order.
std::vector<std::string> ge_prompts(const GeminiRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.records("prompt")) out.push_back(r.value("prompt", ""));
  return out;
}

std::vector<std::string> ge_loaded_rows(GeminiRig& rig, const std::string& session_id) {
  auto loaded = rig.client->call_result("load_gemini_session",
                                        {{"workspacePath", rig.ws.string()}, {"sessionId", session_id}});
  std::vector<std::string> rows;
  for (const auto& m : loaded["messages"])
    rows.push_back(m["role"].get<std::string>() + ":" + m["kind"].get<std::string>() + ":" + m["text"].get<std::string>());
  return rows;
}

}  // namespace

// While a turn that continued a session in a later minute runs (its tool
// takes a while), another start in the folder, a new session or a continue
// of another, runs the command line's clean-up: the continued session keeps
// every message, and the user's own settings are not touched.
TEST(GeminiE2e, AStartInTheFolderKeepsASessionWhoseContinuedTurnRuns) {
  const std::string session_id = "3c0a0000-1111-4222-8333-444455556666";
  const std::string other_id = "4d1b0000-1111-4222-8333-444455556666";
  for (bool continue_another : {false, true}) {
    SCOPED_TRACE(continue_another ? "a continue of another session" : "a new session");
    GeminiRig rig;
    auto watcher = rig.daemon->connect_control();
    const fs::path release = rig.dir.path() / "release";
    rig.set_script(Json{{"chat_minute", "2026-12-16T04-00"}, {"session_id", session_id}});
    rig.client->call_result("engine_send_message_sync", rig.params({{"text", "say hi"}}), 120s);
    rig.set_script(Json{{"chat_minute", "2026-12-16T04-01"}, {"session_id", other_id}});
    rig.client->call_result("engine_send_message_sync", rig.params({{"text", "other"}}), 120s);
    const std::string settings = read_file(rig.gemini_home / "settings.json");

    // The continue, in a later minute, holds in its tool.
    Json slow{{"chat_minute", "2026-12-16T04-05"},
              {"on_message", Json::array({Json{{"init", true}},
                                          Json{{"tool_call", {{"id", "t1"}, {"hold", release.string()}}}},
                                          Json{{"default_turn", true}}})}};
    rig.set_script(slow);
    rig.client->call_result("engine_send_message",
                            rig.params({{"text", "again"}, {"continueSession", true}, {"sessionId", session_id}}));
    std::vector<Json> turn = collect_until(*watcher, [](const Json& m) { return m.value("method", "") == "item/started"; });
    ASSERT_EQ(turn.back().value("method", ""), "item/started") << Json(turn).dump();

    rig.set_script(Json{{"chat_minute", "2026-12-16T04-06"}});
    Json next = continue_another ? rig.params({{"text", "more"}, {"continueSession", true}, {"sessionId", other_id}})
                                 : rig.params({{"text", "new one"}});
    EXPECT_EQ(rig.client->call_result("engine_send_message_sync", next, 120s)["text"], "hi from stub");
    write_file(release, "1");
    auto rest = collect_turn(*watcher);
    ASSERT_EQ(rest.back().value("method", ""), "turn/completed") << Json(rest).dump();

    EXPECT_EQ(ge_loaded_rows(rig, session_id),
              (std::vector<std::string>{"user:message:say hi", "assistant:message:hi from stub", "user:message:again",
                                        "assistant:message:hi from stub"}))
        << "cleaned up: " << Json(rig.records("cleanup")).dump();
    EXPECT_TRUE(rig.records("cleanup").empty()) << Json(rig.records("cleanup")).dump();
    EXPECT_EQ(read_file(rig.gemini_home / "settings.json"), settings);
  }
}

// A new session's chat holds only its header and context block until the
// command line has recorded the prompt: another start in the folder waits
// for that, so its clean-up does not take the new session for broken.
TEST(GeminiE2e, AStartInTheFolderKeepsANewSessionWhosePromptIsNotYetRecorded) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  const fs::path opened = rig.dir.path() / "opened", go = rig.dir.path() / "go";
  rig.set_script(Json::parse(R"({"responses": [{"contains": "first", "actions": [
    {"touch": ")" + opened.string() + R"("}, {"hold": ")" + go.string() + R"("}, {"init": true},
    {"default_turn": true}]}]})"));
  const std::string first_turn = rig.client->call_result("engine_send_message", rig.params({{"text", "first"}}))["turn"]["id"];
  ASSERT_TRUE(wait_file(opened));
  rig.client->call_result("engine_send_message", rig.params({{"text", "second"}}));
  EXPECT_FALSE(wait_until([&] { return rig.records("prompt").size() > 1; }, 2s));
  write_file(go, "1");
  std::string first_session;
  size_t ended = 0;
  collect_until(*watcher, [&](const Json& m) {
    const std::string method = m.value("method", "");
    if (method == "thread/started" && m["params"].value("turnId", "") == first_turn &&
        m["params"].value("sessionId", "") != "pending")
      first_session = m["params"].value("sessionId", "");
    if (method == "turn/completed") ++ended;
    return ended == 2 || method == "turn/error";
  });
  EXPECT_EQ(ended, 2u);
  EXPECT_TRUE(rig.records("cleanup").empty()) << Json(rig.records("cleanup")).dump();
  ASSERT_FALSE(first_session.empty());
  EXPECT_EQ(ge_loaded_rows(rig, first_session),
            (std::vector<std::string>{"user:message:first", "assistant:message:hi from stub"}));
}

TEST(GeminiE2e, ToolCallsThoughtsAndReasoningFromTheChat) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  rig.set_script(Json::parse(R"({
    "responses": [
      {"contains": "tools", "actions": [
        {"send": {"type": "init", "session_id": "$session", "model": "m"}},
        {"tool_call": {"id": "t1", "name": "run_shell_command", "parameters": {"command": "ls"}, "output": "file text"}},
        {"send": {"type": "thought", "subject": "Plan", "description": "answer"}},
        {"send": {"type": "message", "role": "assistant", "content": "done", "delta": true}},
        {"send": {"type": "result", "status": "success"}}]}]})"));
  rig.client->call_result("engine_send_message", rig.params({{"text", "use tools"}}));
  auto messages = collect_turn(*watcher);
  auto methods = methods_of(messages);
  EXPECT_EQ(methods, (std::vector<std::string>{"thread/started", "turn/started", "thread/started", "item/started",
                                               "item/completed", "item/reasoning/textDelta", "item/agentMessage/delta",
                                               "turn/completed"}))
      << Json(messages).dump();
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[3]["params"]["item"]["id"], "t1");
  EXPECT_EQ(messages[4]["params"]["output"], "file text");
  // The result line names no tool (as today's command line writes it): the
  // call keeps the kind its start gave it.
  EXPECT_EQ(messages[3]["params"]["item"]["type"], "commandExecution");
  EXPECT_EQ(messages[4]["params"]["item"]["type"], "commandExecution");
  EXPECT_EQ(messages[5]["params"]["delta"], "Plan: answer");
  // Reasoning and text stretches get their own item ids.
  const std::string text_item = messages[6]["params"]["itemId"];
  const std::string reasoning_item = messages[5]["params"]["itemId"];
  EXPECT_TRUE(reasoning_item.starts_with("gemini-item-") && reasoning_item.ends_with(":reasoning-seg-1")) << reasoning_item;
  EXPECT_EQ(text_item, reasoning_item.substr(0, reasoning_item.find(':')));

  // Without reasoning in the stream, the thoughts the command line wrote into
  // its chat (before its result line) are passed on before the completion.
  rig.set_script(Json::parse(R"({
    "chat_thoughts": [{"subject": "Checked", "description": "the chat file"}],
    "on_message": [
      {"send": {"type": "init", "session_id": "$session"}},
      {"send": {"type": "message", "role": "assistant", "content": "plain", "delta": true}},
      {"send": {"type": "result", "status": "success"}}]})"));
  rig.client->call_result("engine_send_message", rig.params({{"text", "quiet"}}));
  auto quiet = collect_turn(*watcher);
  EXPECT_EQ(quiet.back().value("method", ""), "turn/completed");
  EXPECT_EQ(ge_streamed(quiet, "item/reasoning/textDelta"), "Checked: the chat file") << Json(quiet).dump();
  EXPECT_EQ(ge_streamed(quiet, "item/agentMessage/delta"), "plain");
}

// A thinking turn: its thought parts are reasoning, sent before the turn's
// completion, and stay reasoning in the load after the command line set the
// messages again on a continue (within the same minute and in a later one).
// A continued turn that thinks nothing sends no reasoning, not even the
// previous turn's while its own message is not yet in the chat.
TEST(GeminiE2e, ThoughtsAreReasoningOfTheirOwnTurn) {
  const std::string session_id = "7e5a0000-1111-4222-8333-444455556666";
  for (const char* later : {"2026-12-16T05-00", "2026-12-16T05-01"}) {
    SCOPED_TRACE(later);
    GeminiRig rig;
    auto watcher = rig.daemon->connect_control();
    const fs::path release = rig.dir.path() / "release";
    rig.set_script(Json{{"chat_minute", "2026-12-16T05-00"}, {"session_id", session_id},
                        {"thought_parts", {"Thinking it over"}}});
    rig.client->call_result("engine_send_message", rig.params({{"text", "say hi"}}));
    auto first = collect_turn(*watcher);
    EXPECT_EQ(ge_streamed(first, "item/reasoning/textDelta"), "Thinking it over") << Json(first).dump();
    EXPECT_EQ(first.back().value("method", ""), "turn/completed");

    // The continue holds after its first line, before its prompt is in the chat.
    rig.set_script(Json{{"chat_minute", later},
                        {"on_message", Json::array({Json{{"init", true}}, Json{{"hold", release.string()}},
                                                    Json{{"default_turn", true}}})}});
    rig.client->call_result("engine_send_message",
                            rig.params({{"text", "again"}, {"continueSession", true}, {"sessionId", session_id}}));
    auto second = collect_until(*watcher, [&](const Json& m) {
      return m.value("method", "") == "thread/started" && m["params"].value("sessionId", "") == session_id;
    });
    write_file(release, "1");
    auto rest = collect_turn(*watcher);
    second.insert(second.end(), rest.begin(), rest.end());
    EXPECT_EQ(ge_streamed(second, "item/reasoning/textDelta"), "") << Json(second).dump();
    EXPECT_EQ(second.back().value("method", ""), "turn/completed");

    EXPECT_EQ(ge_loaded_rows(rig, session_id),
              (std::vector<std::string>{"user:message:say hi", "assistant:reasoning:Thinking it over",
                                        "assistant:message:hi from stub", "user:message:again",
                                        "assistant:message:hi from stub"}));

    // A continued turn that thinks sends its own thoughts, read from what its
    // child added to the chat.
    rig.set_script(Json{{"chat_minute", later}, {"thought_parts", {"Second thoughts"}}});
    rig.client->call_result("engine_send_message",
                            rig.params({{"text", "once more"}, {"continueSession", true}, {"sessionId", session_id}}));
    auto third = collect_turn(*watcher);
    EXPECT_EQ(ge_streamed(third, "item/reasoning/textDelta"), "Second thoughts") << Json(third).dump();
    EXPECT_EQ(third.back().value("method", ""), "turn/completed");
  }
}

TEST(GeminiE2e, ImagesLongPromptsAndHugeLines) {
  GeminiRig rig(std::map<std::string, std::string>{{"VELTO_GEMINI_MAX_LINE_BYTES", "100000"}});
  TempDir outside{"velto-gemini-pics"};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "outside-bytes";
  const fs::path pic = outside.write("Shot.PNG", png);
  auto reply = rig.client->call_result(
      "engine_send_message_sync",
      rig.params({{"text", "look  "}, {"images", {"data:image/png;base64,QUJD", pic.string(), "https://x/y.png"}}}), 120s);
  EXPECT_EQ(reply["text"], "hi from stub");
  const std::string prompt = rig.records("prompt").back()["prompt"];
  ASSERT_TRUE(prompt.starts_with("look\n\n@")) << prompt;
  const Json read = rig.records("files").back()["data"];
  EXPECT_EQ(read, (Json{ge_base64("ABC"), ge_base64(png)}));

  // A prompt too long for an argument goes through standard input, written
  // while the child already fills its output.
  rig.set_script(Json::parse(R"({"on_start": [
    {"repeat": 6000, "template": {"type": "progress", "note": "filling the pipe before reading stdin $i"}}]})"));
  const std::string long_text(70000, 'q');
  reply = rig.client->call_result("engine_send_message_sync", rig.params({{"text", long_text}}), 120s);
  EXPECT_EQ(reply["text"], "hi from stub");
  EXPECT_EQ(rig.records().back()["argv"], (Json{"--output-format", "stream-json", "--prompt", ""}));
  EXPECT_EQ(rig.records("stdin").back()["length"], 70000);

  // A line past the limit is left out; the turn goes on.
  rig.set_script(Json::parse(R"({"on_message": [{"big_line": 300000}, {"default_turn": true}]})"));
  reply = rig.client->call_result("engine_send_message_sync", rig.params({{"text", "big"}}), 120s);
  EXPECT_EQ(reply["text"], "hi from stub");
}

// Every attached image reaches `gemini` as the file the user attached. The
// command line ends an "@" reference at blanks and at `( ) [ ] , ; ! ? { }`,
// then reads the newest file whose name holds what is left, it leaves out
// what the project's ignore rules name, and it takes a file's type from its
// name alone: images with such names, in a workspace whose own path holds
// them, in ignored folders, or whose copy the repository's `*.png` and `.*`
// would name, each beside a newer decoy that a cut name would match, and
// images whose name or media type says another type or none, all reach it
// whole as the type their bytes are, and the session shows them.
TEST(GeminiE2e, EveryAttachedImageReachesTheCommandLineAsItself) {
  GeminiRig rig({}, true, "ws (copy)");
  TempDir outside{"velto-gemini-out (1)"};
  velto::git_script::git_sh(rig.ws, "git init -q");
  write_file(rig.ws / ".gitignore", "ignored/\n*.png\n.*\n");
  write_file(rig.ws / ".geminiignore", "secret/\n");
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8));
  const std::string jpeg("\xff\xd8\xff\xe0", 4);
  const std::string gif("GIF89a");
  // Phone photos: a type box of HEIC, and of a plain HEIF image.
  const std::string heic(std::string("\0\0\0\x18" "ftypheic" "\0\0\0\0" "mif1heic", 24));
  const std::string heif(std::string("\0\0\0\x14" "ftypmif1" "\0\0\0\0" "miaf", 20));
  struct Case {
    std::string image;  // as attached: relative to the workspace, or absolute; "data:" takes the bytes as payload
    fs::path file;
    fs::path decoy = {};  // a newer file that the cut name would match
    const std::string* signature = nullptr;  // what the bytes are (PNG when none)
    std::string media = "image/png";         // the type the model gets
  };
  const fs::path out = outside.path();
  const std::vector<Case> cases{
      {"shot (1).png", rig.ws / "shot (1).png", rig.ws / "shot (2).png"},
      {(out / "a,b.png").string(), out / "a,b.png", rig.ws / "ok-name.png"},
      {"img[1].png", rig.ws / "img[1].png", rig.ws / "img-other.png"},
      {(rig.ws / "{x}.png").string(), rig.ws / "{x}.png"},
      {"why;not!really?.png", rig.ws / "why;not!really?.png", rig.ws / "why-other.png"},
      {"ignored/pic.png", rig.ws / "ignored" / "pic.png"},
      {"secret/pic.png", rig.ws / "secret" / "pic.png"},
      {(out / "plain.png").string(), out / "plain.png"},
      {"file://" + (out / "a%20b (2).png").string(), out / "a b (2).png", out / "a b (3).png"},
      // Names that say another type, or none: the bytes decide.
      {(out / "photo.jpg_large").string(), out / "photo.jpg_large", {}, &jpeg, "image/jpeg"},
      {"shot.png.1", rig.ws / "shot.png.1"},
      {(out / "scan.png.bak").string(), out / "scan.png.bak"},
      {(out / "really-a-png.jpg").string(), out / "really-a-png.jpg"},
      {(out / "NOEXT").string(), out / "NOEXT", {}, &gif, "image/gif"},
      {"data:image/png;base64,", {}, {}, &jpeg, "image/jpeg"},
      {"data:image/heic;base64,", {}, {}, &png, "image/png"},
      {(out / "IMG_0001.HEIC").string(), out / "IMG_0001.HEIC", {}, &heic, "image/heic"},
      {"data:image/heic;base64,", {}, {}, &heic, "image/heic"},
      {(out / "photo").string(), out / "photo", {}, &heif, "image/heif"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.image);
    const std::string bytes = (c.signature ? *c.signature : png) + "image " + std::to_string(i);
    std::string attached = c.image;
    if (c.file.empty()) {
      attached += ge_base64(bytes);
    } else {
      write_file(c.file, bytes);
    }
    if (!c.decoy.empty()) {
      write_file(c.decoy, png + "decoy " + std::to_string(i));
      fs::last_write_time(c.decoy, fs::last_write_time(c.file) + std::chrono::seconds(60));
    }
    rig.set_script(Json{{"session_id", ge_session(static_cast<int>(i))}});
    auto reply = rig.client->call_result("engine_send_message_sync",
                                         rig.params({{"text", "what is this?"}, {"images", {attached}}}), 120s);
    EXPECT_EQ(reply["text"], "hi from stub");
    EXPECT_FALSE(reply.contains("skippedImages")) << reply.dump();
    const Json read = rig.records("files").back();
    EXPECT_EQ(read["data"], Json::array({ge_base64(bytes)})) << rig.records("prompt").back().dump();
    EXPECT_EQ(read["types"], Json::array({c.media})) << read.dump();
    EXPECT_EQ(ge_first_images(rig, ge_session(static_cast<int>(i))),
              Json::array({"data:" + c.media + ";base64," + ge_base64(bytes)}));
  }
}

// An image that cannot reach `gemini` is told to the client with its place,
// its turn and why ("gemini/raw" {"type": "image_skipped", "threadId",
// "turnId"}), an image too large to copy, one of a type `gemini` cannot take
// and the same image attached a second time among them; the others still
// reach it. A sync call, which gets no notification, is told in its answer.
TEST(GeminiE2e, AnImageLeftOutIsToldToTheClient) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  TempDir outside{"velto-gemini-big"};
  const std::string png(std::string("\x89PNG\r\n\x1a\n", 8));
  const fs::path big = outside.write("big.png", png + std::string(12 * 1024 * 1024, 'x'));
  const fs::path notes = outside.write("notes.png", "text named like an image");
  const fs::path good = outside.write("good.png", png + "good");
  const fs::path again = outside.write("the same again.png", png + "good");
  const std::string icon = "data:image/x-icon;base64," + ge_base64(std::string("\0\0\1\0\1\0", 6));
  const Json images = {big.string(), notes.string(), "https://x/y.png", good.string(), again.string(), icon};
  // What each left-out entry is told: its place, the entry, a part of the reason.
  const std::vector<std::tuple<size_t, std::string, std::string>> expected = {
      {0, big.string(), "larger than 12582912 bytes"},
      {1, notes.string(), "not an image file"},
      {2, "https://x/y.png", "remote"},
      {4, again.string(), "the same image as attachment 3"},
      {5, "data:image/x-icon;base64,…", "not an image type gemini takes"},
  };
  auto check = [&](const Json& told) {
    ASSERT_EQ(told.size(), expected.size()) << told.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [index, image, reason] = expected[i];
      EXPECT_EQ(told[i]["index"], index) << told[i].dump();
      EXPECT_EQ(told[i]["image"], image) << told[i].dump();
      EXPECT_NE(told[i]["reason"].get<std::string>().find(reason), std::string::npos) << told[i].dump();
    }
  };

  auto reply = rig.client->call_result("engine_send_message",
                                       rig.params({{"text", "look"}, {"threadId", "T7"}, {"images", images}}));
  const std::string turn_id = reply["turn"]["id"];
  auto messages = collect_turn(*watcher);
  ASSERT_EQ(messages.back().value("method", ""), "turn/completed") << Json(messages).dump();
  Json told = Json::array();
  for (const auto& m : messages)
    if (m.value("method", "") == "gemini/raw" && m["params"].value("type", "") == "image_skipped") {
      told.push_back(m["params"]);
      EXPECT_EQ(m["params"]["threadId"], "T7");
      EXPECT_EQ(m["params"]["turnId"], turn_id);
    }
  check(told);
  EXPECT_EQ(rig.records("files").back()["data"], Json::array({ge_base64(png + "good")}));

  auto answer = rig.client->call_result("engine_send_message_sync", rig.params({{"text", "look"}, {"images", images}}),
                                        120s);
  EXPECT_EQ(answer["text"], "hi from stub");
  check(answer["skippedImages"]);
  EXPECT_EQ(rig.records("files").back()["data"], Json::array({ge_base64(png + "good")}));
}

// A workspace that is the home folder holds the daemon's application data
// folder: the copies go to a private folder of the session's runtime folder
// instead, where the home's ignore rules (a repository ignoring everything, a
// `.geminiignore` naming every PNG) do not reach them, and the home gets none.
TEST(GeminiE2e, AWorkspaceThatIsTheHomeFolderStillGetsItsImages) {
  TempDir runtime{"velto-gemini-runtime"};
  GeminiRig rig({{"XDG_RUNTIME_DIR", runtime.path().string()}});
  const fs::path home = rig.daemon->home();
  velto::git_script::git_sh(home, "git init -q");
  write_file(home / ".gitignore", "*\n");
  write_file(home / ".geminiignore", "*.png\n");
  auto added = rig.client->call_result("add_workspace", {{"path", home.string()}});
  const std::string ws_id = added["id"];
  TempDir outside{"velto-gemini-home-pics"};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "home picture";
  const fs::path pic = outside.write("pic.png", png);
  auto reply = rig.client->call_result(
      "engine_send_message_sync",
      {{"workspaceId", ws_id}, {"engine", "gemini"}, {"text", "look"}, {"images", {pic.string(), "data:image/png;base64," + ge_base64(png + "2")}}},
      120s);
  EXPECT_EQ(reply["text"], "hi from stub");
  EXPECT_FALSE(reply.contains("skippedImages")) << reply.dump();
  const Json read = rig.records("files").back();
  EXPECT_EQ(read["data"], Json::array({ge_base64(png), ge_base64(png + "2")})) << rig.records("prompt").back().dump();
  EXPECT_EQ(read["types"], Json::array({"image/png", "image/png"}));
  for (const auto& f : read["files"])
    EXPECT_TRUE(f.get<std::string>().starts_with((runtime.path() / "velto-gemini-images").string())) << f;
  EXPECT_TRUE(fs::is_directory(runtime.path() / "velto-gemini-images" / "store"));
  EXPECT_TRUE(ge_image_folder(rig).empty());
}

// With the home folder as the workspace and the shared folder for the copies
// not this user's alone (here a link), the image is left out, and the client
// is told which folder was refused and why, at both doors.
TEST(GeminiE2e, ARefusedFolderForTheCopiesIsNamedWithItsReason) {
  TempDir temp{"velto-gemini-tmp"};
  const fs::path shared = temp.path() / ("velto-gemini-images-" + std::to_string(::geteuid()));
  fs::create_directory_symlink(temp.path() / "elsewhere", shared);
  GeminiRig rig({{"TMPDIR", temp.path().string()}});
  auto added = rig.client->call_result("add_workspace", {{"path", rig.daemon->home().string()}});
  const Json params = {{"workspaceId", added["id"]},
                       {"engine", "gemini"},
                       {"text", "look"},
                       {"threadId", "T9"},
                       {"images", {"data:image/png;base64," + ge_base64(std::string("\x89PNG\r\n\x1a\n", 8) + "x")}}};
  const std::string reason =
      "no folder for the daemon's image copies outside the workspace: " + shared.string() + " is a link";
  const Json told = {{{"index", 0}, {"image", "data:image/png;base64,…"}, {"reason", reason}}};
  auto answer = rig.client->call_result("engine_send_message_sync", params, 120s);
  EXPECT_EQ(answer["skippedImages"], told) << answer.dump();

  auto watcher = rig.daemon->connect_control();
  rig.client->call_result("engine_send_message", params);
  Json notices = Json::array();
  for (const auto& m : collect_turn(*watcher))
    if (m.value("method", "") == "gemini/raw" && m["params"].value("type", "") == "image_skipped") {
      Json p = m["params"];
      for (const char* key : {"type", "threadId", "turnId"}) p.erase(key);
      notices.push_back(p);
    }
  EXPECT_EQ(notices, told);
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere"));
}

// One image attached in three turns of a session is one copy, kept outside
// the workspace (which gets no file of the daemon's, and whose own folder of
// the daemon's earlier copies and its ignore file are left as the user has
// them); each turn's folder goes when the turn ends, and the session still
// shows every turn's image.
TEST(GeminiE2e, OneCopyPerImageOutsideTheWorkspace) {
  GeminiRig rig;
  TempDir outside{"velto-gemini-once"};
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "the same picture";
  const fs::path pic = outside.write("pic.png", png);
  const fs::path user_folder = rig.ws / ".tovix-gemini-inline-images";
  write_file(user_folder / ".gitignore", "*\n");
  const std::string session_id = ge_session(1);
  rig.set_script(Json{{"session_id", session_id}});
  for (int turn = 0; turn < 3; ++turn) {
    Json p{{"text", "turn " + std::to_string(turn)}, {"images", {pic.string()}}};
    if (turn) p.update({{"continueSession", true}, {"sessionId", session_id}});
    auto reply = rig.client->call_result("engine_send_message_sync", rig.params(p), 120s);
    EXPECT_EQ(reply["text"], "hi from stub");
    EXPECT_EQ(rig.records("files").back()["data"], Json::array({ge_base64(png)}));
  }
  const fs::path root = ge_image_folder(rig);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "store"), fs::directory_iterator()), 1);
  // The sync call answers at the result line; the turn's folder goes once the turn has ended.
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(root / "turns"); }));
  // The user's own file in that folder is never replaced, and nothing joins it.
  EXPECT_EQ(read_file(user_folder / ".gitignore"), "*\n");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(rig.ws)) names.push_back(e.path().lexically_relative(rig.ws));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tovix-gemini-inline-images", ".tovix-gemini-inline-images/.gitignore"}));
  auto loaded =
      rig.client->call_result("load_gemini_session", {{"workspacePath", rig.ws.string()}, {"sessionId", session_id}});
  size_t shown = 0;
  for (const auto& m : loaded["messages"])
    if (m["role"] == "user" && m.contains("images") &&
        m["images"] == Json::array({"data:image/png;base64," + ge_base64(png)}))
      ++shown;
  EXPECT_EQ(shown, 3u) << loaded.dump();
}

// A child that stays after its result line gets a short wind-down, then its
// group is ended: the session's next turn, a sync one too, runs at once; a
// child that exits non-zero or is killed after its result line gives the
// finished turn no second end.
TEST(GeminiE2e, AChildThatStaysOrFailsAfterItsResultLineHoldsNothing) {
  const std::vector<std::pair<std::string, Json>> cases{
      {"stays", Json::array()},
      {"exits non-zero", Json::array({Json{{"stderr", "late trouble"}}, Json{{"exit", 3}}})},
      {"is killed", Json::array({Json{{"kill_self", "SIGKILL"}}})},
  };
  for (const auto& [name, after] : cases) {
    SCOPED_TRACE(name);
    GeminiRig rig;
    auto watcher = rig.daemon->connect_control();
    const fs::path pid_file = rig.dir.path() / "pid";
    Json actions = Json::array({Json{{"default_turn", true}}});
    for (const auto& a : after) actions.push_back(a);
    const std::string session_id = ge_session(1);
    rig.set_script(Json{{"pid_file", pid_file.string()},
                        {"session_id", session_id},
                        {"linger_ms", 600000},
                        {"on_message", actions}});
    rig.client->call_result("engine_send_message", rig.params({{"text", "hello"}}));
    auto first = collect_turn(*watcher);
    ASSERT_EQ(first.back().value("method", ""), "turn/completed") << Json(first).dump();
    EXPECT_TRUE(wait_pid_gone(wait_pid_file(pid_file)));
    rig.set_script(Json::object());
    const Json go_on{{"continueSession", true}, {"sessionId", session_id}};
    Json p = go_on;
    p["text"] = "next";
    auto reply = rig.client->call_result("engine_send_message_sync", rig.params(p), 100s);
    EXPECT_EQ(reply["text"], "hi from stub");
    p["text"] = "and then";
    auto last = rig.client->call_result("engine_send_message", rig.params(p));
    auto rest = collect_turn(*watcher, last["turn"]["id"]);
    for (const auto& m : rest) EXPECT_NE(m.value("method", ""), "turn/error") << m.dump();
    EXPECT_EQ(rest.back().value("method", ""), "turn/completed");
  }
}

// A turn is finished at its result line. `gemini` runs on for seconds after
// it; an interrupt in that time neither ends the turn again nor ends what its
// tool left running, and the child winds down on its own; a removal ends
// both the child and what its tool left, and still no second end comes.
TEST(GeminiE2e, AFinishedTurnIsNotStoppedAgainWhileItsChildWindsDown) {
  for (const std::string way : {"engine_interrupt", "engine_interrupt_turn", "remove_workspace"}) {
    SCOPED_TRACE(way);
    // A wind-down longer than the child's own, so that it ends on its own.
    GeminiRig rig(std::map<std::string, std::string>{{"VELTO_WIND_DOWN_MS", "600000"}});
    auto watcher = rig.daemon->connect_control();
    const fs::path pid_file = rig.dir.path() / "pid", left_file = rig.dir.path() / "left";
    rig.set_script(Json{{"pid_file", pid_file.string()},
                        {"linger_ms", 3000},
                        {"on_message", Json::array({Json{{"init", true}},
                                                    Json{{"grandchild", {{"tool", "background"}, {"pid_file", left_file.string()}}}},
                                                    Json{{"default_turn", true}}})}});
    auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "start the server"}}));
    const std::string turn_id = reply["turn"]["id"], session_id = reply["sessionId"];
    auto first = collect_turn(*watcher);
    ASSERT_EQ(first.back().value("method", ""), "turn/completed") << Json(first).dump();
    const int pid = wait_pid_file(pid_file), left = wait_pid_file(left_file);
    if (way == "remove_workspace") {
      EXPECT_EQ(rig.client->call_result(way, {{"id", "w1"}}, 60s), (Json{{"ok", true}}));
    } else {
      EXPECT_EQ(rig.client->call_result(way, {{"workspaceId", "w1"}, {"engine", "gemini"}, {"turnId", turn_id}}),
                (Json{{"ok", true}}));
    }
    EXPECT_TRUE(wait_pid_gone(pid));
    if (way == "remove_workspace") {
      // The removal ends what the finished turn left, its winding-down child
      // included, and that gives the completed turn no second end.
      EXPECT_TRUE(wait_pid_gone(left)) << "the leftover outlived its workspace";
      rig.daemon->stop();
      while (auto m = watcher->next_notification(5s)) EXPECT_NE(m->value("method", ""), "turn/error") << m->dump();
      EXPECT_EQ(rig.daemon->stderr_text().find("Gemini send_message failed"), std::string::npos)
          << rig.daemon->stderr_text();
    } else {
      EXPECT_EQ(rig.records("lingered").size(), 1u) << "the child was ended";
      EXPECT_TRUE(pid_alive(left));
      // The next turn of the session starts once this one has ended: the
      // first turn ended once.
      rig.set_script(Json::object());
      auto next = rig.client->call_result(
          "engine_send_message", rig.params({{"text", "next"}, {"continueSession", true}, {"sessionId", session_id}}));
      auto rest = collect_turn(*watcher, next["turn"]["id"]);
      for (const auto& m : rest) EXPECT_NE(m.value("method", ""), "turn/error") << m.dump();
      EXPECT_EQ(rest.back().value("method", ""), "turn/completed");
    }
    if (pid_alive(left)) ::kill(left, SIGKILL);
  }
}

// The command line writes a turn's thoughts into its chat just before its
// result line and runs on after it: the reasoning still comes before the
// completion.
TEST(GeminiE2e, ReasoningWrittenJustBeforeTheResultLineComesBeforeTheCompletion) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  rig.set_script(Json::parse(R"({
    "thought_parts": ["**Weighing** the options"], "linger_ms": 5000,
    "on_message": [
      {"init": true},
      {"send": {"type": "message", "role": "assistant", "content": "plain", "delta": true}},
      {"sleep_ms": 1200},
      {"send": {"type": "result", "status": "success"}}]})"));
  rig.client->call_result("engine_send_message", rig.params({{"text", "think"}}));
  auto messages = collect_turn(*watcher);
  EXPECT_EQ(messages.back().value("method", ""), "turn/completed");
  EXPECT_EQ(ge_streamed(messages, "item/reasoning/textDelta"), "Weighing: the options") << Json(messages).dump();
}

// A continue without a session id goes on with the workspace's last
// session, after a restart too: the folder's newest session on disk.
TEST(GeminiE2e, AContinueWithoutASessionIdAfterARestartTakesTheNewestSession) {
  GeminiRig rig;
  const std::vector<std::string> ids{"5e000000-1111-4222-8333-444455556666", "6f000000-1111-4222-8333-444455556666"};
  for (const auto& id : ids) {
    rig.set_script(Json{{"session_id", id}});
    rig.client->call_result("engine_send_message_sync", rig.params({{"text", "hello"}}), 120s);
  }
  rig.set_script(Json::object());
  const DaemonConfig cfg = rig.daemon->config();
  rig.client.reset();
  rig.daemon->stop();
  rig.daemon = Daemon::start(cfg);
  rig.client = rig.daemon->connect_control();
  auto reply = rig.client->call_result("engine_send_message_sync", rig.params({{"text", "go on"}, {"continueSession", true}}), 120s);
  EXPECT_EQ(reply["sessionId"], ids[1]);
  EXPECT_EQ(rig.records().back()["argv"],
            (Json{"--output-format", "stream-json", "--resume", ids[1], "--prompt", "go on"}));
}

TEST(GeminiE2e, InterruptsStopTheirOwnTurnOnly) {
  GeminiRig rig;
  ASSERT_EQ(rig.client->call_result("switch_engine", {{"engineType", "gemini"}}), (Json{{"ok", true}}));
  auto watcher = rig.daemon->connect_control();
  const fs::path ready = rig.dir.path() / "ready", pid_file = rig.dir.path() / "pid";
  rig.set_script(Json{{"pid_file", pid_file.string()},
                      {"on_message",
                       Json::parse(R"([{"send": {"type": "init", "session_id": "$session"}},
                                       {"send": {"type": "message", "role": "assistant", "content": "partial", "delta": true}},
                                       {"grandchild": {"pid_file": ")" + (rig.dir.path() / "grand").string() + R"("}},
                                       {"touch": ")" + ready.string() + R"("}, {"hang": true}])")}});
  auto reply = rig.client->call_result("engine_send_message", rig.params({{"text", "long"}}));
  const std::string turn_id = reply["turn"]["id"];
  ASSERT_TRUE(wait_file(ready));
  const int pid = wait_pid_file(pid_file), grandchild = wait_pid_file(rig.dir.path() / "grand");
  EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "w1"}}), (Json{{"ok", true}}));
  auto messages = collect_turn(*watcher);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().value("method", ""), "turn/error");
  EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.");
  EXPECT_TRUE(wait_pid_gone(pid));
  EXPECT_TRUE(wait_pid_gone(grandchild));  // the child's whole group goes

  // An interrupt while nothing runs, then a turn that fails on its own: it
  // reports its own failure, not the stop.
  EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", "w1"}}), (Json{{"ok", true}}));
  rig.set_script(Json::parse(R"({"on_message": [{"stderr": "quota exhausted"}, {"exit": 3}]})"));
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "x"}}), 120s), "quota exhausted");

  // One turn of two is stopped by its id; the other completes.
  fs::remove(ready);
  rig.set_script(Json::parse(R"({"responses": [
    {"contains": "stop me", "actions": [{"send": {"type": "init", "session_id": "$session"}},
                                         {"touch": ")" + ready.string() + R"("}, {"hang": true}]},
    {"contains": "keep me", "actions": [{"hold": ")" + ready.string() + R"("}, {"default_turn": true}]}]})"));
  auto first = rig.client->call_result("engine_send_message", rig.params({{"text", "stop me"}}));
  auto second = rig.client->call_result("engine_send_message", rig.params({{"text", "keep me"}}));
  ASSERT_TRUE(wait_file(ready));
  EXPECT_EQ(rig.client->call_result("engine_interrupt_turn",
                                    {{"workspaceId", "w1"}, {"turnId", first["turn"]["id"]}, {"engine", "gemini"}}),
            (Json{{"ok", true}}));
  std::map<std::string, std::string> ends;
  while (ends.size() < 2) {
    auto n = watcher->next_notification(120s);
    ASSERT_TRUE(n);
    const Json& m = (*n)["params"]["message"];
    auto method = m.value("method", "");
    if (method != "turn/completed" && method != "turn/error") continue;
    const std::string thread = m["params"]["threadId"];
    ends[method + ":" + m["params"].value("error", "")] = thread;
  }
  EXPECT_TRUE(ends.count("turn/error:Session stopped.")) << Json(ends).dump();
  EXPECT_TRUE(ends.count("turn/completed:")) << Json(ends).dump();
}

TEST(GeminiE2e, FailuresEndTheTurnWithTheirTexts) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  rig.set_script(Json::parse(R"({"responses": [
    {"contains": "signal", "actions": [
      {"send": {"type": "message", "role": "assistant", "content": "half an answer", "delta": true}},
      {"kill_self": "SIGKILL"}]},
    {"contains": "api", "actions": [
      {"send": {"type": "init", "session_id": "$session"}},
      {"send": {"type": "result", "status": "error", "error": {"type": "unknown", "message": "[API Error: stub invalid api key]"}}},
      {"stderr": "Error when talking to Gemini API"}, {"exit": 145}]},
    {"contains": "after a tool", "actions": [
      {"send": {"type": "init", "session_id": "$session"}},
      {"send": {"type": "message", "role": "assistant", "content": "Let me check. ", "delta": true}},
      {"send": {"type": "tool_use", "tool_name": "run_shell_command", "tool_id": "t1", "parameters": {"command": "make"}}},
      {"send": {"type": "tool_result", "tool_id": "t1", "status": "success", "output": "ok"}},
      {"send": {"type": "result", "status": "error", "error": {"type": "unknown", "message": "[API Error: rate limited]"}}},
      {"exit": 144}]},
    {"contains": "nothing", "actions": []}]})"));
  // A child ended by a signal has failed, even after part of an answer.
  rig.client->call_result("engine_send_message", rig.params({{"text", "signal"}}));
  auto messages = collect_turn(*watcher);
  EXPECT_EQ(messages.back().value("method", ""), "turn/error");
  EXPECT_EQ(messages.back()["params"]["error"], "Gemini exited with status: signal: 9 (SIGKILL)");
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "signal"}}), 120s),
            "Gemini exited with status: signal: 9 (SIGKILL)");

  // The command line's own error event is what the clients see first.
  rig.client->call_result("engine_send_message", rig.params({{"text", "api"}}));
  messages = collect_turn(*watcher);
  EXPECT_EQ(messages.back()["params"]["error"], "[API Error: stub invalid api key]");
  // It is the turn's one end: the exit status and standard error after it
  // end it no second time.
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "api"}}), 120s),
            "[API Error: stub invalid api key]");
  // A provider that fails after a tool call ends the turn with its error at
  // either door, never as a success with the text before the tool.
  rig.client->call_result("engine_send_message", rig.params({{"text", "after a tool"}}));
  messages = collect_turn(*watcher);
  for (const auto& m : messages) EXPECT_NE(m.value("method", ""), "turn/completed") << m.dump();
  EXPECT_EQ(messages.back()["params"]["error"], "[API Error: rate limited]");
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "after a tool"}}), 120s),
            "[API Error: rate limited]");
  rig.client->call_result("engine_send_message", rig.params({{"text", "fine"}}));
  messages = collect_turn(*watcher);
  for (const auto& m : messages) EXPECT_NE(m.value("method", ""), "turn/error") << m.dump();

  rig.set_script(Json::parse(R"({"no_chat": true, "on_message": []})"));
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "nothing"}}), 120s),
            "Gemini exited without a completion event or assistant output. Observed event types: none.");
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync",
                                   rig.params({{"text", "x"}, {"continueSession", true}, {"sessionId", "-rf"}}), 120s),
            "invalid sessionId for Gemini session");
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", {{"workspaceId", "nope"}, {"text", "x"}, {"engine", "gemini"}}),
            "Workspace not found");
}

TEST(GeminiE2e, UntrustedFolderAndConfiguredEnvironment) {
  GeminiRig rig({}, /*trusted=*/false);
  auto error = rig.client->call_error("engine_send_message_sync", rig.params({{"text", "hi"}}), 120s);
  EXPECT_TRUE(error.starts_with("Gemini CLI is not running in a trusted directory.")) << error;
  EXPECT_EQ(error.find('\x1b'), std::string::npos);
  // The Gemini section of config.json may trust folders and choose the sign-in.
  write_file(rig.daemon->home() / ".velto" / "config.json",
             R"({"gemini": {"auth_mode": "vertex_adc", "env": {"GEMINI_CLI_TRUST_WORKSPACE": "true"}}})");
  auto reply = rig.client->call_result("engine_send_message_sync", rig.params({{"text", "hi"}}), 120s);
  EXPECT_EQ(reply["text"], "hi from stub");
  EXPECT_EQ(rig.records().back()["env"]["GOOGLE_GENAI_USE_VERTEXAI"], "true");
  EXPECT_EQ(Json::parse(read_file(rig.gemini_home / "settings.json"))["security"]["auth"]["selectedType"], "vertex-ai");
}

TEST(GeminiE2e, SyncTurnTimeLimitEndsTheChild) {
  GeminiRig rig(std::map<std::string, std::string>{{"VELTO_ENGINE_SYNC_TIMEOUT_MS", "8000"}});
  const fs::path pid_file = rig.dir.path() / "pid";
  rig.set_script(Json{{"pid_file", pid_file.string()}, {"on_message", Json::parse(R"([{"hang": true}])")}});
  EXPECT_EQ(rig.client->call_error("engine_send_message_sync", rig.params({{"text", "wait"}}), 120s),
            "Gemini response timed out");
  EXPECT_TRUE(wait_pid_gone(wait_pid_file(pid_file)));
}

TEST(GeminiE2e, HistoryOfAGeneratedHome) {
  GeminiRig rig;
  const fs::path ws2 = rig.dir.path() / "proj";
  fs::create_directories(ws2);
  const fs::path chats = rig.gemini_home / "tmp" / "proj" / "chats";
  write_file(rig.gemini_home / "projects.json", Json{{"projects", {{ws2.string(), "proj"}}}}.dump());
  write_file(chats / "session-2026-01-01T10-00-aaaa1111.jsonl",
             std::string(R"({"sessionId":"aaaa1111-x","projectHash":"h","startTime":"2026-01-01T10:00:00Z","lastUpdated":"2026-01-01T10:00:00Z","kind":"main"})") +
                 "\n" +
                 R"({"id":"u1","timestamp":"2026-01-01T10:00:01Z","type":"user","displayContent":"look at @pic.png please","content":[{"text":"look at @pic.png please"}]})" "\n" +
                 R"({"id":"g1","timestamp":"2026-01-01T10:00:02Z","type":"gemini","content":"seen","thoughts":[{"subject":"Look","description":"at it"}],"toolCalls":[{"id":"c1","name":"read_file","args":{"path":"pic.png"},"result":[{"functionResponse":{"response":{"output":"ok"}}}],"status":"success"}],"tokens":{"input":7,"output":3,"cached":1}})" "\n" +
                 R"({"$set":{"lastUpdated":"2026-01-05T00:00:00Z"}})" "\n");
  write_file(chats / "session-old.json",
             Json{{"sessionId", "bbbb2222-y"},
                  {"startTime", "2026-01-01T00:00:00Z"},
                  {"lastUpdated", "2026-01-02T00:00:00Z"},
                  {"messages", Json::array({Json{{"id", "u"}, {"type", "user"}, {"content", "an older question"}}})}}
                 .dump());
  // A link named like a chat, to a chat elsewhere with its own id.
  const fs::path elsewhere = rig.dir.path() / "elsewhere" / "session-z.json";
  write_file(elsewhere, Json{{"sessionId", "cccc3333-z"}, {"messages", Json::array()}}.dump());
  fs::create_symlink(elsewhere, chats / "session-z.json");

  const Json where = {{"workspacePath", ws2.string()}};
  auto listed = rig.client->call_result("list_gemini_sessions", where);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["sessionId"], "aaaa1111-x");
  // The title shows the message as loading does, the user's own mention of the image included.
  EXPECT_EQ(listed[0]["firstMessage"], "look at @pic.png please");
  EXPECT_EQ(listed[0]["updatedAt"], 1767571200000);
  EXPECT_EQ(listed[0]["engine"], "gemini");
  EXPECT_EQ(listed[1]["sessionId"], "bbbb2222-y");
  Json limited = where;
  limited["limit"] = 1;
  EXPECT_EQ(rig.client->call_result("list_gemini_sessions", limited).size(), 1u);

  Json load = where;
  load["sessionId"] = " aaaa1111-x ";
  auto loaded = rig.client->call_result("load_gemini_session", load);
  std::vector<std::string> rows;
  for (const auto& m : loaded["messages"])
    rows.push_back(m["kind"].get<std::string>() + ":" + m["text"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"message:look at @pic.png please", "reasoning:Look: at it",
                                            "tool:{\n  \"path\": \"pic.png\"\n}",
                                            "tool:[{\"functionResponse\":{\"response\":{\"output\":\"ok\"}}}]",
                                            "message:seen"}));
  EXPECT_EQ(loaded["messages"][0]["images"], Json::array({"pic.png"}));
  EXPECT_EQ(loaded["usage"], (Json{{"inputTokens", 7}, {"outputTokens", 3}, {"cacheCreationInputTokens", nullptr},
                                   {"cacheReadInputTokens", 1}}));

  // Ids that could reach another file are refused (the forms are the unit tests').
  for (const auto& [method, bad] : {std::pair{"delete_gemini_session", "../x"}, std::pair{"load_gemini_session", "-rf"}}) {
    Json p = where;
    p["sessionId"] = bad;
    EXPECT_EQ(rig.client->call_error(method, p), "[SESSION_NOT_FOUND] Invalid Gemini session id") << method;
  }
  Json gone = where;
  gone["sessionId"] = "cccc3333-z";
  EXPECT_EQ(rig.client->call_error("delete_gemini_session", gone),
            "[SESSION_NOT_FOUND] Gemini session file not found: cccc3333-z");
  EXPECT_EQ(rig.client->call_error("load_gemini_session", gone), "Gemini session not found: cccc3333-z");
  EXPECT_TRUE(fs::is_symlink(chats / "session-z.json"));
  EXPECT_TRUE(fs::exists(elsewhere));

  Json del = where;
  del["sessionId"] = "bbbb2222-y";
  EXPECT_EQ(rig.client->call_result("delete_gemini_session", del), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(chats / "session-old.json"));
  EXPECT_TRUE(fs::exists(chats / "session-2026-01-01T10-00-aaaa1111.jsonl"));
  EXPECT_EQ(rig.client->call_result("list_gemini_sessions", where).size(), 1u);
  EXPECT_EQ(rig.client->call_error("delete_gemini_session", del),
            "[SESSION_NOT_FOUND] Gemini session file not found: bbbb2222-y");
}

TEST(GeminiE2e, ATurnOnASessionThatRunsOneWaitsForIt) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  const fs::path started = rig.dir.path() / "first.started";
  const fs::path release = rig.dir.path() / "release";
  rig.set_script(Json::parse(R"({"responses": [
    {"contains": "FIRST", "actions": [{"send": {"type": "init", "session_id": "$session"}},
                                       {"touch": ")" + started.string() + R"("},
                                       {"hold": ")" + release.string() + R"("}, {"default_turn": true}]}]})"));
  const std::string session = "9c4f5d84-6b3a-4a9d-8d76-5f4a3b2c1d44";
  rig.client->call_result("engine_send_message", rig.params({{"text", "FIRST"}, {"sessionId", session}}));
  ASSERT_TRUE(wait_file(started));
  rig.client->call_result("engine_send_message",
                          rig.params({{"text", "SECOND"}, {"sessionId", session}, {"continueSession", true}}));
  // The second turn's child does not start while the first one holds.
  EXPECT_FALSE(wait_until([&] { return ge_prompts(rig).size() > 1; }, 2s));
  write_file(release, "1");
  EXPECT_EQ(count_completed_turns(*watcher, 2), 2u);
  EXPECT_EQ(ge_prompts(rig), (std::vector<std::string>{"FIRST", "SECOND"}));
}

// A client that names a new session by the id gemini reported for it (as
// soon as thread/started brought it) queues behind that session's first turn.
TEST(GeminiE2e, ATurnNamingANewSessionByItsReportedIdWaitsForItsFirstTurn) {
  GeminiRig rig;
  auto watcher = rig.daemon->connect_control();
  const fs::path release = rig.dir.path() / "release";
  const std::string reported = "5b2e7c1a-3f4d-4e8b-9a6c-0d1e2f3a4b5c";
  Json script = Json::parse(R"({"responses": [
    {"contains": "FIRST", "actions": [{"send": {"type": "init", "session_id": "$session"}},
                                       {"hold": ")" + release.string() + R"("}, {"default_turn": true}]}]})");
  script["session_id"] = reported;
  rig.set_script(script);
  Json first = rig.client->call_result("engine_send_message", rig.params({{"text", "FIRST"}}));
  ASSERT_NE(first.value("sessionId", ""), reported);
  ASSERT_TRUE(wait_session_reported(*watcher, reported));
  rig.client->call_result("engine_send_message",
                          rig.params({{"text", "SECOND"}, {"sessionId", reported}, {"continueSession", true}}));
  EXPECT_FALSE(wait_until([&] { return ge_prompts(rig).size() > 1; }, 2s));
  write_file(release, "1");
  EXPECT_EQ(count_completed_turns(*watcher, 2), 2u);
  EXPECT_EQ(ge_prompts(rig), (std::vector<std::string>{"FIRST", "SECOND"}));
}
