/*
 * Checks the text helpers for session titles and the choice of workspaces that a session request
 * covers, by plain calls without a daemon or files. The expected values fix the exact wording of
 * the title instruction, the cleaning of a generated title and the order of a scope.
 */
#include "daemon/commands/session_catalog_store.hpp"

#include <gtest/gtest.h>

namespace velto::daemon {
namespace {

TEST(SessionCatalogCommands, TitleLanguageLineAndCleaning) {
  struct LangCase {
    std::optional<std::string> in;
    bool chinese;
  };
  // Case and surrounding blanks do not matter, but the spelling does: " ZH-Hans " counts as
  // Chinese, while "zh_CN" and "zh-TW" get the English line, as does no language at all.
  for (const auto& c : {LangCase{std::nullopt, false}, LangCase{" ZH-Hans ", true}, LangCase{"zh", true},
                        LangCase{"Chinese", true}, LangCase{"zh-CN", true}, LangCase{"zh_CN", false},
                        LangCase{"zh-TW", false}, LangCase{"fr", false}})
    EXPECT_EQ(title_language_line(c.in),
              c.chinese ? "Output language: Simplified Chinese." : "Output language: English.")
        << c.in.value_or("<none>");
  EXPECT_EQ(title_instruction_text(std::nullopt, "msg"),
            "Generate a concise title for a coding chat thread from the first user message. Return only the title "
            "text, no quotes, no punctuation-only output, no markdown. Keep it between 3 and 8 words.\n"
            "Output language: English.\n\nFirst user message:\nmsg");

  struct CleanCase {
    const char* in;
    const char* out;
  };
  // Only the first line counts, even when it is empty. Blanks go before the quotes and are not
  // trimmed again, so a blank between two quotes stays a blank.
  for (const auto& c : {CleanCase{"Fix build\nmore", "Fix build"}, CleanCase{"\nlater", ""},
                        CleanCase{"  \"Quoted title\"  ", "Quoted title"}, CleanCase{"\"\"\"", ""},
                        CleanCase{"\" \"", " "}, CleanCase{"Title\r\nrest", "Title"}, CleanCase{"", ""}})
    EXPECT_EQ(clean_generated_title(c.in), c.out) << c.in;
}

TEST(SessionCatalogCommands, WorkspaceScope) {
  auto ws = [](std::string id, std::string name, std::string path, std::optional<std::string> parent,
               workspaces::WorkspaceKind kind = workspaces::WorkspaceKind::Main) {
    workspaces::WorkspaceEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.path = std::move(path);
    e.parent_id = std::move(parent);
    e.kind = kind;
    return e;
  };
  using workspaces::WorkspaceKind;
  workspaces::WorkspaceMap map;
  // t0 is no worktree but has `main` as parent, and the parent alone makes it a member. Its name z
  // sorts last while its path sorts first, so the expected order cannot come from names.
  for (auto e : {ws("main", "m", "/m", std::nullopt), ws("t2", "b", "/same", "main", WorkspaceKind::Worktree),
                 ws("t1", "a", "/same", "main", WorkspaceKind::Worktree), ws("t0", "z", "/a", "main"),
                 ws("alone", "x", "/x", std::nullopt), ws("self", "s", "/s", "self")})
    map.emplace(e.id, e);
  auto ids = [&](const std::string& id) {
    std::vector<std::string> out;
    auto scope = workspace_scope_of(map, id);
    // An error is returned as the only element, so failures are compared like id lists.
    if (!scope) return std::vector<std::string>{scope.error()};
    for (const auto& e : *scope) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids("main"), (std::vector<std::string>{"main", "t0", "t1", "t2"}));
  // A child covers itself only, neither its parent nor its siblings.
  EXPECT_EQ(ids("t1"), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(ids("alone"), (std::vector<std::string>{"alone"}));
  EXPECT_EQ(ids("self"), (std::vector<std::string>{"self"}));  // never its own member
  EXPECT_EQ(ids("Main"), (std::vector<std::string>{"workspace not found"}));
  EXPECT_EQ(ids(" main"), (std::vector<std::string>{"workspace not found"}));
}

}  // namespace
}  // namespace velto::daemon
