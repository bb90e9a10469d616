// The children the daemon starts for a workspace, across the four engines and
// the tools: the working folder they are told about, interrupts that reach the
// turn they are meant for, Codex messages sent through engine_send_message,
// automatic-session marks under the engine's own session id, and the image
// attachments a turn may read.
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kChildrenFakes = velto::e2e::fakes_dir();

std::vector<Json> ch_json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto v = Json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

// One daemon, one workspace "w1" (a git repository), the fakes of the four
// engines and of `gh` first on PATH, each reading its table from this folder.
// The daemon itself is started with a PWD that is not the workspace.
struct ChildrenRig {
  TempDir dir{"velto-engine-children"};
  fs::path ws;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;

  ChildrenRig() {
    fs::create_directories(dir.path() / "ws");
    ws = fs::canonical(dir.path() / "ws");
    for (const char* engine : {"claude", "gemini", "opencode", "codex"}) script(engine, Json::object());
    write_file(dir.path() / "gh.json",
               Json{{"log", (dir.path() / "gh.jsonl").string()}, {"default", {{"stdout", "[]"}}}}.dump());
    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        one_workspace_file(ws);
    cfg.data_files["settings.json"] = Json{{"opencodeEnabled", true}}.dump();
    cfg.path_prefix = {kChildrenFakes};
    cfg.env["PWD"] = "/";
    cfg.env["FAKE_CLAUDE_SCRIPT"] = (dir.path() / "claude.json").string();
    cfg.env["FAKE_GEMINI_SCRIPT"] = (dir.path() / "gemini.json").string();
    cfg.env["FAKE_OPENCODE_SCRIPT"] = (dir.path() / "opencode.json").string();
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "codex.json").string();
    cfg.env["FAKE_GH_SCRIPT"] = (dir.path() / "gh.json").string();
    cfg.env["GEMINI_CLI_HOME"] = (dir.path() / "gemini-home" / ".gemini").string();
    cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
    // The OpenCode connectivity check goes to a closed local port.
    cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
  }

  ~ChildrenRig() {
    if (::testing::Test::HasFailure() && daemon)
      std::fprintf(stderr, "--- daemon stderr ---\n%s\n", daemon->stderr_text().c_str());
  }

  fs::path record(const std::string& engine) const { return dir.path() / (engine + ".jsonl"); }

  // The engine's table; every run records its start (with PWD) in <engine>.jsonl.
  void script(const std::string& engine, Json table) {
    table["env_keys"] = {"PWD"};
    if (engine == "codex") {
      table["argv_file"] = record(engine).string();
      if (!table.contains("log")) table["log"] = (dir.path() / "codex-received.jsonl").string();
    } else {
      table["record"] = record(engine).string();
    }
    write_file(dir.path() / (engine + ".json"), table.dump());
  }

  std::vector<Json> starts(const std::string& engine) const { return read_records(record(engine)); }

  void sh(const std::string& script) const {
    std::string cmd = "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && cd '" + ws.string() + "' && (" +
                      script + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  }

  Json params(const std::string& engine, Json p) const {
    p["workspaceId"] = "w1";
    p["engine"] = engine;
    return p;
  }
};

// ---------------------------------------------------------------- working folder

TEST(EngineChildrenE2e, EveryChildStartedInTheWorkspaceIsToldItsFolderInPwd) {
  ChildrenRig rig;
  rig.sh("git init -q -b main . && git config user.email t@e && git config user.name t && "
         "git remote add origin git@github.com:acme/tool.git && echo a > a.txt && git add a.txt");
  const fs::path hook_out = rig.dir.path() / "hook-pwd.txt";
  write_file(rig.ws / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nprintf %s \"$PWD\" > '" + hook_out.string() + "'\n",
             true);

  auto engine_pwd = [&rig](const std::string& engine) -> std::optional<std::string> {
    auto starts = rig.starts(engine);
    if (starts.empty()) return std::nullopt;
    return starts.back()["env"]["PWD"].get<std::string>();
  };
  struct Row {
    const char* name;
    std::function<void()> run;
    std::function<std::optional<std::string>()> pwd;
  };
  const std::vector<Row> rows = {
      {"opencode turn",
       [&] { rig.client->call_result("engine_send_message_sync", rig.params("opencode", {{"text", "hi"}}), 60s); },
       [&] { return engine_pwd("opencode"); }},
      {"gemini turn",
       [&] { rig.client->call_result("engine_send_message_sync", rig.params("gemini", {{"text", "hi"}}), 60s); },
       [&] { return engine_pwd("gemini"); }},
      {"claude turn",
       [&] { rig.client->call_result("engine_send_message_sync", rig.params("claude", {{"text", "hi"}}), 60s); },
       [&] { return engine_pwd("claude"); }},
      {"codex app-server",
       [&] { rig.client->call_result("connect_workspace", {{"id", "w1"}}, 60s); },
       [&]() -> std::optional<std::string> {
         std::optional<std::string> pwd;
         wait_until([&] {
           auto lines = ch_json_lines(rig.record("codex"));
           if (lines.empty() || lines.back()["argv"].dump().find("app-server") == std::string::npos) return false;
           pwd = lines.back()["env"]["PWD"].get<std::string>();
           return true;
         });
         return pwd;
       }},
      {"git hook", [&] { rig.client->call_result("commit_git", {{"workspaceId", "w1"}, {"message", "m"}}, 60s); },
       [&]() -> std::optional<std::string> {
         if (!fs::exists(hook_out)) return std::nullopt;
         return read_file(hook_out);
       }},
      {"gh", [&] { rig.client->call_result("get_github_issues", {{"workspaceId", "w1"}}, 60s); },
       [&]() -> std::optional<std::string> {
         auto calls = ch_json_lines(rig.dir.path() / "gh.jsonl");
         if (calls.empty()) return std::nullopt;
         return calls.back().value("pwd", "");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    EXPECT_EQ(row.pwd(), rig.ws.string());
  }
}

// ---------------------------------------------------------------- interrupts

// A turn of `engine` that says "working" and then runs until it is ended; the
// child's pid goes to <engine>.pid.
Json ch_hanging_turn(const std::string& engine, const fs::path& pid_file) {
  Json actions;
  if (engine == "claude") {
    actions = Json::parse(R"([
      {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
      {"send": {"type": "assistant", "message": {"content": [{"type": "text", "text": "working"}]}}},
      {"hang": true}])");
  } else if (engine == "gemini") {
    actions = Json::parse(R"([
      {"send": {"type": "init", "session_id": "$session", "model": "gemini-x"}},
      {"send": {"type": "message", "role": "assistant", "content": "working", "delta": true}},
      {"hang": true}])");
  } else {
    // A step stays open, so the turn does not finish on quiet after its text.
    actions = Json::parse(R"([
      {"send": {"type": "step_start", "sessionID": "$session",
                "part": {"id": "p1", "messageID": "m1", "sessionID": "$session", "type": "step-start"}}},
      {"send": {"type": "text", "sessionID": "$session",
                "part": {"id": "p2", "messageID": "m1", "sessionID": "$session", "type": "text", "text": "working"}}},
      {"hang": true}])");
  }
  return Json{{"on_message", actions}, {"pid_file", pid_file.string()}};
}

