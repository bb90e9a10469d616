/*
 * Checks how the skill root folders are worked out from the settings path, the workspace entries
 * and the home variables, and which plugin folders are picked up from the cache. The fixture
 * points HOME into a temporary tree and gives the other home variables no value; a test then sets
 * the ones it needs. Most checks compare paths only, since a root need not exist to be returned,
 * but plugin roots are found by listing real folders.
 */
#include "skills/skill_roots.hpp"

#include "skills_fixture.hpp"

#include <gtest/gtest.h>

namespace velto::skills {
namespace {

using testing::SkillEnv;
using testing::SkillTree;
namespace fs = std::filesystem;

// Member order matters: home is created inside tree, and home_env needs home's path, so each must
// be declared after the one it uses.
class SkillRoots : public ::testing::Test {
 protected:
  SkillTree tree;
  fs::path home = tree.mkdir("home");
  SkillEnv home_env{"HOME", home.string()};
  SkillEnv claude_env{"CLAUDE_HOME", std::nullopt};
  SkillEnv codex_env{"CODEX_HOME", std::nullopt};
  SkillEnv agents_env{"AGENTS_HOME", std::nullopt};
  SkillEnv gemini_env{"GEMINI_HOME", std::nullopt};

  // Fills in only id, name and path; a test that needs a worktree, a parent or a codex home sets
  // those itself.
  workspaces::WorkspaceEntry entry(std::string id, const fs::path& path) {
    workspaces::WorkspaceEntry e;
    e.id = std::move(id);
    e.name = "ws";
    e.path = path.string();
    return e;
  }
};

TEST_F(SkillRoots, CollectsEveryRootInItsPlace) {
  SkillEnv agents{"AGENTS_HOME", ""};  // empty: falls back to the home folder
  // Outer blanks are trimmed and "~" becomes HOME, so the result is home/gem/skills.
  SkillEnv gemini{"GEMINI_HOME", "  ~/gem  "};
  // This folder must exist to be found; the workspace folders below are never created and their
  // roots are returned all the same.
  tree.mkdir("home/.claude/plugins/cache/p/v/skills");
  const fs::path ws = tree / "ws";
  workspaces::WorkspaceMap map{{"ws-1", entry("ws-1", ws)}};

  auto roots = collect_skill_roots(tree / "data/settings.json", map, map.at("ws-1"), {tree / "custom"});
  EXPECT_EQ(roots.workspace_managed, tree / "data/workspaces/ws-1/skills");
  EXPECT_EQ(roots.project_claude, ws / ".claude/skills");
  EXPECT_EQ(roots.project_codex, ws / ".codex/skills");
  EXPECT_EQ(roots.project_agents, ws / ".agents/skills");
  EXPECT_EQ(roots.project_gemini, ws / ".gemini/skills");
  EXPECT_EQ(roots.global_claude, home / ".claude/skills");
  EXPECT_EQ(roots.global_claude_plugin, std::vector<fs::path>{home / ".claude/plugins/cache/p/v/skills"});
  EXPECT_EQ(roots.global_codex, home / ".codex/skills");
  EXPECT_EQ(roots.global_agents, home / ".agents/skills");
  EXPECT_EQ(roots.global_gemini, home / "gem/skills");
  EXPECT_EQ(roots.custom, std::vector<fs::path>{tree / "custom"});
}

TEST_F(SkillRoots, HomesComeFromTheirVariablesAndTheWorkspaceCodexHome) {
  SkillEnv claude{"CLAUDE_HOME", "$HOME/claude-alt"};
  SkillEnv agents{"AGENTS_HOME", (tree / "agents").string()};
  workspaces::WorkspaceEntry parent = entry("main", tree / "main");
  parent.settings.codex_home = "codex-home";  // relative to the parent's folder
  // A worktree takes the codex home from its parent's settings, so "codex-home" resolves to
  // main/codex-home and not to a folder under wt.
  workspaces::WorkspaceEntry child = entry("wt", tree / "wt");
  child.kind = workspaces::WorkspaceKind::Worktree;
  child.parent_id = "main";
  workspaces::WorkspaceMap map{{"main", parent}, {"wt", child}};

  EXPECT_EQ(global_claude_skills_dir(), home / "claude-alt/skills");
  EXPECT_EQ(global_agents_skills_dir(), tree / "agents/skills");
  EXPECT_EQ(global_codex_skills_dir(map, child), tree / "main/codex-home/skills");
  EXPECT_EQ(global_codex_skills_dir({}, child), home / ".codex/skills");  // parent not in the map
}

TEST_F(SkillRoots, TheManagedRootNeedsAParentFolderAndAPlainId) {
  auto plain = entry("ws-1", tree / "ws");
  EXPECT_EQ(workspace_managed_skills_dir("/data/settings.json", plain).value(),
            fs::path("/data/workspaces/ws-1/skills"));
  // "settings.json" has an empty parent path, while "/" is its own parent, so testing for an empty
  // parent alone would let "/" through.
  for (const char* path : {"settings.json", "/"}) {
    auto none = workspace_managed_skills_dir(path, plain);
    ASSERT_FALSE(none) << path;
    EXPECT_EQ(none.error(), "Unable to resolve app data dir.");
  }
  // The id becomes one folder name under workspaces; an empty id, dots or a separator would point
  // to another folder. The backslash is refused too, although POSIX allows it in a name.
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(workspace_managed_skills_dir("/data/settings.json", entry(id, tree / "ws"))) << id;
  }
  workspaces::WorkspaceMap map{{"..", entry("..", tree / "ws")}};
  // Both the path and the id are unusable here, and the error becomes an empty managed root
  // instead of failing the whole collection.
  auto roots = collect_skill_roots("settings.json", map, map.at(".."), {});
  EXPECT_EQ(roots.workspace_managed, std::nullopt);
  EXPECT_EQ(roots.project_claude, tree / "ws/.claude/skills");  // every other root is still there
}

TEST_F(SkillRoots, PluginFoldersNeverGoThroughALink) {
  const fs::path cache = home / ".claude/plugins/cache";
  // Created out of order on purpose of the check below, which expects plugins and then versions
  // sorted.
  tree.mkdir("home/.claude/plugins/cache/b-plugin/1.0/skills");
  tree.mkdir("home/.claude/plugins/cache/a-plugin/2.0/skills");
  tree.mkdir("home/.claude/plugins/cache/a-plugin/1.0/skills");
  tree.mkdir("home/.claude/plugins/cache/no-skills/1.0");
  tree.write("home/.claude/plugins/cache/file-plugin", "x");
  // elsewhere holds both v/skills and skills, so each link below would lead to an existing skills
  // folder if it were followed.
  tree.mkdir("elsewhere/v/skills");
  tree.mkdir("elsewhere/skills");
  tree.link("home/.claude/plugins/cache/linked-plugin", tree / "elsewhere");         // level a is a link
  tree.link("home/.claude/plugins/cache/c-plugin/linked-version", tree / "elsewhere");  // level b is a link
  tree.link("home/.claude/plugins/cache/c-plugin/1.0/skills", tree / "elsewhere/skills");  // skills is a link

  std::vector<fs::path> want{cache / "a-plugin/1.0/skills", cache / "a-plugin/2.0/skills",
                             cache / "b-plugin/1.0/skills"};
  EXPECT_EQ(global_claude_plugin_skill_dirs(), want);

  // A cache folder that is itself a link is not listed at all.
  SkillEnv claude{"CLAUDE_HOME", (tree / "other-claude").string()};
  tree.mkdir("other-claude/plugins");
  // The target is the filled cache from above, so an empty result can only come from refusing the
  // link.
  tree.link("other-claude/plugins/cache", cache);
  EXPECT_TRUE(global_claude_plugin_skill_dirs().empty());
}

}  // namespace
}  // namespace velto::skills
