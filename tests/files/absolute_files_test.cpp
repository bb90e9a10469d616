/*
 * Checks how absolute paths are admitted against a list of allowed root folders, and what reading,
 * writing and listing do with them. The first tests cover how custom root entries are expanded and
 * filtered. The AbsoluteFiles fixture then builds temporary trees and works out the allowed roots
 * in SetUp, and the admission, read, write and listing tests pass that list on. Refusals are
 * compared by their full text, or by prefix where only the start of the message is fixed.
 */
#include "files/absolute_files.hpp"
#include "files/fs_util.hpp"
#include "files/workspace_files.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velto::files {
namespace {

using testing::starts_with;
using testing::Tree;
namespace fs = std::filesystem;

TEST(CustomSkillRoots, ExpandsHomeFormsAndDropsRepeats) {
  // The expected roots are made-up folders, so expansion has to work on the path text without
  // asking whether a folder exists.
  const fs::path home = "/home/me";
  auto roots = resolve_custom_skill_roots(
      {"~/my-skills", "$HOME/a", "${HOME}\\b", "%USERPROFILE%/c", "  /opt/skills  ", "", "   ", "/opt/skills"}, home);
  // Eight entries give five roots in input order. The two blank entries vanish, the padded
  // "/opt/skills" is trimmed and so absorbs the later plain one, and the backslash after ${HOME}
  // counts as a separator.
  std::vector<fs::path> expected{"/home/me/my-skills", "/home/me/a", "/home/me/b", "/home/me/c", "/opt/skills"};
  EXPECT_EQ(roots, expected);

  // With no home folder "~/x" cannot be expanded, so it is dropped and the other entry still comes
  // through.
  auto without_home = resolve_custom_skill_roots({"~/x", "/abs"}, std::nullopt);
  EXPECT_EQ(without_home, std::vector<fs::path>{"/abs"});
}

// Entries that would open the whole disk, the whole home folder or the
// daemon's working folder are dropped.
TEST(CustomSkillRoots, DropsRootHomeAndRelativeFolders) {
  const fs::path home = "/home/me";
  // The length of 14 is needed: built from the literal alone, the string would stop at the NUL and
  // become plain "/opt/skills", an acceptable root.
  const std::string with_nul("/opt/skills\0/x", 14);
  auto roots = resolve_custom_skill_roots({"/", "//", "/.", "/usr/..", "~", "~/", "$HOME", "/home/me/", "/home/me/.",
                                           "/home/me/sub/..", "~x", "relative/dir", "$HOMEX", ".", "..", with_nul,
                                           "/home/me/skills", "/home", "/opt"},
                                          home);
  // Dots are resolved before the comparison, so "/usr/.." counts as the root and "/home/me/sub/.."
  // as the home folder. Only those exact folders are barred: "/home", the parent of home, stays.
  // "~x" and "$HOMEX" are not home forms, because the name runs on, and drop out as relative
  // paths.
  EXPECT_EQ(roots, (std::vector<fs::path>{"/home/me/skills", "/home", "/opt"}));
  // Without a known home folder only the home forms drop out.
  EXPECT_EQ(resolve_custom_skill_roots({"/home/me", "/"}, std::nullopt), std::vector<fs::path>{"/home/me"});
}

// Each tree is a temporary folder of its own. The outside tree is never handed over as a root, so
// it stands for the places that must stay out of reach.
class AbsoluteFiles : public ::testing::Test {
 protected:
  Tree data;
  Tree ws;
  Tree home;
  Tree custom;
  Tree outside;
  workspaces::WorkspaceMap map;
  std::vector<fs::path> roots;

  void SetUp() override {
    workspaces::WorkspaceEntry e;
    e.id = "ws-1";
    e.name = "ws";
    e.path = ws.str();
    // This setting is what puts ws/codex-home/skills among the roots; the expected list has no
    // .codex/skills under the home folder.
    e.settings.codex_home = ws.str("codex-home");
    map[e.id] = e;
    auto r = external_file_allowed_roots(data.root(), map, "ws-1", {custom.root()}, home.root());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // root list.
    ASSERT_TRUE(r.ok()) << r.error();
    roots = *r;
  }
};

TEST_F(AbsoluteFiles, AllowedRoots) {
  // None of the skill folders has been created at this point, so a root is listed whether or not
  // it exists. The sort is done at run time because the order between the trees depends on their
  // temporary names.
  std::vector<fs::path> expected{data / "workspaces/ws-1/skills", ws / ".claude/skills",  ws / ".codex/skills",
                                 ws / ".gemini/skills",           ws / ".agents/skills",  home / ".claude/skills",
                                 home / ".gemini/skills",         home / ".agents/skills", ws / "codex-home/skills",
                                 custom.root()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(roots, expected);
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));