std::string ch_thread_of(const Json& message) {
  const Json& p = message.contains("params") ? message["params"] : Json();
  if (p.is_object() && p.contains("threadId") && p["threadId"].is_string()) return p["threadId"];
  return "";
}

bool ch_turn_ended(const Json& m) {
  auto method = m.value("method", "");
  return method == "turn/completed" || method == "turn/error";
}

// Reads app-server messages until one of `threads` meets `done`; answers that
// turn's messages up to it (empty when none came in time). A message of a
// thread in `stopped` fails the test: a stopped turn sends nothing more.
std::vector<Json> ch_read_turn(Client& watcher, const std::set<std::string>& threads,
                               const std::set<std::string>& stopped, const std::function<bool(const Json&)>& done) {
  bool met = false;
  auto all = collect_until(watcher, [&](const Json& m) {
    const std::string t = ch_thread_of(m);
    EXPECT_EQ(stopped.count(t), 0u) << "after its stop: " << m.dump();
    met = threads.count(t) && done(m);
    return met;
  });
  if (!met) return {};
  std::vector<Json> out;
  for (auto& m : all)
    if (threads.count(ch_thread_of(m))) out.push_back(std::move(m));
  return out;
}

// A turn started with engine_send_message's own engine is stopped by the
// interrupts whichever engine is active; engine_interrupt_turn finds it by its
// id; a named engine is honoured. An interrupted turn ends with "Session
// stopped." and sends nothing after it.
TEST(EngineChildrenE2e, InterruptsReachTheTurnWhicheverEngineRunsIt) {
  ChildrenRig rig;
  struct Row {
    const char* engine;  // the turn's engine
    const char* active;  // the active engine meanwhile
    const char* method;
    const char* named;   // the interrupt's own `engine`, or none
  };
  const std::vector<Row> rows = {
      {"claude", "gemini", "engine_interrupt", nullptr},
      {"gemini", "opencode", "engine_interrupt", nullptr},
      {"opencode", "codex", "engine_interrupt", nullptr},
      {"claude", "codex", "engine_interrupt_turn", nullptr},
      {"gemini", "claude", "engine_interrupt_turn", nullptr},
      {"opencode", "gemini", "engine_interrupt_turn", nullptr},
      {"opencode", "claude", "engine_interrupt", "OpenCode"},
      {"gemini", "codex", "engine_interrupt_turn", " gemini "},
  };
  auto watcher = rig.daemon->connect_control();
  std::set<std::string> ended;  // threads of interrupted turns: nothing more may come for them
  std::string active;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.engine) + " turn, " + row.active + " active, " + row.method);
    if (active != row.active) {
      rig.client->call_result("switch_engine", {{"engineType", row.active}}, 60s);
      active = row.active;
    }
    const fs::path pid_file = rig.dir.path() / (std::to_string(i) + ".pid");
    // Each turn's session has an id of its own, so its notifications (which
    // name the engine's session once it is known) can be told apart.
    Json table = ch_hanging_turn(row.engine, pid_file);
    std::string own = (std::string(row.engine) == "opencode" ? "ses_" : "gs-") + std::to_string(i);
    table["session_id"] = own;
    rig.script(row.engine, table);
    const std::string thread = "T" + std::to_string(i);
    auto reply = rig.client->call_result("engine_send_message",
                                         rig.params(row.engine, {{"text", "work"}, {"threadId", thread}}), 60s);
    const std::string turn_id = reply.at("turn").at("id");
    if (std::string(row.engine) == "claude") own = reply.at("sessionId");
    const std::set<std::string> mine = {thread, std::string(row.engine) + ":" + own};

    // Under way once its text came through (and its child is recorded).
    auto under_way = ch_read_turn(*watcher, mine, ended,
                                  [](const Json& m) { return m.value("method", "") == "item/agentMessage/delta"; });
    ASSERT_FALSE(under_way.empty());
    const int pid = wait_pid_file(pid_file);

    Json p = {{"workspaceId", "w1"}};
    if (std::string(row.method) == "engine_interrupt_turn") p["turnId"] = turn_id;
    if (row.named) p["engine"] = row.named;
    EXPECT_EQ(rig.client->call_result(row.method, p), (Json{{"ok", true}}));
    EXPECT_TRUE(wait_pid_gone(pid)) << pid;

    auto messages = ch_read_turn(*watcher, mine, ended, ch_turn_ended);
    ASSERT_FALSE(messages.empty()) << "no end of the turn";
    EXPECT_EQ(messages.back().value("method", ""), "turn/error");
    EXPECT_EQ(messages.back()["params"]["error"], "Session stopped.") << messages.back().dump();
    ended.insert(mine.begin(), mine.end());
  }
  // A last turn ends normally; nothing of the stopped ones came before its end.
  rig.script("claude", Json::object());
  auto last = rig.client->call_result("engine_send_message", rig.params("claude", {{"text", "hi"}, {"threadId", "last"}}),
                                      60s);
  const std::set<std::string> last_threads = {"last", "claude:" + last.at("sessionId").get<std::string>()};
  EXPECT_FALSE(ch_read_turn(*watcher, last_threads, ended, ch_turn_ended).empty());
}

// ---------------------------------------------------------------- Codex through engine_send_message

