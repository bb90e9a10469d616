// Stored files that are not plain readable files, lock files left by dead
// writers, leftover temporary files and the data directory's mode.
#include "platform/temp_dir.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::testing::TempDir;
using velto::testing::as_unprivileged;

constexpr auto kPromptly = 10s;  // far above what any of these calls needs

void put_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs `fn` on its own thread and waits for it up to `kPromptly`. A call stuck
// on a FIFO is released by opening the FIFO for writing, so a failing test
// ends instead of hanging.
template <class R>
std::optional<R> within_bound(std::function<R()> fn, const fs::path& fifo = {}) {
  auto fut = std::async(std::launch::async, std::move(fn));
  if (fut.wait_for(kPromptly) == std::future_status::ready) return fut.get();
  while (fut.wait_for(10ms) != std::future_status::ready) {
    int fd = fifo.empty() ? -1 : ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  (void)fut.get();
  return std::nullopt;
}

// A process id that no process has: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

struct Unreadable {
  const char* name;
  // Makes `p` unreadable in its own way; false to skip the case here.
  std::function<bool(const fs::path& p)> make;
  bool unprivileged = false;  // run the calls as the unprivileged user
};

// One table over every way a stored file can exist yet not be readable: the
// read answers promptly with an error, and a write refuses to replace it.
TEST(StoredFileSafety, UnreadableFilesAreReportedPromptlyAndNeverReplaced) {
  const Unreadable cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"link to a character device", [](const fs::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"link to a file that fails with EIO",
       [](const fs::path& p) { return ::symlink("/proc/self/mem", p.c_str()) == 0; }},
      {"sparse file past the limit",
       [](const fs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         bool ok = fd >= 0 && ::ftruncate(fd, off_t(3) << 30) == 0;
         if (fd >= 0) ::close(fd);
         return ok;
       }},
      {"mode 000",
       [](const fs::path& p) {
         put_text(p, "{\"theme\": \"dark\"}");
         return ::chmod(p.c_str(), 0) == 0;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The folder belongs to the unprivileged user in that case, so that only
    // the file itself is out of reach.
    if (c.unprivileged && ::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    }
    const fs::path p = dir / "settings.json";
    ASSERT_TRUE(c.make(p));
    struct stat before {};
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);

    std::optional<Result<std::optional<std::string>>> read;
    std::optional<Status> write;
    auto calls = [&] {
      read = within_bound<Result<std::optional<std::string>>>([&] { return read_stored_file(p); }, p);
      write = within_bound<Status>([&] { return write_stored_file(p, "{}"); }, p);
    };
    if (c.unprivileged) {
      as_unprivileged(calls);
    } else {
      calls();
    }
    ASSERT_TRUE(read.has_value()) << "the read did not come back";
    ASSERT_TRUE(write.has_value()) << "the write did not come back";
    EXPECT_FALSE(read->ok());
    ASSERT_FALSE(write->ok());
    EXPECT_EQ(write->error().rfind("Refusing to replace " + p.string() + ", which could not be read: ", 0), 0u)
        << write->error();
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_FALSE(fs::exists(lock_path_for(p)));
  }
}

TEST(StoredFileSafety, ReadErrorsNameTheFileOrTheSystemError) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  auto fifo = read_stored_file(dir / "fifo.json");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), (dir / "fifo.json").string() + " is not a regular file");

  const fs::path big = dir / "big.json";
  put_text(big, std::string(kStoredFileLimit + 1, ' '));
  auto large = read_stored_file(big);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), big.string() + " is larger than 33554432 bytes");
  fs::resize_file(big, kStoredFileLimit);
  EXPECT_TRUE(read_stored_file(big).ok()) << "exactly the limit is read";

  // A folder on the way that cannot be searched is an error, not a missing file.
  fs::create_directory(dir / "closed");
  put_text(dir / "closed/settings.json", "{}");
  ::chmod((dir / "closed").c_str(), 0);
  std::optional<Result<std::optional<std::string>>> closed;
  as_unprivileged([&] { closed = read_stored_file(dir / "closed/settings.json"); });
  ::chmod((dir / "closed").c_str(), 0700);
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error(), "Permission denied (os error 13)");
}

