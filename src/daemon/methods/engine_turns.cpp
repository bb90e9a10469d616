// Sending messages to an engine: engine_send_message (a turn that runs on after
// the answer, its events forwarded as notifications), engine_send_message_sync
// (a turn awaited within the request) and engine_prewarm (a Claude child
// started ahead of the next turn).

#include "claude/command.hpp"
#include "claude/interrupt.hpp"
#include "claude/lifecycle.hpp"
#include "claude/turn.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/commands/session_catalog_store.hpp"
#include "daemon/methods/codex.hpp"
#include "daemon/methods/gemini.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/methods/opencode.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/forwarder.hpp"
#include "platform/environment.hpp"
#include "rules/prefix_rules.hpp"
#include "storage/file_store.hpp"
#include "workspaces/codex_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>

namespace velto::daemon {

namespace {

// Claude turns are given the allow rules of the rules file that
// `remember_approval_rule` writes for the workspace: its Codex home's, so
// they cover the workspaces that Codex's cover.
awaitable<void> attach_claude_rules_file(DaemonState& state, const std::string& workspace_id,
                                         engine::ClaudeSession& session) {
  auto home = co_await codex::resolve_workspace_codex_home(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                           workspace_id);
  if (home)
    session.rules_file = rules::codex_rules_file(*home);
  else
    session.rules_file.reset();
}

using engine::SendMessageParams;

constexpr std::string_view kGeminiDisabled = "Gemini CLI is disabled in CLI validation settings";
constexpr std::string_view kOpenCodeDisabled = "OpenCode CLI is disabled in CLI validation settings";
constexpr std::string_view kCodexThreadRequired = "threadId is required for codex engine_send_message";
constexpr std::string_view kCodexSyncRefused = "engine_send_message_sync for codex is not supported in daemon mode";
constexpr std::string_view kPromptEmpty = "Prompt text cannot be empty";

// The time limit of engine_send_message_sync: 900 s
// (`VELTO_ENGINE_SYNC_TIMEOUT_MS` overrides it).
std::chrono::milliseconds sync_turn_limit() {
  return platform::env_duration_ms("VELTO_ENGINE_SYNC_TIMEOUT_MS", std::chrono::seconds(900));
}

// The params both send commands read.
struct SendParams {
  std::string workspace_id;
  std::string text;
  std::optional<EngineType> engine;
  std::optional<std::string> model, effort, access_mode, thread_id, session_id, fork_session_id, agent, variant,
      custom_spec_root;
  bool disable_thinking = false;
  bool continue_session = false;
  std::optional<std::vector<std::string>> images;
  std::optional<catalog::AutoSessionMetadata> auto_session;
};

Result<SendParams> read_send_params(const Json& params) {
  SendParams p;
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) return std::move(ws).take_error();
  auto text = required_string_param(params, "text");
  if (!text) return std::move(text).take_error();
  p.workspace_id = std::move(*ws);
  p.text = std::move(*text);
  if (auto e = optional_string_param(params, "engine")) p.engine = parse_engine_type(*e);
  p.model = optional_string_param(params, "model");
  p.effort = optional_string_param(params, "effort");
  p.access_mode = optional_string_param(params, "accessMode");
  p.thread_id = optional_string_param(params, "threadId");
  p.session_id = optional_string_param(params, "sessionId");
  p.fork_session_id = optional_string_param(params, "forkSessionId");
  p.agent = optional_string_param(params, "agent");
  p.variant = optional_string_param(params, "variant");
  if (auto root = optional_string_param(params, "customSpecRoot")) {
    std::string t(trim_white_space(*root));
    if (!t.empty()) p.custom_spec_root = std::move(t);
  }
  p.disable_thinking = optional_bool_param(params, "disableThinking").value_or(false);
  p.continue_session = optional_bool_param(params, "continueSession").value_or(false);
  p.images = optional_array_param(params, "images");
  // Read last: a malformed mark fails the request only after every other parameter.
  auto auto_session = read_auto_session_param(params);
  if (!auto_session) return std::move(auto_session).take_error();
  p.auto_session = std::move(*auto_session);
  return p;
}

OpenCodeSendInput opencode_input(const SendParams& p) {
  OpenCodeSendInput in;
  in.workspace_id = p.workspace_id;
  in.thread_id = p.thread_id;
  auto& r = in.params;
  r.text = p.text;
  r.model = p.model;
  r.effort = p.effort;
  r.access_mode = p.access_mode;
  r.images = p.images;
  r.session_id = p.session_id;
  r.agent = p.agent;
  r.variant = p.variant;
  r.custom_spec_root = p.custom_spec_root;
  r.continue_session = p.continue_session;
  return in;
}

bool has_nonblank_image(const std::optional<std::vector<std::string>>& images) {
  if (!images) return false;
  for (const auto& i : *images)
    if (!trim_white_space(i).empty()) return true;
  return false;
}

SendMessageParams claude_request(const SendParams& p, std::optional<std::string> model,
                                 std::optional<std::string> session_id, std::optional<std::string> fork) {
  SendMessageParams r;
  r.text = p.text;
  r.model = std::move(model);
  r.effort = p.effort;
  r.access_mode = p.access_mode;
  r.images = p.images;
  r.session_id = std::move(session_id);
  r.fork_session_id = std::move(fork);
  r.custom_spec_root = p.custom_spec_root;
  r.disable_thinking = p.disable_thinking;
  r.continue_session = p.continue_session;
  return r;
}

// The line a Claude turn waits in: one line per Claude session, so its turns
// run one at a time. A fork, and a new session `claude` names itself, is a
// session no other turn can be in: its turn has a line of its own.
std::string claude_turn_line_key(const std::optional<std::string>& session_id, bool fork, bool continue_session,
                                 const std::string& turn_id) {
  if (fork || (!session_id && !continue_session)) return turn_id;
  return session_id.value_or(std::string());
}

// A Claude session id lent by the warm child of a new session (the entry stays
// in the slot); a stale or exited entry, or one started from a former program
// or environment, is ended here.
std::optional<std::string> lend_prewarmed_session_id(engine::ClaudeSession& s) {
  const platform::EnvMap environment = platform::child_environment();
  std::unique_ptr<platform::Child> discard;
  std::optional<std::string> lent;
  {
    std::lock_guard<std::mutex> g(s.prewarm_slot.mutex);
    auto& slot = s.prewarm_slot;
    if (slot.poisoned || !slot.warm) return std::nullopt;
    auto& w = *slot.warm;
    bool exited = !w.child || w.child->ended();
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - w.created_at);
    if (exited || age >= claude::kPrewarmMaxAge || !engine::warm_child_is_current(s, w, environment)) {
      discard = std::move(w.child);
      slot.warm.reset();
    } else if (!w.key.resume_session_id) {
      lent = w.session_id;
    }
  }
  if (discard && !discard->exited()) (void)platform::end_process_group(discard->pid());
  return lent;
}

