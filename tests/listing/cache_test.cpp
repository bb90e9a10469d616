/*
 * Checks when a ListingCache may answer a file listing from memory and when it must scan again.
 * The fixture builds a git workspace and a separate home folder on disk and backdates both; its
 * two state helpers run one listing request, keep the response in `last` and return the cache
 * state it reports. A typical test warms the cache, changes something on disk and asks again, so
 * that the reported Hit, Miss or Invalidated is the result under test. Further tests pin down the
 * text of signatures and keys, and the last one compares the answers of several threads with
 * serial ones.
 */
#include "fixture.hpp"
#include "listing/directory_children.hpp"
#include "listing/tree_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

using namespace velto::listing;
using listing_test::ScopedEnv;
using listing_test::TempTree;

namespace {

class ListingCacheTest : public ::testing::Test {
 protected:
  TempTree home;
  // Members are initialised in declaration order, so `home` has to stay above these two, whose
  // initialisers call home.root().
  ScopedEnv home_env{"HOME", home.root().string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home.root() / ".config").string()};
  TempTree tree;
  ListingCache cache;

  // The tree and the home folder hold the ignore files that later tests edit. settle() has to come
  // last, because creating a file also renews the time stamp of its folder.
  void SetUp() override {
    tree.git_init();
    tree.file(".gitignore", "*.log\n");
    tree.file("src/.gitignore", "*.tmp\n");
    tree.file("src/main.c", "int main;");
    tree.file("src/deep/x.c");
    tree.file("notes.txt", "hello");
    tree.file("sub/.ignore", "gen/\n");
    tree.file("sub/gen/out.c");
    tree.file("sub/a.c");
    home.file(".config/git/ignore", "*.swp\n");
    settle();
  }
  // Time stamps in the past, so the listings do not count as racing with changes.
  void settle() {
    tree.backdate();
    home.backdate();
  }

  // Overwrites `last` on every call, so a test that compares two responses must copy the first one
  // before asking again.
  ScanCacheState tree_state(bool force = false) {
    last = list_workspace_files_task(cache, tree.root(), kTreeEntryCap, force);
    return last.listingBudget->cacheState;
  }
  ScanCacheState children_state(const std::string& path, bool force = false) {
    auto r = list_workspace_directory_children_task(cache, tree.root(), path, kChildrenEntryCap, force);
    EXPECT_TRUE(r.ok()) << r.error();
    last = *r;
    EXPECT_EQ(last.listingBudget->cacheState, last.payloadBudget->cacheState);
    return last.listingBudget->cacheState;
  }
  // Truncates and refills the existing file, which leaves the entries of its folder, and so the
  // folder's time stamp, as they were. The temporary stream closes at the end of the statement, so
  // the content is written out before the next request.
  static void rewrite(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  WorkspaceListingResponse last;
};

TEST_F(ListingCacheTest, SecondRequestHitsAndReturnsTheSameListing) {
  EXPECT_EQ(tree_state(), ScanCacheState::Miss);
  auto first = last;
  EXPECT_EQ(tree_state(), ScanCacheState::Hit);
  EXPECT_EQ(last.files, first.files);
  EXPECT_EQ(last.sourceVersion, first.sourceVersion);
  EXPECT_EQ(last.payloadBudget->cacheState, ScanCacheState::Hit);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ListingCacheTest, ForceRefreshReportsMiss) {
  EXPECT_EQ(tree_state(), ScanCacheState::Miss);
  // A forced request reports Miss even though a usable entry exists; the plain request after it
  // hits, so forcing does not leave the cache without an entry.
  EXPECT_EQ(tree_state(true), ScanCacheState::Miss);
  EXPECT_EQ(tree_state(), ScanCacheState::Hit);
}

TEST_F(ListingCacheTest, RewritingAnUnwatchedFileInPlaceStillHits) {
  EXPECT_EQ(tree_state(), ScanCacheState::Miss);
  rewrite(tree / "notes.txt", "changed content");
  EXPECT_EQ(tree_state(), ScanCacheState::Hit);
}

// Every change that can alter the listing invalidates it: entries added or
// removed in any listed folder, and every ignore source the walk or git reads.
TEST_F(ListingCacheTest, EveryWatchedChangeInvalidates) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The changes pile up on one tree and are not undone, so their order matters: src/deep/y.c is
  // added before src/deep is renamed. The edit of the global excludes keeps the length at 6 bytes,
  // "*.swp" and "*.swx" plus a newline, so file size alone cannot reveal it.
  const std::vector<Change> changes = {
      {"file added in root", [&] { tree.file("new.txt"); }},
      {"file added in listed folder", [&] { tree.file("src/deep/y.c"); }},
      {"file removed", [&] { std::filesystem::remove(tree / "src/main.c"); }},
      {"folder renamed", [&] { std::filesystem::rename(tree / "src/deep", tree / "src/deeper"); }},
      {"root .gitignore edited", [&] { rewrite(tree / ".gitignore", "*.logx\n"); }},
      {"nested .gitignore edited", [&] { rewrite(tree / "src/.gitignore", "*.tmpx\n"); }},
      {"exclude created", [&] { tree.file(".git/info/exclude", "notes.txt\n"); }},
      {".ignore edited", [&] { rewrite(tree / "sub/.ignore", "other/\n"); }},
      {"global excludes edited", [&] { rewrite(home / ".config/git/ignore", "*.swx\n"); }},
      {"user git config created", [&] { home.file(".gitconfig", "[core]\n\texcludesFile = ~/x\n"); }},
      {"repository config edited", [&] { rewrite(tree / ".git/config", "[core]\n\tbare = false\n"); }},
  };
  for (const auto& c : changes) {
    // Each round starts from a fresh baseline: stamps are moved back, a forced scan replaces the
    // entry, and the Hit check proves that it is usable. Without that, an Invalidated result could
    // still stem from the previous change.
    settle();
    tree_state(true);
    ASSERT_EQ(tree_state(), ScanCacheState::Hit) << c.what;
    c.apply();
    EXPECT_EQ(tree_state(), ScanCacheState::Invalidated) << c.what;
  }
}

