#include "platform/process.hpp"

#include "common/async.hpp"
#include "common/timeout.hpp"
#include "platform/child_groups.hpp"
#include "platform/keeper.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"
#include "support/proc.hpp"
#include "temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <set>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <fstream>
#include <thread>

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a coroutine to completion on a fresh io_context.
template <class T>
T run_async(awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  auto wrapper = [&]() -> awaitable<void> { result.emplace(co_await std::move(op)); };
  asio::co_spawn(io, wrapper(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

// Both capture variants, asynchronous first.
std::vector<Result<Output>> capture_both(const Command& cmd, std::chrono::milliseconds limit) {
  std::vector<Result<Output>> out;
  out.push_back(run_async(run_capture(cmd, limit)));
  out.push_back(run_capture_blocking(cmd, limit));
  return out;
}

// The pid a running script writes to p, once it is there (-1 if it never comes).
int read_pid_file(const fs::path& p) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    std::ifstream f(p);
    int pid = 0;
    if (f >> pid && pid > 0) return pid;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

// The pid a script that has ended wrote to p, or -1 if it was stopped before.
int pid_written_to(const fs::path& p) {
  std::ifstream f(p);
  int pid = 0;
  return f >> pid && pid > 0 ? pid : -1;
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return !process_alive(pid);
}

TEST(Process, CaptureOutcomes) {
  struct Case {
    const char* name;
    Command cmd;
    std::optional<int> code;
    std::optional<int> signal;
    std::string out, err, status;
  } cases[] = {
      {"stdout and code 0", sh("printf 'hello\\n'"), 0, {}, "hello\n", "", "exit code: 0"},
      {"stderr and code 3", sh("echo oops >&2; exit 3"), 3, {}, "", "oops\n", "exit code: 3"},
      {"ended by a signal", sh("echo before; kill -TERM $$"), {}, SIGTERM, "before\n", "", "signal: 15 (SIGTERM)"},
      {"killed", sh("kill -KILL $$"), {}, SIGKILL, "", "", "signal: 9 (SIGKILL)"},
      {"stdin input", Command{.program = "cat", .input = std::string("line one\nline two")}, 0, {},
       "line one\nline two", "", "exit code: 0"},
      {"argv is not a shell", Command{.program = "printf", .args = {"%s|", "$HOME", "a b", "; echo no"}}, 0, {},
       "$HOME|a b|; echo no|", "", "exit code: 0"},
  };
  for (const auto& c : cases) {
    for (auto& r : capture_both(c.cmd, 10s)) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->exit_code, c.code) << c.name;
      EXPECT_EQ(r->signal, c.signal) << c.name;
      EXPECT_EQ(r->out, c.out) << c.name;
      EXPECT_EQ(r->err, c.err) << c.name;
      EXPECT_FALSE(r->timed_out) << c.name;
      EXPECT_EQ(r->status_text(), c.status) << c.name;
      EXPECT_EQ(r->success(), c.code == 0) << c.name;
    }
  }
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto cmd = sh("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 10 /dev/zero");
  for (auto& r : capture_both(cmd, 20s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out.size(), 1000010u);
    EXPECT_EQ(r->err.size(), 700000u);
  }
  // A large input to a child that reads it all.
  Command wc{.program = "wc", .args = {"-c"}, .input = std::string(900000, 'x')};
  for (auto& r : capture_both(wc, 20s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out.substr(0, r->out.find_first_of(" \n")), "900000");
  }
  // Input the child never reads does not break the run (no SIGPIPE death).
  Command ignore = sh("exit 0");
  ignore.input = std::string(2000000, 'y');
  for (auto& r : capture_both(ignore, 20s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 0);
  }
}

// Past its output cap a child is ended and nothing more is kept, whether it
// writes on one stream or both, with or without line ends; output within the
// cap is kept whole.
TEST(Process, OutputCapEndsTheChild) {
  constexpr std::size_t kCap = 64 << 10;
  struct Case {
    const char* script;
    bool overflow;
  } cases[] = {
      {"cat /dev/zero", true},
      {"yes /usr/bin", true},
      {"yes err >&2 & yes out", true},
      {"head -c 65536 /dev/zero", false},
  };
  for (const auto& c : cases) {
    auto cmd = sh(c.script);
    cmd.max_output_bytes = kCap;
    for (auto& r : capture_both(cmd, 60s)) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->output_overflow, c.overflow) << c.script;
      EXPECT_FALSE(r->timed_out) << c.script;
      EXPECT_LE(r->out.size() + r->err.size(), kCap) << c.script;
      if (!c.overflow) {
        EXPECT_EQ(r->out.size(), kCap) << c.script;
      }
      EXPECT_EQ(r->success(), !c.overflow) << c.script;
    }
  }
}

