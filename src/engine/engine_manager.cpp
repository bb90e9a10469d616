/*
 * Keeps the registries of Claude, Gemini and OpenCode sessions by workspace id, together with
 * engine configurations, cached statuses and the active engine. Callers fetch or create a session,
 * move it to another folder, or take it out of its registry; sessions are shared pointers, so one
 * in use outlives its removal. A Claude session can also hold a warm child, which the coroutines
 * here take out of its slot under a mutex and end outside it. Where registry and configuration
 * locks nest, the configuration lock is taken second, an order new code must keep to avoid
 * deadlock.
 */
#include "engine/engine_manager.hpp"

#include "engine/engine_sessions.hpp"

#include "platform/environment.hpp"

#include <cstdio>
#include <vector>

namespace velto::engine {

std::shared_ptr<ClaudeSession> new_claude_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                  EngineConfig config) {
  auto s = std::make_shared<ClaudeSession>();
  s->workspace_id = std::move(workspace_id);
  s->workspace_path = std::move(workspace_path);
  s->config = std::move(config);
  return s;
}

std::shared_ptr<GeminiSession> new_gemini_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                  std::optional<EngineConfig> config) {
  auto s = std::make_shared<GeminiSession>();
  s->workspace_id = std::move(workspace_id);
  s->workspace_path = std::move(workspace_path);
  s->config = std::move(config);
  return s;
}

std::shared_ptr<OpenCodeSession> new_opencode_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                      std::optional<EngineConfig> config) {
  auto s = std::make_shared<OpenCodeSession>();
  s->workspace_id = std::move(workspace_id);
  s->workspace_path = std::move(workspace_path);
  s->config = std::move(config);
  return s;
}

awaitable<std::optional<std::string>> get_claude_session_id(ClaudeSession& session) {
  auto g = co_await session.session_id_lock.read();
  // co_return copies the id before the guard is released, so the caller gets its own value and no
  // later write can change it.
  co_return session.claude_session_id;
}

awaitable<void> set_claude_session_id(ClaudeSession& session, std::optional<std::string> id) {
  auto g = co_await session.session_id_lock.write();
  session.claude_session_id = std::move(id);
}

// A destructor cannot co_await the lock, so it only asks whether somebody holds it. With the lock
// free and no other reference left, the table can be read without taking it.
ClaudeSession::~ClaudeSession() {
  // Nothing waits on the runtime any more when the last reference goes: end
  // every child still registered, and a warm one, without waiting.
  if (processes_lock.locked()) return;
  for (auto& [turn, child] : active_processes) {
    // A finished child is skipped because its pid may by now belong to another process.
    if (child && !child->exited()) (void)platform::end_process_group(child->pid());
  }
  std::lock_guard<std::mutex> g(prewarm_slot.mutex);
  if (prewarm_slot.warm && prewarm_slot.warm->child && !prewarm_slot.warm->child->exited())
    (void)platform::end_process_group(prewarm_slot.warm->child->pid());
}

OpenCodeSession::~OpenCodeSession() {
  // Nothing waits on the runtime any more when the last reference goes. A turn
  // that holds the table is itself still running and ends its own child.
  if (processes_lock.locked()) {
    std::fprintf(stderr,
                 "[opencode] dropping session workspace=%s while active_processes is locked; child cleanup fallback "
                 "skipped\n",
                 workspace_id.c_str());
    return;
  }
  for (auto& [turn, entry] : active_processes) {
    if (!entry.child || entry.child->exited()) continue;
    int pid = entry.child->pid();
    auto ended = platform::end_process_group(pid);
    if (ended)
      std::fprintf(stderr, "[opencode] drop fallback started child kill workspace=%s turn=%s pid=Some(%d)\n",
                   workspace_id.c_str(), turn.c_str(), pid);
    else
      std::fprintf(stderr, "[opencode] drop fallback failed to kill child workspace=%s turn=%s pid=Some(%d): %s\n",
                   workspace_id.c_str(), turn.c_str(), pid, ended.error().c_str());
  }
  // Dropping the entries comes last, since the loop reads each child's pid from them.
  active_processes.clear();
}

