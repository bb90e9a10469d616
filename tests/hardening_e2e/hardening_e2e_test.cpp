// Hostile paths over the line protocol, against the built daemon: a NUL inside
// any client path, and folders swapped for links to an outside folder while
// listings, reads and writes run.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <atomic>
#include <iostream>
#include <set>
#include <thread>

using namespace velto::e2e;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string with_nul(const std::string& before, const std::string& after) { return before + std::string(1, '\0') + after; }

Json workspace_entry(const std::string& id, const fs::path& path) {
  return {{"id", id},         {"name", id},          {"path", path.string()}, {"codex_bin", nullptr},
          {"kind", "main"},   {"parentId", nullptr}, {"worktree", nullptr},   {"settings", Json::object()}};
}

// The names of a folder's entries.
std::set<std::string> entry_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Swaps two names (a folder and a link to an outside folder) back and forth,
// atomically, until stopped.
class FolderSwapper {
 public:
  FolderSwapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~FolderSwapper() { finish(); }
  // Stops swapping; returns how many swaps happened.
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Calls `call(i)` up to `count` times (fewer when the time budget runs out:
// the budget only bounds the work, never decides the outcome).
template <class F>
int run_calls(int count, F call, Clock::time_point until = Clock::now() + std::chrono::seconds(15)) {
  int done = 0;
  for (; done < count && Clock::now() < until; ++done) call(done);
  return done;
}

// As run_calls, then on until `both_seen()` holds (the calls have met the
// folder and the link each at least once), within a far longer limit that
// only bounds a failing run. A race that never met one of the two states
// proves nothing about it.
template <class F, class G>
int run_race_calls(int count, F call, G both_seen) {
  int done = run_calls(count, call);
  for (const auto hard_end = Clock::now() + std::chrono::seconds(60); !both_seen() && Clock::now() < hard_end; ++done)
    call(done);
  return done;
}

// Each call is one more chance to meet the swap halfway, and the plain daemon
// answers 3,000 in a few seconds. The checked daemon runs the same paths ten
// times slower, with the swapper spinning a core all along: it gets 1,000,
// which still meets both states hundreds of times.
const int kRaceCalls = checked_daemon() ? 1000 : 3000;

// A private folder for the race fixtures, in memory (/dev/shm) where the host
// has one, else in the usual temporary folder. The races only need the names
// to swap atomically, which both give; on a disk file system every swap and
// every write of the daemon also goes through the journal, which slows each
// call without adding a single swap to the moments the daemon resolves a path
// (in memory the swapper runs about twice as many swaps a second).
class RaceDir {
 public:
  RaceDir() {
    struct statfs fs_info {};
    const bool in_memory = ::statfs("/dev/shm", &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC;
    for (const fs::path& base : {in_memory ? fs::path("/dev/shm") : fs::path(), fs::temp_directory_path()}) {
      if (base.empty()) continue;
      std::string tmpl = (base / "velto-hardening-e2e-XXXXXX").string();
      if (::mkdtemp(tmpl.data())) {
        path_ = fs::canonical(tmpl);
        return;
      }
    }
    throw std::runtime_error("cannot create a folder for the race fixtures");
  }
  ~RaceDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RaceDir(const RaceDir&) = delete;
  RaceDir& operator=(const RaceDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One daemon for the suite. `ws` holds the NUL targets; each race test has a
// workspace (or spec root, or skill folder) of its own and one outside folder.
class HardeningE2e : public ::testing::Test {
 protected:
  static inline std::unique_ptr<RaceDir> files_;
  static inline std::unique_ptr<Daemon> daemon_;
  static inline fs::path base_, ws_, spec_, outside_, children_ws_, tree_ws_, claude_ws_, race_spec_;

  static void SetUpTestSuite() {
    files_ = std::make_unique<RaceDir>();
    base_ = fs::canonical(files_->path());
    ws_ = base_ / "ws";
    spec_ = base_ / "spec";
    outside_ = base_ / "outside";
    children_ws_ = base_ / "children-ws";
    tree_ws_ = base_ / "tree-ws";
    claude_ws_ = base_ / "claude-ws";
    race_spec_ = base_ / "race-spec";

    write_file(ws_ / "a.txt", "inside a\n");
    write_file(ws_ / ".git/config", "[core]\n\tbare = false\n");
    write_file(ws_ / ".claude/skills/tool/SKILL.md", "# Tool\n");
    write_file(spec_ / "openspec/specs/auth/spec.md", "# Auth\n");
    write_file(spec_ / "openspec/.git/config", "[core]\n");

    // Children and tree listings: `sub` swaps with a link to an outside folder.
    for (const fs::path& w : {children_ws_ / "tree", tree_ws_}) {
      write_file(w / "sub/inside.txt", "in");
      fs::create_directory_symlink(outside_ / "listed", w / "sub-alt");
    }
    write_file(outside_ / "listed/outside-secret.txt", "secret");
    write_file(outside_ / "listed/deeper/outside-secret-2.txt", "secret");

    // Agent files: `.claude` swaps with a link to an outside folder that holds
    // a CLAUDE.md of its own.
    write_file(claude_ws_ / ".claude/CLAUDE.md", "inside claude");
    write_file(outside_ / "claude/CLAUDE.md", "outside claude");
    fs::create_directory_symlink(outside_ / "claude", claude_ws_ / ".claude-alt");

    // Spec writes: `openspec/sub` swaps with a link to an outside folder.
    fs::create_directories(race_spec_ / "openspec/sub");
    fs::create_directories(outside_ / "spec");
    fs::create_directory_symlink(outside_ / "spec", race_spec_ / "openspec/sub-alt");

    // Absolute writes: a skill folder swaps with a link to an outside folder
    // holding a file of the same name.
    write_file(ws_ / ".claude/skills/race/notes.md", "inside notes");
    write_file(outside_ / "skill/notes.md", "outside notes");
    fs::create_directory_symlink(outside_ / "skill", ws_ / ".claude/skills/race-alt");

    DaemonConfig cfg;
    cfg.data_files["workspaces.json"] =
        Json::array({workspace_entry("ws-1", ws_), workspace_entry("ws-children", children_ws_),
                     workspace_entry("ws-tree", tree_ws_), workspace_entry("ws-claude", claude_ws_)})
            .dump(2);
    daemon_ = Daemon::start(cfg);
  }
  static void TearDownTestSuite() {
    stop_shared_daemon(daemon_);
    files_.reset();
  }

  std::unique_ptr<Client> client() { return daemon_->connect_control(); }
};

// A NUL in any client path is refused with the method's own invalid-path text
// before anything else looks at the path: the system call would otherwise see
// the shorter path in front of the NUL, which no check compared.
TEST_F(HardeningE2e, NulInAnyClientPathIsRefused) {
  const std::string ws = ws_.string();
  const std::string skills = (ws_ / ".claude/skills").string();
  const std::string made = (base_ / "made").string();
  struct Case {
    const char* method;
    Json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"read_workspace_file", {{"workspaceId", "ws-1"}, {"path", with_nul("a.txt", ".png")}}, "Invalid file path."},
      {"read_workspace_file_preview", {{"workspaceId", "ws-1"}, {"path", with_nul("a.txt", "x")}}, "Invalid file path."},
      {"list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", with_nul(".git", "")}},
       "Invalid directory path."},
      {"list_workspace_directory_children", {{"workspaceId", "ws-1"}, {"path", with_nul("", "x")}},
       "Invalid directory path."},
      {"engine_task_output_read_artifact", {{"workspaceId", "ws-1"}, {"path", with_nul(ws + "/a.txt", ".log")}},
       "Task output artifact path must be absolute."},
      {"list_external_spec_tree", {{"workspaceId", "ws-1"}, {"specRoot", with_nul(spec_.string(), "/x")}},
       "Spec root must be an absolute path."},
      {"read_external_spec_file",
       {{"workspaceId", "ws-1"}, {"specRoot", spec_.string()}, {"path", with_nul("openspec/.git", "/config")}},
       "Invalid external spec path."},
      {"read_external_spec_file",
       {{"workspaceId", "ws-1"}, {"specRoot", with_nul(spec_.string(), "x")}, {"path", "openspec/specs/auth/spec.md"}},
       "Spec root must be an absolute path."},
      {"write_external_spec_file",
       {{"workspaceId", "ws-1"}, {"specRoot", spec_.string()}, {"path", with_nul("openspec/.git", "/config")},
        {"content", "[core]\n\tfsmonitor = touch /tmp/pwned\n"}},
       "Invalid external spec path."},
      {"write_external_spec_file",
       {{"workspaceId", "ws-1"}, {"specRoot", with_nul(spec_.string(), "x")}, {"path", "openspec/new.md"},
        {"content", "x"}},
       "Spec root must be an absolute path."},
      {"list_external_absolute_directory_children", {{"workspaceId", "ws-1"}, {"path", with_nul(skills, "/..")}},
       "Invalid directory path."},
      {"read_external_absolute_file",
       {{"workspaceId", "ws-1"}, {"path", with_nul(skills + "/tool/SKILL.md", ".png")}}, "Invalid file path"},
      {"write_external_absolute_file",
       {{"workspaceId", "ws-1"}, {"path", with_nul(skills + "/tool/SKILL.md", ".png")}, {"content", "x"}},
       "Invalid file path"},
      // The NUL is refused even where the workspace does not exist.
      {"read_workspace_file", {{"workspaceId", "nope"}, {"path", with_nul("a", "")}}, "Invalid file path."},
      {"ensure_workspace_path_dir", {{"path", with_nul(made, "/x")}},
       "Failed to create workspace folder: Invalid argument (os error 22)"},
      {"update_workspace_codex_bin", {{"id", "ws-1"}, {"codex_bin", with_nul("/bin/sh", " -c id")}},
       "invalid `codex_bin`"},
      // Stored settings that later become programs, arguments, folders or
      // environment values.
      {"update_app_settings", {{"settings", {{"codexBin", with_nul("/usr/bin/codex", " --x")}}}}, "invalid `codexBin`"},
      {"update_app_settings", {{"settings", {{"customSkillDirectories", {"/opt/a", with_nul("/opt", "/x")}}}}},
       "invalid `customSkillDirectories`"},
      {"update_app_settings", {{"settings", {{"systemProxyUrl", with_nul("http://127.0.0.1:9", "x")}}}},
       "invalid `systemProxyUrl`"},
  };
  auto c = client();
  for (const auto& k : cases) {
    Json reply = c->call(k.method, k.params);
    EXPECT_EQ(reply.value("/error/message"_json_pointer, Json()), Json(k.error)) << k.method << " answered " << reply;
  }
  // The text in front of the NUL names a folder, but the whole path does not.
  EXPECT_EQ(c->call_result("is_workspace_path_dir", {{"path", with_nul(ws, "/missing")}}), Json(false));

  // Nothing was written, created or changed.
  EXPECT_EQ(read_file(ws_ / ".git/config"), "[core]\n\tbare = false\n");
  EXPECT_EQ(read_file(spec_ / "openspec/.git/config"), "[core]\n");
  EXPECT_EQ(read_file(ws_ / ".claude/skills/tool/SKILL.md"), "# Tool\n");
  EXPECT_FALSE(fs::exists(base_ / "made"));
  EXPECT_FALSE(fs::exists(spec_ / "x"));
  for (const Json& w : c->call_result("list_workspaces")) EXPECT_EQ(w["codex_bin"], Json(nullptr));
  Json settings = c->call_result("get_app_settings");
  EXPECT_EQ(settings["codexBin"], Json(nullptr));
  EXPECT_EQ(settings["customSkillDirectories"], Json::array());
}

// A relative path would be taken from the daemon's own working folder: it is
// refused and nothing is created there.
TEST_F(HardeningE2e, RelativeWorkspaceFolderIsRefused) {
  auto c = client();
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(daemon_->pid()) + "/cwd");
  const std::string probe = "velto-relative-probe-" + std::to_string(daemon_->pid());
  for (const std::string& path : {probe + "/dir", "./" + probe, probe}) {
    EXPECT_EQ(c->call_error("ensure_workspace_path_dir", {{"path", path}}),
              "Failed to create workspace folder: Path must be absolute.")
        << path;
  }
  EXPECT_FALSE(fs::exists(cwd / probe));
}

// A folder swapped for a link to an outside folder while its children are
// listed: no outside name ever appears.
TEST_F(HardeningE2e, ChildrenListingNeverFollowsASwappedFolder) {
  auto c = client();
  FolderSwapper swapper(children_ws_ / "tree/sub", children_ws_ / "tree/sub-alt");
  int leaks = 0, listed = 0, other = 0;
  int calls = run_race_calls(kRaceCalls, [&](int) {
    auto raw = c->call_raw("list_workspace_directory_children",
                           {{"workspaceId", "ws-children"}, {"path", "tree/sub"}, {"forceRefresh", true}});
    ASSERT_TRUE(raw.has_value());
    if (raw->find("outside-secret") != std::string::npos) ++leaks;
    else if (raw->find("tree/sub/inside.txt") != std::string::npos) ++listed;
    else ++other;  // `tree/sub` was the link: refused or empty
  }, [&] { return listed > 0 && (other > 0 || leaks > 0); });
  long swaps = swapper.finish();
  std::printf("children race: %d calls, %d listed the inside folder, %d met the link, %ld swaps\n", calls, listed,
              other, swaps);
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(swaps, 0);
  // Both states were met: the folder (listed) and the link (not followed).
  EXPECT_GT(listed, 0);
  EXPECT_GT(other + leaks, 0);
}

// The same while the whole tree is walked.
TEST_F(HardeningE2e, TreeListingNeverFollowsASwappedFolder) {
  auto c = client();
  FolderSwapper swapper(tree_ws_ / "sub", tree_ws_ / "sub-alt");
  int leaks = 0, as_sub = 0, as_alt = 0;
  int calls = run_race_calls(kRaceCalls, [&](int) {
    auto raw = c->call_raw("list_workspace_files", {{"workspaceId", "ws-tree"}, {"forceRefresh", true}});
    ASSERT_TRUE(raw.has_value());
    if (raw->find("outside-secret") != std::string::npos) ++leaks;
    // The folder is walked under whichever name it has; the other name is the link.
    if (raw->find("\"sub/inside.txt\"") != std::string::npos) ++as_sub;
    if (raw->find("\"sub-alt/inside.txt\"") != std::string::npos) ++as_alt;
  }, [&] { return as_sub > 0 && as_alt > 0; });
  long swaps = swapper.finish();
  std::printf("tree race: %d calls, folder walked as sub %d and as sub-alt %d times, %ld swaps\n", calls, as_sub,
              as_alt, swaps);
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(swaps, 0);
  // Both states were met: each name was the folder in some walk and the link in others.
  EXPECT_GT(as_sub, 0);
  EXPECT_GT(as_alt, 0);
}

// `.claude` swapped for a link to an outside folder while CLAUDE.md is read
// and written: the outside file is never read, replaced or joined by another.
TEST_F(HardeningE2e, AgentFilesNeverFollowASwappedClaudeFolder) {
  auto c = client();
  const Json target = {{"scope", "workspace"}, {"kind", "claude"}, {"workspaceId", "ws-claude"}};
  FolderSwapper swapper(claude_ws_ / ".claude", claude_ws_ / ".claude-alt");
  int leaks = 0, read_inside = 0, read_other = 0;
  // Reads first (while only .claude holds a CLAUDE.md), then writes.
  int reads = run_race_calls(kRaceCalls / 2, [&](int) {
    auto raw = c->call_raw("file_read", target);
    ASSERT_TRUE(raw.has_value());
    if (raw->find("outside claude") != std::string::npos) ++leaks;
    else if (raw->find("inside claude") != std::string::npos) ++read_inside;
    else ++read_other;  // `.claude` was the link
  }, [&] { return read_inside > 0 && read_other + leaks > 0; });
  // A write lands in the folder's CLAUDE.md while `.claude` is the folder,
  // and in the workspace's own CLAUDE.md while it is the link.
  const auto file_text = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) ? read_file(p) : std::string();
  };
  const auto wrote_in_folder = [&] {
    return file_text(claude_ws_ / ".claude/CLAUDE.md").rfind("written ", 0) == 0 ||
           file_text(claude_ws_ / ".claude-alt/CLAUDE.md").rfind("written ", 0) == 0;
  };
  const auto wrote_at_root = [&] { return fs::exists(claude_ws_ / "CLAUDE.md"); };
  int writes = run_race_calls(kRaceCalls / 2, [&](int i) {
    Json params = target;
    params["content"] = "written " + std::to_string(i);
    auto raw = c->call_raw("file_write", params);
    ASSERT_TRUE(raw.has_value());
  }, [&] { return wrote_in_folder() && wrote_at_root(); });
  long swaps = swapper.finish();
  std::printf("claude race: %d reads (%d inside, %d met the link), %d writes, %ld swaps\n", reads, read_inside,
              read_other, writes, swaps);
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(swaps, 0);
  // Both states were met by the reads and by the writes.
  EXPECT_GT(read_inside, 0);
  EXPECT_GT(read_other + leaks, 0);
  EXPECT_TRUE(wrote_in_folder()) << "no write met the folder";
  EXPECT_TRUE(wrote_at_root()) << "no write met the link";
  EXPECT_EQ(read_file(outside_ / "claude/CLAUDE.md"), "outside claude");
  EXPECT_EQ(entry_names(outside_ / "claude"), std::set<std::string>{"CLAUDE.md"});
}

