// A Codex app-server that stops answering (stopped by a signal, or stuck while
// alive) and the calls and turns that wait on it; and what the end of a
// runtime the daemon restarted on its own account says.
#include "e2e/git_script.hpp"
#include "e2e/harness.hpp"
#include "support/proc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <signal.h>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// The health check's limit these tests give the daemon, how long a silent
// runtime's check may stay unanswered before it counts as hung, and how long
// a call or turn on a hung runtime may take at most here: well above a silent
// spell, the unanswered check and a restart on a loaded machine, far below
// the 300 s a request waits on its own.
constexpr const char* kHealthLimitMs = "1500";
constexpr const char* kHungLimitMs = "6000";
constexpr auto kHungAnswerBound = std::chrono::seconds(40);

constexpr const char* kNoAnswerEnd =
    "[RUNTIME_ENDED] Managed runtime stopped after a restart because it stopped answering (source: no_answer).";

struct HungRig {
  TempDir dir{"velto-hung-runtime"};
  Json table = Json::object();
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  std::string ws;
  std::map<std::string, std::string> env{{"VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS", kHealthLimitMs},
                                         {"VELTO_CODEX_HUNG_LIMIT_MS", kHungLimitMs}};

  HungRig() {
    table["start"] = {{"pid_dir", (dir.path() / "pids").string()}};
    table["write_rollouts"] = true;
    fs::create_directories(dir.path() / "codex-home");
    fs::create_directories(dir.path() / "ws");
  }
  fs::path folder() const { return fs::canonical(dir.path() / "ws"); }
  void write_table() const { write_file(dir.path() / "table.json", table.dump()); }
  void start() {
    write_table();
    DaemonConfig cfg;
    use_quiet_npm(cfg, dir.path(), true);
    cfg.env["FAKE_CODEX_SCRIPT"] = (dir.path() / "table.json").string();
    cfg.env["CODEX_HOME"] = (dir.path() / "codex-home").string();
    for (const auto& [k, v] : env) cfg.env[k] = v;
    daemon = Daemon::start(cfg);
    client = daemon->connect_control();
    ws = client->call_result("add_workspace", {{"path", folder().string()}}, 60s)["id"].get<std::string>();
  }
  ~HungRig() {
    if (daemon) daemon->stop();
  }

  Json call(const std::string& method, Json params) {
    if (!params.contains("id")) params["workspaceId"] = ws;
    return client->call_result(method, params, 120s);
  }
  std::string thread_with_turns(const std::vector<std::string>& texts) {
    const std::string id = call("start_thread", Json::object())["result"]["thread"]["id"];
    for (const auto& text : texts) {
      Json sent = call("send_user_message", {{"threadId", id}, {"text", text}});
      EXPECT_TRUE(sent["result"].contains("turn")) << sent.dump();
    }
    return id;
  }
  int started_app_servers() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "pids", ec)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // The app-servers that run and are not stopped; waits until there is one.
  int running_app_server() const {
    int found = 0;
    wait_until([&] {
      found = 0;
      int running = 0;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir.path() / "pids", ec)) {
        const int pid = std::stoi(e.path().filename());
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        const char state = text[close + 2];
        if (state == 'T' || state == 'Z' || state == 'X') continue;
        found = pid;
        ++running;
      }
      return running == 1;
    });
    return found;
  }
  // Whether `list_workspaces` says the rig's workspace is connected.
  bool connected() const {
    for (const auto& w : client->call_result("list_workspaces"))
      if (w["id"] == ws) return w.value("connected", false);
    return false;
  }
  Json ledger_diagnostics() const {
    std::ifstream in(daemon->data_dir() / "runtime-pool-ledger.json");
    Json ledger = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}), nullptr, false);
    return ledger.is_object() ? ledger["diagnostics"] : Json();
  }
};

