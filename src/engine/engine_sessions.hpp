#pragma once
// The engine sessions the manager keeps per workspace: the parts every engine
// shares (workspace, configuration, event channel) and the Claude session's
// pre-warm slot and current Claude session id. The turn code of each engine
// adds what its turns need.

#include "common/async.hpp"
#include "common/growing_text.hpp"
#include "engine/engine_config.hpp"
#include "engine/event_channel.hpp"
#include "engine/output_limits.hpp"
#include "engine/turn_line.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  std::vector<std::string> allowed_tools;  // the remembered approvals it was started with
  std::vector<std::string> granted_dirs;   // the folders those approvals added
  bool operator==(const PrewarmKey&) const = default;
};

struct WarmClaudeChild {
  std::unique_ptr<platform::Child> child;
  PrewarmKey key;
  std::string session_id;
  std::chrono::steady_clock::time_point created_at{};
  // What it was started from besides its key: the session's configuration
  // (the program), the daemon's environment then (the proxy settings) and the
  // workspace's folder. A warm child whose start no longer matches the
  // session's is never used.
  EngineConfig config;
  platform::EnvMap environment;
  std::filesystem::path folder;
};

// A blocking lock over at most one warm child. `poisoned` marks a holder that
// failed while holding it; such a slot is left alone.
struct PrewarmSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<WarmClaudeChild> warm;
};

// One started tool call of a Claude turn, in start order.
struct ClaudeToolCallRecord {
  std::string turn_id;
  std::string tool_use_id;
  std::string tool_name;
  std::optional<std::string> input_text;  // the input as compact JSON text
};

// The text of one Claude turn, kept once: the answer is every text the turn
// sent, in order; the text streamed since the last complete message (which the
// next complete message, one content block, is compared with) is always its
// end, from `streamed_from`.
// The answer keeps at most kTurnAnswerCap bytes; the streamed stretch (from
// `streamed_from`) counts the bytes streamed past that cap in `left_out`.
struct ClaudeTurnText {
  std::string answer;
  size_t streamed_from = 0;
  size_t left_out = 0;
  std::string_view kept_streamed() const { return std::string_view(answer).substr(streamed_from); }
  size_t streamed_size() const { return answer.size() - streamed_from + left_out; }
  // A new streamed stretch begins at the end of the answer.
  void start_stretch() {
    streamed_from = answer.size();
    left_out = 0;
  }
  // The first `n` bytes of the stretch belong to a complete message: the
  // stretch goes on after them.
  void take_from_stretch(size_t n) {
    const size_t kept = answer.size() - streamed_from;
    if (n <= kept) {
      streamed_from += n;
      return;
    }
    streamed_from = answer.size();
    left_out -= std::min(left_out, n - kept);
  }
  void append(std::string_view text) {
    const size_t before = answer.size();
    if (!append_capped(answer, text, kTurnAnswerCap)) left_out += text.size() - (answer.size() - before);
  }
};

// One approved call that only the child's permission hook lets through: a
// shell call by its tool and exact command, a file tool by its tool and the
// exact absolute path it names.
// `update_key`, when not empty: the hook runs the call with that key of its
// input made `update_value` (a path through a link to a place outside the
// workspace made the real path approved, which `claude` then checks as such).
struct HookedCall {
  std::string tool;
  std::string subject;
  std::string update_key = {};
  std::string update_value = {};
  bool operator==(const HookedCall&) const = default;
};

