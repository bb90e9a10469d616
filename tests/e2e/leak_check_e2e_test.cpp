// The checked daemon checks for leaks before it leaves by a stop signal, and
// the harness fails the test that stopped a daemon which leaked.

#include "e2e/harness.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

namespace velto::e2e {
namespace {

struct LeakCase {
  const char* name;
  int signal;
  bool leak;  // the daemon loads the library that leaks
};

class LeakCheckE2e : public ::testing::TestWithParam<LeakCase> {};

TEST_P(LeakCheckE2e, AStopBySignalReportsALeakToTheTestThatStoppedIt) {
  if (!checked_daemon()) GTEST_SKIP() << "only the checked daemon checks for leaks";
  const auto& c = GetParam();
  DaemonConfig cfg;
  if (c.leak) {
    cfg.env["LD_PRELOAD"] = VELTO_LEAK_PRELOAD;
    // The library comes before the checks' runtime in the load order.
    const char* inherited = getenv("ASAN_OPTIONS");
    cfg.env["ASAN_OPTIONS"] = std::string(inherited ? inherited : "") + (inherited && *inherited ? ":" : "") +
                              "verify_asan_link_order=0";
  }
  auto d = Daemon::start(cfg);
  auto client = d->connect_control();
  ASSERT_TRUE(client->call_result("ping").is_object());
  ::kill(d->pid(), c.signal);
  ASSERT_TRUE(wait_until([&] { return !d->running(); })) << d->stderr_text();

  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    d->stop();
  }
  if (c.leak) {
    ASSERT_EQ(failures.size(), 1) << d->stderr_text();
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("leaked memory"), std::string::npos)
        << failures.GetTestPartResult(0).message();
  } else {
    EXPECT_EQ(failures.size(), 0) << d->stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, LeakCheckE2e,
                         ::testing::Values(LeakCase{"sigterm", SIGTERM, true}, LeakCase{"sigint", SIGINT, true},
                                           LeakCase{"sighup", SIGHUP, true}, LeakCase{"sigquit", SIGQUIT, true},
                                           LeakCase{"sigterm_without_leak", SIGTERM, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::e2e
