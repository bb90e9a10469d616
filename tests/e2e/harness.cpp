/*
 * Runs the daemon as a child process for end-to-end tests and talks to it over TCP in JSON, one
 * message per line. A start builds a private folder and environment, spawns the binary with its
 * output on two pipes, has two threads drain them into a shared buffer, and reads the port from
 * the daemon's standard error. Clients connect to that port, cut the byte stream into lines and
 * set aside those a caller was not waiting for. Started processes carry an environment marker, by
 * which gtest hooks find leftovers in /proc once no daemon object is alive. A stop must come
 * before the output is judged, because it joins the draining threads.
 */
#include "support/poll_wait.hpp"
#include "support/proc.hpp"
#include "support/test_environment.hpp"
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <gtest/gtest.h>
#include <iostream>


namespace velto::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ files

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and `tmpl` holds the
  // real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  // Symbolic links are resolved here so that path_ matches the form a process gets when it asks
  // for its working folder.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  // Any non-empty value keeps the folder for inspection; a variable set to the empty string counts
  // as unset.
  if (const char* keep = getenv("VELTO_KEEP_TEMP"); keep && *keep) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// `rel` must be relative: joining an absolute path with operator/ would drop path_ and write
// outside the folder.
fs::path TempDir::write(const fs::path& rel, const std::string& content, bool executable) const {
  auto p = path_ / rel;
  write_file(p, content, executable);
  return p;
}

void write_file(const fs::path& path, const std::string& content, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner scope flushes and closes the file before its mode changes and before a caller can
    // run it; Linux refuses to execute a file that is still open for writing.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    f << content;
  }
  // This replaces the whole mode, giving 0750. Without `executable`, a new file gets the umask's
  // default and an existing one keeps its mode.
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file that is missing or cannot be opened reads as an empty string, so a caller cannot tell it
// from an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path daemon_executable() {
  if (const char* p = getenv("VELTO_DAEMON_BIN"); p && *p) return p;
  return fs::path(VELTO_BINARY_DIR) / "src" / "server" / "velto_daemon";
}

// Any non-empty value switches this on, "0" included.
bool checked_daemon() {
  const char* checked = getenv("VELTO_CHECKED");
  return checked && *checked;
}

// Daemon::start applies config.env after the variables it passes through, so the inherited options
// have to be carried into the new value or they would be lost. With "a=1" inherited the result is
// "a=1:quarantine_size_mb=4:...". An ASAN_OPTIONS already in config.env is replaced.
void shrink_sanitizer_quarantine(DaemonConfig& config) {
  const char* inherited = getenv("ASAN_OPTIONS");
  std::string asan = inherited ? inherited : "";
  config.env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
}

namespace {

std::string shell_single_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The search path a daemon starts from: the system folders, never the
// runner's own PATH (where a developer's real engine command lines may come
// first); a test puts its fakes in front.
std::string current_path_env() { return std::string(velto::testing::kSystemSearchPath); }

// Variables passed through from the test's own environment, and git reading
// no configuration of the machine's (the global one is the private HOME's).
void add_passthrough(std::map<std::string, std::string>& env) {
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "LANG", "LC_ALL"}) {
    if (const char* v = getenv(k)) env.emplace(k, v);
  }
  env["GIT_CONFIG_NOSYSTEM"] = "1";
}

// Holds both ends without closing them: whoever starts the child closes `w`, and
// DaemonAccess::drain closes `r`. O_CLOEXEC keeps these descriptors out of other children, which
// would otherwise hold the pipe open; the copies that spawn makes with dup2 do not carry the flag.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    r = fds[0];
    w = fds[1];
  }
};

