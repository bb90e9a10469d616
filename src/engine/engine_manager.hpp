#pragma once
// The engine framework's share of the daemon state: the engine configurations
// copied from the settings before each engine command, the last detected
// status of each engine, the engine last chosen with switch_engine, and the
// Claude, Gemini and OpenCode sessions by workspace id (created on first use,
// kept until their workspace is removed or the daemon ends). Every part has its
// own lock.
//
// Lock order: `configs_lock` before the Claude manager's `config_lock`; the
// Claude `sessions_lock` before its `config_lock`. Runtime thread only.

#include "common/async.hpp"
#include "engine/engine_config.hpp"
#include "engine/engine_status.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velto::engine {

struct ClaudeSession;
struct WarmClaudeChild;
struct GeminiSession;
struct OpenCodeSession;

class ClaudeSessionManager {
 public:
  // The configuration every Claude session receives a copy of (an existing
  // one each time it is looked up for a command).
  AsyncRwLock config_lock;
  EngineConfig config;
  AsyncMutex sessions_lock;
  std::map<std::string, std::shared_ptr<ClaudeSession>> sessions;

  awaitable<std::shared_ptr<ClaudeSession>> get_claude_session(const std::string& workspace_id);
  // Ends every warm child started for or resuming `session_id` and forgets
  // that id wherever it is a session's current Claude session id.
  awaitable<void> discard_prewarm_for_session(const std::string& session_id);
  // Gives every session the manager's configuration at once and ends, in
  // every workspace, the warm children that were started from another
  // configuration or another environment than `environment`; returns once
  // they have exited.
  awaitable<void> end_stale_warm_children(const std::map<std::string, std::string>& environment);
};

// Whether a warm child was started as one would be now: with the session's
// current configuration (its program), in the daemon's environment
// `environment` (platform::child_environment()), in the session's folder.
bool warm_child_is_current(const ClaudeSession& session, const WarmClaudeChild& warm,
                           const std::map<std::string, std::string>& environment);

// Ends the warm child of one Claude session, if it has one, and waits for its
// exit.
awaitable<void> end_warm_claude_child(ClaudeSession& session);

// The Claude, Gemini and OpenCode sessions of one workspace (each may be none).
struct WorkspaceEngineSessions {
  std::shared_ptr<ClaudeSession> claude;
  std::shared_ptr<GeminiSession> gemini;
  std::shared_ptr<OpenCodeSession> opencode;
};

class EngineManager {
 public:
  explicit EngineManager(EngineType initial_active = EngineType::Claude);

  std::shared_ptr<ClaudeSessionManager> claude_manager = std::make_shared<ClaudeSessionManager>();
  AsyncRwLock active_lock;
  EngineType active_engine;
  AsyncRwLock status_lock;
  std::map<EngineType, EngineStatus> status_cache;
  AsyncMutex opencode_lock;
  std::map<std::string, std::shared_ptr<OpenCodeSession>> opencode_sessions;
  AsyncMutex gemini_lock;
  std::map<std::string, std::shared_ptr<GeminiSession>> gemini_sessions;
  AsyncRwLock configs_lock;
  std::map<EngineType, EngineConfig> engine_configs;

  awaitable<std::optional<EngineConfig>> get_engine_config(EngineType e);
  awaitable<void> set_engine_config(EngineType e, EngineConfig config);
  awaitable<std::optional<EngineStatus>> get_cached_engine_status(EngineType e);
  awaitable<void> set_active_engine(EngineType e);
  awaitable<EngineType> get_manager_active_engine();

  // An existing session takes `folder`, its workspace's folder as the command
  // found it, for its next turns.
  awaitable<std::shared_ptr<ClaudeSession>> get_or_create_claude_session(const std::string& workspace_id,
                                                                         const std::filesystem::path& folder);
  awaitable<std::shared_ptr<ClaudeSession>> get_claude_session(const std::string& workspace_id);
  awaitable<std::shared_ptr<GeminiSession>> get_or_create_gemini_session(const std::string& workspace_id,
                                                                         const std::filesystem::path& folder);
  awaitable<std::shared_ptr<GeminiSession>> get_gemini_session(const std::string& workspace_id);
  awaitable<std::shared_ptr<OpenCodeSession>> get_or_create_opencode_session(const std::string& workspace_id,
                                                                             const std::filesystem::path& folder);
  awaitable<std::shared_ptr<OpenCodeSession>> get_opencode_session(const std::string& workspace_id);
  awaitable<void> discard_prewarm_for_session(const std::string& session_id);

  // The workspace's folder moved: its sessions run their next turns in
  // `folder`, and its warm Claude child (started in the former folder) ends.
  awaitable<void> move_workspace_sessions(const std::string& workspace_id, const std::filesystem::path& folder);
  // Takes the workspace's sessions out of the registries (a later command
  // would start new ones).
  awaitable<WorkspaceEngineSessions> take_workspace_sessions(const std::string& workspace_id);
};

std::shared_ptr<EngineManager> new_engine_manager(EngineType initial_active = EngineType::Claude);

}  // namespace velto::engine
