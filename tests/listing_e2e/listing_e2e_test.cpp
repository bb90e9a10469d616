// The workspace listing methods over the line protocol, against the built daemon.

#include "e2e/harness.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

// Creates a repository with a working tree; the 0 means not bare. ASSERT_EQ is allowed only in a
// function that returns void, and a failure leaves just this helper, so the caller carries on.
void git_init(const fs::path& p) {
  git_libgit2_init();
  git_repository* repo = nullptr;
  ASSERT_EQ(git_repository_init(&repo, p.c_str(), 0), 0);
  git_repository_free(repo);
  git_libgit2_shutdown();
}

// Time stamps in the past: the listing cache does not trust a folder that
// changed while (or just before) it was scanned.
void backdate(const fs::path& root) {
  // One stamp in whole seconds, 100 seconds back, serves as both access and modification time for
  // the root and everything below it.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  (std::chrono::system_clock::now() - std::chrono::seconds(100)).time_since_epoch())
                  .count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, root.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  // The iterator does not descend into linked folders, and the no-follow flag stamps a link itself
  // instead of its target. Stamping a child leaves its parent's modification time alone, so the
  // root can safely go first.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    ::utimensat(AT_FDCWD, it->path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

bool contains(const Json& arr, const std::string& s) { return std::find(arr.begin(), arr.end(), Json(s)) != arr.end(); }

// The tests share one file tree and one daemon, and so its listing cache. A test that checks for a
// fresh listing asks for forceRefresh, and a test that edits the tree has to put it back.
class ListingE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path ws_, big_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>("velto-listing-e2e");
    const fs::path base = fs::canonical(files_->path());
    ws_ = base / "ws";
    big_ = base / "big";
    fs::create_directories(ws_);
    git_init(ws_);
    // The three rule files act differently: .gitignore only marks entries, while the exclude file
    // and .ignore also keep deeper folders such as src/private and src/generated out of the tree
    // listing.
    write_file(ws_ / ".gitignore", "*.log\nbuild-out/\n");
    write_file(ws_ / ".git/info/exclude", "private/\n");
    write_file(ws_ / ".ignore", "generated/\n");
    write_file(ws_ / "app.log", "x");
    write_file(ws_ / "src/main.c", "int main;");
    write_file(ws_ / "src/debug.log", "x");
    write_file(ws_ / "src/generated/skip.c", "");
    write_file(ws_ / "src/private/skip.c", "");
    write_file(ws_ / "private/listed-not-walked.c", "");
    write_file(ws_ / "build-out/o.o", "");
    write_file(ws_ / "node_modules/pkg/index.js", "");
    write_file(ws_ / "notes.txt", "hello");
    fs::create_symlink(ws_ / "src", ws_ / "src-link");
    fs::create_directories(big_ / "many");
    // The names run from f10000 to f21999, all of equal length, so byte order is number order.
    // 12000 files just reach the tree listing's cap and go far past the 2000 files of a folder
    // listing.
    for (int i = 0; i < 12000; ++i) write_file(big_ / "many" / ("f" + std::to_string(10000 + i)), "");
    // Has to follow the last write, because creating an entry renews its folder's time stamp and
    // the cache checks need old ones.
    backdate(base);

    DaemonConfig cfg;
    auto entry = [](const std::string& id, const fs::path& p) {
      return Json{{"id", id},         {"name", id},          {"path", p.string()},  {"codex_bin", nullptr},
                  {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr}, {"settings", Json::object()}};
    };
    // The ids ws-1 and ws-big used in the requests are defined here, and the data goes into the
    // configuration before the daemon starts.
    cfg.data_files["workspaces.json"] = Json::array({entry("ws-1", ws_), entry("ws-big", big_)}).dump(2);
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    // The daemon stops first, so it is not running on folders that are being deleted.
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  // Gives each test an authenticated connection of its own to the shared daemon.
  std::unique_ptr<Client> client() {
    auto c = daemon_->connect();
    c->auth();
    return c;
  }
};