// Starts args[0], which must be a path because posix_spawn does not search PATH, with exactly the
// variables in `env` and nothing inherited besides. Returns the pid, which the caller has to reap;
// throws when the start fails.
int spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int out_fd,
          int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null, so a read from it ends at once instead of waiting on the runner's
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envs` must be complete before its pointers are taken: a later push_back could move the
  // strings and leave envp dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The daemon starts as from a terminal: every signal at its default and
  // none blocked, whatever the runner left it. A non-interactive shell ignores
  // SIGINT and SIGQUIT in what it starts in the background, and the daemon
  // keeps ignoring a signal it was started with ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so the message is built from `rc` and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
  return pid;
}

}  // namespace

// ------------------------------------------------------------------ daemon process

namespace {

// Daemon objects alive now: while one is, its process and children are
// expected to run, so the per-test leftover check waits for the suite's end.
std::atomic<int> live_daemons{0};

}  // namespace

// Turns a raw waitpid status into words, for example "exit code 1" or "signal TERM". sigabbrev_np
// returns null for a number it does not know, which is shown as "?".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + (sigabbrev_np(WTERMSIG(status)) ? sigabbrev_np(WTERMSIG(status)) : "?");
  return "wait status " + std::to_string(status);
}

// Shared by the two draining threads and whoever waits for output; `mu` guards all the other
// fields. `closed` counts the streams that have ended, so 2 means that no more output will come.
struct DaemonOutput {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  int closed = 0;
};

struct DaemonAccess {
  // Takes over `fd` and closes it at the end. The read happens outside the lock, so a quiet daemon
  // does not block those who look at the text. End of file comes only when the last holder of the
  // write end has closed it, which includes children that inherited it.
  static void drain(int fd, const std::shared_ptr<DaemonOutput>& o, bool is_err) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(o->mu);
      (is_err ? o->err : o->out).append(buf, static_cast<size_t>(n));
      o->cv.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(o->mu);
    // A read error counts as closed too, so start() does not sit out its timeout for a stream that
    // has ended.
    ++o->closed;
    o->cv.notify_all();
  }
};

// Blocks until the daemon has printed its listening address, and throws with its standard error
// when the time runs out or both streams close before that. The returned object owns the process,
// the folder and the threads.
std::unique_ptr<Daemon> Daemon::start(DaemonConfig config) {
  std::unique_ptr<Daemon> d(new Daemon());
  // Paired with the decrement in ~Daemon, which also runs when start() throws because the daemon
  // did not come up.
  ++live_daemons;
  d->config_ = config;
  d->root_ = std::make_unique<TempDir>("velto-e2e");
  d->data_dir_ = d->root_->path() / "data";
  d->home_ = d->root_->path() / "home";
  fs::create_directories(d->data_dir_);
  fs::create_directories(d->home_);
  for (auto& [rel, content] : config.data_files) write_file(d->data_dir_ / rel, content);
  for (auto& [rel, content] : config.home_files) write_file(d->home_ / rel, content);

  std::string path = current_path_env();
  // Walking backwards while prepending keeps the given order: the prefixes A and B lead to
  // "A:B:<system path>", so A is searched first.
  for (auto it = config.path_prefix.rbegin(); it != config.path_prefix.rend(); ++it)
    path = it->string() + ":" + path;

  std::map<std::string, std::string> env;
  env["PATH"] = path;
  env["HOME"] = d->home_.string();
  // The script prints the test's PATH whatever arguments it gets, so asking the login shell for
  // its path cannot bring in the one from the user's real shell.
  if (config.fake_shell) {
    auto shell = d->root_->write("bin/login-shell", "#!/bin/sh\nprintf '%s\\n' " + shell_single_quote(path) + "\n",
                                 true);
    env["SHELL"] = shell.string();
  }
  add_passthrough(env);
  env[std::string(kProcessMarkerName)] = process_marker();
  for (const auto& [name, value] : kGenerousDaemonLimits) env[name] = value;
  // Applied last so that a test can override anything set above, HOME, PATH and the limits
  // included. Replacing the marker would hide the daemon from the leftover check.
  for (auto& [k, v] : config.env) env[k] = v;

  std::vector<std::string> args{config.executable.value_or(daemon_executable()).string()};
  if (config.raw_args) {
    // Raw arguments replace the whole default set, including the listen address, the data folder
    // and the authentication choice; the wait for the listening line below stays the same.
    args.insert(args.end(), config.raw_args->begin(), config.raw_args->end());
  } else {
    // Port 0 lets the kernel pick a free port, so daemons running side by side do not collide; the
    // real number is read from standard error below.
    args.insert(args.end(), {"--listen", "127.0.0.1:0", "--data-dir", d->data_dir_.string()});
    if (config.token) {
      args.push_back("--token");
      args.push_back(*config.token);
    } else {
      args.push_back("--insecure-no-auth");
    }
    args.insert(args.end(), config.args.begin(), config.args.end());
  }

  Pipe out, err;
  // The child has its own copies of the write ends. Ours are closed straight after the start, or
  // drain would never see end of file and the joins in end_process would hang.
  d->pid_ = spawn(args, env, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  d->out_ = std::make_shared<DaemonOutput>();
  d->out_thread_ = std::thread(DaemonAccess::drain, out.r, d->out_, false);
  d->err_thread_ = std::thread(DaemonAccess::drain, err.r, d->out_, true);

  const std::string marker = "velto_daemon listening on ";
  std::unique_lock lk(d->out_->mu);
  bool ok = d->out_->cv.wait_for(lk, config.start_timeout, [&] {
    auto p = d->out_->err.find(marker);
    // The newline is awaited as well because one read may deliver just part of the line, which
    // could cut the port short. Two closed streams end the wait early for a daemon that has died.
    return (p != std::string::npos && d->out_->err.find('\n', p) != std::string::npos) || d->out_->closed == 2;
  });
  std::string err_text = d->out_->err;
  // The lock must be released before end_process, which joins the draining threads; they need the
  // same mutex to finish.
  lk.unlock();
  auto p = err_text.find(marker);
  // `ok` is also true when both streams closed without the marker, so the marker is checked
  // separately.
  if (!ok || p == std::string::npos) {
    d->end_process();
    throw std::runtime_error("daemon did not start; stderr:\n" + err_text);
  }
  auto line_end = err_text.find('\n', p);
  std::string line = err_text.substr(p + marker.size(), line_end - p - marker.size());
  auto addr_end = line.find(" (data dir: ");
  std::string addr = line.substr(0, addr_end);
  d->port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  return d;
}

Daemon::~Daemon() {
  // The stop comes before the decrement, so the count drops only once the process is reaped and
  // its output threads are joined.
  stop();
  --live_daemons;
}

std::unique_ptr<Client> Daemon::connect() { return std::make_unique<Client>("127.0.0.1", port_); }

std::unique_ptr<Client> Daemon::connect_control() {
  auto c = connect();
  if (config_.token) {
    auto r = c->auth(*config_.token);
    // This is a plain text match, so it relies on the reply being written without spaces around
    // the colon.
    if (!r || r->find("\"ok\":true") == std::string::npos)
      throw std::runtime_error("auth failed: " + r.value_or("<no reply>"));
  }
  return c;
}

std::string Daemon::stderr_text() const {
  std::lock_guard lk(out_->mu);
  return out_->err;
}

std::string Daemon::stdout_text() const {
  std::lock_guard lk(out_->mu);
  return out_->out;
}

// Searches everything printed since the start, so text that came before the call succeeds at once.
// The end of the daemon does not cut the wait short: a needle that does not come costs the full
// timeout.
bool Daemon::wait_stderr(const std::string& needle, Duration timeout) const {
  std::unique_lock lk(out_->mu);
  return out_->cv.wait_for(lk, timeout, [&] { return out_->err.find(needle) != std::string::npos; });
}

// Also reaps: the call that first sees the end stores the status and sets reaped_. From then on
// pid_ must not be signalled or waited for, since the kernel may give the number to another
// process.
bool Daemon::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

namespace {

// How long a stop may take before the harness calls the daemon stuck: a wait
// for its end, not a guess at how long a stop takes (on a busy machine a
// checked daemon's stop can take many seconds), bounded only so that a daemon
// that never ends fails its test with a diagnosis rather than the test's time
// limit without one.
constexpr auto kStopBound = 150s;

// What a daemon that does not end is doing: each thread's state and where it
// waits in the kernel, and the processes it still has.
std::string stuck_daemon_text(int pid) {
  std::string text;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread id works like a pid under /proc, even though the listing of /proc does not show it,
    // so the same reader serves for threads.
    const int tid = std::atoi(task.path().filename().c_str());
    const auto comm = velto::testing::read_proc_file(tid, "comm").value_or("?\n");
    const auto wchan = velto::testing::read_proc_file(tid, "wchan").value_or("?");
    text += "\n  thread " + std::to_string(tid) + " " + comm.substr(0, comm.find('\n')) + ": state " +
            std::string(1, velto::testing::proc_state(tid)) + ", waits in " + wchan;
  }
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = velto::testing::read_proc_file(std::atoi(name.c_str()), "stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ')' marks its end. In "12 (a) b) S 7 ..." the text two characters further on is "S 7
    // ...", which gives state S and parent 7.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) text += "\n  child " + name + " " + stat->substr(0, close + 1) + " state " + state;
  }
  return text;
}

}  // namespace

// Asks with SIGTERM, polls running() until it reaps the process, and falls back to SIGKILL after
// kStopBound. Calling it again does nothing, as reaped_ and joinable() guard both halves.
void Daemon::end_process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + kStopBound;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!reaped_) {
      // The description has to be gathered before the SIGKILL, while the threads and children can
      // still be seen in /proc.
      std::fprintf(stderr, "the daemon (pid %d) is still running %lld s after SIGTERM:%s\n", pid_,
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()),
                   stuck_daemon_text(pid_).c_str());
      killed_after_grace_ = true;
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  // Joining makes the collected output complete, which stop() needs for its leak search. A child
  // of the daemon that still holds a pipe's write end delays the join until it closes it.
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

// Returns the raw wait status, not an exit code. The first call does the work and reports faults;
// later ones, such as the destructor's, return the stored status without reporting again.
int Daemon::stop() {
  if (stopped_) return status_;
  stopped_ = true;
  // Whether it was still running before this stop: one that ended earlier
  // crashed, or a test ended it on purpose (with SIGKILL).
  const bool ended_before = !running();
  end_process();
  // A graceful stop ends the daemon by the signal that asked for it (SIGTERM,
  // SIGINT or SIGHUP, as a test may send); SIGKILL is a test's own.
  const bool clean = (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) ||
                     (WIFSIGNALED(status_) && (WTERMSIG(status_) == SIGTERM || WTERMSIG(status_) == SIGINT ||
                                               WTERMSIG(status_) == SIGHUP || WTERMSIG(status_) == SIGKILL));
  std::string fault;
  // The checked daemon runs its leak check before it leaves by the signal,
  // and one at a normal exit; a leak ends it with the checks' exit code.
  if (stderr_text().find("ERROR: LeakSanitizer") != std::string::npos) {
    // Checked first because a leak also gives an unclean status, and the general message would
    // hide the cause.
    fault = "leaked memory (" + describe_wait_status(status_) + "; the leak report is in its standard error)";
  } else if (killed_after_grace_) {
    // This case must come before `clean`, which accepts SIGKILL as a test's own doing and would
    // let the harness's kill pass unnoticed.
    fault = "did not end within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopBound).count()) +
            " s of SIGTERM and was killed (what it was doing is on the test's standard error)";
  } else if (!clean) {
    fault = (ended_before ? "ended on its own during the test with " : "ended with ") + describe_wait_status(status_) +
            (ended_before ? "" : " when stopped");
  }
  if (!fault.empty()) {
    // A failure is recorded rather than thrown, because stop() also runs from the destructor.
    ADD_FAILURE() << "the daemon (pid " << pid_ << ") " << fault << "; its standard error:\n" << stderr_text();
  }
  return status_;
}

// ------------------------------------------------------------------ one-shot runs

RunResult run_daemon_once(const std::vector<std::string>& args, const std::map<std::string, std::string>& env_in,
                          Duration timeout) {
  // Runs the daemon to its end with just the given arguments, so no listen address or data folder
  // is added. The caller's variables are applied last and win over the defaults set here.
  std::map<std::string, std::string> env;
  env["PATH"] = current_path_env();
  // Never the runner's home: the process's private one, unless the case gives its own.
  env["HOME"] = std::string(velto::testing::isolated_home());
  add_passthrough(env);
  env[std::string(kProcessMarkerName)] = process_marker();
  for (auto& [k, v] : env_in) env[k] = v;
  std::vector<std::string> argv{daemon_executable().string()};
  argv.insert(argv.end(), args.begin(), args.end());

  Pipe out, err;
  int pid = spawn(argv, env, out.w, err.w);
  ::close(out.w);
  ::close(err.w);
  auto o = std::make_shared<DaemonOutput>();
  std::thread t1(DaemonAccess::drain, out.r, o, false);
  std::thread t2(DaemonAccess::drain, err.r, o, true);

  RunResult r;
  auto deadline = Clock::now() + timeout;
  int st = 0;
  bool exited = false;
  while (Clock::now() < deadline) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    // -1 marks a run that was killed at the timeout; it cannot be mistaken for a real exit code,
    // which is never negative.
    r.exit_code = -1;
  } else {
    // Death by a signal is reported the way shells do it, as 128 plus the number: SIGTERM, 15,
    // gives 143.
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Both threads must have ended before the text is read below without the lock.
  t1.join();
  t2.join();
  r.out = o->out;
  r.err = o->err;
  return r;
}

// ------------------------------------------------------------------ client

Client::Client(const std::string& host, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // `host` has to be a numeric IPv4 address, as inet_pton resolves no names.
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  int e = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  if (e == EINTR) {
    // A signal cut the wait short; the connection goes on being made.
    socklen_t len = sizeof e;
    // Calling connect again would fail with EALREADY, so the outcome is awaited instead: the
    // socket turns writable when the attempt ends, and SO_ERROR then holds 0 or the reason it
    // failed.
    if (!velto::testing::poll_ready(fd_, POLLOUT, std::chrono::seconds(30))) {
      e = ETIMEDOUT;
    } else if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
      e = errno;
    }
  }
  // The destructor does not run for a constructor that throws, so the socket is closed here.
  if (e != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect failed: " + std::string(strerror(e)));
  }
  // Without this, Nagle's algorithm could hold back a small request until earlier data is
  // acknowledged, and slow down the tests.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Client::~Client() { close(); }

// May be called repeatedly. Lines that were already received stay in stash_ and buf_ and can still
// be read.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return; otherwise SIGPIPE would end the test process. After false, part of the data may
// have gone out.
bool Client::send_raw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Client::send_line(const std::string& line) { return send_raw(line + "\n"); }

bool Client::send_request(uint64_t id, const std::string& method, const Json& params) {
  Json req{{"id", id}, {"method", method}};
  // Null parameters leave the member out altogether: the request is {"id":1,"method":"x"} and has
  // no "params":null.
  if (!params.is_null()) req["params"] = params;
  return send_line(req.dump());
}

// Waits for input and does one recv. True means "look at buf_ again", not that data came. False
// means timeout, closed or ended, and eof_ tells the end apart from the others; a recv error
// counts as the end.
bool Client::fill(Duration timeout) {
  if (eof_ || fd_ < 0) return false;
  if (!velto::testing::poll_ready(fd_, POLLIN, timeout)) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;  // nothing read; the caller looks again
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(buf, static_cast<size_t>(n));
  return true;
}

// Hands out set-aside lines first, then complete lines from buf_, without their newline. One
// deadline covers all the reads, so a line trickling in cannot stretch the wait. An unfinished
// last line is not returned when the connection ends.
std::optional<std::string> Client::read_line(Duration timeout) {
  if (!stash_.empty()) {
    auto l = std::move(stash_.front());
    stash_.pop_front();
    return l;
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the time is checked, so even a zero timeout yields a line that
    // has already arrived.
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!fill(left) && (eof_ || Clock::now() >= deadline)) return std::nullopt;
  }
}

// Returns true only after the full wait or the end of the connection. A line that does come goes
// back to the front of stash_, so the next reader still gets it first and in order.
bool Client::no_line_within(Duration d) {
  auto l = read_line(d);
  if (l) {
    stash_.push_front(*l);
    return false;
  }
  return true;
}

// Sends a request and reads until the reply with the same id arrives. Other lines go to `held` and
// then back to stash_ in order of arrival, so notifications that overtake the reply are not lost.
std::optional<std::string> Client::call_raw(const std::string& method, const Json& params, Duration timeout) {
  uint64_t id = next_id_++;
  if (!send_request(id, method, params)) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  // Lines already stashed cannot be this reply (the request was just sent).
  std::deque<std::string> held = std::move(stash_);
  // A moved-from deque has an unspecified content; stash_ must be empty here so that read_line
  // goes on to the socket.
  stash_.clear();
  std::optional<std::string> found;
  while (!found) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = read_line(left);
    if (!line) break;
    auto j = Json::parse(*line, nullptr, false);
    // Ids count up per client, so a late reply to an earlier call that timed out does not match
    // and is set aside. A line that is not JSON parses to a discarded value, fails is_object and
    // is kept as well.
    if (j.is_object() && j.contains("id") && j["id"].is_number_unsigned() && j["id"].get<uint64_t>() == id)
      found = *line;
    else
      held.push_back(*line);
  }
  for (auto& l : held) stash_.push_back(std::move(l));
  return found;
}

Json Client::call(const std::string& method, const Json& params, Duration timeout) {
  auto line = call_raw(method, params, timeout);
  if (!line) throw std::runtime_error("no reply to " + method);
  return Json::parse(*line);
}

Json Client::call_result(const std::string& method, const Json& params, Duration timeout) {
  auto r = call(method, params, timeout);
  if (r.contains("error")) throw std::runtime_error(method + " failed: " + r["error"].dump());
  // A reply without "result" yields null here, because operator[] on a non-const object inserts
  // the missing member.
  return r["result"];
}

// The counterpart of call_result for requests that must be refused: success throws, and so does an
// error whose message is missing or not a string.
std::string Client::call_error(const std::string& method, const Json& params, Duration timeout) {
  auto r = call(method, params, timeout);
  if (!r.contains("error")) throw std::runtime_error(method + " succeeded: " + r.dump());
  return r["error"]["message"].get<std::string>();
}

// Returns the raw reply line even when the daemon refuses the token, so a test can inspect it;
// nullopt means that no reply came.
std::optional<std::string> Client::auth(const std::string& token, const std::optional<std::string>& channel) {
  Json p{{"token", token}};
  if (channel) p["channel"] = *channel;
  return call_raw("auth", p);
}

std::optional<Json> Client::next_notification(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  // Set-aside lines are searched first, oldest first, because call_raw may have put notifications
  // there while it waited. A notification has a method and no id; replies stay where they are.
  for (auto it = stash_.begin(); it != stash_.end(); ++it) {
    auto j = Json::parse(*it, nullptr, false);
    if (j.is_object() && j.contains("method") && !j.contains("id")) {
      stash_.erase(it);
      return j;
    }
  }
  // From here the scheme is that of call_raw: lines that are not notifications are collected and
  // put back in order, so a pending reply can still be read.
  std::deque<std::string> held = std::move(stash_);
  stash_.clear();
  std::optional<Json> found;
  while (!found) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) break;
    auto line = read_line(left);
    if (!line) break;
    auto j = Json::parse(*line, nullptr, false);
    if (j.is_object() && j.contains("method") && !j.contains("id"))
      found = j;
    else
      held.push_back(*line);
  }
  for (auto& l : held) stash_.push_back(std::move(l));
  return found;
}

// Notifications with another method are dropped on the way and not set aside. A test that needs
// several kinds has to wait for them in the order they arrive, or collect them itself.
std::optional<Json> Client::wait_notification(const std::string& method, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto n = next_notification(left);
    if (!n) return std::nullopt;
    if ((*n)["method"] == method) return n;
  }
}

// Reads until the peer closes, since the end of the stream shows only after the data before it has
// been taken. A connection that breaks with an error counts as closed.
bool Client::wait_closed(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!fill(left) && !eof_ && Clock::now() >= deadline) return false;
    // The limit is 2^24 bytes, 16 MiB; below it the received text stays available to read_line.
    if (buf_.size() > (1u << 24)) buf_.clear();  // discard what the daemon still sends
  }
  return true;
}

void stop_shared_daemon(std::unique_ptr<Daemon>& daemon) {
  // The count covers the whole run so far, so an earlier suite's failure also prints the text. It
  // must be printed before the reset, which destroys the buffer along with the daemon.
  if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && daemon)
    std::cerr << "daemon stderr:\n" << daemon->stderr_text() << "\n";
  daemon.reset();
}

}  // namespace velto::e2e

// ------------------------------------------------------------------ leftover processes

namespace velto::e2e {

// Fixed at the first call and the same for the rest of the process. The time is part of it because
// a pid alone can be reused by a later run.
const std::string& process_marker() {
  static const std::string marker = std::to_string(::getpid()) + "-" +
                                    std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  return marker;
}

// Reads either one JSON object or a journal: a first line with "processes", then one change per
// line. Starting from a row with id 1, the changes {"record":{"id":2}}, {"forget":1} and
// {"reaped":2} leave one row with id 2 and "reaped" true. A missing file or an unusable first line
// gives null.
Json read_engine_ledger(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return Json();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Several objects on separate lines are not one valid document, so a journal with changes fails
  // this parse and falls through to the line-by-line reading.
  Json whole = Json::parse(text, nullptr, false);
  if (whole.is_object()) return whole;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return Json();
  Json ledger = Json::parse(line, nullptr, false);
  if (!ledger.is_object() || !ledger["processes"].is_array()) return Json();
  std::vector<Json> rows(ledger["processes"].begin(), ledger["processes"].end());
  while (std::getline(lines, line)) {
    if (lines.eof()) break;  // a line without its end is cut short
    const Json change = Json::parse(line, nullptr, false);
    if (!change.is_object()) continue;
    auto find = [&](const Json& id) {
      return std::find_if(rows.begin(), rows.end(), [&](const Json& r) { return r.value("id", Json()) == id; });
    };
    if (change.contains("record")) {
      // A record replaces the row with the same id completely and in its place, or is appended
      // when the id is new. The other two changes ignore an id they do not find.
      auto it = find(change["record"]["id"]);
      if (it != rows.end()) *it = change["record"];
      else rows.push_back(change["record"]);
    } else if (change.contains("forget")) {
      if (auto it = find(change["forget"]); it != rows.end()) rows.erase(it);
    } else if (change.contains("reaped")) {
      if (auto it = find(change["reaped"]); it != rows.end()) (*it)["reaped"] = true;
    }
  }
  ledger["processes"] = Json(rows);
  return ledger;
}

// The process is a child of the test, not of a daemon, and its environment holds nothing but the
// marker. The caller has to end it before the leftover check, which would find it by that marker.
// Returns -1 when it cannot be started.
int spawn_unrelated_sleep() {
  std::string marker = std::string(kProcessMarkerName) + "=" + process_marker();
  std::vector<char*> env{marker.data(), nullptr};
  std::string sleep_path = "/bin/sleep", secs = "300";
  char* argv[] = {sleep_path.data(), secs.data(), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, sleep_path.c_str(), nullptr, nullptr, argv, env.data()) == 0 ? pid : -1;
}

// Searches by environment rather than by parentage, so it also finds grandchildren whose parent
// has died and which now belong to another process. The test process itself is left out.
std::vector<int> marked_processes() {
  const std::string needle = std::string(kProcessMarkerName) + "=" + process_marker();
  std::vector<int> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    const auto read = velto::testing::read_proc_file(pid, "environ");
    if (!read) continue;
    const std::string& env = *read;
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      // The entries are separated by NUL bytes and compared whole: a search for "M=12-5" must not
      // match "M=12-55" from another run.
      if (std::string_view(env).substr(pos, end - pos) == needle) {
        found.push_back(pid);
        break;
      }
      pos = end + 1;
    }
  }
  return found;
}

// Looks at least once, so a zero timeout still succeeds when nothing is left.
bool wait_no_marked_processes(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (marked_processes().empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

std::string proc_cmdline_text(int pid) {
  std::string text = velto::testing::read_proc_file(pid, "cmdline").value_or("");
  // The kernel separates the arguments with NUL bytes, which would garble the failure message.
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Ends every marked process still alive after `timeout`; returns their
// descriptions (empty when none was left).
std::string end_leftover_processes(Duration timeout) {
  if (wait_no_marked_processes(timeout)) return {};
  std::string names;
  // The processes are listed afresh, so one that ended after the wait gave up is not named; if
  // none remains, the result is empty and no failure follows.
  for (int pid : marked_processes()) {
    names += "\n  pid " + std::to_string(pid) + ": " + proc_cmdline_text(pid);
    ::kill(pid, SIGKILL);
  }
  return names;
}

// After each test, and after each suite (whose shared daemon ends with it),
// no process that the test started may be left once no daemon object is
// alive: the daemon, its children, fakes and their grandchildren all carry the
// run's marker. Leftovers fail the run naming the test, and are ended so that
// the next test starts clean.
class LeftoverProcessCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    check(std::string("test ") + info.test_suite_name() + "." + info.name());
  }
  // gtest reports the suite's end after its TearDownTestSuite, so a shared daemon released there
  // no longer holds the check back.
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    check(std::string("suite ") + suite.name());
  }

 private:
  static void check(const std::string& what) {
    if (live_daemons.load() > 0) return;
    // The grace period lets processes that are already on their way out finish before they are
    // counted as leftovers.
    const std::string names = end_leftover_processes(kDefaultTimeout);
    if (!names.empty()) ADD_FAILURE() << "processes started by the " << what << " are still running:" << names;
  }
};

// The same once more at the end of the run, for anything started outside a test.
class LeftoverProcessEnvironment : public ::testing::Environment {
 public:
  // Unlike the per-test check, this one does not look at live_daemons, so a daemon object still
  // alive at the end of the run does not postpone it.
  void TearDown() override {
    const std::string names = end_leftover_processes(10s);
    if (!names.empty()) ADD_FAILURE() << "processes started by the tests are still running:" << names;
  }
};

// Registered during static initialization, before main runs the tests. gtest takes ownership of
// the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kLeftoverProcessEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeftoverProcessEnvironment);

// gtest delivers end events in reverse order of registration, so this appended listener runs
// before the built-in printer and its failure still counts in the printed result. The listener
// belongs to gtest from here on.
[[maybe_unused]] const bool kLeftoverProcessCheck = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverProcessCheck);
  return true;
}();

}  // namespace

}  // namespace velto::e2e

// ------------------------------------------------------------------ waiting, processes, turns

namespace velto::e2e {

bool wait_until(const std::function<bool()>& done, Duration timeout) {
  return velto::testing::wait_until(done, timeout);
}

bool wait_file(const fs::path& path, Duration timeout) {
  return wait_until([&] {
    std::error_code ec;
    return fs::exists(path, ec);
  }, timeout);
}

int wait_pid_file(const fs::path& path, Duration timeout) {
  int pid = -1;
  wait_until([&] {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file may exist before its content does; atoi gives 0 for empty text, which keeps the
    // wait going. A pid that does not appear in time becomes -1.
    pid = std::atoi(text.c_str());
    return pid > 0;
  }, timeout);
  return pid > 0 ? pid : -1;
}

bool pid_alive(int pid) { return velto::testing::proc_alive(pid); }

// The check on `pid` keeps a -1 from wait_pid_file from passing as a process that has ended.
bool wait_pid_gone(int pid, Duration timeout) { return pid > 0 && velto::testing::wait_proc_gone(pid, timeout); }

std::vector<int> process_group_members(int pgid) { return velto::testing::process_group_members(pgid); }

std::string one_workspace_file(const fs::path& folder) {
  return Json::array({Json{{"id", "w1"}, {"name", "one"}, {"path", folder.string()}, {"settings", Json::object()}}})
      .dump();
}

// The fake npm prints the same nonexistent prefix whatever it is asked. The returned folder is
// meant for the front of a search path; with `link_python` it also offers python3, if the machine
// has one in /usr/bin. A link that already exists is left alone.
fs::path write_quiet_npm(const fs::path& folder, bool link_python) {
  write_file(folder / "bin" / "npm", "#!/bin/sh\necho /nonexistent-npm-prefix\n", true);
  if (link_python && fs::exists("/usr/bin/python3")) {
    std::error_code ec;
    fs::create_symlink("/usr/bin/python3", folder / "bin" / "python3", ec);
  }
  return folder / "bin";
}

std::vector<Json> read_records(const fs::path& record, const std::string& event) {
  std::vector<Json> out;
  std::ifstream in(record);
  std::string line;
  while (std::getline(in, line)) {
    auto v = Json::parse(line, nullptr, false);
    // Lines that do not parse, such as one still being written, are skipped. The object check must
    // come before value(), which throws on other types.
    if (!v.is_discarded() && v.is_object() && v.value("event", "") == event) out.push_back(std::move(v));
  }
  return out;
}

// Gathers the inner messages up to and including the one `stop` accepts. A timeout returns what
// has come so far in the same way, so a caller who needs to know must test the last element. Other
// notifications read meanwhile are dropped.
std::vector<Json> collect_until(Client& watcher, const std::function<bool(const Json&)>& stop, Duration timeout) {
  std::vector<Json> out;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) return out;
    auto n = watcher.next_notification(left);
    if (!n) return out;
    if (n->value("method", "") != "app-server-event") continue;
    out.push_back((*n)["params"]["message"]);
    if (stop(out.back())) return out;
  }
}

std::vector<Json> collect_turn(Client& watcher, const std::string& turn_id, Duration timeout) {
  const auto ends_the_turn = [&](const Json& message) {
    const auto m = message.value("method", "");
    return (m == "turn/completed" || m == "turn/error") &&
           (turn_id.empty() || message["params"].value("turnId", turn_id) == turn_id);
  };
  return collect_until(watcher, ends_the_turn, timeout);
}

std::vector<std::string> methods_of(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("method", ""));
  return out;
}

bool wait_session_reported(Client& watcher, const std::string& session_id, Duration timeout) {
  const auto reported = [&](const Json& m) {
    return m.value("method", "") == "thread/started" && m["params"].value("sessionId", "") == session_id;
  };
  auto seen = collect_until(watcher, reported, timeout);
  // collect_until also returns on a timeout, so the last message is tested again to tell the two
  // apart.
  return !seen.empty() && reported(seen.back());
}

// Returns fewer than `turns` when a turn ends in an error, which stops the count at once, or when
// the time runs out.
size_t count_completed_turns(Client& watcher, size_t turns, Duration timeout) {
  size_t completed = 0;
  collect_until(
      watcher,
      [&](const Json& m) {
        const std::string method = m.value("method", "");
        if (method == "turn/completed") ++completed;
        return completed == turns || method == "turn/error";
      },
      timeout);
  return completed;
}

}  // namespace velto::e2e
