// The daemon's command line as a user meets it: help, errors and exit
// statuses, token precedence, --listen rules, the data directory chain and
// the start-up lines.

#include "e2e/harness.hpp"
#include "support/poll_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

namespace velto::e2e {
namespace {

// Compared byte for byte: a help run must print exactly this on stdout, and an error run prints it
// on stderr after its message. A change to the daemon's help text, even in spacing, has to be made
// here too.
const std::string kUsage =
    "USAGE:\n"
    "  velto_daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n"
    "\n"
    "OPTIONS:\n"
    "  --listen <addr>        Bind address (default: 127.0.0.1:4732)\n"
    "  --data-dir <path>      Data dir holding workspaces.json/settings.json\n"
    "  --token <token>        Shared token required by clients\n"
    "  --insecure-no-auth      Disable auth (dev only)\n"
    "  -h, --help             Show this help\n";

const std::string kMissingToken =
    "Missing --token (or set VELTO_DAEMON_TOKEN). Use --insecure-no-auth for local dev only.";

// An environment whose login shell prints a fixed PATH quickly.
std::map<std::string, std::string> quiet_env(const TempDir& dir) {
  auto shell = dir.write("sh", "#!/bin/sh\nprintf '%s\\n' \"/usr/bin:/bin\"\n", true);
  return {{"SHELL", shell.string()}, {"HOME", dir.path().string()}};
}

// Each row runs the daemon to its exit and checks the status together with both streams, so text
// that lands on the wrong stream fails as well. Help exits with 0, and a bad command line exits
// with 2.
TEST(CommandLineE2e, HelpAndErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> extra_env;
    int status;
    std::string message;  // empty: help on stdout
  };
  // Arguments are judged from left to right and the first decisive one wins: "-h --bogus" prints
  // help, while "--bogus -h" is an error. Option values are separate arguments, so "--listen=..."
  // is unknown as a whole. An address with a leading space is refused, not trimmed. In the last
  // row a blank VELTO_DAEMON_TOKEN still counts as set, so the usable TOVIX_DAEMON_TOKEN is not
  // consulted and the token is missing.
  const std::vector<Case> cases = {
      {{"-h"}, {}, 0, ""},
      {{"--help"}, {}, 0, ""},
      {{"-h", "--bogus"}, {}, 0, ""},
      {{}, {}, 2, kMissingToken},
      {{"--bogus", "-h"}, {}, 2, "Unknown argument: --bogus"},
      {{"--listen=127.0.0.1:1", "--insecure-no-auth"}, {}, 2, "Unknown argument: --listen=127.0.0.1:1"},
      {{"--token"}, {}, 2, "--token requires a value"},
      {{"--token", " \t "}, {}, 2, "--token requires a non-empty value"},
      {{"--listen"}, {}, 2, "--listen requires a value"},
      {{"--listen", "localhost:4732", "--insecure-no-auth"}, {}, 2, "invalid socket address syntax"},
      {{"--listen", " 127.0.0.1:4732", "--insecure-no-auth"}, {}, 2, "invalid socket address syntax"},
      {{"--data-dir"}, {}, 2, "--data-dir requires a value"},
      {{"--data-dir", "   ", "--insecure-no-auth"}, {}, 2, "--data-dir requires a non-empty value"},
      {{}, {{"VELTO_DAEMON_TOKEN", "   "}, {"TOVIX_DAEMON_TOKEN", "usable"}}, 2, kMissingToken},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    auto env = quiet_env(dir);
    // Assigned over the defaults, so a row can also replace SHELL or HOME.
    for (auto& [k, v] : c.extra_env) env[k] = v;
    auto r = run_daemon_once(c.args, env);
    EXPECT_EQ(r.exit_code, c.status);
    if (c.message.empty()) {
      EXPECT_EQ(r.out, kUsage);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // The usage text already ends in a newline, so the error output closes with an empty line,
      // unlike the help output.
      EXPECT_EQ(r.err, c.message + "\n\n" + kUsage + "\n");
    }
  }
}

// Token precedence: which token a started daemon accepts.
TEST(CommandLineE2e, TokenPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> accepted;  // none: runs without authentication
  };
  // A token from the environment is trimmed, VELTO_DAEMON_TOKEN beats TOVIX_DAEMON_TOKEN, and the
  // command line beats both. Among the arguments the last one counts: a later --token replaces an
  // earlier one, --insecure-no-auth after a token drops it, and a token after --insecure-no-auth
  // turns authentication back on. --token takes whatever follows as its value, so "--token
  // --listen" makes "--listen" the token.
  const std::vector<Case> cases = {
      {{}, {{"VELTO_DAEMON_TOKEN", " from-env "}}, "from-env"},
      {{}, {{"TOVIX_DAEMON_TOKEN", "legacy"}}, "legacy"},
      {{}, {{"VELTO_DAEMON_TOKEN", "new"}, {"TOVIX_DAEMON_TOKEN", "legacy"}}, "new"},
      {{"--token", "cli"}, {{"VELTO_DAEMON_TOKEN", "env"}}, "cli"},
      {{"--token", "first", "--token", "second"}, {}, "second"},
      {{"--token", "--listen"}, {}, "--listen"},
      {{"--token", "x", "--insecure-no-auth"}, {}, std::nullopt},
      {{"--insecure-no-auth", "--token", "y"}, {}, "y"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    TempDir dir;
    DaemonConfig cfg;
    // Port 0 lets the system choose a free port. The row's own arguments are appended after these
    // complete pairs, so a row that starts with --token cannot be swallowed as a value.
    cfg.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--data-dir", (dir.path() / "d").string()};
    cfg.raw_args->insert(cfg.raw_args->end(), c.args.begin(), c.args.end());
    cfg.env = c.env;
    auto d = Daemon::start(cfg);
    auto client = d->connect();
    if (c.accepted) {
      // Three steps on one connection: a request before authentication is refused, a token with
      // one extra character is rejected, and the right token is then accepted. The order also
      // shows that a failed attempt leaves the connection usable.
      EXPECT_EQ(client->call_error("ping"), "unauthorized");
      EXPECT_EQ(*client->auth(*c.accepted + "x"), R"({"error":{"message":"invalid token"},"id":1001})");
      EXPECT_NE(client->auth(*c.accepted)->find(R"("result":{"channel":"control","ok":true})"), std::string::npos);
    } else {
      EXPECT_EQ(client->call_result("ping"), Json::parse(R"({"ok":true})"));
    }
  }
}

// Follows the fallback used without --data-dir: LOCALAPPDATA, then XDG_DATA_HOME, then
// .local/share under the home folder, each with velto_daemon appended. The chosen folder is read
// from the start-up line.
TEST(CommandLineE2e, DataDirectoryChainAndListeningLine) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // relative to the temp folder, "<HOME>" style
  };
  TempDir dir;
  const std::string t = dir.path().string();
  // The first row shows that surrounding spaces are trimmed and that LOCALAPPDATA wins when both
  // are set. In the other two rows a blank or empty variable is treated as unset and the next one
  // in the chain is used.
  const std::vector<Case> cases = {
      {{{"LOCALAPPDATA", " " + t + "/local "}, {"XDG_DATA_HOME", t + "/xdg"}}, t + "/local/velto_daemon"},
      {{{"LOCALAPPDATA", "  "}, {"XDG_DATA_HOME", t + "/xdg"}}, t + "/xdg/velto_daemon"},
      {{{"XDG_DATA_HOME", ""}}, "<HOME>/.local/share/velto_daemon"},
  };
  for (const auto& c : cases) {
    DaemonConfig cfg;
    cfg.raw_args = std::vector<std::string>{"--listen", "127.0.0.1:0", "--insecure-no-auth"};
    cfg.env = c.env;
    auto d = Daemon::start(cfg);
    std::string expected = c.expected;
    // The home folder is known only once the daemon object exists, so the placeholder is filled in
    // here. Six is the length of "<HOME>".
    if (expected.rfind("<HOME>", 0) == 0) expected = d->home().string() + expected.substr(6);
    auto err = d->stderr_text();
    EXPECT_NE(err.find("velto_daemon listening on 127.0.0.1:" + std::to_string(d->port()) + " (data dir: " + expected +
                       ")\n"),
              std::string::npos)
        << err;
  }
}

