// The in-process daemon tests leave blocking work behind them (the start-up
// sweep of each daemon state runs on its own). Once the last test is done the
// pool is ended, as the daemon's main ends it, so that no such work still
// runs while the process's statics are destroyed.

#include "common/blocking_pool_stop.hpp"

#include <gtest/gtest.h>

namespace {

class StopBlockingPool : public ::testing::Environment {
 public:
  void TearDown() override { velto::stop_blocking_pool(); }
};

[[maybe_unused]] ::testing::Environment* const kStopBlockingPool =
    ::testing::AddGlobalTestEnvironment(new StopBlockingPool);

}  // namespace
