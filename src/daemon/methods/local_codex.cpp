// The commands over local Codex session files: deleting one or many sessions
// (after a best-effort archive through a connected app-server) and rewinding a
// thread to an earlier user message.

#include "appserver/cli.hpp"
#include "appserver/codex_threads.hpp"
#include "appserver/messages.hpp"
#include "common/session_id.hpp"
#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/commands/local_codex_sessions.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "local_codex/rewind.hpp"
#include "runtime/pool.hpp"
#include "platform/environment.hpp"
#include "storage/file_store.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

namespace velto::daemon {

namespace {

constexpr std::chrono::milliseconds kArchiveBeforeDeleteLimit{2000};
constexpr std::string_view kInvalidRewindThreadId = "invalid thread_id";
// A rewind restarts the workspace's app-server, which would end a Codex turn
// that waits for the user's answer: refused, before anything changes.
constexpr std::string_view kRewindWhileTurnWaits =
    "Cannot rewind while one of the workspace's Codex turns waits for your answer (an approval or a question): "
    "answer it or stop the turn, then rewind again.";

// ---------------------------------------------------------------- app-server requests

std::string lc_reply_error_text(const Json& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  if (error.is_string()) return error.get<std::string>();
  return error.dump();
}

// One request to the workspace's own connected app-server; a reply that
// carries "error" is a failure with its message.
awaitable<Result<Json>> lc_thread_request(DaemonState& state, const std::string& workspace_id, const char* method,
                                          Json params, std::chrono::milliseconds limit) {
  auto session = co_await get_workspace_session(state, appserver::codex_runtime_key(workspace_id, std::nullopt));
  if (!session) co_return std::move(session).take_error();
  // A thread opened or forked here works in the workspace's folder, not in the
  // one it last ran in (a renamed worktree's former folder is gone).
  const std::string_view name(method);
  if ((name == "thread/resume" || name == "thread/fork") && params.is_object() && !params.contains("cwd"))
    params["cwd"] = (*session)->workspace.path;
  RuntimeCall ask = [method = std::string(method), params = std::move(params), limit](std::shared_ptr<AppServerSession> s) {
    return s->send_request(method, params, limit);
  };
  auto reply = co_await call_restarting_silent_runtime(state, workspace_id, std::move(*session), std::move(ask), true);
  if (!reply) co_return std::move(reply).take_error();
  if (reply->is_object() && reply->contains("error")) co_return err(lc_reply_error_text((*reply)["error"]));
  co_return std::move(*reply);
}

awaitable<std::shared_ptr<AppServerSession>> lc_connected_session(DaemonState& state, const std::string& workspace_id) {
  auto sessions = co_await state.sessions.lock();
  auto it = sessions->find(workspace_id);
  co_return it == sessions->end() ? nullptr : it->second;
}

// A thread id as the app-server makes them (a time-ordered UUID, version 7).
std::string lc_new_thread_id() {
  const std::string random = storage::fresh_uuid();  // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx
  const auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%012llx", static_cast<unsigned long long>(ms & 0xffffffffffffULL));
  const std::string t(stamp);
  return t.substr(0, 8) + "-" + t.substr(8, 4) + "-7" + random.substr(15);
}

// ---------------------------------------------------------------- deletion

awaitable<MethodResult> delete_codex_session_method(DaemonState& state, const Json& params) {
  auto workspace_id = required_string_param(params, "workspaceId");
  if (!workspace_id) co_return std::move(workspace_id).take_error();
  auto session_id = required_string_param(params, "sessionId");
  if (!session_id) co_return std::move(session_id).take_error();
  const std::string id(trim_white_space(*session_id));
  if (id.empty()) co_return err(std::string(local_codex::kSessionIdRequired));
  // The id names files: refused before any lookup when it is not a plain name.
  if (!is_safe_session_id(id)) co_return err(std::string(local_codex::kInvalidSessionId));

  // A session whose history a fork still reads stays, unarchived too.
  std::vector<std::string> checked{id};
  if (auto refused = co_await codex_history_refusals(state, *workspace_id, std::move(checked)); refused) {
    if (auto it = refused->find(id); it != refused->end())
      co_return err(local_codex::history_readers_refusal(id, it->second));
  }
  Json archive_params{{"threadId", id}};
  auto archived = co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(archive_params),
                                             kArchiveBeforeDeleteLimit);
  std::vector<std::string> one_id{id};
  auto results = co_await delete_local_codex_session_files(state, *workspace_id, std::move(one_id));
  if (!results) co_return std::move(results).take_error();
  const local_codex::CodexSessionDeleteResult* mine = nullptr;
  for (const auto& r : *results)
    if (r.session_id == id) mine = &r;
  if (!mine) co_return err("codex session delete result missing for session " + id);
  if (mine->error) co_return err(*mine->error);
  if (auto session = co_await lc_connected_session(state, *workspace_id)) session->forget_thread_mode(id);
  co_return Json{{"deleted", mine->deleted_count > 0},
                 {"deletedCount", mine->deleted_count},
                 {"method", "filesystem"},
                 {"archivedBeforeDelete", archived.ok()}};
}

awaitable<MethodResult> delete_codex_sessions_method(DaemonState& state, const Json& params) {
  auto workspace_id = required_string_param(params, "workspaceId");
  if (!workspace_id) co_return std::move(workspace_id).take_error();
  auto raw_ids = required_array_param(params, "sessionIds");
  if (!raw_ids) co_return std::move(raw_ids).take_error();
  std::vector<std::string> ids;
  for (const auto& raw : *raw_ids) {
    std::string_view t = trim_white_space(raw);
    if (!t.empty()) ids.emplace_back(t);
  }
  if (ids.empty()) co_return Json{{"results", Json::array()}};
  for (const auto& id : ids)
    if (!is_safe_session_id(id)) co_return err(std::string(local_codex::kInvalidSessionId));
  std::map<std::string, bool> archived;
  std::map<std::string, std::vector<std::string>> refused;
  if (auto r = co_await codex_history_refusals(state, *workspace_id, ids); r) refused = std::move(*r);
  for (const auto& id : ids) {
    if (refused.count(id)) continue;  // it stays, unarchived; the deletion answers why
    Json archive_params{{"threadId", id}};
    auto r = co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(archive_params),
                                        kArchiveBeforeDeleteLimit);
    archived[id] = r.ok();
  }
  auto results = co_await delete_local_codex_session_files(state, *workspace_id, ids);
  if (!results) co_return std::move(results).take_error();
  if (auto session = co_await lc_connected_session(state, *workspace_id))
    for (const auto& r : *results)
      if (r.deleted) session->forget_thread_mode(r.session_id);
  Json out = Json::array();
  for (const auto& r : *results) {
    auto flag = archived.find(r.session_id);
    out.push_back(Json{{"sessionId", r.session_id},
                       {"deleted", r.deleted},
                       {"deletedCount", r.deleted_count},
                       {"method", "filesystem"},
                       {"archivedBeforeDelete", flag != archived.end() && flag->second},
                       {"error", r.error ? Json(*r.error) : Json(nullptr)}});
  }
  co_return Json{{"results", std::move(out)}};
}

