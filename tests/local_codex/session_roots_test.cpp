#include "local_codex/session_roots.hpp"

#include "session_files.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velto::local_codex {
namespace {

using namespace velto::local_codex::testing;

TEST(SessionRoots, PathNormalisationAndContainment) {
  EXPECT_EQ(normalize_path_text("\\\\?\\C:\\X\\"), "C:/X");
  EXPECT_EQ(normalize_path_text("\\\\?\\UNC\\server\\share\\x"), "//server/share/x");
  EXPECT_EQ(normalize_path_text("/"), "");
  EXPECT_EQ(normalize_path_text("   "), "");
  EXPECT_EQ(normalize_path_text("//?/unc/x"), "unc/x");
  EXPECT_FALSE(path_is_same_or_under("/a", "/"));
  EXPECT_TRUE(path_is_same_or_under("/work/app/", "\\work\\app"));
  EXPECT_TRUE(path_is_same_or_under(" /work/app/x ", "/work/app"));
  EXPECT_FALSE(path_is_same_or_under("/work/app2", "/work/app"));
  // Linux names keep their case.
  EXPECT_FALSE(path_is_same_or_under("/Work/App", "/work/app"));
}

TEST(SessionRoots, OrderAndProviderHomes) {
  velto::testing::TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "codex-provider-homes/Beta");
  fs::create_directories(app / "codex-provider-homes/alpha");
  lc_write_file(app / "codex-provider-homes/file", "x");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", app / "codex-provider-homes/link");
  auto [folders, diagnostics] = list_codex_provider_homes_in(app);
  EXPECT_TRUE(diagnostics.empty());
  const std::string homes = (app / "codex-provider-homes").string();
  EXPECT_EQ(folders, (std::vector<fs::path>{homes + "/Beta/sessions", homes + "/Beta/archived_sessions",
                                            homes + "/alpha/sessions", homes + "/alpha/archived_sessions"}));
  EXPECT_TRUE(list_codex_provider_homes_in(dir / "missing").second.empty());
  EXPECT_EQ(list_codex_provider_homes_in(std::nullopt, "boom").second, std::vector<std::string>{"codex-provider-homes-unavailable: boom"});
  {
    // Listed as an unprivileged user that owns the folder, so its mode stops
    // the listing even when the tests run as root.
    velto::testing::give_to_unprivileged(dir.path());
    ::chmod((app / "codex-provider-homes").c_str(), 0);
    std::optional<decltype(list_codex_provider_homes_in(app))> unreadable;
    velto::testing::as_unprivileged([&] { unreadable.emplace(list_codex_provider_homes_in(app)); });
    ::chmod((app / "codex-provider-homes").c_str(), 0700);
    ASSERT_TRUE(unreadable.has_value());
    ASSERT_EQ(unreadable->second.size(), 1u);
    EXPECT_EQ(unreadable->second[0].rfind("codex-provider-homes-unreadable:" + homes + ":", 0), 0u);
    EXPECT_TRUE(unreadable->first.empty());
  }

  ::setenv("CODEX_HOME", (dir / "default").c_str(), 1);
  workspaces::WorkspaceMap map;
  workspaces::WorkspaceEntry w;
  w.id = "w";
  w.path = (dir / "proj").string();
  w.settings.codex_home = (dir / "default/").string();
  map["w"] = w;
  auto roots = collect_codex_session_roots_with(map, (dir / "proj/sub").string(), {{"/p/sessions"}, {"d1"}});
  EXPECT_EQ(roots.roots, (std::vector<fs::path>{dir / "default/sessions", dir / "default/archived_sessions", "/p/sessions"}));
  EXPECT_EQ(roots.diagnostics, std::vector<std::string>{"d1"});
  auto none = collect_codex_session_roots_with(map, std::string("/nowhere"), {});
  EXPECT_EQ(none.roots, (std::vector<fs::path>{dir / "default/sessions", dir / "default/archived_sessions"}));
  ::unsetenv("CODEX_HOME");
}

