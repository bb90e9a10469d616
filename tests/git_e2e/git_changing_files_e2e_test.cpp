// The git reads while the working tree changes under them and where special
// files stand in the place of files git reads: a file rewritten in a loop
// never ends the daemon, a FIFO (as an ignore or attribute source, or as a
// tracked file, for good or for a moment) never keeps a call from answering,
// and reads that would have stalled never keep the other reads waiting.

#include "e2e/harness.hpp"
#include "git_e2e_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace velto::e2e;
using velto::git_e2e::git_sh;
using velto::git_e2e::workspace_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Far above what any of these calls takes, and below git's own two minutes:
// a call that waits on a FIFO fails the test instead of passing late.
constexpr Duration kAnswerWithin = 60s;

// A daemon whose one workspace, "w", is `path`.
std::unique_ptr<Daemon> start_on_workspace(const fs::path& path) {
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] = Json::array({workspace_json("w", path)}).dump(2);
  return Daemon::start(cfg);
}

// Runs `step` again and again on a thread of its own, but only while the
// test has it open: a change made while no read is under way meets no read,
// so the thread rests (blocked, using no CPU) between the test's calls.
class ChangeLoop {
 public:
  explicit ChangeLoop(std::function<bool()> step) : step_(std::move(step)) {
    thread_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return open_ || stop_; });
          if (stop_) return;
        }
        if (!step_()) return;
        ++rounds_;
      }
    });
  }
  ~ChangeLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // While `call` runs, the loop turns without pause.
  template <class Call>
  auto during(Call&& call) {
    set_open(true);
    struct Close {
      ChangeLoop* loop;
      ~Close() { loop->set_open(false); }
    } close{this};
    return call();
  }
  unsigned rounds() const { return rounds_; }

 private:
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }
  std::function<bool()> step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, stop_ = false;
  std::atomic<unsigned> rounds_{0};
  std::thread thread_;
};

// Rewrites `file` as editors and agents' write tools do (open with
// truncation, then write), contents of two sizes in turn: one round a step.
std::function<bool()> rewrite_step(const fs::path& file) {
  return [file, round = 0u]() mutable {
    static const std::string big(512 * 1024, 'x'), small(64 * 1024, 'y');
    const std::string& text = round++ % 2 ? small : big;
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(fd, text.data() + off, std::min<size_t>(16384, text.size() - off));
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(fd);
    return true;
  };
}

// Sends one request and reads lines up to its reply while `changes` turns:
// the loop rests while a line is parsed (a reply can hold the whole file,
// and the daemon has finished reading once it answers), and turns again
// while the next line is awaited.
Json call_while_changing(ChangeLoop& changes, Client& c, const std::string& method, const Json& params) {
  static uint64_t next_id = 1'000'000;  // far from the ids the client gives its own calls
  const uint64_t id = next_id++;
  const bool sent = changes.during([&] { return c.send_request(id, method, params); });
  EXPECT_TRUE(sent) << method;
  while (sent) {
    const auto line = changes.during([&] { return c.read_line(kAnswerWithin); });
    EXPECT_TRUE(line) << method << ": no reply within the limit";
    if (!line) break;
    Json reply = Json::parse(*line);
    if (reply.value("id", Json()) == Json(id)) return reply;
  }
  return Json();
}

// A reply that is either a result or the error of a file that kept changing.
void expect_answer_or_changed_file(const Json& reply, const std::string& method) {
  if (reply.contains("result")) return;
  ASSERT_TRUE(reply.contains("error")) << method << ": " << reply.dump();
  const std::string message = reply["error"]["message"].get<std::string>();
  EXPECT_NE(message.find("the file changed while it was read"), std::string::npos) << method << ": " << message;
}

