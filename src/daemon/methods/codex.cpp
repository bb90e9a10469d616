// The Codex commands of a workspace: thread operations and the turn start
// through the workspace's app-server session, reviews and interrupts, the
// passive account read, `config.toml` and its unified exec switch, the
// configured model, `codex login` with its cancel, and the launch profile
// preview.

#include "appserver/cli.hpp"
#include "appserver/codex_threads.hpp"
#include "appserver/launch_args.hpp"
#include "appserver/messages.hpp"
#include "appserver/unified_exec_args.hpp"
#include "codex/auth_account.hpp"
#include "workspaces/codex_home.hpp"
#include "codex/config_toml.hpp"
#include "codex/local_thread_list.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "catalog/catalog_metadata.hpp"
#include "daemon/app_server_sessions.hpp"
#include "daemon/commands/local_codex_sessions.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "daemon/commands/session_catalog_store.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods/codex.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "files/text_decode.hpp"
#include "storage/file_store.hpp"
#include "workspaces/agent_files.hpp"
#include "workspaces/lookups.hpp"
#include "workspaces/workspace_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
using appserver::codex_runtime_key;

// Runs a blocking job that returns a Result (no default value) on the pool.
template <class F>
awaitable<std::invoke_result_t<F>> codex_blocking(F f) {
  // Wrapped in an optional because the pool's result must have a default value and a Result has
  // none. The wrapper starts empty and is filled by the job.
  auto job = [f = std::move(f)]() mutable { return std::optional<std::invoke_result_t<F>>(f()); };
  auto out = co_await run_blocking(std::move(job));
  // The optional can be opened without a test: a job that returns has always filled it.
  co_return std::move(*out);
}

// Looks up the workspace's own session, under the key without a provider part, and starts nothing.
// Commands that may start a runtime go through `thread_session_of` or `acquire_codex_session`.
awaitable<Result<std::shared_ptr<AppServerSession>>> codex_session_of(DaemonState& state, const std::string& id) {
  co_return co_await get_workspace_session(state, codex_runtime_key(id, std::nullopt));
}

// The session of a thread command (resume, fork, archive). A workspace whose
// settings do not name the Codex engine counts as connected in the workspace
// list whether or not its runtime runs (after a restart none does): its
// runtime is started here, so the list and the thread commands agree.
awaitable<Result<std::shared_ptr<AppServerSession>>> thread_session_of(DaemonState& state, const std::string& id) {
  // The usual case: a session is there and nothing has to be started.
  auto session = co_await codex_session_of(state, id);
  if (session) co_return session;
  bool listed_connected = false;
  {
    auto map = co_await state.workspaces.lock();
    // An unknown workspace leaves the flag false, so it gets the lookup's error below and no start
    // is tried. The block ends the map's lock before a runtime is started, which can take long.
    if (auto it = map->find(id); it != map->end()) listed_connected = !workspaces::names_codex_engine(it->second.settings);
  }
  // Answers the error of the first lookup: this workspace names the Codex engine or is not
  // registered, so it is not started on the quiet.
  if (!listed_connected) co_return session;
  if (auto ensured = co_await ensure_codex_session_for_workspace(state, id); !ensured)
    co_return std::move(ensured).take_error();
  // Looked up again, because `session` still holds the failed first lookup.
  co_return co_await get_workspace_session(state, codex_runtime_key(id, std::nullopt));
}

// The session of a command that may start one: reused, replaced or connected
// through the runtime pool first.
awaitable<Result<std::shared_ptr<AppServerSession>>> acquire_codex_session(DaemonState& state,
                                                                          const std::string& id) {
  // The start only reports whether it worked; the session itself comes from the lookup after it.
  auto ensured = co_await ensure_codex_session_for_workspace(state, id);
  if (!ensured) co_return std::move(ensured).take_error();
  co_return co_await codex_session_of(state, id);
}

// Returns an error text when the request names a provider of its own, and nothing when it may go
// on. Missing, blank and "__disk__" all pass, also with blanks around them; " acme " is refused
// with the name "acme" in the text.
std::optional<std::string> provider_runtime_unavailable_error(const std::optional<std::string>& provider) {
  if (!provider) return std::nullopt;
  std::string_view t = trim_white_space(*provider);
  if (t.empty() || t == "__disk__") return std::nullopt;
  return "Codex provider-scoped runtime is unavailable in daemon mode for provider " + std::string(t) +
         "; use desktop runtime or select disk .codex provider.";
}

