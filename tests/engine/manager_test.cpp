// The engine manager: configurations, session registries and the discarding
// of warm Claude children.
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace velto::engine {
namespace {

using namespace std::chrono_literals;

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T mgr_run(asio::io_context& io, awaitable<T> op) {
  // An optional, so that T needs no default constructor; the coroutine fills it in.
  std::optional<T> out;
  auto wrap = [](awaitable<T> o, std::optional<T>* dst) -> awaitable<void> { dst->emplace(co_await std::move(o)); };
  asio::co_spawn(io, wrap(std::move(op), &out), asio::detached);
  // A finished run leaves the context stopped, and a second run would return at once. Without the
  // restart, `out` would still be empty when it is read.
  io.restart();
  io.run();
  // Requires that `op` has completed: it must not wait for anything the same context does not
  // deliver.
  return std::move(*out);
}
// The same for a coroutine without a result. An exception would be dropped by `detached`, so
// callers check the effects instead.
void mgr_run_void(asio::io_context& io, awaitable<void> op) {
  asio::co_spawn(io, std::move(op), asio::detached);
  io.restart();
  io.run();
}

TEST(EngineManager, ConfigurationsAndRegistries) {
  asio::io_context io;
  EngineManager m;
  EXPECT_EQ(m.active_engine, EngineType::Claude);
  EXPECT_FALSE(mgr_run(io, m.get_engine_config(EngineType::Claude)));

  // A session made before any configuration keeps three absent texts.
  auto early = mgr_run(io, m.get_or_create_claude_session("ws-a", "/a"));
  EXPECT_EQ(early->config, EngineConfig{});

  EngineConfig v1;
  v1.executable_path = "/opt/claude-1";
  mgr_run_void(io, m.set_engine_config(EngineType::Claude, v1));
  EXPECT_EQ(mgr_run(io, m.get_engine_config(EngineType::Claude)), v1);
  // The Claude manager holds a copy of its own, which new Claude sessions start from.
  EXPECT_EQ(m.claude_manager->config, v1);
  // Configurations are kept by engine: setting Claude's leaves Gemini's absent.
  EXPECT_FALSE(mgr_run(io, m.get_engine_config(EngineType::Gemini)));

  auto b = mgr_run(io, m.get_or_create_claude_session("ws-b", "/b"));
  EngineConfig v2;
  v2.executable_path = "/opt/claude-2";
  mgr_run_void(io, m.set_engine_config(EngineType::Claude, v2));
  // An existing session takes the configuration and the folder of the moment
  // it is looked up (a renamed worktree's folder moved).
  EXPECT_EQ(b->config, v1);
  // The same session object comes back, so whoever already holds it sees the new configuration and
  // folder as well.
  EXPECT_EQ(mgr_run(io, m.get_or_create_claude_session("ws-b", "/elsewhere")), b);
  EXPECT_EQ(b->config, v2);
  EXPECT_EQ(b->workspace_path, "/elsewhere");
  // Workspace ids are compared with case, so this makes another session.
  auto upper = mgr_run(io, m.get_or_create_claude_session("WS-B", "/b"));
  EXPECT_NE(upper, b);
  EXPECT_EQ(upper->config, v2);

  // A plain lookup creates nothing: the registry still holds just ws-a, ws-b and WS-B.
  EXPECT_FALSE(mgr_run(io, m.get_claude_session("never")));
  EXPECT_EQ(m.claude_manager->sessions.size(), 3u);

  EXPECT_FALSE(mgr_run(io, m.get_gemini_session("ws-a")));
  auto g = mgr_run(io, m.get_or_create_gemini_session("ws-a", "/a"));
  EXPECT_EQ(mgr_run(io, m.get_gemini_session("ws-a")), g);
  EXPECT_EQ(mgr_run(io, m.get_or_create_gemini_session("ws-a", "/a")), g);
  EXPECT_FALSE(g->config);
  auto o = mgr_run(io, m.get_or_create_opencode_session("ws-a", "/a"));
  EXPECT_EQ(mgr_run(io, m.get_opencode_session("ws-a")), o);
  // Gemini and OpenCode sessions also keep their identity and take the new folder on lookup.
  EXPECT_EQ(mgr_run(io, m.get_or_create_gemini_session("ws-a", "/a2")), g);
  EXPECT_EQ(mgr_run(io, m.get_or_create_opencode_session("ws-a", "/a2")), o);
  EXPECT_EQ(g->workspace_path, "/a2");
  EXPECT_EQ(o->workspace_path, "/a2");
  // Changes the folder in all three registries at once, without a lookup through each engine.
  mgr_run_void(io, m.move_workspace_sessions("ws-a", "/a3"));
  EXPECT_EQ(early->workspace_path, "/a3");
  EXPECT_EQ(g->workspace_path, "/a3");
  EXPECT_EQ(o->workspace_path, "/a3");

  // A removed workspace's sessions leave the registries; others stay.
  auto taken = mgr_run(io, m.take_workspace_sessions("ws-a"));
  EXPECT_EQ(taken.claude, early);
  EXPECT_EQ(taken.gemini, g);
  EXPECT_EQ(taken.opencode, o);
  EXPECT_FALSE(mgr_run(io, m.get_claude_session("ws-a")));
  EXPECT_FALSE(mgr_run(io, m.get_gemini_session("ws-a")));
  EXPECT_FALSE(mgr_run(io, m.get_opencode_session("ws-a")));
  EXPECT_EQ(mgr_run(io, m.get_claude_session("ws-b")), b);

  mgr_run_void(io, m.set_active_engine(EngineType::Gemini));
  EXPECT_EQ(mgr_run(io, m.get_manager_active_engine()), EngineType::Gemini);
}

TEST(EngineManager, DiscardingASessionEndsItsWarmChildrenAndForgetsTheId) {
  asio::io_context io;
  EngineManager m;
  auto a = mgr_run(io, m.get_or_create_claude_session("ws-a", "/a"));
  auto b = mgr_run(io, m.get_or_create_claude_session("ws-b", "/b"));
  auto c = mgr_run(io, m.get_or_create_claude_session("ws-c", "/c"));

  // Starts a real process that would run for 60 seconds, so its early end can only come from the
  // discarding.
  auto spawn_sleeper = [&io] {
    platform::Command cmd{.program = "sleep", .args = {"60"}};
    cmd.stdout_mode = platform::Stdio::null;
    cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child.ok());
    return std::make_unique<platform::Child>(std::move(*child));
  };
  // Workspace a's warm child resumes S; workspace c's belongs to another session.
  a->prewarm_slot.warm = WarmClaudeChild{spawn_sleeper(), PrewarmKey{.resume_session_id = "S"}, "new-id", {}};
  c->prewarm_slot.warm = WarmClaudeChild{spawn_sleeper(), PrewarmKey{}, "other", {}};
  // Read now, because the child object goes away with the slot.
  int a_pid = a->prewarm_slot.warm->child->pid();
  a->claude_session_id = "S";
  // Has the same session id but no warm child, to show that the id is forgotten in either case.
  b->claude_session_id = "S";
  c->claude_session_id = "other";

  // An id that matches nothing must leave every slot and session id alone.
  mgr_run_void(io, m.discard_prewarm_for_session("nothing-matches"));
  EXPECT_TRUE(a->prewarm_slot.warm && c->prewarm_slot.warm);
  EXPECT_EQ(a->claude_session_id, "S");

  // The match is by resumed session, not by workspace: a loses its child and its id, b its id, and
  // c keeps both.
  mgr_run_void(io, m.discard_prewarm_for_session("S"));
  EXPECT_FALSE(a->prewarm_slot.warm);
  EXPECT_TRUE(c->prewarm_slot.warm);
  EXPECT_FALSE(a->claude_session_id);
  EXPECT_FALSE(b->claude_session_id);
  EXPECT_EQ(c->claude_session_id, "other");
  // The process may take a moment to disappear, so the check polls for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::process_alive(a_pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_alive(a_pid));

  // This sleeper was spared on purpose and has to be ended here.
  ASSERT_TRUE(c->prewarm_slot.warm->child->kill_tree().ok());
}

// A change of the program or of the environment ends, at once and in every
// workspace, the warm children started before it; one already started from
// the new settings stays. A moved folder ends its workspace's warm child.
TEST(EngineManager, StaleWarmChildrenEndInEveryWorkspaceAtOnce) {
  asio::io_context io;
  EngineManager m;
  EngineConfig v1, v2;
  v1.executable_path = "/opt/claude-1";
  v2.executable_path = "/opt/claude-2";
  // The two environments differ in one proxy variable, which is enough to make a warm child stale.
  const platform::EnvMap env{{"PATH", "/bin"}}, proxied{{"PATH", "/bin"}, {"HTTPS_PROXY", "http://p:1"}};
  mgr_run_void(io, m.set_engine_config(EngineType::Claude, v1));
  std::map<std::string, std::shared_ptr<ClaudeSession>> s;
  for (const char* id : {"a", "b", "c", "d"}) s[id] = mgr_run(io, m.get_or_create_claude_session(id, std::string("/") + id));
  // Starts a sleeper and records the configuration, environment and folder it counts as started
  // with. Staleness is judged from these, not from the process itself.
  auto warm = [&](const std::string& id, const EngineConfig& config, const platform::EnvMap& environment) {
    platform::Command cmd{.program = "sleep", .args = {"60"}};
    cmd.stdout_mode = platform::Stdio::null;
    cmd.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(child.ok());
    // Taken before the child is moved into the slot.
    const int pid = child->pid();
    s[id]->prewarm_slot.warm = WarmClaudeChild{std::make_unique<platform::Child>(std::move(*child)), PrewarmKey{}, id,
                                               {}, config, environment, s[id]->workspace_path};
    return pid;
  };
  // Against v2 and env, a and b have the old program and d the right program but another
  // environment. Only c matches in both.
  const int a = warm("a", v1, env), b = warm("b", v1, env), c = warm("c", v2, env), d = warm("d", v2, proxied);

  mgr_run_void(io, m.set_engine_config(EngineType::Claude, v2));
  // Is given the environment of the moment and compares it, with the configuration just set,
  // against each warm child.
  mgr_run_void(io, m.claude_manager->end_stale_warm_children(env));
  EXPECT_FALSE(platform::process_alive(a));  // waited for
  EXPECT_FALSE(platform::process_alive(b));
  EXPECT_FALSE(platform::process_alive(d));
  EXPECT_FALSE(s["a"]->prewarm_slot.warm || s["b"]->prewarm_slot.warm || s["d"]->prewarm_slot.warm);
  ASSERT_TRUE(s["c"]->prewarm_slot.warm);
  EXPECT_TRUE(platform::process_alive(c));
  // No session was looked up again, yet all have v2, so the next child of each starts from the new
  // settings.
  for (auto& [id, session] : s) EXPECT_EQ(session->config, v2) << id;

  // Program and environment of c are still current, so the changed folder alone ends its child.
  // After this none of the four sleepers is left.
  mgr_run_void(io, m.move_workspace_sessions("c", "/c-renamed"));
  EXPECT_FALSE(s["c"]->prewarm_slot.warm);
  EXPECT_FALSE(platform::process_alive(c));
  EXPECT_EQ(s["c"]->workspace_path, "/c-renamed");
}

}  // namespace
}  // namespace velto::engine