// What lets approved calls run: permission rules ("--allowedTools") and
// folders outside the workspace ("--add-dir").
struct ClaudeGrants {
  std::vector<std::string> rules;
  std::vector<std::string> dirs;
  // Calls that run only through the child's permission hook (no rule can
  // name them alone): each exactly as approved.
  std::vector<HookedCall> hooked;
  void add(const ClaudeGrants& more) {
    for (const auto& r : more.rules)
      if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
    for (const auto& c : more.hooked)
      if (std::find(hooked.begin(), hooked.end(), c) == hooked.end()) hooked.push_back(c);
    for (const auto& d : more.dirs)
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
};

// The bookkeeping that the stream conversion and the turns of one Claude
// session share. Runtime thread only; each table is touched for one lookup,
// insertion or removal at a time and never across an await.
struct ClaudeTurnTables {
  std::map<std::string, std::string> tool_names;            // tool-use id -> name
  std::map<std::string, std::string> partial_inputs;        // tool-use id -> partial JSON text
  std::map<std::string, nlohmann::json> tool_inputs;        // tool-use id -> input
  std::map<std::pair<std::string, int64_t>, std::string> tool_blocks;  // (turn, block index) -> tool-use id
  std::vector<ClaudeToolCallRecord> tool_calls;
  std::map<std::string, ClaudeTurnText> turn_text;          // turn id -> its answer and streamed text
  std::map<std::string, ClaudeTurnText> turn_reasoning;     // turn id -> its reasoning, kept as the answer is
  std::map<std::string, std::string> pending_questions;     // request id -> turn id
  std::map<std::string, std::string> pending_file_approvals;  // request id -> turn id
  std::map<std::string, std::string> approval_resolutions;    // turn id -> resolution text
  std::map<std::string, std::function<void()>> approval_waiters;  // turn id -> wakes its approval wait
  // turn id -> what lets the calls approved in it run, every resume of the
  // turn up to its end
  std::map<std::string, ClaudeGrants> approval_grants;
  // turn id -> what of it was approved for the session ("acceptForSession"),
  // kept under the Claude session id once the turn resumes
  std::map<std::string, ClaudeGrants> turn_session_grants;
  // Claude session id -> the calls approved for the rest of that session
  // ("acceptForSession"), in the order they were approved.
  std::map<std::string, ClaudeGrants> session_grants;
  // The allow rules of the workspace's command rules file, as `claude`
  // rules; read again at the start of each turn.
  std::vector<std::string> file_tool_rules;
  // request id -> turn id of the approval requests already answered: a later
  // answer to one of them is refused.
  std::map<std::string, std::string> answered_approvals;
  // turn id -> the calls approved in it (tool name and input): a refusal of
  // one of them again is not asked once more.
  std::map<std::string, std::vector<std::string>> approved_calls;
  // The running turns that have no child registered for a moment: waiting
  // for an approval decision or starting the child that resumes it.
  std::set<std::string> childless_turns;
  // The running turns no client follows (engine_send_message_sync): a call
  // `claude` refuses there is declined at once instead of being asked.
  std::set<std::string> unattended_turns;
  // The approval requests that ended without an answer (their turn stopped
  // or gave up waiting), oldest first and a bounded number of them: a late
  // answer to one is refused as no longer pending.
  std::deque<std::string> settled_requests;
  std::map<std::string, std::string> user_answers;                // turn id -> answer to its question
  std::map<std::string, std::function<void()>> question_waiters;  // turn id -> wakes its question wait
  std::map<std::string, std::chrono::steady_clock::time_point> probe_times;  // Claude session id -> last probe
  std::optional<int64_t> last_context_tokens;
};

struct ClaudeSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  EngineConfig config;
  // The command rules file of the workspace's Codex home, whose allow rules
  // each turn is given (set when a turn is sent).
  std::optional<std::filesystem::path> rules_file;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
  // The session's turns, one at a time per engine session id.
  std::shared_ptr<TurnLine> turn_line = std::make_shared<TurnLine>();
  PrewarmSlot prewarm_slot;
  // The Claude command line's own session id of the conversation, once known.
  AsyncRwLock session_id_lock;
  std::optional<std::string> claude_session_id;
  // The running `claude` child of each turn, by turn id.
  AsyncMutex processes_lock;
  std::map<std::string, std::unique_ptr<platform::Child>> active_processes;
  ClaudeTurnTables tables;
  std::atomic<bool> disposed{false};
  std::atomic<bool> compaction_running{false};
  // Compaction: a proactive /compact after a turn holds the gate for its whole
  // phase; a new turn of the session cancels it (ending its child) and then
  // takes the gate briefly, so a send and a compaction never overlap.
  AsyncMutex compaction_gate;
  std::optional<std::string> active_proactive_compaction;  // its turn id while it runs
  std::atomic<bool> proactive_compaction_cancelled{false};
  std::optional<std::chrono::steady_clock::time_point> last_proactive_compaction_at;
  std::optional<int64_t> post_compaction_context_tokens;