// Tells from the error text whether the runtime was being stopped while the request ran, which
// makes a second try worthwhile. Letter case does not matter. "[RUNTIME_ENDED]" alone is not
// enough: "stopped after" must be there too, so a crash reported in other words is not retried.
bool is_stopping_runtime_race(std::string_view error) {
  std::string t = ascii_lower(error);
  return t.find("manual shutdown") != std::string::npos || t.find("manual_shutdown") != std::string::npos ||
         (t.find("[runtime_ended]") != std::string::npos && t.find("stopped after") != std::string::npos);
}

// ------------------------------------------------------------------ threads

constexpr std::chrono::milliseconds kLiveThreadListLimit{1500};
// Bounds the read of the session files; past it the list comes back empty with a reason, not as an
// error.
constexpr std::chrono::milliseconds kLocalThreadListLimit{5000};

// The thread list from the Codex session files of the workspace.
awaitable<MethodResult> local_thread_list(DaemonState& state, std::string workspace_id,
                                          std::optional<std::string> cursor, std::optional<uint32_t> limit) {
  uint64_t offset = codex::parse_local_thread_cursor(cursor);
  uint64_t page = codex::local_thread_page_size(limit);
  // One record more than the page needs, so that a following page can be noticed: offset 100 and
  // page 50 give 151. Where the sum would pass the 64-bit range, the limit becomes the largest
  // value instead of wrapping to a small one.
  uint64_t scan_limit = offset > UINT64_MAX - page - 1 ? UINT64_MAX : offset + page + 1;
  // Every session at or below the workspace folder is read; the list keeps
  // those recorded in the folder itself, as the app-server's own list does.
  auto bounded = co_await with_timeout(list_workspace_local_codex_sessions(state, workspace_id, UINT64_MAX, false),
                                      kLocalThreadListLimit);
  // A slow disk must not fail the thread list, so the timeout answers an empty list that carries
  // the reason.
  if (!bounded) co_return codex::empty_thread_list_response(codex::kLiveThreadListUnavailable);
  auto& local = *bounded;
  if (!local) {
    // Only an unknown workspace stays an error; any other failure degrades to the empty list. The
    // choice hangs on the wording of the message, so a change of that text must be made here as
    // well.
    if (ascii_lower(local.error()).find("workspace not found") != std::string::npos)
      co_return std::move(local).take_error();
    co_return codex::empty_thread_list_response(codex::kLiveThreadListUnavailable);
  }
  std::vector<codex::LocalThreadRecord> records;
  // Both sides of the comparison are normalized, so two spellings of the same folder still match.
  const std::string own_folder = normalize_path_text(local->workspace_path);
  for (const auto& s : local->sessions) {
    // Counts the records kept, not the sessions looked at, so sessions of other folders do not use
    // up the page.
    if (records.size() >= scan_limit) break;
    // With the workspace at /w/app, a session recorded in /w/app/sub is skipped, and so is one
    // that has no folder recorded.
    if (!s.cwd || normalize_path_text(*s.cwd) != own_folder) continue;
    records.push_back({s.session_id, s.model, s.cwd, s.first_message, s.client, s.provider_id, s.updated_at});
  }
  // Reads the workspace's folder assignments from the store. If that fails the map is empty: the
  // threads are still listed, only without their folders.
  auto folders_job = [path = state.workspaces_path, workspace_id] {
    auto folders = catalog::load_session_folder_assignments(path, workspace_id);
    return folders ? std::move(*folders) : std::unordered_map<std::string, std::string>{};
  };
  auto folders = co_await run_blocking(std::move(folders_job));
  // The builder gets the records from the first one on, together with the cursor, and cuts the
  // page itself.
  co_return codex::build_local_thread_list(workspace_id, local->workspace_path, records, cursor, limit, folders);
}

