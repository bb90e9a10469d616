// thread_compact: compacting one conversation's context on request. A
// "claude:" thread runs Claude Code's /compact as a turn of the workspace's
// Claude session, announced with "thread/compacting" and then
// "thread/compacted" or "thread/compactionFailed"; any other thread asks the
// workspace's connected Codex app-server, trying three method names in turn.

#include "appserver/codex_threads.hpp"
#include "appserver/messages.hpp"
#include "claude/command.hpp"
#include "claude/lifecycle.hpp"
#include "claude/turn.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "platform/environment.hpp"
#include "storage/file_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace velto::daemon {

namespace {

constexpr std::string_view kClaudeThreadPrefix = "claude:";
constexpr std::string_view kClaudeThreadInvalidPrefix = "Claude thread id is invalid: ";
constexpr std::string_view kCompactThreadRequired = "thread_id is required";
constexpr std::string_view kAllCompactionFailedPrefix = "all compaction methods failed for thread ";
constexpr const char* kCodexCompactMethods[] = {"thread/compact/start", "thread/compactStart", "thread/compact"};

// The time limit of a Claude /compact: 120 s (`VELTO_CLAUDE_COMPACT_TIMEOUT_MS`).
std::chrono::milliseconds tc_claude_limit() {
  return platform::env_duration_ms("VELTO_CLAUDE_COMPACT_TIMEOUT_MS", std::chrono::seconds(120));
}

// The time limit of each Codex compaction request: 300 s
// (`VELTO_CODEX_COMPACT_REQUEST_TIMEOUT_MS`).
std::chrono::milliseconds tc_codex_limit() {
  return platform::env_duration_ms("VELTO_CODEX_COMPACT_REQUEST_TIMEOUT_MS", std::chrono::seconds(300));
}

Json tc_notice(const std::string& thread_id) {
  Json p = Json::object();
  p["auto"] = false;
  p["manual"] = true;
  p["threadId"] = thread_id;
  p["thread_id"] = thread_id;
  return p;
}

// The /compact turn under the session's compaction gate, so that no other
// message of the session starts while it runs.
awaitable<Result<std::string>> tc_compact_under_gate(std::shared_ptr<engine::ClaudeSession> session,
                                                     engine::SendMessageParams request, std::string turn_id) {
  auto gate = co_await session->compaction_gate.lock();
  co_return co_await claude::send_claude_message(session, std::move(request), std::move(turn_id));
}

awaitable<MethodResult> tc_claude(DaemonState& state, const std::string& workspace_id, const std::string& thread_id) {
  const std::string invalid = std::string(kClaudeThreadInvalidPrefix) + thread_id;
  if (thread_id.compare(0, kClaudeThreadPrefix.size(), kClaudeThreadPrefix) != 0) co_return err(invalid);
  std::string claude_id(trim_white_space(std::string_view(thread_id).substr(kClaudeThreadPrefix.size())));
  // The id goes on the command line after --resume.
  if (claude_id.empty() || !claude::is_safe_session_id(claude_id)) co_return err(invalid);
  auto folder = co_await resolve_engine_workspace(state, workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_claude_session(workspace_id, *folder);

  const std::string turn_id = "claude-compact-" + storage::fresh_uuid();
  // The compaction takes its place in the session's line: a turn of the
  // session that runs is waited for, and a turn sent later waits for it.
  std::fprintf(stderr, "[claude] /compact of session %s takes its place in the session's line\n", claude_id.c_str());
  auto place = co_await engine::wait_turn_in_line(session->turn_line, claude_id, turn_id);
  if (!place) co_return err(std::string(claude::kSessionStopped));
  emit_app_server_event(state, workspace_id, "thread/compacting", tc_notice(thread_id));
  engine::SendMessageParams request;
  request.text = std::string(claude::kCompactPrompt);
  request.session_id = claude_id;
  request.continue_session = true;
  request.disable_thinking = false;

  const auto limit = tc_claude_limit();
  auto turn = tc_compact_under_gate(session, std::move(request), turn_id);
  auto outcome = co_await with_timeout(std::move(turn), limit);
  if (!outcome) {
    // The abandoned turn's child is ended with its tree rather than left running.
    std::unique_ptr<platform::Child> child;
    {
      auto g = co_await session->processes_lock.lock();
      auto it = session->active_processes.find(turn_id);
      if (it != session->active_processes.end()) {
        child = std::move(it->second);
        session->active_processes.erase(it);
      }
    }
    if (child) (void)co_await claude::kill_claude_turn_process(*child);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return err("Claude /compact timed out after " + std::to_string(seconds) + " seconds");
  }
  if (!*outcome) {
    // The prompt-too-long marker is the turn chain's own; the client gets the text.
    std::string reason = claude::strip_prompt_too_long_marker(outcome->error());
    Json p = tc_notice(thread_id);
    p["reason"] = reason;
    emit_app_server_event(state, workspace_id, "thread/compactionFailed", std::move(p));
    co_return err(std::move(reason));
  }
  Json done = tc_notice(thread_id);
  done["turnId"] = turn_id;
  done["turn_id"] = turn_id;
  emit_app_server_event(state, workspace_id, "thread/compacted", std::move(done));
  Json result = Json::object();
  result["engine"] = "claude";
  result["status"] = "completed";
  result["text"] = std::move(**outcome);
  result["threadId"] = thread_id;
  result["turnId"] = turn_id;
  co_return result;
}

// A runtime that followed another opens the thread before it compacts it.
awaitable<Result<Json>> tc_codex_request(std::shared_ptr<AppServerSession> s, std::string method, Json params,
                                         std::string thread_id) {
  if (auto opened = co_await appserver::open_thread_taken_over(s, thread_id, tc_codex_limit()); !opened)
    co_return std::move(opened).take_error();
  co_return co_await s->send_request(std::move(method), std::move(params), tc_codex_limit());
}

awaitable<MethodResult> tc_codex(DaemonState& state, const std::string& workspace_id, std::string thread_id) {
  if (thread_id.empty()) co_return err(std::string(kCompactThreadRequired));
  auto session = co_await get_workspace_session(state, appserver::codex_runtime_key(workspace_id, std::nullopt));
  if (!session) co_return err(session.error());
  std::string failures;
  for (const char* method : kCodexCompactMethods) {
    Json params = Json::object();
    params["threadId"] = thread_id;
    RuntimeCall ask = [method, params = std::move(params), thread_id](std::shared_ptr<AppServerSession> s) {
      return tc_codex_request(std::move(s), method, params, thread_id);
    };
    auto reply = co_await call_restarting_silent_runtime(state, workspace_id, *session, std::move(ask), false);
    std::optional<std::string> failure;
    if (!reply)
      failure = reply.error();
    else
      failure = appserver::error_message_of_response(*reply);
    if (!failure) co_return Json{{"method", method}, {"ok", true}};
    if (!failures.empty()) failures += " | ";
    failures += std::string(method) + ": " + *failure;
    // A runtime restarted for answering nothing holds the thread no more.
    if ((*session)->stopped_for(ShutdownSource::no_answer)) break;
  }
  co_return err(std::string(kAllCompactionFailedPrefix) + thread_id + ": " + failures);
}

awaitable<MethodResult> thread_compact(DaemonState& state, const Json& params) {
  auto ids = required_string_params(params, {"workspaceId", "threadId"});
  if (!ids) co_return err(ids.error());
  const std::string& workspace_id = (*ids)[0];
  const std::string& thread_id = (*ids)[1];
  std::string trimmed(trim_white_space(thread_id));
  if (trimmed.compare(0, kClaudeThreadPrefix.size(), kClaudeThreadPrefix) == 0)
    co_return co_await tc_claude(state, workspace_id, thread_id);
  co_return co_await tc_codex(state, workspace_id, std::move(trimmed));
}

}  // namespace

void register_engine_compact_methods(MethodTable& table) { table.add("thread_compact", thread_compact); }

}  // namespace velto::daemon
