/*
 * Runs a blocking job on the stall pool under the open guards and turns its end, a timeout or a
 * throw into a Status.
 */
#include "git/guarded_read.hpp"

#include "common/stall_pool.hpp"
#include "git/read_limits.hpp"
#include "platform/guarded_opens.hpp"

#include <exception>
#include <string>

namespace velto::git {

awaitable<Status> run_guarded_git_job(std::filesystem::path repo, std::function<void()> job) {
  std::string failure;
  try {
    // The closure owns the job and its own copy of the path, so a run outliving the wait needs
    // nothing from this coroutine.
    auto guarded = [tree = repo.string(), work = std::move(job)]() -> bool {
      platform::GuardedOpens guard(tree);
      work();
      return true;
    };
    // One repository's reads share the pool with each other, whatever
    // spelling of its folder a caller used.
    std::string key = repo.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    // For example, "/w/./r/" normalizes to "/w/r/" and is keyed as "/w/r"; "/" stays whole.
    auto done = co_await run_stallable(std::move(guarded), kGitReadTimeLimit, std::move(key));
    if (!done) co_return err(git_read_timeout_text());
    co_return Status{};
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return err("git read task failed: " + failure);
}

}  // namespace velto::git