// A Codex message: the same turn start as "send_user_message", without a
// collaboration mode or a preferred language of its own.
awaitable<MethodResult> engine_codex_message(DaemonState& state, const SendParams& p) {
  appserver::UserMessageRequest req;
  req.thread_id = *p.thread_id;
  req.text = p.text;
  req.model = p.model;
  req.effort = p.effort;
  req.access_mode = p.access_mode;
  req.images = p.images.value_or(std::vector<std::string>{});
  req.custom_spec_root = p.custom_spec_root;
  co_return co_await codex_send_user_message(state, p.workspace_id, std::move(req));
}

Json model_resolution(const std::optional<std::string>& requested, const std::optional<std::string>& accepted) {
  Json m = Json::object();
  m["fallbackReason"] = !requested ? Json("not-requested") : accepted ? Json(nullptr) : Json("invalid-shape");
  m["requestedModel"] = requested ? Json(*requested) : Json(nullptr);
  m["runtimeModel"] = accepted ? Json(*accepted) : Json(nullptr);
  m["willPassToCli"] = accepted.has_value();
  return m;
}

Json turn_started_value(const std::string& turn_id) {
  return Json{{"id", turn_id}, {"status", "started"}};
}

// Refuses a session id that would reach the command line as an option or a path.
Status check_session_id(const std::optional<std::string>& id) {
  if (id && !claude::is_safe_session_id(*id)) return err(std::string(claude::kSessionIdInvalid));
  return {};
}