TEST_F(ListingE2e, TreeListingHonoursIgnoreRules) {
  auto c = client();
  // Forced, so that the "miss" expected below does not depend on which tests ran before.
  Json r = c->call_result("list_workspace_files", {{"workspaceId", "ws-1"}, {"forceRefresh", true}});
  const Json& files = r["files"];
  const Json& dirs = r["directories"];
  EXPECT_TRUE(contains(files, "src/main.c"));
  EXPECT_TRUE(contains(files, "app.log"));
  EXPECT_TRUE(contains(r["gitignored_files"], "app.log"));
  EXPECT_TRUE(contains(r["gitignored_files"], "src/debug.log"));
  EXPECT_TRUE(contains(r["gitignored_directories"], "build-out"));
  EXPECT_TRUE(contains(r["gitignored_directories"], "private"));
  EXPECT_TRUE(contains(dirs, "private"));
  // private sits at the first level, so it is listed and marked but its content is not walked.
  EXPECT_FALSE(contains(files, "private/listed-not-walked.c"));
  EXPECT_FALSE(contains(dirs, "src/generated"));
  EXPECT_FALSE(contains(dirs, "src/private"));
  EXPECT_TRUE(contains(dirs, "node_modules"));
  EXPECT_FALSE(contains(dirs, "node_modules/pkg"));
  // The link to src appears neither as a folder nor as a file.
  EXPECT_FALSE(contains(dirs, "src-link"));
  EXPECT_FALSE(contains(files, "src-link"));
  EXPECT_FALSE(contains(dirs, ".git"));
  EXPECT_EQ(r["scan_state"], "complete");
  EXPECT_EQ(r["limit_hit"], false);
  EXPECT_EQ(r["listingBudget"]["cacheState"], "miss");
  EXPECT_EQ(r["listingBudget"]["maxEntries"], 12000);
  // Null stands for a listing of the whole tree; a folder listing gives the requested path, which
  // is "" for the root.
  EXPECT_TRUE(r["listingBudget"]["requestedPath"].is_null());
  EXPECT_EQ(r["payloadBudget"]["surfaceId"], "workspaces.file.initial-listing");
  // Stays false when node_modules has no entry at all, so a missing entry fails the test too.
  bool dependency = false;
  for (const auto& e : r["directory_entries"])
    if (e["path"] == "node_modules") dependency = e["special_kind"] == "dependency";
  EXPECT_TRUE(dependency);
}

TEST_F(ListingE2e, ReplyKeysAreInByteOrder) {
  auto c = client();
  // The raw line is needed because a parsed object may put its keys in an order of its own.
  auto line = c->call_raw("list_workspace_files", {{"workspaceId", "ws-1"}});
  ASSERT_TRUE(line);
  // The search starts at this object because keys such as cacheState and partial occur in
  // listingBudget as well.
  auto pos = line->find("\"payloadBudget\":{");
  ASSERT_NE(pos, std::string::npos);
  auto budget = line->substr(pos);
  std::vector<std::string> keys{"cacheState", "command", "estimatedBytes", "evidenceClass",
                                "itemCount",  "partial", "surfaceId",      "truncated"};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search begins where the previous key was found, so a key that comes too early is not
    // found and fails the assertion.
    auto p = budget.find("\"" + k + "\":", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
}

TEST_F(ListingE2e, CacheHitInvalidationAndForcedRefresh) {
  auto c = client();
  Json p = {{"workspaceId", "ws-1"}};
  // Fills the cache with a current listing, so the plain request that follows can expect a hit in
  // any test order.
  c->call_result("list_workspace_files", {{"workspaceId", "ws-1"}, {"forceRefresh", true}});
  Json hit = c->call_result("list_workspace_files", p);
  EXPECT_EQ(hit["listingBudget"]["cacheState"], "hit");
  EXPECT_EQ(hit["payloadBudget"]["cacheState"], "hit");
  // A forceRefresh that is not a boolean counts as false.
  Json still = c->call_result("list_workspace_files", {{"workspaceId", "ws-1"}, {"forceRefresh", "yes"}});
  EXPECT_EQ(still["listingBudget"]["cacheState"], "hit");
  EXPECT_EQ(still["sourceVersion"], hit["sourceVersion"]);

  // Editing the .ignore file changes what is walked.
  write_file(ws_ / ".ignore", "generated/\nsrc/\n");
  Json after = c->call_result("list_workspace_files", p);
  // "invalidated" means that a cached listing existed but its sources had changed; a forced
  // request reports "miss" instead.
  EXPECT_EQ(after["listingBudget"]["cacheState"], "invalidated");
  // src is at the first level, so the new rule stops the walk from entering it and its files drop
  // out.
  EXPECT_FALSE(contains(after["files"], "src/main.c"));
  EXPECT_NE(after["sourceVersion"], hit["sourceVersion"]);
  // Restores the shared file for the other tests. The stamps are then set back, since a fresh
  // change could keep the next listing from being reused, and the last check needs a hit.
  write_file(ws_ / ".ignore", "generated/\n");
  backdate(ws_);

  Json forced = c->call_result("list_workspace_files", {{"workspaceId", "ws-1"}, {"forceRefresh", true}});
  EXPECT_EQ(forced["listingBudget"]["cacheState"], "miss");
  EXPECT_TRUE(contains(forced["files"], "src/main.c"));
  EXPECT_EQ(c->call_result("list_workspace_files", p)["listingBudget"]["cacheState"], "hit");
}

TEST_F(ListingE2e, DirectoryChildren) {
  auto c = client();
  Json r = c->call_result("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", "src"}});
  EXPECT_EQ(r["files"], Json::array({"src/debug.log", "src/main.c"}));
  // Both folders are missing from the tree listing but appear here: the exclude file and .ignore
  // do not hide the direct children of a requested folder.
  EXPECT_EQ(r["directories"], Json::array({"src/generated", "src/private"}));
  EXPECT_EQ(r["gitignored_files"], Json::array({"src/debug.log"}));
  EXPECT_EQ(r["listingBudget"]["requestedPath"], "src");
  EXPECT_EQ(r["listingBudget"]["depth"], 1);
  // The first entry is the requested folder itself, which has been read. The second is its
  // subfolder src/generated, whose content this call does not look at.
  EXPECT_EQ(r["directory_entries"][0]["child_state"], "loaded");
  EXPECT_EQ(r["directory_entries"][1]["child_state"], "unknown");
  Json again = c->call_result("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", "src"}});
  EXPECT_EQ(again["listingBudget"]["cacheState"], "hit");
  EXPECT_EQ(again["sourceVersion"], r["sourceVersion"]);
  Json forced = c->call_result("list_workspace_directory_children",
                               {{"workspaceId", "ws-1"}, {"path", "src"}, {"forceRefresh", true}});
  EXPECT_EQ(forced["listingBudget"]["cacheState"], "miss");

  Json root = c->call_result("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", ""}});
  // An empty path is valid and means the workspace root, whereas " / " is refused as empty.
  EXPECT_EQ(root["listingBudget"]["requestedPath"], "");
  // app.log matches *.log and is marked in the tree listing, but the folder listing of the root
  // carries no file marks.
  EXPECT_TRUE(root["gitignored_files"].empty());
  EXPECT_FALSE(contains(root["directories"], ".git"));
  EXPECT_FALSE(contains(root["directories"], "src-link"));
}

