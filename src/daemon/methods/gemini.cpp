// The Gemini methods: the Gemini branches of the engine turn and interrupt
// commands, and the Gemini session history of a workspace folder
// (list_gemini_sessions, load_gemini_session, delete_gemini_session). The
// Gemini home comes from the Gemini engine's configuration; every file scan
// runs on the blocking pool.
//
// Work handed to the pool is always a named callable moved in (see
// run_blocking).

#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/methods/gemini.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/forwarder.hpp"
#include "gemini/session_files.hpp"
#include "gemini/turn.hpp"
#include "platform/environment.hpp"
#include "storage/file_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
using engine::SendMessageParams;

constexpr std::string_view kGeminiInvalidWorkspacePath = "invalid `workspacePath`";
constexpr std::string_view kGeminiSyncTimedOut = "Gemini response timed out";

// The time limit of a waited-for turn: 900 s (`VELTO_ENGINE_SYNC_TIMEOUT_MS` overrides it).
std::chrono::milliseconds gemini_sync_limit() {
  return platform::env_duration_ms("VELTO_ENGINE_SYNC_TIMEOUT_MS", std::chrono::seconds(900));
}

// An owned copy of the request, so that the turn commands need not go back to the JSON after their
// first wait. An unset optional means that no usable value was given, and the later steps choose
// the fallback.
struct GeminiSendParams {
  std::string workspace_id;
  std::string text;
  std::optional<std::string> model, effort, access_mode, thread_id, session_id, custom_spec_root;
  std::optional<std::vector<std::string>> images;
  bool continue_session = false;
};

// Only workspaceId and text can make this fail; the other fields stay unset or take a default. It
// runs before any lookup, so a malformed request neither creates a session nor takes a place in
// line.
Result<GeminiSendParams> gm_read_params(const Json& params) {
  GeminiSendParams p;
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) return std::move(ws).take_error();
  auto text = required_string_param(params, "text");
  if (!text) return std::move(text).take_error();
  p.workspace_id = std::move(*ws);
  p.text = std::move(*text);
  p.model = optional_string_param(params, "model");
  p.effort = optional_string_param(params, "effort");
  p.access_mode = optional_string_param(params, "accessMode");
  p.images = optional_array_param(params, "images");
  p.continue_session = optional_bool_param(params, "continueSession").value_or(false);
  p.thread_id = optional_string_param(params, "threadId");
  p.session_id = optional_string_param(params, "sessionId");
  if (auto root = optional_string_param(params, "customSpecRoot")) {
    // The root is trimmed, and a blank one counts as not given: "  /specs " becomes "/specs",
    // while "   " leaves the field unset.
    std::string t(trim_white_space(*root));
    if (!t.empty()) p.custom_spec_root = std::move(t);
  }
  return p;
}

// True for a model name that belongs to another engine, or that the command
// line would read as an option.
bool is_foreign_gemini_model(std::string_view model) {
  // Compared trimmed and in lower case, so " GPT-4" is caught like "gpt-4". The order of the tests
  // matters. The dash comes first, so "-gemini" is refused although it contains "gemini". A name
  // no test knows, such as "flash", is let through.
  std::string m = ascii_lower(trim_white_space(model));
  if (m.starts_with("-")) return true;
  // Must stay ahead of the prefix tests: "openrouter/google/gemini-pro" starts with a foreign
  // prefix but names a Gemini model, and is accepted because of this line.
  if (m.find("gemini") != std::string::npos) return false;
  if (m.starts_with("claude-") || m.starts_with("gpt-") || m.find("codex") != std::string::npos) return true;
  for (std::string_view prefix : {"openai/", "anthropic/", "x-ai/", "openrouter/", "deepseek/", "qwen/", "meta/",
                                  "mistral/"})
    if (m.starts_with(prefix)) return true;
  return false;
}

// Returns the trimmed name in its original case: " Gemini-Pro " gives "Gemini-Pro". An empty
// result covers both no model given and a model refused, so a caller that must tell them apart has
// to look at the original value too.
std::optional<std::string> gm_accepted_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  std::string t(trim_white_space(*model));
  if (t.empty() || is_foreign_gemini_model(t)) return std::nullopt;
  return t;
}

