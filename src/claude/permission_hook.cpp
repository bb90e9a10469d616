#include "claude/permission_hook.hpp"

#include "appserver/unified_exec_args.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>

namespace velto::claude {

std::string approved_command_digest(std::string_view command) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(command.data(), command.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> permission_hook_settings(const std::string& helper,
                                                    const std::vector<std::string>& commands) {
  if (commands.empty() || helper.empty()) return std::nullopt;
  // `claude` runs a hook's command through the shell: the helper's path is
  // quoted, the digests are hexadecimal.
  std::string line = appserver::shell_quote_word(helper) + " " + std::string(kPermissionHookFlag);
  std::vector<std::string> digests;
  for (const auto& c : commands) {
    std::string d = approved_command_digest(c);
    if (std::find(digests.begin(), digests.end(), d) == digests.end()) digests.push_back(std::move(d));
  }
  for (const auto& d : digests) line += " " + d;
  nlohmann::json hook = {{"type", "command"}, {"command", line}};
  nlohmann::json settings = {
      {"hooks", {{"PreToolUse", nlohmann::json::array({{{"matcher", "Bash"}, {"hooks", nlohmann::json::array({hook})}}})}}}};
  return settings.dump();
}

int answer_permission_hook(std::istream& in, std::ostream& out, const std::vector<std::string>& digests) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  if (!event.is_object()) return 0;
  auto name = event.find("tool_name");
  auto input = event.find("tool_input");
  if (name == event.end() || *name != "Bash" || input == event.end() || !input->is_object()) return 0;
  auto command = input->find("command");
  if (command == input->end() || !command->is_string()) return 0;
  const std::string digest = approved_command_digest(command->get_ref<const std::string&>());
  if (std::find(digests.begin(), digests.end(), digest) == digests.end()) return 0;
  nlohmann::json decision = {
      {"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"permissionDecision", "allow"}}}};
  out << decision.dump() << '\n' << std::flush;
  return 0;
}

}  // namespace velto::claude
