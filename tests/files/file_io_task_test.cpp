/*
 * Checks that a file task awaited from a coroutine runs on another thread, and that an exception
 * it throws comes back as an error Result carrying the task's name.
 */
#include "files/file_io_task.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <stdexcept>
#include <thread>

namespace velto::files {
namespace {

Result<std::thread::id> on_pool() { return std::this_thread::get_id(); }
Result<std::thread::id> failing() { throw std::runtime_error("disk on fire"); }

awaitable<void> run_both(std::optional<Result<std::thread::id>>& ok, std::optional<Result<std::thread::id>>& failed) {
  auto good = &on_pool;
  ok = co_await run_file_io_task("read_workspace_file", std::move(good));
  auto bad = &failing;
  failed = co_await run_file_io_task("read_workspace_file", std::move(bad));
}

TEST(FileIoTask, RunsOnThePoolAndTurnsAFailedTaskIntoItsError) {
  asio::io_context io;
  std::optional<Result<std::thread::id>> ok, failed;
  // Both optionals are passed by reference to a detached coroutine; they stay alive long enough
  // because io.run returns only after the coroutine has ended.
  asio::co_spawn(io, run_both(ok, failed), asio::detached);
  io.run();
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->ok());
  // The coroutine itself runs on this thread, inside io.run, so a different id proves the
  // hand-over.
  EXPECT_NE(ok->value(), std::this_thread::get_id());
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error(), "read_workspace_file file I/O task failed: disk on fire");
}

}  // namespace
}  // namespace velto::files