TEST(Process, WorkingFolderEnvironmentAndStartErrors) {
  testing::TempDir dir;
  Command pwd{.program = "pwd"};
  pwd.cwd = dir.path();
  Command env = sh("echo \"$VELTO_TEST_VALUE\"");
  env.set_env("VELTO_TEST_VALUE", "from the command");
  Command missing_dir{.program = "true"};
  missing_dir.cwd = dir / "nope";
  Command missing_program{.program = "velto-no-such-program"};
  Command missing_path{.program = (dir / "no-such-file").string()};

  for (auto& r : capture_both(pwd, 10s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\n");
  }
  for (auto& r : capture_both(env, 10s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "from the command\n");
  }
  for (auto& r : capture_both(missing_dir, 10s)) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
  for (auto& r : capture_both(missing_program, 10s)) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "program not found: velto-no-such-program");
  }
  for (auto& r : capture_both(missing_path, 10s)) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  }
  // The lookup uses the PATH of the child's environment.
  Command custom_path{.program = "tool"};
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\necho custom tool\n";
  fs::permissions(dir / "bin" / "tool", fs::perms::owner_all);
  custom_path.set_env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  for (auto& r : capture_both(custom_path, 10s)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "custom tool\n");
  }
  // A relative search-path folder is looked up from the daemon's working
  // folder, and the program found there is the one that runs, even when the
  // child works in a folder that has a program of the same name.
  fs::create_directories(dir / "ws" / "bin");
  std::ofstream(dir / "ws" / "bin" / "tool") << "#!/bin/sh\necho workspace tool\n";
  fs::permissions(dir / "ws" / "bin" / "tool", fs::perms::owner_all);
  Command relative{.program = "tool"};
  relative.cwd = dir / "ws";
  relative.set_env("PATH", "bin:/usr/bin:/bin");
  const auto saved_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto results = capture_both(relative, 10s);
  fs::current_path(saved_cwd);
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "custom tool\n");
  }
}

TEST(Process, ChildGetsNoInheritedDescriptorsAndItsOwnGroup) {
  // A descriptor the daemon opened without close-on-exec.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  asio::io_context io;
  auto spawned = Child::spawn(io.get_executor(), Command{.program = "sleep", .args = {"300"}});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();
  const auto proc = fs::path("/proc") / std::to_string(child.pid());
  // Right after the program replaced the spawning image, the dynamic loader
  // may still hold a library open; a leaked descriptor never closes. So look
  // again until only the standard three are left, and fail only if another
  // one is still open at the deadline.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  auto deadline = Clock::now() + 10s;
  for (;;) {
    // A read can fail for a moment while the image is being replaced.
    char buf[64] = {};
    int fd = ::open((proc / "cmdline").c_str(), O_RDONLY);
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (n > 0 && std::string(buf) == "sleep") {
      fds.clear();
      std::error_code ec;
      for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec))
        fds.insert(it->path().filename().string());
      if (!ec && fds == standard) break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fds, standard);
  auto st = read_proc_stat(child.pid());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pgid, child.pid());
  EXPECT_NE(st->pgid, ::getpgrp());
  EXPECT_TRUE(child.kill_tree().ok());
  child.wait_blocking();
  ::close(leaky);
}