  ClaudeSession() = default;
  ClaudeSession(const ClaudeSession&) = delete;
  ClaudeSession& operator=(const ClaudeSession&) = delete;
  // Ends the children still registered (without waiting for them).
  ~ClaudeSession();
};

// One running Gemini turn, registered from its start to its end: its child
// once started, and whether an interrupt asked this turn to stop. The flag
// belongs to the turn, so an interrupt never reaches a later turn.
struct GeminiTurnEntry {
  std::shared_ptr<platform::Child> child;
  bool stop_requested = false;
  // Set at the command line's result line: the turn has ended, and an
  // interrupt no longer reaches it while its child winds down.
  bool finished = false;
};

struct GeminiSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  std::optional<EngineConfig> config;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
  // The session's turns, one at a time per engine session id.
  std::shared_ptr<TurnLine> turn_line = std::make_shared<TurnLine>();
  // The Gemini command line's own session id last reported by a turn.
  AsyncRwLock session_id_lock;
  std::optional<std::string> gemini_session_id;
  // The running turns, by turn id.
  AsyncMutex processes_lock;
  std::map<std::string, GeminiTurnEntry> active_turns;
  // Set when its workspace is removed: the removal ends what the finished
  // turns left, their winding-down children included, and that is no end of
  // a turn that already completed.
  std::atomic<bool> removed{false};

  GeminiSession() = default;
  GeminiSession(const GeminiSession&) = delete;
  GeminiSession& operator=(const GeminiSession&) = delete;
  // Ends the process groups of the children still registered (without waiting).
  ~GeminiSession();
};

// A running OpenCode turn's child (its output pipes already taken by the turn)
// and when it was registered, in milliseconds since the Unix epoch.
struct OpenCodeActiveProcess {
  std::unique_ptr<platform::Child> child;
  uint64_t started_at_ms = 0;
};

struct OpenCodeSession {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  std::optional<EngineConfig> config;
  std::shared_ptr<EngineEventChannel> events = EngineEventChannel::create();
  // The session's turns, one at a time per engine session id.
  std::shared_ptr<TurnLine> turn_line = std::make_shared<TurnLine>();
  // The OpenCode session id learned by the last successful turn.
  AsyncRwLock session_id_lock;
  std::optional<std::string> opencode_session_id;
  // The child of each running turn, by turn id.
  AsyncMutex processes_lock;
  std::map<std::string, OpenCodeActiveProcess> active_processes;
  // Set when its workspace is removed (see GeminiSession::removed).
  std::atomic<bool> removed{false};
  // The model last used with each OpenCode session id.
  AsyncMutex session_models_lock;
  std::map<std::string, std::string> session_models;
  // The output seen so far of each running tool, by (turn id, tool id), so a
  // tool id that a later turn uses again starts from nothing.
  AsyncMutex tool_outputs_lock;
  std::map<std::pair<std::string, std::string>, std::string> tool_outputs;
  // The turns between their start and their end, and those of them that an
  // interrupt stopped: each turn learns only of its own stop.
  std::set<std::string> running_turns;
  std::set<std::string> stopped_turns;

  OpenCodeSession() = default;
  OpenCodeSession(const OpenCodeSession&) = delete;
  OpenCodeSession& operator=(const OpenCodeSession&) = delete;
  // Ends the children still registered (without waiting for them).
  ~OpenCodeSession();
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
