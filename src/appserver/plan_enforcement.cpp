/*
 * Tracks what each agent turn has done and decides when to replace a message, question the user or
 * hold messages back. The shared state is session.plan_states, one entry per thread, which
 * observe_plan_turn_activity fills and the deciding functions read and flag. A message has to be
 * observed before enforce_plan_blocker sees it, since the checks there read the buffered text.
 * That call has to precede prompt_plan_apply, because whichever asks first sets
 * user_input_requested and silences the other. clear_thread_turn_entry belongs last, as it erases
 * what the others consult at a turn's end.
 */
#include "appserver/plan_enforcement.hpp"

#include "appserver/plan_rules.hpp"

namespace velto::appserver {

namespace {

// The limit counts bytes and only triggers trimming, while the amount kept counts characters. A
// buffer of 3000 three-byte characters has 9000 bytes, so trimming runs, yet all of it stays.
constexpr size_t kPlanBufferLimitBytes = 8000;
constexpr size_t kPlanBufferKeepChars = 4000;

// Has to name the same methods as extract_delta_text; one added to only one of the two lists would
// never reach the buffer.
bool is_delta_method(const std::string& m) {
  return m == "item/reasoning/delta" || m == "item/agentMessage/delta" || m == "item/reasoning/textDelta" ||
         m == "item/reasoning/summaryTextDelta";
}

// Keeps the last `keep` characters of a UTF-8 text when it holds more.
void keep_last_chars(std::string& text, size_t keep) {
  size_t chars = 0;
  size_t i = text.size();
  // Walks back from the end and counts only bytes that start a character, skipping continuation
  // bytes (10xxxxxx), so the cut falls between characters.
  while (i > 0) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (++chars == keep) {
        text.erase(0, i);
        return;
      }
    }
  }
}

// Returns a copy, or defaults for an unknown thread without adding an entry. The copy lets
// enforce_plan_blocker keep using the state after its co_await.
PlanTurnState read_plan_state(const AppServerSession& s, const std::string& thread) {
  auto it = s.plan_states.find(thread);
  return it == s.plan_states.end() ? PlanTurnState{} : it->second;
}

// The first id found stays for the turn; a turn whose start carried none can still gain one from a
// later message.
void fill_turn_id(PlanTurnState& st, const Json& message) {
  if (!st.turn_id) st.turn_id = extract_plan_turn_id(message);
}

std::string next_synthetic_id(AppServerSession& s, const char* prefix, const std::string& thread) {
  std::string id = prefix + std::to_string(s.next_synthetic_request_id.fetch_add(1));
  s.synthetic_requests[id] = thread;
  return id;
}

}  // namespace

awaitable<std::optional<Json>> auto_respond_blocked_user_input(AppServerSession& session, const Json& message) {
  auto method = message_method(message);
  if (!method || *method != "item/tool/requestUserInput") co_return std::nullopt;
  auto thread = extract_thread_id(message);
  if (!thread) co_return std::nullopt;
  auto mode = session.get_thread_collaboration_mode(*thread);
  bool blocked = collaboration_profile_is_strict_local() && session.mode_enforcement_enabled && mode == "code";
  if (!blocked) co_return std::nullopt;
  std::optional<Json> id;
  // The id is copied as it stands, number or text, because the answer must carry the same value.
  // The contains test is needed: operator[] on a const Json requires the key to exist.
  if (message.contains("id")) id = message["id"];
  if (id) {
    // A failed answer leaves the agent waiting; the question is replaced all the same.
    Json answer = Json::object();
    answer["id"] = *id;
    answer["result"] = Json{{"answers", Json::object()}};
    (void)co_await session.write_app_server_line(std::move(answer));
  }
  co_return build_mode_blocked_event(*thread, *method, "code", "request_user_input_blocked_in_default_mode",
                                     "requestUserInput is blocked while effective_mode=code",
                                     "Switch to Plan mode and resend the prompt when user input is needed.",
                                     id ? std::optional<Json>(*id) : std::optional<Json>(Json(nullptr)));
}

