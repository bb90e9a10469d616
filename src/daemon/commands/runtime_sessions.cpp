/*
 * Keeps one running Codex runtime per workspace and starts, checks, replaces and stops it. Two
 * shared records have to agree: the session table (workspace id to session) and the runtime pool,
 * whose rows, claims and turn notes are written to a ledger. A connect looks at the table first,
 * claims the start in the pool, launches a process, swaps it into the table, ends the former one
 * and then gives the claim back. Running sessions report turns, messages and their end to the pool
 * through a link object. Waiting loops read both records, so that a restart or a workspace step
 * begins once turns have ended or the runtime proves hung.
 */
#include "daemon/commands/runtime_sessions.hpp"

#include "appserver/cli.hpp"
#include "appserver/launch_args.hpp"
#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "platform/environment.hpp"
#include "records/engine_type.hpp"
#include "runtime/pool.hpp"
#include "storage/file_store.hpp"
#include "workspaces/lookups.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>

namespace velto::daemon {

namespace {

namespace rt = velto::runtime;
using rt::kCodexEngine;

// The one source text that counts as not automatic. It is also the source when a caller gives no
// reason. A connect with any other text passes the quarantine gate and hands its failures to the
// recovery; this one clears the recovery state and returns its first launch failure.
constexpr std::string_view kExplicitConnect = "explicit-connect";
constexpr std::string_view kStaleProbeFailure = "stale existing session failed health probe during connect";
constexpr std::string_view kAcquireWaitFailure = "timed out waiting for concurrent runtime acquire during connect";
constexpr std::string_view kReplacementSettledWithout = "replacement settled without an active runtime for workspace ";
constexpr std::string_view kReplaceStopFailed = "failed to stop replaced workspace session for ";
// How often a restart that waits for the running turns looks again, and how
// often it checks meanwhile that the runtime still lives (a check of a hung
// runtime takes the hung limit itself: past it, the turns could never end).
constexpr auto kTurnEndPoll = std::chrono::milliseconds(50);
constexpr auto kTurnWaitCheckEvery = std::chrono::seconds(5);
// The wait for another connect's claim is shorter than the age at which a claim may be taken over.
// A claim that is 5000 ms old when the wait ends is therefore left alone, while one that is 16000
// ms old is taken over.
constexpr auto kAcquireWait = std::chrono::milliseconds(5000);
constexpr uint64_t kStaleClaimMs = 15000;

// The session keeps its process id after the process has exited. Without the exit test, a number
// the system may have given to another process would be recorded as this runtime's.
std::optional<uint32_t> live_pid(AppServerSession& s) {
  if (s.child().exited()) return std::nullopt;
  return s.process_id;
}

// Both callers hold the session's child lock while this reads the process state. It returns
// copies, so the slower process census can run after the lock is released.
rt::RuntimeIdentity identity_of(AppServerSession& s) {
  rt::RuntimeIdentity id;
  id.workspace = s.workspace;
  id.pid = live_pid(s);
  id.started_at_ms = s.started_at_ms;
  id.wrapper_kind = s.wrapper_kind;
  id.resolved_bin = s.resolved_bin;
  return id;
}

// The census runs on the blocking pool, so the event loop keeps serving messages meanwhile.
// Without a process id there is nothing to look at, and the answer is empty.
awaitable<std::optional<rt::RuntimeProcessDiagnostics>> census_of(std::optional<uint32_t> pid) {
  if (!pid) co_return std::nullopt;
  auto job = [p = *pid] { return rt::collect_process_diagnostics(p); };
  co_return co_await run_blocking(std::move(job));
}

// What the ledger write returns is dropped on purpose: a start, stop or turn note goes on with the
// pool in memory whatever came of the write.
void persist_pool(rt::RuntimePool& pool) { (void)rt::persist_runtime_ledger(pool); }

// ---- the link

class PoolLink final : public appserver::RuntimePoolLink {
 public:
  explicit PoolLink(std::shared_ptr<RuntimePool> pool) : pool_(std::move(pool)) {}

  // Records a turn from its request on, before the app-server has given it an id: the foreground
  // work gets the thread but no turn. A missing pool row is created here, while the matching end
  // below only touches a row that exists.
  awaitable<void> begin_turn_start(AppServerSession& session, const std::string& thread_id,
                                   uint64_t limit_ms) override {
    auto& e = rt::runtime_pool_entry_or_insert(*pool_, session.workspace, kCodexEngine);
    rt::update_runtime_entry_identity(e, session.workspace, kCodexEngine);
    rt::begin_foreground_work(e, rt::ForegroundWorkState::StartupPending, thread_id, std::nullopt, "turn-start",
                              limit_ms);
    rt::note_codex_turn_start(*pool_, session.workspace_id(), thread_id);
    e.last_used_at_ms = rt::pool_now_ms();
    persist_pool(*pool_);
    co_return;
  }

  awaitable<void> end_turn_start(AppServerSession& session, const std::optional<std::string>& thread_id,
                                 const std::optional<std::string>& turn_id) override {
    // The turn-start note is ended in any case, before the row is looked at. The row's foreground
    // work may by now belong to another thread, so it has its own test below.
    rt::end_codex_turn_start(*pool_, session.workspace_id(),
                             thread_id ? std::optional(std::string(trim_white_space(*thread_id))) : std::nullopt);
    if (auto* e = rt::find_runtime_pool_entry(*pool_, kCodexEngine, session.workspace_id())) {
      // The row's work is ended only if the given ids do not contradict it. With thread "t1" and
      // no turn in the row, a call for "t1" and turn "u1" matches, and a call for "t2" leaves the
      // row alone. A missing or blank id rules nothing out, but a row without a thread never
      // matches.
      bool match = e->foreground_work_thread_id.has_value();
      if (match && thread_id && !trim_white_space(*thread_id).empty())
        match = trim_white_space(*thread_id) == *e->foreground_work_thread_id;
      if (match && turn_id && !trim_white_space(*turn_id).empty() && e->foreground_work_turn_id)
        match = trim_white_space(*turn_id) == *e->foreground_work_turn_id;
      if (match) {
        rt::end_foreground_work(*e);
        e->last_used_at_ms = rt::pool_now_ms();
      }
    }
    persist_pool(*pool_);
    co_return;
  }

