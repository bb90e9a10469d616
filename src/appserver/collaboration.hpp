#pragma once
// Collaboration modes of a Codex turn: which mode ("plan" or "code") a turn
// runs in and why, and the `collaborationMode` object sent with "turn/start".
// Pure functions of their arguments and the profile variable.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velto::appserver {

using Json = nlohmann::json;

inline constexpr std::string_view kCollaborationPolicyVersion = "velto-collaboration-policy/v1";

struct CollaborationModeResolution {
  std::string effective_mode;  // "plan" or "code"
  std::vector<std::string> execution_policy;
  std::optional<std::string> selected_mode;
  std::optional<std::string> fallback_reason;
  std::string policy_version{kCollaborationPolicyVersion};
  bool strict_local = false;
  bool request_user_input_blocked = false;
};

// "plan", "code" (also for "default"), any case and surrounding blanks; else none.
std::optional<std::string> parse_collaboration_mode(const std::optional<std::string>& text);

CollaborationModeResolution resolve_effective_collaboration_mode(const std::optional<Json>& requested,
                                                                 const std::optional<std::string>& thread_mode);
Json build_collaboration_settings(std::optional<Json> requested, const CollaborationModeResolution& resolution);
Json collaboration_reasoning_effort(Json value, const std::optional<std::string>& model,
                                    const std::optional<std::string>& effort);

}  // namespace velto::appserver
