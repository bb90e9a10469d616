// The permission bridge's text checks, one table each.
#include "claude/approval.hpp"

#include <gtest/gtest.h>

namespace velto::claude {
namespace {

TEST(ClaudeApprovalTest, PermissionRefusalTexts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  Permission DENIED for Bash  ", true}, {"", false},
      {"   ", false},
      {"Blocked. For security reasons", true},
      {"blocked, for security", false},
      {"You haven't granted it yet", true},
      {"Claude requested permissions to write to /x, but you have not granted it yet.", true},
      {"file not found", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_permission_denied_text(text), want) << text;
}

TEST(ClaudeApprovalTest, ToolClassesAndRefusedToolCalls) {
  using C = ApprovalToolClass;
  const std::vector<std::pair<std::string, std::optional<C>>> names = {
      {"AskUserQuestion", C::UserInput},   {"ask_user_question", C::UserInput}, {"Ask-User Question", C::UserInput},
      {"Bash", C::CommandExecution},       {"mcp__shell__run", C::CommandExecution},
      {"ExecuteCommand", C::CommandExecution}, {"RUN", C::CommandExecution},   {"bashedit", C::CommandExecution},
      {"Edit", C::FileChange},             {"Multi_Edit", C::FileChange},       {"NotebookEdit", C::FileChange},
      {"create_directory", C::FileChange}, {"Write", C::FileChange},            {"Read", std::nullopt},
      {"Glob", std::nullopt},              {"runner", std::nullopt},            {"editfile", std::nullopt},
      {"", std::nullopt},                  {"   ", std::nullopt},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(classify_approval_tool(name), want) << name;

  // The class of a refused call, from its tool name, input and error text.
  using R = RefusedToolClass;
  const std::string denied = "Permission denied";
  struct Case {
    const char* tool;
    std::optional<nlohmann::json> input;
    std::string error;
    R want;
  };
  const std::vector<Case> refused = {
      {" EDIT ", nlohmann::json{{"file_path", "a"}}, denied, R::FileChange},
      {"ApplyPatch", std::nullopt, denied, R::FileChange},
      {"Bash", nlohmann::json{{"command", "rm -rf build"}}, denied, R::FileChange},
      {"Bash", nlohmann::json{{"command", "rm a && rm b"}}, denied, R::CommandExecution},
      {"my_bash_tool", std::nullopt, denied, R::CommandExecution},
      {"Bash", nlohmann::json{{"command", "rm x"}}, "no such file", R::Neither},
      {"EditFile", std::nullopt, denied, R::Neither},
      {"AskUserQuestion", std::nullopt, denied, R::Neither},
      {"Read", std::nullopt, denied, R::Neither},
  };
  for (const auto& c : refused) EXPECT_EQ(is_command_execution_tool(c.input, c.tool, c.error), c.want) << c.tool;
}

TEST(ClaudeApprovalTest, SinglePathFileCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rm -rf build", true},       {"rm -r -f build", true},     {"rm -rfv build", false},
      {"rm -- -weird", true},       {"rm a b", false},            {"rm", false},
      {"mkdir -p src/a", true},     {"rmdir -p x", false},        {"touch my\\ file", true},
      {"touch 'my file'", true},    {"rm \"\"", false},           {"cp a b", false},
      {"rm x; ls", false},          {"rm $(ls)", false},          {"rm ${X}", false},
      {"rm $X", true},              {"/usr/bin/unlink f", true},  {"RM F", true},
      {"rm 'open", false},          {"rm \"a\"b'c'", true},       {"echo x > f", false},
      {"rm `ls`", false},           {"touch a\tb", false},        {"rm \"a\\\"b\"", true},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(is_single_path_file_command(command), want) << command;
  auto words = split_shell_words("\"a\"b'c' x\\ y  'p\\q'");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"abc", "x y", "p\\q"}));
}

}  // namespace
}  // namespace velto::claude