TEST(Process, TimeLimitEndsTheWholeTree) {
  testing::TempDir dir;
  auto script = "sleep 300 & echo $! > '" + (dir / "bg").string() + "'; sleep 300";
  for (int variant = 0; variant < 2; ++variant) {
    // On a busy machine the shell may not have started its background child
    // before the limit; then the run is repeated with a longer limit.
    int bg = -1;
    for (auto limit = 400ms; bg < 0 && limit <= 6400ms; limit *= 2) {
      fs::remove(dir / "bg");
      auto start = Clock::now();
      auto r = variant == 0 ? run_async(run_capture(sh(script), limit)) : run_capture_blocking(sh(script), limit);
      auto took = Clock::now() - start;
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->timed_out);
      EXPECT_FALSE(r->success());
      EXPECT_EQ(r->exit_code, std::nullopt);
      EXPECT_EQ(r->signal, SIGKILL);
      EXPECT_LT(took, limit + 10s);
      bg = pid_written_to(dir / "bg");
    }
    ASSERT_GT(bg, 0) << "the script never started its background child";
    EXPECT_TRUE(gone_within(bg, 10s)) << "background sleeper survived (variant " << variant << ")";
  }
}

TEST(Process, HugeLimitsDoNotOverflow) {
  auto limit = std::chrono::milliseconds::max();
  for (auto& r : capture_both(sh("echo fine"), limit)) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "fine\n");
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(Process, DescendantsHoldingThePipesDoNotStallACapture) {
  // The shell exits at once; its background child keeps stdout open.
  testing::TempDir dir;
  auto script = "sleep 30 & echo $! > '" + (dir / "bg").string() + "'; echo done";
  for (int variant = 0; variant < 2; ++variant) {
    auto start = Clock::now();
    auto r = variant == 0 ? run_async(run_capture(sh(script), 20s)) : run_capture_blocking(sh(script), 20s);
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "done\n");
    int bg = read_pid_file(dir / "bg");
    ASSERT_GT(bg, 0);
    ::kill(bg, SIGKILL);
  }
}

TEST(Process, KillTreeReachesDescendantsThatLeftTheGroup) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  // A shell with a plain background child, a nested subshell with its own
  // child, and a child that moved to a session (and group) of its own.
  std::string script = "sleep 300 & echo $! > '" + d + "/a'\n" +
                       "( sleep 300 & echo $! > '" + d + "/b'; wait ) &\n" +
                       "setsid sh -c 'echo $$ > \"" + d + "/c\"; exec sleep 300' &\n" +
                       "wait\n";
  asio::io_context io;
  auto spawned = Child::spawn(io.get_executor(), sh(script));
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();
  int a = read_pid_file(dir / "a"), b = read_pid_file(dir / "b"), c = read_pid_file(dir / "c");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(c, 0);
  for (int p : {child.pid(), a, b, c}) EXPECT_TRUE(process_alive(p)) << p;
  auto cstat = read_proc_stat(c);
  ASSERT_TRUE(cstat.has_value());
  EXPECT_NE(cstat->pgid, child.pid()) << "the setsid child should have left the group";

  EXPECT_TRUE(child.kill_tree().ok());
  for (int p : {a, b, c}) EXPECT_TRUE(gone_within(p, 10s)) << p;
  auto st = child.wait_blocking();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.code, std::nullopt);
  // Ending an exited child again is success.
  EXPECT_TRUE(child.kill_tree().ok());
  EXPECT_TRUE(child.kill().ok());
}