// Model and session id are passed in because the callers have already settled them. `p.model` and
// `p.session_id` still hold the raw request values and must not be copied here, or a refused model
// would reach the turn after all.
SendMessageParams gm_request(const GeminiSendParams& p, std::optional<std::string> model,
                             std::optional<std::string> session_id) {
  SendMessageParams r;
  r.text = p.text;
  r.model = std::move(model);
  r.effort = p.effort;
  r.access_mode = p.access_mode;
  r.images = p.images;
  r.session_id = std::move(session_id);
  r.custom_spec_root = p.custom_spec_root;
  r.continue_session = p.continue_session;
  return r;
}

Json gm_turn_value(const std::string& turn_id) { return Json{{"id", turn_id}, {"status", "started"}}; }

// What a waited-for turn leaves behind for the request that waits on it.
struct GeminiSyncWait {
  // Held by shared pointer on both sides, since the request can time out and return while the turn
  // is still winding down. The timer has two jobs: its expiry is the time limit, and cancelling it
  // is the signal that an outcome is there.
  explicit GeminiSyncWait(const asio::any_io_executor& ex) : timer(ex) {}
  // Empty until the turn has an answer or has failed. Writers set it before they cancel the timer,
  // because the woken request takes an empty outcome to mean a timeout.
  std::optional<Result<std::string>> outcome;
  std::vector<gemini::GeminiSkippedImage> skipped_images;
  asio::steady_timer timer;
};

awaitable<void> gm_run_sync_turn(std::shared_ptr<engine::GeminiSession> session, SendMessageParams request,
                                 std::string turn_id, std::shared_ptr<GeminiSyncWait> wait,
                                 std::shared_ptr<engine::TurnLineLeave> in_line) {
  // Kept apart from `wait->outcome`, which `on_answer` may fill while the turn is still running.
  // `in_line` is not read in this body: as a parameter it lives as long as the coroutine, and that
  // keeps the turn's place.
  std::optional<Result<std::string>> outcome;
  // The answer goes out at the turn's result line; the turn keeps its place
  // in line until its child has wound down.
  auto on_answer = [wait](const std::string& answer) {
    wait->outcome.emplace(answer);
    wait->timer.cancel();
  };
  auto on_skipped = [wait](const std::vector<gemini::GeminiSkippedImage>& skipped) { wait->skipped_images = skipped; };
  // An exception must end up as an outcome. The task is spawned detached, so one that escaped
  // would be dropped, and the request would wait out the full time limit for a turn that had
  // already failed.
  try {
    outcome.emplace(co_await gemini::run_gemini_turn(std::move(session), std::move(request), std::move(turn_id),
                                                     on_answer, on_skipped));
  } catch (const std::exception& e) {
    outcome.emplace(err(std::string("Gemini turn failed: ") + e.what()));
  }
  // The first outcome stands. If the answer has gone out and the turn then fails while winding
  // down, that failure does not replace it.
  if (wait->outcome) co_return;
  wait->outcome = std::move(outcome);
  wait->timer.cancel();
}

// Gives no value both when the engine has no configuration and when its configuration names no
// home. Callers hand the empty value on to the file functions as it is.
awaitable<std::optional<std::string>> gm_configured_home(DaemonState& state) {
  auto config = co_await state.engine_manager->get_engine_config(EngineType::Gemini);
  co_return config ? config->home_dir : std::nullopt;
}

