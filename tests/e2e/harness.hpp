#pragma once
// End-to-end harness: starts the built velto_daemon on a free loopback port with
// a temporary data directory and HOME, speaks its line protocol, and stops it.
//
//   velto::e2e::DaemonConfig cfg;            // token "test-token" by default
//   cfg.data_files["settings.json"] = "{...}";  // seeded before start
//   auto d = velto::e2e::Daemon::start(cfg);
//   auto c = d->connect();
//   c->auth();                                // {"token": ...}, control channel
//   auto reply = c->call("list_workspaces", {});   // the parsed reply object
//
// The daemon imports PATH from the login shell at start-up; SHELL points at a
// tiny script that prints this test's PATH (with `path_prefix` in front), so
// fakes placed first on PATH stay first inside the daemon. That PATH is the
// system folders with `path_prefix` in front, never the runner's own, and the
// daemon's environment holds nothing of the runner's but the locale, TMPDIR
// and the sanitizer options (see support/test_environment.hpp).

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velto::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Generous: a wait returns as soon as what it waits for happens; the limit
// only bounds a failing test. A checked daemon on a machine already loaded
// beyond its cores can take well over half a minute to answer a call.
inline constexpr Duration kDefaultTimeout{120000};

// A temporary folder removed (recursively) when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velto-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file (creating parent folders) relative to this folder.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& content,
                              bool executable = false) const;

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);
std::string read_file(const std::filesystem::path& path);

// The path of the built daemon executable.
std::filesystem::path daemon_executable();

#ifdef VELTO_SOURCE_DIR
// The shared scripted fakes of the outside command lines (tests/fakes).
inline std::filesystem::path fakes_dir() { return std::filesystem::path(VELTO_SOURCE_DIR) / "tests" / "fakes"; }
#endif

// True when the daemon under test is the checked build (address and
// undefined-behaviour sanitizers), whose memory figures run higher.
bool checked_daemon();

struct DaemonConfig {
  // The token passed with --token; none runs with --insecure-no-auth.
  std::optional<std::string> token = std::string("test-token");
  // Files written under the data directory / HOME before start (relative paths).
  std::map<std::string, std::string> data_files;
  std::map<std::string, std::string> home_files;
  // Extra environment (added after the base: PATH, HOME, SHELL, sanitizer options).
  std::map<std::string, std::string> env;
  // Extra arguments after the default ones.
  std::vector<std::string> args;
  // When set, these are the only arguments (no --listen/--data-dir/--token).
  std::optional<std::vector<std::string>> raw_args;
  // The daemon's executable, when not the one under test where it was built.
  std::optional<std::filesystem::path> executable;
  // Folders put in front of PATH (for fake tools).
  std::vector<std::filesystem::path> path_prefix;
  // Set to false to leave SHELL unset (the daemon then falls back to /bin/sh).
  bool fake_shell = true;
  // How long to wait for the listening line.
  // How long a start may take before the test gives up: the wait ends as
  // soon as the daemon listens or exits, so this bound only matters for a
  // daemon that hangs (a start after a crash sweeps what the last one left,
  // which takes long on a loaded machine, above all in the checked build).
  Duration start_timeout = std::chrono::seconds(150);
};

// The daemon's limits on how soon a child answers (a probe of a command line,
// the login shell, a Codex app-server's first answer and health probe) that a
// loaded machine can make a fake miss: every daemon the harness starts gets a
// generous one, so no test rests on the machine's speed for them. A test that
// wants one reached sets its own in `DaemonConfig::env`.
inline constexpr std::pair<const char*, const char*> kGenerousDaemonLimits[] = {
    {"VELTO_CLI_PROBE_TIMEOUT_MS", "120000"},          {"VELTO_ENGINE_PROBE_TIMEOUT_MS", "120000"},
    {"VELTO_LOGIN_SHELL_TIMEOUT_MS", "120000"},        {"VELTO_CODEX_INITIALIZE_TIMEOUT_MS", "120000"},
    {"VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS", "120000"},
};

// Under the address sanitizer, freed memory waits in a quarantine of 256 MiB
// and counts as resident: tests that measure the daemon's memory shrink it.
void shrink_sanitizer_quarantine(DaemonConfig& config);

class Client;
struct DaemonOutput;

// A running daemon process.
class Daemon {
 public:
  // Starts the daemon and waits for its listening line; throws on failure
  // (with the daemon's stderr in the message).
  static std::unique_ptr<Daemon> start(DaemonConfig config = {});
  ~Daemon();

  uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return root_->path(); }
  int pid() const { return pid_; }
  const DaemonConfig& config() const { return config_; }

  std::unique_ptr<Client> connect();
  // A client that has already authenticated on the control channel.
  std::unique_ptr<Client> connect_control();

  // Everything the daemon wrote to stderr / stdout so far.
  std::string stderr_text() const;
  std::string stdout_text() const;
  // Waits until stderr contains `needle`.
  bool wait_stderr(const std::string& needle, Duration timeout = kDefaultTimeout) const;

  bool running();
  // SIGTERM, then SIGKILL after a grace period. Returns the wait status. Adds
  // a test failure unless the daemon ended cleanly: still running until now
  // and then ended by that SIGTERM (or with exit code 0) in time, or ended
  // earlier by a test's SIGKILL. A crash during the test, an exit code, a
  // hang on SIGTERM or a leak the checked daemon reports (its leak check runs
  // before it leaves by the signal) fails. Only the first call judges.
  int stop();

 private:
  Daemon() = default;
  // Ends the process (SIGTERM, then SIGKILL after the grace period) and
  // collects its output, judging nothing.
  void end_process();
  bool stopped_ = false;
  bool killed_after_grace_ = false;
  friend struct DaemonAccess;
  DaemonConfig config_;
  std::unique_ptr<TempDir> root_;
  std::filesystem::path data_dir_, home_;
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  uint16_t port_ = 0;
  std::shared_ptr<struct DaemonOutput> out_;
  std::thread out_thread_, err_thread_;
};

// Runs the daemon with exactly these arguments and this environment (the
// system PATH, the test process's private HOME and the sanitizer options are
// added unless given; nothing else is inherited) and waits for it to
// exit. For the command-line cases that end at once.
struct RunResult {
  int exit_code = -1;  // -1 when it did not exit in time (it is then killed)
  std::string out;
  std::string err;
};
// "exit code 3", "signal KILL": a wait status for messages.
std::string describe_wait_status(int status);

RunResult run_daemon_once(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          Duration timeout = kDefaultTimeout);