// The data directory has a space inside its name and one on each side: the outer spaces must go
// and the inner one must stay. An IPv6 address is printed in brackets, with the real port in place
// of 0.
TEST(CommandLineE2e, ListeningLineNamesTheAddressAndDataDir) {
  TempDir dir;
  const std::string data = (dir.path() / "data dir").string();
  DaemonConfig cfg;
  cfg.raw_args = std::vector<std::string>{"--listen", "[::1]:0", "--data-dir", " " + data + " ", "--insecure-no-auth"};
  std::unique_ptr<Daemon> d;
  try {
    d = Daemon::start(cfg);
  } catch (const std::exception& e) {
    // Binding fails on a host without an IPv6 loopback, so an exception from the start becomes a
    // skip and not a failure.
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  auto err = d->stderr_text();
  EXPECT_NE(err.find("velto_daemon listening on [::1]:" + std::to_string(d->port()) + " (data dir: " + data + ")\n"),
            std::string::npos)
      << err;
}

// The number after the percent sign is an IPv6 scope id. The address must be accepted with it, yet
// the start-up line shows plain [::1]. A raw socket then connects to the loopback address to prove
// that the port really serves.
TEST(CommandLineE2e, ListenAddressWithAScopeIdBindsAndServes) {
  DaemonConfig cfg;
  cfg.raw_args = std::vector<std::string>{"--listen", "[::1%1]:0", "--insecure-no-auth"};
  std::unique_ptr<Daemon> d;
  try {
    d = Daemon::start(cfg);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  EXPECT_NE(d->stderr_text().find("velto_daemon listening on [::1]:" + std::to_string(d->port())), std::string::npos)
      << d->stderr_text();
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(d->port());
  sa.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  // MSG_NOSIGNAL turns a connection closed by the daemon into a failed assertion; without it,
  // SIGPIPE could end the whole test process.
  ASSERT_EQ(::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
  std::string got;
  char buf[256];
  // TCP may deliver the reply in pieces, so reading goes on until a newline arrives. A ten-second
  // silence, an error or a closed connection ends the loop, and the comparison below then fails on
  // the incomplete text.
  while (got.find('\n') == std::string::npos) {
    if (!velto::testing::poll_ready(fd, POLLIN, std::chrono::seconds(10))) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "{\"id\":1,\"result\":{\"ok\":true}}\n");
}

// Keeps a port occupied with a listening socket of its own, then asks the daemon for the same
// address. The daemon must exit with an error that names the address, and must not have announced
// that it is listening.
TEST(CommandLineE2e, BindFailureNamesTheAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  // The socket was bound to port 0, so the port the system picked has to be read back before the
  // address can be written out.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  TempDir dir;
  auto r = run_daemon_once({"--listen", addr, "--data-dir", dir.path().string(), "--insecure-no-auth"}, quiet_env(dir));
  ::close(fd);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.exit_code, -1);
  EXPECT_NE(r.err.find("failed to bind " + addr + ": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("listening on"), std::string::npos);
}

TEST(CommandLineE2e, NoAuthOnNonLoopbackAddressWarns) {
  DaemonConfig cfg;
  cfg.raw_args = std::vector<std::string>{"--listen", "0.0.0.0:0", "--insecure-no-auth"};
  auto d = Daemon::start(cfg);
  EXPECT_NE(d->stderr_text().find("authentication is disabled"), std::string::npos) << d->stderr_text();

  // The counterpart: this daemon also runs without a token but keeps the harness's default
  // address, and no warning may appear.
  DaemonConfig local;
  local.token.reset();
  auto l = Daemon::start(local);
  EXPECT_EQ(l->stderr_text().find("authentication is disabled"), std::string::npos);
}

// Covers two ways to fail: a shell that runs and exits with 3, and a path where no shell exists.
// In both cases the daemon must report the failure and still answer a ping.
TEST(CommandLineE2e, LoginShellPathFailureIsReportedAndStartUpGoesOn) {
  TempDir dir;
  auto failing = dir.write("failing-shell", "#!/bin/sh\necho nope >&2\nexit 3\n", true);
  for (const std::string& shell : {failing.string(), (dir.path() / "missing-shell").string()}) {
    SCOPED_TRACE(shell);
    DaemonConfig cfg;
    cfg.token.reset();
    cfg.fake_shell = false;
    cfg.env["SHELL"] = shell;
    auto d = Daemon::start(cfg);
    // The shell runs beside start-up, so its failure line may follow the listening line.
    EXPECT_TRUE(d->wait_stderr("Failed to sync PATH from shell: ")) << d->stderr_text();
    EXPECT_EQ(d->connect()->call_result("ping"), Json::parse(R"({"ok":true})"));
  }
  // The harness's own shell works: no failure line.
  DaemonConfig ok;
  auto d = Daemon::start(ok);
  EXPECT_EQ(d->stderr_text().find("Failed to sync PATH"), std::string::npos) << d->stderr_text();
}

// The login shell's PATH comes first, and the entries of the PATH the daemon
// was started with follow it: an engine found only there is still found.
TEST(CommandLineE2e, TheInheritedSearchPathFollowsTheLoginShells) {
  TempDir dir;
  dir.write("tools/claude", "#!/bin/sh\necho '3.1.4 (Claude Code)'\n", true);
  DaemonConfig cfg;
  // The stub's folder is put only on the PATH the daemon inherits, while the shell below prints
  // /usr/bin:/bin. Finding the stub at this exact path therefore shows that the inherited entries
  // survived.
  cfg.path_prefix = {dir.path() / "tools"};
  cfg.fake_shell = false;
  cfg.env["SHELL"] = dir.write("sh", "#!/bin/sh\nprintf '%s\\n' /usr/bin:/bin\n", true).string();
  auto d = Daemon::start(cfg);
  auto statuses = d->connect_control()->call_result("detect_engines", nullptr, 60s);
  Json claude;
  for (const auto& s : statuses)
    if (s["engineType"] == "claude") claude = s;
  EXPECT_EQ(claude["installed"], true) << claude.dump();
  EXPECT_EQ(claude["binPath"], (dir.path() / "tools" / "claude").string()) << claude.dump();
}

// A login profile that takes long (or hangs until its limit) delays nothing but
// the first start of an outside program: --help never runs the shell, the
// daemon listens and answers while the shell still runs, and a command that
// looks up a program waits for the shell's PATH.
TEST(CommandLineE2e, ListensWhileTheLoginShellIsStillRunning) {
  TempDir dir;
  dir.write("tools/claude", "#!/bin/sh\necho '3.1.4 (Claude Code)'\n", true);
  const auto started = dir.path() / "shell-started";
  const auto release = dir.path() / "release";
  // The script writes its process id to a temporary name and renames it, so a reader of the marker
  // file cannot see it half written. It then loops until the release file exists, and only then
  // prints a PATH that starts with the tools folder.
  const std::string script = "#!/bin/sh\necho $$ > '" + started.string() + ".tmp' && mv '" + started.string() +
                             ".tmp' '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                             "' ]; do sleep 0.02; done\nprintf '%s\\n' '" + (dir.path() / "tools").string() +
                             ":/usr/bin:/bin'\n";
  const auto shell = dir.write("held-shell", script, true);

  // Uses the same held shell, so the marker file would exist if help had started it. This has to
  // run before the daemon below, which does create the marker.
  auto help = run_daemon_once({"--help"}, {{"SHELL", shell.string()}, {"HOME", dir.path().string()}});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_FALSE(std::filesystem::exists(started)) << "--help started the login shell";

  DaemonConfig cfg;
  cfg.fake_shell = false;
  cfg.env["SHELL"] = shell.string();
  auto d = Daemon::start(cfg);
  const int shell_pid = wait_pid_file(started);
  ASSERT_GT(shell_pid, 0);
  // Listening, and the shell has not been given up on: it is still held.
  EXPECT_EQ(::kill(shell_pid, 0), 0) << "the login shell was ended before the daemon listened";
  auto c = d->connect_control();
  EXPECT_EQ(c->call_result("ping"), Json::parse(R"({"ok":true})"));

  // Engine detection looks programs up: asked now, it waits for the shell's PATH,
  // where the only `claude` is.
  ASSERT_TRUE(c->send_request(7, "detect_engines"));
  // The script tests only for existence, so an empty file is enough to let it go on.
  write_file(release, "");
  auto line = c->read_line(60s);
  ASSERT_TRUE(line);
  auto reply = Json::parse(*line);
  Json claude;
  for (const auto& s : reply["result"])
    if (s["engineType"] == "claude") claude = s;
  // The stub's folder appears only in what the shell prints, so this path shows that detection
  // used the shell's PATH and did not answer early without it.
  EXPECT_EQ(claude["binPath"], (dir.path() / "tools" / "claude").string()) << *line;
  EXPECT_EQ(d->stderr_text().find("Failed to sync PATH"), std::string::npos) << d->stderr_text();
}

}  // namespace
}  // namespace velto::e2e