// Starts a new thread, with a second try when the runtime was being stopped at that moment. All
// params are checked before the loop, so a bad request never leaves a thread behind.
awaitable<MethodResult> start_thread_method(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  auto provider = optional_string_param(params, "providerProfileId");
  auto auto_session = read_auto_session_param(params);
  if (!auto_session) co_return std::move(auto_session).take_error();
  if (auto e = provider_runtime_unavailable_error(provider)) co_return err(std::move(*e));
  // At most two rounds. Each acquires the session anew, since the one of a failed round belongs to
  // the runtime that was going down.
  for (int attempt = 1;; ++attempt) {
    auto session = co_await acquire_codex_session(state, *id);
    // A failure to acquire ends the request at once; only a failed thread start is looked at for a
    // retry.
    if (!session) co_return std::move(session).take_error();
    auto reply = co_await appserver::start_thread_on(std::move(*session));
    if (reply) {
      // May be empty when the reply names no thread; the metadata step gets it that way. The reply
      // itself goes to the client as it came.
      std::optional<std::string> thread_id = appserver::thread_id_from_response(*reply);
      co_await apply_auto_session_metadata(*auto_session, state, *id, "codex", std::move(thread_id));
      co_return std::move(*reply);
    }
    std::string e = reply.error();
    // Any other error is final and is answered unchanged in the first round.
    if (!is_stopping_runtime_race(e)) co_return err(std::move(e));
    // The second race in a row ends the loop with a text that tells the user what to do, in place
    // of the raw runtime error.
    if (attempt == 2) {
      std::string text =
          "[SESSION_CREATE_RUNTIME_RECOVERING] Managed runtime was restarting while creating this session. The app "
          "retried automatically but could not acquire a healthy runtime yet. Reconnect the workspace and try again.";
      co_return err(std::move(text));
    }
  }
}

// Resumes a thread on the workspace's runtime, which `thread_session_of` may have to start first.
awaitable<MethodResult> resume_thread_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId"});
  if (!args) co_return std::move(args).take_error();
  auto session = co_await thread_session_of(state, (*args)[0]);
  if (!session) co_return std::move(session).take_error();
  // The thread id is copied into the call, because the call can run a second time on a replaced
  // runtime. It must therefore not move its captures away.
  RuntimeCall resume = [thread = (*args)[1]](std::shared_ptr<AppServerSession> s) {
    return appserver::resume_thread_on(std::move(s), thread);
  };
  // The last argument allows the request to be asked again of the new runtime when the old one
  // fell silent or ended.
  co_return co_await call_restarting_silent_runtime(state, (*args)[0], std::move(*session), std::move(resume), true);
}

// Forks a thread, up to `messageId` when one is given. The provider is refused before the session
// is looked up, so such a request never starts a runtime.
awaitable<MethodResult> fork_thread_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId"});
  if (!args) co_return std::move(args).take_error();
  auto message_id = optional_string_param(params, "messageId");
  auto provider = optional_string_param(params, "providerProfileId");
  if (auto e = provider_runtime_unavailable_error(provider)) co_return err(std::move(*e));
  auto session = co_await thread_session_of(state, (*args)[0]);
  if (!session) co_return std::move(session).take_error();
  RuntimeCall fork = [thread = (*args)[1], message_id](std::shared_ptr<AppServerSession> s) {
    return appserver::fork_thread_on(std::move(s), thread, message_id);
  };
  co_return co_await call_restarting_silent_runtime(state, (*args)[0], std::move(*session), std::move(fork), true);
}

// Follows the same path as the resume: `thread_session_of`, then a call that may be repeated on a
// restarted runtime.
awaitable<MethodResult> archive_thread_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId"});
  if (!args) co_return std::move(args).take_error();
  auto session = co_await thread_session_of(state, (*args)[0]);
  if (!session) co_return std::move(session).take_error();
  RuntimeCall archive = [thread = (*args)[1]](std::shared_ptr<AppServerSession> s) {
    return appserver::archive_thread_on(std::move(s), thread);
  };
  co_return co_await call_restarting_silent_runtime(state, (*args)[0], std::move(*session), std::move(archive), true);
}

