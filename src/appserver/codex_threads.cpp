/*
 * Runs thread and turn requests of a Codex app-server session as coroutines: starting, resuming,
 * forking, archiving and listing threads, and sending a user message as a turn. Replies stay raw
 * JSON, so the reader functions pull ids and error texts out of the shapes they may take. A Result
 * error generally means that no usable reply came, while an error told by the app-server mostly
 * travels back inside the reply. Sending a message is the longest path: images are checked, policy
 * and mode chosen, a taken-over thread opened, then "turn/start" is sent, with a resume and
 * retries when the thread is not found. The session carries the shared state, such as thread
 * models, modes, loaded threads and pending turn starts.
 */
#include "appserver/codex_threads.hpp"

#include "appserver/thread_seed.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/image_file.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <filesystem>

namespace velto::appserver {

namespace {

// The first present candidate decides: a string is the answer, anything else none.
std::optional<std::string> first_present_text(const Json& object, std::initializer_list<const char*> keys,
                                              bool& decided) {
  // decided tells "a key was there" apart from "no key was there", which the returned optional
  // alone cannot. With {"threadId": null, "thread_id": "a"} the first key decides: the result is
  // none, decided is true, and "a" is not looked at.
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    decided = true;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Looks for a direct id first and for thread.id second. When neither key is present decided stays
// false, which lets thread_id_from_response go on to the next level of the reply.
std::optional<std::string> thread_id_in(const Json& object, bool& decided) {
  auto v = first_present_text(object, {"threadId", "thread_id"}, decided);
  if (decided) return v;
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("thread");
  if (it == object.end()) return std::nullopt;
  return first_present_text(*it, {"id"}, decided);
}

// Lists key names without their values, for use in an error text. A null pointer or a value that
// is not an object gives "[]"; {"result": 1, "id": 2} gives ["id", "result"].
std::string json_key_list(const Json* value) {
  std::string out = "[";
  if (value && value->is_object()) {
    bool first = true;
    for (const auto& [k, v] : value->items()) {  // nlohmann objects iterate in key order
      if (!first) out += ", ";
      first = false;
      out += "\"" + k + "\"";
    }
  }
  return out + "]";
}

// Takes both forms of an error: {"error": {"message": "x"}} and {"error": "x"} give "x". An error
// object without a string message gives none, so no text does not mean no error.
std::optional<std::string> error_text_of(const Json& holder) {
  auto it = holder.find("error");
  if (it == holder.end()) return std::nullopt;
  if (it->is_object()) {
    auto m = it->find("message");
    if (m != it->end() && m->is_string()) return m->get<std::string>();
  }
  if (it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Presence alone counts: {"error": null} is an error here, although error_text_of finds no text in
// it. Errors nested under "result" are left to error_message_of_response.
bool reply_has_top_error(const Json& reply) { return reply.is_object() && reply.contains("error"); }

// The kept list of threads started and never written, saved off the event loop.
awaitable<void> save_unwritten_thread_list() {
  auto save = [] { return save_unwritten_threads(); };
  // A failed save is only logged. The request that led here has already been answered, and its
  // result must not turn into a failure because of the list.
  if (auto saved = co_await run_blocking(std::move(save)); !saved)
    std::fprintf(stderr, "[codex] the list of threads not yet written could not be saved: %s\n",
                 saved.error().c_str());
}

awaitable<void> forget_written_thread(const std::string& thread_id) {
  // The list is written out only when the call reports true, so resuming an ordinary thread costs
  // no file write.
  if (forget_unwritten_thread(thread_id)) co_await save_unwritten_thread_list();
}

// "thread/resume" of a thread in the workspace's folder. A thread started on
// a former runtime that ended before its first turn has no rollout yet: its
// first line is written where that runtime would have put it, and the resume
// asked again, so the thread goes on under its own id.
awaitable<Result<Json>> resume_request(std::shared_ptr<AppServerSession> session, const std::string& thread_id,
                                       std::chrono::milliseconds limit) {
  Json params{{"threadId", thread_id}, {"cwd", session->workspace.path}};
  // thread_id is held by reference across the waits, so the caller's string must outlive this
  // coroutine. The params are passed as a copy here because the second request below needs them
  // again.
  auto reply = co_await session->send_request("thread/resume", params, limit);
  if (!reply) co_return reply;
  // A thread that resumes has a session to open, so it no longer belongs in the list of unwritten
  // threads.
  if (!reply_has_top_error(*reply)) {
    co_await forget_written_thread(thread_id);
    co_return reply;
  }
  auto message = error_text_of(*reply);
  // All three conditions are needed before anything is written: a readable error, one that speaks
  // of a missing rollout, and a thread that is in the unwritten list. Any other error goes back to
  // the caller as it came.
  if (!message || !is_no_rollout_error(*message) || !is_unwritten_thread(thread_id)) co_return reply;
  // Written as the workspace is now: a worktree renamed since the thread's
  // start has moved, and the thread is listed and resumed in its new folder.
  SeedPlace place{session->workspace.id, session->workspace.path, session->codex_home};
  // The job owns copies of the id and the place, as it runs through run_blocking and must not lean
  // on the session's strings while it does.
  auto write = [thread_id, place = std::move(place)] { return write_unwritten_thread(thread_id, place); };
  if (auto written = co_await run_blocking(std::move(write)); !written) {
    std::fprintf(stderr, "[codex] thread %s could not be opened on the new runtime: %s\n", thread_id.c_str(),
                 written.error().c_str());
    // When the first line cannot be written the first reply is returned, so the caller still sees
    // the missing-rollout error and can explain it.
    co_return reply;
  }
  // Asked once more and no further: whatever comes back now is the answer. The thread leaves the
  // unwritten list only if this reply carries no top-level error, so a failed attempt can be
  // repeated later.
  auto again = co_await session->send_request("thread/resume", std::move(params), limit);
  if (again && !reply_has_top_error(*again)) co_await forget_written_thread(thread_id);
  co_return again;
}

constexpr std::string_view kCodeFallbackPolicy =
    "Execution policy (default mode): do not ask the user follow-up questions. If details are missing, make minimal "
    "reasonable assumptions, proceed autonomously, and report assumptions briefly.";
constexpr std::string_view kPlanFallbackPolicy =
    "Execution policy (plan mode fallback): planning-only. Experimental ask-user-input APIs are not available in "
    "this session. If a blocker appears (missing path/context, ambiguous scope, permission gap, or prerequisite "
    "failure), ask a concise multiple-choice question in plain assistant text, stop, and WAIT for user input before "
    "continuing.";

// Tells texts that are passed on as a url from those treated as file paths. A "data:" text carries
// the image in itself, so there is no file to check for it either.
bool is_remote_image_text(std::string_view text) {
  return text.starts_with("data:") || text.starts_with("http://") || text.starts_with("https://");
}

awaitable<void> turn_retry_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  // An error of the wait lands in ec and is not looked at; without the redirect it would be thrown
  // into the retry loop.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string unopened_thread_text(const std::string& thread_id, const std::string& why) {
  return "Thread " + thread_id +
         " cannot be opened: it was started on an app-server that ended before its first message, and no "
         "session file of it exists (" + why + "). Start a new thread.";
}

// Resumes the thread, then asks for the turn up to two more times, after 150 ms and after 350 ms.
// Only a thread-not-found answer leads to another attempt; any other reply, including one with a
// different error, is returned as it is. A resume error other than a missing rollout does not stop
// the attempts. When this returns an error the caller still has to call end_turn_start, since a
// request that failed leaves its begin_turn_start open.
awaitable<Result<Json>> resume_thread_for_turn_retry(std::shared_ptr<AppServerSession> session,
                                                     std::string thread_id, Json params,
                                                     std::chrono::milliseconds limit) {
  auto resumed = co_await resume_request(session, thread_id, limit);
  if (!resumed) co_return std::move(resumed).take_error();
  // A thread the runtime cannot open (no rollout, and no first line this
  // daemon could write) is told at once: asking for the turn again would not
  // find it either.
  if (auto message = error_text_of(*resumed); message && is_no_rollout_error(*message)) {
    (*resumed)["error"] = Json{{"code", -32600}, {"message", unopened_thread_text(thread_id, *message)}};
    co_return std::move(*resumed);
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    co_await turn_retry_pause(std::chrono::milliseconds(attempt == 1 ? 150 : 350));
    // Each attempt opens its own turn start, because the caller closed the one before it. The
    // order matches the first send: begin, track as pending, request, record the response.
    co_await session->begin_turn_start(thread_id, limit);
    session->track_pending_turn_start(thread_id, now_epoch_ms());
    auto reply = co_await session->send_request("turn/start", params, limit);
    if (!reply) co_return std::move(reply).take_error();
    session->record_turn_start_response(thread_id, now_epoch_ms());
    auto msg = error_message_of_response(*reply);
    if (msg && is_thread_not_found_error(*msg)) {
      // The refused attempt is closed before the next one begins, so that begin_turn_start is not
      // called again over a start that is still open.
      co_await session->end_turn_start(thread_id, std::nullopt);
      continue;
    }
    co_return std::move(*reply);
  }
  co_return err(std::string("thread not found after retries"));
}

}  // namespace

// ---------------------------------------------------------------- readers

std::optional<std::string> thread_id_from_response(const Json& reply) {
  bool decided = false;
  if (reply.is_object()) {
    auto it = reply.find("result");
    if (it != reply.end()) {
      auto v = thread_id_in(*it, decided);
      if (decided) return v;
    }
  }
  return thread_id_in(reply, decided);
}

// Reads only under "result": four spellings directly in it, then two inside its "thread". As in
// the other readers, the first key present decides, so a null parentThreadId gives none even if
// thread.parentId holds a string.
std::optional<std::string> parent_thread_id(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("result");
  if (it == reply.end() || !it->is_object()) return std::nullopt;
  bool decided = false;
  auto v = first_present_text(*it, {"parentThreadId", "parent_thread_id", "parentId", "parent_id"}, decided);
  if (decided) return v;
  auto th = it->find("thread");
  if (th == it->end()) return std::nullopt;
  return first_present_text(*th, {"parentId", "parent_id"}, decided);
}

// The text of a top-level error wins over one under "result". A top-level error without readable
// text falls through to the nested one, and may end as none; callers that need to know whether
// there is an error at all use reply_has_top_error.
std::optional<std::string> error_message_of_response(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (reply.contains("error")) {
    if (auto t = error_text_of(reply)) return t;
  }
  auto r = reply.find("result");
  if (r != reply.end() && r->is_object() && r->contains("error")) return error_text_of(*r);
  return std::nullopt;
}

// Describes the shape of a reply that has no thread id. Only key names and an error flag go into
// the text, so the contents of the thread do not end up in the message.
std::string describe_thread_start_reply(const Json& reply) {
  const Json* result = nullptr;
  bool has_error = false;
  if (reply.is_object()) {
    auto it = reply.find("result");
    if (it != reply.end()) result = &*it;
    has_error = reply.contains("error");
  }
  if (result && result->is_object() && result->contains("error")) has_error = true;
  return "\nroot_keys=" + json_key_list(&reply) + "; result_keys=" + json_key_list(result) +
         "; has_error=" + (has_error ? "true" : "false");
}

// ---------------------------------------------------------------- thread cores

awaitable<Result<Json>> start_thread_on(std::shared_ptr<AppServerSession> session) {
  Json params{{"approvalPolicy", "on-request"}, {"cwd", session->workspace.path}};
  // The pool sees a thread being created while the request is out.
  const std::string pending(kThreadCreatePendingId);
  co_await session->begin_turn_start(pending, kThreadRequestTimeout);
  auto reply = co_await session->send_request("thread/start", std::move(params), kThreadRequestTimeout);
  // Closed before the reply is looked at, so that the pending mark is removed on the error returns
  // below as well as on success.
  co_await session->end_turn_start(std::nullopt, std::nullopt);
  if (!reply) co_return std::move(reply).take_error();
  if (auto msg = error_message_of_response(*reply)) co_return err("thread/start failed: " + *msg);
  if (!thread_id_from_response(*reply))
    co_return err("invalid_thread_start_response: " + describe_thread_start_reply(*reply));
  session->record_thread_model(*reply);
  // A new thread has no rollout until its first turn. Remembering it with its workspace lets
  // resume_request write its first line if the runtime ends before then.
  if (remember_unwritten_thread(*reply, session->workspace.id)) co_await save_unwritten_thread_list();
  co_return std::move(*reply);
}

awaitable<Result<Json>> resume_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id) {
  // A thread opens in the workspace's folder, not in the one it last ran in
  // (a renamed worktree's former folder is gone).
  auto reply = co_await resume_request(session, thread_id, kThreadRequestTimeout);
  if (!reply) co_return std::move(reply).take_error();
  session->record_thread_model(*reply);
  // A mode already recorded for the thread is kept. Otherwise the thread takes it from the parent
  // named in the reply, or, when the reply answers with another id than the one asked for, from
  // the thread asked for.
  if (auto x = thread_id_from_response(*reply); x && !session->get_thread_collaboration_mode(*x)) {
    if (auto parent = parent_thread_id(*reply))
      session->record_thread_collaboration_mode(*parent, *x);
    else if (*x != thread_id)
      session->record_thread_collaboration_mode(thread_id, *x);
  }
  co_return std::move(*reply);
}

// Walks the turns in order and returns the turn holding the user message together with the id of
// the turn before it. With turns t1 (message u1) and t2 (message u2), "u2" gives t2 and t1, and
// "u1" gives t1 and no previous turn. Item ids are trimmed but message_id is not, so the caller
// must pass it trimmed.
std::optional<MessageTurn> find_turn_of_message(const Json& reply, std::string_view message_id) {
  const Json* turns = nullptr;
  // Steps into a member without throwing: a null pointer, a value that is not an object or a
  // missing key all give null, so calls can be nested.
  auto member = [](const Json* object, const char* key) -> const Json* {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  };
  const Json* rthread = member(member(&reply, "result"), "thread");
  turns = member(rthread, "turns");
  // The second place is tried only when the first has no "turns" member. One that is there but is
  // not an array ends the search.
  if (!turns) turns = member(member(&reply, "thread"), "turns");
  if (!turns || !turns->is_array()) return std::nullopt;
  std::optional<std::string> previous;
  for (const auto& turn : *turns) {
    const Json* id = member(&turn, "id");
    const Json* items = member(&turn, "items");
    // A turn without a string id cannot be named in a fork, so it is passed over and does not
    // become the previous turn either.
    if (!id || !id->is_string()) continue;
    if (items && items->is_array())
      for (const auto& item : *items) {
        const Json* type = member(&item, "type");
        const Json* role = member(&item, "role");
        // Either sign is enough: an item type of "userMessage" or "user_message", or a role of
        // "user" in any letter case. An assistant item with a matching id is not taken.
        const bool user = (type && type->is_string() &&
                           (type->get_ref<const std::string&>() == "userMessage" ||
                            type->get_ref<const std::string&>() == "user_message")) ||
                          (role && role->is_string() &&
                           equals_ascii_ignore_case(role->get_ref<const std::string&>(), "user"));
        const Json* item_id = member(&item, "id");
        if (user && item_id && item_id->is_string() &&
            trim_white_space(item_id->get_ref<const std::string&>()) == message_id)
          return MessageTurn{id->get<std::string>(), previous};
      }
    previous = id->get<std::string>();
  }
  return std::nullopt;
}

std::string fork_message_not_found(std::string_view message_id, std::string_view thread_id) {
  return "fork target message " + std::string(message_id) + " not found in codex thread " + std::string(thread_id);
}

// Without a message id, or with a blank one, no last turn is named in the request. With one, the
// thread is resumed first, as that reply carries the turns. An error reply to the resume is handed
// back as a value, while a message that is not found becomes an error.
awaitable<Result<Json>> fork_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id,
                                       std::optional<std::string> message_id) {
  Json params{{"threadId", thread_id}, {"cwd", session->workspace.path}};
  // The app-server forks after a turn, not at a message: the turn holding the
  // message is read from the thread, and the fork ends with it.
  if (message_id && !trim_white_space(*message_id).empty()) {
    const std::string message(trim_white_space(*message_id));
    auto resumed = co_await resume_thread_on(session, thread_id);
    if (!resumed) co_return std::move(resumed).take_error();
    if (error_message_of_response(*resumed)) co_return std::move(*resumed);
    auto turn = find_turn_of_message(*resumed, message);
    if (!turn) co_return err(fork_message_not_found(message, thread_id));
    params["lastTurnId"] = turn->turn_id;
  }
  auto reply = co_await session->send_request("thread/fork", std::move(params), kThreadRequestTimeout);
  if (!reply) co_return std::move(reply).take_error();
  session->record_thread_model(*reply);
  // A fork under a new id takes over the mode recorded for its source; an unchanged id needs no
  // copy.
  if (auto x = thread_id_from_response(*reply); x && *x != thread_id)
    session->record_thread_collaboration_mode(thread_id, *x);
  co_return std::move(*reply);
}

awaitable<Result<Json>> archive_thread_on(std::shared_ptr<AppServerSession> session, std::string thread_id,
                                          std::chrono::milliseconds limit) {
  Json params{{"threadId", thread_id}};
  auto reply = co_await session->send_request("thread/archive", std::move(params), limit);
  if (!reply) co_return std::move(reply).take_error();
  // Reached only once a reply has come. A failed request leaves the recorded mode in place.
  session->forget_thread_mode(thread_id);
  co_return std::move(*reply);
}

awaitable<Result<Json>> list_threads_on(std::shared_ptr<AppServerSession> session, std::optional<std::string> cursor,
                                        std::optional<uint32_t> limit, std::chrono::milliseconds time_limit) {
  // Only the workspace's own threads: the app-server keeps one list for every
  // folder of its Codex home, and filters by the exact session folder.
  Json params{{"cursor", cursor ? Json(*cursor) : Json(nullptr)},
              {"cwd", session->workspace.path},
              {"limit", limit ? Json(*limit) : Json(nullptr)}};
  co_return co_await session->send_request("thread/list", std::move(params), time_limit);
}

// ---------------------------------------------------------------- the turn start

std::chrono::milliseconds initial_turn_start_timeout() {
  constexpr uint64_t def = 120000;
  auto v = platform::env_get("TOVIX_INITIAL_TURN_START_TIMEOUT_MS");
  uint64_t ms = def;
  if (v) {
    std::string_view t = trim_white_space(*v);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    bool ok = !t.empty();
    uint64_t n = 0;
    for (char c : t) {
      // The bound is tested before the multiplication, so n * 10 + 9 still fits in 64 bits. A
      // number too long for that counts as invalid and gives the default, not the upper limit.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok) ms = n;
  }
  ms = std::clamp<uint64_t>(ms, 30000, 240000);
  return std::chrono::milliseconds(ms);
}

TurnExecutionPolicy build_turn_sandbox_policy(const std::string& access_mode, const std::string& workspace_path,
                                              const std::optional<std::string>& custom_spec_root,
                                              const std::string& effective_mode, bool mode_enforcement) {
  TurnExecutionPolicy p;
  // Enforced plan mode comes before the access mode: even "full-access" becomes read-only here.
  // This is the only branch that sets override_reason.
  if (mode_enforcement && effective_mode == "plan") {
    p.sandbox_policy = Json{{"type", "readOnly"}};
    p.approval_policy = "on-request";
    p.override_reason = "plan_readonly_violation";
    return p;
  }
  if (access_mode == "read-only") {
    p.sandbox_policy = Json{{"type", "readOnly"}};
    p.approval_policy = "on-request";
  } else if (access_mode == "full-access") {
    p.sandbox_policy = Json{{"type", "dangerFullAccess"}};
    p.approval_policy = "never";
  } else {
    // Any access mode not named above ends here, including "current", which send_user_message_on
    // fills in when none is given. Spec root "/specs" with workspace "/w" makes both writable; a
    // spec root equal to the workspace is listed once, and one that is blank or relative is left
    // out.
    Json roots = Json::array();
    auto spec = absolute_path_or_none(custom_spec_root);
    if (spec) roots.push_back(*spec);
    if (!spec || *spec != workspace_path) roots.push_back(workspace_path);
    p.sandbox_policy = Json{{"type", "workspaceWrite"}, {"writableRoots", roots}, {"networkAccess", true}};
    p.approval_policy = "on-request";
  }
  return p;
}

Json build_turn_reasoning(const std::optional<std::string>& effort) {
  // A missing or blank effort becomes "low", so the reasoning block names one in any case.
  std::string e = effort ? std::string(trim_white_space(*effort)) : std::string();
  if (e.empty()) e = "low";
  return Json{{"effort", e}, {"summary", "concise"}};
}

// Puts the policy in front of the first text item: "fix it" becomes the policy, a blank line,
// "User request:" and "fix it". An input of images alone gets a new text item at the front. Any
// mode other than "code" receives the plan policy. Calling it twice on the same input would put
// the policy in twice.
void fallback_policy_instructions(Json& input, const std::string& effective_mode) {
  std::string policy(effective_mode == "code" ? kCodeFallbackPolicy : kPlanFallbackPolicy);
  if (!input.is_array()) return;
  for (auto& item : input) {
    if (!item.is_object() || item.value("type", Json()) != Json("text")) continue;
    auto it = item.find("text");
    std::string text = it != item.end() && it->is_string() ? std::string(trim_white_space(it->get<std::string>())) : "";
    item["text"] = text.empty() ? policy : policy + "\n\nUser request:\n" + text;
    return;
  }
  input.insert(input.begin(), Json{{"type", "text"}, {"text", policy}});
}

// Maps a few spellings, in any letter case, to "zh" or "en". Anything else, such as "fr", gives
// none, and the turn then carries no preferredLanguage.
std::optional<std::string> preferred_language_code(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = ascii_lower(trim_white_space(*text));
  if (t == "zh" || t == "zh-cn" || t == "zh-hans" || t == "chinese") return std::string("zh");
  if (t == "en" || t == "en-us" || t == "en-gb" || t == "english") return std::string("en");
  return std::nullopt;
}

std::optional<std::string> absolute_path_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(trim_white_space(*text));
  if (t.empty() || !std::filesystem::path(t).is_absolute()) return std::nullopt;
  return t;
}

// Matches on the wording, in any letter case and anywhere in the text, so "Error: Thread not
// found: 12" counts. It serves both for texts of failed requests and for errors inside replies,
// and decides whether a resume and retry follow.
bool is_thread_not_found_error(std::string_view text) {
  std::string t = ascii_lower(text);
  return t.find("thread not found") != std::string::npos || t.find("thread_not_found") != std::string::npos ||
         t.find("conversation not found") != std::string::npos ||
         t.find("conversation_not_found") != std::string::npos;
}

// All three fragments must occur together. One alone could belong to another error, and a match
// makes the session give up collaboration modes.
bool is_collaboration_capability_error(const Json& reply) {
  std::string t = ascii_lower(error_message_of_response(reply).value_or(""));
  return t.find("turn/start.collaborationmode") != std::string::npos &&
         t.find("experimentalapi") != std::string::npos && t.find("capability") != std::string::npos;
}

// Text comes first, then the images in their given order; blank entries are left out. The array
// may end up empty, which send_user_message_on refuses.
Json build_user_input_items(const std::string& text, const std::vector<std::string>& images) {
  Json items = Json::array();
  std::string_view t = trim_white_space(text);
  if (!t.empty()) items.push_back(Json{{"type", "text"}, {"text", std::string(t)}});
  for (const auto& image : images) {
    std::string_view i = trim_white_space(image);
    if (i.empty()) continue;
    if (is_remote_image_text(i))
      items.push_back(Json{{"type", "image"}, {"url", std::string(i)}});
    else
      items.push_back(Json{{"type", "localImage"}, {"path", std::string(i)}});
  }
  return items;
}

std::vector<std::string> readable_local_images(const std::vector<std::string>& images, const std::string& workspace) {
  // The app-server reads a local image itself: only a file that is an image
  // (not a text file, key, FIFO or /proc entry) is named to it. A relative
  // path is looked at from the workspace, the app-server's own folder.
  constexpr std::size_t kMaxImageFileBytes = 64u << 20;
  std::vector<std::string> kept;
  for (const auto& image : images) {
    std::string_view i = trim_white_space(image);
    if (i.empty()) continue;
    if (!is_remote_image_text(i)) {
      std::filesystem::path path{std::string(i)};
      if (path.is_relative()) path = std::filesystem::path(workspace) / path;
      // Checked with the full path, but kept below as it was given: with workspace "/w",
      // "img/a.png" is looked up as /w/img/a.png and passed on as "img/a.png". The size limit is
      // 64 MiB. A file that fails is dropped with a log line and the message goes on without it.
      auto checked = platform::check_image_file(path, kMaxImageFileBytes);
      if (!checked) {
        std::fprintf(stderr, "[codex] image attachment %s is not read (%s), skipping\n", std::string(i).c_str(),
                     checked.error().c_str());
        continue;
      }
    }
    kept.push_back(image);
  }
  return kept;
}

// The first non-blank candidate wins: the turn's own model, then the thread's, then the configured
// one. " ", "m1" and "m2" give "m1".
std::optional<std::string> collaboration_model(const std::optional<std::string>& turn_model,
                                               const std::optional<std::string>& thread_model,
                                               const std::optional<std::string>& configured_model) {
  for (const auto* m : {&turn_model, &thread_model, &configured_model}) {
    if (!*m) continue;
    std::string_view t = trim_white_space(**m);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// Opens a thread on a session that took over from a former runtime, once per thread. An error
// inside the reply still gives a good Status: the thread is just not noted as loaded, and the
// "turn/start" that follows tells the problem. Only a request that fails altogether stops the
// message.
awaitable<Status> open_thread_taken_over(std::shared_ptr<AppServerSession> session, const std::string& thread_id,
                                         std::chrono::milliseconds limit) {
  if (!session->took_over.load() || thread_id.empty() || session->thread_loaded(thread_id)) co_return Status{};
  auto resumed = co_await resume_request(session, thread_id, limit);
  if (!resumed) co_return std::move(resumed).take_error();
  if (!reply_has_top_error(*resumed)) session->note_thread_loaded(thread_id);
  co_return Status{};
}

awaitable<Result<Json>> send_user_message_on(std::shared_ptr<AppServerSession> session, UserMessageRequest req) {
  session->mode_enforcement_enabled = req.mode_enforcement;
  auto language = preferred_language_code(req.preferred_language);
  std::string access_mode = req.access_mode.value_or("current");
  // The job looks at files, so it runs through run_blocking. It owns the images and a copy of the
  // workspace path; req.images is not to be used after this.
  auto check_job = [images = std::move(req.images), workspace = session->workspace.path] {
    return readable_local_images(images, workspace);
  };
  std::vector<std::string> images = co_await run_blocking(std::move(check_job));
  Json input = build_user_input_items(req.text, images);
  // Tested after the image check, as a message without text whose images were all dropped has
  // nothing left to send.
  if (input.empty()) co_return err(std::string("empty user message"));

  auto resolution =
      resolve_effective_collaboration_mode(req.collaboration_mode, session->get_thread_collaboration_mode(req.thread_id));
  auto policy = build_turn_sandbox_policy(access_mode, session->workspace.path, req.custom_spec_root,
                                          resolution.effective_mode, req.mode_enforcement);
  Json params{
      {"threadId", req.thread_id},
      {"cwd", session->workspace.path},
      {"approvalPolicy", policy.approval_policy},
      {"sandboxPolicy", policy.sandbox_policy},
      {"model", req.model ? Json(*req.model) : Json(nullptr)},
      {"effort", req.effort ? Json(*req.effort) : Json(nullptr)},
      {"reasoning", build_turn_reasoning(req.effort)},
  };
  // A mode whose settings already name a model keeps it; otherwise the mode
  // needs one the app-server accepts, or the turn goes without a mode.
  auto mode_model = collaboration_model(req.model, session->get_thread_model(req.thread_id), req.configured_model);
  Json mode = build_collaboration_settings(req.collaboration_mode, resolution);
  mode = collaboration_reasoning_effort(std::move(mode), mode_model, req.effort);
  // Refers into mode, so it must be read before mode is moved into params below. A mode without
  // settings gives null here, which counts as having no model.
  const Json& mode_settings = mode["settings"];
  auto named = mode_settings.find("model");
  const bool mode_has_model = named != mode_settings.end() && named->is_string() &&
                              !trim_white_space(named->get_ref<const std::string&>()).empty();
  bool with_mode = session->collaboration_mode_supported && mode_has_model;
  // A turn sent without a mode gets the same intent as text. This has to happen before input is
  // moved into params.
  if (!with_mode) fallback_policy_instructions(input, resolution.effective_mode);
  params["input"] = std::move(input);
  if (with_mode) params["collaborationMode"] = std::move(mode);
  // Recorded before the request goes out, whatever its outcome, and so it is what the next
  // message's resolution finds for this thread.
  session->set_thread_collaboration_mode(req.thread_id, resolution.effective_mode);
  if (language) params["preferredLanguage"] = *language;

  auto limit = initial_turn_start_timeout();
  // Comes before begin_turn_start, so a failed resume can return at once with no turn start left
  // open.
  if (auto opened = co_await open_thread_taken_over(session, req.thread_id, limit); !opened)
    co_return std::move(opened).take_error();
  co_await session->begin_turn_start(req.thread_id, limit);
  session->track_pending_turn_start(req.thread_id, now_epoch_ms());
  // params is copied, not moved, as the retry and the resend without a mode both build on it.
  auto sent = co_await session->send_request("turn/start", params, limit);
  if (!sent) {
    std::string e = sent.error();
    // The failed start is closed first, because the retry opens starts of its own. If the retry
    // fails too, its last start is closed by the second call and the first error is the one
    // reported.
    co_await session->end_turn_start(req.thread_id, std::nullopt);
    if (is_thread_not_found_error(e)) {
      auto retried = co_await resume_thread_for_turn_retry(session, req.thread_id, params, limit);
      if (retried) co_return std::move(*retried);
      co_await session->end_turn_start(req.thread_id, std::nullopt);
    }
    if (e == "request timed out") {
      // Whole seconds for the message: the default of 120000 ms gives "FIRST_PACKET_TIMEOUT:120:"
      // and then the text.
      auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      co_return err("FIRST_PACKET_TIMEOUT:" + std::to_string(secs) +
                    ":Timed out waiting for initial response. Network, proxy, or upstream service load may be "
                    "causing delay. Please retry.");
    }
    co_return err(std::move(e));
  }
  Json reply = std::move(*sent);
  auto msg = error_message_of_response(reply);
  // The same recovery as above, for an app-server that answers with the error inside a reply. If
  // the retry gives an error, reply still holds the first answer and goes through the checks
  // below.
  if (msg && is_thread_not_found_error(*msg)) {
    session->record_turn_start_response(req.thread_id, now_epoch_ms());
    co_await session->end_turn_start(req.thread_id, std::nullopt);
    auto retried = co_await resume_thread_for_turn_retry(session, req.thread_id, params, limit);
    if (retried) reply = std::move(*retried);
  } else {
    session->record_turn_start_response(req.thread_id, now_epoch_ms());
  }
  // A refused turn will not run, so its start is closed here. An accepted one stays open and marks
  // the thread as loaded, which spares the next message the take-over resume.
  if (reply_has_top_error(reply))
    co_await session->end_turn_start(req.thread_id, std::nullopt);
  else
    session->note_thread_loaded(req.thread_id);
  if (!(with_mode && is_collaboration_capability_error(reply))) co_return reply;

  // The app-server does not take the mode: carry the policy in the text instead.
  session->collaboration_mode_supported = false;
  params.erase("collaborationMode");
  // The policy is not in the input yet: this point is reached only if with_mode was true, and then
  // the earlier call was skipped.
  if (params["input"].is_array()) fallback_policy_instructions(params["input"], resolution.effective_mode);
  session->track_pending_turn_start(req.thread_id, now_epoch_ms());
  auto again = co_await session->send_request("turn/start", std::move(params), kThreadRequestTimeout);
  if (!again) co_return std::move(again).take_error();
  session->record_turn_start_response(req.thread_id, now_epoch_ms());
  if (reply_has_top_error(*again)) co_await session->end_turn_start(req.thread_id, std::nullopt);
  co_return std::move(*again);
}

}  // namespace velto::appserver
