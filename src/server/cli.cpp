/*
 * Turns the daemon's arguments and environment into options, a help request or an error message.
 * parse_command_line drives it: the environment token and the default address are loaded first,
 * then arguments override them from left to right, and the token rule and data directory are
 * settled at the end. Parsing keeps no global state, and the environment is reached through the
 * lookup the caller passes in. Failures come back as values, so the caller decides what to print.
 */
#include "server/cli.hpp"

#include "storage/data_dir.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace velto::daemon {

namespace {

// Pads the head to the column where the description starts. A head already at or past the width
// gets no space, so the width must exceed the longest head.
std::string option_line(std::string_view head, size_t width, std::string_view description) {
  std::string line(head);
  if (line.size() < width) line.append(width - line.size(), ' ');
  line += description;
  line += '\n';
  return line;
}

// Accepts digits only, so signs and spaces fail, while "0" and leading zeros pass.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v stays far below overflow however long the input is: "65536"
    // reaches 6553, then 65536, and is refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Decimal digits that fit 32 bits.
std::optional<uint32_t> parse_scope_id(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // 64 bits wide because one more digit on a value near the 32-bit limit would wrap before the
  // check below sees it.
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string usage_text() {
  std::string u;
  u += "USAGE:\n";
  u += "  velto_daemon [--listen <addr>] [--data-dir <path>] [--token <token> | --insecure-no-auth]\n";
  u += "\n";
  u += "OPTIONS:\n";
  u += option_line("  --listen <addr>", 25, std::string("Bind address (default: ") + kDefaultListenAddress + ")");
  u += option_line("  --data-dir <path>", 25, "Data dir holding workspaces.json/settings.json");
  u += option_line("  --token <token>", 25, "Shared token required by clients");
  u += option_line("  --insecure-no-auth", 26, "Disable auth (dev only)");
  u += option_line("  -h, --help", 25, "Show this help");
  return u;
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> { return platform::env_get(name); };
}

Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  using boost::asio::ip::address_v4;
  using boost::asio::ip::address_v6;
  using boost::asio::ip::tcp;
  // Brackets separate the address's own colons from the port's. For "[::1]:80", close is 4, the
  // host is "::1" and the port text starts at index 6.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return err(kInvalidSocketAddress);
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    // An optional numeric scope id: "[fe80::1%2]:80".
    uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string::npos) {
      auto parsed = parse_scope_id(std::string_view(host).substr(pct + 1));
      if (!parsed) return err(kInvalidSocketAddress);
      scope = *parsed;
      // The scope is cut off because inet_pton takes the bare address: "fe80::1%2" leaves
      // "fe80::1" and scope 2.
      host.resize(pct);
    }
    in6_addr a6{};
    if (!port || inet_pton(AF_INET6, host.c_str(), &a6) != 1) return err(kInvalidSocketAddress);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a6, 16);
    return tcp::endpoint(address_v6(bytes, scope), *port);
  }
  // An unbracketed IPv6 text such as "::1:80" splits into "::1" and "80", then fails as an IPv4
  // host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return err(kInvalidSocketAddress);
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  in_addr a4{};
  if (!port || host.empty() || inet_pton(AF_INET, host.c_str(), &a4) != 1) return err(kInvalidSocketAddress);
  // inet_pton stores network byte order, while this address_v4 constructor expects host order.
  return tcp::endpoint(address_v4(ntohl(a4.s_addr)), *port);
}

std::optional<std::string> token_from_env(const EnvLookup& env) {
  std::optional<std::string> raw = env("VELTO_DAEMON_TOKEN");
  // The second variable is read when the first is unset or not valid UTF-8. A blank first one is
  // kept here and gives no token below.
  if (!raw || !is_valid_utf8(*raw)) raw = env("TOVIX_DAEMON_TOKEN");
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  auto t = trim_white_space(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}


// The first help flag or error ends the walk, so later arguments go unchecked. For repeated
// options the last value wins.
CommandLineOutcome parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
  ParsedCommandLine parsed;
  // Dereferenced unchecked, so the default address constant must stay parseable.
  parsed.options.listen = *parse_socket_address(kDefaultListenAddress);
  std::optional<std::string> token = token_from_env(env);
  std::optional<std::filesystem::path> data_dir;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a == "-h" || a == "--help") return ShowHelp{};
    if (a == "--token") {
      if (!has_next) return CommandLineError{"--token requires a value"};
      // The next argument is taken as the value even when it looks like an option.
      auto t = trim_white_space(args[++i]);
      if (t.empty()) return CommandLineError{"--token requires a non-empty value"};
      token = std::string(t);
    } else if (a == "--listen") {
      if (!has_next) return CommandLineError{"--listen requires a value"};
      auto ep = parse_socket_address(args[++i]);
      if (!ep) return CommandLineError{ep.error()};
      parsed.options.listen = *ep;
    } else if (a == "--data-dir") {
      if (!has_next) return CommandLineError{"--data-dir requires a value"};
      auto d = trim_white_space(args[++i]);
      if (d.empty()) return CommandLineError{"--data-dir requires a non-empty value"};
      data_dir = std::filesystem::path(std::string(d));
    } else if (a == "--insecure-no-auth") {
      parsed.insecure_no_auth = true;
      // Drops a token from the environment or an earlier --token. A later --token sets one again,
      // and the flag stays true.
      token.reset();
    } else {
      return CommandLineError{"Unknown argument: " + a};
    }
  }
  // Connections count as authenticated when the options hold no token, so that state must be asked
  // for explicitly.
  if (!token && !parsed.insecure_no_auth) return CommandLineError{kMissingToken};
  parsed.options.token = token;
  parsed.options.data_dir = data_dir ? *data_dir : storage::default_data_dir(env);
  return parsed;
}

bool is_loopback(const boost::asio::ip::tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

}  // namespace velto::daemon