// Lists threads from one of two sources. Neither a missing session nor a failed live call is
// reported to the client; both lead on to the session files, so an error can only come from there.
awaitable<MethodResult> list_threads_method(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  auto cursor = optional_string_param(params, "cursor");
  auto limit = optional_u32_param(params, "limit");
  // The live list when the app-server answers quickly, else the sessions on
  // disk. A page of the files' own list goes on from the files: the
  // app-server knows nothing of that cursor.
  const bool local_cursor = cursor && trim_white_space(*cursor).starts_with(codex::kLocalThreadCursorPrefix);
  if (!local_cursor) {
    // A plain lookup: listing threads does not start a runtime for a workspace that has none.
    if (auto session = co_await codex_session_of(state, *id)) {
      // A runtime whose process ended is replaced first, as for every read.
      RuntimeCall list = [cursor, limit](std::shared_ptr<AppServerSession> s) {
        // The cursor is copied into the call, since the fallback below still needs it if the live
        // list fails.
        return appserver::list_threads_on(std::move(s), cursor, limit, kLiveThreadListLimit);
      };
      auto live = co_await call_restarting_silent_runtime(state, *id, std::move(*session), std::move(list), true);
      if (live) co_return std::move(*live);
    }
  }
  // Reached with a cursor of the local list, without a session, or after a failed live call.
  co_return co_await local_thread_list(state, *id, std::move(cursor), limit);
}

// A request about a thread, which a runtime that followed another opens first.
awaitable<Result<Json>> request_opening_thread(std::shared_ptr<AppServerSession> s, std::string method, Json request,
                                               std::string thread_id) {
  // If the thread cannot be opened the request is not sent, and the error of the opening is the
  // answer. The session is held by value, so it lives through both awaits.
  if (auto opened = co_await appserver::open_thread_taken_over(s, thread_id, appserver::kThreadRequestTimeout); !opened)
    co_return std::move(opened).take_error();
  co_return co_await s->send_request(std::move(method), std::move(request), appserver::kThreadRequestTimeout);
}

// One request on the workspace's connected runtime, restarted when it stopped
// answering or ended; a read (`repeat`) is asked again of the new runtime.
// With `thread_id`, a runtime that followed another opens that thread first.
awaitable<MethodResult> request_on_connected_runtime(DaemonState& state, std::string workspace_id,
                                                     std::shared_ptr<AppServerSession> session, std::string method,
                                                     Json request, bool repeat,
                                                     std::optional<std::string> thread_id = std::nullopt) {
  // The call keeps the method and request for a possible second run, so each run gets them as
  // copies. That is why the lambda is not mutable.
  RuntimeCall ask = [method = std::move(method), request = std::move(request),
                     thread_id = std::move(thread_id)](std::shared_ptr<AppServerSession> s) {
    if (thread_id) return request_opening_thread(std::move(s), method, request, *thread_id);
    return s->send_request(method, request, appserver::kThreadRequestTimeout);
  };
  co_return co_await call_restarting_silent_runtime(state, std::move(workspace_id), std::move(session), std::move(ask),
                                                    repeat);
}

// "review/start" and "turn/interrupt": the reply as the app-server wrote it.
// Neither is sent again to a restarted runtime: the turn it names ended with
// the former one.
awaitable<MethodResult> send_passive_thread_request(DaemonState& state, std::string workspace_id, std::string method,
                                                    Json request, std::optional<std::string> thread_id = std::nullopt) {
  // Nothing is started here: a workspace without a connected runtime has no turn to interrupt and
  // gets the lookup's error.
  auto session = co_await codex_session_of(state, workspace_id);
  if (!session) co_return std::move(session).take_error();
  // The `false` keeps a restarted runtime from being sent the request again.
  co_return co_await request_on_connected_runtime(state, std::move(workspace_id), std::move(*session),
                                                  std::move(method), std::move(request), false, std::move(thread_id));
}

// Sends "review/start". `target` must be present but is passed on as the client wrote it, without
// a look at its shape. The thread id goes along a second time so that a runtime that took over
// opens the thread first.
awaitable<MethodResult> start_review_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId"});
  if (!args) co_return std::move(args).take_error();
  auto target = optional_value_param(params, "target");
  if (!target) co_return err(missing_param_text("target"));
  auto delivery = optional_string_param(params, "delivery");
  Json request{{"threadId", (*args)[1]}, {"target", std::move(*target)}};
  // Left out of the request when not given, not sent as null.
  if (delivery) request["delivery"] = *delivery;
  co_return co_await send_passive_thread_request(state, (*args)[0], "review/start", std::move(request), (*args)[1]);
}

// Unlike the review it hands on no thread id, so the thread is not opened first: a runtime that
// took over no longer runs the turn to be interrupted.
awaitable<MethodResult> turn_interrupt_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId", "turnId"});
  if (!args) co_return std::move(args).take_error();
  Json request{{"threadId", (*args)[1]}, {"turnId", (*args)[2]}};
  co_return co_await send_passive_thread_request(state, (*args)[0], "turn/interrupt", std::move(request));
}