TEST_F(ListingE2e, Errors) {
  auto c = client();
  EXPECT_EQ(c->call_error("list_workspace_files", {{"workspaceId", "nope"}}), "workspace not found");
  EXPECT_EQ(c->call_error("list_workspace_files", Json::object()), "missing or invalid `workspaceId`");
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "ws-1"}}),
            "missing or invalid `path`");
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "nope"}, {"path", "src"}}),
            "workspace not found");
  // The path exists but is a file, which gets a message of its own.
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", "notes.txt"}}),
            "Path is not a directory.");
  // A path that climbs out with ".." is refused as invalid.
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", "../x"}}),
            "Invalid directory path.");
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", " / "}}),
            "Directory path cannot be empty.");
  // The folder exists on disk, yet a path inside .git is refused instead of being listed.
  EXPECT_EQ(c->call_error("list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", ".git/info"}}),
            "Cannot access .git directory.");
}

TEST_F(ListingE2e, CapsGivePartialListings) {
  auto c = client();
  // On a busy machine a walk can run out of its time budget first; such a
  // listing is not kept, so asking again walks again, until one gets to the cap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json tree;
  do {
    // No forceRefresh, so a listing that did reach the cap may come from the cache. The loop body
    // runs at least once, and if time runs out the size check below fails.
    tree = c->call_result("list_workspace_files", {{"workspaceId", "ws-big"}});
  } while (tree["files"].size() < 12000u && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(tree["files"].size(), 12000u);
  // The folder holds exactly 12000 files, so none is missing, but reaching the cap is enough to
  // flag the listing as partial.
  EXPECT_EQ(tree["limit_hit"], true);
  EXPECT_EQ(tree["scan_state"], "partial");
  EXPECT_EQ(tree["listingBudget"]["partial"], true);
  EXPECT_EQ(tree["payloadBudget"]["truncated"], true);

  Json kids;
  do {
    // Shares the deadline with the loop above, so both together get 60 seconds; even after it has
    // passed, one request is still made.
    kids = c->call_result("list_workspace_directory_children", {{"workspaceId", "ws-big"}, {"path", "many"}});
  } while (kids["files"].size() < 2000u && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(kids["files"].size(), 2000u);
  // The 2000 files kept out of 12000 start with the lowest name.
  EXPECT_EQ(kids["files"][0], "many/f10000");
  EXPECT_EQ(kids["limit_hit"], true);
  // many has no subfolders, so this entry is the requested folder itself, and has_more tells the
  // client that files were left out.
  EXPECT_EQ(kids["directory_entries"][0]["child_state"], "partial");
  EXPECT_EQ(kids["directory_entries"][0]["has_more"], true);
}

}  // namespace