TEST(EngineChildrenE2e, CodexMessageThroughEngineSendMessageIsAFullTurnStart) {
  ChildrenRig rig;
  const fs::path received = rig.dir.path() / "codex-received.jsonl";
  rig.script("codex", Json{{"replies", {{"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}}}}}});
  // Nothing connected the workspace before: the message connects it.
  auto reply = rig.client->call_result("engine_send_message",
                                       rig.params("codex", {{"text", "hi"},
                                                            {"threadId", "t-1"},
                                                            {"accessMode", "read-only"},
                                                            {"model", "gpt-x"},
                                                            {"effort", "high"},
                                                            {"customSpecRoot", "  "},
                                                            {"images", Json::array({"https://x/y.png"})}}),
                                       120s);
  EXPECT_EQ(reply["result"]["turn"]["id"], "u-1") << reply.dump();
  Json turn;
  for (const auto& line : ch_json_lines(received))
    if (line.value("method", "") == "turn/start") turn = line["params"];
  ASSERT_TRUE(turn.is_object());
  EXPECT_EQ(turn["threadId"], "t-1");
  EXPECT_EQ(turn["cwd"], rig.ws.string());
  EXPECT_EQ(turn["sandboxPolicy"], (Json{{"type", "readOnly"}}));
  EXPECT_TRUE(turn["approvalPolicy"].is_string()) << turn.dump();
  EXPECT_EQ(turn["model"], "gpt-x");
  EXPECT_EQ(turn["effort"], "high");
  EXPECT_TRUE(turn.contains("reasoning")) << turn.dump();
  // The collaboration mode carries the turn's model, as the app-server requires.
  if (turn.contains("collaborationMode")) {
    EXPECT_EQ(turn["collaborationMode"]["settings"]["model"], "gpt-x");
  }
  ASSERT_EQ(turn["input"].size(), 2u);
  EXPECT_EQ(turn["input"][0]["text"].get<std::string>().find("hi") != std::string::npos, true);
  // The same turn start as send_user_message's (on a thread of its own, so
  // no state of the first turn's thread plays a part).
  rig.client->call_result("send_user_message", {{"workspaceId", "w1"},
                                                {"threadId", "t-2"},
                                                {"text", "hi"},
                                                {"accessMode", "read-only"},
                                                {"model", "gpt-x"},
                                                {"effort", "high"},
                                                {"images", Json::array({"https://x/y.png"})}},
                          120s);
  std::vector<Json> starts;
  for (const auto& line : ch_json_lines(received))
    if (line.value("method", "") == "turn/start") starts.push_back(line["params"]);
  ASSERT_EQ(starts.size(), 2u);
  starts[1]["threadId"] = "t-1";
  EXPECT_EQ(starts[0], starts[1]);
  // A workspace that does not exist is refused as the acquiring path refuses it.
  EXPECT_EQ(rig.client->call_error("engine_send_message",
                                   {{"workspaceId", "nope"}, {"engine", "codex"}, {"text", "hi"}, {"threadId", "t"}}),
            "workspace not found");
}

// ---------------------------------------------------------------- automatic-session marks

TEST(EngineChildrenE2e, AutoSessionMarksGoUnderTheEnginesOwnSessionId) {
  ChildrenRig rig;
  rig.script("gemini", Json{{"session_id", "gem-own-1"}});
  rig.script("opencode", Json{{"session_id", "ses_own1"}});
  const Json mark = {{"sessionPurpose", "title"}, {"visibility", "hidden"}, {"ownerFeature", "gen"},
                     {"createdBy", "system"}};
  const fs::path metadata = rig.daemon->data_dir() / "session-management" / "workspaces" / "w1.json";
  auto marks = [&] {
    if (!fs::exists(metadata)) return Json::object();
    auto m = Json::parse(read_file(metadata), nullptr, false);
    return m.is_object() && m.contains("autoSessionBySessionId") ? m["autoSessionBySessionId"] : Json::object();
  };
  struct Row {
    const char* engine;
    const char* method;
    const char* own_id;
  };
  for (const Row& row : {Row{"gemini", "engine_send_message", "gem-own-1"},
                         Row{"opencode", "engine_send_message", "ses_own1"},
                         Row{"gemini", "engine_send_message_sync", "gem-own-2"},
                         Row{"opencode", "engine_send_message_sync", "ses_own2"}}) {
    SCOPED_TRACE(std::string(row.engine) + " " + row.method);
    rig.script(row.engine, Json{{"session_id", row.own_id}});
    auto reply = rig.client->call_result(row.method, rig.params(row.engine, {{"text", "hi"}, {"autoSession", mark}}),
                                         60s);
    const std::string answered = reply.at("sessionId");
    EXPECT_NE(answered, row.own_id);
    const std::string own_key = std::string(row.engine) + ":" + row.own_id;
    EXPECT_TRUE(wait_until([&] { return marks().contains(own_key); })) << marks().dump();
    EXPECT_EQ(marks()[own_key], mark);
    EXPECT_EQ(marks()[std::string(row.engine) + ":" + answered], mark);
  }
}

// ---------------------------------------------------------------- image attachments

// Files named as image attachments: images outside and inside the workspace,
// and what must never be read or named on an attachment's behalf (a text file
// named like an image, a key, /proc and /etc entries, FIFOs, a file URL of a
// text file, a text file of the workspace, a link in the workspace to a key
// outside it, a relative path that leaves the workspace).
struct AttachmentRow {
  std::string path;
  bool image;
  bool inside = false;
};

std::vector<AttachmentRow> make_attachments(const fs::path& outside, const fs::path& ws) {
  fs::create_directories(outside);
  write_file(outside / "shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
  write_file(outside / "notes.png", "just text, named like an image");
  write_file(outside / "id_key", "-----BEGIN PRIVATE KEY-----\nsecret\n");
  ::chmod((outside / "id_key").c_str(), 0600);
  write_file(outside / "pic.svg", "  <svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(::mkfifo((outside / "pipe.png").c_str(), 0600), 0);
  write_file(ws.parent_path() / "secret.txt", "a secret beside the workspace");
  write_file(ws / "inside.gif", "GIF89a of the workspace");
  write_file(ws / "notes.txt", "notes of the workspace");
  EXPECT_EQ(::mkfifo((ws / "pipe-in.png").c_str(), 0600), 0);
  fs::create_symlink(outside / "id_key", ws / "key-link.png");
  fs::create_symlink(outside / "shot.png", ws / "shot-link.png");
  return {
      {(outside / "shot.png").string(), true},
      {(outside / "pic.svg").string(), true},
      {(outside / "notes.png").string(), false},
      {(outside / "id_key").string(), false},
      {"/proc/self/cmdline", false},
      {"/etc/passwd", false},
      {(outside / "pipe.png").string(), false},
      {"file://" + (outside / "notes.png").string(), false},
      {"inside.gif", true, true},
      {"notes.txt", false, true},
      {(ws / "notes.txt").string(), false, true},
      {(ws / "pipe-in.png").string(), false, true},
      {(ws / "key-link.png").string(), false, true},
      {(ws / "shot-link.png").string(), true},  // lies outside, where the link leads
      {"../secret.txt", false},
  };
}

TEST(EngineChildrenE2e, OnlyImagesAreNamedOrCopiedForGemini) {
  ChildrenRig rig;
  const auto rows = make_attachments(rig.dir.path() / "outside", rig.ws);
  Json images = Json::array();
  for (const auto& row : rows) images.push_back(row.path);
  rig.client->call_result("engine_send_message_sync", rig.params("gemini", {{"text", "look"}, {"images", images}}),
                          60s);
  std::string prompt;
  for (const auto& v : ch_json_lines(rig.record("gemini")))
    if (v.value("event", "") == "prompt") prompt = v["prompt"];
  ASSERT_FALSE(prompt.empty());
  // Every image is one copy per content in the daemon's store (0700, copies
  // 0600), named to the command line from the turn's own folder; the
  // workspace gets nothing.
  fs::path store;
  for (const auto& e : fs::recursive_directory_iterator(rig.daemon->home()))
    if (e.path().filename() == "store" && e.path().parent_path().filename() == "gemini-images") store = e.path();
  ASSERT_FALSE(store.empty());
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(rig.ws / ".tovix-gemini-inline-images"));
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(store)) {
    copies.push_back(read_file(e.path()));
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_NE(prompt.find("/" + e.path().filename().string()), std::string::npos) << prompt;
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // No original path is named: a copy is, or nothing.
    EXPECT_EQ(prompt.find(row.path), std::string::npos) << prompt;
    const fs::path file = row.inside ? rig.ws / row.path : fs::path(row.path);
    if (row.image) {
      EXPECT_NE(std::find(copies.begin(), copies.end(), read_file(file)), copies.end());
    }
  }
  EXPECT_EQ(copies.size(), 3u);
  EXPECT_EQ(prompt.find("test-token"), std::string::npos);
  EXPECT_TRUE(rig.daemon->wait_stderr(
      "Gemini image attachment left out, the relative path leaves the workspace: ../secret.txt"));
}

TEST(EngineChildrenE2e, CodexIsNamedOnlyImageFiles) {
  ChildrenRig rig;
  const fs::path received = rig.dir.path() / "codex-received.jsonl";
  rig.script("codex", Json{{"replies", {{"turn/start", {{"result", {{"turn", {{"id", "u-1"}}}}}}}}}});
  const auto rows = make_attachments(rig.dir.path() / "outside", rig.ws);
  // A relative path is the workspace's own file.
  write_file(rig.ws / "in.gif", "GIF89a....");
  write_file(rig.ws / "in.txt", "text");
  Json images = Json::array({"https://x/y.png", " in.gif ", "in.txt"});
  std::vector<std::string> expected = {"in.gif"};
  for (const auto& row : rows) {
    images.push_back(row.path);
    if (row.image) expected.push_back(row.path);
  }
  rig.client->call_result("engine_send_message",
                          rig.params("codex", {{"text", "look"}, {"threadId", "t-1"}, {"images", images}}), 120s);
  Json turn;
  for (const auto& line : ch_json_lines(received))
    if (line.value("method", "") == "turn/start") turn = line["params"];
  ASSERT_TRUE(turn.is_object());
  std::vector<std::string> urls, paths;
  for (const auto& item : turn["input"]) {
    if (item["type"] == "image") urls.push_back(item["url"]);
    if (item["type"] == "localImage") paths.push_back(item["path"]);
  }
  EXPECT_EQ(urls, std::vector<std::string>{"https://x/y.png"});
  EXPECT_EQ(paths, expected) << turn.dump();
  EXPECT_TRUE(rig.daemon->wait_stderr("image attachment /etc/passwd is not read"));
}

}  // namespace

// ---------------------------------------------------------------- worktrees moved or removed

namespace {

// A repository in w1 with one commit and a worktree workspace of it; answers
// the worktree's id and folder.
std::pair<std::string, std::string> ch_add_worktree(ChildrenRig& rig, const std::string& branch) {
  rig.sh("git init -q -b main . && git config user.email t@e && git config user.name t && "
         "echo a > a.txt && git add a.txt && git commit -qm a");
  auto info = rig.client->call_result("add_worktree", {{"parentId", "w1"}, {"branch", branch}, {"baseRef", "main"}},
                                      60s);
  return {info.at("id").get<std::string>(), info.at("path").get<std::string>()};
}

// The working folder of each start of `engine` since the `from`th.
std::vector<std::string> ch_pwds_since(const ChildrenRig& rig, const std::string& engine, size_t from) {
  std::vector<std::string> out;
  auto starts = rig.starts(engine);
  for (size_t i = from; i < starts.size(); ++i) out.push_back(starts[i]["env"].value("PWD", ""));
  return out;
}

}  // namespace

// After rename_worktree the worktree's Claude, Gemini and OpenCode sessions
// run their next turns, new or continued, in the renamed folder.
TEST(EngineChildrenE2e, TurnsAfterAWorktreeRenameRunInTheNewFolder) {
  ChildrenRig rig;
  auto [id, before] = ch_add_worktree(rig, "feat-a");
  for (const char* engine : {"claude", "gemini", "opencode"}) {
    auto p = rig.params(engine, {{"text", "hi"}});
    p["workspaceId"] = id;
    rig.client->call_result("engine_send_message_sync", p, 60s);
    EXPECT_EQ(ch_pwds_since(rig, engine, 0), std::vector<std::string>{before}) << engine;
  }
  auto renamed = rig.client->call_result("rename_worktree", {{"id", id}, {"branch", "feat-a-renamed"}}, 60s);
  const std::string after = renamed.at("path");
  ASSERT_NE(after, before);
  ASSERT_TRUE(fs::is_directory(after));
  for (const char* engine : {"claude", "gemini", "opencode"}) {
    SCOPED_TRACE(engine);
    const size_t from = rig.starts(engine).size();
    for (bool continued : {false, true}) {
      auto p = rig.params(engine, {{"text", continued ? "again" : "new"}, {"continueSession", continued}});
      p["workspaceId"] = id;
      Json reply = rig.client->call("engine_send_message_sync", p, 60s);
      EXPECT_TRUE(reply.contains("result")) << reply.dump();
    }
    auto pwds = ch_pwds_since(rig, engine, from);
    EXPECT_GE(pwds.size(), 2u);
    for (const auto& pwd : pwds) EXPECT_EQ(pwd, after);
  }
}

// Removing a worktree or a workspace ends its running Claude, Gemini and
// OpenCode turns as engine_interrupt does, and its warm Claude child, before
// the answer; the turns end with "Session stopped.". A workspace's removal
// ends those of its worktrees too.
TEST(EngineChildrenE2e, RemovalEndsTheWorkspacesTurnsAndWarmChildBeforeItAnswers) {
  const std::pair<const char*, bool> cases[] = {
      {"remove_worktree", true}, {"remove_workspace", false}, {"remove_workspace", true}};
  for (const auto& [method, in_worktree] : cases) {
    SCOPED_TRACE(std::string(method) + (in_worktree ? ", turns in the worktree" : ", turns in the workspace"));
    ChildrenRig rig;
    auto [tree, folder] = ch_add_worktree(rig, "feat-r");
    const std::string removed = std::string(method) == "remove_worktree" ? tree : std::string("w1");
    const std::string ws = in_worktree ? tree : std::string("w1");
    auto watcher = rig.daemon->connect_control();
    std::vector<int> pids;
    std::map<std::string, std::string> engine_of;  // a turn's thread ids -> its engine
    for (const std::string engine : {"claude", "gemini", "opencode"}) {
      const fs::path pid_file = rig.dir.path() / (engine + ".pid");
      Json table = ch_hanging_turn(engine, pid_file);
      std::string own = engine == "opencode" ? "ses_r" : "gs-r";
      table["session_id"] = own;
      rig.script(engine, table);
      const std::string thread = "T-" + engine;
      auto p = rig.params(engine, {{"text", "work"}, {"threadId", thread}});
      p["workspaceId"] = ws;
      auto reply = rig.client->call_result("engine_send_message", p, 60s);
      if (engine == "claude") own = reply.at("sessionId");
      pids.push_back(wait_pid_file(pid_file));
      engine_of[thread] = engine;
      engine_of[engine + ":" + own] = engine;
    }
    // A warm child for the next Claude turn besides the running one.
    rig.script("claude", Json::object());
    const size_t claude_starts = rig.starts("claude").size();
    rig.client->call_result("engine_prewarm", {{"workspaceId", ws}}, 60s);
    ASSERT_TRUE(wait_until([&] { return rig.starts("claude").size() > claude_starts; }));
    pids.push_back(rig.starts("claude").back().at("pid").get<int>());

    EXPECT_EQ(rig.client->call_result(method, {{"id", removed}}, 60s), (Json{{"ok", true}}));
    for (int pid : pids) EXPECT_FALSE(pid_alive(pid)) << pid;

    std::set<std::string> open = {"claude", "gemini", "opencode"};
    auto messages = collect_until(*watcher, [&](const Json& m) {
      if (ch_turn_ended(m) && engine_of.count(ch_thread_of(m))) open.erase(engine_of[ch_thread_of(m)]);
      return open.empty();
    });
    EXPECT_TRUE(open.empty());
    for (const auto& m : messages) {
      if (!ch_turn_ended(m) || !engine_of.count(ch_thread_of(m))) continue;
      EXPECT_EQ(m.value("method", ""), "turn/error") << m.dump();
      EXPECT_EQ(m["params"]["error"], "Session stopped.") << m.dump();
    }
  }
}

// ---------------------------------------------------------------- a workspace's folders

namespace {

// The fakes record their sessions by folder as the real command lines do:
// Claude's transcripts under the real working folder, Gemini's chats under
// the project its registry keys by that folder, OpenCode's sessions as rows
// naming the folder PWD gave it.
void ch_record_sessions_by_folder(ChildrenRig& rig) {
  rig.script("claude", {{"transcripts", true}});
  rig.script("gemini", {{"strict_resume", true}});
  rig.script("opencode", {{"store", true}});
}

// The prompts of the earlier turns that the last run of `engine` found in its session.
std::vector<std::string> ch_last_history(const ChildrenRig& rig, const std::string& engine) {
  auto runs = read_records(rig.record(engine), "history");
  std::vector<std::string> out;
  if (runs.empty()) return out;
  for (const auto& p : runs.back()["prompts"]) out.push_back(p.is_string() ? p.get<std::string>() : p.dump());
  return out;
}

// Runs a turn by engine_send_message and answers the session it ran in, as
// the second "thread/started" names it (a new Gemini or OpenCode session's id
// is the engine's, not the answer's); empty, with a failure, when the turn failed.
std::string ch_run_turn(ChildrenRig& rig, Client& watcher, const Json& params) {
  auto reply = rig.client->call("engine_send_message", params, 60s);
  EXPECT_TRUE(reply.contains("result")) << reply.dump();
  if (!reply.contains("result")) return "";
  const std::string turn = reply["result"]["turn"].value("id", "");
  std::string session;
  for (const auto& m : collect_turn(watcher, turn)) {
    if (m.value("method", "") == "thread/started" && m["params"].value("threadId", "") == turn &&
        m["params"].value("sessionId", "pending") != "pending")
      session = m["params"]["sessionId"];
    if (m.value("method", "") == "turn/error") ADD_FAILURE() << m.dump();
    if (ch_turn_ended(m) && m["params"].value("turnId", "") == turn) return session;
  }
  ADD_FAILURE() << "the turn did not end: " << params.dump();
  return "";
}

// The session the last Claude run recorded (engine_send_message_sync answers
// none for a new one).
std::string ch_claude_session(const ChildrenRig& rig) {
  auto runs = read_records(rig.record("claude"), "history");
  return runs.empty() ? std::string() : runs.back().value("session", "");
}

bool ch_mentions(const std::vector<std::string>& texts, const std::string& what) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(what) != std::string::npos; });
}

// The engine sessions `list_workspace_sessions` gives the workspace, as engine:id.
std::set<std::string> ch_catalog_sessions(ChildrenRig& rig, const std::string& workspace) {
  auto page = rig.client->call_result("list_workspace_sessions", {{"workspaceId", workspace}, {"limit", 200}}, 60s);
  std::set<std::string> out;
  for (const auto& e : page.at("data")) {
    if (e.value("workspaceId", "") != workspace) continue;
    out.insert(e.value("engine", "") + ":" + e.value("canonicalSessionId", e.value("sessionId", "")));
  }
  return out;
}

// Whether the engine's own listing of the workspace names the session.
bool ch_engine_lists(ChildrenRig& rig, const std::string& engine, const std::string& workspace,
                     const std::string& folder, const std::string& session) {
  Json reply;
  if (engine == "claude")
    reply = rig.client->call_result("list_claude_sessions", {{"workspacePath", folder}}, 60s);
  else if (engine == "gemini")
    reply = rig.client->call_result("list_gemini_sessions", {{"workspacePath", folder}}, 60s);
  else
    reply = rig.client->call_result("opencode_session_list", {{"workspaceId", workspace}}, 60s);
  return reply.dump().find(session) != std::string::npos;
}

}  // namespace

// The sessions begun in a worktree go on after rename_worktree, in every
// engine: a continued turn (with its sessionId after the first rename, with
// continueSession alone after the second) holds the earlier messages, and the
// sessions are listed under the renamed worktree. The parent's sessions stay
// where they were.
TEST(EngineChildrenE2e, WorktreeSessionsGoOnAfterRenames) {
  ChildrenRig rig;
  ch_record_sessions_by_folder(rig);
  auto watcher = rig.daemon->connect_control();
  auto [id, folder] = ch_add_worktree(rig, "feat-s");
  const std::vector<std::string> engines = {"claude", "gemini", "opencode"};
  std::map<std::string, std::string> session, parent_session;
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine);
    parent_session[engine] = ch_run_turn(rig, *watcher, rig.params(engine, {{"text", "first-" + engine}}));
    auto p = rig.params(engine, {{"text", "first-" + engine}});
    p["workspaceId"] = id;
    session[engine] = ch_run_turn(rig, *watcher, p);
    ASSERT_FALSE(session[engine].empty());
    ASSERT_NE(session[engine], parent_session[engine]);
  }
  const auto parent_before = ch_catalog_sessions(rig, "w1");

  int round = 0;
  for (bool by_id : {true, false}) {
    SCOPED_TRACE(by_id ? "by sessionId" : "by continueSession alone");
    ++round;
    auto renamed = rig.client->call_result("rename_worktree", {{"id", id}, {"branch", "feat-s-" + std::to_string(round)}},
                                           60s);
    ASSERT_NE(renamed.at("path").get<std::string>(), folder);
    folder = renamed.at("path");
    for (const auto& engine : engines) {
      SCOPED_TRACE(engine);
      Json p = rig.params(engine, {{"text", "again-" + std::to_string(round)}, {"continueSession", true}});
      p["workspaceId"] = id;
      if (by_id) p["sessionId"] = session[engine];
      EXPECT_EQ(ch_run_turn(rig, *watcher, p), session[engine]);
      const auto history = ch_last_history(rig, engine);
      EXPECT_TRUE(ch_mentions(history, "first-" + engine)) << ::testing::PrintToString(history);
      if (round == 2) {
        EXPECT_TRUE(ch_mentions(history, "again-1")) << ::testing::PrintToString(history);
      }
      EXPECT_TRUE(ch_engine_lists(rig, engine, id, folder, session[engine]));
      EXPECT_FALSE(ch_engine_lists(rig, engine, id, folder, parent_session[engine]));
    }
    const auto listed = ch_catalog_sessions(rig, id);
    for (const auto& engine : engines) EXPECT_TRUE(listed.count(engine + ":" + session[engine])) << engine;
    EXPECT_EQ(ch_catalog_sessions(rig, "w1"), parent_before);
  }
}

