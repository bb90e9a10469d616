#include "child_modes.hpp"
#include "platform/temp_dir.hpp"
#include "storage/file_store.hpp"
#include "support/poll_wait.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <fstream>
#include <set>
#include <thread>

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets a file's modification time to now + offset.
void set_mtime(const fs::path& p, std::chrono::milliseconds offset) {
  auto t = std::chrono::system_clock::now().time_since_epoch() + offset;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
  }
  return out;
}

LockTiming fast(std::chrono::milliseconds wait, std::chrono::milliseconds stale = 30000ms) {
  LockTiming t;
  t.wait_limit = wait;
  t.stale_after = stale;
  return t;
}

TEST(StorageLock, LockPaths) {
  struct Case {
    fs::path stored, lock;
  } cases[] = {
      {"/d/settings.json", "/d/settings.json.lock"},
      {"/d/workspaces.json", "/d/workspaces.json.lock"},
      {"/d/a.tar.gz", "/d/a.tar.gz.lock"},
      {"/d/data", "/d/data.lock"},
      {"/d/.hidden", "/d/.hidden.lock"},
      {"/d/x.", "/d/x..lock"},
      {"/d/x.\xff\xfe", "/d/x.lock"},
      {"rel/f.json", "rel/f.json.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_path_for(c.stored), c.lock) << c.stored;
}

TEST(StorageLock, AcquireWritesPidAndCreatesFolders) {
  TempDir dir;
  auto stored = dir / "deep/er/settings.json";
  auto lock = acquire_storage_lock(stored);
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_EQ(*lock, dir / "deep/er/settings.json.lock");
  EXPECT_EQ(slurp(*lock), "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(dir / "deep"), 0700u);
  EXPECT_EQ(mode_of(dir / "deep/er"), 0700u);
  EXPECT_FALSE(fs::exists(stored));
  release_storage_lock(*lock);
  EXPECT_FALSE(fs::exists(*lock));
  release_storage_lock(*lock);  // a second release is harmless
}

TEST(StorageLock, FreshLockTimesOutWithTheLockPath) {
  TempDir dir;
  auto stored = dir / "settings.json";
  put(stored, "old");
  put(lock_path_for(stored), "pid=1\n");
  struct Case {
    const char* name;
    std::chrono::milliseconds mtime_offset;
  } cases[] = {
      {"just written", 0ms},
      {"younger than the stale age", -500ms},
      {"modified in the future", 3600000ms},
  };
  for (const auto& c : cases) {
    set_mtime(lock_path_for(stored), c.mtime_offset);
    auto start = Clock::now();
    auto r = acquire_storage_lock(stored, fast(200ms, 10000ms));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Timed out waiting for storage file lock: " + (dir / "settings.json.lock").string()) << c.name;
    EXPECT_GE(took, 200ms) << c.name;
    // Far above what the given limit needs even on a loaded machine, yet
    // below the default limit that a writer ignoring the given one would use.
    EXPECT_LT(took, 4500ms) << c.name;
    // A writer gets the same text and the stored file is untouched.
    auto w = write_stored_file(stored, "new", fast(100ms, 10000ms));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Timed out waiting for storage file lock: " + (dir / "settings.json.lock").string());
    EXPECT_EQ(slurp(stored), "old");
    EXPECT_TRUE(fs::exists(lock_path_for(stored))) << "a foreign lock must not be removed";
  }
}

TEST(StorageLock, DefaultLimitsAndStaleAge) {
  LockTiming t;
  EXPECT_EQ(t.stale_after, 30000ms);
  EXPECT_EQ(t.wait_limit, 5000ms);
  EXPECT_EQ(t.retry_pause, 25ms);
  struct Case {
    std::chrono::nanoseconds age;
    bool stale;
  } cases[] = {
      {30s, false},  {30s + 1ns, true}, {29999ms, false}, {31s, true},
      {0s, false},   {-5s, false},      {std::chrono::hours(-24 * 365), false},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_age_is_stale(c.age), c.stale) << c.age.count();
}

TEST(StorageLock, StaleLockIsTakenOverAtOnce) {
  TempDir dir;
  auto stored = dir / "workspaces.json";
  put(lock_path_for(stored), "pid=99999\n");
  set_mtime(lock_path_for(stored), -2000ms);
  auto start = Clock::now();
  auto r = acquire_storage_lock(stored, fast(60000ms, 1000ms));
  ASSERT_TRUE(r.ok()) << r.error();
  // At once: a writer that waited for the lock to go would take the whole minute.
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(slurp(*r), "pid=" + std::to_string(::getpid()) + "\n");
  // Nothing but the lock is left in the folder (the moved-aside file is gone).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"workspaces.json.lock"});
  release_storage_lock(*r);

  // The same through a writer.
  put(lock_path_for(stored), "pid=99999\n");
  set_mtime(lock_path_for(stored), -2000ms);
  ASSERT_TRUE(write_stored_file(stored, "[]", fast(5000ms, 1000ms)).ok());
  EXPECT_EQ(slurp(stored), "[]");
  EXPECT_FALSE(fs::exists(lock_path_for(stored)));
}

// CPU time the calling thread has used.
std::chrono::nanoseconds thread_cpu_time() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(StorageLock, StaleLockThatCannotBeRemovedIsRetriedWithPauses) {
  TempDir dir;
  auto stored = dir / "settings.json";
  // A stale "lock" that unlink cannot remove: a folder with content.
  fs::create_directories(lock_path_for(stored) / "inside");
  set_mtime(lock_path_for(stored), -60000ms);
  auto cpu_before = thread_cpu_time();
  auto start = Clock::now();
  auto r = acquire_storage_lock(stored, fast(1000ms, 1000ms));
  auto took = Clock::now() - start;
  auto cpu = thread_cpu_time() - cpu_before;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(kLockTimeoutPrefix) + lock_path_for(stored).string());
  EXPECT_GE(took, 1000ms);
  // Pausing between about forty attempts costs a few milliseconds of the
  // thread's own time, however loaded the machine; spinning costs the share
  // of the second that the thread was given.
  EXPECT_LT(cpu, 250ms) << "the writer spun instead of pausing";
  EXPECT_TRUE(fs::exists(lock_path_for(stored) / "inside"));
}

TEST(StorageLock, ReleasedLockIsTakenByTheWaiter) {
  TempDir dir;
  auto stored = dir / "s.json";
  auto held = StorageLock::acquire(stored);
  ASSERT_TRUE(held.ok());
  // The clock starts before the releaser, so the wait cannot look shorter
  // than its pause however the two threads are scheduled.
  auto start = Clock::now();
  std::thread releaser([&] {
    std::this_thread::sleep_for(150ms);
    held->release();
  });
  auto second = StorageLock::acquire(stored, fast(60000ms));
  auto took = Clock::now() - start;
  releaser.join();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 15s) << "the waiter did not notice the release";
}

TEST(StorageLock, HolderDoesNotDeleteALockItLost) {
  TempDir dir;
  auto stored = dir / "s.json";
  {
    auto mine = StorageLock::acquire(stored);
    ASSERT_TRUE(mine.ok());
    // Another writer found it stale and took it over.
    fs::remove(mine->lock_path());
    put(lock_path_for(stored), "pid=424242\n");
  }
  EXPECT_TRUE(fs::exists(lock_path_for(stored)));
  EXPECT_EQ(slurp(lock_path_for(stored)), "pid=424242\n");
}

TEST(StorageLock, OnlyOneOfManyWritersTakesOverAStaleLock) {
  TempDir dir;
  auto stored = dir / "s.json";
  for (int round = 0; round < 8; ++round) {
    put(lock_path_for(stored), "pid=1\n");
    set_mtime(lock_path_for(stored), -60000ms);
    std::atomic<int> holders{0};
    std::atomic<bool> go{false};
    std::vector<std::optional<StorageLock>> held(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto l = StorageLock::acquire(stored, fast(150ms, 20000ms));
        if (l) {
          ++holders;
          held[i].emplace(std::move(l).value());
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(holders.load(), 1) << "round " << round;
    held.clear();
    EXPECT_FALSE(fs::exists(lock_path_for(stored)));
  }
}

TEST(AtomicWrite, CreatesReplacesAndKeepsModes) {
  TempDir dir;
  auto target = dir / "new/folder/settings.json";
  ASSERT_TRUE(write_file_atomic(target, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(slurp(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "new/folder"), 0700u);

  ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'x')).ok());
  ASSERT_TRUE(write_file_atomic(target, "[]").ok());
  EXPECT_EQ(slurp(target), "[]");
  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  EXPECT_TRUE(temp_files_in(target.parent_path()).empty());

  // Stored files become 0600 even when they were wider before.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "x").ok());
  EXPECT_EQ(mode_of(target), 0600u);
  // A user's file keeps its own mode when asked to.
  auto user_file = dir / "config.toml";
  put(user_file, "a = 1\n");
  ::chmod(user_file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(user_file, "a = 2\n", AtomicWriteOptions{.keep_existing_mode = true}).ok());
  EXPECT_EQ(mode_of(user_file), 0644u);
  EXPECT_EQ(slurp(user_file), "a = 2\n");
  // A new file in a workspace: its mode, and ordinary folders on the way.
  ::umask(022);
  auto doc = dir / "ws/docs/notes.md";
  ASSERT_TRUE(write_file_atomic(doc, "# notes", AtomicWriteOptions{.mode = 0644, .keep_existing_mode = true}).ok());
  EXPECT_EQ(mode_of(doc), 0644u);
  EXPECT_EQ(mode_of(dir / "ws"), 0755u);
  EXPECT_EQ(mode_of(dir / "ws/docs"), 0755u);
}

// Inside an open folder: the file is replaced through the descriptor, a link
// at the name is replaced (never written through), and a name that is not one
// plain component is refused.
TEST(AtomicWrite, InsideAnOpenFolder) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "outside");
  put(dir / "outside/target", "outside");
  fs::create_symlink(dir / "outside/target", dir / "in/link");
  put(dir / "in/kept", "old");
  ::chmod((dir / "in/kept").c_str(), 0640);
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The folder moves away: the write still lands in it, not at its old path.
  fs::rename(dir / "in", dir / "moved");
  AtomicWriteOptions keep;
  keep.mode = 0600;
  keep.keep_existing_mode = true;
  EXPECT_TRUE(write_file_atomic_at(fd, "kept", "new", keep).ok());
  EXPECT_TRUE(write_file_atomic_at(fd, "link", "replaced", keep).ok());
  EXPECT_TRUE(write_file_atomic_at(fd, "fresh", "x").ok());
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_EQ(write_file_atomic_at(fd, bad, "x").error(), std::string("Storage path has invalid filename: ") + bad);
  EXPECT_FALSE(write_file_atomic_at(fd, std::string("a\0b", 3), "x").ok());
  ::close(fd);

  EXPECT_EQ(slurp(dir / "moved/kept"), "new");
  EXPECT_EQ(mode_of(dir / "moved/kept"), 0640u);
  EXPECT_FALSE(fs::is_symlink(dir / "moved/link"));
  EXPECT_EQ(slurp(dir / "moved/link"), "replaced");
  EXPECT_EQ(mode_of(dir / "moved/link"), 0600u);
  EXPECT_EQ(slurp(dir / "outside/target"), "outside");
  EXPECT_EQ(slurp(dir / "moved/fresh"), "x");
  EXPECT_FALSE(fs::exists(dir / "in"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "moved")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"fresh", "kept", "link"}));
}