TEST(GitChangingFilesE2e, ReadsOfAFileRewrittenInALoopNeverEndTheDaemon) {
  TempDir files("velto-git-rewrite-e2e");
  const fs::path repo = fs::canonical(files.path()) / "repo";
  fs::create_directories(repo);
  git_sh(repo, "git init -q -b main . && head -c 524288 /dev/zero | tr '\\0' 'a' > big.txt && "
               "git add big.txt && git commit -q -m one");
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The workspace is named through a link, as a folder added by a path that
  // passes through one is: its files are still known as the working tree's.
  const fs::path link = repo.parent_path() / "link-to-repo";
  fs::create_directory_symlink(repo, link);
  auto d = start_on_workspace(link);
  auto c = d->connect();
  c->auth();

  // The file is rewritten without pause while each read is under way, and
  // rests while the test checks a reply.
  ChangeLoop writer(rewrite_step(repo / "big.txt"));
  writer.during([&] { return wait_until([&] { return writer.rounds() > 0; }); });
  ASSERT_GT(writer.rounds(), 0u);
  // Enough reads that many of them meet the file mid-rewrite (the daemon
  // used to end with SIGBUS within a few dozen).
  const std::pair<const char*, Json> reads[] = {
      {"get_git_diffs", {{"workspaceId", "w"}}},
      {"get_git_status", {{"workspaceId", "w"}}},
      {"get_git_file_full_diff", {{"workspaceId", "w"}, {"path", "big.txt"}}},
  };
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    for (const auto& [method, params] : reads) {
      const Json reply = call_while_changing(writer, *c, method, params);
      ASSERT_NO_FATAL_FAILURE(expect_answer_or_changed_file(reply, method));
    }
  }
  EXPECT_GT(writer.rounds(), 1u);
  EXPECT_TRUE(d->running());
  EXPECT_EQ(c->call_result("ping"), (Json{{"ok", true}}));
}

// A repository with a changed tracked file, a tracked and an untracked file
// in a folder, and an untracked folder.
void build_fifo_repo(const fs::path& repo) {
  fs::create_directories(repo);
  git_sh(repo, "git init -q -b main . && printf 'a\\n' > a.txt && mkdir sub && printf 's\\n' > sub/s.txt && "
               "git add -A && git commit -q -m one && printf 'a2\\n' >> a.txt && printf 'n\\n' > new.txt && "
               "printf 'n\\n' > sub/n.txt && mkdir fresh && printf 'f\\n' > fresh/f.txt");
}

// Every git method that reads the working tree (or its attributes), with
// its parameters.
std::vector<std::pair<std::string, Json>> working_tree_reads() {
  return {
      {"get_git_status", {{"workspaceId", "w"}}},
      {"get_git_diffs", {{"workspaceId", "w"}}},
      {"get_git_file_full_diff", {{"workspaceId", "w"}, {"path", "a.txt"}}},
      {"get_git_worktree_diff_against_branch", {{"workspaceId", "w"}, {"branch", "main"}}},
      {"get_git_worktree_file_diff_against_branch", {{"workspaceId", "w"}, {"branch", "main"}, {"path", "a.txt"}}},
      {"get_git_commit_details", {{"workspaceId", "w"}, {"commitHash", "HEAD"}}},
      {"stage_git_file", {{"workspaceId", "w"}, {"path", "sub/n.txt"}}},
      {"unstage_git_file", {{"workspaceId", "w"}, {"path", "sub/n.txt"}}},
  };
}

// A fresh folder holding such a repository as "repo".
struct FifoRepo {
  explicit FifoRepo(const std::string& prefix) : files(prefix) { build_fifo_repo(repo); }
  TempDir files;
  fs::path base = fs::canonical(files.path());
  fs::path repo = base / "repo";
};

