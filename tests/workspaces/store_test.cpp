// workspaces.json on disk: reading, whole-list writes, merges and the start-up clean-up.
#include "storage/file_store.hpp"
#include "test_support.hpp"
#include "workspaces/workspace_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace velto::workspaces {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Fields that are not set here keep the defaults of WorkspaceEntry, so a test states just what
// matters to it.
WorkspaceEntry entry(std::string id, std::string path, WorkspaceKind kind = WorkspaceKind::Main,
                     std::optional<std::string> parent = std::nullopt) {
  WorkspaceEntry e;
  e.id = std::move(id);
  // Built from e.id because the parameter has already been moved from: id "a" gives the name
  // "name-a".
  e.name = "name-" + e.id;
  e.path = std::move(path);
  e.kind = kind;
  e.parent_id = std::move(parent);
  return e;
}

// Keeps list order and repeated ids, so a test can check both position and count.
std::vector<std::string> ids(const std::vector<WorkspaceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// Follows the map's own iteration order; the expected lists below depend on that order.
std::vector<std::string> ids(const WorkspaceMap& map) {
  std::vector<std::string> out;
  for (const auto& [id, e] : map) out.push_back(id);
  return out;
}

// A missing file counts as "no workspaces yet", not as a read error, for both the list reader and
// the map reader.
TEST(WorkspaceStore, MissingFileIsAnEmptyListAndUpsertCreatesIt) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  auto list = read_workspace_entries(file);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto map = read_workspaces(file);
  ASSERT_TRUE(map.ok());
  EXPECT_TRUE(map->empty());
  // Neither read may create the file; otherwise the upsert below would not be the call that
  // creates it.
  EXPECT_FALSE(std::filesystem::exists(file));

  auto written = upsert_workspaces(file, {entry("a", "/a")});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(ids(*written), std::vector<std::string>{"a"});
  // The returned list is exactly what was stored: encoding it again gives the same bytes as the
  // file.
  EXPECT_EQ(read_text(file), encode_workspace_entries(*written));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing may remain at the lock path once the call has returned.
  EXPECT_FALSE(std::filesystem::exists(storage::lock_path_for(file)));
}

// Ids already in the list keep their position, and new ids go to the end in the order given.
TEST(WorkspaceStore, UpsertReplacesInPlaceAndAppendsNewIds) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  ASSERT_TRUE(write_workspaces(file, {entry("a", "/a"), entry("b", "/b"), entry("c", "/c")}).ok());
  auto b2 = entry("b", "/b2");
  auto d1 = entry("d", "/d1");
  auto d2 = entry("d", "/d2");
  // Traced on [a, b, c]: e is appended at index 3, b2 replaces index 1, d1 is appended at index 4,
  // and d2 then replaces d1 there. A repeated id within one call therefore ends with its last
  // value and a single slot.
  auto written = upsert_workspaces(file, {entry("e", "/e"), b2, d1, d2});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"a", "b", "c", "e", "d"}));
  EXPECT_EQ((*written)[1].path, "/b2");
  EXPECT_EQ((*written)[4].path, "/d2");
  auto stored = read_workspace_entries(file);
  ASSERT_TRUE(stored.ok());
  // Compares whole entries, not just ids, between the file and the returned list.
  EXPECT_EQ(*stored, *written);
}

// An upsert has to decode the current list before merging, so a decoding failure must stop it
// before any write.
TEST(WorkspaceStore, UpsertOverUndecodableFileWritesNothing) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  const std::string broken = "[\n  {\n    \"id\": \"a\",\n    \"name\": \"n\"\n  }\n]";
  write_text(file, broken);
  auto r = upsert_workspaces(file, {entry("x", "/x")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `path` at line 5 column 3");
  // The old bytes must survive, as they are the only record of the entries that could not be
  // decoded.
  EXPECT_EQ(read_text(file), broken);
  EXPECT_FALSE(std::filesystem::exists(storage::lock_path_for(file)));
}

TEST(WorkspaceStore, UnreadableFileIsKeptAsideAtStartUp) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  write_text(file, "{\"not\": \"a list\"}");
  auto map = read_workspaces(file);
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error(), "invalid type: map, expected a sequence at line 1 column 0");
  // The original stays where it was; what is kept aside is a copy, not the renamed file.
  EXPECT_EQ(read_text(file), "{\"not\": \"a list\"}");
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The end of the copy's name is not fixed here, so the folder is searched by prefix.
    if (e.path().filename().string().starts_with("workspaces.json.unreadable-")) {
      ++copies;
      EXPECT_EQ(read_text(e.path()), "{\"not\": \"a list\"}");
    }
  }
  EXPECT_EQ(copies, 1);

  // The byte 0xff cannot occur in UTF-8, so this fails on the encoding, with a different message
  // from the JSON error above. The copies were counted before this second bad file was written.
  write_text(file, "[\xff]");
  auto bad_utf8 = read_workspaces(file);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error(), "stream did not contain valid UTF-8");
}

