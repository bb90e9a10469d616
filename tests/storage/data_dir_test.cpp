/*
 * Checks where the daemon keeps its data and how an older folder is carried over to .velto. The
 * migration cases build a home in a temporary folder, run the resolver on it and look at what is
 * on disk afterwards, often against an exact list so that a stray entry fails too. The last case
 * runs the migration in a child process started from this same binary and kills it at different
 * moments. Environment changes go through a guard, because the variables belong to the whole
 * process.
 */
#include "child_modes.hpp"
#include "platform/environment.hpp"
#include "platform/temp_dir.hpp"
#include "storage/data_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a text
// mismatch and not as an error of its own.
std::string dd_slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void dd_put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets environment variables for one scope and restores them afterwards.
class EnvGuard {
 public:
  void set(const std::string& name, std::optional<std::string> value) {
    // Only the first change of a name saves its value; a later set() of the same name must not
    // replace the original with a test value.
    if (!saved_.count(name)) saved_[name] = platform::env_get(name);
    if (value) platform::env_set(name, *value);
    else platform::env_unset(name);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) platform::env_set(k, *v);
      else platform::env_unset(k);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Relative names of everything under `root` (links shown as "name -> target").
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator does not enter linked folders by default, so a link is one entry and a cycle of
  // links cannot trap the walk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).string();
    // The link test comes first because is_directory() follows links and would report a linked
    // folder as a real one.
    if (it->is_symlink()) rel += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  // Directory order is unspecified; sorting lets callers compare with a fixed list. Byte order
  // puts ".migration.json" before names that start with a letter, and "client/" before what it
  // contains.
  std::sort(out.begin(), out.end());
  return out;
}

void check_migration_record(const fs::path& velto, const std::string& source) {
  auto text = dd_slurp(velto / ".migration.json");
  std::smatch m;
  // The whole text has to match, so an extra key or a trailing newline fails. The assertion leaves
  // only this helper; the calling test goes on.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(\{"source":"([^"]+)","migratedAtMs":(\d+)\})re"))) << text;
  EXPECT_EQ(m[1].str(), source);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto at = std::stoll(m[2].str());
  // The record must have been written within the last minute: not later than now, and less than
  // 60000 ms ago.
  EXPECT_LE(at, now);
  EXPECT_GT(at, now - 60000);
}