// A rename of a worktree while one of its turns runs waits for that turn:
// what the turn writes in its folder after the rename was asked for lands in
// the worktree (which then moves with it), never in a former folder made
// again. However the turn ends, the session then goes on by its sessionId
// with all its messages and is listed under the renamed worktree, with
// nothing of it left under the former folder.
TEST(EngineChildrenE2e, ARenameWaitsForARunningTurnOfTheWorktree) {
  struct Row {
    const char* engine;
    const char* ends;  // "completes", "errors" or "is interrupted"
  };
  const Row rows[] = {{"claude", "completes"},
                      {"claude", "errors"},
                      {"claude", "is interrupted"},
                      {"gemini", "completes"},
                      {"opencode", "completes"}};
  for (const auto& row : rows) {
    const std::string engine = row.engine, ends = row.ends;
    SCOPED_TRACE(engine + " turn " + ends);
    ChildrenRig rig;
    const fs::path go = rig.dir.path() / "go", stepped = rig.dir.path() / "stepped";
    const std::string written = "after-" + engine + ".txt";
    auto watcher = rig.daemon->connect_control();
    auto [id, folder] = ch_add_worktree(rig, "feat-h");
    // The held turn: under way, it waits for `go`, writes a file in its folder
    // and a step down, then ends as the row says.
    Json held = Json::array();
    if (engine == "claude") {
      held.push_back({{"send", {{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}}}});
      held.push_back({{"hold", go.string()}});
      held.push_back({{"touch", folder + "/" + written}});
      held.push_back({{"transcript", "step-after-rename"}});
      if (ends == "completes") {
        held.push_back({{"send", {{"type", "result"}, {"subtype", "success"}, {"session_id", "$session"},
                                  {"result", "ok"}}}});
      } else if (ends == "errors") {
        held.push_back({{"stderr", "tool step failed"}});
        held.push_back({{"exit", 1}});
      } else {
        held.push_back({{"touch", stepped.string()}});
        held.push_back({{"hang", true}});
      }
    } else {
      held.push_back({{"hold", go.string()}});
      held.push_back({{"touch", folder + "/" + written}});
      held.push_back({{"default_turn", true}});
    }
    Json table = Json{{"responses", {{{"contains", "held-"}, {"actions", held}}}}};
    table[engine == "claude" ? "transcripts" : engine == "gemini" ? "strict_resume" : "store"] = true;
    rig.script(engine, table);
    auto p = rig.params(engine, {{"text", "first-" + engine}});
    p["workspaceId"] = id;
    const std::string session = ch_run_turn(rig, *watcher, p);
    ASSERT_FALSE(session.empty());

    // The runs that found the session (others, as a context probe's, find copies).
    auto runs_of_session = [&] {
      auto runs = read_records(rig.record(engine), "history");
      return std::count_if(runs.begin(), runs.end(), [&](const Json& r) { return r.value("session", "") == session; });
    };
    const auto runs = runs_of_session();
    p = rig.params(engine, {{"text", "held-" + engine}, {"continueSession", true}, {"sessionId", session}});
    p["workspaceId"] = id;
    auto reply = rig.client->call_result("engine_send_message", p, 60s);
    const std::string turn = reply.at("turn").value("id", "");
    // Under way: its run found the session.
    ASSERT_TRUE(wait_until([&] { return runs_of_session() > runs; }));
    const std::string former = folder;
    auto renamer = rig.daemon->connect_control();
    ASSERT_TRUE(renamer->send_request(77, "rename_worktree", {{"id", id}, {"branch", "feat-h-2"}}));
    // The rename waits for the turn: its folder stays while the turn runs.
    EXPECT_FALSE(wait_until([&] { return !fs::exists(former); }, 1500ms));
    write_file(go, "1");
    if (ends == "is interrupted") {
      ASSERT_TRUE(wait_until([&] { return fs::exists(stepped); }));
      EXPECT_EQ(rig.client->call_result("engine_interrupt", {{"workspaceId", id}}, 60s), (Json{{"ok", true}}));
    }
    Json renamed;
    for (;;) {
      auto line = renamer->read_line(60s);
      ASSERT_TRUE(line.has_value());
      renamed = Json::parse(*line);
      if (renamed.value("id", Json()) == 77) break;
    }
    ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
    folder = renamed["result"].at("path");
    ASSERT_NE(folder, former);
    // What the turn wrote after the rename was asked for is in the worktree.
    EXPECT_TRUE(fs::exists(fs::path(folder) / written)) << folder;
    EXPECT_FALSE(fs::exists(former)) << former;
    auto messages = collect_turn(*watcher, turn);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().value("method", ""), ends == "completes" ? "turn/completed" : "turn/error")
        << messages.back().dump();

    p = rig.params(engine, {{"text", "again-" + engine}, {"continueSession", true}, {"sessionId", session}});
    p["workspaceId"] = id;
    EXPECT_EQ(ch_run_turn(rig, *watcher, p), session);
    const auto history = ch_last_history(rig, engine);
    EXPECT_TRUE(ch_mentions(history, "first-" + engine)) << ::testing::PrintToString(history);
    EXPECT_TRUE(ch_mentions(history, "held-" + engine)) << ::testing::PrintToString(history);
    EXPECT_TRUE(ch_engine_lists(rig, engine, id, folder, session));
    EXPECT_TRUE(ch_catalog_sessions(rig, id).count(engine + ":" + session));
    if (engine != "claude") continue;
    // The continued run found the session in the renamed folder's project,
    // holding every line once, each naming the renamed folder; no other
    // project holds it.
    const fs::path transcript = read_records(rig.record(engine), "history").back().value("transcript", "");
    const fs::path projects = transcript.parent_path().parent_path();
    EXPECT_EQ(transcript.parent_path().filename().string(),
              std::regex_replace(fs::canonical(folder).string(), std::regex("[^A-Za-z0-9]"), "-"));
    std::set<std::string> uuids;
    int lines = 0;
    bool step = false;
    std::istringstream in(read_file(transcript));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      ++lines;
      uuids.insert(j.value("uuid", ""));
      if (j.value("type", "") == "assistant" && j["message"]["content"][0].value("text", "") == "step-after-rename")
        step = true;
      EXPECT_EQ(j.value("cwd", ""), fs::canonical(folder).string()) << line;
    }
    EXPECT_TRUE(step) << read_file(transcript);
    EXPECT_EQ(uuids.size(), static_cast<size_t>(lines)) << read_file(transcript);
    for (const auto& e : fs::directory_iterator(projects)) {
      if (e.path() == transcript.parent_path()) continue;
      EXPECT_FALSE(fs::exists(e.path() / (session + ".jsonl"))) << e.path();
      EXPECT_FALSE(fs::is_directory(e.path()) && fs::is_empty(e.path())) << e.path();
    }
  }
}

