#pragma once
// Building small repositories with the real `git` in unit and end-to-end
// tests alike (header only: it needs the platform layer, not the harness).

#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace velto::git_script {

// Runs a shell script in `dir` with a fixed author and committer and no user
// or system git configuration; fails the test when it exits with an error.
// Returns its standard output. Git's automatic housekeeping is off: it would
// start one more git after every commit, merge and fetch of a test repository.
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
      .set_env("GIT_CONFIG_GLOBAL", "/dev/null")
      .set_env("GIT_CONFIG_COUNT", "2")
      .set_env("GIT_CONFIG_KEY_0", "maintenance.auto")
      .set_env("GIT_CONFIG_VALUE_0", "false")
      .set_env("GIT_CONFIG_KEY_1", "gc.auto")
      .set_env("GIT_CONFIG_VALUE_1", "0");
  auto out = velto::platform::run_capture_blocking(cmd, std::chrono::seconds(120));
  EXPECT_TRUE(out && out->success()) << script << "\n" << (out ? out->err : out.error());
  return out ? out->out : std::string();
}

}  // namespace velto::git_script
