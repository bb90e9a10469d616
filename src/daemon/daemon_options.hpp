#pragma once
// The launch options built once by main and shared read-only by the server and
// every connection.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::daemon {

inline constexpr const char* kDefaultListenAddress = "127.0.0.1:4732";
// Handed to the bodies that start a workspace's Codex app-server.
inline constexpr const char* kClientVersion = "daemon-0.3.0";

struct DaemonOptions {
  std::filesystem::path data_dir;
  std::optional<std::string> token;  // trimmed, never empty when present
  boost::asio::ip::tcp::endpoint listen;
};

// "127.0.0.1:4732" or "[::1]:4732".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace velto::daemon
