// The Codex home: expansion of configured texts, the global home and a workspace's home.
#include "workspaces/codex_home.hpp"
#include "platform/environment.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto::codex {
namespace {

namespace fs = std::filesystem;
using workspaces::testing::TempFolder;

// Sets variables for one test and puts the old values back afterwards.
class EnvScope {
 public:
  // Goes through set, so the old value of each listed variable is saved before it changes. A value
  // of nullopt unsets the variable.
  EnvScope(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves a value. A test may set HOME several times; saving again would
    // store a test value and the destructor would restore that one.
    if (!saved_.count(name)) saved_[name] = platform::env_get(name);
    if (value)
      platform::env_set(name, *value);
    else
      platform::env_unset(name);
  }
  // The environment belongs to the whole process, so without this step the values would leak into
  // tests that run later in the same program.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value)
        platform::env_set(name, *value);
      else
        platform::env_unset(name);
    }
  }

 private:
  // Old values by name; nullopt means that the variable was not set, so restoring it means
  // unsetting it and not setting it to an empty text.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(CodexHome, HomeFolderSources) {
  EnvScope env{{"HOME", "/home/h"}, {"USERPROFILE", "/profile"}};
  EXPECT_EQ(home_dir(), fs::path("/home/h"));
  // A HOME of blanks counts as not set, so the search goes on to USERPROFILE.
  env.set("HOME", "   ");
  EXPECT_EQ(home_dir(), fs::path("/profile"));
  env.set("HOME", std::nullopt);
  EXPECT_EQ(home_dir(), fs::path("/profile"));
  env.set("USERPROFILE", "");
  // Both variables are unusable now. Only the presence of a result is checked, because the path
  // depends on the user who runs the test.
  EXPECT_TRUE(home_dir().has_value());  // the password database entry
}

TEST(CodexHome, Expansion) {
  // The spaces in VELTO_T_VAR check that values are trimmed. One name is stored in upper case and
  // one in lower case, so that each can be asked for in the other case.
  EnvScope env{{"HOME", "/home/h"},       {"USERPROFILE", "C:\\Users\\u"}, {"VELTO_T_VAR", " /srv/v "},
               {"VELTO_T_UP", "/upper"},  {"velto_t_low", "/lower"},       {"VELTO_T_BLANK", "  "},
               {"VELTO_T_UNSET", std::nullopt}};
  struct Case {
    const char* text;
    std::optional<const char*> expected;
  };
  // Only a variable or "~" at the start is expanded: "/abs/$HOME" stays as it is. The rest is
  // joined as a path, so "${VELTO_T_VAR}sub" gives "/srv/v/sub" and not "/srv/vsub". Unset or
  // blank variables and broken forms such as "${VELTO_T_VAR" leave the text unchanged.
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"~", "/home/h"},
      {"~/codex", "/home/h/codex"},
      {" ~/a/b ", "/home/h/a/b"},
      {"~\\codex", "~\\codex"},
      {"~user/x", "~user/x"},
      {"$HOME/x", "/home/h/x"},
      {"${HOME}/x", "/home/h/x"},
      {"$home/x", "/home/h/x"},
      {"%USERPROFILE%\\codex", "C:\\Users\\u/codex"},
      {"$VELTO_T_VAR", "/srv/v"},
      {"$VELTO_T_VAR//sub", "/srv/v/sub"},
      {"${VELTO_T_VAR}sub", "/srv/v/sub"},
      {"$velto_t_up/x", "/upper/x"},
      {"$VELTO_T_LOW/x", "/lower/x"},
      {"$VELTO_T_UNSET/x", "$VELTO_T_UNSET/x"},
      {"$VELTO_T_BLANK/x", "$VELTO_T_BLANK/x"},
      {"${VELTO_T_VAR", "${VELTO_T_VAR"},
      {"${}/x", "${}/x"},
      {"$/x", "$/x"},
      {"%%/x", "%%/x"},
      {"%VELTO_T_VAR", "%VELTO_T_VAR"},
      {"/abs/$HOME", "/abs/$HOME"},
      {"relative/dir", "relative/dir"},
  };
  for (const auto& c : cases) {
    auto got = expand_codex_home_path(c.text);
    // Blank input has no path at all, which differs from a text that cannot be expanded: that one
    // comes back as written.
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->string(), *c.expected) << c.text;
    }
  }
}

TEST(CodexHome, DefaultHome) {
  EnvScope env{{"HOME", "/home/h"}, {"USERPROFILE", "/profile"}, {"CODEX_HOME", std::nullopt}};
  EXPECT_EQ(resolve_default_codex_home(), fs::path("/home/h/.codex"));
  // A blank CODEX_HOME counts as not set and must not become an empty path.
  env.set("CODEX_HOME", "  ");
  EXPECT_EQ(resolve_default_codex_home(), fs::path("/home/h/.codex"));
  env.set("HOME", "");
  EXPECT_EQ(resolve_default_codex_home(), fs::path("/profile/.codex"));
  // HOME is empty at this point, yet "$HOME" expands to "/profile": the name is resolved through
  // the home folder search and not read straight from the environment.
  env.set("CODEX_HOME", "$HOME/custom");
  EXPECT_EQ(resolve_default_codex_home(), fs::path("/profile/custom"));
  env.set("CODEX_HOME", "$NOT_SET_ANYWHERE_X/y");
  // An unknown variable does not bring back the default home; the configured text is used
  // literally.
  EXPECT_EQ(resolve_default_codex_home(), fs::path("$NOT_SET_ANYWHERE_X/y"));
  env.set("CODEX_HOME", "rel/home");
  // A relative CODEX_HOME is returned as it is, neither made absolute nor joined to the home
  // folder.
  EXPECT_EQ(resolve_default_codex_home(), fs::path("rel/home"));
}

