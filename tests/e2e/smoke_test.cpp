/*
 * Starts a daemon, pings it over the control connection and compares the raw reply.
 */
#include "e2e/harness.hpp"

#include <gtest/gtest.h>

using namespace velto::e2e;

TEST(E2eHarness, StartsAndAnswersPing) {
  auto d = Daemon::start();
  auto c = d->connect_control();
  EXPECT_EQ(c->call_raw("ping").value_or(""), R"({"id":1001,"result":{"ok":true}})");
}
