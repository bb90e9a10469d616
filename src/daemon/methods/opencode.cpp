// The OpenCode engine's commands: its turns for engine_send_message and
// engine_send_message_sync, its interrupts, and opencode_session_list.

#include "daemon/methods/opencode.hpp"

#include "common/text.hpp"
#include "common/timeout.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/commands/opencode_catalog.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "opencode/opencode_sessions.hpp"
#include "daemon/params.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "engine/engine_status.hpp"
#include "engine/forwarder.hpp"
#include "json/record.hpp"
#include "opencode/command.hpp"
#include "opencode/turn.hpp"
#include "platform/environment.hpp"
#include "storage/file_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <set>

namespace velto::daemon {

namespace {

// Runs OpenCode turns for a workspace, interrupts them and lists the workspace's sessions. Both
// send paths resolve the folder, get or create the session, settle the session id and model, and
// check the request before a turn takes its place in the session's turn line. One path then spawns
// the turn and answers with its id, leaving progress to the event stream; the other waits in line,
// awaits the text under a time limit and returns it. The list runs the command line twice, for a
// table and for JSON, and answers the table rows that the JSON places in this workspace.
constexpr std::string_view kOpenCodeSyncTimedOut = "OpenCode response timed out";

// Bounds the awaited turn only; the spawned turn of opencode_send_message does not use it.
std::chrono::milliseconds ocm_sync_turn_limit() {
  return platform::env_duration_ms("VELTO_ENGINE_SYNC_TIMEOUT_MS", std::chrono::seconds(900));
}

// The model an OpenCode turn runs with: the trimmed model, unless it is blank
// or a Claude model name, then the default.
std::string ocm_turn_model(const std::optional<std::string>& requested, bool& dropped) {
  // Stays false when no model was requested, so taking the default is reported as a drop only if
  // the client did send something.
  dropped = false;
  if (requested) {
    std::string t(trim_white_space(*requested));
    // rfind at position 0 matches a prefix only: " Claude-X " is trimmed, lowered and refused,
    // while "some/claude-x" is kept. The kept text is trimmed but retains its case.
    if (!t.empty() && ascii_lower(t).rfind("claude-", 0) != 0) return t;
    dropped = true;
  }
  return std::string(opencode::kDefaultOpenCodeModel);
}

Json ocm_turn_started(const std::string& turn_id) { return Json{{"id", turn_id}, {"status", "started"}}; }

}  // namespace

// Everything that can refuse the request comes before the first subscription and spawn, so an
// error return leaves no forwarder or turn behind. After that the turn runs detached and its
// outcome is not part of this reply.
awaitable<Result<Json>> opencode_send_message(DaemonState& state, OpenCodeSendInput input,
                                              EngineSessionIdHook on_engine_session_id) {
  auto folder = co_await resolve_engine_workspace(state, input.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_opencode_session(input.workspace_id, *folder);
  engine::SendMessageParams request = std::move(input.params);
  std::optional<std::string> session_id;
  // An id given by the client wins with or without continue_session. Without one, continuing takes
  // the id the session holds, which may be absent, and a new conversation gets a fresh id.
  if (request.continue_session) {
    if (request.session_id)
      session_id = request.session_id;
    else
      session_id = co_await opencode::get_opencode_session_id(*session);
  } else if (request.session_id) {
    session_id = request.session_id;
  } else {
    session_id = storage::fresh_uuid();
  }
  // Written back so that the turn, its place in line and the reply all use the same id.
  request.session_id = session_id;
  bool dropped = false;
  std::optional<std::string> requested = request.model;
  request.model = ocm_turn_model(requested, dropped);
  if (dropped)
    std::fprintf(stderr, "[engine_send_message] dropped invalid opencode model=%s, fallback to default\n",
                 debug_some_text(*requested).c_str());
  if (auto ok = opencode::check_opencode_turn_params(request); !ok) co_return err(ok.error());

  std::string turn_id = "opencode-turn-" + storage::fresh_uuid();
  // Without a client thread, the turn id doubles as the thread id, so the forwarder has a thread
  // id in either case.
  std::string thread_id = input.thread_id ? *input.thread_id : turn_id;
  std::string item_id = "opencode-item-" + storage::fresh_uuid();

  auto ex = co_await asio::this_coro::executor;
  auto forwarder = std::make_shared<engine::ForwarderState>(engine::make_forwarder_state(EngineType::OpenCode));
  forwarder->turn_id = turn_id;
  forwarder->thread_id = thread_id;
  forwarder->item_id = item_id;
  // Subscribed before the turn is spawned; a later subscription could miss the turn's first
  // events.
  forwarder->receiver = session->events->subscribe(ex);
  start_turn_forwarder(state, ex, std::move(forwarder));
  if (on_engine_session_id)
    watch_engine_session_id(ex, session->events->subscribe(ex), turn_id, std::move(on_engine_session_id));
  // One turn at a time per OpenCode session.
  auto place = session->turn_line->join(session_id.value_or(std::string()), turn_id);
  auto turn = opencode::run_opencode_turn_task(session, std::move(request), turn_id);
  auto ended = engine::stopped_while_waiting(session->events, session->workspace_id, turn_id);
  asio::co_spawn(ex, engine::run_in_turn_line(session->turn_line, std::move(place), std::move(turn), std::move(ended)),
                 asio::detached);

  Json result = Json::object();
  result["engine"] = "opencode";
  result["result"] = Json{{"turn", ocm_turn_started(turn_id)}};
  // Null when the client asked to continue but no session id was known.
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  result["turn"] = ocm_turn_started(turn_id);
  co_return result;
}

awaitable<Result<Json>> opencode_send_message_sync(DaemonState& state, OpenCodeSendInput input,
                                                   EngineSessionIdHook on_engine_session_id) {
  auto folder = co_await resolve_engine_workspace(state, input.workspace_id);
  if (!folder) co_return err(folder.error());
  auto session = co_await state.engine_manager->get_or_create_opencode_session(input.workspace_id, *folder);
  engine::SendMessageParams request = std::move(input.params);
  std::optional<std::string> session_id;
  // Tested in another order than in opencode_send_message, with the same result: given id, then
  // held id when continuing, then a fresh one.
  if (request.session_id)
    session_id = request.session_id;
  else if (request.continue_session)
    session_id = co_await opencode::get_opencode_session_id(*session);
  else
    session_id = storage::fresh_uuid();
  request.session_id = session_id;
  bool dropped = false;
  request.model = ocm_turn_model(request.model, dropped);
  if (auto ok = opencode::check_opencode_turn_params(request); !ok) co_return err(ok.error());
  std::string turn_id = "opencode-sync-" + storage::fresh_uuid();
  // One turn at a time per OpenCode session, as for engine_send_message.
  auto in_line = co_await engine::wait_turn_in_line(session->turn_line, session_id.value_or(std::string()), turn_id);
  // The wait in line ends before with_timeout starts, so time spent queued does not count against
  // the turn's limit.
  if (!in_line) co_return err(std::string(engine::kStoppedWhileWaiting));
  if (on_engine_session_id) {
    auto ex = co_await asio::this_coro::executor;
    watch_engine_session_id(ex, session->events->subscribe(ex), turn_id, std::move(on_engine_session_id));
  }

  // The caller gets no notification: the answer names the images left out.
  Json skipped = opencode::opencode_skipped_images(request);
  // An abandoned turn ends its own child (with its group) as it unwinds.
  auto turn = opencode::run_opencode_turn(session, std::move(request), turn_id);
  // Two layers come back: an empty outer value means the limit passed, and an inner error is the
  // turn's own failure.
  auto outcome = co_await with_timeout(std::move(turn), ocm_sync_turn_limit());
  if (!outcome) co_return err(std::string(kOpenCodeSyncTimedOut));
  if (!*outcome) co_return err(outcome->error());
  Json result = Json::object();
  result["engine"] = "opencode";
  result["sessionId"] = session_id ? Json(*session_id) : Json(nullptr);
  result["text"] = std::move(**outcome);
  if (!skipped.empty()) result["skippedImages"] = std::move(skipped);
  co_return result;
}

// Looks the session up without creating one; with no session there is nothing to stop, and the
// interrupt succeeds.
awaitable<Status> opencode_interrupt(DaemonState& state, const std::string& workspace_id) {
  auto session = co_await state.engine_manager->get_opencode_session(workspace_id);
  if (!session) co_return Status{};
  co_return co_await opencode::interrupt_opencode_session(std::move(session));
}

// As opencode_interrupt, a missing session counts as success, but the stop is limited to the given
// turn.
awaitable<Status> opencode_interrupt_turn(DaemonState& state, const std::string& workspace_id,
                                          const std::string& turn_id) {
  auto session = co_await state.engine_manager->get_opencode_session(workspace_id);
  if (!session) co_return Status{};
  co_return co_await opencode::interrupt_opencode_turn(std::move(session), turn_id);
}

namespace {

// Used when the table command could not run, ran too long or wrote too much; the other prefix is
// for a command that ran and ended in failure.
constexpr std::string_view kListFailedToExecute = "Failed to execute opencode session list: ";
constexpr std::string_view kListFailed = "opencode session list failed: ";

awaitable<MethodResult> opencode_session_list(DaemonState& state, const Json& params) {
  auto ws = required_string_param(params, "workspaceId");
  if (!ws) co_return err(ws.error());
  auto settings = co_await state.app_settings.snapshot();
  if (!settings.opencode_enabled) co_return err(std::string(engine::kOpenCodeDisabledText));
  auto folder = co_await resolve_engine_workspace(state, *ws);
  if (!folder) co_return err(folder.error());
  auto config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
  auto cmd = opencode::build_opencode_session_list_command(*folder, config);
  if (!cmd) co_return err(cmd.error());
  // Built before either command runs, so a failure to build it costs no run of the table.
  auto json_cmd = opencode::build_opencode_catalog_session_list_command(*folder, config);
  if (!json_cmd) co_return err(json_cmd.error());
  // A hung command line answers within the limit; its tree is ended.
  const auto limit = opencode::opencode_cli_time_limit();
  auto out = co_await platform::run_capture(*cmd, limit);
  if (!out) co_return err(std::string(kListFailedToExecute) + out.error());
  // Whole seconds, rounded down: a limit of 1500 ms reads "1s".
  if (out->timed_out)
    co_return err(std::string(kListFailedToExecute) + "timed out after " + std::to_string(limit.count() / 1000) + "s");
  if (out->output_overflow) co_return err(std::string(kListFailedToExecute) + std::string(opencode::kCliOutputTooLarge));
  if (!out->success()) {
    // Escapes are stripped before trimming, so error output holding only colour codes counts as
    // empty.
    std::string text(trim_white_space(strip_ansi_escapes(lossy_utf8(out->err))));
    // A child ended by a signal has failed too; without a message its status says how.
    if (text.empty() && !out->exit_code) text = out->status_text();
    co_return err(std::string(kListFailed) + text);
  }
  // The JSON list tells the folder each session ran in. It runs once the
  // table has answered (so the two never hold their output at once), afresh:
  // its answer then serves the catalog too.
  opencode::forget_session_lists(*folder);
  auto all = co_await opencode::session_list(std::move(*json_cmd), run_opencode_session_list_json);
  // The table alone is not enough: without the JSON list its rows cannot be tied to this
  // workspace, so the whole request fails.
  if (!all) co_return err(all.error());
  // The workspace's own sessions, in the table's order and form.
  auto placed_rows = co_await opencode_rows_of_workspace(state, *ws, std::move(*all));
  // Ids only, for lookup. With table rows A, B, C and placed ids C, A, the answer is A, C: the
  // table decides the order, and an id missing from either list is left out.
  std::set<std::string> own;
  for (const auto& row : placed_rows) own.insert(row.session_id);
  Json rows = Json::array();
  for (const auto& row : parse_opencode_session_list(lossy_utf8(out->out)))
    if (own.contains(row.session_id)) rows.push_back(json::to_value(row));
  co_return rows;
}

}  // namespace

void register_opencode_methods(MethodTable& table) { table.add("opencode_session_list", opencode_session_list); }

}  // namespace velto::daemon