TEST(GitChangingFilesE2e, FifosWhereGitReadsFilesNeverKeepACallWaiting) {
  const FifoRepo fifo_repo("velto-git-fifo-reads-e2e");
  const fs::path& repo = fifo_repo.repo;
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto d = start_on_workspace(repo);
  auto c = d->connect();
  c->auth();

  struct Case {
    const char* name;
    fs::path fifo;        // made a FIFO for the case (a file there is kept aside)
    bool libgit2_skips;   // status and diffs answer as without the file
  } cases[] = {
      {".gitignore at the top", repo / ".gitignore", true},
      {".gitignore in a tracked folder", repo / "sub" / ".gitignore", true},
      {".gitignore in an untracked folder", repo / "fresh" / ".gitignore", true},
      {".gitattributes", repo / ".gitattributes", true},
      {".gitattributes in a folder", repo / "sub" / ".gitattributes", true},
      {".git/info/exclude", repo / ".git" / "info" / "exclude", true},
      {".git/info/attributes", repo / ".git" / "info" / "attributes", true},
      {"a changed tracked file", repo / "a.txt", false},
  };
  const Json plain_status = c->call_result("get_git_status", {{"workspaceId", "w"}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path aside = tc.fifo.string() + ".aside";
    if (fs::exists(tc.fifo)) fs::rename(tc.fifo, aside);
    fs::create_directories(tc.fifo.parent_path());
    ASSERT_EQ(::mkfifo(tc.fifo.c_str(), 0600), 0);
    for (const auto& [method, params] : working_tree_reads()) {
      SCOPED_TRACE(method);
      Json reply = c->call(method, params, kAnswerWithin);
      EXPECT_TRUE(reply.contains("result") || reply.contains("error")) << reply.dump();
    }
    if (tc.libgit2_skips) {
      // The ignore or attribute source is left out; nothing else changes
      // (the FIFO itself is no file git lists).
      EXPECT_EQ(c->call_result("get_git_status", {{"workspaceId", "w"}}), plain_status);
      EXPECT_TRUE(c->call("get_git_diffs", {{"workspaceId", "w"}}, kAnswerWithin).contains("result"));
    }
    fs::remove(tc.fifo);
    if (fs::exists(aside)) fs::rename(aside, tc.fifo);
    git_sh(repo, "git reset -q");  // after: git itself would wait on the FIFO
  }
  EXPECT_EQ(c->call_result("get_git_status", {{"workspaceId", "w"}}), plain_status);
  EXPECT_TRUE(d->running());
}

// A tracked file swapped for a FIFO again and again (a FIFO renamed over it,
// then the file back): every read answers.
TEST(GitChangingFilesE2e, ATrackedFileSwappedForAFifoNeverKeepsAReadWaiting) {
  const FifoRepo fifo_repo("velto-git-fifo-swap-e2e");
  const fs::path& base = fifo_repo.base;
  const fs::path& repo = fifo_repo.repo;
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto d = start_on_workspace(repo);
  auto c = d->connect();
  c->auth();

  // Swaps without pause while each read is under way; rests between reads.
  const fs::path file = repo / "a.txt", fifo = base / "a.fifo", kept = base / "a.kept";
  ChangeLoop swapper([&] {
    if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
    if (::rename(file.c_str(), kept.c_str()) != 0 || ::rename(fifo.c_str(), file.c_str()) != 0) return false;
    return ::rename(kept.c_str(), file.c_str()) == 0;
  });
  swapper.during([&] { return wait_until([&] { return swapper.rounds() > 0; }); });
  ASSERT_GT(swapper.rounds(), 0u);
  for (int i = 0; i < 40; ++i) {
    for (const auto& [method, params] : working_tree_reads()) {
      SCOPED_TRACE(method);
      const Json reply = call_while_changing(swapper, *c, method, params);
      EXPECT_TRUE(reply.contains("result") || reply.contains("error")) << reply.dump();
    }
  }
  EXPECT_TRUE(d->running());
  EXPECT_EQ(c->call_result("ping"), (Json{{"ok", true}}));
}

// Many more git reads than the shared pool has threads, each on a repository
// whose ignore and attribute sources are FIFOs, all sent at once: the other
// reads (files, listings, sessions, the log) answer meanwhile, and so does
// every git read.
TEST(GitChangingFilesE2e, ReadsThatWouldStallNeverHoldTheSharedPool) {
  const FifoRepo fifo_repo("velto-git-fifo-pool-e2e");
  const fs::path& repo = fifo_repo.repo;
  for (const fs::path& f : {repo / ".gitignore", repo / ".gitattributes", repo / "sub" / ".gitignore",
                            repo / ".git" / "info" / "exclude"}) {
    fs::create_directories(f.parent_path());
    fs::remove(f);
    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  }
  auto d = start_on_workspace(repo);
  auto git_client = d->connect();
  git_client->auth();
  auto c = d->connect();
  c->auth();

  constexpr uint64_t kStalling = 48;  // the shared pool has at most 16 threads
  for (uint64_t id = 1; id <= kStalling; ++id) {
    const char* method = id % 3 == 0 ? "get_git_diffs" : id % 3 == 1 ? "get_git_status" : "get_git_commit_details";
    ASSERT_TRUE(git_client->send_request(1000 + id, method, {{"workspaceId", "w"}, {"commitHash", "HEAD"}}));
  }
  EXPECT_TRUE(c->call("read_workspace_file", {{"workspaceId", "w"}, {"path", "sub/s.txt"}}, kAnswerWithin)
                  .contains("result"));
  EXPECT_TRUE(c->call("list_workspace_files", {{"workspaceId", "w"}}, kAnswerWithin).contains("result"));
  EXPECT_TRUE(c->call("list_claude_sessions", {{"workspacePath", repo.string()}}, kAnswerWithin).contains("result"));
  EXPECT_TRUE(c->call("get_git_log", {{"workspaceId", "w"}}, kAnswerWithin).contains("result"));

  size_t answered = 0;
  while (answered < kStalling) {
    auto line = git_client->read_line(kAnswerWithin);
    ASSERT_TRUE(line) << "answered " << answered << " of " << kStalling;
    Json reply = Json::parse(*line);
    if (!reply.contains("id")) continue;
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    ++answered;
  }
  EXPECT_TRUE(d->running());
}

}  // namespace