GeminiSession::~GeminiSession() {
  // A turn that is ending holds the lock; its child is its own business then.
  if (processes_lock.locked()) return;
  for (auto& [turn, entry] : active_turns) {
    if (entry.child && !entry.child->exited()) (void)platform::end_process_group(entry.child->pid());
  }
}

// ---------------------------------------------------------------- Claude registry

awaitable<std::shared_ptr<ClaudeSession>> ClaudeSessionManager::get_claude_session(const std::string& workspace_id) {
  auto g = co_await sessions_lock.lock();
  auto it = sessions.find(workspace_id);
  co_return it == sessions.end() ? nullptr : it->second;
}

awaitable<void> ClaudeSessionManager::discard_prewarm_for_session(const std::string& session_id) {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  {
    // Copies the pointers and lets the registry go, so that other workspaces can be looked up
    // while the loop below waits on each session's own lock.
    auto g = co_await sessions_lock.lock();
    for (auto& [id, s] : sessions) all.push_back(s);
  }
  for (auto& s : all) {
    std::unique_ptr<platform::Child> discarded;
    {
      // This is a std::mutex, so its block holds no co_await: a coroutine suspended here would
      // keep it locked and might resume on another thread, which may not unlock it.
      std::lock_guard<std::mutex> slot_guard(s->prewarm_slot.mutex);
      auto& warm = s->prewarm_slot.warm;
      // Either id matches: with session id A and resume key B, a call for A or for B discards the
      // child.
      if (!s->prewarm_slot.poisoned && warm &&
          (warm->session_id == session_id || warm->key.resume_session_id == session_id)) {
        discarded = std::move(warm->child);
        warm.reset();
      }
    }
    // Ask for the end without waiting for it; a failure is ignored.
    if (discarded && !discarded->exited()) (void)discarded->kill();
    discarded.reset();
    {
      auto g = co_await s->session_id_lock.write();
      // Compared and cleared under one write lock, so a different id that was set in the meantime
      // survives.
      if (s->claude_session_id == session_id) s->claude_session_id.reset();
    }
  }
}

namespace {

// Takes the session's warm child out of its slot (none when the slot is empty
// or poisoned), when `stale` says so of it.
template <class Stale>
std::unique_ptr<platform::Child> em_take_warm_child(ClaudeSession& s, Stale stale) {
  // `stale` runs with the slot mutex held, so it must not lock that mutex itself; std::mutex is
  // not recursive.
  std::lock_guard<std::mutex> slot_guard(s.prewarm_slot.mutex);
  auto& warm = s.prewarm_slot.warm;
  if (s.prewarm_slot.poisoned || !warm || !stale(*warm)) return nullptr;
  // The child is moved out before the reset, which would otherwise destroy it with its record. The
  // slot is then empty, and a second caller gets null.
  auto child = std::move(warm->child);
  warm.reset();
  return child;
}

// Ends a warm child's group and waits for its exit.
awaitable<void> em_end_warm_child(std::unique_ptr<platform::Child> child) {
  // Null is accepted, so callers can pass on whatever em_take_warm_child returned. The child
  // belongs to this coroutine's frame and is destroyed only after the wait below has ended.
  if (!child || child->exited()) co_return;
  auto ended = co_await child->kill_tree_async();
  if (!ended) std::fprintf(stderr, "[claude] failed to end a warm child pid=%d: %s\n", child->pid(), ended.error().c_str());
  (void)co_await child->wait();
}

}  // namespace

bool warm_child_is_current(const ClaudeSession& session, const WarmClaudeChild& warm,
                           const platform::EnvMap& environment) {
  // A running child keeps what it was started with, so one changed environment variable is enough
  // to make it stale even when config and folder still match.
  return warm.config == session.config && warm.environment == environment && warm.folder == session.workspace_path;
}

awaitable<void> end_warm_claude_child(ClaudeSession& session) {
  auto any = [](const WarmClaudeChild&) { return true; };
  co_await em_end_warm_child(em_take_warm_child(session, any));
}

