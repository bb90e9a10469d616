// A workspace's local Codex sessions read from the generated home, through the
// daemon's own function (the thread list's fallback).

#include "codex_home_fixture.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/local_codex_sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace velto::e2e {
namespace {

using namespace local_codex_fixture;

// Runs one coroutine to its end on a private io_context and returns its value. run() returns once
// the work is done, so the locals captured by reference outlive the coroutine. An exception is
// rethrown before the optional is read, as it would then be empty.
template <class T>
T ll_run(awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

TEST(LocalCodexListing, AWorkspacesSessionsNewestFirst) {
  TempDir root("velto-lc-list");
  auto home = generate_codex_home(root.path());
  // Placed under the folder that becomes HOME below, where managed provider homes are looked up.
  write_file(root.path() / "home" / home.provider_file, home.provider_text);
  write_file(root.path() / "data/workspaces.json", workspaces_json(home));
  ::setenv("HOME", (root.path() / "home").c_str(), 1);
  ::setenv("CODEX_HOME", home.codex_home.c_str(), 1);
  // Both variables are process-wide and set before the state is loaded and the sessions are read.
  daemon::DaemonOptions o;
  o.data_dir = root.path() / "data";
  o.token = "tok";
  o.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4732);
  auto state = daemon::load_daemon_state(o, {}, nullptr);

  // The padded id is trimmed, and the limit of 10 leaves room for all five matching files.
  auto listed = ll_run(daemon::list_workspace_local_codex_sessions(*state, " w1 ", 10));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->workspace_path, home.project.string());
  std::vector<std::string> ids;
  for (const auto& s : listed->sessions) ids.push_back(s.session_id);
  // s3 belongs to the other workspace; s4's bad line is skipped, its file still
  // counts; s1 has a live and an archived file.
  EXPECT_EQ(ids, (std::vector<std::string>{"p1", "s4", "s2", "s1", "s1"}));
  EXPECT_EQ(listed->sessions[0].provider_binding->profile_id, "work");
  // The broken and the oversized lines before it are passed over, so the first message is the
  // short one after them.
  EXPECT_EQ(listed->sessions[2].first_message, "visible");
  EXPECT_EQ(listed->sessions[3].first_message, "first");

  // A limit of 0 is raised to one session rather than giving none or all.
  auto one = ll_run(daemon::list_workspace_local_codex_sessions(*state, "w1", 0));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sessions.size(), 1u);
  EXPECT_EQ(ll_run(daemon::list_workspace_local_codex_sessions(*state, " ", 5)).error(), "workspace_id is required");
  EXPECT_EQ(ll_run(daemon::list_workspace_local_codex_sessions(*state, "nope", 5)).error(), "workspace not found");
}

}  // namespace
}  // namespace velto::e2e
