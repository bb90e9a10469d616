// The first line the daemon writes for a Codex thread that the app-server
// started and never wrote: where it goes, what folder it names, and that it
// outlives a restart of the daemon.
#include "appserver/thread_seed.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace velto::appserver {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "thread/start" reply as today's codex answers it: the rollout named,
// nothing written, the folder it was started in.
Json start_reply(const std::string& id, const fs::path& rollout, const std::string& folder) {
  return Json{{"id", 2},
              {"result",
               {{"thread",
                 {{"id", id},
                  {"path", rollout.string()},
                  {"cwd", folder},
                  {"turns", Json::array()},
                  {"createdAt", 1797302441},
                  {"cliVersion", "0.172.0"}}},
                {"runtimeWorkspaceRoots", Json::array({folder, "/elsewhere"})}}}};
}

Json first_line(const fs::path& rollout) {
  std::ifstream in(rollout);
  std::string line;
  std::getline(in, line);
  return Json::parse(line);
}

struct SeedRig {
  TempDir dir{"velto-thread-seed"};
  fs::path home = dir / "codex-home";
  SeedRig() { fs::create_directories(home); }
  fs::path rollout(const std::string& id) const {
    return home / "sessions/2026/12/17" / ("rollout-2026-12-17T10-00-00-" + id + ".jsonl");
  }
};

// The line names the folder its workspace has when it is written (a worktree
// renamed since the start has moved); a runtime of another workspace leaves
// the folder the thread was started in.
TEST(ThreadSeed, TheLineNamesTheWorkspacesFolderAsItIsWhenWritten) {
  struct Case {
    const char* name;
    const char* opener;
    const char* folder;
  };
  const Case cases[] = {
      {"same folder", "w1", "/work/feat"},
      {"renamed worktree", "w1", "/work/feat-renamed"},
      {"another workspace", "w2", "/work/other"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedRig rig;
    const std::string id = "seed-folder-" + std::to_string(++n);
    ASSERT_TRUE(remember_unwritten_thread(start_reply(id, rig.rollout(id), "/work/feat"), "w1"));
    ASSERT_TRUE(write_unwritten_thread(id, SeedPlace{c.opener, c.folder, rig.home}).ok());
    const Json meta = first_line(rig.rollout(id))["payload"];
    const std::string expected = std::string(c.opener) == "w1" ? c.folder : "/work/feat";
    EXPECT_EQ(meta["cwd"], expected);
    EXPECT_EQ(meta["runtime_workspace_roots"], Json::array({expected, "/elsewhere"}));
    EXPECT_EQ(meta["id"], id);
    forget_unwritten_thread(id);
  }
}

// Written only inside the runtime's Codex home, never through a link that
// leads out of it, never over a file that is there (a rollout written
// meanwhile keeps its bytes), never for a thread not started here.
TEST(ThreadSeed, TheLineGoesOnlyWhereNoFileIsInsideTheCodexHome) {
  SeedRig rig;
  TempDir outside{"velto-thread-seed-outside"};
  fs::create_directories(rig.home / "sessions/2026");
  fs::create_symlink(outside.path(), rig.home / "sessions/2026/12");
  struct Case {
    const char* name;
    fs::path rollout;  // as the app-server named it
    const char* existing = nullptr;
    bool written = false;
  };
  const Case cases[] = {
      {"inside", rig.home / "sessions/2026/11/01/rollout-x-seed-in.jsonl", nullptr, true},
      {"a rollout written meanwhile", rig.home / "sessions/2026/11/02/rollout-x-seed-there.jsonl", "{\"kept\":1}\n"},
      {"outside the home", outside.path() / "sessions/rollout-x-seed-out.jsonl"},
      {"through a link out of the home", rig.home / "sessions/2026/12/17/rollout-x-seed-link.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.rollout.filename().string();
    const std::string id = name.substr(std::string("rollout-x-").size(), name.size() - 16);
    if (c.existing) {
      fs::create_directories(c.rollout.parent_path());
      std::ofstream(c.rollout) << c.existing;
    }
    ASSERT_TRUE(remember_unwritten_thread(start_reply(id, c.rollout, "/work/feat"), "w1"));
    auto written = write_unwritten_thread(id, SeedPlace{"w1", "/work/feat", rig.home});
    forget_unwritten_thread(id);
    if (c.existing) {
      EXPECT_TRUE(written.ok());
      EXPECT_EQ(read_all(c.rollout), c.existing);
    } else if (c.written) {
      EXPECT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(first_line(c.rollout)["type"], "session_meta");
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_NE(written.error().find("outside the Codex home"), std::string::npos) << written.error();
      EXPECT_FALSE(fs::exists(c.rollout));
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(write_unwritten_thread("seed-never-started", SeedPlace{"w1", "/work/feat", rig.home}).ok());
}

// What is remembered is kept in the daemon's file and read back by the next
// run; a thread written meanwhile (its rollout exists) is let go then.
TEST(ThreadSeed, RememberedThreadsOutliveARestart) {
  SeedRig rig;
  const fs::path file = rig.dir / "data" / "codex-unwritten-threads.json";
  use_unwritten_thread_file(file);
  ASSERT_TRUE(remember_unwritten_thread(start_reply("seed-kept", rig.rollout("seed-kept"), "/work/a"), "w1"));
  ASSERT_TRUE(remember_unwritten_thread(start_reply("seed-done", rig.rollout("seed-done"), "/work/a"), "w1"));
  ASSERT_TRUE(save_unwritten_threads().ok());
  // The restart: the next run knows only what the file holds.
  forget_unwritten_thread("seed-kept");
  forget_unwritten_thread("seed-done");
  fs::create_directories(rig.rollout("seed-done").parent_path());
  std::ofstream(rig.rollout("seed-done")) << "{}\n";
  use_unwritten_thread_file(file);
  EXPECT_TRUE(is_unwritten_thread("seed-kept"));
  EXPECT_FALSE(is_unwritten_thread("seed-done"));
  ASSERT_TRUE(write_unwritten_thread("seed-kept", SeedPlace{"w1", "/work/b", rig.home}).ok());
  EXPECT_EQ(first_line(rig.rollout("seed-kept"))["payload"]["cwd"], "/work/b");
  forget_unwritten_thread("seed-kept");
  ASSERT_TRUE(save_unwritten_threads().ok());
  use_unwritten_thread_file(file);
  EXPECT_FALSE(is_unwritten_thread("seed-kept"));
  use_unwritten_thread_file({});
}

}  // namespace
}  // namespace velto::appserver
