/*
 * Reads ids, methods, errors and token counts out of parsed app-server messages, and builds the
 * messages that report a runtime's end or the late outcome of a turn start. The readers pass
 * around pointers into the parsed value, with null for an absent member, and the builders write
 * most fields in both camelCase and snake_case. The turn table, the abandoned requests and the
 * compaction state belong to the caller, come in by reference and are changed in place without a
 * lock. When a runtime ends, the scope is gathered from those tables and joined with a reason, and
 * the event is built from both.
 */
#include "appserver/messages.hpp"

#include "common/text.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>

namespace velto::appserver {

namespace {

// The pointer leads into obj and holds only while obj lives unchanged. A non-object gives null
// instead of throwing, so lookups can be chained. A member whose value is JSON null is still
// found, so callers that fall back on a null pointer do not move on to the next spelling.
const Json* member_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* params_of(const Json& message) { return member_of(message, "params"); }

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

// A number, or a text that parses as a decimal floating-point number.
std::optional<double> readable_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  std::string t = trimmed(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The number must reach the end of the text: "12.5" is read, "12.5k" gives none.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// A key that is present but unreadable does not end the search: with {"inputTokens": "x",
// "input_tokens": 5} the result is 5. The id readers below differ, as there the first member
// present decides.
std::optional<double> first_number(const Json* obj, std::initializer_list<const char*> keys) {
  if (!obj) return std::nullopt;
  for (const char* k : keys) {
    if (auto d = readable_number(member_of(*obj, k))) return d;
  }
  return std::nullopt;
}

const std::string* text_of(const Json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

}  // namespace

uint64_t now_epoch_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 yields 0 rather than a huge value from the unsigned cast.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<uint64_t> extract_message_id(const Json& message) {
  const Json* id = member_of(message, "id");
  if (!id) return std::nullopt;
  // Unsigned comes first because an id above the int64_t range would not survive the signed read
  // below.
  if (id->is_number_unsigned()) return id->get<uint64_t>();
  if (id->is_number_integer()) {
    auto v = id->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (!id->is_string()) return std::nullopt;
  std::string_view s = id->get_ref<const std::string&>();
  // One plus sign is allowed: "+7" gives 7, while "+" alone is empty and "++7" fails at the second
  // sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, since unsigned arithmetic would wrap silently. With
    // v at 1844674407370955161, a next digit 5 just fits the 64-bit maximum and a 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Looks in params first, then in params.turn, and returns the text untrimmed. The first member
// present decides, even when it is not a string; params.thread.id is then still tried, as it
// serves whenever the earlier search gave no text.
std::optional<std::string> extract_thread_id(const Json& message) {
  const Json* p = params_of(message);
  if (!p || !p->is_object()) return std::nullopt;
  const Json* found = member_of(*p, "threadId");
  if (!found) found = member_of(*p, "thread_id");
  if (!found) {
    if (const Json* turn = member_of(*p, "turn")) {
      found = member_of(*turn, "threadId");
      if (!found) found = member_of(*turn, "thread_id");
    }
  }
  if (auto* t = text_of(found)) return *t;
  if (const Json* thread = member_of(*p, "thread")) {
    if (auto* t = text_of(member_of(*thread, "id"))) return *t;
  }
  return std::nullopt;
}

// Same search order as for the thread, but without a last resort: a turnId that is present and not
// a string gives none, even if turn_id or turn.id holds text.
std::optional<std::string> extract_turn_id(const Json& message) {
  const Json* p = params_of(message);
  if (!p) return std::nullopt;
  const Json* found = member_of(*p, "turnId");
  if (!found) found = member_of(*p, "turn_id");
  if (!found) {
    if (const Json* turn = member_of(*p, "turn")) found = member_of(*turn, "id");
  }
  if (auto* t = text_of(found)) return *t;
  return std::nullopt;
}

// Takes the params object itself, not the whole message, and unlike extract_thread_id trims the
// text and refuses a blank one.
std::optional<std::string> extract_request_thread_id(const Json& params) {
  const Json* found = member_of(params, "threadId");
  if (!found) found = member_of(params, "thread_id");
  auto* t = text_of(found);
  if (!t) return std::nullopt;
  std::string s = trimmed(*t);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> message_method(const Json& message) {
  if (auto* t = text_of(member_of(message, "method"))) return *t;
  return std::nullopt;
}

void prune_abandoned_requests(AbandonedRequests& table, uint64_t now_ms) {
  for (auto it = table.begin(); it != table.end();) {
    // An entry stamped later than now_ms, as after the clock was set back, gets age 0; a plain
    // subtraction would wrap and drop it at once.
    uint64_t age = now_ms > it->second.abandoned_at_ms ? now_ms - it->second.abandoned_at_ms : 0;
    // An entry exactly as old as the limit stays.
    if (age > kAbandonedRequestTtlMs) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and steps
      // forward only in the other branch.
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

// Keeps at most one turn per thread. A second start replaces the first, and an end removes the
// thread's entry without comparing turn ids. Messages without a method or thread id change
// nothing.
void apply_turn_lifecycle(ActiveTurns& active, const Json& message) {
  auto method = message_method(message);
  auto thread = extract_thread_id(message);
  if (!method || !thread) return;
  if (*method == "turn/started") {
    // An empty text marks a thread whose turn is running under an unknown id.
    // build_runtime_end_scope still counts that thread and the lease but lists no turn for it.
    active[*thread] = extract_turn_id(message).value_or("");
  } else if (*method == "turn/error" || *method == "turn/completed") {
    active.erase(*thread);
  }
}

// Example: active {a: "t1", b: ""} with listeners [c, a] and no abandoned requests gives threads
// a, b, c, the single turn (a, t1) and had_active_lease true.
RuntimeEndScope build_runtime_end_scope(const ActiveTurns& active, const AbandonedRequests& abandoned,
                                        const std::vector<std::string>& listener_thread_ids) {
  // The set merges threads named by several sources and gives the list a stable sorted order.
  std::set<std::string> threads;
  for (const auto& [thread, turn] : active) threads.insert(thread);
  for (const auto& t : listener_thread_ids) threads.insert(t);
  for (const auto& [id, req] : abandoned) {
    if (req.thread_id) threads.insert(*req.thread_id);
  }
  RuntimeEndScope scope;
  scope.affected_thread_ids.assign(threads.begin(), threads.end());
  for (const auto& [thread, turn] : active) {  // a std::map is already in thread order
    std::string t = trimmed(turn);
    if (!t.empty()) scope.affected_active_turns.emplace_back(thread, std::move(t));
  }
  // Taken from the filtered pairs, so the two lists match entry by entry.
  for (const auto& [thread, turn] : scope.affected_active_turns) scope.affected_turn_ids.push_back(turn);
  // Asks the table, not the filtered list: a turn without a known id still counts as a lease.
  scope.had_active_lease = !active.empty();
  return scope;
}

Json active_turns_to_json(const std::vector<std::pair<std::string, std::string>>& turns) {
  Json out = Json::array();
  for (const auto& [thread, turn] : turns) {
    out.push_back(Json{{"threadId", thread}, {"thread_id", thread}, {"turnId", turn}, {"turn_id", turn}});
  }
  return out;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a text; the last
// return serves values outside the enumeration. requested_stop_cause compares against some of
// these texts, so a changed spelling must be changed there too.
std::string_view shutdown_source_text(ShutdownSource s) {
  switch (s) {
    case ShutdownSource::user_manual_shutdown: return "user_manual_shutdown";
    case ShutdownSource::manual_release: return "manual_release";
    case ShutdownSource::internal_replacement: return "internal_replacement";
    case ShutdownSource::stale_reuse_cleanup: return "stale_reuse_cleanup";
    case ShutdownSource::settings_restart: return "settings_restart";
    case ShutdownSource::app_exit: return "app_exit";
    case ShutdownSource::idle_eviction: return "idle_eviction";
    case ShutdownSource::worktree_rename: return "worktree_rename";
    case ShutdownSource::thread_rewind: return "thread_rewind";
    case ShutdownSource::no_answer: return "no_answer";
  }
  return kNoShutdownSourceText;
}

// Sources not listed here, such as "app_exit" or "idle_eviction", read as a manual shutdown.
std::string_view requested_stop_cause(std::string_view source) {
  if (source == "worktree_rename") return "a restart for a worktree rename";
  if (source == "thread_rewind") return "a restart for a thread rewind";
  if (source == "settings_restart") return "a restart for a settings change";
  if (source == "no_answer") return "a restart because it stopped answering";
  return "manual shutdown";
}

namespace {
// Serves as both wording and marker: request_not_sent_error appends it and is_request_not_sent
// looks for it, so the two must go on sharing this constant.
constexpr std::string_view kRequestNotSentNote = "; the request was not sent to it.";
}  // namespace

// Follows the wording of manual_reason for the source no_answer, with the note in place of the
// closing full stop.
std::string request_not_sent_error() {
  std::string text = "[RUNTIME_ENDED] Managed runtime stopped after " +
                     std::string(requested_stop_cause("no_answer")) + " (source: no_answer)";
  return text + std::string(kRequestNotSentNote);
}

// Holds only while the note is the very end of the error; text added after it by a caller would
// hide it.
bool is_request_not_sent(std::string_view error) { return error.ends_with(kRequestNotSentNote); }

namespace {
// Every stop on request keeps the reason code "manual_shutdown" (the runtime
// ended because it was asked to, not by a fault); the message says who asked.
RuntimeEndReason manual_reason(const std::string& source, std::optional<int32_t> code,
                               std::optional<std::string> signal) {
  return RuntimeEndReason{"manual_shutdown",
                          "[RUNTIME_ENDED] Managed runtime stopped after " + std::string(requested_stop_cause(source)) +
                              " (source: " + source + ").",
                          code, std::move(signal)};
}
}  // namespace

// A requested stop outranks the exit details, so a process killed on request is not reported as a
// crash. Next comes the exit code, and only without one the signal.
RuntimeEndReason process_exit_reason(const std::optional<std::string>& source_text, std::optional<int32_t> code,
                                     std::optional<std::string> signal) {
  if (source_text) return manual_reason(*source_text, code, std::move(signal));
  if (code) {
    return RuntimeEndReason{
        "process_exit",
        "[RUNTIME_ENDED] Managed runtime process exited unexpectedly with code " + std::to_string(*code) + ".", code,
        std::nullopt};
  }
  // A signal death has no exit code: the message names the signal instead.
  std::string sig = signal.value_or("unknown signal");
  // The message uses the copy made above, so moving signal afterwards is harmless. With no signal
  // known the message says "unknown signal" while the field stays empty.
  return RuntimeEndReason{"process_exit",
                          "[RUNTIME_ENDED] Managed runtime process was ended unexpectedly by signal " + sig + ".",
                          std::nullopt, std::move(signal)};
}

// With a source given, this yields the same code and message as process_exit_reason, so a
// requested stop reads alike whether it is noticed by the closed output or by the exit; only the
// exit code and signal are left out.
RuntimeEndReason stdout_eof_reason(const std::optional<std::string>& source_text) {
  if (source_text) return manual_reason(*source_text, std::nullopt, std::nullopt);
  return RuntimeEndReason{
      "stdout_eof",
      "[RUNTIME_ENDED] Managed runtime stdout closed before the turn reached a terminal lifecycle event.",
      std::nullopt, std::nullopt};
}

RuntimeEndReason stdout_read_failed_reason(std::string_view error) {
  return RuntimeEndReason{"stdout_read_failed",
                          "[RUNTIME_ENDED] Managed runtime stdout reader failed: " + std::string(error), std::nullopt,
                          std::nullopt};
}

RuntimeEndReason process_wait_failed_reason(std::string_view error) {
  return RuntimeEndReason{"process_wait_failed",
                          "[RUNTIME_ENDED] Failed to read managed runtime process status: " + std::string(error),
                          std::nullopt, std::nullopt};
}

// Example: pid 42 started at 1000 gives "pid:42:startedAt:1000". The start time tells apart two
// processes that were given the same pid.
std::string runtime_generation_text(std::optional<uint32_t> pid, uint64_t started_at_ms) {
  return "pid:" + (pid ? std::to_string(*pid) : std::string("unknown")) + ":startedAt:" +
         std::to_string(started_at_ms);
}

Json build_runtime_ended_event(const RuntimeEndedReport& r) {
  Json p = Json::object();
  // Writes one value under both spellings, so the two cannot drift apart.
  auto twin = [&p](const char* camel, const char* snake, const Json& v) {
    p[camel] = v;
    p[snake] = v;
  };
  // An absent value becomes JSON null, so its keys are present in the event either way.
  auto opt = [](const auto& o) -> Json { return o ? Json(*o) : Json(nullptr); };
  twin("workspaceId", "workspace_id", r.workspace_id);
  twin("reasonCode", "reason_code", r.reason.reason_code);
  p["message"] = r.reason.message;
  twin("exitCode", "exit_code", opt(r.reason.exit_code));
  twin("exitSignal", "exit_signal", opt(r.reason.exit_signal));
  twin("shutdownSource", "shutdown_source", opt(r.shutdown_source));
  twin("runtimeGeneration", "runtime_generation", runtime_generation_text(r.process_id, r.started_at_ms));
  twin("runtimeProcessId", "runtime_process_id", opt(r.process_id));
  twin("runtimeStartedAtMs", "runtime_started_at_ms", r.started_at_ms);
  twin("affectedThreadIds", "affected_thread_ids", r.scope.affected_thread_ids);
  twin("affectedTurnIds", "affected_turn_ids", r.scope.affected_turn_ids);
  twin("affectedActiveTurns", "affected_active_turns", active_turns_to_json(r.scope.affected_active_turns));
  twin("pendingRequestCount", "pending_request_count", r.pending_request_count);
  twin("hadActiveLease", "had_active_lease", r.scope.had_active_lease);
  return Json{{"method", "runtime/ended"}, {"params", std::move(p)}};
}

Json build_runtime_ended_turn_error(const std::string& thread_id, const std::string& turn_id,
                                    const RuntimeEndReason& reason) {
  const std::string turn = trimmed(turn_id);
  // A blank turn id is sent as null under both keys, not as an empty text.
  const Json turn_value = turn.empty() ? Json(nullptr) : Json(turn);
  Json error{{"message", reason.message}, {"reasonCode", reason.reason_code}, {"reason_code", reason.reason_code}};
  return Json{{"method", "turn/error"},
              {"params",
               {{"threadId", thread_id},
                {"thread_id", thread_id},
                {"turnId", turn_value},
                {"turn_id", turn_value},
                {"error", std::move(error)},
                {"reasonCode", reason.reason_code},
                {"reason_code", reason.reason_code},
                {"runtimeEnded", true},
                {"runtime_ended", true},
                {"willRetry", false},
                {"will_retry", false}}}};
}

std::optional<std::string> reply_error_message(const Json& reply) {
  if (const Json* e = member_of(reply, "error")) {
    if (auto* t = text_of(member_of(*e, "message"))) return *t;
    if (auto* t = text_of(e)) return *t;
  }
  if (const Json* r = member_of(reply, "result")) {
    if (const Json* e = member_of(*r, "error")) {
      if (auto* t = text_of(member_of(*e, "message"))) return *t;
      if (auto* t = text_of(e)) return *t;
    }
  }
  return std::nullopt;
}

// Turns a late reply into the turn/started notification. The thread id must come from the turn
// object itself; without a non-blank one there is no event.
std::optional<Json> build_late_turn_started_event(const Json& reply) {
  const Json* turn = nullptr;
  if (const Json* r = member_of(reply, "result")) turn = member_of(*r, "turn");
  // Also reached when a result exists but has no turn in it.
  if (!turn) turn = member_of(reply, "turn");
  if (!turn) return std::nullopt;
  const Json* th = member_of(*turn, "threadId");
  if (!th) th = member_of(*turn, "thread_id");
  auto* ts = text_of(th);
  if (!ts) return std::nullopt;
  std::string thread = trimmed(*ts);
  if (thread.empty()) return std::nullopt;
  // A missing turn id stays an empty text here, and apply_turn_lifecycle would record the same
  // value for such an event.
  std::string turn_id;
  if (auto* t = text_of(member_of(*turn, "id"))) turn_id = *t;
  return Json{{"method", "turn/started"},
              {"params",
               {{"threadId", thread},
                {"thread_id", thread},
                {"turnId", turn_id},
                {"turn_id", turn_id},
                {"turn", *turn},
                {"lateResponse", true},
                {"late_response", true}}}};
}

// The thread comes from the remembered request, not from the reply. The turn ids are null, and the
// reply's error is brought into object form whatever its type.
std::optional<Json> build_turn_start_failed_event(const Json& reply, const AbandonedRequest& request) {
  if (!request.thread_id) return std::nullopt;
  std::string thread = trimmed(*request.thread_id);
  if (thread.empty()) return std::nullopt;
  const Json* raw = member_of(reply, "error");
  if (!raw) {
    if (const Json* r = member_of(reply, "result")) raw = member_of(*r, "error");
  }
  Json e;
  if (!raw) {
    e = Json{{"message", "Turn failed to start"}};
  } else if (raw->is_string()) {
    e = Json{{"message", *raw}};
  } else if (raw->is_object()) {
    // The whole object is copied, so further fields such as a code are kept; only a missing, blank
    // or non-text message is replaced.
    e = *raw;
    auto* m = text_of(member_of(e, "message"));
    if (!m || trim_white_space(*m).empty()) e["message"] = "Turn failed to start";
  } else {
    std::string text;
    // Other types are shown as their JSON text: an error of 42 gives the message "42".
    json::dump_compact_to(text, *raw);
    e = Json{{"message", text}};
  }
  // Adding keys relies on e being an object, which each branch above ensures.
  e["lateResponse"] = true;
  e["late_response"] = true;
  return Json{{"method", "turn/error"},
              {"params",
               {{"threadId", thread},
                {"thread_id", thread},
                {"turnId", nullptr},
                {"turn_id", nullptr},
                {"error", std::move(e)},
                {"willRetry", false},
                {"will_retry", false},
                {"lateResponse", true},
                {"late_response", true}}}};
}

// The first value says whether the usage is known, the second is the percentage, which may exceed
// 100. Example: 30000 input and 10000 cached tokens in a window of 200000 give 20. If neither
// count is readable, the result is still known, at 0.
std::pair<bool, double> context_usage_percent(const Json& message) {
  auto method = message_method(message);
  const Json* p = params_of(message);
  if (!method || !p) return {false, 0};
  std::optional<double> input, cached, window;
  if (*method == "thread/tokenUsage/updated") {
    const Json* usage = member_of(*p, "tokenUsage");
    if (!usage) usage = member_of(*p, "token_usage");
    const Json* last = usage ? member_of(*usage, "last") : nullptr;
    if (!last || !last->is_object()) return {false, 0};
    input = first_number(last, {"inputTokens", "input_tokens"});
    cached = first_number(last, {"cachedInputTokens", "cached_input_tokens", "cacheReadInputTokens",
                                 "cache_read_input_tokens"});
    // In this message the window stands beside "last", not inside it; the token_count form below
    // looks inside first and then one level up.
    window = first_number(usage, {"modelContextWindow", "model_context_window", "context_window"});
  } else if (*method == "token_count") {
    const Json* info = member_of(*p, "info");
    if (!info) return {false, 0};
    const Json* last = member_of(*info, "last_token_usage");
    if (!last) last = member_of(*info, "lastTokenUsage");
    if (!last || !last->is_object()) return {false, 0};
    input = first_number(last, {"input_tokens", "inputTokens"});
    cached = first_number(last, {"cached_input_tokens", "cache_read_input_tokens", "cachedInputTokens",
                                 "cacheReadInputTokens"});
    window = first_number(last, {"model_context_window", "modelContextWindow", "context_window"});
    if (!window) window = first_number(info, {"model_context_window", "modelContextWindow"});
  } else {
    return {false, 0};
  }
  double w = window.value_or(200000.0);
  // Written as a negation so that NaN is refused along with zero and negative windows.
  if (!(w > 0)) return {false, 0};
  return {true, (input.value_or(0) + cached.value_or(0)) / w * 100.0};
}

// The lifecycle state is updated before the early returns, so it stays right while compaction is
// disabled or the usage unknown. Messages must therefore be passed in even when no trigger is
// wanted. A true result has already recorded the dispatch, so the caller is expected to carry it
// out.
bool should_trigger_auto_compaction(AutoCompactionState& state, std::string_view method,
                                    std::pair<bool, double> usage, double threshold_percent, bool enabled,
                                    uint64_t now_ms) {
  if (method == "turn/started") {
    state.turn_active = true;
  } else if (method == "turn/error" || method == "turn/completed") {
    state.turn_active = false;
  } else if (method == "thread/compacted") {
    state.turn_active = false;
    state.in_flight = false;
  } else if (method == "thread/compactionFailed") {
    state.in_flight = false;
  }
  // Both limits apply: usage must be above 70 and reach the threshold. A threshold of 60 does not
  // fire at 65, and one of 80 fires at exactly 80. The negated comparison also refuses NaN.
  if (!enabled || !usage.first || !(usage.second > 70.0) || usage.second < threshold_percent) return false;
  uint64_t elapsed = now_ms > state.last_dispatch_at_ms ? now_ms - state.last_dispatch_at_ms : 0;
  if (state.in_flight) {
    // A compaction with no reported end blocks another for 120 seconds and is then given up. By
    // that time the 90 second gap below has passed too, so only a running turn still holds back
    // the next one.
    if (elapsed <= 120000) return false;
    state.in_flight = false;
  }
  if (state.turn_active) return false;
  // The gap counts from the last dispatch, so it also applies after a compaction that ended
  // quickly or failed.
  if (elapsed >= 90000) {
    state.in_flight = true;
    state.last_dispatch_at_ms = now_ms;
    return true;
  }
  return false;
}

// Decides by exclusion: an id with none of these prefixes counts as Codex. The match is
// case-sensitive and exact, so "claude:x" is refused but "claude-x" accepted.
bool is_codex_thread_id(std::string_view thread_id) {
  auto t = trim_white_space(thread_id);
  if (t.empty()) return false;
  for (std::string_view prefix : {"claude:", "claude-pending-", "gemini:", "gemini-pending-", "opencode:",
                                   "opencode-pending-"}) {
    // substr shortens itself to the text's length, so an id shorter than the prefix simply
    // compares unequal.
    if (t.substr(0, prefix.size()) == prefix) return false;
  }
  return true;
}

bool is_ignorable_stderr_line(std::string_view line) {
  auto t = trim_white_space(line);
  if (t.empty()) return true;
  std::string lower = ascii_lower(t);
  // All three fragments must occur, in whatever order. They are written in lower case because they
  // are compared with the lowered line.
  return lower.find("rmcp::transport::worker") != std::string::npos &&
         lower.find("transport channel closed") != std::string::npos &&
         lower.find("authrequired(") != std::string::npos;
}

// A missing, blank or "__disk__" provider shares the plain workspace key, so those requests meet
// in one runtime. Otherwise workspace "w" and provider " p1 " give "codex::w::p1".
std::string codex_runtime_key(const std::string& workspace_id, const std::optional<std::string>& provider_id) {
  if (!provider_id) return workspace_id;
  std::string p = trimmed(*provider_id);
  if (p.empty() || p == "__disk__") return workspace_id;
  return "codex::" + workspace_id + "::" + p;
}

// Three outcomes: both fields empty when no provider was asked for, the first set for the disk
// provider, the second holding the error text for others.
ProviderCheck provider_runtime_unavailable_error(const std::optional<std::string>& provider_id) {
  if (!provider_id) return {};
  std::string p = trimmed(*provider_id);
  if (p.empty()) return {};
  if (p == "__disk__") return {p, std::nullopt};
  return {std::nullopt, "Codex provider-scoped runtime is unavailable in daemon mode for provider " + p +
                            "; use desktop runtime or select disk .codex provider."};
}

// Returns the trimmed text when it has only ASCII letters, digits, "_" and "-" and does not start
// with "-": " a-b " gives "a-b", while "-a", "a b" and "a.b" give none.
std::optional<std::string> valid_identifier_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty() || t.front() == '-') return std::nullopt;
  for (unsigned char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return t;
}

}  // namespace velto::appserver