TEST_F(ListingCacheTest, ParentIgnoreFileIsWatched) {
  // The walk reads `.ignore` files above the root too.
  TempTree outer;
  outer.file("ws/a.c");
  outer.backdate();
  const auto ws = outer / "ws";
  list_workspace_files_task(cache, ws, kTreeEntryCap, false);
  EXPECT_EQ(list_workspace_files_task(cache, ws, kTreeEntryCap, false).listingBudget->cacheState,
            ScanCacheState::Hit);
  // This file did not exist when the listing was stored, so checking just the ignore files that
  // were found then would not notice it.
  outer.file(".ignore", "*.c\n");
  auto r = list_workspace_files_task(cache, ws, kTreeEntryCap, false);
  EXPECT_EQ(r.listingBudget->cacheState, ScanCacheState::Invalidated);
}

TEST_F(ListingCacheTest, ChangesDuringOrJustBeforeTheScanAreNotTrusted) {
  tree.file("fresh.txt");  // the root changed just now
  // Stamped a little ahead, so that the change counts as racing with the scan
  // however long this busy machine takes to start it.
  auto ahead = std::chrono::system_clock::now() + std::chrono::seconds(10);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ahead.time_since_epoch()).count();
  struct timespec stamps[2] = {{secs, 0}, {secs, 0}};
  // Element 0 is the access time and element 1 the modification time. The root folder is stamped
  // after fresh.txt is added, since adding a file renews the folder's own stamp.
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.root().c_str(), stamps, 0), 0);
  EXPECT_EQ(tree_state(), ScanCacheState::Miss);
  EXPECT_EQ(tree_state(), ScanCacheState::Invalidated);  // scanned again once
  settle();
  // The stored entry still stems from a scan under the future stamp, so a forced scan has to
  // replace it before a hit can be expected.
  tree_state(true);
  EXPECT_EQ(tree_state(), ScanCacheState::Hit);
}

TEST_F(ListingCacheTest, TimeCutListingsAreNeverServed) {
  const auto root = tree.root();
  auto key = new_listing_cache_key(root, ListingStrategy::Initial, std::nullopt, kTreeEntryCap);
  TreeScanBudgets no_time;
  // A time budget of zero cuts the scan whatever the speed of the machine. The cached function is
  // called directly because it takes the scan as a callback, which lets the test pass this budget.
  no_time.time = std::chrono::nanoseconds(0);
  auto scan = [&] { return scan_workspace_file_tree(root, kTreeEntryCap, no_time); };
  auto a = list_workspace_files_cached(cache, key, root, kTreeEntryCap, scan);
  EXPECT_EQ(a.state, ScanCacheState::Miss);
  EXPECT_TRUE(a.listing.limit_hit);
  auto b = list_workspace_files_cached(cache, key, root, kTreeEntryCap, scan);
  EXPECT_EQ(b.state, ScanCacheState::Invalidated);
  // A listing cut by a count cap is cached like a complete one.
  auto c = list_workspace_files_task(cache, root, 1, false);
  EXPECT_TRUE(c.limit_hit);
  EXPECT_EQ(list_workspace_files_task(cache, root, 1, false).listingBudget->cacheState, ScanCacheState::Hit);
}