TEST(AtomicWrite, PathErrors) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {"/", "Storage path has no parent: /"},
      {"", "Storage path has no parent: "},
      {dir / "sub/..", "Storage path has invalid filename: " + (dir / "sub/..").string()},
      // Error texts carry paths as valid UTF-8 (U+FFFD for the bad byte).
      {dir / "bad\xff.json", "Storage path has invalid filename: " + (dir / "bad\xef\xbf\xbd.json").string()},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.path, "x");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(AtomicWrite, FailedRenameKeepsTheOldTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // The target is a folder with content: the rename fails.
  auto target = dir / "store.json";
  fs::create_directories(target / "keep");
  put(target / "keep/file", "precious");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(slurp(target / "keep/file"), "precious");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(StoredFile, Reading) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool ok;
    std::optional<std::string> text;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, true, std::nullopt, ""},
      {"empty", std::string(""), true, std::string(""), ""},
      {"text", std::string("{\"a\": \"\xc3\xa9\"}"), true, std::string("{\"a\": \"\xc3\xa9\"}"), ""},
      {"byte-order mark kept", std::string("\xef\xbb\xbf{}"), true, std::string("\xef\xbb\xbf{}"), ""},
      {"invalid UTF-8", std::string("{\"a\": \"\xff\"}"), false, std::nullopt, "stream did not contain valid UTF-8"},
      {"truncated sequence", std::string("ab\xe2\x82"), false, std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto p = dir / (std::string(c.name) + ".json");
    if (c.content) put(p, *c.content);
    auto r = read_stored_file(p);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.text) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  auto folder = read_stored_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}


