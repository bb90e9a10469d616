// Client path containment and the workspace folder helpers.
#include "test_support.hpp"
#include "workspaces/folders.hpp"
#include "workspaces/path_guard.hpp"

#include <gtest/gtest.h>

namespace velto::workspaces {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Pins the order in which the text is treated: outer blanks are trimmed, backslashes become "/",
// leading and trailing separators go, and what is left is judged. `  \src\\a//./b/  ` becomes
// "/src//a//./b/" and then "src//a//./b". A text with nothing left, such as "/\//", is Empty
// rather than Invalid.
TEST(PathGuard, RelativePathTextRules) {
  struct Case {
    const char* text;
    RelativePathProblem problem;
    const char* normalised;
  };
  // ".." is refused wherever it stands, even in "a/.." which would stay inside, while "." is
  // refused at the start and tolerated further in. A drive letter counts only at the very start,
  // so "c:x" is refused but "?/C:/x" and "a/b:c" pass. The .git test compares whole components
  // after dropping trailing blanks and dots: ".git." is caught, ".gitignore" and "repo.git" are
  // not.
  const Case cases[] = {
      {"src/main.rs", RelativePathProblem::None, "src/main.rs"},
      {"  \\src\\\\a//./b/  ", RelativePathProblem::None, "src//a//./b"},  // kept as sent; resolving skips them
      {"/etc/passwd", RelativePathProblem::None, "etc/passwd"},  // a leading "/" is dropped: stays inside
      {"", RelativePathProblem::Empty, ""},
      {" \t ", RelativePathProblem::Empty, ""},
      {"/\\//", RelativePathProblem::Empty, ""},
      {"..", RelativePathProblem::Invalid, ""},
      {"a/../../b", RelativePathProblem::Invalid, ""},
      {"a/..", RelativePathProblem::Invalid, ""},
      {"./a", RelativePathProblem::Invalid, ""},
      {".", RelativePathProblem::Invalid, ""},
      {"C:/x", RelativePathProblem::Invalid, ""},
      {"c:x", RelativePathProblem::Invalid, ""},
      {"C:\\Windows", RelativePathProblem::Invalid, ""},
      {"\\\\server\\share\\x", RelativePathProblem::None, "server/share/x"},  // leading separators dropped
      {"//?/C:/x", RelativePathProblem::None, "?/C:/x"},
      {".git", RelativePathProblem::GitDir, ""},
      {".git/config", RelativePathProblem::GitDir, ""},
      {"a/.git/b", RelativePathProblem::GitDir, ""},
      {"a/.git", RelativePathProblem::GitDir, ""},
      {".git   ", RelativePathProblem::GitDir, ""},
      {"a/.git /config", RelativePathProblem::GitDir, ""},
      {"a/.git./x", RelativePathProblem::GitDir, ""},
      {"a\\.git\\HEAD", RelativePathProblem::GitDir, ""},
      {".gitignore", RelativePathProblem::None, ".gitignore"},
      {".github/workflows/ci.yml", RelativePathProblem::None, ".github/workflows/ci.yml"},
      {"repo.git/x", RelativePathProblem::None, "repo.git/x"},
      {"a/b:c", RelativePathProblem::None, "a/b:c"},
  };
  for (const auto& c : cases) {
    auto r = normalise_relative_path(c.text);
    EXPECT_EQ(r.problem, c.problem) << "'" << c.text << "'";
    // For a refused text only the kind of problem is part of the contract; its path is not
    // compared.
    if (c.problem == RelativePathProblem::None) {
      EXPECT_EQ(r.path, c.normalised) << c.text;
    }
  }
}

// Containment is decided component by component, not by string prefix, and a folder counts as
// being within itself.
TEST(PathGuard, WholeComponentContainment) {
  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b", "/a/b/c/d"));
  // A trailing separator on the base must not add an empty component that the other path would
  // then lack.
  EXPECT_TRUE(path_is_within("/a/b/", "/a/b/c"));
  EXPECT_TRUE(path_is_within("/", "/x"));
  // The case a plain prefix test gets wrong: "/a/bc" starts with the characters of "/a/b" but is
  // its sibling.
  EXPECT_FALSE(path_is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_is_within("/a/b", "/a"));
  EXPECT_FALSE(path_is_within("/a/b", "/x/b"));
}

// The path asked about need not exist: links are followed in the part that does, and the missing
// rest is appended as given. The expected values are built from the temporary folder's own path,
// so the comparisons hold only if that path contains no links itself.
TEST(PathGuard, CanonicalThroughLinksAndMissingParts) {
  TempFolder dir;
  auto root = dir / "root";
  auto outside = dir / "outside";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, root / "out");
  // The target is deliberately not created, which makes the link dangle.
  std::filesystem::create_symlink(outside / "nothing-yet", root / "dangling");
  // A relative target is read from the folder holding the link, so this one means root/sub
  // whatever the process's working folder is.
  std::filesystem::create_directory_symlink("sub", root / "rel");
  // The link names itself, so following it has no end; the lookup below has to come back with an
  // error.
  std::filesystem::create_symlink("loop", root / "loop");

