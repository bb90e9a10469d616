#pragma once
// Helpers of the git module's tests: running a coroutine to its end, and
// building small repositories with the real `git`.

#include "common/awaitable.hpp"
#include "platform/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velto::git_testing {

template <class T>
T run_git_async(velto::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  auto wrapper = [&]() -> velto::awaitable<void> { result.emplace(co_await std::move(op)); };
  boost::asio::co_spawn(io, wrapper(), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs a shell script in `dir` with a fixed author and committer; fails the
// test when it exits with an error. Returns its standard output.
inline std::string git_sh(const std::filesystem::path& dir, const std::string& script) {
  velto::platform::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "set -e\n" + script};
  cmd.cwd = dir;
  cmd.set_env("GIT_AUTHOR_NAME", "Test Author")
      .set_env("GIT_AUTHOR_EMAIL", "author@example.com")
      .set_env("GIT_COMMITTER_NAME", "Test Committer")
      .set_env("GIT_COMMITTER_EMAIL", "committer@example.com")
      .set_env("GIT_CONFIG_NOSYSTEM", "1")
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  auto out = velto::platform::run_capture_blocking(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->success()) << script << "\n" << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

// A new repository with branch "main".
inline void git_init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git_sh(dir, "git init -q -b main .");
}

inline void write_text_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace velto::git_testing