std::optional<Json> block_plan_mode_write(AppServerSession& session, const Json& message) {
  if (!session.mode_enforcement_enabled || !collaboration_profile_is_strict_local()) return std::nullopt;
  auto thread = extract_thread_id(message);
  if (!thread) return std::nullopt;
  if (session.get_thread_collaboration_mode(*thread) != "plan") return std::nullopt;
  auto blocked = classify_plan_write_request(message);
  if (!blocked) return std::nullopt;
  // Makes withhold_after_plan_block hold back the turn's later items, until the next turn/started
  // replaces the state or the turn's end erases it.
  session.plan_states[*thread].turn_blocked = true;
  return build_mode_blocked_event(*thread, *blocked, "plan", "plan_readonly_violation",
                                  "This operation is blocked while effective_mode=plan.",
                                  "Switch to Default mode and retry the write operation.", std::nullopt);
}

void observe_plan_turn_activity(AppServerSession& session, const Json& message) {
  if (!collaboration_profile_is_strict_local()) return;
  auto thread = extract_thread_id(message);
  auto method = message_method(message);
  if (!thread || !method) return;
  const std::string& m = *method;
  if (m == "turn/started") {
    PlanTurnState fresh;
    fresh.turn_id = extract_plan_turn_id(message);
    session.plan_states[*thread] = std::move(fresh);
  } else if (m == "turn/error" || m == "turn/completed") {
    fill_turn_id(session.plan_states[*thread], message);
  } else if (m == "item/started" || m == "item/updated" || m == "item/completed") {
    auto p = message.find("params");
    if (p == message.end() || !p->is_object() || !p->contains("item")) return;
    const Json& item = (*p)["item"];
    auto& st = session.plan_states[*thread];
    fill_turn_id(st, message);
    if (classify_plan_tool_kind(item)) {
      st.has_tool_activity = true;
      if (is_failed_tool_result(item)) st.has_failed_tool_activity = true;
    }
  } else if (m == "turn/plan/updated" || m == "turn/planUpdated") {
    auto& st = session.plan_states[*thread];
    fill_turn_id(st, message);
    st.plan_update_seen = true;
    // Reset first, so an update without a plan array counts as zero steps instead of keeping an
    // earlier count.
    st.last_plan_step_count = 0;
    auto p = message.find("params");
    if (p != message.end() && p->is_object()) {
      auto plan = p->find("plan");
      if (plan != p->end() && plan->is_array()) st.last_plan_step_count = plan->size();
    }
  } else if (m == "item/tool/requestUserInput") {
    auto& st = session.plan_states[*thread];
    fill_turn_id(st, message);
    st.user_input_requested = true;
  } else if (is_delta_method(m)) {
    auto text = extract_delta_text(message);
    if (!text) return;
    auto& buf = session.plan_states[*thread].buffered_text;
    buf += *text;
    if (buf.size() > kPlanBufferLimitBytes) keep_last_chars(buf, kPlanBufferKeepChars);
  }
}

