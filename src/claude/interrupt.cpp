#include "claude/interrupt.hpp"

#include "claude/approval_decision.hpp"
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "engine/turn_line.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace velto::claude {

namespace {

using ChildTable = std::map<std::string, std::unique_ptr<platform::Child>>;

awaitable<ChildTable> ci_take_all_children(engine::ClaudeSession& s) {
  auto g = co_await s.processes_lock.lock();
  ChildTable taken = std::move(s.active_processes);
  s.active_processes.clear();
  co_return taken;
}

// A turn waiting for an approval decision or an answer wakes and finds the stop.
void ci_wake_turn_waiters(engine::ClaudeSession& s, const std::string& turn_id) {
  for (auto* table : {&s.tables.approval_waiters, &s.tables.question_waiters}) {
    if (auto it = table->find(turn_id); it != table->end()) {
      auto wake = std::move(it->second);
      table->erase(it);
      if (wake) wake();
    }
  }
}

// The interrupted turns, by session.
struct InterruptedTurns {
  std::mutex mu;
  std::map<const engine::ClaudeSession*, std::set<std::string>> turns;
};
InterruptedTurns& interrupted_turns() {
  static InterruptedTurns* table = new InterruptedTurns();
  return *table;
}

}  // namespace

void note_interrupted_turn(const engine::ClaudeSession& s, const std::string& turn_id) {
  auto& t = interrupted_turns();
  std::lock_guard lock(t.mu);
  t.turns[&s].insert(turn_id);
}

bool take_interrupted_turn(const engine::ClaudeSession& s, const std::string& turn_id) {
  auto& t = interrupted_turns();
  std::lock_guard lock(t.mu);
  auto it = t.turns.find(&s);
  if (it == t.turns.end() || it->second.erase(turn_id) == 0) return false;
  if (it->second.empty()) t.turns.erase(it);
  return true;
}

bool take_turn_stop(const engine::ClaudeSession& s, const std::string& turn_id) {
  if (take_interrupted_turn(s, turn_id)) return true;
  // A compaction a turn runs ("<turn>::…") stops with that turn.
  const auto cut = turn_id.find("::");
  if (cut == std::string::npos) return false;
  auto& t = interrupted_turns();
  std::lock_guard lock(t.mu);
  auto it = t.turns.find(&s);
  return it != t.turns.end() && it->second.count(turn_id.substr(0, cut)) > 0;
}

void forget_turn_stops(const engine::ClaudeSession& s, const std::string& turn_id) {
  auto& t = interrupted_turns();
  std::lock_guard lock(t.mu);
  auto it = t.turns.find(&s);
  if (it == t.turns.end()) return;
  const std::string own = turn_id + "::";
  std::erase_if(it->second, [&](const std::string& id) { return id == turn_id || id.starts_with(own); });
  if (it->second.empty()) t.turns.erase(it);
}

void clear_claude_turn_tables(engine::ClaudeSession& s) {
  auto& t = s.tables;
  // A turn waiting for an approval decision wakes and finds the stop.
  for (auto* table : {&t.approval_waiters, &t.question_waiters}) {
    auto waiters = std::move(*table);
    table->clear();
    for (auto& [turn, wake] : waiters)
      if (wake) wake();
  }
  t.approval_resolutions.clear();
  t.approval_grants.clear();
  t.turn_session_grants.clear();
  t.user_answers.clear();
  t.tool_names.clear();
  t.partial_inputs.clear();
  t.tool_inputs.clear();
  t.tool_blocks.clear();
  t.tool_calls.clear();
  // The answers and the reasoning stay with their turns; only what was
  // streamed is forgotten.
  for (auto& [turn, text] : t.turn_text) text.start_stretch();
  for (auto& [turn, text] : t.turn_reasoning) text.start_stretch();
  t.pending_questions.clear();
  settle_claude_requests(s, pending_claude_requests(s, nullptr));
  t.pending_file_approvals.clear();
}

awaitable<Status> interrupt_claude_session(std::shared_ptr<engine::ClaudeSession> session) {
  engine::ClaudeSession& s = *session;
  // Each running turn is told of its own stop; a stop that finds nothing
  // running leaves nothing behind for a later turn.
  ChildTable taken = co_await ci_take_all_children(s);
  std::optional<std::string> first_failure;
  // Every turn stopped here says so, not only the first to notice: also
  // those without a child (waiting for an approval decision) and those begun
  // whose child is not registered yet (they stop before it runs anything).
  for (const auto& [turn_id, child] : taken) note_interrupted_turn(s, turn_id);
  for (const auto& turn_id : s.tables.childless_turns) note_interrupted_turn(s, turn_id);
  if (s.turn_line)
    for (const auto& turn_id : s.turn_line->started_turns()) note_interrupted_turn(s, turn_id);
  for (auto& [turn_id, child] : taken) {
    if (!child) continue;
    auto killed = co_await kill_claude_turn_process(*child);
    if (!killed) {
      std::fprintf(stderr, "[claude] interrupt failed to terminate child for turn=%s: %s\n", turn_id.c_str(),
                   killed.error().c_str());
      if (!first_failure) first_failure = killed.error();
    }
    child.reset();
  }
  clear_claude_turn_tables(s);
  if (first_failure) co_return err(std::move(*first_failure));
  co_return Status{};
}

awaitable<Status> interrupt_claude_turn(std::shared_ptr<engine::ClaudeSession> session, std::string turn_id) {
  engine::ClaudeSession& s = *session;
  // The turn's own children: its child, and that of a compaction it runs.
  std::vector<std::pair<std::string, std::unique_ptr<platform::Child>>> children;
  bool childless = false;
  {
    auto g = co_await s.processes_lock.lock();
    const std::string own = turn_id + "::";
    for (auto it = s.active_processes.begin(); it != s.active_processes.end();) {
      if (it->first == turn_id || it->first.starts_with(own)) {
        children.emplace_back(it->first, std::move(it->second));
        it = s.active_processes.erase(it);
      } else {
        ++it;
      }
    }
    if (children.empty()) {
      if (s.tables.childless_turns.count(turn_id)) {
        // Waiting for an approval decision (or starting the child that
        // resumes it): that turn alone ends, when it wakes or registers.
        note_interrupted_turn(s, turn_id);
        childless = true;
      } else if (s.turn_line && s.turn_line->holds(turn_id)) {
        // Begun, its child not yet registered: it stops when it would
        // register one, before the child runs anything.
        note_interrupted_turn(s, turn_id);
      }
      // A turn that is not running (ended, or never known) stops nothing.
    }
  }
  if (childless || children.empty()) {
    if (childless) ci_wake_turn_waiters(s, turn_id);
    co_return Status{};
  }
  for (const auto& [key, child] : children) note_interrupted_turn(s, key);
  // The child of a turn held at a question still runs: the wait ends too.
  ci_wake_turn_waiters(s, turn_id);
  std::optional<std::string> first_failure;
  for (auto& [key, child] : children) {
    if (!child) continue;
    auto killed = co_await kill_claude_turn_process(*child);
    if (!killed && !first_failure) first_failure = killed.error();
    close_claude_turn(s, key);
  }
  if (first_failure) co_return err(std::move(*first_failure));
  co_return Status{};
}

}  // namespace velto::claude
