#pragma once
// Blocking libgit2 work on a repository, run where a file that never answers
// cannot hold anyone else: on the pool for work that may stall
// (common/stall_pool.hpp), shared fairly by repository folder, under the open
// guards (no special file opened, no working-tree file mapped), answered
// within kGitReadTimeLimit. Every method that calls libgit2 goes through it,
// never through the shared blocking pool.
//
//   std::function<Result<Facts>()> job = [repo] { return read_facts(repo); };
//   auto facts = co_await run_guarded_git_read(repo, std::move(job));

#include "common/async.hpp"
#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace velto::git {

// Runs `job` as described above. Errors: "Git read timed out after 60
// seconds." when the time ran out (the job may go on alone: it must own what
// it writes), "git read task failed: <what>" when it threw.
awaitable<Status> run_guarded_git_job(std::filesystem::path repo, std::function<void()> job);

// run_guarded_git_job for a job with a result.
template <class T>
awaitable<Result<T>> run_guarded_git_read(std::filesystem::path repo, std::function<Result<T>()> read) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  std::function<void()> job = [out, read = std::move(read)] { out->emplace(read()); };
  auto ran = co_await run_guarded_git_job(std::move(repo), std::move(job));
  if (!ran) co_return std::move(ran).take_error();
  co_return std::move(**out);
}

}  // namespace velto::git