TEST(DataDir, DefaultDataDirChain) {
  struct Case {
    std::optional<std::string> localappdata, xdg, home;
    std::string want;
  } cases[] = {
      {"/lad", "/xdg", "/home/u", "/lad/velto_daemon"},
      {"", "/xdg", "/home/u", "/xdg/velto_daemon"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/velto_daemon"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/velto_daemon"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/velto_daemon"},
      // The two data-home variables are trimmed; blank counts as unset.
      {" /lad\t", "/xdg", "/home/u", "/lad/velto_daemon"},
      {"  ", " /xdg ", "/home/u", "/xdg/velto_daemon"},
      {std::nullopt, "\n", "/home/u", "/home/u/.local/share/velto_daemon"},
      // HOME is taken as it stands, even empty; "." when it is unset.
      {std::nullopt, std::nullopt, " /home/u ", " /home/u /.local/share/velto_daemon"},
      {std::nullopt, std::nullopt, "", ".local/share/velto_daemon"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/velto_daemon"},
  };
  for (const auto& c : cases) {
    // A new guard for each case restores all three variables before the next one. Setting all
    // three each time keeps values from the machine running the test out of the result.
    EnvGuard env;
    env.set("LOCALAPPDATA", c.localappdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(default_data_dir(), fs::path(c.want)) << c.localappdata.value_or("-") << "|" << c.xdg.value_or("-") << "|"
                                                    << c.home.value_or("-");
  }
}

TEST(DataDir, DataDirIsPrivate) {
  TempDir dir;
  ASSERT_TRUE(ensure_data_dir(dir / "share/velto_daemon").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "share/velto_daemon").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Only the innermost folder is
  // checked, not the "share" folder created on the way.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppDataDir, ExistingTargetIsReturnedAsIs) {
  // Anything at .velto counts as the target, even a plain file. The legacy folder beside it must
  // then be ignored, so neither its content nor a migration record may appear.
  for (bool as_file : {false, true}) {
    TempDir home;
    if (as_file) dd_put(home / ".velto", "not a folder");
    else fs::create_directories(home / ".velto");
    dd_put(home / ".tovix/a.json", "{}");
    auto r = resolve_app_data_dir_in(home.path());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, home / ".velto");
    EXPECT_FALSE(fs::exists(home / ".velto/.migration.json"));
    EXPECT_FALSE(fs::exists(home / ".velto/a.json"));
  }
}

TEST(AppDataDir, NothingToMigrate) {
  TempDir home;
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, home / ".velto");
  // The path is returned but not created: without a legacy folder, the call leaves the home as it
  // found it.
  EXPECT_FALSE(fs::exists(home / ".velto"));
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(AppDataDir, MigratesTheFirstLegacyFolderOnly) {
  TempDir home;
  dd_put(home / ".tovix/client/thread_titles.json", "{\"t\":1}");
  dd_put(home / ".tovix/config.json", "{}");
  dd_put(home / ".pravelin/other.json", "[]");
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(tree(*r), (std::vector<std::string>{".migration.json", "client/", "client/thread_titles.json",
                                                 "config.json"}));
  EXPECT_EQ(dd_slurp(*r / "client/thread_titles.json"), "{\"t\":1}");
  check_migration_record(*r, ".tovix");
  // The legacy folders are untouched, and no staging folder is left.
  EXPECT_TRUE(fs::exists(home / ".tovix/config.json"));
  // The 3 stands for the top-level folders themselves, which the listing of the home includes and
  // their own listings do not. Here that is 3 + 1 + 4 + 3 = 11 entries; a staging folder left
  // behind would raise the left side.
  EXPECT_EQ(tree(home.path()).size(), tree(home / ".tovix").size() + tree(home / ".pravelin").size() +
                                          tree(*r).size() + 3);

  // A second call leaves everything as it is.
  auto record = dd_slurp(*r / ".migration.json");
  // Lets the clock move on, so a record written again would carry a different migratedAtMs and
  // fail the comparison.
  std::this_thread::sleep_for(5ms);
  auto again = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dd_slurp(*again / ".migration.json"), record);
}

TEST(AppDataDir, MigratesTheSecondLegacyFolder) {
  TempDir home;
  dd_put(home / ".pravelin/codex-provider-homes/p1/auth.txt", "x");
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(dd_slurp(*r / "codex-provider-homes/p1/auth.txt"), "x");
  check_migration_record(*r, ".pravelin");
}

TEST(AppDataDir, EmptyLegacyFolderGivesOnlyTheRecord) {
  TempDir home;
  fs::create_directories(home / ".tovix");
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  // An empty legacy folder still counts as one to migrate: the target is created with just the
  // record, and private to its owner.
  EXPECT_EQ(tree(*r), std::vector<std::string>{".migration.json"});
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AppDataDir, LinksInsideAreCopiedCyclesSkippedAndOutsideLinksNotFollowed) {
  TempDir home;
  TempDir elsewhere;
  dd_put(elsewhere / "shared/secret.txt", "outside");
  const auto legacy = home / ".tovix";
  dd_put(legacy / "real/data.txt", "inside");
  // A relative target is resolved from the folder holding the link, so this one means the "real"
  // folder next to it.
  fs::create_directory_symlink("real", legacy / "alias");                   // relative, inside
  fs::create_directory_symlink(legacy / "real", legacy / "abs-alias");      // absolute, inside
  fs::create_symlink("real/data.txt", legacy / "file-alias");               // a file link
  // Seen from inside "real", ".." is the legacy folder itself, so following the link would copy
  // the tree into itself without end.
  fs::create_directory_symlink("..", legacy / "real/up");                   // a cycle
  fs::create_directory_symlink(legacy, legacy / "real/root");               // a cycle, absolute
  fs::create_directory_symlink(elsewhere / "shared", legacy / "outside");   // leaves the folder
  fs::create_symlink(elsewhere / "shared/secret.txt", legacy / "out-file"); // leaves the folder
  fs::create_symlink(legacy / "missing", legacy / "dangling");              // dangling

  ::testing::internal::CaptureStderr();
  auto r = resolve_app_data_dir_in(home.path());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // Links that leave the folder stay links, expected with the fully resolved target. Canonical
  // paths are needed because the temporary folder may itself lie behind a link.
  auto outside_target = fs::canonical(elsewhere / "shared").string();
  auto out_file_target = fs::canonical(elsewhere / "shared/secret.txt").string();
  // Links to places inside the folder turn into real copies. The two cycles, "real/up" and
  // "real/root", and the dangling link are expected to be missing altogether.
  EXPECT_EQ(tree(*r), (std::vector<std::string>{
                          ".migration.json",
                          "abs-alias/",
                          "abs-alias/data.txt",
                          "alias/",
                          "alias/data.txt",
                          "file-alias",
                          "out-file -> " + out_file_target,
                          "outside -> " + outside_target,
                          "real/",
                          "real/data.txt",
                      }));
  EXPECT_EQ(dd_slurp(*r / "alias/data.txt"), "inside");
  EXPECT_FALSE(fs::is_symlink(*r / "alias"));
  EXPECT_FALSE(fs::is_symlink(*r / "file-alias"));
  EXPECT_EQ(dd_slurp(*r / "file-alias"), "inside");
}

TEST(AppDataDir, FailedMigrationLeavesNoHalfFolder) {
  TempDir home;
  // A plain file where the legacy folder should be makes the migration fail. The final listing
  // shows that neither the target nor a staging folder remains.
  dd_put(home / ".tovix", "a file, not a folder");
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(home / ".velto"));
  EXPECT_EQ(tree(home.path()), std::vector<std::string>{".tovix"});
}