// What a child's commands leave to init (a background job whose shell has
// gone, a double-forked program in a session of its own) keeps the child's
// mark and ends with its tree, also once the child itself has exited; a
// process without the mark is left alone.
TEST(Process, KillTreeEndsWhatTheChildLeftToInit) {
  for (const bool child_exits : {false, true}) {
    SCOPED_TRACE(child_exits ? "the child has exited" : "the child runs");
    testing::TempDir dir;
    const std::string d = dir.path().string();
    const std::string script = "( sleep 300 & echo $! > '" + d + "/a' )\n" +
                               "setsid -f sh -c 'echo $$ > \"" + d + "/b\"; exec sleep 300'\n" +
                               (child_exits ? "exit 0\n" : "exec sleep 300\n");
    ASSERT_EQ(std::system(("sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + d + "/stranger'").c_str()), 0);
    const int stranger = read_pid_file(dir / "stranger");
    asio::io_context io;
    auto spawned = Child::spawn(io.get_executor(), sh(script));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    Child child = std::move(spawned).value();
    const int a = read_pid_file(dir / "a"), b = read_pid_file(dir / "b");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Each program may be between its shell and its exec: read once it is readable.
    auto mark_of = [](int pid) {
      std::optional<std::string> mark;
      for (auto end = Clock::now() + 10s; !mark && Clock::now() < end; std::this_thread::sleep_for(5ms))
        mark = read_process_mark(pid);
      return mark;
    };
    const auto mark = mark_of(a);
    ASSERT_TRUE(mark.has_value());
    EXPECT_TRUE(mark->starts_with(own_mark_prefix()));
    const auto b_mark = mark_of(b);
    EXPECT_EQ(b_mark, mark);
    if (child_exits) {
      EXPECT_EQ(child.wait_blocking().code, 0);
    }

    // It answers once they have ended, also when the child itself had gone.
    EXPECT_TRUE(child.kill_tree().ok());
    for (int p : {a, b}) EXPECT_FALSE(process_alive(p)) << p;
    EXPECT_TRUE(process_alive(stranger));
    ::kill(stranger, SIGKILL);
    if (!child_exits) child.wait_blocking();
  }
}

// A workspace's child runs under a keeper of its own: the child is what the
// daemon sees (its pid, its group, its exit status, also a death by signal),
// and what its tree leaves behind with its mark hidden, from the root folder,
// stays below the keeper, which carries the child's mark, so that ending
// the workspace's leftovers ends it with the keeper, while the same left by
// a child of no workspace is not the workspace's. A command that cannot be
// run is a failed start.
TEST(Process, AWorkspacesChildKeepsWhatItLeavesBelowItsKeeper) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  asio::io_context io;
  struct Row {
    const char* name;
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Row> rows = {{"exits", "exit 3", 3, std::nullopt}, {"killed", "kill -9 $$", std::nullopt, 9}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Command cmd = sh(row.script);
    cmd.record_owner = "ws-keeper-test";
    auto spawned = Child::spawn(io.get_executor(), cmd);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    const ExitStatus st = spawned->wait_blocking();
    EXPECT_EQ(st.code, row.code);
    EXPECT_EQ(st.signal, row.signal);
  }

  auto leave = [&](const std::string& owner, const std::string& name) {
    Command cmd = sh("cd / && setsid -f env -i sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 300' '" + d +
                     "/" + name + "'; exit 0");
    cmd.record_owner = owner;
    auto spawned = Child::spawn(io.get_executor(), cmd);
    EXPECT_TRUE(spawned.ok()) << spawned.error();
    if (!spawned.ok()) return -1;
    const int pid = spawned->pid();
    EXPECT_EQ(read_proc_stat(pid).value_or(ProcStat{}).pgid, pid);
    EXPECT_EQ(spawned->wait_blocking().code, 0);
    return read_pid_file(dir / name);
  };
  const int kept = leave("ws-keeper-test", "kept");
  const int unowned = leave("", "unowned");
  ASSERT_GT(kept, 0);
  ASSERT_GT(unowned, 0);
  const int keeper = read_proc_stat(kept).value_or(ProcStat{}).ppid;
  EXPECT_NE(keeper, ::getpid());
  EXPECT_EQ(read_proc_cmdline(keeper).value_or(std::vector<std::string>{""}).front(), "velto-keeper");
  // Started from the keeper's own program beside this one.
  std::error_code exe_ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(keeper) + "/exe", exe_ec),
            fs::read_symlink("/proc/self/exe").parent_path() / kKeeperProgramName);
  EXPECT_TRUE(read_process_mark(keeper).has_value());
  EXPECT_FALSE(read_process_mark(kept).has_value());

  // What lies below the keeper is ended; the keeper itself leaves once it
  // has nothing left to reap.
  EXPECT_GE(end_owner_leftovers("ws-keeper-test"), 1u);
  EXPECT_FALSE(process_alive(kept));
  EXPECT_TRUE(testing::wait_until([&] { return !process_alive(keeper); }));
  EXPECT_TRUE(process_alive(unowned));
  ::kill(unowned, SIGKILL);

  // Not a program: the start fails with the system's reason.
  const fs::path not_a_program = dir / "not-a-program";
  std::ofstream(not_a_program) << "\x7f" << "ELF garbage";
  fs::permissions(not_a_program, fs::perms::owner_all);
  Command bad{.program = not_a_program.string()};
  bad.record_owner = "ws-keeper-test";
  auto failed = Child::spawn(io.get_executor(), bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("format"), std::string::npos) << failed.error();
}

// The keeper's own program counts only as an executable regular file in the
// very folder of the program that starts it; anything else leaves that
// program to run the keeper itself.
TEST(Process, TheKeepersProgramIsAnExecutableFileBesideTheProgram) {
  testing::TempDir dir;
  const fs::path keeper = dir.path() / kKeeperProgramName;
  const std::string program = (dir.path() / "velto_daemon").string();
  struct Row {
    const char* name;
    std::function<void()> make;
    bool found;
  };
  const std::vector<Row> rows = {
      {"absent", [] {}, false},
      {"executable", [&] { std::ofstream(keeper) << "x"; fs::permissions(keeper, fs::perms::owner_all); }, true},
      {"not executable", [&] { std::ofstream(keeper) << "x"; fs::permissions(keeper, fs::perms::owner_read); }, false},
      {"a folder", [&] { fs::create_directory(keeper); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(keeper);
    row.make();
    EXPECT_EQ(keeper_beside(program), row.found ? keeper.string() : "");
  }
  // Only beside an absolute path, never one looked up elsewhere.
  EXPECT_EQ(keeper_beside("velto_daemon"), "");
  EXPECT_EQ(keeper_beside(""), "");
  fs::remove_all(keeper);
}

// A walk of the process table reads each process once, a second time only
// when its environment showed empty (as for a moment in the middle of an
// exec), and never again one that cannot carry a mark (a kernel thread, one
// whose environment cannot be read); its rounds end when nothing grew. So an
// idle daemon's stop, and the end of a child's tree, read no process beside
// them more than three times, processes without an environment included.
TEST(Process, StopWalksReadEachProcessAtMostThreeTimes) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  std::vector<pid_t> strangers;
  {
    std::string sleep_path = "/bin/sleep", secs = "300";
    char* argv[] = {sleep_path.data(), secs.data(), nullptr};
    char* no_env[] = {nullptr};
    for (int i = 0; i < 60; ++i) {
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, sleep_path.c_str(), nullptr, nullptr, argv, i % 2 ? no_env : environ), 0);
      strangers.push_back(pid);
    }
  }
  // A child whose tool left a process behind, in a session of its own, that
  // started another with no environment at all.
  asio::io_context io;
  auto spawned = Child::spawn(io.get_executor(),
                              sh("setsid -f sh -c '( sh -c \"echo \\$\\$ > " + d +
                                 "/bare; exec env -i sleep 300\" & ); exec sleep 300'; exec sleep 300"));
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(spawned).value();
  const int bare = read_pid_file(dir / "bare");
  ASSERT_GT(bare, 0);
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    auto env = read_proc_environ(bare);
    if (env && env->empty()) break;
  }

  auto most_reads_outside = [](const ProcReadCount& count, const std::set<int>& members) {
    std::size_t most = 0;
    for (const auto& [pid, n] : count.per_process())
      if (!members.count(pid)) most = std::max(most, n);
    return most;
  };
  {
    SCOPED_TRACE("an idle stop");
    ProcReadCount count;
    TreeSeed seed;
    seed.mark_prefix = "no-such-mark-prefix.";
    EXPECT_TRUE(stop_process_tree(seed).empty());
    EXPECT_GT(count.per_process().size(), strangers.size());
    EXPECT_LE(most_reads_outside(count, {}), 3u);
  }
  {
    SCOPED_TRACE("a child's tree");
    ProcReadCount count;
    TreeSeed seed;
    seed.roots = {child.pid()};
    seed.groups = {child.pid()};
    seed.marks = {child_mark(child.pid())};
    ASSERT_FALSE(seed.marks.front().empty());
    const auto tree = stop_process_tree(seed);
    end_stopped_tree(child.pid(), tree);
    std::set<int> members;
    for (const auto& m : tree) members.insert(m.pid);
    EXPECT_TRUE(members.count(child.pid()));
    EXPECT_TRUE(members.count(bare)) << "the process without an environment in the tree's session";
    EXPECT_LE(most_reads_outside(count, members), 3u);
    for (const auto& [pid, n] : count.per_process()) {
      if (!members.count(pid)) continue;
      EXPECT_LE(n, 4u) << "member " << pid;
    }
  }
  EXPECT_TRUE(gone_within(bare, 10s));
  child.wait_blocking();
  for (pid_t p : strangers) {
    EXPECT_TRUE(process_alive(p));
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// A walk takes the group or session of a member only when the daemon may
// claim it: one whose leader is the daemon's own child that has not been
// reaped yet (a zombie) is, one whose leader has merely ended is not, since
// the daemon may have been started in such a session beside the user's own
// processes. The members are started with no environment, so no mark finds
// them.
TEST(Process, AWalkTakesTheSessionOfItsOwnUnreapedLeaderOnly) {
  for (const bool reaped : {false, true}) {
    SCOPED_TRACE(reaped ? "the leader was reaped" : "the leader is a zombie of ours");
    testing::TempDir dir;
    const std::string d = dir.path().string();
    // The leader of a session: a member in its group, and one in a group of
    // its own, then it exits.
    const std::string script = "env -i /bin/sleep 300 & echo $! > '" + d + "/in_group'\n" +
                               "env -i /usr/bin/perl -e 'setpgrp(0, 0); sleep 300' & echo $! > '" + d +
                               "/in_session'\nexit 0\n";
    std::string shell = "/bin/sh", flag = "-c", text = script;
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t leader = 0;
    ASSERT_EQ(::posix_spawn(&leader, shell.c_str(), nullptr, &attr, argv, environ), 0);
    ::posix_spawnattr_destroy(&attr);
    const int in_group = read_pid_file(dir / "in_group"), in_session = read_pid_file(dir / "in_session");
    ASSERT_GT(in_group, 0);
    ASSERT_GT(in_session, 0);
    for (auto end = Clock::now() + 10s; Clock::now() < end && process_alive(leader);) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(process_alive(leader));
    if (reaped) ::waitpid(leader, nullptr, 0);
    std::optional<ProcStat> st;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      st = read_proc_stat(in_session);
      if (!st || st->pgid != leader) break;
    }
    ASSERT_TRUE(st);
    ASSERT_EQ(st->sid, leader);
    ASSERT_EQ(st->pgid, in_session);

    // A stop of the listed group that the leader led.
    TreeSeed seed;
    seed.groups = {leader};
    const auto tree = stop_process_tree(seed);
    std::set<int> members;
    for (const auto& m : tree) members.insert(m.pid);
    end_stopped_tree(leader, tree);
    EXPECT_TRUE(members.count(in_group));
    EXPECT_EQ(members.count(in_session) > 0, !reaped);
    EXPECT_TRUE(gone_within(in_group, 10s));
    if (!reaped) {
      EXPECT_TRUE(gone_within(in_session, 10s));
    }
    if (reaped) {
      EXPECT_TRUE(process_alive(in_session)) << "a process of a session whose leader merely ended";
      ::kill(in_session, SIGCONT);
      ::kill(in_session, SIGKILL);
    } else {
      ::waitpid(leader, nullptr, 0);
    }
  }
}