TEST_F(ListingCacheTest, TreeAndFolderListingsNeverShareAnEntry) {
  EXPECT_EQ(tree_state(), ScanCacheState::Miss);
  EXPECT_EQ(children_state(""), ScanCacheState::Miss);
  EXPECT_EQ(children_state("src"), ScanCacheState::Miss);
  EXPECT_EQ(children_state("src"), ScanCacheState::Hit);
  EXPECT_EQ(children_state("/src/"), ScanCacheState::Hit);  // the same normalised folder
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(ListingCacheTest, FolderListingInvalidation) {
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"child added", [&] { tree.file("src/deep/new.c"); }},
      {"root .gitignore edited", [&] { rewrite(tree / ".gitignore", "*.logz\n"); }},
      {"gitignore on the way down edited", [&] { rewrite(tree / "src/.gitignore", "x\n"); }},
      {"gitignore of the folder created", [&] { tree.file("src/deep/.gitignore", "*.c\n"); }},
      {"exclude created", [&] { tree.file(".git/info/exclude", "x\n"); }},
      {"global excludes edited", [&] { rewrite(home / ".config/git/ignore", "*.c\n"); }},
  };
  for (const auto& c : changes) {
    settle();
    children_state("src/deep", true);
    ASSERT_EQ(children_state("src/deep"), ScanCacheState::Hit) << c.what;
    c.apply();
    EXPECT_EQ(children_state("src/deep"), ScanCacheState::Invalidated) << c.what;
  }
  settle();
  children_state("src/deep", true);
  rewrite(tree / "src/deep/x.c", "int x;");  // content only: the folder is unchanged
  EXPECT_EQ(children_state("src/deep"), ScanCacheState::Hit);
}

TEST_F(ListingCacheTest, SignatureLines) {
  EXPECT_EQ(gitignore_source_signature("gitignore:root", tree / "missing"), "gitignore:root:missing");
  tree.file("sized", "12345");
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, (tree / "sized").c_str(), ts, 0);
  // The parts are label, presence, size in bytes and modification time in milliseconds: 1700000000
  // s and 123456789 ns give 1700000000123, with the rest of the nanoseconds dropped.
  EXPECT_EQ(gitignore_source_signature("x", tree / "sized"), "x:present:5:1700000000123");
  // Five seconds before the epoch would be -5000 ms, but the signature is expected to show 0 for
  // it.
  struct timespec before_epoch[2] = {{-5, 0}, {-5, 0}};
  ::utimensat(AT_FDCWD, (tree / "sized").c_str(), before_epoch, 0);
  EXPECT_EQ(gitignore_source_signature("x", tree / "sized"), "x:present:5:0");

  auto lines = gitignore_source_lines(tree.root(), std::string("src//app"));
  // Two fixed lines, root and exclude, plus one for each folder on the way down, src and src/app,
  // make 4; the doubled slash adds no empty part. A missing file gets a line too, so creating it
  // later changes the text.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("gitignore:root:", 0), 0u);
  EXPECT_EQ(lines[1].rfind("gitignore:exclude:", 0), 0u);
  // The tail is taken from the line itself, so this checks the prefix and leaves size and time
  // open.
  EXPECT_EQ(lines[2], "gitignore:src:present:" + lines[2].substr(std::string("gitignore:src:present:").size()));
  EXPECT_EQ(lines[3], "gitignore:src/app:missing");
  EXPECT_EQ(gitignore_source_lines(tree.root(), std::nullopt).size(), 2u);
  EXPECT_EQ(slash_path_to_relative_path("/a//b/"), std::filesystem::path("a/b"));
}