  awaitable<void> record_runtime_notification(AppServerSession& session, const Json& message) override {
    rt::record_runtime_notification(*pool_, session.workspace, message);
    if (auto method = appserver::message_method(message)) {
      std::optional<std::string> request;
      // A message with an id and neither result nor error is a request the app-server makes of the
      // client. Its id is noted so that a later "serverRequest/resolved", which carries the same
      // id as "requestId" in its params, can be matched with it.
      if (message.contains("id") && !message.contains("result") && !message.contains("error"))
        request = server_request_id_text(message["id"]);
      else if (*method == "serverRequest/resolved" && message.contains("params") && message["params"].is_object())
        if (auto r = message["params"].find("requestId"); r != message["params"].end()) request = server_request_id_text(*r);
      rt::note_codex_runtime_message(*pool_, session.workspace_id(), *method, appserver::extract_thread_id(message),
                                     request);
    }
    co_return;
  }

  // The form for messages of which only the ids were read. The views are copied into strings
  // before they are handed on. It passes no request id, so within this link a server request is
  // noted only through the JSON form above.
  void record_runtime_notification_ids(AppServerSession& session, std::string_view method,
                                       std::optional<std::string_view> thread_id,
                                       std::optional<std::string_view> turn_id) override {
    auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
      if (!v) return std::nullopt;
      return std::string(*v);
    };
    rt::record_runtime_notification_ids(*pool_, session.workspace, method, text(thread_id), text(turn_id));
    rt::note_codex_runtime_message(*pool_, session.workspace_id(), method, text(thread_id), std::nullopt);
  }

  awaitable<bool> runtime_had_active_work(AppServerSession& session) override {
    co_return rt::runtime_had_active_work(*pool_, kCodexEngine, session.workspace_id(), session.started_at_ms,
                                          session.process_id);
  }

  // A replaced runtime's end can arrive when the row already describes its successor. The turns
  // are forgotten only if there is no row or if start time and process id show that the row is
  // this session's; otherwise the successor's running turns would be lost. The test comes before
  // the end is written, while the row still shows the earlier state.
  awaitable<void> record_runtime_end(AppServerSession& session, const appserver::RuntimeEndReason& reason,
                                     uint32_t pending_request_count) override {
    if (auto* e = rt::find_runtime_pool_entry(*pool_, kCodexEngine, session.workspace_id());
        !e || rt::runtime_end_belongs(*e, session.started_at_ms, session.process_id))
      rt::forget_codex_runtime_turns(*pool_, session.workspace_id());
    rt::record_runtime_end(*pool_, kCodexEngine, session.workspace_id(), session.started_at_ms, session.process_id,
                           reason.reason_code, reason.message, reason.exit_code, reason.exit_signal,
                           pending_request_count);
    co_return;
  }

 private:
  // Shared ownership: the pool lives at least as long as this link, even if the daemon lets go of
  // it first.
  std::shared_ptr<RuntimePool> pool_;
};

// Quotes one word so that it stays one word in the joined argument text. A plain word is returned
// unchanged, "a b" becomes 'a b', and it's becomes 'it'\''s': the quote is closed, an escaped one
// is added, and the quote is opened again. An empty word becomes '' and so does not vanish between
// the spaces.
std::string shell_quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n'\"\\$`!*?[](){};&|<>#~") == std::string::npos) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Compares only the beginning, so the setting is recognised whatever value follows the name.
bool names_unified_exec(std::string_view setting) {
  return trim_white_space(setting).starts_with("features.unified_exec");
}

}  // namespace

// Gives ids one text form for comparing a request with its later resolution. The string "a1" gives
// a1 without the JSON quotes and the number 7 gives 7. Null and other types give nothing.
std::optional<std::string> server_request_id_text(const nlohmann::json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number()) return id.dump();
  return std::nullopt;
}

std::shared_ptr<appserver::RuntimePoolLink> make_runtime_pool_link(std::shared_ptr<RuntimePool> pool) {
  return std::make_shared<PoolLink>(std::move(pool));
}

// Tells from recorded flags alone whether a stop or an end is already known; the runtime is not
// asked. No reason therefore does not prove that it lives, which is why callers go on to
// check_liveness. The recorded source comes first as the most exact answer: a source text "a_b"
// gives "a-b-requested".
std::optional<std::string> session_stale_reason(AppServerSession& session) {
  if (auto source = session.recorded_shutdown_source_text()) {
    std::string s = *source;
    for (char& c : s)
      if (c == '_') c = '-';
    return s + "-requested";
  }
  if (session.stop_requested.load()) return "manual-shutdown-requested";
  if (session.end_handled.load()) return "runtime-end-emitted";
  return std::nullopt;
}

