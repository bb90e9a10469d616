// Signals that arrive while a child is being started: the daemon waits for the
// start, so the new child goes with it, also when a second signal follows the
// first before the child's group is known.

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace velto::e2e {
namespace {

namespace fs = std::filesystem;

// The login shell is the daemon's first child. Its start is held (the test
// hook) after the shell runs and before its group is listed; two SIGTERMs
// come then, one after the other; then the start is let go.
TEST(LeavingSignalsE2e, TwoSigtermsWhileTheLoginShellStartsLeaveNoShell) {
  TempDir dir{"velto-leaving-signals"};
  const fs::path shell_pid = dir.path() / "shell";
  const fs::path release = dir.path() / "release";
  const std::string shell = "#!/bin/sh\n"
                            "echo $$ > '" + shell_pid.string() + ".tmp' && mv '" + shell_pid.string() + ".tmp' '" +
                            shell_pid.string() + "'\n"
                            "exec sleep 300\n";
  DaemonConfig cfg;
  cfg.fake_shell = false;
  cfg.env["SHELL"] = dir.write("held-shell", shell, true).string();
  cfg.env["VELTO_LOGIN_SHELL_TIMEOUT_MS"] = "120000";
  cfg.env["VELTO_TEST_HOLD_CHILD_START"] = release.string();
  auto d = Daemon::start(cfg);
  const int held = wait_pid_file(fs::path(release.string() + ".held"));
  const int pid = wait_pid_file(shell_pid);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(held, pid);

  ::kill(d->pid(), SIGTERM);
  // The first signal has been taken before the second is sent.
  EXPECT_TRUE(d->wait_stderr("[children] stopping on SIGTERM")) << d->stderr_text();
  ::kill(d->pid(), SIGTERM);
  write_file(release, "");
  EXPECT_TRUE(wait_until([&] { return !d->running(); })) << "the daemon did not end";
  EXPECT_TRUE(wait_pid_gone(pid)) << "the login shell outlived the daemon";
  if (pid_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velto::e2e