// ---------------------------------------------------------------- rewind

std::map<std::string, std::shared_ptr<AsyncMutex>>& lc_rewind_locks() {
  static std::map<std::string, std::shared_ptr<AsyncMutex>> locks;
  return locks;
}

awaitable<MethodResult> rewind_codex_thread_method(DaemonState& state, const Json& params) {
  auto workspace_id = required_string_param(params, "workspaceId");
  if (!workspace_id) co_return std::move(workspace_id).take_error();
  auto thread_id = required_string_param(params, "threadId");
  if (!thread_id) co_return std::move(thread_id).take_error();
  auto message_id = optional_string_param(params, "messageId");
  auto target_index = optional_u32_param(params, "targetUserTurnIndex");
  if (!target_index) co_return err("targetUserTurnIndex is required");
  auto target_text = optional_string_param(params, "targetUserMessageText");
  auto occurrence = optional_u32_param(params, "targetUserMessageOccurrence");
  auto local_count = optional_u32_param(params, "localUserMessageCount");
  if (occurrence == 0u) occurrence.reset();
  if (local_count == 0u) local_count.reset();
  // The thread id names the session file that is rewritten: refused before any lookup.
  if (const std::string_view t = trim_white_space(*thread_id); !t.empty() && !is_safe_session_id(t))
    co_return err(std::string(kInvalidRewindThreadId));
  // The rewind is work of the workspace until its restart, which is a step.
  runtime::WorkspaceWorkHold work = co_await runtime::hold_workspace_work(state.runtime_pool, *workspace_id);
  if (co_await workspace_turn_waits_on_user(state, *workspace_id, StepScope::codex_only))
    co_return err(std::string(kRewindWhileTurnWaits));

  if (auto st = co_await ensure_codex_session_for_workspace(state, *workspace_id); !st) co_return std::move(st).take_error();
  const std::string source(trim_white_space(*thread_id));
  if (source.empty()) co_return err("thread_id is required");
  if (*target_index == 0) co_return err("target_user_turn_index must be >= 1 for codex rewind");

  // Two rewinds of one thread run one after the other.
  auto& lock_slot = lc_rewind_locks()[*workspace_id + '\n' + source];
  if (!lock_slot) lock_slot = std::make_shared<AsyncMutex>();
  auto thread_lock = lock_slot;
  auto guard = co_await thread_lock->lock();

  constexpr auto kThreadLimit = appserver::kDefaultRequestTimeout;
  // An archived source is unarchived for the rewind (the app-server opens no
  // archived thread), so its child lies below "sessions"; the source is
  // archived again at the end, or when the rewind fails.
  bool source_unarchived = false;
  if (auto archived = co_await codex_session_archived_on_disk(state, *workspace_id, source); archived && *archived) {
    Json unarchive_params{{"threadId", source}};
    (void)co_await lc_thread_request(state, *workspace_id, "thread/unarchive", std::move(unarchive_params), kThreadLimit);
    auto left = co_await codex_session_archived_on_disk(state, *workspace_id, source, true);
    if (!left) co_return std::move(left).take_error();
    source_unarchived = true;
  }
  auto archive_source_again = [&]() -> awaitable<void> {
    if (!source_unarchived) co_return;
    Json params{{"threadId", source}};
    (void)co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(params), kThreadLimit);
  };
  Json resume_params{{"threadId", source}};
  auto resumed = co_await lc_thread_request(state, *workspace_id, "thread/resume", std::move(resume_params), kThreadLimit);
  if (!resumed) {
    co_await archive_source_again();
    co_return std::move(resumed).take_error();
  }
  auto messages = local_codex::read_thread_turn_items(*resumed);
  auto target = local_codex::find_rewind_target_turn(messages, message_id, *target_index, target_text, occurrence,
                                                     local_count, source);
  if (!target) {
    co_await archive_source_again();
    co_return std::move(target).take_error();
  }
  // The app-server forks after a turn: the fork ends with the turn before the
  // target's (a target in the first turn forks the whole thread; the rewrite
  // cuts it).
  auto target_turn = appserver::find_turn_of_message(*resumed, std::string(trim_white_space(*target)));
  Json fork_params{{"threadId", source}};
  if (target_turn && target_turn->previous_turn_id) fork_params["lastTurnId"] = *target_turn->previous_turn_id;
  auto forked = co_await lc_thread_request(state, *workspace_id, "thread/fork", std::move(fork_params), kThreadLimit);
  if (!forked) {
    co_await archive_source_again();
    co_return std::move(forked).take_error();
  }
  auto child = local_codex::read_rewind_child_thread_id(*forked);
  if (!child || trim_white_space(*child).empty()) {
    co_await archive_source_again();
    if (!child) co_return err("codex rewind fork did not return a child thread id");
    co_return err("codex rewind fork returned an empty child thread id");
  }

  // The source's rollout stays while another thread's history reads it (the
  // child's own fork file is about to be replaced, so it does not count).
  std::vector<std::string> source_readers;
  std::vector<std::string> leaving{source, std::string(trim_white_space(*child))};
  if (auto refused = co_await codex_history_refusals(state, *workspace_id, std::move(leaving)); refused)
    if (auto it = refused->find(source); it != refused->end()) source_readers = it->second;
  RewindFileOptions options;
  if (target_turn) options.target_turn_id = target_turn->turn_id;
  options.keep_source_files = !source_readers.empty();
  // The child is a thread of a new id: the app-server keeps its own record of
  // the fork it made (its history read from the source), and resumes that
  // record whatever its file later holds; a thread it has never seen it reads
  // from its rollout. The fork's file goes once the child's is in place.
  const std::string child_id_new = lc_new_thread_id();
  options.fork_session_id = std::string(trim_white_space(*child));
  // The app-server lets go of its fork (archived, its file moved; the rewrite
  // removes it there), so it is not listed as a thread without history.
  Json fork_archive{{"threadId", *child}};
  (void)co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(fork_archive), kThreadLimit);
  auto rewritten = co_await rewind_codex_session_files(state, *workspace_id, source, child_id_new, *target,
                                                       *target_index, local_count, std::move(options));
  if (!rewritten) {
    // Nothing of the failed rewind stays: the app-server's fork was a means
    // only (the user never made it), so its files go, and nothing lists it or
    // keeps the source from a later delete.
    Json child_params{{"threadId", *child}};
    (void)co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(child_params), kThreadLimit);
    std::vector<std::string> fork_ids{std::string(trim_white_space(*child))};
    (void)co_await delete_local_codex_session_files(state, *workspace_id, std::move(fork_ids));
    if (auto session = co_await lc_connected_session(state, *workspace_id))
      session->forget_thread_mode(std::string(trim_white_space(*child)));
    co_await archive_source_again();
    co_return std::move(rewritten).take_error();
  }
  // From here the rewrite is committed: nothing below fails the rewind.
  Json source_params{{"threadId", source}};
  auto archived = co_await lc_thread_request(state, *workspace_id, "thread/archive", std::move(source_params), kThreadLimit);
  auto reply = local_codex::build_rewind_result(child_id_new, *target, *rewritten, archived);
  if (!reply) co_return std::move(reply).take_error();
  if (!source_readers.empty()) (*reply)["sourceKeptFor"] = source_readers;

  std::string child_id;
  if (const auto* t = &(*reply)["thread"]; t->is_object() && t->contains("id") && (*t)["id"].is_string())
    child_id = std::string(trim_white_space((*t)["id"].get<std::string>()));
  else if (reply->contains("threadId") && (*reply)["threadId"].is_string())
    child_id = std::string(trim_white_space((*reply)["threadId"].get<std::string>()));
  if (child_id.empty()) co_return err("codex rewind response missing child thread id");

  // The runtime is restarted so it reads the rewritten history, and the child
  // resumed; a failure there is reported beside the committed result.
  // The Codex turns the runtime runs on other threads go on and end first
  // (the other engines' turns are not its own: they are not waited for);
  // meanwhile and until the child is resumed, new requests for the workspace
  // wait (a message sent on another thread then runs on the new runtime). A
  // Codex turn that came to wait for the user meanwhile keeps its runtime:
  // the child is resumed there, and the restart is left out.
  work.release();
  auto step = co_await begin_workspace_step_after_turns(state, *workspace_id, std::string(kRewindWhileTurnWaits),
                                                        StepScope::codex_only);
  std::optional<std::string> resume_error;
  if (step)
    co_await close_workspace_session_after_turns(state, *workspace_id, state.runtime_pool, ShutdownSource::thread_rewind);
  else
    resume_error = step.error();
  if (auto st = co_await ensure_codex_session_for_workspace(state, *workspace_id); !st) {
    resume_error = st.error();
  } else {
    Json child_resume_params{{"threadId", child_id}};
    auto resumed_child = co_await lc_thread_request(state, *workspace_id, "thread/resume",
                                                    std::move(child_resume_params), kThreadLimit);
    if (!resumed_child) resume_error = resumed_child.error();
  }
  if (resume_error) {
    std::fprintf(stderr, "[codex rewind] rewrite committed; resuming child thread %s failed: %s\n", child_id.c_str(),
                 resume_error->c_str());
    (*reply)["resumeError"] = *resume_error;
  }
  co_return std::move(*reply);
}

}  // namespace

void register_local_codex_methods(MethodTable& table) {
  // Test seam: a rewind's file rewrite fails at the step named in this file
  // (read at every step, so one daemon can be interrupted at each in turn).
  if (const char* file = std::getenv("VELTO_TEST_REWIND_FAULT_FILE"); file && *file) {
    std::string path(file);
    local_codex::set_rewind_fault_hook([path](local_codex::RewindStep s) {
      std::ifstream in(path);
      std::string name;
      std::getline(in, name);
      return local_codex::rewind_step_name(s) == name;
    });
  }
  table.add("delete_codex_session", delete_codex_session_method);
  table.add("delete_codex_sessions", delete_codex_sessions_method);
  table.add("rewind_codex_thread", rewind_codex_thread_method);
}

}  // namespace velto::daemon
