#pragma once
// The engine sessions the manager keeps per workspace: the parts every engine
// shares (workspace, configuration, event channel) and the Claude session's
// pre-warm slot and current Claude session id. The turn code of each engine
// adds what its turns need.

#include "common/async.hpp"
#include "engine/engine_config.hpp"
#include "engine/event_channel.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velto::engine {

// The identity of a warm Claude child: a turn may take it only when its own
// key is equal.
struct PrewarmKey {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string permission_class;
  std::optional<bool> disable_thinking;
  std::optional<std::string> additional_directory;
  std::optional<std::string> resume_session_id;
  bool include_hook_events = false;
  bool operator==(const PrewarmKey&) const = default;
};

struct WarmClaudeChild {
  std::unique_ptr<platform::Child> child;
  PrewarmKey key;
  std::string session_id;
  std::chrono::steady_clock::time_point created_at{};
};

// A blocking lock over at most one warm child. `poisoned` marks a holder that
// failed while holding it; such a slot is left alone.
struct PrewarmSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<WarmClaudeChild> warm;
};

struct ClaudeSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  EngineConfig config;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
  PrewarmSlot prewarm_slot;
  // The Claude command line's own session id of the conversation, once known.
  AsyncRwLock session_id_lock;
  std::optional<std::string> claude_session_id;
  std::atomic<bool> disposed{false};
  std::atomic<bool> interrupted{false};
};

struct GeminiSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  std::optional<EngineConfig> config;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
};

struct OpenCodeSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  std::optional<EngineConfig> config;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
};

std::shared_ptr<ClaudeSession> new_claude_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                  EngineConfig config);
std::shared_ptr<GeminiSession> new_gemini_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                  std::optional<EngineConfig> config);
std::shared_ptr<OpenCodeSession> new_opencode_session(std::string workspace_id, std::filesystem::path workspace_path,
                                                      std::optional<EngineConfig> config);

awaitable<std::optional<std::string>> get_claude_session_id(ClaudeSession& session);
awaitable<void> set_claude_session_id(ClaudeSession& session, std::optional<std::string> id);

}  // namespace velto::engine
