/*
 * Decides which mode a turn runs in and writes that decision into the JSON object sent along with
 * the turn. The resolution step comes first: it reads the request, then the thread's mode, then
 * settles on "code", and carries the matching policy text with it. The settings builder merges
 * that result into the caller's object, and the effort step fills in model and effort where the
 * settings hold none. Both builders take their object by value and return it, so keys they do not
 * set pass through unchanged.
 */
#include "appserver/collaboration.hpp"

#include "appserver/plan_rules.hpp"
#include "common/text.hpp"

namespace velto::appserver {

namespace {

// The joined text of these lines is also what build_collaboration_settings searches for in
// existing instructions. After a change of wording, instructions that carry the former text no
// longer match and get the new text appended.
constexpr std::string_view kPlanPolicyLines[] = {
    "Execution policy (plan mode): work in planning-only style. You MAY inspect files and run read-only checks, "
    "but MUST NOT apply file edits or execute repository-mutating operations.",
    "Execution policy (plan mode): if a blocker appears (missing path/context, ambiguous scope, permission gap, or "
    "any prerequisite failure), you MUST immediately stop further work, call requestUserInput / askuserquestion "
    "with concrete options, and WAIT for user input before continuing. Do not silently continue with assumptions.",
    "Execution policy (plan mode): when you need extra user information (for example path, credentials, env value, "
    "target scope, preference, or any missing input), you MUST ask via requestUserInput / askuserquestion. "
    "Plain-text follow-up questions are NOT allowed.",
};
constexpr std::string_view kCodePolicyOfficial =
    "Execution policy (default mode): execute tasks autonomously by default, but requestUserInput / "
    "askuserquestion is allowed when critical information is missing.";
// Chosen under the same condition that sets request_user_input_blocked (strict profile and code
// mode), so the text and the flag have to change together.
constexpr std::string_view kCodePolicyStrict =
    "Execution policy (default mode): keep execution autonomous. Do not ask the user follow-up questions and avoid "
    "requestUserInput / askuserquestion interactions. If details are missing, make minimal reasonable assumptions, "
    "proceed, and report assumptions briefly.";

std::string collab_lower_trimmed(std::string_view text) { return ascii_lower(trim_white_space(text)); }

// A text setting that is kept when it already holds something.
void fill_collab_setting(Json& settings, const char* key, const std::optional<std::string>& turn_value) {
  // A blank or non-string value counts as missing. It is replaced only when the turn brings a
  // non-blank value; otherwise it stays as it was.
  auto it = settings.find(key);
  if (it != settings.end() && it->is_string() && !trim_white_space(it->get_ref<const std::string&>()).empty())
    return;
  if (!turn_value) return;
  std::string_view t = trim_white_space(*turn_value);
  if (!t.empty()) settings[key] = std::string(t);
}

}  // namespace

std::optional<std::string> parse_collaboration_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = collab_lower_trimmed(*text);
  if (t == "plan") return std::string("plan");
  // "default" is the name build_collaboration_settings writes for code mode, so an object it
  // produced reads back as the same mode.
  if (t == "code" || t == "default") return std::string("code");
  return std::nullopt;
}

