// Hostile input over many connections while one well-behaved client keeps
// pinging: random bytes, deep nesting, huge numbers, oversized lines, broken
// UTF-8, half-sent requests and abrupt closes. The daemon must keep answering
// and never go down.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

namespace velto::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& v) { return v[rng() % v.size()]; }

std::string hostile_payload(std::mt19937_64& rng) {
  static const std::vector<std::string> methods = {
      "ping", "auth", "", "get_active_engine", "get_web_server_status", "claude_pty_write", "claude_pty_open",
      "no_such_method", "PING", "\\u0000", "\xc3\xa9t\xc3\xa9"};
  static const std::vector<std::string> values = {
      "null", "true", "1e999999", "-1e999999", "123456789012345678901234567890123456789", "-0", "0.0000000001e-400",
      "18446744073709551616", "-9223372036854775809", "\"\\ud800\"", "\"\\u0000\"", "{}", "[]", "\"x\"",
      "{\"token\":\"test-token\",\"channel\":\"claude-pty\"}", "{\"token\":\"wrong\"}", "\"test-token\""};
  switch (rng() % 10) {
    case 0:  // random bytes, sometimes with line breaks
      return random_bytes(rng, rng() % 4096) + (rng() % 2 ? "\n" : "");
    case 1: {  // deep nesting
      size_t depth = 100 + rng() % 200000;
      std::string open(depth, rng() % 2 ? '[' : '{');
      if (open[0] == '{') {
        std::string s;
        for (size_t i = 0; i < std::min<size_t>(depth, 20000); ++i) s += "{\"a\":";
        return s + "\n";
      }
      return open + "\n";
    }
    case 2:  // huge numbers and odd values in every slot
      return "{\"id\":" + pick(rng, values) + ",\"method\":\"" + pick(rng, methods) + "\",\"params\":" +
             pick(rng, values) + "}\n";
    case 3:  // an oversized line, often without its newline
      return std::string((1u << 20) + rng() % 100000, 'a') + (rng() % 2 ? "\n" : "");
    case 4: {  // many pipelined requests, cut anywhere
      std::string s;
      int n = 1 + static_cast<int>(rng() % 300);
      for (int i = 0; i < n; ++i)
        s += "{\"id\":" + std::to_string(rng() % 1000) + ",\"method\":\"" + pick(rng, methods) + "\"}\n";
      return s.substr(0, rng() % (s.size() + 1));
    }
    case 5: {  // broken UTF-8 inside otherwise fine JSON
      static const std::vector<std::string> bad = {"\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xff"};
      return "{\"id\":1,\"method\":\"ping\",\"params\":\"" + pick(rng, bad) + "\"}\n";
    }
    case 6: {  // a valid request with a long random string param
      std::string pad(rng() % 300000, 'p');
      return "{\"id\":2,\"method\":\"" + pick(rng, methods) + "\",\"params\":{\"pad\":\"" + pad + "\"}}\n";
    }
    case 7:  // white space and carriage returns only
      return std::string(rng() % 5000, ' ') + "\r\n\r\n\t\n";
    case 8: {  // mutated request bytes
      std::string s = "{\"id\":3,\"method\":\"get_web_server_status\",\"params\":{\"a\":[1,2,{\"b\":null}]}}\n";
      for (int i = 0; i < 5; ++i) s[rng() % s.size()] = static_cast<char>(rng() & 0xFF);
      return s;
    }
    default: {  // auth attempts then anything
      return "{\"id\":4,\"method\":\"auth\",\"params\":" + pick(rng, values) + "}\n" + random_bytes(rng, rng() % 64) +
             "\n";
    }
  }
}

// Requests whose path parameter holds a NUL, on an authenticated connection,
// until the deadline: each must be refused, and nothing may be created at the
// text in front of the NUL (a new entry of `base`). Returns how many were not
// refused.
int send_nul_paths(Daemon& d, uint64_t seed, Clock::time_point deadline, const std::filesystem::path& base) {
  struct Target {
    const char* method;
    const char* key;
  };
  static const std::vector<Target> targets = {
      {"ensure_workspace_path_dir", "path"},          {"read_workspace_file", "path"},
      {"list_workspace_directory_children", "path"},  {"engine_task_output_read_artifact", "path"},
      {"list_external_spec_tree", "specRoot"},        {"read_external_spec_file", "path"},
      {"write_external_spec_file", "path"},           {"write_external_absolute_file", "path"},
      {"list_external_absolute_directory_children", "path"}, {"read_external_absolute_file", "path"}};
  std::mt19937_64 rng(seed);
  int not_refused = 0;
  auto c = d.connect_control();
  while (Clock::now() < deadline) {
    const Target& t = targets[rng() % targets.size()];
    std::string path = (base / ("made-" + std::to_string(rng() % 8))).string();
    size_t from = 0;
    if (rng() % 2) {
      path = "openspec/.git";
    } else {
      from = base.native().size();
    }
    path.insert(from + rng() % (path.size() - from + 1), 1, '\0');
    for (size_t n = rng() % 4; n > 0; --n) path.push_back(static_cast<char>(rng() % 2 ? '\0' : 'a' + rng() % 26));
    Json params = {{"workspaceId", "ws"}, {"specRoot", base.string()}, {"content", "x"}, {t.key, path}};
    auto reply = c->call_raw(t.method, params, 5s);
    if (!reply || reply->find("\"error\"") == std::string::npos) ++not_refused;
  }
  return not_refused;
}

