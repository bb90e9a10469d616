#pragma once
// Runs a piece of blocking file work on the blocking pool and awaits it. A
// task that fails (throws) gives "<task name> file I/O task failed: <text>".

#include "common/async.hpp"
#include "common/result.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace velto::files {

inline constexpr std::string_view kFileIoTaskFailedInfix = " file I/O task failed: ";

// `work` returns a Result<T>; so does the task. `task_name` must outlive the
// task (a literal). Pass `work` as a named callable moved in, as run_blocking
// asks.
template <class F>
auto run_file_io_task(std::string_view task_name, F work) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::string failure;
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return R(err(std::string(task_name) + std::string(kFileIoTaskFailedInfix) + failure));
}

}  // namespace velto::files