  EXPECT_EQ(*canonical_through_existing(root / "sub/new/file"), root / "sub/new/file");
  EXPECT_EQ(*canonical_through_existing(root / "rel/x"), root / "sub/x");
  EXPECT_EQ(*canonical_through_existing(root / "sub/../sub/./y"), root / "sub/y");
  EXPECT_EQ(*canonical_through_existing(root / "out/new"), outside / "new");
  // A dangling link resolves to where it points, so a create through it is caught.
  EXPECT_EQ(*canonical_through_existing(root / "dangling"), outside / "nothing-yet");
  // "missing" does not exist, so there is nothing real for the ".." after it to step back from.
  // The call fails instead of cancelling the two as text, which would have led to a path above
  // root.
  EXPECT_FALSE(canonical_through_existing(root / "missing/../../x").ok());
  EXPECT_FALSE(canonical_through_existing(root / "loop/x").ok());
}

// Two layers are checked through one call: the text rules, each with its own message, and then the
// place the path really leads to once links are followed.
TEST(PathGuard, ResolveContainedPath) {
  TempFolder dir;
  auto root = dir / "root";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_directory_symlink(dir / "outside", root / "out");
  std::filesystem::create_symlink(dir / "outside" / "f", root / "dangling");
  // This link leads back inside the root, so paths through it are accepted: a link is judged by
  // its target, not refused for being a link.
  std::filesystem::create_directory_symlink(root / "sub", root / "inner");

  struct Case {
    const char* rel;
    const char* error;  // empty: resolves inside
  };
  // "out" is refused even with nothing after it, because the link's target is what counts. "/sub"
  // loses its leading "/" and means root/sub, and "new/deeper/file" passes although none of its
  // folders exist yet.
  const Case cases[] = {
      {"sub/a.txt", ""},
      {"inner/a.txt", ""},
      {"/sub", ""},
      {"new/deeper/file", ""},
      {"", "Path cannot be empty."},
      {"../x", "Invalid path."},
      {"C:/x", "Invalid path."},
      {".git/config", "Cannot access .git directory."},
      {"out/secret", "Path is outside the workspace."},
      {"out", "Path is outside the workspace."},
      {"dangling", "Path is outside the workspace."},
  };
  for (const auto& c : cases) {
    auto r = resolve_contained_path(root, c.rel);
    if (*c.error == 0) {
      ASSERT_TRUE(r.ok()) << c.rel << ": " << r.error();
      // The returned path, not the text sent, must lie in the root, since it is what a caller goes
      // on to use.
      EXPECT_TRUE(path_is_within(root, *r)) << c.rel;
    } else {
      ASSERT_FALSE(r.ok()) << c.rel;
      EXPECT_EQ(r.error(), c.error) << c.rel;
    }
  }
  // The relative path "a" is acceptable, so the error can come only from the root, which must
  // exist before anything is resolved under it.
  auto missing_root = resolve_contained_path(dir / "nope", "a");
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error(), "Failed to resolve workspace root: No such file or directory (os error 2)");
}