CollaborationModeResolution resolve_effective_collaboration_mode(const std::optional<Json>& requested,
                                                                 const std::optional<std::string>& thread_mode) {
  CollaborationModeResolution r;
  // Read once and kept in the result, so that the policy text, the flag and the reported profile
  // all follow one value.
  r.strict_local = collaboration_profile_is_strict_local();
  std::optional<std::string> text;
  if (requested && requested->is_string()) {
    text = requested->get<std::string>();
  } else if (requested && requested->is_object()) {
    const Json* v = nullptr;
    // Presence decides here, not type: with {"mode": null, "id": "plan"} the id is not looked at,
    // and the request counts as naming no mode.
    if (requested->contains("mode"))
      v = &(*requested)["mode"];
    else if (requested->contains("id"))
      v = &(*requested)["id"];
    if (v && v->is_string()) text = v->get<std::string>();
  }
  if (text) {
    std::string t = collab_lower_trimmed(*text);
    // Unknown names are kept too, which lets the reason tell "invalid" from "missing". With " Foo
    // " requested on a "plan" thread, selected_mode is "foo", effective_mode is "plan" and the
    // reason is "invalid_mode_in_request_using_thread_state".
    if (!t.empty()) r.selected_mode = t;
  }
  // A recognised request wins over the thread, and only then does fallback_reason stay empty.
  if (auto m = parse_collaboration_mode(r.selected_mode)) {
    r.effective_mode = *m;
  } else if (auto tm = parse_collaboration_mode(thread_mode)) {
    r.effective_mode = *tm;
    r.fallback_reason = r.selected_mode ? "invalid_mode_in_request_using_thread_state"
                                        : "missing_mode_in_request_using_thread_state";
  } else {
    r.effective_mode = "code";
    r.fallback_reason =
        r.selected_mode ? "invalid_mode_in_request_default_code" : "missing_mode_in_request_default_code";
  }
  if (r.effective_mode == "plan") {
    for (auto line : kPlanPolicyLines) r.execution_policy.emplace_back(line);
  } else {
    r.execution_policy.emplace_back(r.strict_local ? kCodePolicyStrict : kCodePolicyOfficial);
  }
  r.request_user_input_blocked = r.strict_local && r.effective_mode == "code";
  return r;
}

Json build_collaboration_settings(std::optional<Json> requested, const CollaborationModeResolution& r) {
  Json base = requested && requested->is_object() ? std::move(*requested) : Json::object();
  Json settings = Json::object();
  // Worked on as a copy and put back at the end, so the caller's other settings survive; a
  // "settings" that is not an object is replaced.
  if (auto it = base.find("settings"); it != base.end() && it->is_object()) settings = *it;
  std::optional<std::string> existing;
  if (auto it = settings.find("developer_instructions"); it != settings.end() && it->is_string()) {
    std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    if (!t.empty()) existing = std::string(t);
  }
  std::string policy;
  for (size_t i = 0; i < r.execution_policy.size(); ++i) {
    if (i) policy += '\n';
    policy += r.execution_policy[i];
  }
  std::string merged;
  // Building again from an object that already carries this policy must not add it twice, so the
  // text is appended only when absent. The caller's own instructions stay in front.
  if (existing && existing->find(policy) != std::string::npos)
    merged = *existing;
  else if (existing)
    merged = *existing + "\n\n" + policy;
  else
    merged = policy;
  settings["developer_instructions"] = merged;
  settings["_tovix_runtime"] = Json{
      {"selected_mode", r.selected_mode ? *r.selected_mode : "missing"},
      {"effective_mode", r.effective_mode},
      {"collaboration_profile", r.strict_local ? "strict-local" : "official-compatible"},
      {"policy_version", r.policy_version},
      {"fallback_reason", r.fallback_reason ? Json(*r.fallback_reason) : Json(nullptr)},
      {"request_user_input_policy", r.request_user_input_blocked ? "block" : "allow"},
  };
  // The sent name for code is "default", while "effectiveMode" keeps "code".
  base["mode"] = r.effective_mode == "plan" ? "plan" : "default";
  base["selectedMode"] = r.selected_mode ? *r.selected_mode : "missing";
  base["effectiveMode"] = r.effective_mode;
  base["policyVersion"] = r.policy_version;
  // Written as null when there is no reason, so the key is present either way.
  base["fallbackReason"] = r.fallback_reason ? Json(*r.fallback_reason) : Json(nullptr);
  base["settings"] = std::move(settings);
  return base;
}

Json collaboration_reasoning_effort(Json value, const std::optional<std::string>& model,
                                    const std::optional<std::string>& effort) {
  Json base = value.is_object() ? std::move(value) : Json::object();
  Json settings = Json::object();
  if (auto it = base.find("settings"); it != base.end() && it->is_object()) settings = *it;
  // Values already in the settings take precedence over the turn's; with neither, the key is not
  // added.
  fill_collab_setting(settings, "model", model);
  fill_collab_setting(settings, "reasoning_effort", effort);
  base["settings"] = std::move(settings);
  return base;
}

}  // namespace velto::appserver