// Every child is listed while it runs, so the daemon's way out ends each
// child's whole group, a grandchild included.
TEST(Process, ListedChildGroupsEndTogether) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  asio::io_context io;
  std::vector<Child> children;
  std::vector<int> grandchildren;
  for (int i = 0; i < 2; ++i) {
    const std::string file = d + "/g" + std::to_string(i);
    auto spawned = Child::spawn(io.get_executor(), sh("sleep 300 & echo $! > '" + file + "'\nwait\n"));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    children.push_back(std::move(spawned).value());
    grandchildren.push_back(read_pid_file(file));
    ASSERT_GT(grandchildren.back(), 0);
  }
  end_child_groups();
  for (auto& child : children) EXPECT_EQ(child.wait_blocking().signal, SIGKILL);
  for (int g : grandchildren) EXPECT_TRUE(gone_within(g, 10s)) << g;
}

TEST(Process, KillTreeRefusesDangerousTargets) {
  for (int pid : {0, 1, -1, -42, static_cast<int>(::getpid()), static_cast<int>(::getpgrp())}) {
    auto s = kill_process_tree(pid);
    ASSERT_FALSE(s.ok()) << pid;
    EXPECT_EQ(s.error(), std::string(kRefuseSignalPrefix) + std::to_string(pid));
  }
  // A process that no longer exists counts as ended.
  int unused = 0;
  for (int p = 32000; p > 2; --p) {
    if (::kill(p, 0) != 0 && errno == ESRCH) {
      unused = p;
      break;
    }
  }
  ASSERT_GT(unused, 0);
  EXPECT_TRUE(kill_process_tree(unused).ok());
}