// A character outside the kept set turns into a dash, and dashes at both ends are cut.
// "feature/Login page" changes at the slash and the space. The two bytes of "ï" and the four of
// the emoji each give one dash, not one per byte. If nothing remains, as with "///", the name
// falls back to "worktree".
TEST(WorkspaceFolders, WorktreeFolderNames) {
  struct Case {
    const char* branch;
    const char* folder;
  };
  const Case cases[] = {
      {"feature/Login page", "feature-Login-page"}, {"naïve", "na-ve"}, {"--x--", "x"},     {"///", "worktree"},
      {"", "worktree"},                              {"release.1_2", "release.1_2"}, {"a\xF0\x9F\x98\x80z", "a-z"},
  };
  for (const auto& c : cases) EXPECT_EQ(worktree_folder_name(c.branch), c.folder) << c.branch;
}

// The plain name is tried first, then the suffixes from -2 upwards; with "feat" and "feat-2" taken
// the answer is "feat-3".
TEST(WorkspaceFolders, AllocateWorktreePaths) {
  TempFolder dir;
  auto base = dir.path();
  std::filesystem::create_directory(base / "feat");
  std::filesystem::create_directory(base / "feat-2");
  EXPECT_EQ(*allocate_worktree_path(base, "feat"), base / "feat-3");
  EXPECT_EQ(*allocate_worktree_path(base, "other"), base / "other");
  // When renaming, the worktree's present folder counts as free, so a worktree already at the
  // wanted name stays where it is.
  EXPECT_EQ(*allocate_renamed_worktree_path(base, "feat", base / "feat"), base / "feat");
  // Here "feat" belongs to something else but "feat-2" is the worktree's own folder, so it keeps
  // that. The trailing slash must not make its own path look like a different one.
  EXPECT_EQ(*allocate_renamed_worktree_path(base, "feat", base / "feat-2/"), base / "feat-2");
  // Plain files are enough to occupy the names, since any existing entry blocks a candidate. With
  // -2 to -999 all taken the search gives up instead of going on to -1000.
  for (int n = 3; n <= 999; ++n) write_text(base / ("feat-" + std::to_string(n)), "");
  auto full = allocate_worktree_path(base, "feat");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "Failed to find an available worktree path under " + base.string() + ".");
}