// The session a continue without a session id goes on with: the last one a
// turn of this workspace reported, else (after a restart) the folder's newest
// session on disk.
awaitable<std::optional<std::string>> gm_last_session(DaemonState& state, gemini::GeminiSession& session) {
  // A known id skips the disk scan altogether, so the configuration lookup and the pool job below
  // are only paid for when no turn has reported an id.
  if (auto known = co_await gemini::get_gemini_session_id(session)) co_return known;
  auto home = co_await gm_configured_home(state);
  auto deadline = std::chrono::steady_clock::now() + gemini::gemini_scan_limit();
  // The workspace path is copied, so the job does not touch `session` from the pool thread. The
  // deadline was fixed before queueing, so time spent waiting for a thread counts against it. The
  // return type is spelled out because the two returns have different types.
  auto job = [workspace = session.workspace_path, home, deadline]() -> std::optional<std::string> {
    auto listed = gemini::list_gemini_sessions(workspace, home, std::nullopt, deadline);
    // A failed scan is treated like an empty folder: the turn goes ahead without a session id
    // instead of failing the request.
    if (!listed || listed->empty()) return std::nullopt;
    const gemini::GeminiSessionSummary* newest = nullptr;
    // Finds the largest `updated_at` without relying on the order of the list. The comparison is
    // strict, so with times 5, 9, 9 the second entry wins. `newest` cannot be null afterwards, as
    // the list is not empty.
    for (const auto& s : *listed)
      if (!newest || s.updated_at > newest->updated_at) newest = &s;
    return newest->session_id;
  };
  co_return co_await run_blocking(std::move(job));
}

// ---------------------------------------------------------------- history

awaitable<MethodResult> list_gemini_sessions(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kGeminiInvalidWorkspacePath);
  if (!workspace) co_return err(workspace.error());
  std::optional<uint32_t> limit = optional_u32_param(params, "limit");
  auto home = co_await gm_configured_home(state);
  auto deadline = std::chrono::steady_clock::now() + gemini::gemini_scan_limit();
  auto job = [workspace = fs::path(*workspace), home, limit, deadline]() -> MethodResult {
    auto listed = gemini::list_gemini_sessions(workspace, home, limit, deadline);
    if (!listed) return err(listed.error());
    // Starts as an array so that a folder without sessions is answered with [] and not null.
    Json out = Json::array();
    for (const auto& s : *listed) out.push_back(gemini::to_json(s));
    return out;
  };
  co_return co_await run_blocking(std::move(job));
}

// What the load and delete commands read: the workspace, the checked session
// id, the configured home and the scan's deadline.
struct GeminiSessionTarget {
  fs::path workspace;
  std::string id;
  std::optional<std::string> home;
  std::chrono::steady_clock::time_point deadline;
};

// Common front half of load and delete. Parameters are checked before the configuration is
// awaited. The target carries the id that the validator returned, not the raw parameter, and its
// deadline is taken last, so the configuration lookup does not use up scan time.
awaitable<Result<GeminiSessionTarget>> gm_session_target(DaemonState& state, const Json& params) {
  auto workspace = required_path_param(params, "workspacePath", kGeminiInvalidWorkspacePath);
  if (!workspace) co_return err(workspace.error());
  auto session = required_string_param(params, "sessionId");
  if (!session) co_return err(session.error());
  auto home = co_await gm_configured_home(state);
  auto id = gemini::validate_gemini_session_id(*session);
  if (!id) co_return err(id.error());
  co_return GeminiSessionTarget{fs::path(*workspace), *id, home,
                                std::chrono::steady_clock::now() + gemini::gemini_scan_limit()};
}

awaitable<MethodResult> load_gemini_session(DaemonState& state, const Json& params) {
  auto target = co_await gm_session_target(state, params);
  if (!target) co_return err(target.error());
  // The whole target moves into the job, which then owns all it needs. Errors of the load come
  // back as the method's error reply.
  auto job = [t = std::move(*target)]() -> MethodResult {
    auto loaded = gemini::load_gemini_session_messages(t.workspace, t.id, t.home, t.deadline);
    if (!loaded) return err(loaded.error());
    return gemini::to_json(*loaded);
  };
  co_return co_await run_blocking(std::move(job));
}