// A list that exists but cannot be read is never replaced by a whole-list
// write: the user's workspaces may still be in it.
TEST(WorkspaceStore, WholeListWriteRefusesToReplaceAnUnreadableFile) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  // A FIFO exists but is not a regular file. A plain blocking open for reading would wait for a
  // writer, so a reader that did not turn it away would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  auto map = read_workspaces(file);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error(), file.string() + " is not a regular file");
  // One line feed means one log line, and it has to name the file.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(file.string()), std::string::npos) << log;

  // The refusal wraps the reader's own error, so the path appears twice in the message.
  auto st = write_workspaces(file, {entry("a", "/a")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Refusing to replace " + file.string() + ", which could not be read: " + file.string() +
                            " is not a regular file");
  struct stat after {};
  // Looks at the path itself: a write that had renamed a new file over it would leave a regular
  // file here.
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_FALSE(std::filesystem::exists(storage::lock_path_for(file)));
}

// A lower rank is a better default; an empty rank means the path is no default workspace.
TEST(WorkspaceStore, DefaultWorkspaceRanks) {
  struct Case {
    const char* path;
    std::optional<int> rank;
  };
  // The rows cover both slash styles, letter case, outer spaces and trailing slashes, none of
  // which change the rank. The empty ranks show that the parent folder must match exactly, dot
  // included, and that "workspace" must be the last part.
  const Case cases[] = {
      {"/home/a/.velto/workspace", 0},
      {"C:\\Users\\a\\.pravelin\\workspace\\", 2},
      {"c:/users/a/.TOVIX/Workspace", 1},
      {"  /x/com.qorvanel.velto/workspace//  ", 3},
      {"/x/com.qorvanel.tovix/workspace", 4},
      {"/x/com.qorvanel.pravelin/workspace", 5},
      {"/x/velto/workspace", std::nullopt},
      {"/x/.velto/workspaces", std::nullopt},
      {"/x/.velto/workspace/sub", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(is_default_workspace_path(c.path), c.rank) << c.path;
}

TEST(WorkspaceStore, ComparisonFormOfFolders) {
  // Outer spaces go, backslashes become slashes and the trailing slash is dropped, while letter
  // case stays.
  EXPECT_EQ(normalize_path_for_compare("  D:\\Proj\\  "), "D:/Proj");
  EXPECT_EQ(normalize_path_for_compare("/"), "/");
  // Dropping trailing slashes must stop at the root, or it would compare as an empty string.
  EXPECT_EQ(normalize_path_for_compare("///"), "/");
  EXPECT_EQ(normalize_path_for_compare("/a/B//"), "/a/B");
  EXPECT_NE(normalize_path_for_compare("/a/b"), normalize_path_for_compare("/a/B"));
  // An absolute folder compares in its stored spelling.
  EXPECT_EQ(normalize_path_for_compare("/a/./b/../c/."), "/a/c");
  // A relative path keeps its "." parts and loses just the trailing slash.
  EXPECT_EQ(normalize_path_for_compare("rel/./x/"), "rel/./x");
}

TEST(WorkspaceStore, DedupeDropsWorseDefaultWorkspaces) {
  // Ranks here are x none, a 2, b 1, c 1 and w 0. The best rank in the whole list wins, even
  // across different parent folders and for a worktree, so a, b and c go, while x is not a default
  // and stays.
  auto out = dedupe_workspace_entries({entry("x", "/p"), entry("a", "C:\\Users\\a\\.pravelin\\workspace\\"),
                                       entry("b", "c:/users/a/.TOVIX/Workspace"), entry("c", "/h/.tovix/workspace"),
                                       entry("w", "/h/.velto/workspace/", WorkspaceKind::Worktree, "a")});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(ids(out.entries), (std::vector<std::string>{"x", "w"}));
  // Entries dropped as default workspaces are not re-pointed.
  EXPECT_EQ(out.entries[1].parent_id, std::optional<std::string>("a"));

  // A lone default workspace has nothing better beside it, so nothing changes.
  auto single = dedupe_workspace_entries({entry("a", "/h/.velto/workspace"), entry("b", "/q")});
  EXPECT_FALSE(single.changed);
  EXPECT_EQ(ids(single.entries), (std::vector<std::string>{"a", "b"}));
}

TEST(WorkspaceStore, DedupeMergesMainWorkspacesOfOneFolder) {
  // m1 and m2 both compare as "/proj", so the earlier m1 stays and m2 is folded into it. m3
  // differs in letter case and is another folder. Worktrees are not merged, even in the same
  // folder.
  auto out = dedupe_workspace_entries({entry("m1", "/proj/"), entry("wt1", "/proj", WorkspaceKind::Worktree, "m2"),
                                       entry("m2", "/proj"), entry("m3", "/PROJ"),
                                       entry("wt2", "/proj", WorkspaceKind::Worktree, "m3")});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(ids(out.entries), (std::vector<std::string>{"m1", "wt1", "m3", "wt2"}));
  // wt1 stands before its parent m2 in the list, so re-pointing must also reach entries seen
  // before the duplicate was found.
  EXPECT_EQ(out.entries[1].parent_id, std::optional<std::string>("m1"));
  EXPECT_EQ(out.entries[3].parent_id, std::optional<std::string>("m3"));

  auto none = dedupe_workspace_entries({entry("m", "/proj"), entry("w", "/proj", WorkspaceKind::Worktree, "m")});
  EXPECT_FALSE(none.changed);
}

TEST(WorkspaceStore, ReadWorkspacesRewritesOnlyWhenSomethingCollapsed) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  // Hand-written: no rewrite when nothing collapses, even with duplicate ids.
  const std::string hand = R"([{"id":"a","name":"one","path":"/a"},{"id":"a","name":"two","path":"/b"}])";
  write_text(file, hand);
  auto map = read_workspaces(file);
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(ids(*map), std::vector<std::string>{"a"});
  // Both entries have the id "a", and the map holds one per id: the later one wins. That loss is
  // in the map alone and does not count as a clean-up.
  EXPECT_EQ(map->at("a").name, "two");
  EXPECT_EQ(read_text(file), hand);

  write_text(file, R"([{"id":"m1","name":"one","path":"/p/"},{"id":"m2","name":"two","path":"/p"},)"
                   R"({"id":"w","name":"w","path":"/w","kind":"worktree","parentId":"m2"}])");
  auto merged = read_workspaces(file);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"m1", "w"}));
  // The worktree pointed at the dropped m2 and must follow it to m1, or its parent would not be in
  // the map.
  EXPECT_EQ(merged->at("w").parent_id, std::optional<std::string>("m1"));
  auto stored = read_workspace_entries(file);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ids(*stored), (std::vector<std::string>{"m1", "w"}));
}