TEST(Process, AsyncPipesAndWait) {
  auto body = []() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Command cmd{.program = "cat", .stdin_mode = Stdio::pipe};
    auto spawned = Child::spawn(ex, cmd);
    if (!spawned) co_return "spawn failed: " + spawned.error();
    Child child = std::move(spawned).value();
    std::string line = "ping\n";
    co_await asio::async_write(*child.stdin_pipe(), asio::buffer(line), asio::use_awaitable);
    asio::streambuf buf;
    co_await asio::async_read_until(*child.stdout_pipe(), buf, '\n', asio::use_awaitable);
    std::string got((std::istreambuf_iterator<char>(&buf)), std::istreambuf_iterator<char>());
    child.close_stdin();
    ExitStatus st = co_await child.wait();
    ExitStatus again = co_await child.wait();
    co_return got + "|" + st.to_string() + "|" + again.to_string() + "|" + (child.exited() ? "exited" : "running");
  };
  EXPECT_EQ(run_async(body()), "ping\n|exit code: 0|exit code: 0|exited");
}

TEST(Process, WaitCanBeRacedAgainstATimer) {
  auto body = []() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = Child::spawn(ex, Command{.program = "sleep", .args = {"300"}});
    if (!spawned) co_return spawned.error();
    Child child = std::move(spawned).value();
    auto first = co_await with_timeout(child.wait(), 100ms);
    std::string a = first ? "exited" : "still running";
    auto killed = co_await child.kill_tree_async();
    if (!killed) co_return killed.error();
    auto second = co_await with_timeout(child.wait(), 5s);
    co_return a + "|" + (second ? second->to_string() : "no exit");
  };
  EXPECT_EQ(run_async(body()), "still running|signal: 9 (SIGKILL)");
}