TEST_F(ListingCacheTest, DescriptorTexts) {
  auto d = build_listing_cache_descriptor("/w", ListingStrategy::Initial, std::nullopt, 12000, "sig");
  EXPECT_EQ(d.root_digest, sha256_hex("/w"));
  EXPECT_EQ(d.namespace_text, "workspace-filetree");
  // The digests are taken over these exact strings, so a change to field order, spelling or schema
  // name changes the keys. An absent path is written as an empty one.
  EXPECT_EQ(d.key_digest, sha256_hex("mode=Initial;path=;max=12000;schema=workspace-files-v1"));
  auto c = build_listing_cache_descriptor("/w", ListingStrategy::DirectoryChildren, std::string("a/b"), 2000, "sig");
  EXPECT_EQ(c.key_digest, sha256_hex("mode=DirectoryChildren;path=a/b;max=2000;schema=workspace-files-v1"));
  EXPECT_NE(new_listing_cache_key("/w", ListingStrategy::DirectoryChildren, std::string(""), 2000),
            new_listing_cache_key("/w", ListingStrategy::DirectoryChildren, std::nullopt, 2000));
}

// Threads list the tree and two folders through one cache at once, some
// forcing a new scan: every answer equals the serial one, and every answer
// that was not a hit ran exactly one scan.
TEST_F(ListingCacheTest, ConcurrentRequestsShareTheCacheSafely) {
  // Answers compared without their cache state.
  const auto plain = [](WorkspaceListingResponse r) {
    set_cache_state(r, ScanCacheState::Unsupported);
    return r;
  };
  const std::vector<std::string> folders = {"src", "sub"};
  // A cache of its own, so that working out the expected answers does not warm the shared one.
  ListingCache serial_cache;
  const auto tree_want = plain(list_workspace_files_task(serial_cache, tree.root(), kTreeEntryCap, false));
  std::vector<WorkspaceListingResponse> folder_want;
  for (const auto& f : folders) {
    auto r = list_workspace_directory_children_task(serial_cache, tree.root(), f, kChildrenEntryCap, false);
    ASSERT_TRUE(r.ok()) << r.error();
    folder_want.push_back(plain(*r));
  }
  ASSERT_FALSE(tree_want.files.empty());
  ASSERT_NE(folder_want[0], folder_want[1]);

  const ListingCacheKey tree_key = new_listing_cache_key(tree.root(), ListingStrategy::Initial, std::nullopt, kTreeEntryCap);
  constexpr int kThreads = 4, kRounds = 6;
  std::atomic<int> scans{0}, tree_hits{0}, tree_misses{0}, tree_invalidated{0}, folder_calls{0}, folder_known{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop goes on changing it while the threads run; the rest
  // is captured by reference, which holds because the threads are joined before these locals go
  // away.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kRounds; ++k) {
        // The tree, as the listing command does it, with a counted scan.
        if (k == 2) cache.remove(tree_key);
        // Each thread drops the tree entry in its third round, so misses can also occur while
        // others read; a dropped entry must give Miss, not Invalidated.
        auto counted_scan = [&] {
          ++scans;
          return scan_workspace_file_tree(tree.root(), kTreeEntryCap);
        };
        auto got = list_workspace_files_cached(cache, tree_key, tree.root(), kTreeEntryCap, counted_scan);
        if (got.state == ScanCacheState::Hit) ++tree_hits;
        else if (got.state == ScanCacheState::Miss) ++tree_misses;
        else if (got.state == ScanCacheState::Invalidated) ++tree_invalidated;
        if (plain(got.listing) != tree_want) ++wrong;
        // A folder, sometimes forced.
        const size_t which = static_cast<size_t>(t + k) % folders.size();
        auto r = list_workspace_directory_children_task(cache, tree.root(), folders[which], kChildrenEntryCap, k == 4);
        ++folder_calls;
        if (!r.ok() || plain(*r) != folder_want[which]) ++wrong;
        if (r.ok() && (r->listingBudget->cacheState == ScanCacheState::Hit ||
                       r->listingBudget->cacheState == ScanCacheState::Miss))
          ++folder_known;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(tree_hits + tree_misses + tree_invalidated, kThreads * kRounds);
  EXPECT_EQ(scans.load(), tree_misses + tree_invalidated) << "a hit ran a scan, or a scan was not reported";
  EXPECT_GE(tree_misses.load(), 1);
  EXPECT_EQ(tree_invalidated.load(), 0) << "nothing changed in the tree";
  EXPECT_EQ(folder_known.load(), folder_calls.load());
  EXPECT_EQ(cache.size(), 3u);
  // Afterwards every entry is served.
  EXPECT_EQ(tree_state(), ScanCacheState::Hit);
  EXPECT_EQ(plain(last), tree_want);
  for (const auto& f : folders) EXPECT_EQ(children_state(f), ScanCacheState::Hit) << f;
}

}  // namespace