awaitable<void> ClaudeSessionManager::end_stale_warm_children(const platform::EnvMap& environment) {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  EngineConfig current;
  {
    auto g = co_await sessions_lock.lock();
    auto cg = co_await config_lock.read();
    current = config;
    for (auto& [id, s] : sessions) {
      // Must come before the staleness test: warm_child_is_current compares with session.config,
      // so with the former value still there, a child started from the former config would pass as
      // current.
      s->config = current;
      all.push_back(s);
    }
  }
  // Stale children are all taken before the first one is ended. The taking loop has no co_await,
  // so once the waits below begin, none of these children can be picked up from its slot any more.
  std::vector<std::unique_ptr<platform::Child>> stale;
  for (auto& s : all) {
    auto former = [&](const WarmClaudeChild& w) { return !warm_child_is_current(*s, w, environment); };
    if (auto child = em_take_warm_child(*s, former)) stale.push_back(std::move(child));
  }
  for (auto& child : stale) co_await em_end_warm_child(std::move(child));
}

// ---------------------------------------------------------------- manager

EngineManager::EngineManager(EngineType initial_active) : active_engine(initial_active) {}

std::shared_ptr<EngineManager> new_engine_manager(EngineType initial_active) {
  return std::make_shared<EngineManager>(initial_active);
}