// One TCP connection to the daemon.
class Client {
 public:
  Client(const std::string& host, uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bytes as they are (no newline added). False when the send failed.
  bool send_raw(const std::string& bytes);
  // The line followed by "\n".
  bool send_line(const std::string& line);
  // {"id":id,"method":method,"params":params} as one line.
  bool send_request(uint64_t id, const std::string& method, const Json& params = nullptr);

  // The next line (without its "\n"), or none on time-out or closed connection.
  std::optional<std::string> read_line(Duration timeout = kDefaultTimeout);
  // True when no line arrives within `d`.
  bool no_line_within(Duration d);

  // Sends a request with a fresh id and returns the raw reply line with that id;
  // other lines read meanwhile (notifications) are kept for next_notification.
  std::optional<std::string> call_raw(const std::string& method, const Json& params = nullptr,
                                      Duration timeout = kDefaultTimeout);
  // As call_raw, parsed. Throws when no reply arrives.
  Json call(const std::string& method, const Json& params = nullptr, Duration timeout = kDefaultTimeout);
  // The reply's result, or throws with the error message.
  Json call_result(const std::string& method, const Json& params = nullptr, Duration timeout = kDefaultTimeout);
  // The reply's error message, or throws when it succeeded.
  std::string call_error(const std::string& method, const Json& params = nullptr, Duration timeout = kDefaultTimeout);

  // "auth" with {"token": token} (and "channel" when given); the raw reply.
  std::optional<std::string> auth(const std::string& token = "test-token",
                                  const std::optional<std::string>& channel = std::nullopt);

  // The next notification (a line with "method" and no "id").
  std::optional<Json> next_notification(Duration timeout = kDefaultTimeout);
  // Waits for the notification whose "method" is `method`, skipping others.
  std::optional<Json> wait_notification(const std::string& method, Duration timeout = kDefaultTimeout);

  // True when the daemon closes the connection within `timeout`.
  bool wait_closed(Duration timeout = kDefaultTimeout);
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(Duration timeout);  // reads more bytes; false on timeout/closed
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
  std::deque<std::string> stash_;  // lines read past while waiting for a reply
  uint64_t next_id_ = 1000;
};

// ------------------------------------------------------------------ waiting
// Every wait asks again every few milliseconds and returns as soon as what it
// waits for holds; the limit only bounds a failing test.

// Waits until `done()` holds; false when it still does not after `timeout`.
bool wait_until(const std::function<bool()>& done, Duration timeout = kDefaultTimeout);
// Waits until `path` exists.
bool wait_file(const std::filesystem::path& path, Duration timeout = kDefaultTimeout);
// Waits until `path` holds a process id (a fake's "pid_file", or `echo $$ >`
// from a script) and returns it; -1 when none appears in time.
int wait_pid_file(const std::filesystem::path& path, Duration timeout = kDefaultTimeout);

// ------------------------------------------------------------------ processes
// Running or sleeping: neither gone nor a zombie.
bool pid_alive(int pid);
// Waits until the process is gone or a zombie; false if it still runs after
// `timeout`, and for no process at all (a pid of 0 or less, as a failed
// wait_pid_file gives).
bool wait_pid_gone(int pid, Duration timeout = kDefaultTimeout);
// The live processes whose process group is `pgid`.
std::vector<int> process_group_members(int pgid);

// ------------------------------------------------------------------ the fakes and engine turns
// The lines of a fake's record file (the "record" of its script: one JSON
// object a line) whose "event" is `event`, in order; none when there is no file.
std::vector<Json> read_records(const std::filesystem::path& record, const std::string& event = "start");

// The text of a `workspaces.json` holding one workspace, id "w1" and name
// "one", at `folder`.
std::string one_workspace_file(const std::filesystem::path& folder);

// Writes `<folder>/bin/npm`, which answers a prefix that does not exist at
// once (so no search-path build waits for a real npm), and, with
// `link_python`, a `python3` beside it; gives `<folder>/bin`.
std::filesystem::path write_quiet_npm(const std::filesystem::path& folder, bool link_python = false);
#ifdef VELTO_SOURCE_DIR
// The Claude, Gemini and OpenCode fakes for a daemon, first on its PATH, each
// driven by the table `<dir>/<engine>.json`: OpenCode is on, Gemini's home is
// `<dir>/gemini-home` and trusts every folder, and OpenCode's connectivity
// check goes to a closed local port, never the network.
inline void use_three_engine_fakes(DaemonConfig& cfg, const std::filesystem::path& dir) {
  cfg.data_files["settings.json"] =
      Json{{"claudeBin", (fakes_dir() / "claude").string()}, {"opencodeEnabled", true}}.dump();
  cfg.path_prefix = {fakes_dir()};
  for (std::string engine : {"claude", "gemini", "opencode"}) {
    const auto table = (dir / (engine + ".json")).string();
    for (auto& ch : engine) ch = static_cast<char>(ch - 'a' + 'A');
    cfg.env["FAKE_" + engine + "_SCRIPT"] = table;
  }
  cfg.env["GEMINI_CLI_HOME"] = (dir / "gemini-home").string();
  cfg.env["GEMINI_CLI_TRUST_WORKSPACE"] = "true";
  cfg.env["VELTO_OPENCODE_PREFLIGHT"] = "127.0.0.1:1";
}

// A daemon with one workspace, "w1" at the folder `<dir>/ws` (made here), and
// the fakes of use_three_engine_fakes.
inline DaemonConfig one_workspace_with_engine_fakes(const std::filesystem::path& dir) {
  const auto ws = dir / "ws";
  std::filesystem::create_directories(ws);
  DaemonConfig cfg;
  cfg.data_files["workspaces.json"] = one_workspace_file(ws);
  use_three_engine_fakes(cfg, dir);
  return cfg;
}

// Puts that folder first on the daemon's PATH, before the fakes.
inline void use_quiet_npm(DaemonConfig& cfg, const std::filesystem::path& folder, bool link_python = false) {
  cfg.path_prefix = {write_quiet_npm(folder, link_python), fakes_dir()};
}
#endif

// The app-server messages ("params"."message" of each "app-server-event") a
// watching control connection receives, up to and including the first for
// which `stop` holds; what came so far when `timeout` passes first.
std::vector<Json> collect_until(Client& watcher, const std::function<bool(const Json&)>& stop,
                                Duration timeout = std::chrono::seconds(120));
// The same for one turn: up to and including its "turn/completed" or
// "turn/error" (that of `turn_id` when given).
std::vector<Json> collect_turn(Client& watcher, const std::string& turn_id = "",
                               Duration timeout = std::chrono::seconds(120));
// The "method" of each message, in order.
std::vector<std::string> methods_of(const std::vector<Json>& messages);
// Waits for the "thread/started" that reports the engine's session `session_id`; false when it did
// not come.
bool wait_session_reported(Client& watcher, const std::string& session_id,
                           Duration timeout = std::chrono::seconds(120));
// Counts the "turn/completed" messages until `turns` came (or a "turn/error", or the timeout).
size_t count_completed_turns(Client& watcher, size_t turns, Duration timeout = std::chrono::seconds(120));

// Every process the harness starts carries `VELTO_E2E_MARKER=<process_marker()>`
// in its environment, and so does everything it starts in turn. After each
// test and each suite, once no Daemon object is alive, a check fails naming
// the test when any such process is still alive (and ends it); so does one at
// the end of the run.
// Tests that start helper processes of their own add the same variable.
inline constexpr std::string_view kProcessMarkerName = "VELTO_E2E_MARKER";
const std::string& process_marker();
// Starts `sleep 300` with the marker, a process that has nothing to do with
// the daemon (for checks that the daemon leaves it alone); -1 when it fails.
int spawn_unrelated_sleep();
// The daemon's engine-process ledger as it stands: {"bootId", "processes"},
// its change lines applied to the whole ledger on its first line; a null
// value when the file is missing or unreadable.
Json read_engine_ledger(const std::filesystem::path& path);
// Processes alive now (not zombies) that carry this run's marker.
std::vector<int> marked_processes();
// Waits until none is left; false when some remain after `timeout`.
bool wait_no_marked_processes(Duration timeout = kDefaultTimeout);

// Ends a suite's shared daemon, printing its standard error first when any
// test of the run has failed, so the failure comes with the daemon's side.
void stop_shared_daemon(std::unique_ptr<Daemon>& daemon);

}  // namespace velto::e2e