TEST(WorkspaceStore, ReadWorkspacesRewritesWithoutTheWorseDefaultWorkspace) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  // Ranks 2 and 1: the later entry b stays, so rank decides here and not position.
  ASSERT_TRUE(write_workspaces(file, {entry("a", "C:\\Users\\a\\.pravelin\\workspace\\"),
                                      entry("b", "c:/users/a/.TOVIX/Workspace")})
                  .ok());
  auto map = read_workspaces(file);
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(ids(*map), std::vector<std::string>{"b"});
  auto stored = read_workspace_entries(file);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ids(*stored), std::vector<std::string>{"b"});
}

TEST(WorkspaceStore, AFailedRewriteIsLoggedAndTheCleanedMapStillReturned) {
  TempFolder dir;
  // The longest file name a folder allows: its lock name is too long, so the
  // rewrite fails while the read works.
  auto file = dir / (std::string(250, 'w') + ".json");
  const std::string text = R"([{"id":"m1","name":"one","path":"/p"},{"id":"m2","name":"two","path":"/p/"}])";
  write_text(file, text);
  ::testing::internal::CaptureStderr();
  auto map = read_workspaces(file);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(map.ok()) << map.error();
  EXPECT_EQ(ids(*map), std::vector<std::string>{"m1"});
  // The file still holds both entries, while the map already has the clean result.
  EXPECT_EQ(read_text(file), text);
  // An exact match, so nothing else may be logged; 36 is the Linux number for this error.
  EXPECT_EQ(log, "[storage] failed to persist default workspace dedupe for " + file.string() +
                     ": File name too long (os error 36)\n");
}

// The list is stored as given, without sorting: z stays before a.
TEST(WorkspaceStore, WholeListWriteKeepsTheGivenOrder) {
  TempFolder dir;
  auto file = dir / "workspaces.json";
  ASSERT_TRUE(write_workspaces(file, {entry("z", "/z"), entry("a", "/a")}).ok());
  auto stored = read_workspace_entries(file);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(ids(*stored), (std::vector<std::string>{"z", "a"}));
  // An empty list is a valid write over a readable file and leaves an empty JSON array, not an
  // empty or missing file.
  ASSERT_TRUE(write_workspaces(file, {}).ok());
  EXPECT_EQ(read_text(file), "[]");
}

}  // namespace
}  // namespace velto::workspaces