awaitable<std::optional<EngineConfig>> EngineManager::get_engine_config(EngineType e) {
  auto g = co_await configs_lock.read();
  auto it = engine_configs.find(e);
  if (it == engine_configs.end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<void> EngineManager::set_engine_config(EngineType e, EngineConfig config) {
  // Held to the end of the call. A detect_engine_status that is probing holds this lock for
  // reading, so the write waits until its status is stored.
  auto g = co_await configs_lock.write();
  if (e == EngineType::Claude) {
    auto cg = co_await claude_manager->config_lock.write();
    // Claude's config is kept twice: its sessions are given this one, while status probes read the
    // table below. This has to be a copy, since the table entry then moves from `config`.
    claude_manager->config = config;
  }
  engine_configs[e] = std::move(config);
}

awaitable<std::optional<EngineStatus>> EngineManager::get_cached_engine_status(EngineType e) {
  auto g = co_await status_lock.read();
  auto it = status_cache.find(e);
  if (it == status_cache.end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<void> EngineManager::set_active_engine(EngineType e) {
  auto g = co_await active_lock.write();
  active_engine = e;
}

awaitable<EngineType> EngineManager::get_manager_active_engine() {
  auto g = co_await active_lock.read();
  co_return active_engine;
}

awaitable<std::shared_ptr<ClaudeSession>> EngineManager::get_or_create_claude_session(
    const std::string& workspace_id, const std::filesystem::path& folder) {
  auto& cm = *claude_manager;
  // Held until the new session is registered, so two callers with the same new id get the same
  // session, unlike in the Gemini and OpenCode forms below.
  auto g = co_await cm.sessions_lock.lock();
  if (auto it = cm.sessions.find(workspace_id); it != cm.sessions.end()) {
    // A session follows the settings and its workspace's folder: a changed
    // program or a moved folder counts from its next turn.
    auto cg = co_await cm.config_lock.read();
    it->second->config = cm.config;
    it->second->workspace_path = folder;
    co_return it->second;
  }
  EngineConfig config;
  {
    auto cg = co_await cm.config_lock.read();
    config = cm.config;
  }
  auto session = new_claude_session(workspace_id, folder, std::move(config));
  cm.sessions[workspace_id] = session;
  co_return session;
}

awaitable<std::shared_ptr<ClaudeSession>> EngineManager::get_claude_session(const std::string& workspace_id) {
  co_return co_await claude_manager->get_claude_session(workspace_id);
}

awaitable<void> EngineManager::discard_prewarm_for_session(const std::string& session_id) {
  co_await claude_manager->discard_prewarm_for_session(session_id);
}

// Gemini and OpenCode release the registry lock while the session is built,
// so two callers that miss the same id at once each build one; the later
// registration wins and each caller goes on with its own.
awaitable<std::shared_ptr<GeminiSession>> EngineManager::get_or_create_gemini_session(
    const std::string& workspace_id, const std::filesystem::path& folder) {
  {
    auto g = co_await gemini_lock.lock();
    if (auto it = gemini_sessions.find(workspace_id); it != gemini_sessions.end()) {
      // Only the folder follows here; the config stays as it is in the session, whereas the Claude
      // form renews both.
      it->second->workspace_path = folder;
      co_return it->second;
    }
  }
  auto config = co_await get_engine_config(EngineType::Gemini);
  auto session = new_gemini_session(workspace_id, folder, std::move(config));
  auto g = co_await gemini_lock.lock();
  gemini_sessions[workspace_id] = session;
  co_return session;
}

awaitable<std::shared_ptr<GeminiSession>> EngineManager::get_gemini_session(const std::string& workspace_id) {
  auto g = co_await gemini_lock.lock();
  auto it = gemini_sessions.find(workspace_id);
  co_return it == gemini_sessions.end() ? nullptr : it->second;
}

awaitable<std::shared_ptr<OpenCodeSession>> EngineManager::get_or_create_opencode_session(
    const std::string& workspace_id, const std::filesystem::path& folder) {
  {
    auto g = co_await opencode_lock.lock();
    if (auto it = opencode_sessions.find(workspace_id); it != opencode_sessions.end()) {
      it->second->workspace_path = folder;
      co_return it->second;
    }
  }
  auto config = co_await get_engine_config(EngineType::OpenCode);
  auto session = new_opencode_session(workspace_id, folder, std::move(config));
  auto g = co_await opencode_lock.lock();
  opencode_sessions[workspace_id] = session;
  co_return session;
}

awaitable<std::shared_ptr<OpenCodeSession>> EngineManager::get_opencode_session(const std::string& workspace_id) {
  auto g = co_await opencode_lock.lock();
  auto it = opencode_sessions.find(workspace_id);
  co_return it == opencode_sessions.end() ? nullptr : it->second;
}

awaitable<void> EngineManager::move_workspace_sessions(const std::string& workspace_id,
                                                      const std::filesystem::path& folder) {
  // These are lookups only: a workspace without a session gets none here, and a later one is built
  // with the folder its caller passes.
  if (auto claude = co_await claude_manager->get_claude_session(workspace_id)) {
    claude->workspace_path = folder;
    // A child warmed in the former folder would fail warm_child_is_current. This waits for its
    // exit, and only then do the Gemini and OpenCode sessions get the new folder.
    co_await end_warm_claude_child(*claude);
  }
  if (auto gemini = co_await get_gemini_session(workspace_id)) gemini->workspace_path = folder;
  if (auto opencode = co_await get_opencode_session(workspace_id)) opencode->workspace_path = folder;
}

awaitable<WorkspaceEngineSessions> EngineManager::take_workspace_sessions(const std::string& workspace_id) {
  // Each registry is locked on its own, so the three removals are not one step: another caller may
  // still find the OpenCode session after the Claude one is gone.
  WorkspaceEngineSessions taken;
  {
    auto g = co_await claude_manager->sessions_lock.lock();
    if (auto it = claude_manager->sessions.find(workspace_id); it != claude_manager->sessions.end()) {
      // Moves the pointer out before erase destroys the map entry. The session therefore does not
      // end under the registry lock; its destructor runs when the last holder lets go.
      taken.claude = std::move(it->second);
      claude_manager->sessions.erase(it);
    }
  }
  {
    auto g = co_await gemini_lock.lock();
    if (auto it = gemini_sessions.find(workspace_id); it != gemini_sessions.end()) {
      taken.gemini = std::move(it->second);
      gemini_sessions.erase(it);
    }
  }
  {
    auto g = co_await opencode_lock.lock();
    if (auto it = opencode_sessions.find(workspace_id); it != opencode_sessions.end()) {
      taken.opencode = std::move(it->second);
      opencode_sessions.erase(it);
    }
  }
  co_return taken;
}

}  // namespace velto::engine