// Declared ahead because the model lookup below needs it before the `config.toml` section defines
// it.
Result<workspaces::FileReadResponse> read_codex_config(const fs::path& home);

// The model named by the `config.toml` of the workspace's Codex home.
awaitable<Result<std::optional<std::string>>> configured_codex_model(DaemonState& state, const std::string& id) {
  auto home = co_await codex::resolve_workspace_codex_home(state.workspaces.mutex(), state.workspaces.unsafe_value(), id);
  if (!home) co_return std::move(home).take_error();
  auto job = [home = *home]() -> Result<std::optional<std::string>> {
    auto file = read_codex_config(home);
    if (!file) return std::move(file).take_error();
    // Stays empty both when there is no file and when the file names no model, and neither is an
    // error. Only an unresolved home or a failed read is.
    std::optional<std::string> model;
    if (file->exists) model = codex::config_model_from_text(file->content);
    return model;
  };
  co_return co_await codex_blocking(std::move(job));
}

// Collects the params of a turn into one request; the work is in `codex_send_user_message`. That
// function also fills the configured model and the mode enforcement, which do not come from the
// client.
awaitable<MethodResult> send_user_message_method(DaemonState& state, const Json& params) {
  auto args = required_string_params(params, {"workspaceId", "threadId", "text"});
  if (!args) co_return std::move(args).take_error();
  appserver::UserMessageRequest req;
  req.thread_id = (*args)[1];
  req.text = (*args)[2];
  req.model = optional_string_param(params, "model");
  req.effort = optional_string_param(params, "effort");
  req.access_mode = optional_string_param(params, "accessMode");
  // Missing images count as none. The other optional params stay empty, so the request can tell
  // "not given" from a value.
  req.images = optional_array_param(params, "images").value_or(std::vector<std::string>{});
  req.collaboration_mode = optional_value_param(params, "collaborationMode");
  req.preferred_language = optional_string_param(params, "preferredLanguage");
  req.custom_spec_root = optional_string_param(params, "customSpecRoot");
  co_return co_await codex_send_user_message(state, std::move((*args)[0]), std::move(req));
}

// ------------------------------------------------------------------ passive reads

// A read that never starts a runtime: the reply of a connected app-server, or
// the degraded answer while none is connected.
awaitable<MethodResult> passive_codex_read(DaemonState& state, const Json& params, std::string method,
                                           Json request, Json degraded) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  auto session = co_await codex_session_of(state, *id);
  // A null `degraded` means the method has no such answer, and the caller gets the lookup's error
  // instead.
  if (!session) {
    if (!degraded.is_null()) co_return degraded;
    co_return std::move(session).take_error();
  }
  // A read changes nothing, so it may be asked again of a restarted runtime.
  co_return co_await request_on_connected_runtime(state, *id, std::move(*session), std::move(method),
                                                  std::move(request), true);
}

// The answer while no runtime is connected, in the shape of the real reply: `rateLimits` as null
// for the rate limits, an empty `data` array for the lists. Clients can tell it by `degraded`.
Json degraded_read(bool rate_limits) {
  Json out{{"degraded", true}, {"reason", "workspace not connected"}, {"runtimeAvailable", false}};
  if (rate_limits)
    out["rateLimits"] = nullptr;
  else
    out["data"] = Json::array();
  return out;
}

// Without a runtime the answer is an empty list marked as degraded, not an error.
awaitable<MethodResult> model_list_method(DaemonState& state, const Json& params) {
  co_return co_await passive_codex_read(state, params, "model/list", Json::object(), degraded_read(false));
}

// Works as the model list does, with the same degraded answer.
awaitable<MethodResult> collaboration_mode_list_method(DaemonState& state, const Json& params) {
  co_return co_await passive_codex_read(state, params, "collaborationMode/list", Json::object(), degraded_read(false));
}

// This request is sent with null params, where the two lists send an empty object.
awaitable<MethodResult> account_rate_limits_method(DaemonState& state, const Json& params) {
  co_return co_await passive_codex_read(state, params, "account/rateLimits/read", Json(nullptr), degraded_read(true));
}