// Connections that pipeline requests and never read a reply, authenticated
// or not, then leave (sometimes while the daemon is still writing).
void fuzz_pipeline_without_reading(Daemon& d, uint64_t seed, Clock::time_point deadline, std::atomic<long>& connections) {
  // Before authentication anything goes (each reply is a short error); after
  // it, methods with long replies fill the queue with the least work.
  static const std::vector<std::string> any_method = {"get_app_settings", "ping", "list_workspaces", "auth", "",
                                                      "get_web_server_status"};
  static const std::vector<std::string> long_replies = {"get_app_settings", "get_web_server_status"};
  std::mt19937_64 rng(seed);
  while (Clock::now() < deadline) {
    std::unique_ptr<Client> c;
    try {
      c = d.connect();
    } catch (const std::exception&) {
      continue;
    }
    ++connections;
    const bool authenticated = rng() % 2;
    if (authenticated) c->auth();
    ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
    std::string batch;
    for (int i = 0; i < 2000; ++i)
      batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"" + pick(rng, authenticated ? long_replies : any_method) +
               "\"}\n";
    const auto leave_at = std::min(deadline, Clock::now() + std::chrono::milliseconds(50 + rng() % 300));
    size_t off = 0;
    while (Clock::now() < leave_at) {
      ssize_t n = ::send(c->fd(), batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off = (off + static_cast<size_t>(n)) % batch.size();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{c->fd(), POLLOUT, 0};
      ::poll(&p, 1, 20);
    }
    c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));  // pacing only
  }
}

TEST(FuzzE2e, HostileClientsNeverTakeTheDaemonDown) {
  const char* env_seconds = std::getenv("VELTO_FUZZ_SECONDS");
  const auto budget = std::chrono::milliseconds(env_seconds ? std::atoi(env_seconds) * 1000 : 6000);
  // VELTO_FUZZ_SEED replays the inputs of an earlier run (the order in which
  // the threads' connections interleave still varies).
  const char* env_seed = std::getenv("VELTO_FUZZ_SEED");
  const uint64_t seed = env_seed && *env_seed ? std::strtoull(env_seed, nullptr, 10) : std::random_device{}();
  std::printf("fuzz seed %llu (set VELTO_FUZZ_SEED to replay)\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (VELTO_FUZZ_SEED replays it)");

  auto d = Daemon::start();
  const auto deadline = Clock::now() + budget;
  std::atomic<bool> stop{false};
  std::atomic<int> pings_ok{0}, pings_failed{0};
  std::atomic<long> connections{0};

  std::thread pinger([&] {
    auto c = d->connect_control();
    while (!stop) {
      auto reply = c->call_raw("ping", nullptr, 5s);
      if (reply && reply->find("\"result\":{\"ok\":true}") != std::string::npos)
        ++pings_ok;
      else
        ++pings_failed;
      std::this_thread::sleep_for(5ms);
    }
  });

  auto root_entries = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d->root())) names.insert(e.path().filename().string());
    return names;
  };
  const auto entries_before = root_entries();
  int nul_not_refused = 0;
  std::thread nul_prober([&] { nul_not_refused = send_nul_paths(*d, seed, deadline, d->root()); });

  std::vector<std::thread> fuzzers;
  for (int t = 0; t < 4; ++t) {
    fuzzers.emplace_back([&, t] {
      std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
      while (Clock::now() < deadline) {
        std::unique_ptr<Client> c;
        try {
          c = d->connect();
        } catch (const std::exception&) {
          continue;
        }
        ++connections;
        if (rng() % 3 == 0) c->auth("test-token", rng() % 2 ? std::optional<std::string>("claude-pty") : std::nullopt);
        int sends = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < sends; ++i)
          if (!c->send_raw(hostile_payload(rng))) break;
        // Read whatever comes back for a moment, then leave (sometimes abruptly).
        c->no_line_within(std::chrono::milliseconds(rng() % 20));
      }
    });
  }
  fuzzers.emplace_back([&] { fuzz_pipeline_without_reading(*d, seed + 100, deadline, connections); });
  for (auto& f : fuzzers) f.join();
  nul_prober.join();
  stop = true;
  pinger.join();

  std::printf("fuzz: %ld connections, %d pings answered\n", connections.load(), pings_ok.load());
  EXPECT_TRUE(d->running()) << d->stderr_text();
  EXPECT_EQ(pings_failed.load(), 0);
  EXPECT_GT(pings_ok.load(), 10);
  EXPECT_GT(connections.load(), 20);
  EXPECT_EQ(nul_not_refused, 0);
  EXPECT_EQ(root_entries(), entries_before);
  auto fresh = d->connect_control();
  EXPECT_EQ(fresh->call_result("ping"), Json::parse(R"({"ok":true})"));
  // Nothing escaped as an internal failure.
  EXPECT_EQ(d->stderr_text().find("connection failed"), std::string::npos) << d->stderr_text();
}

}  // namespace
}  // namespace velto::e2e