awaitable<std::optional<Json>> enforce_plan_blocker(AppServerSession& session, const Json& message) {
  if (!collaboration_profile_is_strict_local()) co_return std::nullopt;
  auto thread = extract_thread_id(message);
  if (!thread) co_return std::nullopt;
  bool planning = session.get_thread_collaboration_mode(*thread) == "plan";
  // A plan update in this turn counts as planning even when the thread's mode is not plan.
  if (!planning) {
    auto it = session.plan_states.find(*thread);
    planning = it != session.plan_states.end() && it->second.plan_update_seen;
  }
  if (!planning) co_return std::nullopt;
  auto method = message_method(message);
  if (!method) co_return std::nullopt;
  std::optional<std::string> blocker;
  if (*method == "turn/completed") {
    blocker = detect_plan_blocker(message);
    if (!blocker) {
      PlanTurnState st = read_plan_state(session, *thread);
      // Runs when the message itself shows no blocker: first the streamed text is tested, then
      // whether tools ran without yielding plan steps or deliverables. One failed command and an
      // empty plan thus give kBlockerProbeFailedCheck, not kBlockerProbeNoPlan.
      blocker = detect_plain_text_question(st.buffered_text);
      if (!blocker && st.last_plan_step_count == 0 && !mentions_plan_deliverables(st.buffered_text) &&
          st.has_tool_activity) {
        blocker = std::string(st.has_failed_tool_activity ? kBlockerProbeFailedCheck : kBlockerProbeNoPlan);
      }
    }
  } else if (is_delta_method(*method)) {
    // Tests the whole buffer because a phrase can arrive split over several deltas. The broader
    // question test waits for turn/completed.
    if (contains_blocker_phrase(read_plan_state(session, *thread).buffered_text)) {
      blocker = std::string(kBlockerPhrase);
    }
  } else {
    blocker = detect_plan_blocker(message);
  }
  if (!blocker) co_return std::nullopt;
  PlanTurnState st = read_plan_state(session, *thread);
  if (st.user_input_requested) co_return std::nullopt;
  // Both flags are set before the co_await below, so a message handled during the suspension finds
  // the question already asked. The reference is not used after that point, when the entry may be
  // gone.
  auto& live = session.plan_states[*thread];
  live.user_input_requested = true;
  live.turn_blocked = true;
  std::string request_id = next_synthetic_id(session, "velto-plan-blocker:", *thread);
  if (st.turn_id) {
    // A failed interrupt is not fatal: the question still goes out.
    Json params = Json::object();
    params["threadId"] = *thread;
    params["turnId"] = *st.turn_id;
    (void)co_await session.send_app_server_message("turn/interrupt", std::move(params));
  }
  co_return build_plan_blocker_request(*thread, st.turn_id, request_id, *blocker);
}

std::optional<Json> prompt_plan_apply(AppServerSession& session, const Json& message) {
  auto method = message_method(message);
  if (!method || *method != "turn/completed") return std::nullopt;
  if (!collaboration_profile_is_strict_local()) return std::nullopt;
  auto thread = extract_thread_id(message);
  if (!thread) return std::nullopt;
  if (session.get_thread_collaboration_mode(*thread) != "plan") return std::nullopt;
  PlanTurnState st = read_plan_state(session, *thread);
  // Plan mode alone is not enough: the turn must have sent a plan update and have no question
  // raised yet.
  if (st.user_input_requested || !st.plan_update_seen) return std::nullopt;
  session.plan_states[*thread].user_input_requested = true;
  std::string request_id = next_synthetic_id(session, "velto-plan-apply:", *thread);
  return build_plan_apply_request(*thread, st.turn_id, request_id);
}

bool withhold_after_plan_block(AppServerSession& session, const Json& message) {
  if (!collaboration_profile_is_strict_local()) return false;
  auto thread = extract_thread_id(message);
  auto method = message_method(message);
  if (!thread || !method) return false;
  if (!read_plan_state(session, *thread).turn_blocked) return false;
  const std::string& m = *method;
  if (m == "turn/error") return true;
  // Must stay ahead of the prefix test, since the question to the user also starts with item/ and
  // would be withheld with the other items.
  if (m == "turn/completed" || m == "item/tool/requestUserInput") return false;
  if (m.rfind("item/", 0) == 0) return true;
  return m == "turn/planUpdated" || m == "turn/plan/updated" || m == "processing/heartbeat";
}

void clear_thread_turn_entry(AppServerSession& session, const std::optional<std::string>& thread_id,
                             const std::optional<std::string>& method) {
  if (!thread_id || !method) return;
  if (*method == "turn/error" || *method == "turn/completed") session.plan_states.erase(*thread_id);
}

}  // namespace velto::appserver