TEST(SessionRoots, WalkCollectsSessionFilesOnceAndSurvivesLinkCycles) {
  velto::testing::TempDir dir;
  const fs::path root = dir / "sessions";
  for (const char* name : {"b/x.jsonl", "a.jsonl", "b/x.JSONL", "b/x.jsonl.tmp", "b/x.json", "c.jsonl"})
    lc_write_file(root / name, "{}\n");
  fs::create_directory_symlink(root, root / "b/loop");        // a cycle
  fs::create_symlink(root / "c.jsonl", root / "b/linked.jsonl");
  auto listed = collect_session_files({root, root / "b"}, WalkLinks::Follow);
  EXPECT_EQ(listed, (std::vector<fs::path>{root / "a.jsonl", root / "b/linked.jsonl", root / "b/x.jsonl", root / "c.jsonl"}));
  auto strict = collect_session_files({root}, WalkLinks::Never);
  EXPECT_EQ(strict, (std::vector<fs::path>{root / "a.jsonl", root / "b/x.jsonl", root / "c.jsonl"}));
}

// Listings follow links only while they stay inside the walk's roots; a
// link into another root counts, a link elsewhere is passed over.
TEST(SessionRoots, ListingWalkDoesNotFollowLinksOutOfTheRoots) {
  velto::testing::TempDir dir;
  const fs::path root = dir / "sessions";
  const fs::path archived = dir / "archived_sessions";
  lc_write_file(root / "a.jsonl", "{}\n");
  lc_write_file(archived / "old.jsonl", "{}\n");
  lc_write_file(dir / "outside/secret.jsonl", "{}\n");
  lc_write_file(dir / "outside/deep/more.jsonl", "{}\n");
  fs::create_symlink(dir / "outside/secret.jsonl", root / "lnk.jsonl");
  fs::create_directory_symlink(dir / "outside/deep", root / "lnk-dir");
  fs::create_symlink(archived / "old.jsonl", root / "into-archive.jsonl");
  EXPECT_EQ(collect_session_files({root, archived}, WalkLinks::Follow),
            (std::vector<fs::path>{root / "a.jsonl", root / "into-archive.jsonl", archived / "old.jsonl"}));
  // A root that is itself a link (a dotfiles folder) is walked as usual.
  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_EQ(collect_session_files({dir / "root-link"}, WalkLinks::Follow),
            (std::vector<fs::path>{dir / "root-link/a.jsonl"}));
}

TEST(SessionRoots, WalkReachesDeepFoldersAndFoldersNamedLikeFiles) {
  velto::testing::TempDir dir;
  const fs::path root = dir / "sessions";
  // Deeper than the folders the walk keeps open at once; a folder's "d" sorts
  // before its "x.jsonl", so the deeper file comes first.
  fs::path deep30, deep39, deep = root;
  for (int level = 0; level < 40; ++level) {
    deep /= "d";
    if (level == 30) deep30 = deep / "x.jsonl";
  }
  deep39 = deep / "x.jsonl";
  for (const auto& f : {deep30, deep39, root / "f.jsonl/inner.jsonl", root / "g.jsonl"}) lc_write_file(f, "{}\n");
  // A folder with the files' extension is walked; a link to a folder already
  // walked adds nothing; a link to a file counts only when links are followed.
  fs::create_directory_symlink(root / "d", root / "e");
  fs::create_symlink(root / "g.jsonl", root / "d/d/link.jsonl");
  EXPECT_EQ(collect_session_files({root}, WalkLinks::Never),
            (std::vector<fs::path>{deep39, deep30, root / "f.jsonl/inner.jsonl", root / "g.jsonl"}));
  EXPECT_EQ(collect_session_files({root}, WalkLinks::Follow),
            (std::vector<fs::path>{deep39, deep30, root / "d/d/link.jsonl", root / "f.jsonl/inner.jsonl", root / "g.jsonl"}));
}

}  // namespace
}  // namespace velto::local_codex