// Waits for the child's exit and tells it, or what the wait threw.
awaitable<void> tell_wait(Child* child, std::optional<std::string>* told) {
  try {
    *told = (co_await child->wait()).to_string();
  } catch (const std::exception& e) {
    *told = std::string("threw: ") + e.what();
  }
}

// A wait on a child under a keeper while another look at the child reads the
// exit first: the wait ends with that exit.
TEST(Process, AWaitEndsWithTheExitAnotherLookRead) {
  auto body = []() -> awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Command cmd{.program = "sleep", .args = {"300"}};
    cmd.record_owner = "ws-wait-test";
    auto spawned = Child::spawn(ex, cmd);
    if (!spawned) co_return spawned.error();
    Child child = std::move(spawned).value();
    std::optional<std::string> told;
    asio::co_spawn(ex, tell_wait(&child, &told), asio::detached);
    // The wait is under way before the child ends.
    co_await asio::post(ex, asio::use_awaitable);
    ::kill(child.pid(), SIGKILL);
    // Read here without giving the wait a turn: it is waiting on the keeper
    // when the exit is read.
    const auto bound = Clock::now() + 60s;
    while (!child.try_wait() && Clock::now() < bound) std::this_thread::sleep_for(1ms);
    asio::steady_timer turn(ex);
    while (!told && Clock::now() < bound) {
      turn.expires_after(5ms);
      co_await turn.async_wait(asio::use_awaitable);
    }
    co_return told.value_or("no answer");
  };
  EXPECT_EQ(run_async(body()), "signal: 9 (SIGKILL)");
}

TEST(Process, AbandonedCaptureEndsItsTree) {
  testing::TempDir dir;
  auto script = "sleep 300 & echo $! > '" + (dir / "bg").string() + "'; sleep 300";
  // As above: abandoned before the shell started its background child, the
  // run is repeated with more time.
  int bg = -1;
  for (auto after = 300ms; bg < 0 && after <= 4800ms; after *= 2) {
    fs::remove(dir / "bg");
    auto body = [&]() -> awaitable<bool> {
      auto r = co_await with_timeout(run_capture(sh(script), 60s), after);
      co_return r.has_value();
    };
    EXPECT_FALSE(run_async(body()));
    bg = pid_written_to(dir / "bg");
  }
  ASSERT_GT(bg, 0) << "the script never started its background child";
  EXPECT_TRUE(gone_within(bg, 10s));
}