// Rewrites the arguments so that a forcing policy's setting appears once, at the end. Under
// ForceEnabled, -c features.unified_exec=false --foo 'a b' becomes --foo 'a b' -c
// features.unified_exec=true. Missing or blank arguments give nothing under every policy, which
// lets the caller turn to its next source of arguments.
std::optional<std::string> apply_unified_exec_policy(const std::optional<std::string>& args,
                                                     settings::CodexUnifiedExecPolicy policy) {
  if (!args) return std::nullopt;
  std::string trimmed(trim_white_space(*args));
  if (trimmed.empty()) return std::nullopt;
  if (policy == settings::CodexUnifiedExecPolicy::Inherit) return trimmed;
  auto words = appserver::parse_codex_args(trimmed);
  // Arguments that cannot be split into words are passed on trimmed but otherwise unchanged,
  // without the policy's setting, since nothing could be removed from them reliably.
  if (!words) return trimmed;
  std::vector<std::string> kept;
  for (size_t i = 0; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    // The option and its value are two words here, so the extra step skips the value too. A "-c"
    // that is the last word has no value to test and is kept.
    if ((w == "-c" || w == "--config") && i + 1 < words->size() && names_unified_exec((*words)[i + 1])) {
      ++i;
      continue;
    }
    // The one-word form of the same option; 9 is the length of "--config=".
    if (w.starts_with("--config=") && names_unified_exec(std::string_view(w).substr(9))) continue;
    kept.push_back(w);
  }
  kept.push_back("-c");
  kept.push_back(policy == settings::CodexUnifiedExecPolicy::ForceEnabled ? "features.unified_exec=true"
                                                                          : "features.unified_exec=false");
  std::string out;
  for (const auto& w : kept) {
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

// The first level with non-blank arguments wins as a whole; levels are not merged. With a blank
// own text, "--a" at the parent and "--b" in the app settings, a worktree gets "--a" and any other
// kind of workspace gets "--b". The policy is applied to whichever text wins.
std::optional<std::string> effective_codex_args(const workspaces::WorkspaceEntry& entry,
                                                const workspaces::WorkspaceEntry* parent,
                                                const settings::AppSettings& s) {
  const auto policy = s.codex_unified_exec_policy;
  if (auto a = apply_unified_exec_policy(entry.settings.codex_args, policy)) return a;
  if (entry.kind == workspaces::WorkspaceKind::Worktree && parent) {
    if (auto a = apply_unified_exec_policy(parent->settings.codex_args, policy)) return a;
  }
  return apply_unified_exec_policy(s.codex_args, policy);
}

// Only starts the process. The new session is in neither the session table nor the pool when this
// returns; replace_workspace_session enters it, so a caller that drops the result leaves the
// workspace without a connected runtime.
awaitable<Result<std::shared_ptr<AppServerSession>>> launch_workspace_session(
    DaemonState& state, workspaces::WorkspaceEntry entry, std::optional<workspaces::WorkspaceEntry> parent,
    settings::AppSettings s) {
  appserver::WorkspaceLaunchInputs in;
  in.default_codex_bin = s.codex_bin;
  in.codex_args = effective_codex_args(entry, parent ? &*parent : nullptr, s);
  in.codex_home = codex::resolve_codex_home_for_workspace(entry, parent ? &*parent : nullptr);
  // Moved last, because the arguments and the Codex home above are worked out from the entry.
  in.entry = std::move(entry);
  appserver::RuntimeEventSink sink(app_server_event_sink(state.event_sender));
  co_return co_await appserver::spawn_workspace_session(std::move(in), std::move(sink));
}

awaitable<void> record_session_ready(std::shared_ptr<RuntimePool> pool, std::shared_ptr<AppServerSession> session,
                                     std::string source) {
  rt::RuntimeIdentity id;
  {
    // The lock covers the reading of the identity only. Holding it during the census would make
    // others that need the child wait for a slow look at the process list.
    auto guard = co_await session->child_lock().lock();
    id = identity_of(*session);
  }
  auto census = co_await census_of(id.pid);
  rt::record_runtime_ready(*pool, id, source, std::move(census));
}

// ------------------------------------------------------------------ stop and close

awaitable<Status> stop_workspace_session(std::shared_ptr<AppServerSession> session, std::shared_ptr<RuntimePool> pool,
                                         std::optional<ShutdownSource> source) {
  const std::string ws = session->workspace_id();
  if (pool) {
    if (auto* e = rt::find_runtime_pool_entry(*pool, kCodexEngine, ws)) {
      // The leases and the foreground work are cleared a few lines below, so whether the session
      // was busy has to be saved on it first. The test keeps work that belongs to another runtime
      // in the same row from being credited to this one.
      const bool belongs = rt::runtime_end_belongs(*e, session->started_at_ms, session->process_id);
      if (belongs && (!e->turn_leases.empty() || !e->stream_leases.empty() || e->foreground_work_state))
        session->had_active_work.store(true);
      // The row is changed before the stop, which suspends: anyone who reads the pool meanwhile
      // sees a stopping runtime without leases, not one that can still be used.
      e->stopping = true;
      e->acquiring = false;
      e->evict_candidate = false;
      e->eviction_reason.reset();
      e->turn_leases.clear();
      e->stream_leases.clear();
      e->active_work_since_ms.reset();
      e->active_work_last_renewed_at_ms.reset();
      rt::end_foreground_work(*e);
      e->startup_state.reset();
      e->has_stopping_predecessor = false;
    }
    rt::forget_codex_runtime_turns(*pool, ws);
    persist_pool(*pool);
  }
  // Marks the stop (first source stays) and ends the whole process tree.
  Status killed = co_await session->stop(source, false);
  // After a failed stop the row stays, still marked as stopping, and the error goes to the caller.
  // Only a stop that worked removes the row.
  if (!killed) co_return killed;
  if (pool) {
    rt::note_runtime_window_event(*pool, kCodexEngine, ws);
    rt::remove_runtime_pool_entry(*pool, kCodexEngine, ws);
  }
  co_return Status{};
}

namespace {

// Stops a session just taken out of the workspace table.
awaitable<void> stop_closed_session(std::string workspace_id, std::shared_ptr<AppServerSession> session,
                                    std::shared_ptr<RuntimePool> pool, std::optional<ShutdownSource> source) {
  // Remembers that a runtime was closed here. The next one finds the table empty, and
  // replace_workspace_session uses this entry to mark it as a successor all the same. Without a
  // pool the shutdown source is not passed on either.
  if (pool) pool->closed_runtimes.insert(workspace_id);
  (void)co_await stop_workspace_session(std::move(session), pool, pool ? source : std::nullopt);
}

}  // namespace

// Takes the session out of the table under the lock and stops it after the lock is released. A
// second close at the same time finds no session and so does not stop it twice, and a slow stop
// does not block other users of the table.
awaitable<void> close_workspace_session(DaemonState& state, std::string workspace_id,
                                        std::shared_ptr<RuntimePool> pool, std::optional<ShutdownSource> source) {
  std::shared_ptr<AppServerSession> session;
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(workspace_id);
    if (it != sessions->end()) {
      session = std::move(it->second);
      sessions->erase(it);
    }
  }
  if (session) {
    co_await stop_closed_session(std::move(workspace_id), std::move(session), std::move(pool), source);
  } else if (pool) {
    // No session is left to stop, so only a leftover row has to go.
    rt::remove_runtime_pool_entry(*pool, kCodexEngine, workspace_id);
  }
}

// Closes the session only if the table still holds the very object the caller examined. If the
// caller judged session A and another call has put B in its place meanwhile, the pointers differ
// and B is left running.
awaitable<void> close_judged_workspace_session(DaemonState& state, std::string workspace_id,
                                               std::shared_ptr<AppServerSession> judged,
                                               std::shared_ptr<RuntimePool> pool, ShutdownSource source) {
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(workspace_id);
    if (it == sessions->end() || it->second != judged) co_return;
    sessions->erase(it);
  }
  co_await stop_closed_session(std::move(workspace_id), std::move(judged), std::move(pool), source);
}

namespace {

// The checks a wait for running turns makes now and then: whether the
// runtime still lives, or is stopped or hung (see check_liveness: a late
// answer is no sign of either).
class RuntimeSilence {
 public:
  using Clock = std::chrono::steady_clock;
  // With check_at_once the first round of a wait already asks the runtime. Otherwise the first
  // check comes after five seconds, so turns that end quickly cost none.
  explicit RuntimeSilence(bool check_at_once)
      : next_check_(check_at_once ? Clock::now() : Clock::now() + kTurnWaitCheckEvery) {}

  bool due() const { return Clock::now() >= next_check_; }