// A question of a Claude turn (AskUserQuestion): it waits for the user's
// answer while its child runs on.
Json ch_question_call() {
  return Json::parse(R"({"send": {"type": "assistant", "session_id": "$session", "message": {"role": "assistant",
    "content": [{"type": "tool_use", "id": "toolu_q", "name": "AskUserQuestion", "input": {"questions": [
      {"question": "Which database?", "header": "DB", "multiSelect": false,
       "options": [{"label": "Postgres"}, {"label": "SQLite"}]}]}}]}}})");
}

const char* const kChRenameRefused =
    "Cannot rename the worktree while one of its turns waits for your answer (an approval or a question): "
    "answer it or stop the turn, then rename again.";

// While a Claude turn of the worktree waits for the user (an approval, or an
// answer to its question), a rename is refused at once, so the client can
// answer on the same connection; once the turn has ended, the rename goes
// through.
TEST(EngineChildrenE2e, ARenameIsRefusedWhileAClaudeTurnWaitsForTheUser) {
  struct Row {
    const char* waits_on;
    const char* request;  // the method that asks the user
  };
  for (const Row row : {Row{"an approval", "/requestApproval"}, Row{"a question", "item/tool/requestUserInput"}}) {
    SCOPED_TRACE(row.waits_on);
    const bool approval = std::string(row.waits_on) == "an approval";
    ChildrenRig rig;
    auto [id, folder] = ch_add_worktree(rig, "feat-q");
    Json table = Json::parse(R"({"responses": [{"contains": "declined", "actions": [
        {"send": {"type": "system", "subtype": "init", "session_id": "$session"}},
        {"send": {"type": "result", "subtype": "success", "session_id": "$session", "result": "leaving"}}]}]})");
    table["responses"].push_back(
        Json{{"contains", "remove the readme"},
             {"actions", Json::array({Json{{"replay", (fs::path(VELTO_SOURCE_DIR) /
                                                        "tests/fixtures/claude/refusal-rm-2.1.346.stdout.jsonl")
                                                           .string()}}})}});
    table["responses"].push_back(
        Json{{"contains", "ask me"},
             {"actions", Json::array({Json::parse(R"({"send": {"type": "system", "subtype": "init",
                                                     "session_id": "$session"}})"),
                                      ch_question_call(), Json{{"hang", true}}})}});
    rig.script("claude", table);
    auto watcher = rig.daemon->connect_control();
    auto p = rig.params("claude", approval ? Json{{"text", "remove the readme"}, {"accessMode", "default"}}
                                           : Json{{"text", "ask me"}});
    p["workspaceId"] = id;
    const std::string turn = rig.client->call_result("engine_send_message", p, 60s).at("turn").at("id");
    auto before = collect_until(*watcher, [&](const Json& m) {
      const std::string method = m.value("method", "");
      return method.ends_with(row.request) || method == "turn/completed" || method == "turn/error";
    });
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(before.back().value("method", "").ends_with(row.request)) << before.back().dump();
    EXPECT_EQ(rig.client->call_error("rename_worktree", {{"id", id}, {"branch", "feat-q-2"}}, 30s), kChRenameRefused);
    EXPECT_TRUE(fs::exists(folder));
    if (approval)
      rig.client->call_result("respond_to_server_request", {{"workspaceId", id},
                                                            {"requestId", before.back()["id"]},
                                                            {"result", {{"decision", "decline"}}}},
                              60s);
    else
      rig.client->call_result("engine_interrupt_turn", {{"workspaceId", id}, {"turnId", turn}, {"engine", "claude"}},
                              60s);
    auto rest = collect_turn(*watcher, turn);
    ASSERT_FALSE(rest.empty());
    auto renamed = rig.client->call("rename_worktree", {{"id", id}, {"branch", "feat-q-2"}}, 60s);
    EXPECT_TRUE(renamed.contains("result")) << renamed.dump();
  }
}

