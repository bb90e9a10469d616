// The command line, token variables, usage text and data directory chain.

#include "server/cli.hpp"
#include "server/shell_path.hpp"
#include "storage/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velto::daemon {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function stays usable after the caller's temporary
// map is gone. A missing key gives nullopt while a key set to "" gives an empty string, which lets
// the tests tell an unset variable from a blank one.
EnvLookup lookup(Env env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The comparison covers every space and line break. The default address is spelled out here and
// again in ListenAndDataDirValues, so changing that default means editing both.
TEST(CommandLine, UsageTextIsExact) {
  EXPECT_EQ(usage_text(),
            "USAGE:\n"
            "  velto_daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n"
            "\n"
            "OPTIONS:\n"
            "  --listen <addr>        Bind address (default: 127.0.0.1:4732)\n"
            "  --data-dir <path>      Data dir holding workspaces.json/settings.json\n"
            "  --token <token>        Shared token required by clients\n"
            "  --insecure-no-auth      Disable auth (dev only)\n"
            "  -h, --help             Show this help\n");
}

// Rows are filled by position, so the field order matters. A row that stops after the outcome
// keeps the default token, which the help and error rows never read.
struct Case {
  std::vector<std::string> args;
  Env env;
  // Expected: "help", "error:<message>", or "ok" with the token (none as "-").
  std::string outcome;
  // "-" stands for no token, so a row cannot tell a token that is literally "-" from none.
  std::string token = "-";
};

// Arguments are taken left to right, and the first help flag or error settles the result: "--help
// --bogus" shows help, while "--bogus -h" is an error. Between --token and --insecure-no-auth the
// later one wins, and either one beats the environment. The word after --token is its value even
// when it looks like an option, so "--token --listen" yields the token "--listen".
TEST(CommandLine, ArgumentWalk) {
  // Rows that pass only a token variable leave HOME unset and still expect success, so parsing
  // must not depend on HOME.
  const Env home{{"HOME", "/h"}};
  const std::vector<Case> cases = {
      {{}, home, "error:" + std::string(kMissingToken)},
      {{"-h"}, home, "help"},
      {{"--help", "--bogus"}, home, "help"},
      {{"--bogus", "-h"}, home, "error:Unknown argument: --bogus"},
      {{"--listen=127.0.0.1:1"}, home, "error:Unknown argument: --listen=127.0.0.1:1"},
      {{"--token"}, home, "error:--token requires a value"},
      {{"--token", "  "}, home, "error:--token requires a non-empty value"},
      {{"--token", " abc "}, home, "ok", "abc"},
      {{"--token", "--listen"}, home, "ok", "--listen"},
      {{"--token", "a", "--token", "b"}, home, "ok", "b"},
      {{"--token", "a", "--insecure-no-auth"}, home, "ok", "-"},
      {{"--insecure-no-auth", "--token", "a"}, home, "ok", "a"},
      {{"--insecure-no-auth"}, {{"VELTO_DAEMON_TOKEN", "env"}}, "ok", "-"},
      {{}, {{"VELTO_DAEMON_TOKEN", " env "}}, "ok", "env"},
      {{"--token", "cli"}, {{"VELTO_DAEMON_TOKEN", "env"}}, "ok", "cli"},
      {{}, {{"TOVIX_DAEMON_TOKEN", "old"}}, "ok", "old"},
      {{}, {{"VELTO_DAEMON_TOKEN", "new"}, {"TOVIX_DAEMON_TOKEN", "old"}}, "ok", "new"},
      // A blank first variable means no token; the second is not consulted.
      {{}, {{"VELTO_DAEMON_TOKEN", "   "}, {"TOVIX_DAEMON_TOKEN", "old"}}, "error:" + std::string(kMissingToken)},
      // A first variable that is not valid UTF-8 counts as unset.
      {{}, {{"VELTO_DAEMON_TOKEN", "\xff"}, {"TOVIX_DAEMON_TOKEN", "old"}}, "ok", "old"},
      {{"--listen"}, home, "error:--listen requires a value"},
      {{"--listen", "localhost:80", "--insecure-no-auth"}, home, "error:invalid socket address syntax"},
      {{"--listen", " 127.0.0.1:80", "--insecure-no-auth"}, home, "error:invalid socket address syntax"},
      {{"--data-dir"}, home, "error:--data-dir requires a value"},
      {{"--data-dir", "  ", "--insecure-no-auth"}, home, "error:--data-dir requires a non-empty value"},
      {{"--insecure-no-auth", "--bogus"}, home, "error:Unknown argument: --bogus"},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The brackets make blank arguments visible in a failure message: "--token" followed by two
    // spaces prints as [--token] [  ].
    for (auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    auto out = parse_command_line(c.args, lookup(c.env));
    if (c.outcome == "help") {
      EXPECT_TRUE(std::holds_alternative<ShowHelp>(out));
    } else if (c.outcome.rfind("error:", 0) == 0) {
      // This has to stop the test on a mismatch, because std::get on the wrong alternative throws.
      // Rows after the failing one are then not run.
      ASSERT_TRUE(std::holds_alternative<CommandLineError>(out));
      // Six is the length of "error:", so "error:--token requires a value" is compared as "--token
      // requires a value".
      EXPECT_EQ(std::get<CommandLineError>(out).message, c.outcome.substr(6));
    } else {
      ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(out));
      const auto& o = std::get<ParsedCommandLine>(out).options;
      EXPECT_EQ(o.token.value_or("-"), c.token);
    }
  }
}

// A repeated --listen keeps the last address. The data directory is trimmed, " /d " becoming "/d",
// whereas a listen address with a leading space is refused in ArgumentWalk.
TEST(CommandLine, ListenAndDataDirValues) {
  auto out = parse_command_line({"--listen", "[::1]:9000", "--listen", "10.1.2.3:80", "--data-dir", " /d ",
                                 "--insecure-no-auth"},
                                lookup({{"HOME", "/h"}}));
  ASSERT_TRUE(std::holds_alternative<ParsedCommandLine>(out));
  const auto& o = std::get<ParsedCommandLine>(out).options;
  EXPECT_EQ(endpoint_text(o.listen), "10.1.2.3:80");
  EXPECT_EQ(o.data_dir, "/d");

  auto def = parse_command_line({"--insecure-no-auth"}, lookup({{"HOME", "/h"}}));
  EXPECT_EQ(endpoint_text(std::get<ParsedCommandLine>(def).options.listen), "127.0.0.1:4732");
}

TEST(CommandLine, SocketAddressSyntax) {
  // Each pair holds the input and the text it is written back as. A port may have leading zeros,
  // so 080 comes back as 80. Scope 4294967295 is the largest 32-bit value, and scope 0 disappears
  // from the text.
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1:4732", "127.0.0.1:4732"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"[::]:65535", "[::]:65535"},
      {"1.2.3.4:080", "1.2.3.4:80"},
      // A numeric scope id, kept in numbers.
      {"[fe80::1%1]:0", "[fe80::1%1]:0"},
      {"[fe80::1%4294967295]:8080", "[fe80::1%4294967295]:8080"},
      {"[::1%0]:80", "[::1]:80"},
  };
  for (auto [in, text] : good) {
    SCOPED_TRACE(in);
    auto ep = parse_socket_address(in);
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(endpoint_text(*ep), text);
  }
  auto scoped = parse_socket_address("[fe80::1%7]:9");
  ASSERT_TRUE(scoped.ok());
  // Matching text alone would not show that the scope reached the address as a number, so the
  // parsed fields are read directly.
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 7u);
  EXPECT_EQ(scoped->port(), 9);
  // These sit just outside the accepted forms: port 65536 and scope 4294967296 are one past their
  // maximum, IPv6 needs brackets and IPv4 must not have them, and host names, interface names,
  // signs and surrounding spaces are refused.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                          "::1:80", "[::1]", "[::1]80", "1.2.3:80", "01.2.3.4:80", "127.0.0.1:80 ", " 127.0.0.1:80",
                          "[127.0.0.1]:80", "", ":80", "1.2.3.4:+80", "[fe80::1%]:80", "[fe80::1%lo]:80",
                          "[fe80::1%4294967296]:80", "[fe80::1%-1]:80", "[fe80::1%1%2]:80", "127.0.0.1%1:80"}) {
    SCOPED_TRACE(bad);
    auto ep = parse_socket_address(bad);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error(), "invalid socket address syntax");
  }
}