// Every call that waits on a Codex app-server's answer, against one stopped
// by a signal: it answers long before its own limit, the hung runtime is
// ended and a new one runs. A call that may be asked again gets the new
// runtime's answer; one bound to the former runtime's turns (an interrupt, a
// review) gets the end's message.
TEST(CodexHungRuntimeE2e, EveryCallThatWaitsOnAHungAppServerAnswersAndRestartsIt) {
  HungRig rig;
  rig.start();
  const std::string thread = rig.thread_with_turns({"hello"});
  struct Case {
    const char* method;
    Json params;
    bool answered_by_new_runtime;
  };
  const std::vector<Case> cases = {
      {"resume_thread", {{"threadId", thread}}, true},
      {"fork_thread", {{"threadId", thread}}, true},
      {"model_list", Json::object(), true},
      {"account_rate_limits", Json::object(), true},
      {"list_mcp_server_status", Json::object(), true},
      {"turn_interrupt", {{"threadId", thread}, {"turnId", "u-gone"}}, false},
      {"start_review", {{"threadId", thread}, {"target", {{"type", "uncommittedChanges"}}}}, false},
      {"thread_compact", {{"threadId", thread}}, false},
      {"generate_thread_title", {{"threadId", thread}, {"userMessage", "name it"}}, false},
      {"send_user_message", {{"threadId", thread}, {"text", "while it hangs"}}, true},
      {"archive_thread", {{"threadId", thread}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const int hung = rig.running_app_server();
    ASSERT_GT(hung, 0);
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    // A connection of its own: a call the old daemon never answers leaves it behind.
    auto caller = rig.daemon->connect_control();
    Json params = c.params;
    params["workspaceId"] = rig.ws;
    const auto asked = std::chrono::steady_clock::now();
    Json reply;
    try {
      reply = caller->call(c.method, params, kHungAnswerBound);
    } catch (const std::exception& e) {
      ::kill(hung, SIGKILL);
      FAIL() << "no answer within " << kHungAnswerBound.count() << " s: " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kHungAnswerBound);
    if (c.answered_by_new_runtime) {
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      EXPECT_FALSE(reply["result"].is_object() && reply["result"].contains("error")) << reply.dump();
    } else {
      EXPECT_NE(reply.value("error", Json::object()).value("message", "").find(kNoAnswerEnd), std::string::npos)
          << reply.dump();
    }
    EXPECT_TRUE(wait_pid_gone(hung));
    EXPECT_NE(rig.running_app_server(), hung);
  }
}

// A turn on a runtime that stops answering (stopped by a signal, or stuck
// while alive) ends on its own, with no other call, with a message that says
// why; the next call that waits on the app-server starts a new runtime.
TEST(CodexHungRuntimeE2e, ATurnOnARuntimeThatStopsAnsweringEndsWithoutAnyOtherCall) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped" : "stuck");
    HungRig rig;
    rig.table["write_rollouts"] = false;
    const Json turn = {{"id", "u-1"}, {"items", Json::array()}, {"status", "inProgress"}, {"error", nullptr}};
    // Stuck as a process is: asleep, using no processor time (one that polls
    // may look at work on a busy machine, and is left alone).
    const Json hang = stopped ? Json{{"kill_self", "SIGSTOP"}} : Json{{"sleep_ms", 3600000}};
    rig.table["replies"] = {
        {"turn/start",
         {{"result", {{"turn", turn}}},
          {"then", Json::array({{{"send", {{"method", "turn/started"}, {"params", {{"threadId", "th-1"}, {"turn", turn}}}}}},
                                hang})}}}};
    rig.start();
    const int hung = rig.running_app_server();
    Json sent = rig.call("send_user_message", {{"threadId", "th-1"}, {"text", "run"}});
    ASSERT_EQ(sent["result"]["turn"]["id"], "u-1");

    std::optional<Json> turn_error, ended;
    const auto deadline = std::chrono::steady_clock::now() + kHungAnswerBound;
    while ((!turn_error || !ended) && std::chrono::steady_clock::now() < deadline) {
      auto event = rig.client->wait_notification("app-server-event", 1s);
      if (!event) continue;
      const Json& message = (*event)["params"]["message"];
      if (message.value("method", "") == "turn/error") turn_error = message["params"];
      if (message.value("method", "") == "runtime/ended") ended = message["params"];
    }
    ASSERT_TRUE(turn_error) << "the turn never ended";
    EXPECT_EQ((*turn_error)["turnId"], "u-1");
    EXPECT_EQ((*turn_error)["error"]["message"], kNoAnswerEnd);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["shutdownSource"], "no_answer");
    EXPECT_EQ((*ended)["affectedTurnIds"], Json::array({"u-1"}));
    EXPECT_TRUE(wait_pid_gone(hung));

    // A call that waits on the app-server after its end goes to a new one.
    rig.table.erase("replies");
    rig.write_table();
    Json interrupted = rig.call("turn_interrupt", {{"threadId", "th-1"}, {"turnId", "u-1"}});
    EXPECT_EQ(interrupted["result"], Json::object()) << interrupted.dump();
    Json next = rig.call("send_user_message", {{"threadId", "th-1"}, {"text", "again"}});
    EXPECT_FALSE(next["result"].contains("error")) << next.dump();
    EXPECT_NE(rig.running_app_server(), hung);
  }
}

