#include "claude/approval_decision.hpp"

#include "appserver/unified_exec_args.hpp"
#include "claude/approval.hpp"
#include "claude/permission_hook.hpp"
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
    // wildcard whatever precedes it (a path holding one is never a rule).
    if (c == '*' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// A relative path is taken from the workspace's real folder: `claude` works
// from the folder the system gives as its working folder, links resolved,
// also when the workspace was opened through a link.
std::filesystem::path ad_tool_path(const std::string& given, const std::filesystem::path& workspace) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::weakly_canonical(workspace, ec);
  if (ec) cwd = workspace;
  return claude_tool_path(given, platform::home_dir(), cwd);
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

// Whether a path lies outside the workspace, as written or through the
// links it passes.
bool ad_outside(const std::filesystem::path& written, const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  fs::path real = fs::weakly_canonical(written, ec);
  if (ec) real = written;
  auto below = [](const fs::path& p, const fs::path& folder) {
    auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  return !(below(written, root) || below(written, workspace.lexically_normal())) || !below(real, root);
}

// The path a file tool's call names ("file_path", or "notebook_path"), as
// `claude` reads it; none for an empty path or one holding a NUL.
std::optional<std::filesystem::path> ad_file_tool_path(const nlohmann::json& input,
                                                       const std::filesystem::path& workspace) {
  for (const char* key : {"file_path", "notebook_path"}) {
    auto it = input.is_object() ? input.find(key) : input.end();
    if (it == input.end() || !it->is_string()) continue;
    const std::string& given = it->get_ref<const std::string&>();
    if (given.empty() || given.find('\0') != std::string::npos) return std::nullopt;
    return ad_tool_path(given, workspace);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> file_tool_rules(const nlohmann::json& input, const std::filesystem::path& workspace) {
  std::vector<std::string> rules;
  // A folder's path is never granted: its rule would open the folder.
  if (auto written = ad_file_tool_path(input, workspace); written && !ad_is_folder(*written))
    ad_add_path_rules(rules, *written);
  return rules;
}

std::vector<std::string> outside_command_paths(std::string_view command, const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  auto words = split_shell_words(command);
  if (!words || words->size() < 2) return out;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(workspace, ec);
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (w.empty() || w.front() == '-' || w.find('\0') != std::string::npos) continue;
    const fs::path written = ad_tool_path(w, root);
    if (!ad_outside(written, root)) continue;
    if (written == written.root_path()) continue;
    if (std::find(out.begin(), out.end(), written.string()) == out.end()) out.push_back(written.string());
  }
  return out;
}

namespace {

// Whether `claude` would read a path's or a command's rule as a pattern that
// matches more than the text itself: "*" (in a shell command's rule too, where
// it also matches spaces), "?" (which no backslash makes literal) and "[".
bool ad_widens_as_rule(std::string_view text) { return text.find_first_of("*?[]\\") != std::string_view::npos; }

// The real path of a path, its links followed as far as they lead (what is
// not there yet kept as written).
std::filesystem::path ad_real_path(const std::filesystem::path& written) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(written, ec);
  return ec ? written : real;
}

// Whether a path lies below (or is) the workspace, as `claude` sees its
// working folder.
bool ad_inside_root(const std::filesystem::path& p, const std::filesystem::path& workspace) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::weakly_canonical(workspace, ec);
  auto rel = p.lexically_relative(ec ? workspace.lexically_normal() : root);
  return !rel.empty() && *rel.begin() != "..";
}

// A single-path shell command whose path words pass through links to places
// outside the workspace, with each path word made its real path: `claude`
// refuses such a command whatever allows it ("… resolves through a symlink
// … outside the allowed working directories"); none when no word does.
std::optional<std::string> ad_command_through_links(std::string_view command, const std::filesystem::path& workspace) {
  auto words = split_shell_words(command);
  if (!words || words->size() < 2) return std::nullopt;
  bool changed = false;
  std::string out = appserver::shell_quote_word((*words)[0]);
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    std::string word = w;
    if (!w.empty() && w.front() != '-' && w.find('\0') == std::string::npos) {
      const std::filesystem::path written = ad_tool_path(w, workspace);
      const std::filesystem::path real = ad_real_path(written);
      if (real != written && !ad_inside_root(real, workspace)) {
        changed = true;
        word = real.string();
      } else {
        word = written.string();
      }
    }
    out += ' ';
    out += appserver::shell_quote_word(word);
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

engine::ClaudeGrants grants_for_call(const ClaudeSession& s, std::string_view tool_name,
                                     const nlohmann::json& input) {
  engine::ClaudeGrants g;
  const std::string tool(trim_white_space(tool_name));
  // No rule ever names a path outside the workspace. `claude` takes a path's
  // rule for everything below it once the path is a folder, reads included,
  // in every access mode, and no ask rule holds against it for shell calls
  // there; in acceptEdits it lets a removal or a move of the path through as
  // well, after which a write below it makes the folder. Nor does a rule name
  // what `claude` would read as a pattern ("a?.txt" matches "ab.txt", a shell
  // rule's "*" matches any words). Such a call is let through by the child's
  // permission hook alone, which allows that call and nothing else: a shell
  // call by its command, byte for byte, a file tool by its tool and the exact
  // absolute path. A path that passes a link to a place outside the
  // workspace is refused by `claude` whatever allows it, so the hook runs
  // that call on the real path it led to when approved. Inside the workspace,
  // which acceptEdits opens anyway, a plain command or path has its rule.
  if (auto rule = exact_tool_rule(tool, input)) {
    auto cmd = extract_command_text(input);
    if (cmd && (ad_widens_as_rule(*cmd) || !outside_command_paths(*cmd, s.workspace_path).empty())) {
      engine::HookedCall call{tool, *cmd};
      if (is_single_path_file_command(*cmd))
        if (auto real = ad_command_through_links(*cmd, s.workspace_path)) {
          call.update_key = "command";
          call.update_value = std::move(*real);
        }
      g.hooked.push_back(std::move(call));
    } else {
      g.rules.push_back(*rule);
    }
  } else if (classify_approval_tool(tool) == ApprovalToolClass::FileChange) {
    const char* key = input.is_object() && input.contains("notebook_path") && !input.contains("file_path")
                          ? "notebook_path"
                          : "file_path";
    if (auto written = ad_file_tool_path(input, s.workspace_path)) {
      const std::filesystem::path real = ad_real_path(*written);
      if (ad_outside(*written, s.workspace_path) || ad_widens_as_rule(written->string()) ||
          ad_widens_as_rule(real.string())) {
        engine::HookedCall call{tool, written->string()};
        if (real != *written && !ad_inside_root(real, s.workspace_path)) {
          call.update_key = key;
          call.update_value = real.string();
        }
        g.hooked.push_back(std::move(call));
      } else {
        g.rules = file_tool_rules(input, s.workspace_path);
      }
    }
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
