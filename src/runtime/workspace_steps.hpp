#pragma once
// A step on a workspace's folder (a worktree rename, a rewind's restart) and
// the work that must not overlap it. Requests that start work in a workspace
// (a message, a thread command, a runtime start) each hold the workspace's
// work for as long as they run; a step closes the workspace to new work, then
// waits until the work in flight has let go and its running turns have ended
// (the caller looks at the turns), and opens it again when it goes. Steps of
// one workspace run one after the other.
//
// Besides, what the pool learns of a workspace's Codex turns from its runtime:
// the turn starts sent whose `turn/started` has not come yet, and the server
// requests (approvals, questions) that wait for the user's answer.
//
// Runtime thread only.

#include "common/awaitable.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velto::runtime {

class RuntimePool;
class WakeSignal;

struct WorkspaceStepGate {
  size_t work = 0;
  // Of them, the work on the workspace's Codex runtime.
  size_t codex_work = 0;
  bool stepping = false;
  // Fired when the step that holds the workspace lets go.
  std::shared_ptr<WakeSignal> opened;
  // Codex thread ids whose turn start is on the way.
  std::set<std::string> starting_turns;
  // Codex server requests waiting for the user: request id text -> thread id.
  std::map<std::string, std::string> user_requests;
};

// Holds a workspace's work, or (a step) holds it closed to new work, while it
// lives.
class WorkspaceHold {
 public:
  enum class Kind { work, step };
  WorkspaceHold() = default;
  WorkspaceHold(std::shared_ptr<RuntimePool> pool, std::string workspace_id, Kind kind, bool codex = false)
      : pool_(std::move(pool)), workspace_id_(std::move(workspace_id)), kind_(kind), codex_(codex) {}
  WorkspaceHold(WorkspaceHold&& o) noexcept = default;
  WorkspaceHold& operator=(WorkspaceHold&& o) noexcept;
  WorkspaceHold(const WorkspaceHold&) = delete;
  WorkspaceHold& operator=(const WorkspaceHold&) = delete;
  ~WorkspaceHold() { release(); }
  void release();
  bool held() const { return pool_ != nullptr; }

 private:
  std::shared_ptr<RuntimePool> pool_;
  std::string workspace_id_;
  Kind kind_ = Kind::work;
  bool codex_ = false;
};
using WorkspaceWorkHold = WorkspaceHold;
using WorkspaceStepHold = WorkspaceHold;

// Waits while a step holds the workspace, then holds its work (without a
// pool: holds nothing); `codex`: work on its Codex runtime.
awaitable<WorkspaceWorkHold> hold_workspace_work(std::shared_ptr<RuntimePool> pool, std::string workspace_id,
                                                 bool codex = true);
// Waits for the step before it, then closes the workspace to new work (the
// work already in flight goes on: see workspace_work_count).
awaitable<WorkspaceStepHold> begin_workspace_step(std::shared_ptr<RuntimePool> pool, std::string workspace_id);
// How many holds of the workspace's work (`codex_only`: on its Codex
// runtime) are in flight.
size_t workspace_work_count(const RuntimePool& pool, const std::string& workspace_id, bool codex_only = false);
// Whether a step holds the workspace.
bool workspace_step_running(const RuntimePool& pool, const std::string& workspace_id);

// The gate of a workspace (made on first use), or none.
WorkspaceStepGate& workspace_step_gate(RuntimePool& pool, const std::string& workspace_id);
const WorkspaceStepGate* find_workspace_step_gate(const RuntimePool& pool, const std::string& workspace_id);

// What the workspace's Codex runtime said of its turns and requests.
void note_codex_turn_start(RuntimePool& pool, const std::string& workspace_id, const std::string& thread_id);
void end_codex_turn_start(RuntimePool& pool, const std::string& workspace_id,
                          const std::optional<std::string>& thread_id);
// A message of the runtime: a server request with an id waits for the user;
// a turn's start or end ends its start in flight; a turn's end, or
// "serverRequest/resolved", ends the requests it settles.
void note_codex_runtime_message(RuntimePool& pool, const std::string& workspace_id, std::string_view method,
                                const std::optional<std::string>& thread_id,
                                const std::optional<std::string>& request_id);
void note_codex_request_answered(RuntimePool& pool, const std::string& workspace_id, const std::string& request_id);
// The runtime ended or was stopped: nothing of it is in flight any more.
void forget_codex_runtime_turns(RuntimePool& pool, const std::string& workspace_id);

}  // namespace velto::runtime