// An app-server busy with a long answer (it writes nothing meanwhile, yet it
// works) is left alone: the call gets its answer and the runtime runs on.
TEST(CodexHungRuntimeE2e, AnAppServerBusyWithALongAnswerIsLeftAlone) {
  HungRig rig;
  rig.table["replies"] = {{"collaborationMode/list",
                           {{"before", Json::array({{{"busy_ms", 6000}}})}, {"result", {{"data", {"busy"}}}}}}};
  rig.start();
  const int server = rig.running_app_server();
  Json reply = rig.call("collaboration_mode_list", Json::object());
  EXPECT_EQ(reply["result"]["data"], Json::array({"busy"})) << reply.dump();
  EXPECT_EQ(rig.running_app_server(), server);
}

// A runtime the daemon restarts on its own account ends with a message that
// says which restart, never "manual shutdown": a worktree's rename, a thread's
// rewind, a settings change.
TEST(CodexHungRuntimeE2e, TheDaemonsOwnRestartsSayWhichRestartEndedTheRuntime) {
  HungRig rig;
  velto::git_script::git_sh(rig.folder(), "git init -q -b main && echo a > a.txt && git add a.txt && git commit -qm a");
  rig.start();
  Json added = rig.call("add_worktree", {{"parentId", rig.ws}, {"branch", "feat"}, {"baseRef", "main"},
                                         {"publishToOrigin", false}});
  rig.ws = added["id"].get<std::string>();
  const std::string thread = rig.thread_with_turns({"first", "second"});

  struct Case {
    const char* name;
    std::function<void()> restart;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"rename", [&] { rig.call("rename_worktree", {{"id", rig.ws}, {"branch", "feat-2"}}); },
       "a restart for a worktree rename (source: worktree_rename)."},
      {"rewind",
       [&] {
         rig.call("rewind_codex_thread",
                  {{"threadId", thread}, {"targetUserTurnIndex", 1}, {"targetUserMessageText", "second"}});
       },
       "a restart for a thread rewind (source: thread_rewind)."},
      {"settings change",
       [&] {
         Json settings = rig.client->call_result("get_app_settings");
         settings["codexAutoCompactionEnabled"] = !settings.value("codexAutoCompactionEnabled", false);
         rig.client->call_result("update_app_settings", {{"settings", settings}}, 120s);
       },
       "a restart for a settings change (source: settings_restart)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json before = rig.ledger_diagnostics().value("lastRuntimeEndAtMs", Json());
    c.restart();
    const std::string expected = "[RUNTIME_ENDED] Managed runtime stopped after " + c.says;
    EXPECT_TRUE(wait_until([&] {
      Json d = rig.ledger_diagnostics();
      return d.value("lastRuntimeEndAtMs", Json()) != before && d.value("lastRuntimeEndMessage", "") == expected;
    }))
        << rig.ledger_diagnostics().dump();
  }
}