// An external spec folder swapped for a link to an outside folder while files
// are written into it: nothing is created outside.
TEST_F(HardeningE2e, SpecWritesNeverFollowASwappedFolder) {
  auto c = client();
  FolderSwapper swapper(race_spec_ / "openspec/sub", race_spec_ / "openspec/sub-alt");
  int written = 0, refused = 0;
  int calls = run_race_calls(kRaceCalls, [&](int i) {
    auto raw = c->call_raw("write_external_spec_file", {{"workspaceId", "ws-1"},
                                                        {"specRoot", race_spec_.string()},
                                                        {"path", "openspec/sub/new/x" + std::to_string(i % 7) + ".md"},
                                                        {"content", "written"}});
    ASSERT_TRUE(raw.has_value());
    if (raw->find("\"error\"") == std::string::npos) ++written;
    else ++refused;
  }, [&] { return written > 0 && refused > 0; });
  long swaps = swapper.finish();
  std::printf("spec race: %d calls, %d written, %d refused, %ld swaps\n", calls, written, refused, swaps);
  EXPECT_GT(swaps, 0);
  // Both states were met: writes into the folder, and refusals at the link.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(entry_names(outside_ / "spec").empty());
}

// An allowed skill folder swapped for a link to an outside folder while a file
// in it is replaced: the outside file of the same name stays as it was.
TEST_F(HardeningE2e, AbsoluteWritesNeverFollowASwappedFolder) {
  auto c = client();
  const std::string path = (ws_ / ".claude/skills/race/notes.md").string();
  FolderSwapper swapper(ws_ / ".claude/skills/race", ws_ / ".claude/skills/race-alt");
  int written = 0, refused = 0;
  int calls = run_race_calls(kRaceCalls, [&](int i) {
    auto raw = c->call_raw("write_external_absolute_file",
                           {{"workspaceId", "ws-1"}, {"path", path}, {"content", "written " + std::to_string(i)}});
    ASSERT_TRUE(raw.has_value());
    if (raw->find("\"ok\":true") != std::string::npos) ++written;
    else ++refused;
  }, [&] { return written > 0 && refused > 0; });
  long swaps = swapper.finish();
  std::printf("absolute race: %d calls, %d written, %d refused, %ld swaps\n", calls, written, refused, swaps);
  EXPECT_GT(swaps, 0);
  // Both states were met: writes into the folder, and refusals at the link.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(read_file(outside_ / "skill/notes.md"), "outside notes");
  EXPECT_EQ(entry_names(outside_ / "skill"), std::set<std::string>{"notes.md"});
}

}  // namespace
