#include "claude/approval_decision.hpp"

#include "appserver/unified_exec_args.hpp"
#include "claude/approval.hpp"
#include "claude/stream_convert.hpp"
#include "claude/turn.hpp"
#include "claude_history/entry_class.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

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
  if (tool.empty() || classify_approval_tool(tool) != ApprovalToolClass::CommandExecution) return std::nullopt;
  auto cmd = extract_command_text(input);
  if (!cmd || trim_white_space(*cmd).empty()) return std::nullopt;
  return "Bash(" + ad_rule_content(*cmd) + ")";
}

std::string literal_path_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    // `claude` matches a rule's path as a pattern: a backslash takes the
    // next character literally, except "?", which stays a one-character
    // wildcard whatever precedes it (it then matches the "?" as well).
    if (c == '*' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// A path as `claude` reads a tool's path: "~" and "~/…" are the user's home,
// a relative path is taken from the working folder (the workspace).
std::filesystem::path ad_tool_path(const std::string& given, const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  if (given == "~" || given.starts_with("~/")) {
    if (auto home = platform::home_dir()) return (*home / given.substr(given.size() > 1 ? 2 : 1)).lexically_normal();
  }
  fs::path p = fs::path(given).is_absolute() ? fs::path(given) : workspace / given;
  return p.lexically_normal();
}

// The "Edit(//<path>)" rules of one path: `claude` matches the path with its
// "." and ".." folded against the rules and, when links lead elsewhere, the
// real path as well, so a rule of each is needed.
void ad_add_path_rules(std::vector<std::string>& rules, const std::filesystem::path& written) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::weakly_canonical(written, ec);
  for (const fs::path& p : {written, ec ? written : real}) {
    std::string text = p.string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() < 2 || text.front() != '/') continue;
    // An absolute path, written as the rules write one ("//" + the path
    // without its leading "/"). `claude` lets a write through for an "Edit"
    // rule of its path, whatever the file tool (a "Write" rule is not
    // honoured), inside the workspace or outside it.
    std::string rule = "Edit(/" + ad_rule_content(literal_path_pattern(text)) + ")";
    if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(std::move(rule));
  }
}

// Whether a path names a folder (or, through links, leads to one): a rule
// of a folder's path lets `claude` read and write everything below it.
bool ad_is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Whether a path is, now, a regular file (through links as well).
bool ad_is_regular_file(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Whether a shell command leaves each regular file it names a regular file
// (it changes a file's times or contents, never what kind of path it is).
// Every other command may remove, move or replace its paths, or make them,
// or make folders of them.
bool ad_command_keeps_files(std::string_view command) {
  auto words = split_shell_words(command);
  if (!words || words->empty()) return false;
  std::string_view first = words->front();
  if (auto slash = first.rfind('/'); slash != std::string_view::npos) first = first.substr(slash + 1);
  return ascii_lower(first) == "touch";
}

}  // namespace

std::vector<std::string> file_tool_rules(const nlohmann::json& input, const std::filesystem::path& workspace) {
  std::vector<std::string> rules;
  for (const char* key : {"file_path", "notebook_path"}) {
    auto it = input.is_object() ? input.find(key) : input.end();
    if (it == input.end() || !it->is_string()) continue;
    const std::string& given = it->get_ref<const std::string&>();
    if (given.empty() || given.find('\0') != std::string::npos) break;
    const std::filesystem::path written = ad_tool_path(given, workspace);
    // A folder's path is never granted: its rule would open the folder.
    if (!ad_is_folder(written)) ad_add_path_rules(rules, written);
    break;
  }
  return rules;
}

std::vector<std::string> outside_command_paths(std::string_view command, const std::filesystem::path& workspace) {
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
    if (w.empty() || w.front() == '-' || w.find('\0') != std::string::npos) continue;
    const fs::path written = ad_tool_path(w, root);
    fs::path real = fs::weakly_canonical(written, ec);
    if (ec) real = written;
    if (inside(written) && inside(real)) continue;
    if (written == written.root_path()) continue;
    if (std::find(out.begin(), out.end(), written.string()) == out.end()) out.push_back(written.string());
  }
  return out;
}

engine::ClaudeGrants grants_for_call(const ClaudeSession& s, std::string_view tool_name,
                                     const nlohmann::json& input) {
  engine::ClaudeGrants g;
  if (auto rule = exact_tool_rule(tool_name, input))
    g.rules.push_back(*rule);
  else if (classify_approval_tool(tool_name) == ApprovalToolClass::FileChange)
    g.rules = file_tool_rules(input, s.workspace_path);
  // A shell call on a path outside the workspace runs when, beside the rule
  // of the command, each such path has a rule of its own: that path alone,
  // never its folder (a working folder would let every later call there run).
  // Only a path that is a regular file, and that the command keeps one, gets
  // such a rule. `claude` takes a path's rule for everything below it once
  // the path is a folder, reads included, in every access mode, and no ask
  // rule holds against it for shell calls there: a rule of a folder, of a
  // path not there yet, or of one the command removes or moves would let the
  // model make a folder of it and work below it unasked. Such a command is
  // let through by the child's permission hook instead, which allows that
  // command, byte for byte, and nothing else.
  if (classify_approval_tool(tool_name) == ApprovalToolClass::CommandExecution)
    if (auto cmd = extract_command_text(input); cmd && !g.rules.empty()) {
      const auto paths = outside_command_paths(*cmd, s.workspace_path);
      const bool keeps_files = ad_command_keeps_files(*cmd);
      const bool all_kept_files = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return keeps_files && ad_is_regular_file(p);
      });
      if (all_kept_files)
        for (const auto& path : paths) ad_add_path_rules(g.rules, path);
      else
        g.commands.push_back(*cmd);
    }
  return g;
}

std::string command_prefix_rule(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    // Each word as the shell reads one word: a word holding a space or a
    // quote never matches as several.
    joined += appserver::shell_quote_word(w);
  }
  return "Bash(" + ad_rule_content(joined) + ":*)";
}

void settle_claude_requests(ClaudeSession& s, const std::vector<std::string>& keys) {
  constexpr size_t kKeptSettled = 256;
  auto& settled = s.tables.settled_requests;
  for (const auto& key : keys) {
    if (key.empty() || std::find(settled.begin(), settled.end(), key) != settled.end()) continue;
    settled.push_back(key);
    if (settled.size() > kKeptSettled) settled.pop_front();
  }
}

bool claude_request_settled(ClaudeSession& s, const nlohmann::json& request_id) {
  const std::string key = ad_request_key(request_id);
  const auto& settled = s.tables.settled_requests;
  return !key.empty() && std::find(settled.begin(), settled.end(), key) != settled.end();
}

std::vector<std::string> pending_claude_requests(ClaudeSession& s, const std::string* turn_id) {
  std::vector<std::string> out;
  for (const auto& [key, turn] : s.tables.pending_file_approvals)
    if (!turn_id || turn == *turn_id) out.push_back(key);
  return out;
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
    // An accept holds for the rest of the turn, whatever is decided after
    // it; one for the session for its later turns as well.
    const engine::ClaudeGrants grants = grants_for_call(s, tool, input.value_or(nlohmann::json()));
    s.tables.approval_grants[turn_id].add(grants);
    if (decision == ClaudeApprovalDecision::AcceptForSession) s.tables.turn_session_grants[turn_id].add(grants);
    s.tables.approved_calls[turn_id].push_back(approval_call_key(tool, input));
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