// A runtime that answers its health check late (today's codex may wait
// seconds on its model catalog behind "model/list") is alive, with the
// daemon's own limits: a message sent on a thread just started runs on that
// same runtime, and nothing is restarted.
TEST(CodexHungRuntimeE2e, ARuntimeThatAnswersItsCheckLateKeepsItsNewThread) {
  HungRig rig;
  rig.env["VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS"] = "3000";
  rig.env.erase("VELTO_CODEX_HUNG_LIMIT_MS");
  rig.table["replies"] = {{"model/list", {{"delay_ms", 3500}, {"result", {{"data", Json::array()}}}}}};
  rig.start();
  const std::string thread = rig.call("start_thread", Json::object())["result"]["thread"]["id"];
  const int server = rig.running_app_server();
  Json sent = rig.call("send_user_message", {{"threadId", thread}, {"text", "hello"}});
  EXPECT_TRUE(sent["result"].contains("turn")) << sent.dump();
  Json again = rig.call("send_user_message", {{"threadId", thread}, {"text", "again"}});
  EXPECT_TRUE(again["result"].contains("turn")) << again.dump();
  EXPECT_EQ(rig.call("model_list", Json::object())["result"]["data"], Json::array());
  EXPECT_EQ(rig.running_app_server(), server);
  EXPECT_EQ(rig.started_app_servers(), 1);
}

// A thread just started has no rollout yet (the app-server writes it with the
// first turn): when its runtime is replaced before then, stopped by a signal
// or killed, the thread goes on under its own id on the runtime that follows,
// and its first turn is kept in its own rollout.
TEST(CodexHungRuntimeE2e, AThreadStartedOnARuntimeReplacedBeforeItsFirstTurnGoesOnUnderItsId) {
  HungRig rig;
  rig.start();
  const fs::path sessions = rig.dir.path() / "codex-home" / "sessions";
  auto rollout_of = [&](const std::string& thread) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(sessions, ec)) {
      if (e.path().filename().string().ends_with("-" + thread + ".jsonl")) return e.path();
    }
    return fs::path();
  };
  for (const int signal : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(signal == SIGSTOP ? "stopped" : "killed");
    const std::string thread = rig.call("start_thread", Json::object())["result"]["thread"]["id"];
    EXPECT_TRUE(rollout_of(thread).empty());
    const int server = rig.running_app_server();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, signal), 0);
    if (signal == SIGKILL) {
      ASSERT_TRUE(wait_pid_gone(server));
    }
    Json sent = rig.call("send_user_message", {{"threadId", thread}, {"text", "after the restart"}});
    EXPECT_TRUE(sent["result"].contains("turn")) << sent.dump();
    EXPECT_TRUE(wait_pid_gone(server));
    EXPECT_NE(rig.running_app_server(), server);
    const fs::path rollout = rollout_of(thread);
    ASSERT_FALSE(rollout.empty());
    EXPECT_TRUE(wait_until([&] { return read_file(rollout).find("after the restart") != std::string::npos; }));
    Json resumed = rig.call("resume_thread", {{"threadId", thread}});
    EXPECT_FALSE(resumed["result"].contains("error")) << resumed.dump();
  }
}

