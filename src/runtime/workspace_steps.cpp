/*
 * Keeps one gate per workspace in the pool's table, so that a step and new work on the same
 * workspace do not start over each other. Starting either one first waits for a running step to
 * end, then marks the gate and returns a hold whose release undoes the mark and wakes the waiters.
 * A step does not wait here for work already in flight; its caller reads the work count for that.
 * The same gates also collect turn starts and user requests from runtime messages, and a gate is
 * erased once nothing is left in it.
 */
#include "runtime/workspace_steps.hpp"

#include "runtime/pool.hpp"

#include <chrono>

namespace velto::runtime {

namespace {

// A gate that holds nothing is dropped.
void ws_drop_idle_gate(RuntimePool& pool, const std::string& workspace_id) {
  auto it = pool.step_gates.find(workspace_id);
  if (it == pool.step_gates.end()) return;
  const auto& g = it->second;
  // `opened` need not be checked: it is made only while `stepping` is set and is taken out when
  // the step ends.
  if (g.work == 0 && !g.stepping && g.starting_turns.empty() && g.user_requests.empty()) pool.step_gates.erase(it);
}

// Waits until no step holds the workspace.
awaitable<void> ws_wait_open(RuntimePool& pool, const std::string& workspace_id) {
  // Looks the gate up afresh on each pass, since it may have been erased during the wait, or
  // another woken task may have begun the next step first.
  for (;;) {
    auto it = pool.step_gates.find(workspace_id);
    if (it == pool.step_gates.end() || !it->second.stepping) co_return;
    auto opened = it->second.opened;
    if (!opened) opened = it->second.opened = std::make_shared<WakeSignal>();
    // The signal lives on in this frame: a gate dropped meanwhile is no harm.
    (void)co_await opened->wait(std::chrono::hours(24));
  }
}

}  // namespace

WorkspaceHold& WorkspaceHold::operator=(WorkspaceHold&& o) noexcept {
  if (this != &o) {
    // Lets go of the current hold before its fields are overwritten; otherwise its count or step
    // would stay in the gate for good.
    release();
    pool_ = std::move(o.pool_);
    workspace_id_ = std::move(o.workspace_id_);
    kind_ = o.kind_;
    codex_ = o.codex_;
  }
  return *this;
}

void WorkspaceHold::release() {
  // Emptying `pool_` first makes a second release do nothing, while the local pointer keeps the
  // pool alive to the end.
  auto pool = std::move(pool_);
  pool_.reset();
  if (!pool) return;
  auto it = pool->step_gates.find(workspace_id_);
  if (it == pool->step_gates.end()) return;
  std::shared_ptr<WakeSignal> opened;
  if (kind_ == Kind::step) {
    it->second.stepping = false;
    // Taken out of the gate because the gate may be erased below, before the waiters are notified.
    opened = std::move(it->second.opened);
    it->second.opened.reset();
  } else if (it->second.work > 0) {
    --it->second.work;
    // Codex work is counted in both numbers: with work 2 and codex_work 1, releasing the Codex
    // hold leaves 1 and 0.
    if (codex_ && it->second.codex_work > 0) --it->second.codex_work;
  }
  ws_drop_idle_gate(*pool, workspace_id_);
  if (opened) opened->notify_all();
}

awaitable<WorkspaceWorkHold> hold_workspace_work(std::shared_ptr<RuntimePool> pool, std::string workspace_id,
                                                 bool codex) {
  if (!pool) co_return WorkspaceHold();
  co_await ws_wait_open(*pool, workspace_id);
  auto& gate = workspace_step_gate(*pool, workspace_id);
  ++gate.work;
  if (codex) ++gate.codex_work;
  co_return WorkspaceHold(std::move(pool), std::move(workspace_id), WorkspaceHold::Kind::work, codex);
}

awaitable<WorkspaceStepHold> begin_workspace_step(std::shared_ptr<RuntimePool> pool, std::string workspace_id) {
  if (!pool) co_return WorkspaceHold();
  co_await ws_wait_open(*pool, workspace_id);
  // Set even when `work` is above zero: those holds stay counted and fall away as they are
  // released, while new ones wait.
  workspace_step_gate(*pool, workspace_id).stepping = true;
  co_return WorkspaceHold(std::move(pool), std::move(workspace_id), WorkspaceHold::Kind::step);
}

size_t workspace_work_count(const RuntimePool& pool, const std::string& workspace_id, bool codex_only) {
  const auto* g = find_workspace_step_gate(pool, workspace_id);
  if (!g) return 0;
  return codex_only ? g->codex_work : g->work;
}

bool workspace_step_running(const RuntimePool& pool, const std::string& workspace_id) {
  const auto* g = find_workspace_step_gate(pool, workspace_id);
  return g && g->stepping;
}

WorkspaceStepGate& workspace_step_gate(RuntimePool& pool, const std::string& workspace_id) {
  // Inserts an empty gate when there is none. The reference lasts only until the gate is dropped,
  // so it must not be kept across a wait.
  return pool.step_gates[workspace_id];
}

const WorkspaceStepGate* find_workspace_step_gate(const RuntimePool& pool, const std::string& workspace_id) {
  auto it = pool.step_gates.find(workspace_id);
  return it == pool.step_gates.end() ? nullptr : &it->second;
}

void note_codex_turn_start(RuntimePool& pool, const std::string& workspace_id, const std::string& thread_id) {
  if (thread_id.empty()) return;
  workspace_step_gate(pool, workspace_id).starting_turns.insert(thread_id);
}

void end_codex_turn_start(RuntimePool& pool, const std::string& workspace_id,
                          const std::optional<std::string>& thread_id) {
  auto it = pool.step_gates.find(workspace_id);
  if (it == pool.step_gates.end()) return;
  auto& starting = it->second.starting_turns;
  // A start ended without a thread is the thread creation's (its pending id).
  if (thread_id)
    starting.erase(*thread_id);
  else
    std::erase_if(starting, [](const std::string& t) { return t.starts_with("__"); });
  ws_drop_idle_gate(pool, workspace_id);
}

void note_codex_runtime_message(RuntimePool& pool, const std::string& workspace_id, std::string_view method,
                                const std::optional<std::string>& thread_id,
                                const std::optional<std::string>& request_id) {
  const bool turn_end = method == "turn/completed" || method == "turn/error";
  // Any other method with a request id is stored as a request and goes no further; a repeated id
  // overwrites its thread.
  if (request_id && method != "serverRequest/resolved") {
    // A server request: it waits for an answer from the user.
    workspace_step_gate(pool, workspace_id).user_requests[*request_id] = thread_id.value_or("");
    return;
  }
  auto it = pool.step_gates.find(workspace_id);
  if (it == pool.step_gates.end()) return;
  auto& g = it->second;
  if (method == "serverRequest/resolved" && request_id) g.user_requests.erase(*request_id);
  if (thread_id && (turn_end || method == "turn/started")) g.starting_turns.erase(*thread_id);
  // With requests 7 for thread A and 8 for thread B, the end of A's turn removes 7 and leaves 8.
  if (thread_id && turn_end)
    std::erase_if(g.user_requests, [&](const auto& r) { return r.second == *thread_id; });
  ws_drop_idle_gate(pool, workspace_id);
}

void note_codex_request_answered(RuntimePool& pool, const std::string& workspace_id, const std::string& request_id) {
  auto it = pool.step_gates.find(workspace_id);
  if (it == pool.step_gates.end()) return;
  it->second.user_requests.erase(request_id);
  ws_drop_idle_gate(pool, workspace_id);
}

void forget_codex_runtime_turns(RuntimePool& pool, const std::string& workspace_id) {
  auto it = pool.step_gates.find(workspace_id);
  if (it == pool.step_gates.end()) return;
  // `work` and `stepping` are left alone, as they belong to live holds that will undo them on
  // release.
  it->second.starting_turns.clear();
  it->second.user_requests.clear();
  ws_drop_idle_gate(pool, workspace_id);
}

}  // namespace velto::runtime