// A missing cursor or limit is sent as an explicit null. The null at the end means there is no
// degraded answer, so an unconnected workspace is an error here.
awaitable<MethodResult> list_mcp_server_status_method(DaemonState& state, const Json& params) {
  auto cursor = optional_string_param(params, "cursor");
  auto limit = optional_u32_param(params, "limit");
  Json request{{"cursor", cursor ? Json(*cursor) : Json(nullptr)}, {"limit", limit ? Json(*limit) : Json(nullptr)}};
  co_return co_await passive_codex_read(state, params, "mcpServerStatus/list", std::move(request), Json(nullptr));
}

// ------------------------------------------------------------------ account

awaitable<MethodResult> account_read_method(DaemonState& state, const Json& params) {
  // Joins two sources: the reply of a connected runtime, if any, and the login read from the Codex
  // home on disk.
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  std::optional<Json> reply;
  if (auto session = co_await codex_session_of(state, *id)) {
    auto r = co_await request_on_connected_runtime(state, *id, std::move(*session), "account/read", Json::object(),
                                                   true);
    // A failed live read is dropped without a word; the login on disk still gives an answer.
    if (r) reply = std::move(*r);
  }
  // This is where an unknown workspace becomes an error, as the failed session lookup above is
  // ignored.
  auto snap = co_await workspaces::get_workspace_snapshot(state.workspaces.mutex(), state.workspaces.unsafe_value(), *id);
  if (!snap) co_return std::move(snap).take_error();
  auto job = [snap = std::move(*snap)] {
    // The parent is passed by pointer, null when there is none. It points into the job's own
    // snapshot, so it stays valid while the job runs.
    auto home = codex::resolve_codex_home_for_workspace(snap.entry, snap.parent ? &*snap.parent : nullptr);
    // A workspace without a home of its own falls back to the default one.
    if (!home) home = codex::resolve_default_codex_home();
    return codex::read_codex_auth_account(home);
  };
  auto login = co_await run_blocking(std::move(job));
  co_return codex::read_account_info(reply, login);
}

// ------------------------------------------------------------------ config.toml

Result<workspaces::FileReadResponse> read_codex_config(const fs::path& home) {
  // The file reader takes its decoding as a function, so the bytes go through the same text
  // decoding as other files.
  auto decode = [](std::string_view bytes, std::string_view label) {
    return files::decode_text_file_bytes(bytes, label);
  };
  return workspaces::read_file_target(home, workspaces::FileScope::Global, workspaces::FileKind::Config, decode);
}

// Replaces the text of `config.toml`. Edits go through `write_edited_codex_config`, which clears
// leftovers first.
Status write_codex_config(const fs::path& home, const std::string& text) {
  return workspaces::write_file_target(home, workspaces::FileScope::Global, workspaces::FileKind::Config, text);
}

// Reports the switch as the default home's `config.toml` has it, not the home of any one
// workspace. The answer starts out as "nothing set" and is returned like that when there is no
// home or no file; only a failed read is an error.
Result<Json> unified_exec_status() {
  auto home = codex::resolve_default_codex_home();
  Json out{{"configPath", home ? Json((*home / "config.toml").string()) : Json(nullptr)},
           {"hasExplicitUnifiedExec", false},
           {"explicitUnifiedExecValue", nullptr},
           {"officialDefaultEnabled", false}};
  if (!home) return out;
  auto file = read_codex_config(*home);
  if (!file) return std::move(file).take_error();
  if (!file->exists) return out;
  auto sw = codex::read_unified_exec_switch(file->content);
  out["hasExplicitUnifiedExec"] = sw.explicit_set;
  // The switch can be set explicitly and still give no usable value; the answer is then true for
  // the first field and null for this one.
  out["explicitUnifiedExecValue"] = sw.value ? Json(*sw.value) : Json(nullptr);
  return out;
}

// An edit of config.toml first removes what killed edits left beside it.
Status write_edited_codex_config(const fs::path& home, const std::string& text) {
  storage::remove_leftover_rewrite_temporaries(home, codex::is_config_toml_name);
  return write_codex_config(home, text);
}