// A runtime whose process ended while it was idle (killed, as the
// out-of-memory killer does) is noticed by the next call that needs it,
// passive reads included: the call gets a new runtime's answer. Until then
// `list_workspaces` says the workspace is not connected; `connect_workspace`
// connects a new runtime. A request about a thread the former runtime had
// open finds it open on the new one.
TEST(CodexHungRuntimeE2e, ARuntimeWhoseProcessEndedIsReplacedByTheNextCallThatNeedsIt) {
  HungRig rig;
  const fs::path log = rig.dir.path() / "received.jsonl";
  rig.table["log"] = log.string();
  rig.start();
  // The methods the app-servers received since the last "initialize", in order.
  auto received_by_the_last_runtime = [&] {
    std::vector<std::string> methods;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("method")) continue;
      if (j["method"] == "initialize") methods.clear();
      const Json params = j.value("params", Json::object());
      methods.push_back(j["method"].get<std::string>() + " " + (params.is_object() ? params.value("threadId", "") : ""));
    }
    return methods;
  };
  rig.client->call_result("update_workspace_settings", {{"id", rig.ws}, {"settings", {{"engineType", "codex"}}}}, 60s);
  const std::string thread = rig.thread_with_turns({"hello"});
  auto connected = [&] { return rig.connected(); };
  struct Case {
    const char* method;
    Json params;
    const char* about_the_thread = nullptr;  // the app-server request that needs the thread open
  };
  const std::vector<Case> cases = {
      {"resume_thread", {{"threadId", thread}}},
      {"model_list", Json::object()},
      {"account_rate_limits", Json::object()},
      {"list_mcp_server_status", Json::object()},
      {"collaboration_mode_list", Json::object()},
      {"list_threads", Json::object()},
      {"fork_thread", {{"threadId", thread}}},
      {"turn_interrupt", {{"threadId", thread}, {"turnId", "u-gone"}}},
      {"start_review", {{"threadId", thread}, {"target", {{"type", "uncommittedChanges"}}}}, "review/start"},
      {"thread_compact", {{"threadId", thread}}},
      {"connect_workspace", {{"id", rig.ws}}},
      {"send_user_message", {{"threadId", thread}, {"text", "after the end"}}, "turn/start"},
      {"start_thread", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const int killed = rig.running_app_server();
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(wait_pid_gone(killed));
    EXPECT_TRUE(wait_until([&] { return !connected(); }));
    Json params = c.params;
    if (!params.contains("id")) params["workspaceId"] = rig.ws;
    Json reply = rig.client->call(c.method, params, 60s);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(reply["result"].is_object() && reply["result"].contains("error")) << reply.dump();
    EXPECT_NE(rig.running_app_server(), killed);
    EXPECT_TRUE(connected());
    if (c.about_the_thread) {
      const auto methods = received_by_the_last_runtime();
      const auto asked = std::find(methods.begin(), methods.end(), std::string(c.about_the_thread) + " " + thread);
      ASSERT_NE(asked, methods.end()) << testing::PrintToString(methods);
      EXPECT_NE(std::find(methods.begin(), asked, "thread/resume " + thread), asked) << testing::PrintToString(methods);
    }
  }
}

// An app-server whose process ends while idle (killed, as the out-of-memory
// killer does, or ended by a signal the daemon did not send) is noticed when
// it ends, with no call: every client is told "runtime/ended", and
// `list_workspaces` says the workspace is not connected until
// `connect_workspace` connects a new one. One the system shows stopped is
// replaced by `connect_workspace` as well. The workspace names no engine (the
// active one, Codex, runs it), as a new worktree does.
TEST(CodexHungRuntimeE2e, AnIdleAppServersEndIsNoticedWhenItsProcessEnds) {
  HungRig rig;
  rig.start();
  auto watcher = rig.daemon->connect_control();
  auto connected = [&] { return rig.connected(); };
  struct Case {
    const char* name;
    int signal;
    bool ends;
  };
  const Case cases[] = {{"killed", SIGKILL, true}, {"terminated", SIGTERM, true}, {"stopped", SIGSTOP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int server = rig.running_app_server();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, c.signal), 0);
    if (!c.ends) {
      // A signal takes effect once the process runs again: on a busy machine a moment later.
      ASSERT_TRUE(wait_until([&] { return velto::testing::proc_state(server) == 'T'; }));
    } else {
      std::optional<Json> ended;
      while (!ended) {
        auto event = watcher->wait_notification("app-server-event", 60s);
        ASSERT_TRUE(event) << "no runtime/ended";
        const Json& message = (*event)["params"]["message"];
        if (message["method"] == "runtime/ended" && (*event)["params"]["workspace_id"] == rig.ws) ended = message;
      }
      EXPECT_NE((*ended)["params"]["message"].get<std::string>().find("[RUNTIME_ENDED]"), std::string::npos)
          << ended->dump();
      EXPECT_EQ((*ended)["params"]["affectedThreadIds"], Json::array());
      EXPECT_TRUE(wait_until([&] { return !connected(); }));
    }
    rig.client->call_result("connect_workspace", {{"id", rig.ws}}, 60s);
    EXPECT_TRUE(connected());
    EXPECT_NE(rig.running_app_server(), server);
    EXPECT_TRUE(wait_pid_gone(server));
  }
}

}  // namespace