TEST(StoredFile, WriteUnderLock) {
  TempDir dir;
  auto p = dir / "data/settings.json";
  ASSERT_TRUE(write_stored_file(p, "{}").ok());
  EXPECT_EQ(slurp(p), "{}");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(fs::exists(lock_path_for(p)));
}

TEST(StoredFile, UnreadableFileIsKeptAside) {
  TempDir dir;
  auto p = dir / "settings.json";
  put(p, "{ not json");
  ::chmod(p.c_str(), 0644);
  ::testing::internal::CaptureStderr();
  auto kept = preserve_unreadable_file(p);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept.ok()) << kept.error();
  auto name = kept->filename().string();
  EXPECT_EQ(name.rfind("settings.json.unreadable-", 0), 0u) << name;
  EXPECT_EQ(kept->parent_path(), dir.path());
  EXPECT_EQ(slurp(*kept), "{ not json");
  EXPECT_EQ(mode_of(*kept), 0600u);
  EXPECT_EQ(slurp(p), "{ not json");  // the original stays until the caller replaces it
  EXPECT_NE(log.find(kept->string()), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // Two copies in the same millisecond do not overwrite each other.
  auto again = preserve_unreadable_file(p);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *kept);

  ::testing::internal::CaptureStderr();
  auto missing = preserve_unreadable_file(dir / "missing.json");
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(missing.ok());
}

