// Raw engine events: passed on under "<engine>/raw", except two kinds of
// Claude event that become notices the client understands: a permission denial
// of an interactive tool ("collaboration/modeBlocked") and the phases of
// context compaction ("thread/compacting", "thread/compacted",
// "thread/compactionFailed").

#include "engine/event_notification.hpp"

#include "common/text.hpp"

#include <initializer_list>

namespace velto::engine {

namespace {

constexpr std::string_view kRawDefaultReason = "Claude denied the interactive tool before GUI approval could start.";
constexpr std::string_view kRawDefaultSuggestion =
    "Use Plan mode for this Claude workflow until the approval bridge is implemented.";
constexpr std::string_view kRawCompactionFailedReason = "Automatic context compaction failed";

// The value of the first of `keys` present in `params` (an object); null
// pointer when none is (or `params` is not an object).
const Json* raw_first_present(const Json& params, std::initializer_list<std::string_view> keys) {
  if (!params.is_object()) return nullptr;
  for (auto k : keys) {
    auto it = params.find(std::string(k));
    if (it != params.end()) return &*it;
  }
  return nullptr;
}

// The first present key's value when it is a string, else `fallback`.
std::string raw_string_or(const Json& params, std::initializer_list<std::string_view> keys,
                          std::string_view fallback) {
  const Json* v = raw_first_present(params, keys);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

// A value as text: a string's contents, an array's or object's compact JSON;
// nothing for null, booleans and numbers.
std::optional<std::string> raw_value_text(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array() || v->is_object()) return v->dump(-1, ' ', false, Json::error_handler_t::replace);
  return std::nullopt;
}

// Needs both the source, compared without regard to case, and one of three exact method names. A
// denial of any other method is not turned into a modeBlocked notice.
bool raw_is_permission_denial(const Json& params) {
  if (!params.is_object()) return false;
  auto src = params.find("source");
  if (src == params.end() || !src->is_string() ||
      !equals_ascii_ignore_case(src->get_ref<const std::string&>(), "claude_permission_denied"))
    return false;
  // The first spelling present decides: if blockedMethod is there but is not a string,
  // blocked_method is not consulted.
  const Json* m = raw_first_present(params, {"blockedMethod", "blocked_method"});
  if (!m || !m->is_string()) return false;
  const auto& s = m->get_ref<const std::string&>();
  return s == "item/tool/requestUserInput" || s == "item/commandExecution/requestApproval" ||
         s == "item/fileChange/requestApproval";
}

// Call this only after raw_is_permission_denial has accepted the same params: the blocked method
// is read without a check for null or type. The other fields are optional and have fallbacks.
Json raw_mode_blocked(const Json& params, const std::string& thread_id, const std::string& item_id) {
  std::string blocked = raw_first_present(params, {"blockedMethod", "blocked_method"})->get<std::string>();
  std::string mode = raw_string_or(params, {"effectiveMode", "effective_mode"}, "code");
  std::string reason_code = raw_string_or(params, {"reasonCode", "reason_code"}, "claude_permission_denied");
  // The order of the keys is their priority. An object or array given as the reason is passed on
  // as its JSON text, while a number, boolean or null leads to the default reason below.
  auto reason = raw_value_text(raw_first_present(params, {"reason", "message", "rawError", "raw_error"}));
  std::string suggestion = raw_string_or(params, {"suggestion"}, kRawDefaultSuggestion);
  const Json* req = raw_first_present(params, {"requestId", "request_id"});
  // A request id keeps its JSON type, so the number 7 stays a number. The item id stands in only
  // when neither key is present.
  Json request_id = req ? *req : Json(item_id);

  Json p = Json::object();
  // Each field with a two-word name is written in camelCase and snake_case with the same value; a
  // change to one spelling has to be made to the other as well.
  p["threadId"] = thread_id;
  p["thread_id"] = thread_id;
  p["blockedMethod"] = blocked;
  p["blocked_method"] = blocked;
  p["effectiveMode"] = mode;
  p["effective_mode"] = mode;
  p["reasonCode"] = reason_code;
  p["reason_code"] = reason_code;
  p["reason"] = reason ? *reason : std::string(kRawDefaultReason);
  p["suggestion"] = suggestion;
  p["requestId"] = request_id;
  p["request_id"] = request_id;
  return Json{{"method", "collaboration/modeBlocked"}, {"params", std::move(p)}};
}

enum class CompactionPhase { Compacting, Compacted, Failed };

// Goes through the keys in this order and returns at the first value that names a phase. A string
// that names none does not end the search: with event "status" and status "compacting", the first
// is passed over and the second gives Compacting.
std::optional<CompactionPhase> raw_compaction_phase(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  for (std::string_view key : {"subtype", "subType", "event", "event_type", "eventType", "name", "kind", "status",
                               "phase", "state", "type"}) {
    auto it = params.find(std::string(key));
    if (it == params.end() || !it->is_string()) continue;
    // Brings spellings together before the search: " Compact-Boundary " becomes
    // "compact_boundary". The words are then looked for anywhere in the text, so "context
    // compacted" matches too.
    std::string n = ascii_lower(trim_white_space(it->get_ref<const std::string&>()));
    for (auto& ch : n)
      if (ch == ' ' || ch == '-') ch = '_';
    auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
    // Failure is tested first, so a text that names it beside another phase, such as "Compacted,
    // compaction failed", counts as Failed. The form without a separator catches "compactFailure"
    // after lower-casing.
    if (has("compaction_failed") || has("compact_failed") || has("compactfailure")) return CompactionPhase::Failed;
    if (has("compact_boundary") || has("compacted")) return CompactionPhase::Compacted;
    if (has("compacting")) return CompactionPhase::Compacting;
  }
  return std::nullopt;
}

// The phase decides both the method and which fields are read from params. Only threadId is common
// to the three notices, and here it is written in camelCase alone.
Json raw_phase_notice(CompactionPhase phase, const Json& params, const std::string& thread_id,
                      const std::string& item_id) {
  Json p = Json::object();
  p["threadId"] = thread_id;
  switch (phase) {
    case CompactionPhase::Compacting: {
      // The percentages are copied as they come, whatever their JSON type, and an absent one is
      // left out instead of being set to null.
      if (auto* v = raw_first_present(params, {"usagePercent", "usage_percent"})) p["usagePercent"] = *v;
      if (auto* v = raw_first_present(params, {"thresholdPercent", "threshold_percent"})) p["thresholdPercent"] = *v;
      if (auto* v = raw_first_present(params, {"targetPercent", "target_percent"})) p["targetPercent"] = *v;
      return Json{{"method", "thread/compacting"}, {"params", std::move(p)}};
    }
    case CompactionPhase::Compacted: {
      const Json* t = raw_first_present(params, {"turnId", "turn_id", "requestId", "request_id"});
      // Only a non-blank string is accepted, so turnId is a string in every notice of this kind: a
      // turnId of 12 or "  " is replaced by the item id.
      bool usable = t && t->is_string() && !trim_white_space(t->get_ref<const std::string&>()).empty();
      p["turnId"] = usable ? *t : Json(item_id);
      return Json{{"method", "thread/compacted"}, {"params", std::move(p)}};
    }
    case CompactionPhase::Failed: {
      auto reason = raw_value_text(raw_first_present(params, {"reason", "message", "error"}));
      p["reason"] = reason ? *reason : std::string(kRawCompactionFailedReason);
      return Json{{"method", "thread/compactionFailed"}, {"params", std::move(p)}};
    }
  }
  // Each phase returns inside the switch; this line gives the function a value on the remaining
  // path.
  return nullptr;
}

}  // namespace

// The denial test comes before the compaction test, so a Claude event that matches both becomes a
// modeBlocked notice. Claude events that match neither, and the events of other engines, keep
// their params under the raw method.
Json raw_event_to_notification(const RawEngineEvent& event, const std::string& thread_id, const std::string& item_id,
                               const std::optional<std::string>& turn_id) {
  if (event.engine == EngineType::Claude) {
    if (raw_is_permission_denial(event.params)) return raw_mode_blocked(event.params, thread_id, item_id);
    if (auto phase = raw_compaction_phase(event.params))
      return raw_phase_notice(*phase, event.params, thread_id, item_id);
  }
  // The event is const, so the ids below are added to a copy.
  Json params = event.params;
  // A notice of the daemon's own about the turn (an attached image it left
  // out) names the turn, as every other message of a turn does.
  if (params.is_object() && params.contains("type") && params["type"] == "image_skipped") {
    params["threadId"] = thread_id;
    // The key is written even when no turn is known, then as null.
    params["turnId"] = turn_id ? Json(*turn_id) : Json(nullptr);
  }
  return Json{{"method", std::string(engine_type_name(event.engine)) + "/raw"}, {"params", std::move(params)}};
}

}  // namespace velto::engine
