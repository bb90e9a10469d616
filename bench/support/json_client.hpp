// A blocking JSON-RPC client of the daemon for the benchmarks: one line a
// request, the reply with the request's id awaited (notifications skipped).
// Any failure (no connection, an error reply, a closed connection) ends the
// benchmark with a line naming it.
#pragma once

#include "daemon_client.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velto::bench {

class JsonClient {
 public:
  JsonClient(uint16_t port, const std::string& token, std::string who) : who_(std::move(who)) {
    fd_ = connect_loopback(port);
    if (fd_ < 0) fail("connect");
    call("auth", {{"token", token}});
  }
  ~JsonClient() { close(fd_); }
  JsonClient(const JsonClient&) = delete;
  JsonClient& operator=(const JsonClient&) = delete;

  // The reply's result.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    const std::string line =
        nlohmann::json{{"id", ++id_}, {"method", method}, {"params", params}}.dump() + "\n";
    if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!reply.contains("id")) continue;  // a notification
        if (!reply.contains("result")) fail(method + " failed: " + reply.dump());
        return std::move(reply["result"]);
      }
      char buf[1 << 16];
      const ssize_t r = read(fd_, buf, sizeof buf);
      if (r <= 0) fail("the daemon closed the connection");
      buffer_.append(buf, static_cast<size_t>(r));
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", who_.c_str(), what.c_str());
    std::exit(1);
  }

  std::string who_;
  int fd_ = -1;
  int64_t id_ = 0;
  std::string buffer_;
};

}  // namespace velto::bench