// Writes the switch into the default home's file. Without a home it does nothing and reports
// success, and the status read afterwards shows a null path.
Status set_unified_exec_override(bool enabled) {
  auto home = codex::resolve_default_codex_home();
  if (!home) return {};
  auto file = read_codex_config(*home);
  if (!file) return std::move(file).take_error();
  // Empty for a missing file, which the editor can thus tell from a file that exists without
  // content.
  std::optional<std::string> before;
  if (file->exists) before = file->content;
  auto after = codex::edit_unified_exec_switch(before, enabled);
  // An edit that fails returns before the write, so the file stays as it was.
  if (!after) return std::move(after).take_error();
  return write_edited_codex_config(*home, *after);
}

// Removes the switch. No home, no file and no switch to remove are all successes that write
// nothing, so the file is not rewritten without need.
Status restore_unified_exec_default() {
  auto home = codex::resolve_default_codex_home();
  if (!home) return {};
  auto file = read_codex_config(*home);
  if (!file) return std::move(file).take_error();
  if (!file->exists) return {};
  auto after = codex::edit_remove_unified_exec_switch(file->content);
  if (!after) return std::move(after).take_error();
  // Two layers: the Result tells whether the edit worked, the optional inside whether there is a
  // new text. Empty means nothing changed.
  if (!*after) return {};
  return write_edited_codex_config(*home, **after);
}

// Gives the path whether or not the file exists. A home that cannot be resolved is an error here,
// while the switch's status answers it with a null path.
awaitable<MethodResult> get_codex_config_path_method(DaemonState&, const Json&) {
  auto home = codex::resolve_default_codex_home();
  if (!home) co_return err(std::string(codex::kUnableToResolveCodexHome));
  co_return Json((*home / "config.toml").string());
}

// Reads a file, so it runs on the pool and goes through `codex_blocking`, as its result has no
// default value.
awaitable<MethodResult> unified_exec_status_method(DaemonState&, const Json&) {
  auto job = [] { return unified_exec_status(); };
  co_return co_await codex_blocking(std::move(job));
}

awaitable<MethodResult> set_unified_exec_method(DaemonState&, const Json& params) {
  auto enabled = required_bool_param(params, "enabled");
  if (!enabled) co_return std::move(enabled).take_error();
  // The edit and the read after it share one job, so the client gets the state as found on disk
  // after the write, not the value it asked for.
  auto job = [value = *enabled]() -> Result<Json> {
    auto st = set_unified_exec_override(value);
    if (!st) return std::move(st).take_error();
    return unified_exec_status();
  };
  co_return co_await codex_blocking(std::move(job));
}

// Same order as the setter: change first, then answer with the status read back from the file.
awaitable<MethodResult> restore_unified_exec_method(DaemonState&, const Json&) {
  auto job = []() -> Result<Json> {
    auto st = restore_unified_exec_default();
    if (!st) return std::move(st).take_error();
    return unified_exec_status();
  };
  co_return co_await codex_blocking(std::move(job));
}

// Answers {"model": null} when the file is missing or names no model, so clients always find the
// key.
awaitable<MethodResult> get_config_model_method(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  auto model = co_await configured_codex_model(state, *id);
  if (!model) co_return std::move(model).take_error();
  Json out{{"model", nullptr}};
  // The first star opens the Result, the second the optional inside it.
  if (*model) out["model"] = **model;
  co_return out;
}

// ------------------------------------------------------------------ runtime reload

