// Loading the daemon state, the core methods, event emission and dispatch.

#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "daemon/dispatch.hpp"
#include "daemon/methods.hpp"
#include "daemon/replies.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <stdexcept>

namespace velto::daemon {
namespace {

namespace fs = std::filesystem;

// Tests a daemon state loaded from a throwaway folder, then drives its methods, events and
// dispatcher in process. Most tests take the same path: a scratch folder is filled with JSON
// files, load() builds a state from it, and run() drives the coroutine under test to its end on a
// private io_context. Replies and event lines are compared as exact JSON, so a renamed key or
// changed default fails here. The folder object must be declared before the state that uses it,
// because its destructor deletes everything on disk.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string rather than a literal.
    std::string t = (fs::temp_directory_path() / "velto-state-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(path / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path path;
};

// Turns one awaitable into a plain return value. io.run() blocks until the spawned coroutine has
// finished, so the locals captured by reference outlive their use. An exception is caught by the
// completion handler and rethrown here, which makes it surface in the calling test. The optional
// lets T lack a default constructor.
template <class T>
T run(awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::shared_ptr<DaemonState> load(const TempDir& dir, EventSender sender = {}) {
  DaemonOptions o;
  o.data_dir = dir.path;
  o.token = "tok";
  o.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4732);
  return load_daemon_state(o, std::move(sender), nullptr);
}

TEST(DaemonState, PathsAndDefaults) {
  TempDir dir;
  auto st = load(dir);
  EXPECT_EQ(st->workspaces_path, dir.path / "workspaces.json");
  EXPECT_EQ(st->settings_path, dir.path / "settings.json");
  EXPECT_TRUE(st->pty_subscribers);
  EXPECT_TRUE(st->runtime_pool);
  EXPECT_TRUE(st->engine_manager);
  EXPECT_EQ(run(get_active_engine(*st)), EngineType::Codex);
  auto& web = st->web_service.unsafe_value();
  EXPECT_EQ(web.rpc_endpoint, "127.0.0.1:4732");
  EXPECT_EQ(web.daemon_token, std::optional<std::string>("tok"));
  EXPECT_FALSE(fs::exists(dir.path / "settings.json"));  // nothing written at load
}

TEST(DaemonState, ActiveEngineFromDefaultEngine) {
  // The setting is matched after trimming and without regard to case, so " GeMiNi " gives Gemini.
  // An unknown, empty or absent name falls back to Codex instead of failing the load.
  const std::pair<const char*, EngineType> cases[] = {
      {R"({"defaultEngine":" GeMiNi "})", EngineType::Gemini},
      {R"({"defaultEngine":"claude"})", EngineType::Claude},
      {R"({"defaultEngine":"OPENCODE"})", EngineType::OpenCode},
      {R"({"defaultEngine":"unknown"})", EngineType::Codex},
      {R"({"defaultEngine":""})", EngineType::Codex},
      {R"({})", EngineType::Codex},
  };
  for (auto [text, engine] : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    dir.write("settings.json", text);
    auto st = load(dir);
    EXPECT_EQ(run(get_active_engine(*st)), engine);
  }
}

TEST(DaemonState, WebPortFromSettings) {
  TempDir dir;
  // Port 0 counts as unset and becomes 3080, while 4000 is kept. The second write replaces the
  // file, and a fresh load is needed to see it.
  dir.write("settings.json", R"({"webServicePort":0})");
  EXPECT_EQ(load(dir)->web_service.unsafe_value().configured_port, 3080);
  dir.write("settings.json", R"({"webServicePort":4000})");
  EXPECT_EQ(load(dir)->web_service.unsafe_value().configured_port, 4000);
}

// Broken JSON in either file must not stop start-up: the engine falls back to Codex and the
// workspace list is empty. The last check makes sure that loading doesn't replace the unreadable
// settings text with defaults.
TEST(DaemonState, UnparsableSettingsGiveDefaultsAndStayOnDisk) {
  TempDir dir;
  dir.write("settings.json", "{not json");
  dir.write("workspaces.json", "[oops");
  auto st = load(dir);
  EXPECT_EQ(run(get_active_engine(*st)), EngineType::Codex);
  EXPECT_TRUE(st->workspaces.unsafe_value().empty());
  EXPECT_EQ(dir.read("settings.json"), "{not json");
}

// Start-up removes what killed rewrites of Claude source-fact cache entries
// left behind, and nothing else in that folder.
TEST(DaemonState, LeftoverSourceFactCacheTemporariesAreRemovedAtStart) {
  TempDir dir;
  const fs::path cache = dir.path / "session-management" / "source-fact-cache" / "claude";
  fs::create_directories(cache);
  const std::string entry = std::string(64, 'a') + ".json";
  // The name to be removed is a dot, the full entry name, a UUID and ".tmp". The third kept name
  // has the same shape but is built on "notes.txt", so matching on the dot and suffix alone would
  // delete too much.
  const std::string leftover = "." + entry + ".0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d.tmp";
  const std::vector<std::string> kept = {entry, "notes.txt", ".notes.txt.0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d.tmp"};
  for (const auto& name : kept) std::ofstream(cache / name) << "{}";
  std::ofstream(cache / leftover) << "{\"schema";
  load(dir);
  EXPECT_FALSE(fs::exists(cache / leftover));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(cache / name)) << name;
}

TEST(CoreMethods, ActiveEngineAndWebStatusOverTheTable) {
  TempDir dir;
  dir.write("settings.json", R"({"defaultEngine":"gemini","webServicePort":0})");
  auto st = load(dir);
  MethodTable table;
  register_core_methods(table);
  auto call = [&](const char* method) {
    return run(dispatch_rpc(table, kClientVersion, Json(), *st, nullptr, "conn", method));
  };
  auto engine = call("get_active_engine");
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(*engine, Json("gemini"));

  auto status = call("get_web_server_status");
  ASSERT_TRUE(status.ok());
  // Keys come out sorted, which makes comparing the dumped text stable. With no server running,
  // webPort shows the configured port, here 3080 because the setting is 0.
  EXPECT_EQ(status->dump(),
            R"({"addresses":[],"rpcEndpoint":"127.0.0.1:4732","running":false,"webAccessToken":null,"webPort":3080})");

  // A server whose serving task ended on its own is reported stopped from then on.
  auto& web = st->web_service.unsafe_value();
  // A running server's own port wins over the configured one, so the status shows 4100 and not
  // 3080. The last field is the callback that tells whether the serving task has ended.
  web.server = RunningWebServer{4100, {"http://127.0.0.1:4100/"}, "wtok", [] { return false; }};
  status = call("get_web_server_status");
  EXPECT_EQ(status->dump(),
            R"({"addresses":["http://127.0.0.1:4100/"],"rpcEndpoint":"127.0.0.1:4732","running":true,"webAccessToken":"wtok","webPort":4100})");
  web.server->task_finished = [] { return true; };
  // Asking twice checks that the first call, which notices the exit, leaves a state that gives the
  // same answer again: the error stays and the port remains 4100.
  for (int i = 0; i < 2; ++i) {
    status = call("get_web_server_status");
    EXPECT_EQ(status->dump(),
              R"({"addresses":[],"lastError":"web service exited unexpectedly","rpcEndpoint":"127.0.0.1:4732","running":false,"webAccessToken":null,"webPort":4100})");
  }
}

TEST(Emission, AppServerEventKeepsParamsWhole) {
  TempDir dir;
  asio::io_context io;
  auto b = EventBroadcast::create(16);
  auto st = load(dir, EventSender(b));
  emit_app_server_event(*st, "lost", "x", nullptr);  // nobody subscribed: returns normally
  // Subscribing after the first emit means "lost" must not be delivered, so the first line
  // received has to be the one for w1.
  auto sub = b->subscribe(io.get_executor());
  emit_app_server_event(*st, "w1", "thread/compacted", Json::parse(R"({"b":[1,null],"a":{"z":1}})"));
  emit_app_server_event(*st, "w2", "m", nullptr);
  // Both lines can be read without ever running io, so emitting has to queue them for the
  // subscriber before it returns.
  auto l1 = sub->try_recv();
  auto l2 = sub->try_recv();
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(*l1->line,
            R"({"method":"app-server-event","params":{"message":{"method":"thread/compacted","params":{"a":{"z":1},"b":[1,null]}},"workspace_id":"w1"}})");
  EXPECT_EQ(*l2->line,
            R"({"method":"app-server-event","params":{"message":{"method":"m","params":null},"workspace_id":"w2"}})");

  // The returned emitter can be called repeatedly, and consume() on the moved object sends one
  // more event in the same form.
  auto emit = emit_cli_installer_event(*st);
  emit(Json{{"phase", "started"}});
  std::move(emit).consume(Json{{"phase", "finished"}});
  EXPECT_EQ(*sub->try_recv()->line, R"({"method":"cli-installer-event","params":{"phase":"started"}})");
  EXPECT_EQ(*sub->try_recv()->line, R"({"method":"cli-installer-event","params":{"phase":"finished"}})");
}

TEST(Dispatch, FrameRules) {
  TempDir dir;
  auto st = load(dir);
  MethodTable table;
  // The unreachable co_return is what makes this lambda a coroutine. Without it the throw would
  // happen in the plain call, before there is anything to await.
  table.add("throws", [](DaemonState&, const Json&) -> awaitable<MethodResult> {
    throw std::runtime_error("boom");
    co_return Json();
  });
  // This handler and "nullish" have identical bodies, so the different replies checked below,
  // {"ok":true} against null, can come only from the method name.
  table.add("switch_engine", [](DaemonState&, const Json&) -> awaitable<MethodResult> { co_return Json(); });
  table.add("nullish", [](DaemonState&, const Json&) -> awaitable<MethodResult> { co_return Json(); });
  table.add("fails", [](DaemonState&, const Json&) -> awaitable<MethodResult> { co_return err("[IO_ERROR] x"); });
  std::string seen_conn;
  table.add_with_context("ctx",
                         [&](DaemonState&, const Json& p, const RequestContext& c) -> awaitable<MethodResult> {
                           seen_conn = std::string(c.connection_id) + "/" + std::string(c.client_version);
                           co_return p;
                         });
  auto call = [&](const char* method, Json params = nullptr) {
    return run(dispatch_rpc(table, kClientVersion, params, *st, nullptr, "c-1", method));
  };
  // "ping" is answered although it was never added to the table, and its params aren't required to
  // be an object.
  EXPECT_EQ(*call("ping", "not an object"), Json::parse(R"({"ok":true})"));
  // Names are matched exactly, with no trimming or case folding, and are echoed unchanged in the
  // error; hence the two spaces in the next expectation.
  EXPECT_EQ(call("Ping").error(), "unknown method: Ping");
  EXPECT_EQ(call(" ping").error(), "unknown method:  ping");
  EXPECT_EQ(call("").error(), "unknown method: ");
  // The exception has to become an error reply inside dispatch; if it escaped, run() would rethrow
  // it and the test would fail.
  EXPECT_EQ(call("throws").error(), "internal error: boom");
  EXPECT_EQ(*call("switch_engine"), Json::parse(R"({"ok":true})"));
  EXPECT_TRUE(call("nullish")->is_null());
  EXPECT_EQ(call("fails").error(), "[IO_ERROR] x");
  EXPECT_EQ(*call("ctx", Json{{"a", 1}}), Json::parse(R"({"a":1})"));
  // The version half comes from kClientVersion passed to dispatch, so changing that constant means
  // updating this text.
  EXPECT_EQ(seen_conn, "c-1/daemon-0.3.0");
}

TEST(Dispatch, OkWithoutValueList) {
  EXPECT_TRUE(answers_ok_without_value("remove_workspace"));
  EXPECT_TRUE(answers_ok_without_value("write_external_spec_file"));
  EXPECT_TRUE(answers_ok_without_value("checkout_git_branch"));
  EXPECT_FALSE(answers_ok_without_value("list_workspaces"));
  // "ping" is not on the list even though its reply is also {"ok":true}.
  EXPECT_FALSE(answers_ok_without_value("ping"));
}

// A successful Status carries no value, so it becomes {"ok":true}; a failed one keeps its error
// text unchanged.
TEST(Replies, Helpers) {
  EXPECT_EQ(*from_status(Status{}), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(from_status(Status{err("no")}).error(), "no");
}

}  // namespace
}  // namespace velto::daemon
