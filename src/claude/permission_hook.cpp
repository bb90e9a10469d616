#include "claude/permission_hook.hpp"

#include "appserver/unified_exec_args.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>

namespace velto::claude {

namespace {

// Tool names that may stand in a hook's matcher as they are (`claude` reads
// the matcher as a pattern).
bool ph_plain_tool_name(std::string_view tool) {
  return !tool.empty() && std::all_of(tool.begin(), tool.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// What the helper knows a call by: the command of a shell call, the path a
// file tool names.
std::optional<std::string> ph_subject(const nlohmann::json& event, const std::string& tool) {
  auto input = event.find("tool_input");
  if (input == event.end() || !input->is_object()) return std::nullopt;
  if (tool == "Bash") {
    auto command = input->find("command");
    if (command == input->end() || !command->is_string()) return std::nullopt;
    return command->get<std::string>();
  }
  for (const char* key : {"file_path", "notebook_path"}) {
    auto it = input->find(key);
    if (it == input->end() || !it->is_string()) continue;
    const std::string& given = it->get_ref<const std::string&>();
    if (given.empty() || given.find('\0') != std::string::npos) return std::nullopt;
    std::filesystem::path cwd;
    if (auto c = event.find("cwd"); c != event.end() && c->is_string()) cwd = c->get<std::string>();
    const std::filesystem::path p = claude_tool_path(given, platform::home_dir(), cwd);
    // Only an absolute path names one file whatever folder the call runs in.
    if (!p.is_absolute()) return std::nullopt;
    return p.string();
  }
  return std::nullopt;
}

}  // namespace

std::string approved_call_digest(const engine::HookedCall& call) {
  std::string text = call.tool;
  text += '\0';
  text += call.subject;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::filesystem::path claude_tool_path(const std::string& given, const std::optional<std::filesystem::path>& home,
                                       const std::filesystem::path& cwd) {
  namespace fs = std::filesystem;
  if ((given == "~" || given.starts_with("~/")) && home) return (*home / given.substr(given.size() > 1 ? 2 : 1)).lexically_normal();
  fs::path p = fs::path(given).is_absolute() ? fs::path(given) : cwd / given;
  return p.lexically_normal();
}

std::optional<std::string> permission_hook_settings(const std::string& helper,
                                                    const std::vector<engine::HookedCall>& calls) {
  if (helper.empty()) return std::nullopt;
  std::vector<std::string> digests, tools;
  for (const auto& c : calls) {
    if (!ph_plain_tool_name(c.tool)) continue;
    std::string d = approved_call_digest(c);
    if (std::find(digests.begin(), digests.end(), d) == digests.end()) digests.push_back(std::move(d));
    if (std::find(tools.begin(), tools.end(), c.tool) == tools.end()) tools.push_back(c.tool);
  }
  if (digests.empty()) return std::nullopt;
  // `claude` runs a hook's command through the shell: the helper's path is
  // quoted, the digests are hexadecimal.
  std::string line = appserver::shell_quote_word(helper) + " " + std::string(kPermissionHookFlag);
  for (const auto& d : digests) line += " " + d;
  // The hook runs before the calls of the approved tools alone.
  std::string matcher;
  for (const auto& t : tools) matcher += (matcher.empty() ? "" : "|") + t;
  nlohmann::json hook = {{"type", "command"}, {"command", line}};
  nlohmann::json settings = {
      {"hooks", {{"PreToolUse", nlohmann::json::array({{{"matcher", matcher}, {"hooks", nlohmann::json::array({hook})}}})}}}};
  return settings.dump();
}

int answer_permission_hook(std::istream& in, std::ostream& out, const std::vector<std::string>& digests) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return 0;
  auto name = event.find("tool_name");
  if (name == event.end() || !name->is_string()) return 0;
  const std::string tool = name->get<std::string>();
  auto subject = ph_subject(event, tool);
  if (!subject) return 0;
  const std::string digest = approved_call_digest({tool, *subject});
  if (std::find(digests.begin(), digests.end(), digest) == digests.end()) return 0;
  nlohmann::json decision = {
      {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}}}};
  out << decision.dump() << '\n' << std::flush;
  return 0;
}

}  // namespace velto::claude