// A rename that waits for a running Claude turn is refused as soon as that
// turn comes to wait for the user, instead of waiting for the answer too.
TEST(EngineChildrenE2e, ARenameWaitingForATurnIsRefusedWhenTheTurnAsksTheUser) {
  ChildrenRig rig;
  auto [id, folder] = ch_add_worktree(rig, "feat-k");
  const fs::path go = rig.dir.path() / "go", held = rig.dir.path() / "held";
  Json table;
  table["responses"] = Json::array(
      {Json{{"contains", "ask later"},
            {"actions", Json::array({Json::parse(R"({"send": {"type": "system", "subtype": "init",
                                                    "session_id": "$session"}})"),
                                     Json{{"touch", held.string()}}, Json{{"hold", go.string()}}, ch_question_call(),
                                     Json{{"hang", true}}})}}});
  rig.script("claude", table);
  auto watcher = rig.daemon->connect_control();
  auto p = rig.params("claude", {{"text", "ask later"}});
  p["workspaceId"] = id;
  const std::string turn = rig.client->call_result("engine_send_message", p, 60s).at("turn").at("id");
  ASSERT_TRUE(wait_file(held));
  auto renamer = rig.daemon->connect_control();
  ASSERT_TRUE(renamer->send_request(77, "rename_worktree", {{"id", id}, {"branch", "feat-k-2"}}));
  // The rename waits for the running turn; then the turn asks.
  ASSERT_TRUE(wait_until([&] {
    return rig.daemon->stderr_text().find("a step waits for the workspace's running turns") != std::string::npos;
  }));
  write_file(go, "1");
  Json answer = Json::object();
  while (answer.value("id", Json()) != 77) {
    // Well before the question's wait (five minutes) ends.
    auto line = renamer->read_line(60s);
    ASSERT_TRUE(line.has_value()) << "the rename still waits";
    answer = Json::parse(*line);
  }
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"].value("message", ""), kChRenameRefused);
  EXPECT_TRUE(fs::exists(folder));
  // The question came, and the turn waits for it still.
  auto asked = collect_until(*watcher, [](const Json& m) {
    return m.value("method", "") == "item/tool/requestUserInput" || m.value("method", "") == "turn/error";
  });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().value("method", ""), "item/tool/requestUserInput") << asked.back().dump();
  rig.client->call_result("engine_interrupt_turn", {{"workspaceId", id}, {"turnId", turn}, {"engine", "claude"}}, 60s);
  ASSERT_FALSE(collect_turn(*watcher, turn).empty());
}

