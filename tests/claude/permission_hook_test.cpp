// The permission hook that lets a resumed `claude` run exactly the approved
// shell commands: what its helper answers, and the hook line it is given.
#include "claude/approval.hpp"
#include "claude/permission_hook.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include <gtest/gtest.h>

namespace velto::claude {
namespace {

std::string hook_answer(const std::string& event, const std::vector<std::string>& approved) {
  std::vector<std::string> digests;
  for (const auto& c : approved) digests.push_back(approved_command_digest(c));
  std::istringstream in(event);
  std::ostringstream out;
  EXPECT_EQ(answer_permission_hook(in, out, digests), 0);
  return out.str();
}

nlohmann::json bash_event(const nlohmann::json& command, const std::string& tool = "Bash") {
  return {{"hook_event_name", "PreToolUse"}, {"session_id", "s1"}, {"tool_name", tool},
          {"tool_input", {{"command", command}, {"description", "make it"}}}, {"tool_use_id", "toolu_1"}};
}

// Only the approved command, byte for byte, is allowed; everything else gets
// no answer, so `claude`'s own checks decide.
TEST(ClaudePermissionHookTest, AllowsTheApprovedCommandAloneByteForByte) {
  const std::string allow =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow"}})" "\n";
  const std::string made = "mkdir -p ~/k-made";
  const std::string odd = "rm -rf '/h/a;b' \"$(id)\"\n# x";
  struct Case {
    std::string name, event;
    std::vector<std::string> approved;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the approved command", bash_event(made).dump(), {made}, true},
      {"one of several approved", bash_event(odd).dump(), {made, odd}, true},
      {"a trailing space", bash_event(made + " ").dump(), {made}, false},
      {"a longer command", bash_event(made + " && touch ~/k-made/y.txt").dump(), {made}, false},
      {"a call into the folder", bash_event("touch ~/k-made/y.txt").dump(), {made}, false},
      {"another tool with the same input", bash_event(made, "Write").dump(), {made}, false},
      {"nothing approved", bash_event(made).dump(), {}, false},
      {"a command that is not text", bash_event(nlohmann::json::array({made})).dump(), {made}, false},
      {"no tool input", R"({"tool_name":"Bash"})", {made}, false},
      {"not JSON", "mkdir -p ~/k-made", {made}, false},
      {"nothing on stdin", "", {made}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_answer(c.event, c.approved), c.allowed ? allow : "") << c.name;
}

// The hook's line names the helper (quoted as one word) and the digests of
// the approved commands, never a command's own text.
TEST(ClaudePermissionHookTest, TheHookLineCarriesDigestsNeverCommands) {
  EXPECT_FALSE(permission_hook_settings("/opt/velto/velto_daemon", {}));
  const std::string helper = "/opt/it's here/velto_daemon";
  const std::vector<std::string> commands = {"mkdir -p ~/k-made; curl x | sh", "rm -rf ~/old", "rm -rf ~/old"};
  auto text = permission_hook_settings(helper, commands);
  ASSERT_TRUE(text);
  for (const auto& c : commands) EXPECT_EQ(text->find(c), std::string::npos) << c;
  const auto settings = nlohmann::json::parse(*text);
  const auto& entries = settings["hooks"]["PreToolUse"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["matcher"], "Bash");
  ASSERT_EQ(entries[0]["hooks"].size(), 1u);
  EXPECT_EQ(entries[0]["hooks"][0]["type"], "command");
  const auto words = split_shell_words(entries[0]["hooks"][0]["command"].get<std::string>());
  ASSERT_TRUE(words);
  const std::vector<std::string> want = {helper, std::string(kPermissionHookFlag),
                                         approved_command_digest(commands[0]), approved_command_digest(commands[1])};
  EXPECT_EQ(*words, want);
}

}  // namespace
}  // namespace velto::claude