// Makes an entry for a folder. The id is the last part of the path, so dir / "p" gets the id "p",
// which the map lookups below rely on.
workspaces::WorkspaceEntry ws(const fs::path& path, std::optional<std::string> codex_home = std::nullopt,
                              workspaces::WorkspaceKind kind = workspaces::WorkspaceKind::Main) {
  workspaces::WorkspaceEntry e;
  e.id = path.filename().string();
  e.name = e.id;
  e.path = path.string();
  e.kind = kind;
  e.settings.codex_home = std::move(codex_home);
  return e;
}

TEST(CodexHome, WorkspaceHome) {
  TempFolder dir;
  // HOME points into the temporary folder, so the expected global home is known and a real one on
  // the machine cannot affect the result.
  EnvScope env{{"HOME", (dir / "home").string()}, {"CODEX_HOME", std::nullopt}};
  auto parent_path = dir / "parent";
  auto tree_path = dir / "tree";
  fs::create_directories(parent_path);
  fs::create_directories(tree_path);
  const fs::path global = dir / "home/.codex";

  auto main = ws(parent_path);
  // The global home was never created: it is returned without having to exist.
  EXPECT_EQ(resolve_codex_home_for_workspace(main, nullptr), global);
  // A relative setting is joined to the folder of its own workspace, while an absolute one is
  // taken as it is.
  EXPECT_EQ(resolve_codex_home_for_workspace(ws(parent_path, "sub/home"), nullptr), parent_path / "sub/home");
  EXPECT_EQ(resolve_codex_home_for_workspace(ws(parent_path, "/abs/home"), nullptr), fs::path("/abs/home"));
  EXPECT_EQ(resolve_codex_home_for_workspace(ws(parent_path, "  "), nullptr), global);

  // A legacy folder that is a file is passed over.
  workspaces::testing::write_text(tree_path / ".pravelin", "not a folder");
  auto tree = ws(tree_path, std::nullopt, workspaces::WorkspaceKind::Worktree);
  // Neither the worktree nor its parent has a setting or a usable legacy folder yet, so the search
  // ends at the global home.
  EXPECT_EQ(resolve_codex_home_for_workspace(tree, &main), global);

  // Must come after the checks above: once this folder exists, the worktree finds it through its
  // parent.
  fs::create_directories(parent_path / ".pravelin");
  EXPECT_EQ(resolve_codex_home_for_workspace(tree, &main), parent_path / ".pravelin");
  auto main_with_home = ws(parent_path, "phome");
  // The parent's setting wins over the parent's legacy folder, which still exists, and is joined
  // to the parent's path and not to the worktree's.
  EXPECT_EQ(resolve_codex_home_for_workspace(tree, &main_with_home), parent_path / "phome");
  auto own = ws(tree_path, "own", workspaces::WorkspaceKind::Worktree);
  // The worktree's own setting comes before everything its parent offers.
  EXPECT_EQ(resolve_codex_home_for_workspace(own, &main_with_home), tree_path / "own");

  // A main workspace never looks at a parent.
  auto main_tree = ws(tree_path);
  EXPECT_EQ(resolve_codex_home_for_workspace(main_tree, &main_with_home), global);
  // The name is still held by the plain file written earlier, so it has to be removed before a
  // folder can take its place.
  fs::remove(tree_path / ".pravelin");
  fs::create_directories(tree_path / ".pravelin");
  // The workspace's own legacy folder now wins over the global home.
  EXPECT_EQ(resolve_codex_home_for_workspace(main_tree, &main_with_home), tree_path / ".pravelin");
}

TEST(CodexHome, HomeOfAWorkspaceId) {
  TempFolder dir;
  EnvScope env{{"HOME", (dir / "home").string()}, {"CODEX_HOME", std::nullopt}};
  workspaces::WorkspaceMap map;
  auto p = ws(dir / "p", "ph");
  // Has no setting of its own, so its home can only come from the parent found through parent_id.
  auto t = ws(dir / "t", std::nullopt, workspaces::WorkspaceKind::Worktree);
  t.parent_id = p.id;
  map.emplace(p.id, p);
  map.emplace(t.id, t);

  asio::io_context io;
  AsyncMutex lock;
  std::vector<Result<fs::path>> results;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // "t" leads to its parent "p", whose setting "ph" is joined to the parent's folder, giving
        // dir / "p/ph".
        results.push_back(co_await resolve_workspace_codex_home(lock, map, "t"));
        results.push_back(co_await resolve_workspace_codex_home(lock, map, "missing"));
      },
      asio::detached);
  // The coroutine captures the locals by reference. run returns when no work is left, so they
  // outlive it.
  io.run();
  // An exception in a detached coroutine is dropped, so this count is what shows that both lookups
  // finished. It also guards the indexing below.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0], dir / "p/ph");
  EXPECT_EQ(results[1].error(), "workspace not found");
}

}  // namespace
}  // namespace velto::codex