  // Both stay false for a late answer and for a runtime that has ended. The waiting loop then
  // simply looks again, and an ended runtime is noticed there by its own flag.
  struct Outcome {
    bool answered = false;
    bool hung = false;
  };
  awaitable<Outcome> check(std::shared_ptr<AppServerSession> session, const std::string& workspace_id) {
    Outcome out;
    const auto life = co_await session->check_liveness();
    // Counted from the end of the check. A check of a hung runtime can take long, and counting
    // from its beginning would make the next one due at once.
    next_check_ = Clock::now() + kTurnWaitCheckEvery;
    out.answered = life == appserver::RuntimeLiveness::alive;
    if (life == appserver::RuntimeLiveness::stopped || life == appserver::RuntimeLiveness::hung) {
      std::cerr << "[codex] the runtime of workspace " << workspace_id << " is "
                << appserver::runtime_liveness_name(life) << " while it runs turns: it is restarted\n";
      out.hung = true;
    }
    co_return out;
  }

 private:
  Clock::time_point next_check_;
};

}  // namespace

// Waits until the workspace's Codex runtime has no active turns and says how the wait ended:
// "ended" also when there is no session, "silent" when the runtime is stopped or hung. With
// until_answer the first sign of life ends the wait as "answered", even though turns still run.
awaitable<RuntimeTurnsWait> wait_for_runtime_turns(DaemonState& state, std::string workspace_id,
                                                   bool until_answer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  RuntimeSilence silence(until_answer);
  for (;;) {
    // Looked up anew in each round, so a session that was closed or replaced during the pause is
    // not waited for. The copied pointer keeps the session alive after the lock is released.
    std::shared_ptr<AppServerSession> session;
    {
      auto sessions = co_await state.sessions.lock();
      auto it = sessions->find(workspace_id);
      if (it != sessions->end()) session = it->second;
    }
    // The session's tables are the event loop's: read here between its messages.
    if (!session || session->end_handled.load() || session->active_turns.empty()) co_return RuntimeTurnsWait::ended;
    if (silence.due()) {
      const auto outcome = co_await silence.check(session, workspace_id);
      if (outcome.answered && until_answer) co_return RuntimeTurnsWait::answered;
      if (outcome.hung) co_return RuntimeTurnsWait::silent;
      // The check suspended and turns may have ended meanwhile, so the state is read again before
      // any pause.
      continue;
    }
    timer.expires_after(kTurnEndPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

// What the turns of a workspace are doing, every engine's.
struct WorkspaceTurnsNow {
  std::shared_ptr<AppServerSession> codex;  // its runtime, while it runs turns
  bool engine_turns = false;
  bool waits_on_user = false;
};

// A picture of the moment: it can be out of date as soon as the caller suspends, so the loop below
// takes a new one each round. With codex_only the other engines are neither asked nor counted.
awaitable<WorkspaceTurnsNow> workspace_turns_now(DaemonState& state, const std::string& workspace_id,
                                                StepScope scope) {
  WorkspaceTurnsNow now;
  {
    auto sessions = co_await state.sessions.lock();
    if (auto it = sessions->find(workspace_id); it != sessions->end()) now.codex = it->second;
  }
  // The pointer leads into the pool, which other coroutines may change. It is fetched after the
  // table lock's suspension and last used before the next co_await; keep it so when adding steps
  // between.
  const auto* gate = state.runtime_pool ? rt::find_workspace_step_gate(*state.runtime_pool, workspace_id) : nullptr;
  if (now.codex && now.codex->end_handled.load()) now.codex.reset();
  if (now.codex) {
    // A turn whose start is on the way counts from its request on.
    const bool starting = gate && !gate->starting_turns.empty();
    // A request waits for the user while its turn runs (one of no thread
    // while any turn runs): a request answered by other means is forgotten
    // with its turn.
    if (gate)
      for (const auto& [request, thread] : gate->user_requests)
        if (thread.empty() ? !now.codex->active_turns.empty() : now.codex->active_turns.contains(thread))
          now.waits_on_user = true;
    // From here on a set pointer means that Codex turns run or are starting. The user requests had
    // to be tested before this, since they are compared with the session's active turns.
    if (now.codex->active_turns.empty() && !starting) now.codex.reset();
  }
  if (scope == StepScope::codex_only) co_return now;
  for (EngineType engine : {EngineType::Claude, EngineType::Gemini, EngineType::OpenCode}) {
    if (co_await engine_turn_waits_on_user(state, workspace_id, engine)) now.waits_on_user = true;
    if (co_await engine_runs_turn(state, workspace_id, engine, std::nullopt)) now.engine_turns = true;
  }
  co_return now;
}

}  // namespace

awaitable<bool> workspace_turn_waits_on_user(DaemonState& state, std::string workspace_id, StepScope scope) {
  co_return (co_await workspace_turns_now(state, workspace_id, scope)).waits_on_user;
}

// Returns the step's hold once no turn and no counted work is left in the workspace. With a
// refusal text, a turn that waits for the user ends the wait with that text as the error; without
// one, the step waits for the user's answer like for any other turn.
awaitable<Result<rt::WorkspaceStepHold>> begin_workspace_step_after_turns(DaemonState& state,
                                                                          std::string workspace_id,
                                                                          std::optional<std::string> refusal,
                                                                          StepScope scope) {
  auto refused_now = [&](const WorkspaceTurnsNow& now) { return refusal && now.waits_on_user; };
  // A turn waiting for the user at the call is refused before anything waits.
  if (refusal && (co_await workspace_turns_now(state, workspace_id, scope)).waits_on_user) co_return err(*refusal);
  // The step is begun before the waiting loop, so each round looks at the workspace with the step
  // already registered. The refusal is tested again inside the loop because a turn may start to
  // wait for the user after the first test.
  rt::WorkspaceStepHold hold = co_await rt::begin_workspace_step(state.runtime_pool, workspace_id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  RuntimeSilence silence(false);
  // Stays set for the rest of the wait. Turns of a hung runtime can never end, so they no longer
  // count, but the other engines' turns and the pool's work are still waited for.
  bool codex_hung = false;
  bool told_wait = false;
  for (;;) {
    WorkspaceTurnsNow now = co_await workspace_turns_now(state, workspace_id, scope);
    if (refused_now(now)) co_return err(*refusal);
    if (codex_hung) now.codex.reset();
    const bool codex_only = scope == StepScope::codex_only;
    // Codex turns, other engines' turns and the pool's counted work must all be gone in the same
    // round. Without a pool there is no work to count.
    if (!now.codex && !now.engine_turns &&
        (!state.runtime_pool || rt::workspace_work_count(*state.runtime_pool, workspace_id, codex_only) == 0))
      co_return std::move(hold);
    if (now.codex && silence.due()) {
      if ((co_await silence.check(now.codex, workspace_id)).hung) codex_hung = true;
      continue;
    }
    // Drops this loop's share of the session before the pause, so that waiting does not keep a
    // closed session alive.
    now.codex.reset();
    if (!told_wait) {
      // Said once: a step that seems stuck shows what it waits for.
      std::fprintf(stderr, "[workspace] %s: a step waits for the workspace's running turns and work\n",
                   workspace_id.c_str());
      told_wait = true;
    }
    timer.expires_after(kTurnEndPoll);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The result of the wait does not matter here: whether the turns ended or the runtime proved hung,
// the runtime is closed next.
awaitable<void> close_workspace_session_after_turns(DaemonState& state, std::string workspace_id,
                                                    std::shared_ptr<RuntimePool> pool, ShutdownSource source) {
  (void)co_await wait_for_runtime_turns(state, workspace_id);
  co_await close_workspace_session(state, std::move(workspace_id), std::move(pool), source);
}

// Runs a call and, if the runtime turns out to need a restart, starts a new one. If the old
// runtime failed during the call and repeat is false, the restart still happens but the caller
// gets the first error, since the request may already have taken effect. With repeat true the call
// runs once more on the new session. A call that was never tried goes to the new session whatever
// repeat says.
awaitable<Result<Json>> call_restarting_silent_runtime(DaemonState& state, std::string workspace_id,
                                                       std::shared_ptr<AppServerSession> session, RuntimeCall call,
                                                       bool repeat) {
  // Empty means that the call has not been tried. The branches below use this to choose between
  // the call's own error and the restart's.
  std::optional<Result<Json>> failed;
  if (!session->needs_restart()) {
    auto answer = co_await call(session);
    // An error from a runtime that needs no restart is a real answer and goes to the caller as it
    // is.
    if (answer || !session->needs_restart()) co_return answer;
    // Found answering nothing before the call's request was written: nothing
    // reached the runtime, so the call goes to the new one (a turn start too).
    if (appserver::is_request_not_sent(answer.error())) repeat = true;
    failed = std::move(answer);
  }
  // The runtime ended on its own or stopped answering, during the call or
  // before it (the call then never reached it): a new one is started, unless
  // a step on the workspace (a rename, a rewind's restart) is under way,
  // which starts its own.
  session.reset();
  if (state.runtime_pool && rt::workspace_step_running(*state.runtime_pool, workspace_id)) {
    if (failed) co_return std::move(*failed);
    co_return err(std::string("workspace not connected"));
  }
  auto restarted = co_await ensure_codex_session_for_workspace(state, workspace_id);
  // The call's own error takes precedence over a failed restart, because it tells the caller what
  // became of the request.
  if (failed && (!repeat || !restarted)) co_return std::move(*failed);
  if (!restarted) co_return std::move(restarted).take_error();
  auto fresh = co_await get_workspace_session(state, workspace_id);
  if (!fresh) {
    if (failed) co_return std::move(*failed);
    co_return std::move(fresh).take_error();
  }
  // This second attempt is the last one: its answer is returned even if the new runtime fails as
  // well.
  co_return co_await call(std::move(*fresh));
}

// ------------------------------------------------------------------ replacement

namespace {

// How long a replacement waits for the replaced runtime's end to be recorded
// once its processes have gone (only a lost keeper takes that long).
constexpr std::chrono::milliseconds kOldRuntimeEndLimit{20000};

awaitable<Status> replacement_stop_task(std::shared_ptr<AppServerSession> old_session,
                                        std::shared_ptr<RuntimePool> pool, ShutdownSource source) {
  Status killed = co_await old_session->stop(source, false);
  if (!killed) co_return killed;
  // Its end is told by its keeper, maybe a moment after its processes have
  // gone: the replacement settles once that end has been recorded, so the
  // pool's row ends with the new runtime's state, not with the old one's end.
  (void)co_await old_session->wait_end_recorded(kOldRuntimeEndLimit);
  if (pool) {
    const std::string ws = old_session->workspace_id();
    rt::note_runtime_window_event(*pool, kCodexEngine, ws);
    // The row is updated and not removed, unlike in an ordinary stop, because it already describes
    // the new runtime. A failed stop returned earlier and leaves the predecessor mark set for the
    // caller's rollback.
    if (auto* e = rt::find_runtime_pool_entry(*pool, kCodexEngine, ws)) {
      e->has_stopping_predecessor = false;
      e->last_recovery_source = "replacement-stop";
      e->last_guard_state = "replacement-settled";
    }
    persist_pool(*pool);
  }
  co_return Status{};
}

}  // namespace

// Puts a launched session in the table and ends the one it replaces. With a pool only one
// replacement per workspace runs at a time: the first becomes the leader, and a later one waits,
// ends its own new session and relies on the leader's result. If the former runtime cannot be
// stopped, the swap is undone and an error is returned.
awaitable<Status> replace_workspace_session(DaemonState& state, std::string workspace_id,
                                            std::shared_ptr<AppServerSession> new_session, std::string reason,
                                            ShutdownSource source, std::shared_ptr<RuntimePool> pool) {
  if (pool) new_session->set_pool_link(make_runtime_pool_link(pool));
  const std::string key = rt::runtime_pool_key(kCodexEngine, workspace_id);
  std::optional<std::string> lease_token;
  if (pool) {
    auto it = pool->replacement_slots.find(key);
    if (it != pool->replacement_slots.end()) {
      // Waiter: the wait starts before anything else can run, so the leader's
      // wake-up cannot be missed.
      auto notifier = it->second.notifier;
      rt::record_runtime_guard_outcome(*pool, kCodexEngine, workspace_id, reason, "replacement-waiter");
      while (!notifier->fired()) (void)co_await notifier->wait(std::chrono::hours(24));
      // A session in the table means that the leader left the workspace with a runtime. The waiter
      // then reports success although its own session is ended just below.
      bool present = false;
      {
        auto sessions = co_await state.sessions.lock();
        present = sessions->contains(workspace_id);
      }
      // The surplus session loses its link, and the stop gets no pool, because the workspace's row
      // now describes the leader's runtime. Otherwise ending this one would clear or remove that
      // row.
      new_session->set_pool_link(nullptr);
      Status stopped = co_await stop_workspace_session(new_session, nullptr, source);
      if (!stopped) co_return stopped;
      if (!present) co_return err(std::string(kReplacementSettledWithout) + workspace_id);
      co_return Status{};
    }
    rt::RuntimeSlot slot;
    slot.pool_key = key;
    slot.leader_token = storage::fresh_uuid();
    slot.started_at_ms = rt::pool_now_ms();
    // Read before the slot is moved into the map. Nothing suspends between the lookup and the
    // insertion, so two replacements cannot both become leader.
    lease_token = slot.leader_token;
    pool->replacement_slots.emplace(key, std::move(slot));
    rt::record_runtime_guard_outcome(*pool, kCodexEngine, workspace_id, reason, "replacement-leader");
  }

  Status result;
  std::shared_ptr<AppServerSession> old_session;
  // The new runtime takes requests once the former one and all its processes
  // have ended: until then they wait, so no thread is opened while the former
  // runtime still holds it.
  auto takeover = co_await new_session->hold_requests();
  {
    auto sessions = co_await state.sessions.lock();
    auto& slot = (*sessions)[workspace_id];
    // The lookup above creates an empty entry when there was none, so a null pointer here means
    // that nothing is replaced. The new session is visible in the table from now on, before the
    // former one has ended, which is why its requests were put on hold first.
    old_session = std::move(slot);
    slot = new_session;
  }
  // Also set when the table was empty because the former runtime had been closed earlier, not only
  // when one is replaced right now.
  if (old_session || (pool && pool->closed_runtimes.contains(workspace_id))) new_session->took_over.store(true);
  if (!old_session) {
    if (pool) co_await record_session_ready(pool, new_session, reason);
  } else {
    // The row takes the new runtime's identity while the former one is still stopping. An end
    // reported by the former runtime can then be told apart by start time and process id.
    if (pool) {
      rt::RuntimeIdentity id;
      {
        auto guard = co_await new_session->child_lock().lock();
        id = identity_of(*new_session);
      }
      auto census = co_await census_of(id.pid);
      auto& e = rt::runtime_pool_entry_or_insert(*pool, new_session->workspace, kCodexEngine);
      rt::update_runtime_entry_identity(e, new_session->workspace, kCodexEngine);
      rt::apply_ready_runtime_identity(e, id, std::move(census));
      e.last_recovery_source = reason;
      e.last_guard_state = "replacement-ready";
      e.last_replace_reason = reason;
      e.has_stopping_predecessor = true;
      rt::record_runtime_window_event(e.replace_event_times);
      rt::renew_or_clear_active_work(e);
      persist_pool(*pool);
    }
    Status stopped = co_await replacement_stop_task(old_session, pool, source);
    // Released whether or not the stop worked; requests that wait on the new session would
    // otherwise stay held during the rollback.
    takeover.release();
    if (stopped) {
      // Recorded after the former runtime has gone, with the identity and census read anew, so
      // that the row finishes with the new runtime's state.
      if (pool) co_await record_session_ready(pool, new_session, reason);
    } else {
      // Rollback: the old session goes back (unless a third one came meanwhile)
      // and the new one is ended.
      {
        auto sessions = co_await state.sessions.lock();
        auto it = sessions->find(workspace_id);
        if (it != sessions->end() && it->second == new_session) it->second = old_session;
      }
      Status killed = co_await new_session->stop(ShutdownSource::internal_replacement, false);
      if (!killed) {
        // Neither runtime could be stopped. The error carries both texts, and the former session
        // is not recorded as ready.
        result = err(std::string(kReplaceStopFailed) + workspace_id + ": " + stopped.error() +
                     "; replacement rollback failed: " + killed.error());
      } else {
        if (pool) {
          rt::note_runtime_window_event(*pool, kCodexEngine, workspace_id);
          co_await record_session_ready(pool, old_session, "replacement-rollback");
        }
        result = err(std::string(kReplaceStopFailed) + workspace_id + ": " + stopped.error());
      }
    }
  }
  // The leader has no return between taking the slot and this point; one added there would leave
  // the waiters asleep. The token makes sure that only the leader's own slot is removed. The
  // notifier is copied because erasing destroys the slot, and the waiters wake when the slot is
  // already gone.
  if (pool && lease_token) {
    auto it = pool->replacement_slots.find(key);
    if (it != pool->replacement_slots.end() && it->second.leader_token == *lease_token) {
      auto notifier = it->second.notifier;
      pool->replacement_slots.erase(it);
      notifier->notify_all();
    }
  }
  co_return result;
}

// ------------------------------------------------------------------ connect

namespace {

// The default value means "try again". The token is filled only for a leader and the error only
// for a failure.
struct AdmissionOutcome {
  enum Kind { leader, retry, failed } kind = retry;
  std::string token;
  std::string error;
};

// Decides who may start the workspace's runtime. A leader gets a token and has to release the
// claim with it after success and failure alike. Retry sends the caller back to look at the
// session table, since another connect may have finished. An automatic start can also be refused
// by the quarantine.
awaitable<AdmissionOutcome> admit_runtime(DaemonState& state, std::shared_ptr<RuntimePool> pool,
                                          const workspaces::WorkspaceEntry& ws, const std::string& source,
                                          bool automatic) {
  auto& p = *pool;
  const std::string key = rt::runtime_pool_key(kCodexEngine, ws.id);
  if (automatic) {
    if (auto refused = rt::runtime_quarantine_gate(p, kCodexEngine, ws.id)) {
      rt::record_runtime_guard_outcome(p, kCodexEngine, ws.id, source, "quarantined");
      co_return AdmissionOutcome{AdmissionOutcome::failed, {}, *refused};
    }
  } else {
    p.recovery_states.erase(key);
    if (auto* e = rt::find_runtime_pool_entry(p, kCodexEngine, ws.id)) {
      e->last_recovery_source = source;
      e->last_guard_state = "explicit-reset";
      if (!e->error) e->startup_state = rt::RuntimeStartupState::Ready;
    }
    persist_pool(p);
  }
  std::string token;
  auto it = p.acquire_slots.find(key);
  if (it != p.acquire_slots.end()) {
    // Copied because the claim's holder may erase the slot while this waits.
    auto notifier = it->second.notifier;
    const bool woken = co_await notifier->wait(kAcquireWait);
    if (woken) {
      rt::record_runtime_guard_outcome(p, kCodexEngine, ws.id, source, "retry");
      co_return AdmissionOutcome{};
    }
    Status recovered = co_await rt::recover_runtime_with_quarantine(pool, std::string(kCodexEngine), ws.id, source,
                                                                    std::string(kAcquireWaitFailure));
    if (!recovered) co_return AdmissionOutcome{AdmissionOutcome::failed, {}, recovered.error()};
    auto again = p.acquire_slots.find(key);
    const uint64_t now = rt::pool_now_ms();
    // The claim is left alone if it has gone, has passed to someone else or is younger than 15
    // seconds. Begun at 100000, it is kept at 112000 (age 12000) and taken over at 116000 (age
    // 16000). A clock that reads earlier than the start counts as age 0; plain unsigned
    // subtraction would wrap to a huge age.
    if (again == p.acquire_slots.end() || again->second.notifier != notifier ||
        (now > again->second.started_at_ms ? now - again->second.started_at_ms : 0) < kStaleClaimMs) {
      rt::record_runtime_guard_outcome(p, kCodexEngine, ws.id, source, "cooldown");
      co_return AdmissionOutcome{};
    }
    // A claim left behind: taken over, its waiters woken.
    auto old = again->second.notifier;
    // The claim gets a new token, notifier and start time, so its age counts from now. Those who
    // wait on the former notifier are woken and look again.
    again->second = rt::RuntimeSlot{key, storage::fresh_uuid(), std::make_shared<rt::WakeSignal>(), now};
    token = again->second.leader_token;
    old->notify_all();
  } else {
    rt::RuntimeSlot slot{key, storage::fresh_uuid(), std::make_shared<rt::WakeSignal>(), rt::pool_now_ms()};
    token = slot.leader_token;
    // No suspension lies between the lookup that found no claim and this insertion, so two
    // connects cannot both get the lead.
    p.acquire_slots.emplace(key, std::move(slot));
  }
  rt::record_runtime_guard_outcome(p, kCodexEngine, ws.id, source, "leader");
  // Clears the former runtime's error, exit, probe and foreground data from the row, so that what
  // it shows next comes from this start. The quarantine was asked earlier, before anything is
  // reset.
  auto& e = rt::runtime_pool_entry_or_insert(p, ws, kCodexEngine);
  rt::update_runtime_entry_identity(e, ws, kCodexEngine);
  e.acquiring = true;
  e.stopping = false;
  e.error.reset();
  e.evict_candidate = false;
  e.eviction_reason.reset();
  e.active_work_since_ms.reset();
  e.active_work_last_renewed_at_ms.reset();
  rt::end_foreground_work(e);
  e.last_exit_reason_code.reset();
  e.last_exit_message.reset();
  e.last_exit_at_ms.reset();
  e.last_exit_code.reset();
  e.last_exit_signal.reset();
  e.last_exit_pending_request_count = 0;
  e.process_diagnostics.reset();
  e.startup_state = rt::RuntimeStartupState::Starting;
  e.last_recovery_source = source;
  e.last_guard_state = "leader";
  e.last_replace_reason.reset();
  e.last_probe_failure.reset();
  e.last_probe_failure_source.reset();
  e.has_stopping_predecessor = false;
  rt::record_runtime_window_event(e.spawn_event_times);
  persist_pool(p);
  co_return AdmissionOutcome{AdmissionOutcome::leader, token, {}};
}

}  // namespace

// Loops until the workspace has a live runtime or an error has to be returned, reading the session
// table again in each round. An explicit connect returns a launch or replacement failure at once.
// An automatic one passes it to the recovery and goes round again for as long as that allows.
// Needs state.runtime_pool to be set.
awaitable<Status> connect_workspace_core(DaemonState& state, std::string workspace_id, std::string source) {
  // Taken once for all rounds: retries launch with this same workspace entry, while the app
  // settings are read again before each launch.
  auto snapshot = co_await workspaces::get_workspace_snapshot(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                              workspace_id);
  if (!snapshot) co_return std::move(snapshot).take_error();
  auto pool = state.runtime_pool;
  const bool automatic = source != kExplicitConnect;
  for (;;) {
    std::shared_ptr<AppServerSession> present;
    {
      auto sessions = co_await state.sessions.lock();
      auto it = sessions->find(workspace_id);
      if (it != sessions->end()) present = it->second;
    }
    if (present) {
      // A session whose stop is already known is not asked; its state stays "ended" and it is
      // replaced. One that was found not answering is left out of the stale case, so the code
      // below does not wait for turns that could never end.
      const bool stale = session_stale_reason(*present).has_value() && !present->found_unanswering();
      auto life = appserver::RuntimeLiveness::ended;
      if (!stale) life = co_await present->check_liveness();
      if (life == appserver::RuntimeLiveness::alive) {
        if (auto* e = rt::find_runtime_pool_entry(*pool, kCodexEngine, workspace_id)) {
          e->last_used_at_ms = rt::pool_now_ms();
          e->evict_candidate = false;
          // Using the runtime cancels its eviction, but the mark of a manual release that waits
          // for running work is kept, so a connect does not make the pool forget that request.
          if (e->eviction_reason != "manual-release-waiting-for-active-work") e->eviction_reason.reset();
          if (!e->turn_leases.empty() || !e->stream_leases.empty()) rt::renew_active_work(*e);
          rt::mark_foreground_work_timeout(*e);
        }
        persist_pool(*pool);
        co_return Status{};
      }
      // Ended, stopped or hung (a late answer is none of these): replaced.
      if (stale) (void)co_await wait_for_runtime_turns(state, workspace_id);
      if (auto* e = rt::find_runtime_pool_entry(*pool, kCodexEngine, workspace_id)) {
        e->last_probe_failure = std::string(kStaleProbeFailure);
        e->last_probe_failure_source = source;
        e->last_recovery_source = source;
        e->last_guard_state = "probe-failed";
        // Only a runtime recorded as ready becomes suspect; other startup states say more and are
        // kept.
        if (e->startup_state == rt::RuntimeStartupState::Ready) e->startup_state = rt::RuntimeStartupState::SuspectStale;
      }
      persist_pool(*pool);
      co_await close_judged_workspace_session(state, workspace_id, std::move(present), pool,
                                              ShutdownSource::no_answer);
      // An explicit connect starts a new runtime right after the close. An automatic one asks the
      // recovery first, which may refuse.
      if (!automatic) continue;
      Status recovered = co_await rt::recover_runtime_with_quarantine(pool, std::string(kCodexEngine), workspace_id,
                                                                      source, std::string(kStaleProbeFailure));
      if (!recovered) co_return recovered;
      continue;
    }
    auto admitted = co_await admit_runtime(state, pool, snapshot->entry, source, automatic);
    if (admitted.kind == AdmissionOutcome::failed) co_return err(admitted.error);
    if (admitted.kind == AdmissionOutcome::retry) continue;
    const std::string key = rt::runtime_pool_key(kCodexEngine, workspace_id);

    auto settings = co_await state.app_settings.snapshot();
    auto launched = co_await launch_workspace_session(state, snapshot->entry, snapshot->parent, std::move(settings));
    if (!launched) {
      const std::string failure = launched.error();
      // Nothing was started, so the row is set to a failed, idle state without leases. It is
      // created if it is missing, so that the error can be seen in the pool.
      auto& e = rt::runtime_pool_entry_or_insert(*pool, snapshot->entry, kCodexEngine);
      rt::update_runtime_entry_identity(e, snapshot->entry, kCodexEngine);
      e.error = failure;
      e.runtime_ready = e.acquiring = e.stopping = false;
      e.evict_candidate = false;
      e.eviction_reason.reset();
      e.turn_leases.clear();
      e.stream_leases.clear();
      e.active_work_since_ms.reset();
      e.active_work_last_renewed_at_ms.reset();
      rt::end_foreground_work(e);
      e.startup_state = rt::RuntimeStartupState::Cooldown;
      e.last_recovery_source = source;
      e.last_guard_state = "failed";
      e.has_stopping_predecessor = false;
      persist_pool(*pool);
      // The claim is released before the recovery, which suspends; other connects would otherwise
      // wait for a start that has already failed. The path after the replacement releases it too,
      // so both outcomes of a launch give it back.
      rt::release_runtime_acquire_slot(*pool, key, admitted.token);
      if (!automatic) co_return err(failure);
      Status recovered =
          co_await rt::recover_runtime_with_quarantine(pool, std::string(kCodexEngine), workspace_id, source, failure);
      if (!recovered) co_return recovered;
      continue;
    }
    auto session = std::move(*launched);
    Status replaced = co_await replace_workspace_session(state, workspace_id, session, source,
                                                         ShutdownSource::internal_replacement, pool);
    rt::release_runtime_acquire_slot(*pool, key, admitted.token);
    if (replaced) {
      // A working runtime ends the failure history: the next automatic start is not judged by
      // failures before this one.
      pool->recovery_states.erase(key);
      if (auto* e = rt::find_runtime_pool_entry(*pool, kCodexEngine, workspace_id)) {
        e->last_guard_state = "recovered";
        if (!e->acquiring && !e->error) e->startup_state = rt::RuntimeStartupState::Ready;
      }
      persist_pool(*pool);
      co_return Status{};
    }
    if (!automatic) co_return replaced;
    Status recovered = co_await rt::recover_runtime_with_quarantine(pool, std::string(kCodexEngine), workspace_id,
                                                                    source, replaced.error());
    if (!recovered) co_return recovered;
  }
}

// Decides whether the workspace needs a Codex runtime and hands over to the connect loop. A
// session that still runs makes this succeed at once. Without force, a workspace that does not use
// Codex also gets success, with nothing started.
awaitable<Status> connect_workspace_session(DaemonState& state, std::string workspace_id,
                                            std::optional<std::string> reason, bool force) {
  // A running session is kept; one whose runtime ended on its own (its
  // process exited or was killed) or that the system shows stopped is
  // replaced, whatever the engine.
  bool ended = false;
  std::shared_ptr<AppServerSession> present;
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(workspace_id);
    if (it != sessions->end()) {
      if (it->second->needs_restart())
        ended = true;
      else
        present = it->second;
    }
  }
  if (present) {
    // Asked after the table lock is released, because the check suspends and would otherwise hold
    // up everyone who needs the table.
    if (!co_await present->shows_stopped()) co_return Status{};
    std::cerr << "[codex] the runtime of workspace " << workspace_id << " is stopped: a new one is started\n";
    ended = true;
  }
  if (ended) force = true;
  const EngineType active = co_await state.active_engine.snapshot();
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(workspace_id);
    if (it == map->end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
    bool codex_engine = false;
    // Only a five-letter value can be "codex", so others are not copied. Case is ignored for ASCII
    // letters: "Codex" and "CODEX" both match.
    if (const auto& t = it->second.settings.engine_type; t && t->size() == 5) {
      std::string lower = *t;
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      codex_engine = lower == "codex";
    }
    // Example: with Claude active, a workspace set to "CODEX" goes on to connect, and one set to
    // "gemini" returns success without a runtime. With Codex active, the workspace's own setting
    // does not matter.
    if (!force && active != EngineType::Codex && !codex_engine) co_return Status{};
  }
  std::string source = reason ? *reason : std::string(kExplicitConnect);
  co_return co_await connect_workspace_core(state, std::move(workspace_id), std::move(source));
}

// Returns success only with a runtime that answered or was newly connected, so callers can use the
// session table right afterwards. A runtime that fails the check is closed before the connect,
// which then finds no session to keep.
awaitable<Status> ensure_codex_session_for_workspace(DaemonState& state, std::string workspace_id) {
  std::shared_ptr<AppServerSession> session;
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(workspace_id);
    if (it != sessions->end()) session = it->second;
  }
  if (session) {
    // A runtime found answering nothing is replaced at once, whether or not
    // its stop has begun.
    const bool stale = session_stale_reason(*session).has_value() && !session->found_unanswering();
    // A late answer proves life as well as a quick one: only a runtime that
    // ended, is stopped or is hung is replaced.
    auto life = appserver::RuntimeLiveness::ended;
    if (!stale) life = co_await session->check_liveness();
    if (life == appserver::RuntimeLiveness::alive) co_return Status{};
    if (!stale)
      std::cerr << "[codex] the runtime of workspace " << workspace_id << " is "
                << appserver::runtime_liveness_name(life) << ": a new one is started\n";
    // A stopped or hung runtime ends its turns at once (they could never end);
    // a stale one (a stop the daemon asked for) lets them end first and keeps
    // the source its own stop recorded.
    if (stale) (void)co_await wait_for_runtime_turns(state, workspace_id);
    // Only this runtime: a call beside this one may have replaced it while it
    // was checked, and its successor is not judged here.
    co_await close_judged_workspace_session(state, workspace_id, std::move(session), state.runtime_pool,
                                            ShutdownSource::no_answer);
  }
  // This source is not the explicit one, so the start obeys the quarantine and its failures go
  // through the recovery. Force skips the engine test: the caller needs Codex whichever engine is
  // active.
  co_return co_await connect_workspace_session(state, std::move(workspace_id), std::string("ensure-runtime-ready"),
                                               true);
}

}  // namespace velto::daemon