TEST(StoredFile, PrivateFolders) {
  TempDir dir;
  ASSERT_TRUE(create_private_dirs(dir / "a/b/c").ok());
  for (auto sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / sub), 0700u) << sub;
  ASSERT_TRUE(create_private_dirs(dir / "a/b/c").ok());
  put(dir / "file", "x");
  auto r = create_private_dirs(dir / "file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_FALSE(create_private_dirs(dir / "file/sub").ok());
}

// Several processes each increment a counter file under the lock: no update
// may be lost.
TEST(StorageProcesses, ConcurrentReadModifyWriteLosesNothing) {
  TempDir dir;
  auto counter = dir / "counter.json";
  constexpr int kProcesses = 4;
  constexpr int kEach = 40;
  asio::io_context io;
  std::vector<platform::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    auto cmd = testing::child_command({"increment", counter.string(), std::to_string(kEach)});
    cmd.stdout_mode = platform::Stdio::null;
    auto c = platform::Child::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(c.ok()) << c.error();
    children.push_back(std::move(c).value());
  }
  for (auto& c : children) {
    auto st = c.wait_blocking();
    EXPECT_EQ(st.code, 0) << st.to_string();
  }
  EXPECT_EQ(slurp(counter), std::to_string(kProcesses * kEach));
  EXPECT_FALSE(fs::exists(lock_path_for(counter)));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

// One byte from a child's pipe: the byte, or none at end of stream or when
// nothing comes within a generous time.
std::optional<char> read_child_byte(int fd) {
  if (!velto::testing::poll_ready(fd, POLLIN, std::chrono::seconds(30))) return std::nullopt;
  char ch;
  ssize_t n;
  do n = ::read(fd, &ch, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? std::optional<char>(ch) : std::nullopt;
}

// The letter of the writer child's k-th completed write (counting from 0).
char rewrite_letter(unsigned k) { return static_cast<char>('B' + k % 24); }

// A writer killed at any moment leaves the old content or the new one,
// complete, and never no file at all. The child reports each completed write,
// so the file must hold the letter of the last reported write or of the one
// after it (done but not yet reported); writes must really have completed.
TEST(StorageProcesses, KilledWriterNeverLeavesATornOrMissingFile) {
  TempDir dir;
  auto target = dir / "store.json";
  constexpr std::size_t kSize = 256 * 1024;
  asio::io_context io;
  unsigned total_writes = 0;
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    ASSERT_TRUE(write_file_atomic(target, std::string(kSize, 'A')).ok());
    auto c = platform::Child::spawn(io.get_executor(), testing::child_command({"rewrite", target.string(),
                                                                                std::to_string(kSize)}));
    ASSERT_TRUE(c.ok()) << c.error();
    const int out = c->stdout_pipe()->native_handle();
    std::string ready;
    while (ready.empty() || ready.back() != '\n') {
      auto ch = read_child_byte(out);
      ASSERT_TRUE(ch.has_value()) << "no ready line";
      ready += *ch;
    }
    ASSERT_EQ(ready, "ready\n");
    // Some rounds let a few writes complete first; every round then lets the
    // child write on for a varying moment before it is killed.
    unsigned writes = 0;
    for (; writes < static_cast<unsigned>(i % 4); ++writes) ASSERT_TRUE(read_child_byte(out).has_value());
    std::this_thread::sleep_for(std::chrono::microseconds(700 * (i % 12) + 150 * i));
    ASSERT_TRUE(c->kill().ok());
    auto st = c->wait_blocking();
    EXPECT_EQ(st.signal, SIGKILL);
    while (read_child_byte(out)) ++writes;
    total_writes += writes;

    ASSERT_TRUE(fs::exists(target));
    std::string text = slurp(target);
    ASSERT_EQ(text.size(), kSize);
    ASSERT_TRUE(text.find_first_not_of(text[0]) == std::string::npos) << "torn content";
    const char reported = writes == 0 ? 'A' : rewrite_letter(writes - 1);
    EXPECT_TRUE(text[0] == reported || text[0] == rewrite_letter(writes))
        << "the file holds '" << text[0] << "' after " << writes << " completed writes";
    // A killed writer may leave its temporary file and lock; nothing reads them.
    for (const auto& name : temp_files_in(dir.path())) fs::remove(dir / name);
  }
  EXPECT_GE(total_writes, 36u) << "too few completed writes to prove anything";
}

}  // namespace
}  // namespace velto::storage
