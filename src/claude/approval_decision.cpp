#include "claude/approval_decision.hpp"

#include "claude/approval.hpp"
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "claude_history/entry_class.hpp"
#include "common/text.hpp"

#include <filesystem>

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
    // `claude` lets a write through for an "Edit" rule of its path, whatever
    // the file tool (a "Write" rule is not honoured), inside the workspace or
    // outside it.
    return "Edit(/" + ad_rule_content(path) + ")";
  }
  return std::nullopt;
}

std::vector<std::string> outside_command_folders(std::string_view command, const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto words = split_shell_words(command);
  if (!words || words->size() < 2) return out;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  auto inside = [&](const fs::path& p) {
    auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (w.empty() || w.front() == '-') continue;
    fs::path p = fs::path(w).is_absolute() ? fs::path(w) : root / w;
    p = fs::weakly_canonical(p, ec);
    if (ec || inside(p)) continue;
    // The nearest folder that holds the path (the path, and folders a
    // command makes, may not exist yet); never the root.
    fs::path folder = p.parent_path();
    while (!folder.empty() && folder != folder.root_path() && !fs::is_directory(folder, ec)) folder = folder.parent_path();
    if (folder.empty() || folder == folder.root_path()) continue;
    if (std::find(out.begin(), out.end(), folder.string()) == out.end()) out.push_back(folder.string());
  }
  return out;
}

engine::ClaudeGrants grants_for_call(const ClaudeSession& s, std::string_view tool_name,
                                     const nlohmann::json& input) {
  engine::ClaudeGrants g;
  if (auto rule = exact_tool_rule(tool_name, input)) g.rules.push_back(*rule);
  // A shell call on a path outside the workspace runs only when that path's
  // folder is one of the session's working folders: no rule lets it.
  if (classify_approval_tool(tool_name) == ApprovalToolClass::CommandExecution)
    if (auto cmd = extract_command_text(input)) g.dirs = outside_command_folders(*cmd, s.workspace_path);
  return g;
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

bool claude_approval_answered(ClaudeSession& s, const nlohmann::json& request_id) {
  const std::string key = ad_request_key(request_id);
  return !key.empty() && s.tables.answered_approvals.count(key) > 0;
}

void deliver_claude_approval(ClaudeSession& s, const std::string& turn_id, const nlohmann::json& request_id,
                             ClaudeApprovalDecision decision) {
  const std::string key = ad_request_key(request_id);
  std::string tool = lookup_tool_name(s, key).value_or("tool");
  std::optional<nlohmann::json> input;
  if (auto it = s.tables.tool_inputs.find(key); it != s.tables.tool_inputs.end()) input = it->second;
  const std::string call = ad_call_text(tool, input);
  const bool approved = decision != ClaudeApprovalDecision::Decline;
  if (approved) {
    engine::ClaudeGrants grants = grants_for_call(s, tool, input.value_or(nlohmann::json()));
    grants.for_session = decision == ClaudeApprovalDecision::AcceptForSession;
    auto& turn_grants = s.tables.approval_grants[turn_id];
    turn_grants.add(grants);
    turn_grants.for_session = turn_grants.for_session || grants.for_session;
  }
  // The first answer is the one taken: the request is settled now.
  s.tables.pending_file_approvals.erase(key);
  s.tables.answered_approvals[key] = turn_id;
  // The refused call's item ends with the decision (an approved call runs
  // again as an item of its own).
  if (auto done = build_tool_completed_event(
          s, key, approved ? std::optional<std::string>(std::string(kApprovedCallOutput)) : std::nullopt,
          approved ? std::nullopt : std::optional<std::string>(std::string(kDeclinedCallError))))
    emit_claude_event(s, turn_id, std::move(*done));
  resolve_claude_approval(s, turn_id, claude_history::approval_resume_text(approved, tool, call));
}

}  // namespace velto::claude
