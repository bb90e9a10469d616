// The session commands in process: an archive request whose catalog listing
// ran before a delete cleaned one of its sessions leaves no mark for it.

#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"
#include "catalog/session_store.hpp"
#include "daemon/commands/session_catalog_store.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace velto;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Builds a listing row by hand: "s" gives the session id "claude:s" and the canonical id "s", both
// owned by `w1`.
catalog::WorkspaceSessionCatalogEntry race_entry(const std::string& id) {
  catalog::WorkspaceSessionCatalogEntry e;
  e.session_id = "claude:" + id;
  e.canonical_session_id = id;
  e.workspace_id = "w1";
  e.workspace_label = "one";
  e.engine = "claude";
  e.title = id;
  e.updated_at = 1;
  catalog::mark_entry_on_disk(e);
  return e;
}

// The ids are taken by value and live in the coroutine's frame, while `out` and `done` point to
// the caller's variables and must outlive it. `done` is set last, so a caller that sees it finds
// the result filled in.
awaitable<void> archive_into(daemon::DaemonState& state, std::vector<std::string> ids, Result<Json>* out,
                             bool* done) {
  *out = co_await daemon::archive_workspace_sessions(state, "w1", std::move(ids));
  *done = true;
}

// The delete runs inside the replaced lister, which fixes the order of the two operations without
// a second thread or any timing.
TEST(CatalogStoreRace, AnArchiveListedBeforeADeleteLeavesNoMark) {
  velto::testing::TempDir dir{"velto-catalog-race"};
  fs::create_directories(dir.path() / "ws");
  workspaces::WorkspaceEntry w;
  w.id = "w1";
  w.name = "one";
  w.path = (dir.path() / "ws").string();
  ASSERT_TRUE(workspaces::write_workspaces(dir.path() / "data" / "workspaces.json", {w}));
  daemon::DaemonOptions options;
  options.data_dir = dir.path() / "data";
  auto state = daemon::load_daemon_state(options, daemon::EventSender(daemon::EventBroadcast::create()), nullptr);
  boost::asio::io_context io;

  // The lister captures this by reference, so it has to live until the previous lister is back.
  const std::vector<catalog::WorkspaceSessionCatalogEntry> entries{race_entry("s"), race_entry("t")};
  // The delete of s finishes while the archive request lists the catalog:
  // the listing still shows s, its cleanup is already done.
  daemon::OwnerCatalogLister lister =
      [&entries](daemon::DaemonState& st,
                 const std::string&) -> awaitable<Result<std::vector<catalog::WorkspaceSessionCatalogEntry>>> {
    workspaces::WorkspaceMap map;
    {
      // The map is copied inside this scope so that the lock is released before the store is
      // written.
      auto held = co_await st.workspaces.lock();
      map = *held;
    }
    auto s = catalog::resolve_session_owner_workspace(entries, map, "claude:s");
    if (!s) co_return err(std::string("no owner for claude:s"));
    if (auto cleaned = catalog::forget_deleted_sessions_in_store(st.workspaces_path, "w1", {*s}); !cleaned)
      co_return std::move(cleaned).take_error();
    // Returns the rows as they were before the cleanup, with s still among them: the stale listing
    // the archive must see through.
    co_return entries;
  };
  // The lister is shared by the process. The old one is put back right after the loop, ahead of
  // the first ASSERT that could leave the test early.
  auto previous = daemon::set_owner_catalog_lister(std::move(lister));

  // Starts as an error, so a request that never ran cannot pass for a success.
  Result<Json> reply = err(std::string("not run"));
  bool done = false;
  std::vector<std::string> ids{"claude:s", "claude:t"};
  boost::asio::co_spawn(io, archive_into(*state, std::move(ids), &reply, &done), boost::asio::detached);
  auto guard = boost::asio::make_work_guard(io);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(20ms);
  daemon::set_owner_catalog_lister(std::move(previous));
  ASSERT_TRUE(done);
  ASSERT_TRUE(reply) << reply.error();

  const Json& results = (*reply)["results"];
  // One result per id, in the order asked: s is refused while t still goes through.
  ASSERT_EQ(results.size(), 2u) << reply->dump();
  EXPECT_EQ(results[0]["sessionId"], "claude:s");
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["code"], "OWNER_WORKSPACE_UNRESOLVED") << reply->dump();
  EXPECT_EQ(results[1]["sessionId"], "claude:t");
  EXPECT_EQ(results[1]["ok"], true) << reply->dump();
  auto metadata = catalog::load_catalog_metadata_for_workspace(state->workspaces_path, "w1");
  ASSERT_TRUE(metadata) << metadata.error();
  // One mark in total, and the next line finds it under t's key, so none is left for s. Marks are
  // filed under the stable key from the reply, not under the session id.
  ASSERT_EQ(metadata->archived_at_by_session_id.size(), 1u);
  EXPECT_EQ(metadata->archived_at_by_session_id.count(results[1]["stableSessionKey"].get<std::string>()), 1u);
}

}  // namespace