  // Workspace ids are matched by exact case, so "WS-1" does not find "ws-1".
  auto unknown = external_file_allowed_roots(data.root(), map, "WS-1", {}, home.root());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Workspace not found: WS-1");

  // A repeated custom root appears once; no home leaves the home roots out.
  auto r = external_file_allowed_roots(data.root(), map, "ws-1", {ws / ".claude/skills"}, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::count(r->begin(), r->end(), ws / ".claude/skills"), 1);
  EXPECT_EQ(std::count(r->begin(), r->end(), home / ".claude/skills"), 0);
}

TEST_F(AbsoluteFiles, UnsafeWorkspaceIdNamesNoDataFolder) {
  workspaces::WorkspaceEntry e;
  e.id = "../..";
  e.path = ws.str();
  map[e.id] = e;
  auto r = external_file_allowed_roots(data.root(), map, "../..", {}, std::nullopt);
  ASSERT_TRUE(r.ok());
  for (const auto& root : *r) EXPECT_FALSE(path_within(root.lexically_normal(), data.root())) << root;
}

TEST_F(AbsoluteFiles, AdmissionTable) {
  ws.write(".claude/skills/x/SKILL.md", "# Skill\n");
  // This file sits under .claude but beside skills, and only .claude/skills is a root.
  ws.write(".claude/commands/cmd.md", "cmd");
  outside.write("secret.md", "secret");
  // The two links point in opposite directions. One lies in a root and leads out, and is refused;
  // the other lies outside and leads into a root, and is admitted. The decision therefore rests on
  // the resolved target, not on the path as given.
  ws.link(".claude/skills/escape.md", outside / "secret.md");
  outside.link("into-root.md", ws / ".claude/skills/x/SKILL.md");
  custom.mkdir("folder");

  struct Case {
    std::string path;
    AdmitKind kind;
    std::string expected;  // "" for admitted; an error (prefix when it ends in ": ")
  };
  const std::string invalid_file = "Invalid file path";
  // Home forms are not expanded at this stage, so "~/..." is refused like any other relative path.
  // Spaces around an absolute path are trimmed. A path inside a root must also be of the kind
  // asked for, so a folder fails as a File and a file fails as a Directory.
  const Case cases[] = {
      {"~/.claude/skills/x/SKILL.md", AdmitKind::File, invalid_file},
      {".claude/skills/x/SKILL.md", AdmitKind::File, invalid_file},
      {"", AdmitKind::File, invalid_file},
      {"C:/x", AdmitKind::File, invalid_file},
      {"", AdmitKind::Directory, "Invalid directory path."},
      {ws.str(".claude/skills/missing.md"), AdmitKind::File, "Failed to open file: "},
      {ws.str(".claude/commands/cmd.md"), AdmitKind::File, "Path is not within allowed directories."},
      {ws.str(".claude/skills/escape.md"), AdmitKind::File, "Path is not within allowed directories."},
      {custom.str("folder"), AdmitKind::File, "Path is not a file."},
      {ws.str(".claude/skills/x/SKILL.md"), AdmitKind::Directory, "Path is not a directory."},
      {"  " + ws.str(".claude/skills/x/SKILL.md") + " ", AdmitKind::File, ""},
      {outside.str("into-root.md"), AdmitKind::File, ""},
      {custom.str("folder"), AdmitKind::Directory, ""},
  };
  for (const Case& c : cases) {
    // The last argument is the caller's own message for a malformed path, which lets one check
    // serve both files and folders.
    auto r = ensure_path_within_allowed_roots(c.path, roots, c.kind,
                                              c.kind == AdmitKind::File ? invalid_file : "Invalid directory path.");
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
    } else if (c.expected.ends_with(": ")) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(starts_with(r.error(), c.expected)) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.expected) << c.path;
    }
  }
}