awaitable<MethodResult> delete_gemini_session(DaemonState& state, const Json& params) {
  auto target = co_await gm_session_target(state, params);
  if (!target) co_return err(target.error());
  auto job = [t = std::move(*target)]() -> MethodResult {
    auto deleted = gemini::delete_gemini_session_file(t.workspace, t.id, t.home, t.deadline);
    if (!deleted) return err(deleted.error());
    // Success has nothing to report, so the reply is null; a failed delete goes out as an error
    // above.
    return Json(nullptr);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

// ---------------------------------------------------------------- turns

awaitable<MethodResult> gemini_engine_send_message(DaemonState& state, const Json& params,
                                                   EngineSessionIdHook on_engine_session_id) {
  auto read = gm_read_params(params);
  if (!read) co_return err(read.error());
  GeminiSendParams p = std::move(*read);
  auto folder = co_await resolve_engine_workspace(state, p.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_gemini_session(p.workspace_id, *folder);

  // A given id is used whether or not the request continues. With neither an id nor
  // `continueSession`, a fresh one is made. Only continuing without an id can leave this unset,
  // when `gm_last_session` finds nothing, and the reply then has a null sessionId.
  std::optional<std::string> session_id;
  if (p.continue_session) {
    if (p.session_id)
      session_id = p.session_id;
    else
      session_id = co_await gm_last_session(state, *session);
  } else if (p.session_id) {
    session_id = p.session_id;
  } else {
    session_id = storage::fresh_uuid();
  }
  auto model = gm_accepted_model(p.model);
  // True only when a model was given and refused, a blank one included. The turn still runs,
  // without a model in its request.
  if (p.model && !model)
    std::fprintf(stderr, "[engine_send_message] dropped invalid gemini model=%s, fallback to default\n",
                 debug_some_text(*p.model).c_str());
  SendMessageParams request = gm_request(p, model, session_id);

  std::string turn_id = "gemini-turn-" + storage::fresh_uuid();
  std::string thread_id = p.thread_id ? *p.thread_id : turn_id;
  std::string item_id = "gemini-item-" + storage::fresh_uuid();

  auto ex = co_await asio::this_coro::executor;
  // The forwarder is filled in completely before it is handed over, and it subscribes before the
  // turn is spawned. Subscribing later could lose the turn's first events.
  auto forwarder = std::make_shared<engine::ForwarderState>(engine::make_forwarder_state(EngineType::Gemini));
  forwarder->turn_id = turn_id;
  forwarder->thread_id = thread_id;
  forwarder->item_id = item_id;
  forwarder->receiver = session->events->subscribe(ex);
  start_turn_forwarder(state, ex, std::move(forwarder));
  if (on_engine_session_id)
    watch_engine_session_id(ex, session->events->subscribe(ex), turn_id, std::move(on_engine_session_id));
  // One turn at a time per Gemini session.
  auto place = session->turn_line->join(session_id.value_or(std::string()), turn_id);
  auto turn = gemini::run_gemini_turn_task(session, std::move(request), turn_id);
  auto ended = engine::stopped_while_waiting(session->events, session->workspace_id, turn_id);
  // Detached, so the reply below does not wait for the turn. The place in line was taken above, in
  // the request itself, so turns queue in the order in which requests got there, not in the order
  // in which spawned tasks happen to run.
  asio::co_spawn(ex, engine::run_in_turn_line(session->turn_line, std::move(place), std::move(turn), std::move(ended)),
                 asio::detached);

  Json result = Json::object();
  result["engine"] = "gemini";
  // The turn is reported twice, under `result.turn` and as the top-level `turn`, with the same
  // values. "started" only means that the task was spawned; the turn may still be waiting in line.
  result["result"] = Json{{"turn", gm_turn_value(turn_id)}};
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  result["turn"] = gm_turn_value(turn_id);
  co_return result;
}

awaitable<MethodResult> gemini_engine_send_message_sync(DaemonState& state, const Json& params,
                                                        EngineSessionIdHook on_engine_session_id) {
  auto read = gm_read_params(params);
  if (!read) co_return err(read.error());
  GeminiSendParams p = std::move(*read);
  auto folder = co_await resolve_engine_workspace(state, p.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_gemini_session(p.workspace_id, *folder);

  // The tests are ordered differently from those of the command that does not wait, but they
  // choose alike: a given id first, then the last session when continuing, otherwise a fresh id.
  std::optional<std::string> session_id;
  if (p.session_id)
    session_id = p.session_id;
  else if (p.continue_session)
    session_id = co_await gm_last_session(state, *session);
  else
    session_id = storage::fresh_uuid();
  // A refused model is dropped here as well, but without the log line that the other command
  // writes.
  SendMessageParams request = gm_request(p, gm_accepted_model(p.model), session_id);
  std::string turn_id = "gemini-sync-" + storage::fresh_uuid();
  // One turn at a time per Gemini session, as for engine_send_message; the
  // turn's task holds the place until it ends.
  auto in_line = co_await engine::wait_turn_in_line(session->turn_line, session_id.value_or(std::string()), turn_id);
  // No place means that the turn was stopped while it waited. Nothing has been spawned yet, so
  // there is nothing to interrupt.
  if (!in_line) co_return err(std::string(engine::kStoppedWhileWaiting));

  // The turn runs as a task of its own; this request waits for its outcome,
  // at most the time limit, and then stops it (with its process group).
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<GeminiSyncWait>(ex);
  // The clock starts once the turn has its place, so time in line is not counted. With the default
  // of 900 s, a request that queued for 300 s can take about 1200 s in all. It has to be set
  // before the spawn, as the turn may cancel the timer at once.
  wait->timer.expires_after(gemini_sync_limit());
  if (on_engine_session_id)
    watch_engine_session_id(ex, session->events->subscribe(ex), turn_id, std::move(on_engine_session_id));
  asio::co_spawn(ex, gm_run_sync_turn(session, std::move(request), turn_id, wait, std::move(in_line)), asio::detached);
  // A turn that fails before its first wait has its outcome already.
  if (!wait->outcome) {
    // A cancelled wait ends with an error code, which would be thrown without the redirect. The
    // code is not looked at, since the outcome alone tells an answer from a timeout. The check
    // above is needed because cancelling a timer nobody waits on has no lasting effect: a later
    // wait would run the full limit.
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Still no outcome, so the limit has passed. The interrupt names this turn's id, and its own
  // result is ignored: the reply is the timeout either way.
  if (!wait->outcome) {
    (void)co_await gemini::interrupt_gemini_turn(session, turn_id);
    co_return err(std::string(kGeminiSyncTimedOut));
  }
  if (!*wait->outcome) co_return err(wait->outcome->error());
  Json result = Json::object();
  result["engine"] = "gemini";
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  // Moves the text out but leaves the optional filled. The turn's task may still be running and
  // later checks only whether an outcome exists, so it does not write a second one.
  result["text"] = std::move(**wait->outcome);
  // The caller gets no notification: the answer names what was left out.
  if (!wait->skipped_images.empty()) {
    // The key is added only when an image was left out, so callers must treat a missing
    // `skippedImages` as none.
    Json skipped = Json::array();
    for (const auto& image : wait->skipped_images)
      skipped.push_back(Json{{"index", image.index}, {"image", image.image}, {"reason", image.reason}});
    result["skippedImages"] = std::move(skipped);
  }
  co_return result;
}

// Without a session for the workspace there is nothing to stop, and the reply is the same null as
// after a successful stop. Callers can therefore interrupt without checking first.
awaitable<MethodResult> gemini_engine_interrupt(DaemonState& state, const std::string& workspace_id) {
  auto session = co_await state.engine_manager->get_gemini_session(workspace_id);
  if (!session) co_return Json(nullptr);
  auto stopped = co_await gemini::interrupt_gemini_session(std::move(session));
  if (!stopped) co_return err(stopped.error());
  co_return Json(nullptr);
}

// Differs from the interrupt above in passing on a turn id, so the stop is aimed at that turn and
// not at the session as a whole.
awaitable<MethodResult> gemini_engine_interrupt_turn(DaemonState& state, const std::string& workspace_id,
                                                     const std::string& turn_id) {
  auto session = co_await state.engine_manager->get_gemini_session(workspace_id);
  if (!session) co_return Json(nullptr);
  auto stopped = co_await gemini::interrupt_gemini_turn(std::move(session), turn_id);
  if (!stopped) co_return err(stopped.error());
  co_return Json(nullptr);
}

// Only the history methods go into the table here. The send and interrupt functions take other
// arguments than a table handler and are called directly by their users.
void register_gemini_methods(MethodTable& table) {
  table.add("list_gemini_sessions", list_gemini_sessions);
  table.add("load_gemini_session", load_gemini_session);
  table.add("delete_gemini_session", delete_gemini_session);
}

}  // namespace velto::daemon