TEST(Process, DroppedChildrenAreReapedOrKilled) {
  testing::TempDir dir;
  asio::io_context io;
  int kept_pid = 0, killed_pid = 0;
  {
    auto kept = Child::spawn(io.get_executor(), sh("sleep 0.2; echo finished > '" + (dir / "out").string() + "'"));
    ASSERT_TRUE(kept.ok());
    kept_pid = kept->pid();
    Command c{.program = "sleep", .args = {"300"}};
    c.kill_on_drop = true;
    auto killed = Child::spawn(io.get_executor(), c);
    ASSERT_TRUE(killed.ok());
    killed_pid = killed->pid();
  }
  EXPECT_TRUE(gone_within(killed_pid, 10s));
  // The dropped child runs on to its end and is then reaped (no zombie).
  auto end = Clock::now() + 10s;
  while (Clock::now() < end && fs::exists("/proc/" + std::to_string(kept_pid))) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(kept_pid)));
  std::ifstream f(dir / "out");
  std::string word;
  f >> word;
  EXPECT_EQ(word, "finished");
}

TEST(Process, SignalNamesAndStatusTexts) {
  EXPECT_EQ(signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ((ExitStatus{.code = 2}).to_string(), "exit code: 2");
  EXPECT_EQ((ExitStatus{.signal = SIGINT}).to_string(), "signal: 2 (SIGINT)");
  EXPECT_FALSE((ExitStatus{.signal = SIGINT}).success());
  Output timed{.timed_out = true};
  EXPECT_EQ(timed.status_text(), "timed out");
}

TEST(ProcTable, ParsesStatLinesWithOddNames) {
  auto s = parse_proc_stat(
      "4242 (a) b (c) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 100 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->comm, "a) b (c");
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 17);
  EXPECT_EQ(s->pgid, 4242);
  EXPECT_EQ(s->start_ticks, 987654u);
  EXPECT_EQ(s->cpu_ticks, 3u);  // user 1 and system 2
  EXPECT_FALSE(parse_proc_stat("garbage").has_value());
  EXPECT_FALSE(parse_proc_stat("4242 (a) S 17 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0").has_value());

  auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, ::getppid());
  auto argv = read_proc_cmdline(::getpid());
  ASSERT_TRUE(argv.has_value());
  ASSERT_FALSE(argv->empty());
  EXPECT_EQ(std::filesystem::path(argv->front()).filename(),
            std::filesystem::read_symlink("/proc/self/exe").filename());
  EXPECT_TRUE(process_start_time_ms(::getpid()).has_value());
}

// The mark is looked up in a process's environment as it is, whatever its
// size and whatever names merely begin with the mark's; an environment that
// shows empty, and one that cannot be read, are told apart.
TEST(ProcTable, OneVariableIsLookedUpInAProcessesEnvironment) {
  const std::string name(kProcessMarkVariable);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::optional<std::string> value;
  };
  const std::string padding(9000, 'p');
  const Case cases[] = {
      {"a longer name first", {name + "_OTHER=no", "A=1", name + "=d.7", "B=2"}, "d.7"},
      {"past the first read's size", {"PAD=" + padding, name + "=d.8"}, "d.8"},
      {"absent", {"A=1", name + "X=no"}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sleep_path = "/bin/sleep", secs = "300";
    char* argv[] = {sleep_path.data(), secs.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, sleep_path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Read once its exec is done: the environment shows empty until then.
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      auto argv_now = read_proc_cmdline(pid);
      if (argv_now && !argv_now->empty() && argv_now->front() == sleep_path) break;
    }
    const auto found = read_proc_environ_value(pid, name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->empty, c.env.empty());
    EXPECT_EQ(found->value, c.value);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(read_proc_environ_value(pid, name).has_value()) << "gone";
  }
}

}  // namespace
}  // namespace velto::platform