TEST(StorageLockHolders, PidLines) {
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"pid=42\n", 42}, {"pid=42", 42},        {"pid=\n", std::nullopt}, {"", std::nullopt},
      {"pid=-3\n", std::nullopt}, {"pid=0\n", std::nullopt}, {"pid=12x\n", std::nullopt},
      {"id=42\n", std::nullopt},  {"pid=99999999999\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_holder_pid(c.text), c.pid) << c.text;
  EXPECT_TRUE(process_is_running(::getpid()));
  EXPECT_TRUE(process_is_running(1));
  EXPECT_FALSE(process_is_running(dead_pid()));
}

// A lock whose holder is certainly gone is taken at once; a live or unknown
// holder still needs the age rule (a long one here, so it never applies).
TEST(StorageLockHolders, DeadHolderIsTakenAtOnceOthersAreWaitedFor) {
  struct Case {
    const char* name;
    std::string content;
    std::chrono::seconds mtime_offset;
    bool taken_at_once;
  } cases[] = {
      {"dead process", "pid=" + std::to_string(dead_pid()) + "\n", 0s, true},
      {"this process's id on a lock it does not hold", "pid=" + std::to_string(::getpid()) + "\n", 0s, true},
      {"a live process", "pid=1\n", 0s, false},
      {"no pid line", "", 0s, false},
      {"garbage", "pid=abc\n", 0s, false},
  };
  LockTiming timing;
  timing.stale_after = std::chrono::hours(1);
  timing.wait_limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path stored = dir / "settings.json";
    const fs::path lock = lock_path_for(stored);
    put_text(lock, c.content);
    auto when = std::chrono::system_clock::now() + c.mtime_offset;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), ts, 0), 0);

    auto st = write_stored_file(stored, "{\"a\": 1}", timing);
    if (c.taken_at_once) {
      ASSERT_TRUE(st.ok()) << st.error();
      EXPECT_EQ(slurp_text(stored), "{\"a\": 1}");
      EXPECT_FALSE(fs::exists(lock));
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), "Timed out waiting for storage file lock: " + lock.string());
      EXPECT_EQ(slurp_text(lock), c.content) << "a live holder's lock was touched";
    }
  }

  // A lock this process holds names this process and is waited for, both
  // kinds of holder alike.
  TempDir dir;
  const fs::path stored = dir / "settings.json";
  {
    auto held = StorageLock::acquire(stored);
    ASSERT_TRUE(held.ok());
    auto st = write_stored_file(stored, "{}", timing);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Timed out waiting for storage file lock: " + lock_path_for(stored).string());
  }
  auto path_lock = acquire_storage_lock(stored);
  ASSERT_TRUE(path_lock.ok());
  EXPECT_FALSE(write_stored_file(stored, "{}", timing).ok());
  release_storage_lock(*path_lock);
  EXPECT_TRUE(write_stored_file(stored, "{}", timing).ok());
}

TEST(StorageLockHolders, LockTimeOutTextIsValidUtf8) {
  TempDir dir;
  const fs::path folder = dir / "data\xff";
  fs::create_directory(folder);
  put_text(folder / "settings.json.lock", "pid=1\n");
  LockTiming timing;
  timing.wait_limit = 50ms;
  auto st = write_stored_file(folder / "settings.json", "{}", timing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Timed out waiting for storage file lock: " + (dir / "data\xef\xbf\xbd/settings.json.lock").string());
}

TEST(LeftoverTemporaryFiles, OnlyTheStoresOwnAreRemovedAndNotWhileAWriterHoldsTheLock) {
  struct Name {
    const char* name;
    bool store_pattern;
  } names[] = {
      {".settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", true},
      {".workspaces.json.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp", true},
      {".a.b.c.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp", true},
      {".settings.json.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", false},
      {".settings.json.0f8fad5b-d9cb-469f-a165-70867728950.tmp", false},
      {"..0f8fad5b-d9cb-469f-a165-70867728950e.tmp", false},
      {"settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", false},
      {".settings.json.0f8fad5b-d9cb-469f-a165-70867728950e.tmpx", false},
      {".notes.tmp", false},
  };
  TempDir dir;
  for (const auto& n : names) {
    EXPECT_EQ(is_store_temporary_name(n.name), n.store_pattern) << n.name;
    put_text(dir / n.name, "partial");
  }
  std::string target;
  ASSERT_TRUE(is_store_temporary_name(".a.b.c.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp", &target));
  EXPECT_EQ(target, "a.b.c");
  // A writer that still runs (a live holder) keeps its temporary file.
  const std::string busy = ".busy.json.1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp";
  put_text(dir / busy, "in flight");
  put_text(dir / "busy.json.lock", "pid=1\n");
  // Only files directly in the folder are touched.
  fs::create_directory(dir / "worktrees");
  put_text(dir / "worktrees" / names[0].name, "user data");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove_leftover_temporary_files(dir.path()), 3u);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  for (const auto& n : names) EXPECT_EQ(fs::exists(dir / n.name), !n.store_pattern) << n.name;
  EXPECT_TRUE(fs::exists(dir / busy));
  EXPECT_TRUE(fs::exists(dir / "worktrees" / names[0].name));
  EXPECT_FALSE(fs::exists(dir / "settings.json.lock")) << "the lock taken for the removal is released";
  EXPECT_TRUE(fs::exists(dir / "busy.json.lock"));
}

