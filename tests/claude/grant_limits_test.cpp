// What of Claude's grants one command line carries.
#include "claude/grant_limits.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace cl = velto::claude;
namespace en = velto::engine;

TEST(ClaudeGrantLimits, TheSystemsRoom) {
  const auto room = cl::command_line_room();
  // 32 pages per argument; a total of at least that much.
  EXPECT_EQ(room.argument_bytes, static_cast<size_t>(::sysconf(_SC_PAGESIZE)) * 32);
  EXPECT_GE(room.grants_bytes * 4, room.argument_bytes);
}

TEST(ClaudeGrantLimits, GrantsPastTheRoomAreLeftOutInOrderWithAWarningEach) {
  // Each grant costs its text, its flag, two NULs and two pointers.
  const size_t flag_cost = std::string("--allowedTools").size() + 1 + sizeof(char*);
  auto cost = [&](const std::string& rule) { return flag_cost + rule.size() + 1 + sizeof(char*); };
  const std::string too_long(100, 'x');  // with its NUL, one byte past the argument room
  struct Case {
    const char* name;
    size_t grants_bytes;
    std::vector<std::string> rules;
    std::vector<std::string> kept;
  } cases[] = {
      {"all fit", 1000, {"Bash(ls:*)", "Read(//a)"}, {"Bash(ls:*)", "Read(//a)"}},
      {"one argument too long", 100000, {"Bash(ls:*)", too_long, "Read(//a)"}, {"Bash(ls:*)", "Read(//a)"}},
      {"the total reached", cost("Bash(ls:*)") + cost("Read(//a)"), {"Bash(ls:*)", "Read(//a)", "Edit(//b)"},
       {"Bash(ls:*)", "Read(//a)"}},
      {"a later short one still fits", cost("Bash(ls:*)") + cost("b"), {"Bash(ls:*)", "Read(//a)", "b"},
       {"Bash(ls:*)", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    en::ClaudeGrants g;
    g.rules = c.rules;
    auto warnings = cl::keep_grants_within(g, cl::CommandLineRoom{100, c.grants_bytes});
    EXPECT_EQ(g.rules, c.kept);
    ASSERT_EQ(warnings.size(), c.rules.size() - c.kept.size());
    for (const auto& w : warnings) EXPECT_EQ(w.rfind("[claude] grant left out", 0), 0u) << w;
  }
  // A long grant's warning shows its start only.
  std::vector<std::string> rules{"Bash(cat " + std::string(140000, 'a') + ":*)"};
  auto warnings = cl::keep_rules_within(rules, cl::command_line_room());
  EXPECT_TRUE(rules.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_LT(warnings[0].size(), 300u);
  EXPECT_NE(warnings[0].find("140012 bytes"), std::string::npos) << warnings[0];
  // Folders share the room after the rules.
  en::ClaudeGrants g;
  g.rules = {"Bash(ls:*)"};
  g.dirs = {"/outside", std::string(200, 'd')};
  EXPECT_EQ(cl::keep_grants_within(g, cl::CommandLineRoom{100, 1000}).size(), 1u);
  EXPECT_EQ(g.dirs, std::vector<std::string>{"/outside"});
}

// The calls of the permission hook share the room after the rules and
// folders; past it the oldest are left out (the latest approved call always
// runs), each with the warning the rules get.
TEST(ClaudeGrantLimits, HookCallsPastTheRoomLeaveOutTheOldest) {
  const auto cost = [](const en::HookedCall& c) {
    return c.tool.size() + 1 + c.subject.size() + c.update_key.size() + c.update_value.size() + 1 + sizeof(char*);
  };
  en::ClaudeGrants g;
  for (int i = 0; i < 5; ++i) g.hooked.push_back({"Write", "/h/f" + std::to_string(i)});
  g.hooked.push_back({"Write", "/ws/link/a.txt", "file_path", "/out/a.txt"});
  const size_t room = cost(g.hooked[4]) + cost(g.hooked[5]) + 3;
  auto warnings = cl::keep_grants_within(g, cl::CommandLineRoom{100, room});
  EXPECT_EQ(g.hooked, (std::vector<en::HookedCall>{{"Write", "/h/f4"}, {"Write", "/ws/link/a.txt", "file_path", "/out/a.txt"}}));
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "[claude] grant left out of the turn's command line (11 bytes, past what one command line can "
                         "carry of grants): Write(/h/f0)");
  // The rules come first.
  en::ClaudeGrants r;
  r.rules = {"Bash(ls:*)"};
  r.hooked = {{"Write", "/h/f"}};
  EXPECT_EQ(cl::keep_grants_within(r, cl::CommandLineRoom{100, 1 + 16 + 11 + 8 + 8}).size(), 1u);
  EXPECT_EQ(r.rules, std::vector<std::string>{"Bash(ls:*)"});
  EXPECT_TRUE(r.hooked.empty());
}

}  // namespace