// The session id a turn's answer names, for its automatic-session mark (none for a fork).
std::optional<std::string> answered_session_id(const MethodResult& reply, const SendParams& p) {
  if (!reply || p.fork_session_id || !reply->is_object()) return std::nullopt;
  auto it = reply->find("sessionId");
  if (it == reply->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Marks one session of a turn as automatic; owns what it needs, so it can run detached.
awaitable<void> mark_auto_session(DaemonState& state, std::optional<catalog::AutoSessionMetadata> auto_session,
                                  std::string workspace_id, std::string engine, std::string session_id) {
  co_await apply_auto_session_metadata(auto_session, state, std::move(workspace_id), std::move(engine),
                                       std::move(session_id));
}

// The ids a Gemini or OpenCode turn's mark goes under: the one the answer
// names (which the command line may never use) and the engine's own, which the
// catalog lists.
struct AutoSessionIds {
  std::optional<std::string> answered;
  std::optional<std::string> engine_own;
  bool answered_marked = false;
};

// An OpenCode or Gemini turn; the session it answers gets the request's
// auto-session mark, and so does the session the engine reports for it.
awaitable<MethodResult> send_opencode_or_gemini(DaemonState& state, const Json& params, const SendParams& p,
                                                EngineType engine, bool sync) {
  const std::string engine_name = engine == EngineType::OpenCode ? "opencode" : "gemini";
  auto ids = std::make_shared<AutoSessionIds>();
  EngineSessionIdHook hook;
  if (p.auto_session) {
    auto ex = co_await asio::this_coro::executor;
    // A running turn is marked as soon as its engine names the session; a
    // waited-for turn only once it has succeeded.
    hook = [&state, ex, ids, sync, meta = p.auto_session, ws = p.workspace_id,
            engine_name](const std::string& engine_session_id) {
      ids->engine_own = engine_session_id;
      if (sync || (ids->answered_marked && ids->answered == engine_session_id)) return;
      asio::co_spawn(ex, mark_auto_session(state, meta, ws, engine_name, engine_session_id), asio::detached);
    };
  }
  std::optional<MethodResult> reply;
  if (engine == EngineType::OpenCode) {
    OpenCodeSendInput input = opencode_input(p);
    if (sync)
      reply.emplace(co_await opencode_send_message_sync(state, std::move(input), std::move(hook)));
    else
      reply.emplace(co_await opencode_send_message(state, std::move(input), std::move(hook)));
  } else if (sync) {
    reply.emplace(co_await gemini_engine_send_message_sync(state, params, std::move(hook)));
  } else {
    reply.emplace(co_await gemini_engine_send_message(state, params, std::move(hook)));
  }
  ids->answered = answered_session_id(*reply, p);
  co_await apply_auto_session_metadata(p.auto_session, state, p.workspace_id, engine_name, ids->answered);
  ids->answered_marked = true;
  if (sync && ids->engine_own && ids->engine_own != ids->answered && *reply)
    co_await apply_auto_session_metadata(p.auto_session, state, p.workspace_id, engine_name, ids->engine_own);
  co_return std::move(*reply);
}

awaitable<MethodResult> engine_send_message(DaemonState& state, const Json& params) {
  auto read = read_send_params(params);
  if (!read) co_return err(read.error());
  SendParams p = std::move(*read);
  co_await prepare_engine_manager(state);
  EngineType engine = EngineType::Claude;
  if (p.engine)
    engine = *p.engine;
  else
    engine = co_await state.engine_manager->get_manager_active_engine();
  auto settings = co_await state.app_settings.snapshot();
  if (engine == EngineType::Gemini && !settings.gemini_enabled) co_return err(std::string(kGeminiDisabled));
  if (engine == EngineType::OpenCode && !settings.opencode_enabled) co_return err(std::string(kOpenCodeDisabled));
  if (engine == EngineType::Codex) {
    if (!p.thread_id) co_return err(std::string(kCodexThreadRequired));
    co_return co_await engine_codex_message(state, p);
  }
  if (engine == EngineType::OpenCode || engine == EngineType::Gemini)
    co_return co_await send_opencode_or_gemini(state, params, p, engine, false);

  auto folder = co_await resolve_engine_workspace(state, p.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_claude_session(p.workspace_id, *folder);
  co_await attach_claude_rules_file(state, p.workspace_id, *session);
  bool has_images = has_nonblank_image(p.images);
  std::optional<std::string> fork;
  std::optional<std::string> session_id;
  if (p.fork_session_id) {
    std::string t(trim_white_space(*p.fork_session_id));
    if (t.empty()) co_return err(std::string(claude::kForkIdRequired));
    fork = std::move(t);
  } else if (p.continue_session) {
    // (No co_await inside a conditional expression: GCC 12 destroys its
    // temporaries twice.)
    if (p.session_id)
      session_id = p.session_id;
    else
      session_id = co_await engine::get_claude_session_id(*session);
  } else if (p.session_id) {
    session_id = p.session_id;
  } else {
    session_id = lend_prewarmed_session_id(*session);
    if (!session_id) session_id = storage::fresh_uuid();
  }
  if (auto st = check_session_id(session_id); !st) co_return err(st.error());

  auto model = claude::valid_claude_model(p.model);
  if (p.model && !model)
    std::fprintf(stderr, "[engine_send_message] dropped invalid claude model=%s, fallback to default\n",
                 debug_some_text(*p.model).c_str());
  Json resolution = model_resolution(p.model, model);
  SendMessageParams request = claude_request(p, model, session_id, fork);

  std::string turn_id = "claude-turn-" + storage::fresh_uuid();
  std::string thread_id = p.thread_id ? *p.thread_id : turn_id;
  std::string item_id = "claude-item-" + storage::fresh_uuid();
  std::string reasoning_item_id = "claude-reasoning-" + storage::fresh_uuid();

  auto ex = co_await asio::this_coro::executor;
  auto forwarder = std::make_shared<engine::ForwarderState>(engine::make_forwarder_state(EngineType::Claude));
  forwarder->turn_id = turn_id;
  forwarder->thread_id = thread_id;
  forwarder->item_id = item_id;
  forwarder->reasoning_item_id = reasoning_item_id;
  forwarder->receiver = session->events->subscribe(ex);
  start_turn_forwarder(state, ex, std::move(forwarder));
  // One turn at a time per Claude session: a fork starts a session of its own.
  auto place =
      session->turn_line->join(claude_turn_line_key(session_id, fork.has_value(), p.continue_session, turn_id), turn_id);
  // The turn before it may still compact the session after its end: that
  // compaction gives way to the new turn rather than hold it in line.
  co_await claude::cancel_proactive_claude_compaction(*session);
  auto turn = claude::claude_turn_task(session, std::move(request), turn_id, has_images);
  auto ended = engine::stopped_while_waiting(session->events, session->workspace_id, turn_id);
  asio::co_spawn(ex, engine::run_in_turn_line(session->turn_line, std::move(place), std::move(turn), std::move(ended)),
                 asio::detached);
  co_await apply_auto_session_metadata(p.auto_session, state, p.workspace_id, "claude", session_id);

  Json result = Json::object();
  result["engine"] = "claude";
  result["modelResolution"] = resolution;
  Json inner = Json::object();
  inner["modelResolution"] = resolution;
  inner["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  inner["turn"] = turn_started_value(turn_id);
  result["result"] = std::move(inner);
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  result["turn"] = turn_started_value(turn_id);
  co_return result;
}

awaitable<MethodResult> engine_send_message_sync(DaemonState& state, const Json& params) {
  auto read = read_send_params(params);
  if (!read) co_return err(read.error());
  SendParams p = std::move(*read);
  co_await prepare_engine_manager(state);
  if (trim_white_space(p.text).empty()) co_return err(std::string(kPromptEmpty));
  EngineType engine = EngineType::Claude;
  if (p.engine)
    engine = *p.engine;
  else
    engine = co_await state.engine_manager->get_manager_active_engine();
  if (engine == EngineType::Codex) co_return err(std::string(kCodexSyncRefused));
  if (engine == EngineType::OpenCode || engine == EngineType::Gemini)
    co_return co_await send_opencode_or_gemini(state, params, p, engine, true);

  auto folder = co_await resolve_engine_workspace(state, p.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_claude_session(p.workspace_id, *folder);
  co_await attach_claude_rules_file(state, p.workspace_id, *session);
  std::optional<std::string> fork;
  std::optional<std::string> session_id;
  if (p.fork_session_id) {
    std::string t(trim_white_space(*p.fork_session_id));
    if (t.empty()) co_return err(std::string(claude::kForkIdRequired));
    fork = std::move(t);
  } else if (p.session_id) {
    session_id = p.session_id;
  } else if (p.continue_session) {
    session_id = co_await engine::get_claude_session_id(*session);
  }
  if (auto st = check_session_id(session_id); !st) co_return err(st.error());
  SendMessageParams request = claude_request(p, claude::valid_claude_model(p.model), session_id, fork);
  // Nobody is asked for approvals here: a refused call is declined at once.
  request.unattended = true;
  std::string turn_id = "claude-sync-" + storage::fresh_uuid();
  // One turn at a time per Claude session, as for engine_send_message.
  std::string line_key = claude_turn_line_key(session_id, fork.has_value(), p.continue_session, turn_id);
  co_await claude::cancel_proactive_claude_compaction(*session);
  auto in_line = co_await engine::wait_turn_in_line(session->turn_line, std::move(line_key), turn_id);
  if (!in_line) co_return err(std::string(engine::kStoppedWhileWaiting));

  // Like the turn task: a message with images skips the compaction lifecycle.
  auto turn = has_nonblank_image(p.images) ? claude::send_claude_message(session, std::move(request), turn_id)
                                           : claude::run_claude_turn_lifecycle(session, std::move(request), turn_id);
  auto outcome = co_await with_timeout(std::move(turn), sync_turn_limit());
  claude::forget_turn_stops(*session, turn_id);
  session->tables.unattended_turns.erase(turn_id);
  if (!outcome) {
    // The abandoned turn's child (or its compaction's) is ended with its
    // group rather than left running.
    std::vector<std::unique_ptr<platform::Child>> children;
    {
      auto g = co_await session->processes_lock.lock();
      for (const std::string& id : {turn_id, turn_id + "::auto-compact", turn_id + "::proactive-compact"}) {
        auto it = session->active_processes.find(id);
        if (it == session->active_processes.end()) continue;
        children.push_back(std::move(it->second));
        session->active_processes.erase(it);
      }
    }
    for (auto& child : children) (void)co_await child->kill_tree_async();
    co_return err(std::string("Claude response timed out"));
  }
  if (!*outcome) co_return err(outcome->error());
  co_await apply_auto_session_metadata(p.auto_session, state, p.workspace_id, "claude", session_id);
  Json result = Json::object();
  result["engine"] = "claude";
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  result["text"] = std::move(**outcome);
  co_return result;
}

bool is_plain_identifier(const std::string& s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

awaitable<MethodResult> engine_prewarm(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  co_await prepare_engine_manager(state);
  auto folder = co_await resolve_engine_workspace(state, *ws);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_claude_session(*ws, *folder);
  co_await attach_claude_rules_file(state, *ws, *session);
  SendMessageParams r;
  r.model = claude::valid_claude_model(optional_string_param(params, "model"));
  r.effort = optional_string_param(params, "effort");
  r.access_mode = optional_string_param(params, "accessMode");
  if (auto root = optional_string_param(params, "customSpecRoot")) {
    std::string t(trim_white_space(*root));
    if (!t.empty()) r.custom_spec_root = std::move(t);
  }
  r.disable_thinking = optional_bool_param(params, "disableThinking").value_or(false);
  r.continue_session = optional_bool_param(params, "continueSession").value_or(false);
  Json none = Json{{"engine", "claude"}, {"prewarmedSessionId", nullptr}};
  if (r.continue_session) {
    auto sid = optional_string_param(params, "sessionId");
    std::string t = sid ? std::string(trim_white_space(*sid)) : std::string();
    if (!is_plain_identifier(t)) co_return none;
    r.session_id = std::move(t);
  }
  auto warmed = co_await claude::prewarm_claude_process(session, std::move(r));
  if (!warmed) co_return err(warmed.error());
  if (!*warmed) co_return none;
  co_return Json{{"engine", "claude"}, {"prewarmedSessionId", **warmed}};
}

}  // namespace

void register_engine_turn_methods(MethodTable& table) {
  table.add("engine_send_message", engine_send_message);
  table.add("engine_send_message_sync", engine_send_message_sync);
  table.add("engine_prewarm", engine_prewarm);
}

}  // namespace velto::daemon