TEST_F(AbsoluteFiles, ReadAndWrite) {
  fs::path skill = ws.write(".codex/skills/s/SKILL.md", "old");
  auto r = read_external_absolute_file_capped(skill.string(), roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, "old");
  EXPECT_FALSE(r->truncated);

  ::chmod(skill.c_str(), 0640);
  // The file was just given mode 0640, and replacing its content must leave that mode in place.
  auto st = write_external_absolute_file_capped(skill.string(), roots, "new");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(Tree::read_file(skill), "new");
  struct stat info {};
  ::stat(skill.c_str(), &info);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0640u);

  // One byte over the cap is refused outright, not cut, and the earlier content has to survive the
  // attempt.
  st = write_external_absolute_file_capped(skill.string(), roots, std::string(kWorkspaceFileReadCap + 1, 'a'));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File content exceeds maximum allowed size");
  EXPECT_EQ(Tree::read_file(skill), "new");

  // A new file is never created.
  st = write_external_absolute_file_capped(ws.str(".codex/skills/s/new.md"), roots, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(starts_with(st.error(), "Failed to open file: "));
  EXPECT_FALSE(ws.exists(".codex/skills/s/new.md"));

  // Over the cap: the first 400,000 bytes, truncated.
  fs::path big = ws.write(".codex/skills/s/big.md", std::string(kWorkspaceFileReadCap + 1, 'b'));
  // Reading treats the same excess differently from writing: it succeeds, returns the part that
  // fits and sets the flag.
  r = read_external_absolute_file_capped(big.string(), roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content.size(), kWorkspaceFileReadCap);
  EXPECT_TRUE(r->truncated);

  // The explicit length makes a one-byte string; the literal alone would give an empty one, which
  // is not binary.
  fs::path bin = ws.write(".codex/skills/s/bin", std::string("\0", 1));
  r = read_external_absolute_file_capped(bin.string(), roots);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File appears to be binary");
}

TEST_F(AbsoluteFiles, ListsChildren) {
  custom.write("b.md", "b");
  custom.write("A.md", "a");
  custom.mkdir("sub");
  custom.mkdir(".git");
  custom.write(".DS_Store", "x");
  custom.mkdir(".DS_Store-dir");
  custom.write(".gitignore", "b.md\n");
  custom.link("link", custom / "b.md");
  // The padding is trimmed to find the folder, yet the budget further down must echo the request
  // exactly as sent.
  const std::string requested = " " + custom.str() + "  ";
  auto r = list_external_directory_children(requested, roots, kExternalChildrenCap);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string base = custom.str() + "/";
  // The link is left out even though its target is a listed file. The .gitignore names b.md, but
  // ignore rules do not apply here. Order is by byte value, so "." comes before "A" and "A" before
  // "b".
  EXPECT_EQ(r->files, (std::vector<std::string>{base + ".gitignore", base + "A.md", base + "b.md"}));
  // .git and the .DS_Store file are skipped by whole name, so .DS_Store-dir remains.
  EXPECT_EQ(r->directories, (std::vector<std::string>{base + ".DS_Store-dir", base + "sub"}));
  EXPECT_FALSE(r->limit_hit);
  EXPECT_EQ(r->scan_state, listing::WorkspaceScanState::Complete);
  EXPECT_TRUE(r->directory_entries.empty());
  ASSERT_TRUE(r->listingBudget.has_value());
  EXPECT_EQ(r->listingBudget->requestedPath, requested);
  EXPECT_EQ(r->listingBudget->depth, 1u);
  EXPECT_EQ(r->listingBudget->maxEntries, kExternalChildrenCap);
  ASSERT_TRUE(r->payloadBudget.has_value());
  EXPECT_EQ(r->payloadBudget->command, "list_external_absolute_directory_children");
  EXPECT_EQ(r->payloadBudget->surfaceId, "workspaces.file.external-subtree-listing");

  auto not_dir = list_external_directory_children(custom.str("b.md"), roots, kExternalChildrenCap);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "Path is not a directory.");
  auto relative = list_external_directory_children("sub", roots, kExternalChildrenCap);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "Invalid directory path.");
}

TEST_F(AbsoluteFiles, ListingCap) {
  // Created out of order on purpose: "d" comes first here but must be the one to go once the cap
  // bites.
  for (const char* name : {"d", "a", "c"}) custom.write(std::string("three/") + name, "x");
  auto r = list_external_directory_children(custom.str("three"), roots, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->files.size(), 3u);
  EXPECT_TRUE(r->limit_hit);  // reaching the cap counts, even with nothing left over
  EXPECT_EQ(r->scan_state, listing::WorkspaceScanState::Partial);

  custom.write("three/b", "x");
  r = list_external_directory_children(custom.str("three"), roots, 3);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string base = custom.str("three") + "/";
  // Four files meet a cap of 3. The names are put in order before the cut, so a, b and c stay and
  // d is lost, whatever order the folder yields them in.
  EXPECT_EQ(r->files, (std::vector<std::string>{base + "a", base + "b", base + "c"}));
  EXPECT_TRUE(r->limit_hit);
}

}  // namespace
}  // namespace velto::files