// Rewrites outside the data directory (config.toml edits, forks, rewinds) take
// no lock file: a temporary file stays while a running writer holds it, in
// this process (registered) or in another (an exclusive flock on the file).
TEST(LeftoverTemporaryFiles, RewriteSweepRemovesOnlyItsOwnPatternThatNoWriterHolds) {
  TempDir dir;
  const std::string left = ".config.toml.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string other_target = ".other.toml.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
  const std::string held_elsewhere = ".config.toml.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp";
  const std::string link = ".config.toml.1b4e28ba-2fa1-11d2-883f-0016d3cca427.tmp";
  for (const auto& n : {left, other_target, held_elsewhere}) put_text(dir / n, "partial");
  fs::create_symlink(dir / left, dir / link);
  // A writer of another process: its own open file, locked.
  const int foreign = ::open((dir / held_elsewhere).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(::flock(foreign, LOCK_EX | LOCK_NB), 0);
  // A writer of this process.
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  auto live = LiveTemporary::create_at(dir_fd, ".config.toml.9b2f4c1e-8d3a-4b5c-9e6f-7a8b9c0d1e2f.tmp", 0600);
  ASSERT_TRUE(live.ok()) << live.error();
  const std::string live_name = live->name();

  auto is_config = [](std::string_view target) { return target == "config.toml"; };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove_leftover_rewrite_temporaries(dir.path(), is_config), 1u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / left));
  EXPECT_TRUE(fs::exists(dir / other_target));
  EXPECT_TRUE(fs::exists(dir / held_elsewhere));
  EXPECT_TRUE(fs::is_symlink(dir / link));
  EXPECT_TRUE(fs::exists(dir / live_name));

  // Once the writers are gone (killed: their files stay behind), the next sweep takes them.
  ::close(foreign);
  *live = LiveTemporary();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove_leftover_rewrite_temporaries(dir.path(), is_config), 2u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(dir / held_elsewhere));
  EXPECT_FALSE(fs::exists(dir / live_name));
  EXPECT_TRUE(fs::is_symlink(dir / link));
  ::close(dir_fd);
  EXPECT_EQ(remove_leftover_rewrite_temporaries(dir / "missing", is_config), 0u);
}

TEST(DataDirectory, IsCreatedPrivateAndAnOpenOneIsTightened) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // none: created here
    bool logged;
  } cases[] = {{"created", std::nullopt, false}, {"0755", 0755, true}, {"0777", 0777, true},
               {"0711", 0711, true},          {"0700", 0700, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / (std::string("data-") + c.name) / "velto_daemon";
    if (c.existing) {
      fs::create_directories(d);
      ASSERT_EQ(::chmod(d.c_str(), *c.existing), 0);
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_data_dir(d).ok());
    std::string log = ::testing::internal::GetCapturedStderr();
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(log.find(d.string()) != std::string::npos, c.logged) << log;
  }
}

}  // namespace
}  // namespace velto::storage
