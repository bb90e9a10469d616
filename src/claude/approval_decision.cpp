#include "claude/approval_decision.hpp"

#include "claude/approval.hpp"
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "common/text.hpp"

#include <algorithm>

namespace velto::claude {

namespace {

// The text of a rule's parentheses: `claude` reads a backslash as taking the
// next character, so parentheses inside a command do not end the rule.
std::string ad_rule_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '(' || c == ')') out += '\\';
    out += c;
  }
  return out;
}

std::string ad_request_key(const nlohmann::json& request_id) {
  if (request_id.is_number()) return request_id.dump();
  if (request_id.is_string()) return std::string(trim_white_space(request_id.get_ref<const std::string&>()));
  return std::string();
}

// What the call was, for the resume message: its command or its path.
std::string ad_call_text(std::string_view tool_name, const std::optional<nlohmann::json>& input) {
  if (input) {
    if (auto cmd = extract_command_text(*input)) return *cmd;
    for (const char* key : {"file_path", "notebook_path", "path"})
      if (auto it = input->find(key); it != input->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(tool_name);
}

}  // namespace

std::optional<ClaudeApprovalDecision> read_claude_approval_decision(const nlohmann::json& result) {
  const nlohmann::json* d = &result;
  if (result.is_object()) {
    auto it = result.find("decision");
    if (it == result.end()) return std::nullopt;
    d = &*it;
  }
  if (!d->is_string()) return std::nullopt;
  const std::string& t = d->get_ref<const std::string&>();
  if (t == "accept" || t == "approved") return ClaudeApprovalDecision::Accept;
  if (t == "acceptForSession" || t == "approved_for_session") return ClaudeApprovalDecision::AcceptForSession;
  if (t == "decline" || t == "denied" || t == "cancel" || t == "abort") return ClaudeApprovalDecision::Decline;
  return std::nullopt;
}

std::optional<std::string> exact_tool_rule(std::string_view tool_name, const nlohmann::json& input) {
  std::string tool(trim_white_space(tool_name));
  if (tool.empty()) return std::nullopt;
  if (classify_approval_tool(tool) == ApprovalToolClass::CommandExecution) {
    auto cmd = extract_command_text(input);
    if (!cmd || trim_white_space(*cmd).empty()) return std::nullopt;
    return "Bash(" + ad_rule_content(*cmd) + ")";
  }
  for (const char* key : {"file_path", "notebook_path"}) {
    auto it = input.is_object() ? input.find(key) : input.end();
    if (it == input.end() || !it->is_string()) continue;
    const std::string& path = it->get_ref<const std::string&>();
    // An absolute path, written as the rules write one ("//" + the path
    // without its leading "/"); glob characters would widen the rule.
    if (path.size() < 2 || path.front() != '/' || path.find_first_of("*?[]{}") != std::string::npos)
      return std::nullopt;
    return tool + "(/" + ad_rule_content(path) + ")";
  }
  return std::nullopt;
}

std::string command_prefix_rule(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return "Bash(" + ad_rule_content(joined) + ":*)";
}

std::optional<std::string> claude_approval_turn(ClaudeSession& s, const nlohmann::json& request_id) {
  const std::string key = ad_request_key(request_id);
  if (key.empty()) return std::nullopt;
  auto it = s.tables.pending_file_approvals.find(key);
  if (it == s.tables.pending_file_approvals.end()) return std::nullopt;
  return it->second;
}

void remember_claude_tool_rule(ClaudeSession& s, std::string rule) {
  auto& rules = s.tables.remembered_tool_rules;
  if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
}

void deliver_claude_approval(ClaudeSession& s, const std::string& turn_id, const nlohmann::json& request_id,
                             ClaudeApprovalDecision decision) {
  const std::string key = ad_request_key(request_id);
  std::string tool = lookup_tool_name(s, key).value_or("tool");
  std::optional<nlohmann::json> input;
  if (auto it = s.tables.tool_inputs.find(key); it != s.tables.tool_inputs.end()) input = it->second;
  const std::string call = ad_call_text(tool, input);
  std::string text;
  if (decision == ClaudeApprovalDecision::Decline) {
    text = "The user declined your " + tool + " call (" + call +
           "). Do not run it again; go on without it, or ask the user what to do instead.";
  } else {
    text = "The user approved your " + tool + " call (" + call +
           "). Run exactly that call again now; it is allowed this time.";
    if (auto rule = exact_tool_rule(tool, input.value_or(nlohmann::json()))) {
      s.tables.approval_grants[turn_id].push_back(*rule);
      if (decision == ClaudeApprovalDecision::AcceptForSession) remember_claude_tool_rule(s, *rule);
    }
  }
  resolve_claude_approval(s, turn_id, std::move(text));
}

}  // namespace velto::claude
