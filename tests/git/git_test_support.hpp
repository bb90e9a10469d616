#pragma once
// Helpers of the git module's tests: running a coroutine to its end, and
// building small repositories with the real `git`.

#include "common/awaitable.hpp"
#include "e2e/git_script.hpp"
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

using velto::git_script::git_sh;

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