// Setup is due when three things hold together: the entry is a worktree, its script is not blank,
// and no marker exists for its id. The steps below start with all three true and then take them
// away one at a time.
TEST(WorkspaceFolders, SetupMarkerAndStatus) {
  TempFolder dir;
  EXPECT_EQ(worktree_setup_marker_path("/data", "abc"), std::filesystem::path("/data/worktree-setup/abc.ran"));

  WorkspaceEntry wt;
  wt.id = "wt1";
  wt.kind = WorkspaceKind::Worktree;
  wt.settings.worktree_setup_script = "npm install";
  auto before = worktree_setup_status_for(wt, dir.path());
  EXPECT_TRUE(before.should_run);
  EXPECT_EQ(before.script, std::optional<std::string>("npm install"));
  EXPECT_EQ(json::dump_compact(json::to_value(before)), R"({"script":"npm install","shouldRun":true})");

  // The marker folder does not exist yet, so this call has to create it as well as the file.
  ASSERT_TRUE(write_worktree_setup_marker(dir.path(), "wt1").ok());
  std::string marker = read_text(dir / "worktree-setup/wt1.ran");
  EXPECT_TRUE(marker.starts_with("ran_at=")) << marker;
  EXPECT_EQ(marker.back(), '\n');
  EXPECT_FALSE(worktree_setup_status_for(wt, dir.path()).should_run);
  // Masking with perms::all leaves the plain permission bits, which must be exactly read and write
  // for the owner (0600).
  EXPECT_EQ(std::filesystem::status(dir / "worktree-setup/wt1.ran").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The two failures name their step.
  TempFolder other;
  // A regular file occupies the folder's name, so the first step, making the folder, has to fail.
  write_text(other / "worktree-setup", "a file where the folder goes");
  auto no_folder = write_worktree_setup_marker(other.path(), "wt1");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_TRUE(no_folder.error().starts_with("Failed to prepare worktree marker directory: ")) << no_folder.error();
  // A folder at the marker's own path lets the first step succeed and makes writing the file fail.
  std::filesystem::create_directories(dir / "worktree-setup/busy.ran");
  auto no_file = write_worktree_setup_marker(dir.path(), "busy");
  ASSERT_FALSE(no_file.ok());
  EXPECT_TRUE(no_file.error().starts_with("Failed to write worktree setup marker: ")) << no_file.error();

  // A new id has no marker, so the blank script alone must be what turns setup off. A blank script
  // is also reported as none.
  wt.id = "wt2";
  wt.settings.worktree_setup_script = " \t\n";
  auto blank = worktree_setup_status_for(wt, dir.path());
  EXPECT_FALSE(blank.should_run);
  EXPECT_FALSE(blank.script);

  // The kind is left at its default, Main. Setup does not run for it, yet the script is still
  // reported, so callers must look at should_run and not at whether a script is present.
  WorkspaceEntry main;
  main.id = "m";
  main.settings.worktree_setup_script = "make";
  auto m = worktree_setup_status_for(main, dir.path());
  EXPECT_FALSE(m.should_run);
  EXPECT_EQ(m.script, std::optional<std::string>("make"));
}

TEST(WorkspaceFolders, EnsureAndTestFolders) {
  TempFolder dir;
  auto nested = dir / "a/b/c";
  ASSERT_TRUE(ensure_workspace_folder(nested.string()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // A second call on an existing folder succeeds, so callers need not check first.
  EXPECT_TRUE(ensure_workspace_folder(nested.string()).ok());
  EXPECT_TRUE(is_workspace_folder(nested.string()));

  write_text(dir / "file", "x");
  auto on_file = ensure_workspace_folder((dir / "file").string());
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error(), "Workspace path exists but is not a folder.");
  EXPECT_FALSE(is_workspace_folder((dir / "file").string()));
  EXPECT_FALSE(is_workspace_folder((dir / "missing").string()));

  // A parent component is a file, so the path itself does not exist and the failure comes from the
  // creation step, with that step's text.
  auto under_file = ensure_workspace_folder((dir / "file/sub").string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_TRUE(under_file.error().starts_with("Failed to create workspace folder: ")) << under_file.error();

  auto empty = ensure_workspace_folder("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Failed to create workspace folder: Invalid argument (os error 22)");
  EXPECT_FALSE(is_workspace_folder(""));

  std::filesystem::create_directory_symlink(nested, dir / "link");
  EXPECT_TRUE(is_workspace_folder((dir / "link").string()));
  // The link exists although its target does not. It must count as something in the way; creating
  // through it would make a folder elsewhere, which the last check here rules out.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "dangling");
  auto dangling = ensure_workspace_folder((dir / "dangling").string());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error(), "Workspace path exists but is not a folder.");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// Paths are tidied as text, so the folders named here need not exist. "/a/b/../../../c" drops b,
// then a, then stays at "/" for the third "..", and ends as "/c". Blanks belong to names: "/a/ b
// /" keeps both, and " /x" is refused because it does not start with "/". "~" is not expanded, so
// "~/x" is relative too.
TEST(WorkspaceFolders, StoredPathsAreAbsoluteAndNormal) {
  struct Case {
    const char* given;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"/home/u/proj", "/home/u/proj"},
      {"/home/u/proj/", "/home/u/proj"},
      {"/home/u/proj/.", "/home/u/proj"},
      {"/home/u/other/../proj", "/home/u/proj"},
      {"//home///u/./proj//", "/home/u/proj"},
      {"/..", "/"},
      {"/../x/..", "/"},
      {"/", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/...", "/a/..."},
      {"/a/ b /", "/a/ b "},
      {"project", nullptr},
      {"./project", nullptr},
      {"../project", nullptr},
      {"", nullptr},
      {" /x", nullptr},
      {"~/x", nullptr},
  };
  for (const auto& c : cases) {
    auto stored = stored_workspace_path(c.given);
    if (!c.stored) {
      ASSERT_FALSE(stored.ok()) << c.given;
      EXPECT_EQ(stored.error(), "Path must be absolute.") << c.given;
    } else {
      ASSERT_TRUE(stored.ok()) << c.given;
      EXPECT_EQ(*stored, c.stored) << c.given;
    }
  }
  // Worktree folders are stored the same way, also under a data directory
  // named relative to the working folder.
  const auto base = worktree_base_folder("rel/./data/", "p1");
  EXPECT_TRUE(base.is_absolute()) << base;
  EXPECT_EQ(base, std::filesystem::current_path() / "rel/data/worktrees/p1");
}

// The path's last component is compared without regard to letter case and with or without a
// trailing slash; when it does not match, the entry's own name is returned as given, even if
// empty.
TEST(WorkspaceFolders, DisplayNames) {
  struct Case {
    const char* name;
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"PRAVELIN", "/x/proj", "velto"}, {"mine", "/home/u/Velto", "velto"}, {"mine", "/home/u/velto/", "velto"},
      {"", "/x", ""},                   {"Velto2", "/x/proj", "Velto2"},    {"proj", "/x/pravelin/..", "proj"},
      {"proj", "", "proj"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_workspace_display_name(c.name, c.path), c.shown) << c.path;
}

TEST(WorkspaceFolders, FixedTexts) {
  EXPECT_EQ(require_worktree_parent(std::nullopt).error(), "worktree parent not found");
  EXPECT_EQ(require_worktree_metadata(std::nullopt).error(), "worktree metadata missing");
  EXPECT_EQ(*require_worktree_metadata(std::string("b")), "b");
  // A default error_code means success, so the helper can be handed the outcome of a filesystem
  // call directly.
  EXPECT_TRUE(worktree_directory_error({}).ok());
  EXPECT_EQ(worktree_directory_error(std::make_error_code(std::errc::permission_denied)).error(),
            "Failed to create worktree directory: Permission denied (os error 13)");
}

// Removal deletes a whole tree, so it must refuse anything that does not really lie below the
// worktree root. The refusals run first, and the user's file is read back before one real removal.
TEST(WorkspaceFolders, RemoveOnlyInsideTheWorktreeRoot) {
  TempFolder dir;
  auto data = dir / "data";
  auto wt = worktree_base_folder(data, "parent") / "feat";
  // Writing this file also brings the parent's worktree folder into being, which the link created
  // below needs.
  write_text(wt / "file.txt", "x");
  auto user = dir / "user-project";
  write_text(user / "keep.txt", "keep");
  std::filesystem::create_directory_symlink(user, worktree_base_folder(data, "parent") / "sneaky");

  auto outside = remove_worktree_folder(data, user);
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().starts_with("Refusing to remove a folder outside the worktree root: "));
  // By its text this path is inside the root; only following the link shows that it leads to the
  // user's project.
  auto via_link = remove_worktree_folder(data, worktree_base_folder(data, "parent") / "sneaky");
  ASSERT_FALSE(via_link.ok());
  // The root itself is refused as well, as removing it would take the worktrees of all parents
  // with it.
  auto root_itself = remove_worktree_folder(data, worktree_root(data));
  ASSERT_FALSE(root_itself.ok());
  auto escape = remove_worktree_folder(data, worktree_root(data) / ".." / "..");
  ASSERT_FALSE(escape.ok());
  EXPECT_EQ(read_text(user / "keep.txt"), "keep");

  ASSERT_TRUE(remove_worktree_folder(data, wt).ok());
  EXPECT_FALSE(std::filesystem::exists(wt));
  // Removing a folder that is already gone is an error, not a silent success, so callers must be
  // ready for it.
  auto again = remove_worktree_folder(data, wt);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Failed to remove worktree folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velto::workspaces