TEST(AppDataDir, OldStagingLeftoversAreRemoved) {
  TempDir home;
  fs::create_directories(home / ".velto.migrating-old/x");
  fs::create_directories(home / ".velto.migrating-recent/x");
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  // Set after the subfolder was created, because adding an entry updates the folder's own
  // modification time. The other folder keeps its fresh time and must survive.
  fs::last_write_time(home / ".velto.migrating-old", old_time);
  fs::create_directories(home / ".tovix");
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(fs::exists(home / ".velto.migrating-old"));
  EXPECT_TRUE(fs::exists(home / ".velto.migrating-recent"));  // may belong to a migration still running
}

TEST(AppDataDir, ResolvesUnderHome) {
  TempDir home;
  EnvGuard env;
  // This call takes no home argument, so the variable has to point at the temporary home before it
  // runs.
  env.set("HOME", home.path().string());
  dd_put(home / ".pravelin/x.json", "1");
  auto r = resolve_app_data_dir();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, home / ".velto");
  EXPECT_EQ(dd_slurp(*r / "x.json"), "1");
}

TEST(AppDataDir, CopyFileInto) {
  TempDir dir;
  dd_put(dir / "src.txt", "content");
  ::chmod((dir / "src.txt").c_str(), 0640);
  ASSERT_TRUE(copy_file_into(dir / "src.txt", dir / "a/b/dst.txt").ok());
  EXPECT_EQ(dd_slurp(dir / "a/b/dst.txt"), "content");
  // Both texts are seven characters long, so a copy skipped because the sizes agree would be
  // caught.
  dd_put(dir / "src.txt", "changed");
  ASSERT_TRUE(copy_file_into(dir / "src.txt", dir / "a/b/dst.txt").ok());
  EXPECT_EQ(dd_slurp(dir / "a/b/dst.txt"), "changed");
  auto missing = copy_file_into(dir / "missing", dir / "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A migration killed at any moment leaves either no ".velto" or a complete one.
TEST(AppDataDir, InterruptedMigrationNeverLeavesAHalfFolder) {
  TempDir home;
  constexpr int kFiles = 400;
  // The 400 files spread over 20 folders by i % 20, so file 25 lands in d5/f25. With 2048 bytes
  // each, the copy takes long enough for a kill to land in the middle.
  for (int i = 0; i < kFiles; ++i) dd_put(home / ".tovix" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), std::string(2048, 'x'));
  asio::io_context io;
  int interrupted = 0;
  for (int round = 0; round < 12; ++round) {
    std::error_code ec;
    // Without this, a target completed in an earlier round would be returned as it is and nothing
    // would be copied.
    fs::remove_all(home / ".velto", ec);
    auto cmd = testing::child_command({"migrate", home.path().string()});
    // The child command asks for a pipe by default; nothing here reads one, so the output is
    // discarded.
    cmd.stdout_mode = platform::Stdio::null;
    auto c = platform::Child::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok()) << c.error();
    // The delay grows from 0 to 16.5 ms over the twelve rounds, so the kills fall at different
    // stages of the copy.
    std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
    (void)c->kill();
    auto st = c->wait_blocking();
    // A child that finished before the kill has no signal and is not counted.
    if (st.signal) ++interrupted;
    if (fs::exists(home / ".velto")) {
      int files = 0;
      for (auto& e : fs::recursive_directory_iterator(home / ".velto")) files += e.is_regular_file();
      // A target that exists must be complete: the 400 copied files plus the migration record, 401
      // in all.
      EXPECT_EQ(files, kFiles + 1) << "round " << round;
      EXPECT_TRUE(fs::exists(home / ".velto/.migration.json"));
    }
  }
  // If every child had finished first, the rounds above would have shown nothing about
  // interruption.
  EXPECT_GT(interrupted, 0);
  // A later call completes the migration.
  std::error_code ec;
  // The last round may have completed the target; removing it makes the call below migrate again,
  // in this process and after the interrupted attempts.
  fs::remove_all(home / ".velto", ec);
  auto r = resolve_app_data_dir_in(home.path());
  ASSERT_TRUE(r.ok()) << r.error();
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(*r)) files += e.is_regular_file();
  EXPECT_EQ(files, kFiles + 1);
}

}  // namespace
}  // namespace velto::storage