TEST(CommandLine, LoopbackAddressesNeedNoWarning) {
  for (const char* addr : {"127.0.0.1:1", "127.1.2.3:1", "[::1]:1", "[::ffff:127.0.0.1]:1"}) {
    SCOPED_TRACE(addr);
    EXPECT_TRUE(is_loopback(*parse_socket_address(addr)));
  }
  for (const char* addr : {"0.0.0.0:1", "10.0.0.1:1", "[::]:1", "[::ffff:10.0.0.1]:1", "[::2]:1"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(is_loopback(*parse_socket_address(addr)));
  }
}

// The order is LOCALAPPDATA, XDG_DATA_HOME, HOME, then the current directory. The first two are
// trimmed and skipped when blank, and only the last two add .local/share.
TEST(CommandLine, DefaultDataDirChain) {
  EXPECT_EQ(storage::default_data_dir(lookup({{"LOCALAPPDATA", " /l "}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
            "/l/velto_daemon");
  EXPECT_EQ(storage::default_data_dir(lookup({{"LOCALAPPDATA", "  "}, {"XDG_DATA_HOME", "/x "}, {"HOME", "/h"}})),
            "/x/velto_daemon");
  EXPECT_EQ(storage::default_data_dir(lookup({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})), "/h/.local/share/velto_daemon");
  // Unlike the two variables before it, HOME is used untrimmed, so its leading space stays in the
  // path.
  EXPECT_EQ(storage::default_data_dir(lookup({{"HOME", " /h"}})), " /h/.local/share/velto_daemon");
  EXPECT_EQ(storage::default_data_dir(lookup({})), "./.local/share/velto_daemon");
}

// Login entries come first, then inherited ones not already present: "/usr/bin:/bin" with
// "/opt/tools:/usr/bin" adds only /opt/tools.
TEST(LoginShellPath, InheritedEntriesFollowTheShells) {
  struct Case {
    const char* login;
    const char* inherited;
    const char* merged;
    std::vector<std::string> left_out;
    // False when the login value supplies no usable entry, as with the banner row, where the
    // merged path comes from the inherited value alone.
    bool from_login;
  };
  for (const auto& c : std::vector<Case>{
           {"/usr/bin:/bin", "/opt/tools:/usr/bin", "/usr/bin:/bin:/opt/tools", {}, true},
           {"/a:/b", "", "/a:/b", {}, true},
           {"/a::/a", "/b:/a:/b", "/a:/b", {}, true},  // empty entries dropped, each once
           {"/x", "/y:/z", "/x:/y:/z", {}, true},
           // Only absolute folders: a banner line read as a path, "./bin", "~/bin"
           // and relative entries of the inherited value are left out, each named once.
           {"relative/dir:./bin:garbage here:/usr/bin:./bin", "/opt:bin:.", "/usr/bin:/opt",
            {"relative/dir", "./bin", "garbage here", "bin", "."}, true},
           {"~/bin:/x", "", "/x", {"~/bin"}, true},
           {"Welcome to the machine", "/usr/bin", "/usr/bin", {"Welcome to the machine"}, false},
       }) {
    const auto merged = merge_login_shell_path(c.login, c.inherited);
    EXPECT_EQ(merged.path, c.merged) << c.login << " + " << c.inherited;
    EXPECT_EQ(merged.left_out, c.left_out) << c.login << " + " << c.inherited;
    EXPECT_EQ(merged.from_login, c.from_login) << c.login << " + " << c.inherited;
  }
}

TEST(LoginShellPath, ExtractsTheValue) {
  // Text between the two markers is the value, so the banner before them is ignored. Without
  // markers, the rows below expect the last non-blank line, trimmed.
  EXPECT_EQ(*extract_shell_path("motd\n__VELTO_LOGIN_PATH__/a:/b__VELTO_LOGIN_PATH__"), "/a:/b");
  EXPECT_EQ(*extract_shell_path("/usr/bin:/bin\n"), "/usr/bin:/bin");
  EXPECT_EQ(*extract_shell_path("welcome\n  /x:/y  \n\n"), "/x:/y");
  EXPECT_FALSE(extract_shell_path("").ok());
  EXPECT_FALSE(extract_shell_path("\n \n").ok());
  // Markers with nothing between them are an error, not an empty path.
  EXPECT_FALSE(extract_shell_path("__VELTO_LOGIN_PATH____VELTO_LOGIN_PATH__").ok());
  // A value holding NUL cannot be a search path: refused, between the markers or not.
  using namespace std::string_literals;
  // The s suffix keeps the full length of each literal; a plain C string would end at the NUL and
  // the check would never see it.
  for (const auto& output : {"__VELTO_LOGIN_PATH__/a\0/b__VELTO_LOGIN_PATH__"s, "motd\n/usr/bin\0/bin\n"s}) {
    auto value = extract_shell_path(output);
    ASSERT_FALSE(value.ok());
    EXPECT_EQ(value.error(), kPathHoldsNul);
  }
}

}  // namespace
}  // namespace velto::daemon
