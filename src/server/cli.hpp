#pragma once
// The daemon's command line: arguments, token variables, usage text and the
// default data directory.

#include "common/result.hpp"
#include "daemon/daemon_options.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::daemon {

inline constexpr const char* kInvalidSocketAddress = "invalid socket address syntax";
inline constexpr const char* kMissingToken =
    "Missing --token (or set VELTO_DAEMON_TOKEN). Use --insecure-no-auth for local dev only.";

// The nine-line usage text, ending with a newline.
std::string usage_text();

// Looks an environment variable up: none when unset; the raw bytes otherwise.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_env();

// A numeric socket address: "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port"
// (a numeric scope id); no host names, no trimming.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct ShowHelp {};
struct CommandLineError {
  std::string message;
};
struct ParsedCommandLine {
  DaemonOptions options;
  bool insecure_no_auth = false;  // permission given (token may still be set later)
};
using CommandLineOutcome = std::variant<ShowHelp, CommandLineError, ParsedCommandLine>;

// Walks the arguments after the program name. The data directory, when not
// given, is the default one from `env`.
CommandLineOutcome parse_command_line(const std::vector<std::string>& args, const EnvLookup& env);


// The token from VELTO_DAEMON_TOKEN, else TOVIX_DAEMON_TOKEN (trimmed; blank gives none).
std::optional<std::string> token_from_env(const EnvLookup& env);

// Whether running without a token on this address deserves the warning.
bool is_loopback(const boost::asio::ip::tcp::endpoint& ep);
inline constexpr const char* kInsecureNonLoopbackWarning =
    "[daemon] warning: authentication is disabled and the listen address is not loopback; any client that "
    "can reach ";

}  // namespace velto::daemon