awaitable<MethodResult> reload_codex_runtime_config_method(DaemonState& state, const Json&) {
  // Held to the end, so two reloads never swap the same sessions at once.
  auto reload_guard = co_await state.runtime_reload_lock.lock();
  size_t count = 0;
  {
    auto sessions = co_await state.sessions.lock();
    count = sessions->size();
  }
  // With no session at all the reload counts as applied, with the stage "noop", and the settings
  // are not even read.
  if (count == 0)
    co_return Json{{"status", "applied"},
                   {"stage", "noop"},
                   {"restartedSessions", 0},
                   {"message", "No connected Codex sessions to reload."}};
  // Copies of the entries, so that neither map stays locked while the runtimes are launched below.
  std::vector<workspaces::WorkspaceEntry> entries;
  {
    auto map = co_await state.workspaces.lock();
    // Taken while the workspaces are locked, so both maps are compared at one moment. Code that
    // needs both should keep this order, since the reverse could deadlock.
    auto sessions = co_await state.sessions.lock();
    for (const auto& [id, entry] : *map) {
      if (sessions->count(id)) entries.push_back(entry);
    }
  }
  settings::AppSettings settings;
  // One snapshot serves all launches, so a change of the settings during the reload does not split
  // the workspaces between old and new values.
  if (!entries.empty()) settings = co_await state.app_settings.snapshot();
  for (const auto& entry : entries) {
    // Copied under a lock of its own for each entry. It stays empty when the entry names no parent
    // or the parent is gone from the map.
    std::optional<workspaces::WorkspaceEntry> parent;
    if (entry.parent_id) {
      auto map = co_await state.workspaces.lock();
      if (auto it = map->find(*entry.parent_id); it != map->end()) parent = it->second;
    }
    // The new session is launched before the old one is touched, so a failed launch leaves this
    // workspace with the session it had. It also ends the reload: workspaces before it are already
    // swapped, those after it are not reached.
    auto launched = co_await launch_workspace_session(state, entry, parent, settings);
    if (!launched) co_return std::move(launched).take_error();
    // Takes over the launched session and names the settings restart as the reason the old one is
    // shut down.
    Status replaced = co_await replace_workspace_session(state, entry.id, std::move(*launched), "settings-restart",
                                                         ShutdownSource::settings_restart, state.runtime_pool);
    if (!replaced) co_return std::move(replaced).take_error();
  }
  co_return Json{{"status", "applied"}, {"stage", "swapped"}, {"restartedSessions", count}, {"message", nullptr}};
}

}  // namespace

awaitable<MethodResult> codex_send_user_message(DaemonState& state, std::string workspace_id,
                                                appserver::UserMessageRequest req) {
  // May start a runtime, so a message can be sent to a workspace that is not connected yet.
  auto session = co_await acquire_codex_session(state, workspace_id);
  if (!session) co_return std::move(session).take_error();
  // The file is read only when neither the request nor the thread names a model, which spares most
  // of the work for a message in a known thread.
  if (!appserver::collaboration_model(req.model, (*session)->get_thread_model(req.thread_id), std::nullopt)) {
    // An unreadable configuration only leaves the model unknown.
    auto configured = co_await configured_codex_model(state, workspace_id);
    if (configured) req.configured_model = std::move(*configured);
  }
  {
    auto settings = co_await state.app_settings.lock();
    // Set before `req` is moved into the call below. The block releases the settings before the
    // turn is sent.
    req.mode_enforcement = settings->codex_mode_enforcement_enabled;
  }
  // A turn start is never sent twice: a runtime that stops answering meanwhile
  // is restarted for the next message, and this one answers its end.
  RuntimeCall start = [req = std::move(req)](std::shared_ptr<AppServerSession> s) {
    return appserver::send_user_message_on(std::move(s), req);
  };
  // The session is moved into the call, and `false` is what keeps the message from being sent a
  // second time.
  co_return co_await call_restarting_silent_runtime(state, workspace_id, std::move(*session), std::move(start), false);
}

// Adds the workspace commands under the names clients call. The login and CLI methods live
// elsewhere and are added by their own functions at the end, so this one call registers them all.
void register_codex_methods(MethodTable& table) {
  table.add("start_thread", start_thread_method);
  table.add("resume_thread", resume_thread_method);
  table.add("fork_thread", fork_thread_method);
  table.add("archive_thread", archive_thread_method);
  table.add("list_threads", list_threads_method);
  table.add("start_review", start_review_method);
  table.add("turn_interrupt", turn_interrupt_method);
  table.add("send_user_message", send_user_message_method);
  table.add("account_read", account_read_method);
  table.add("model_list", model_list_method);
  table.add("collaboration_mode_list", collaboration_mode_list_method);
  table.add("account_rate_limits", account_rate_limits_method);
  table.add("list_mcp_server_status", list_mcp_server_status_method);
  table.add("get_codex_config_path", get_codex_config_path_method);
  table.add("get_codex_unified_exec_external_status", unified_exec_status_method);
  table.add("set_codex_unified_exec_official_override", set_unified_exec_method);
  table.add("restore_codex_unified_exec_official_default", restore_unified_exec_method);
  table.add("get_config_model", get_config_model_method);
  table.add("reload_codex_runtime_config", reload_codex_runtime_config_method);
  register_codex_login_methods(table);
  register_codex_cli_methods(table);
}

}  // namespace velto::daemon