// A workspace added by a path through a symbolic link is the folder the link
// leads to: the Claude sessions recorded under that real folder are its
// sessions, in the catalog and in the engine's listing.
TEST(EngineChildrenE2e, AWorkspaceAddedThroughALinkListsTheSessionsOfItsRealFolder) {
  ChildrenRig rig;
  ch_record_sessions_by_folder(rig);
  const fs::path real = rig.dir.path() / "real";
  const fs::path link = rig.dir.path() / "link";
  fs::create_directories(real);
  fs::create_symlink(real, link);
  auto info = rig.client->call_result("add_workspace", {{"path", link.string()}}, 60s);
  const std::string id = info.at("id");
  std::map<std::string, std::string> session;
  for (const std::string engine : {"claude"}) {
    auto p = rig.params(engine, {{"text", "hello"}});
    p["workspaceId"] = id;
    rig.client->call_result("engine_send_message_sync", p, 60s);
    session[engine] = ch_claude_session(rig);
  }
  // Claude records the session under the real folder.
  ASSERT_EQ(rig.starts("claude").back().value("cwd", ""), fs::canonical(real).string());
  const auto listed = ch_catalog_sessions(rig, id);
  for (const std::string engine : {"claude"}) {
    EXPECT_TRUE(listed.count(engine + ":" + session[engine])) << engine;
    EXPECT_TRUE(ch_engine_lists(rig, engine, id, link.string(), session[engine])) << engine;
  }
}

// rename_worktree ends the worktree's warm Claude child, started in the
// former folder; the next prewarm starts one in the new folder.
TEST(EngineChildrenE2e, RenameEndsTheWarmClaudeChildOfTheFormerFolder) {
  ChildrenRig rig;
  auto [id, before] = ch_add_worktree(rig, "feat-w");
  rig.client->call_result("engine_prewarm", {{"workspaceId", id}}, 60s);
  ASSERT_TRUE(wait_until([&] { return !rig.starts("claude").empty(); }));
  const int warm = rig.starts("claude").back().at("pid").get<int>();
  ASSERT_TRUE(pid_alive(warm));
  auto renamed = rig.client->call_result("rename_worktree", {{"id", id}, {"branch", "feat-w-2"}}, 60s);
  EXPECT_TRUE(wait_pid_gone(warm, 20s)) << warm;
  rig.client->call_result("engine_prewarm", {{"workspaceId", id}}, 60s);
  ASSERT_TRUE(wait_until([&] { return rig.starts("claude").size() > 1; }));
  EXPECT_EQ(rig.starts("claude").back()["env"].value("PWD", ""), renamed.at("path").get<std::string>());
}
