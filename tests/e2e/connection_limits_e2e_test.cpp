// Clients that pipeline requests without reading their replies: the daemon's
// resident memory stays bounded, other connections are still answered, and
// what the daemon held for them goes back once they leave.

#include "e2e/harness.hpp"
#include "support/poll_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace velto::e2e {
namespace {

long limits_e2e_rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Sends request lines without reading anything until `budget` bytes went out
// or the daemon has taken nothing for `stall`. Returns the bytes sent.
size_t limits_e2e_pipeline(int fd, const std::function<std::string(uint64_t)>& request, size_t budget,
                           Duration stall = 1000ms) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  uint64_t next = 1;
  std::string batch;
  size_t off = 0;
  while (sent < budget) {
    if (off == batch.size()) {
      batch.clear();
      off = 0;
      while (batch.size() < (64u << 10)) batch += request(next++) + "\n";
    }
    ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!velto::testing::poll_ready(fd, POLLOUT, stall)) break;  // the daemon stopped reading
  }
  return sent;
}

DaemonConfig limits_e2e_config() {
  DaemonConfig cfg;
  shrink_sanitizer_quarantine(cfg);
  return cfg;
}

TEST(ConnectionLimitsE2e, PipeliningWithoutReadingKeepsMemoryBounded) {
  struct Case {
    const char* name;
    bool authenticate;
    std::function<std::string(uint64_t)> request;
    size_t budget;
  };
  const Case cases[] = {
      // About 5 bytes of reply per byte sent: without a bound, 160 MB queued.
      {"unauthenticated", false, [](uint64_t) { return std::string(R"({"id":1})"); }, 32u << 20},
      // Thousands of bytes of reply per request.
      {"authenticated", true,
       [](uint64_t i) { return R"({"id":)" + std::to_string(i) + R"(,"method":"get_app_settings"})"; }, 4u << 20},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = Daemon::start(limits_e2e_config());
    auto probe = d->connect_control();
    EXPECT_EQ(probe->call_result("get_app_settings").is_object(), true);
    const long before = limits_e2e_rss_kib(d->pid());
    auto abuser = d->connect();
    if (tc.authenticate) {
      ASSERT_TRUE(abuser->auth().has_value());
    }
    const size_t sent = limits_e2e_pipeline(abuser->fd(), tc.request, tc.budget);
    EXPECT_GT(sent, 0u);
    // Still answering others while it holds the abuser's replies.
    EXPECT_EQ(probe->call_result("ping", nullptr, 10000ms), Json::parse(R"({"ok":true})"));
    const long during = limits_e2e_rss_kib(d->pid());
    std::printf("%s: resident memory %ld KiB before, %ld KiB after %zu bytes of requests\n", tc.name, before, during, sent);
    EXPECT_LT(during - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << during
                                          << " KiB after " << sent << " bytes of requests";
    auto fresh = d->connect_control();
    EXPECT_EQ(fresh->call_result("ping", nullptr, 10000ms), Json::parse(R"({"ok":true})"));
    abuser->close();
    EXPECT_EQ(probe->call_result("ping", nullptr, 10000ms), Json::parse(R"({"ok":true})"));
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// (The sanitizer's allocator keeps freed memory for itself, so this is
// checked against the plain daemon only.)
TEST(ConnectionLimitsE2e, MemoryGoesBackAfterPipeliningClientsLeave) {
  if (std::getenv("VELTO_CHECKED")) GTEST_SKIP() << "the daemon under test runs with the sanitizer's allocator";
  auto d = Daemon::start(limits_e2e_config());
  auto probe = d->connect_control();
  EXPECT_TRUE(probe->call_result("get_app_settings").is_object());
  const long before = limits_e2e_rss_kib(d->pid());
  std::vector<std::unique_ptr<Client>> abusers;
  for (int i = 0; i < 8; ++i) {
    abusers.push_back(d->connect());
    ASSERT_TRUE(abusers.back()->auth().has_value());
    limits_e2e_pipeline(abusers.back()->fd(),
                        [](uint64_t n) { return R"({"id":)" + std::to_string(n) + R"(,"method":"get_app_settings"})"; },
                        4u << 20);
  }
  const long peak = limits_e2e_rss_kib(d->pid());
  std::printf("resident memory: %ld KiB before, %ld KiB with 8 clients that do not read\n", before, peak);
  abusers.clear();
  EXPECT_EQ(probe->call_result("ping"), Json::parse(R"({"ok":true})"));
  // Wait until the daemon has let go of what it held for them: most of what
  // the clients made it hold (how much stays in the allocator's caches
  // depends on the allocator and the machine, so the bound is relative, with
  // a floor for a small peak). A daemon that keeps the memory stays at the peak.
  const long allowed = std::max<long>(16 * 1024, (peak - before) / 2);
  long now = limits_e2e_rss_kib(d->pid());
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       now - before > allowed && std::chrono::steady_clock::now() < deadline; now = limits_e2e_rss_kib(d->pid())) {
    std::this_thread::sleep_for(50ms);
  }
  std::printf("resident memory after the clients left: %ld KiB\n", now);
  EXPECT_LE(now - before, allowed) << "before " << before << " KiB, with 8 clients " << peak << " KiB, after "
                                   << now << " KiB";
}
#endif

}  // namespace
}  // namespace velto::e2e
