// Lookups by id and the workspace list that clients receive.
#include "workspaces/lookups.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "workspaces/workspace_list.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace velto::workspaces {
namespace {

WorkspaceEntry lookup_entry(std::string id, std::string name, std::optional<std::string> parent = std::nullopt) {
  WorkspaceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  // Uses e.id because the parameter id has already been moved from.
  e.path = "/w/" + e.id;
  e.parent_id = std::move(parent);
  // An entry with a parent becomes a worktree, whether or not that parent exists in the map.
  if (e.parent_id) e.kind = WorkspaceKind::Worktree;
  return e;
}

// A main workspace, a worktree of it, and "orphan", whose parent "gone" is deliberately not in the
// map.
WorkspaceMap sample_map() {
  WorkspaceMap m;
  for (auto e : {lookup_entry("main", "Main"), lookup_entry("wt", "Tree", "main"), lookup_entry("orphan", "Orphan", "gone")})
    m.emplace(e.id, e);
  return m;
}

template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  // The optional lets the result be filled in from inside the coroutine, so T needs no default
  // constructor.
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  // After running out of work the context stays stopped. Without restart, the next call with the
  // same io would return at once and leave out empty.
  io.restart();
  // Requires that op finished during run; if it threw, the detached spawn drops the exception and
  // out has no value.
  return std::move(*out);
}

TEST(WorkspaceLookups, TextsDifferByCaller) {
  auto map = sample_map();
  // Ids are matched byte for byte: other case, spaces at either end and an empty text all count as
  // unknown.
  const char* unknown[] = {"MAIN", " main", "main ", "", "nope"};
  for (const char* id : unknown) {
    auto a = find_workspace_path(map, id);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "workspace not found");
    auto b = find_workspace_snapshot(map, id);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), "workspace not found");
    auto c = find_workspace_path_naming_id(map, id);
    ASSERT_FALSE(c.ok());
    // The id is repeated exactly as given, so " main" produces two spaces after the colon.
    EXPECT_EQ(c.error(), std::string("Workspace not found: ") + id);
    auto d = find_engine_workspace_path(map, id);
    ASSERT_FALSE(d.ok());
    // Differs from the first two lookups only in its capital W, so the texts cannot be merged
    // without changing what callers receive.
    EXPECT_EQ(d.error(), "Workspace not found");
  }
  EXPECT_EQ(*find_workspace_path(map, "wt"), "/w/wt");
  EXPECT_EQ(*find_workspace_path_naming_id(map, "wt"), "/w/wt");
  EXPECT_EQ(*find_engine_workspace_path(map, "wt"), "/w/wt");
}

TEST(WorkspaceLookups, SnapshotsCarryTheParentWhenItExists) {
  auto map = sample_map();
  auto wt = find_workspace_snapshot(map, "wt");
  ASSERT_TRUE(wt.ok());
  EXPECT_EQ(wt->entry.id, "wt");
  ASSERT_TRUE(wt->parent);
  EXPECT_EQ(wt->parent->id, "main");

  auto orphan = find_workspace_snapshot(map, "orphan");
  ASSERT_TRUE(orphan.ok());
  // A parent that is not in the map is no error: the snapshot succeeds without one, just as for a
  // main workspace.
  EXPECT_FALSE(orphan->parent);
  auto main = find_workspace_snapshot(map, "main");
  ASSERT_TRUE(main.ok());
  EXPECT_FALSE(main->parent);

  // Copies do not follow later changes of the map.
  map["main"].path = "/moved";
  // The path in the map is "/moved" by now. A snapshot holding a reference would show that instead
  // of the old path.
  EXPECT_EQ(wt->parent->path, "/w/main");
}

TEST(WorkspaceLookups, AwaitableFormsTakeTheLock) {
  asio::io_context io;
  AsyncMutex lock;
  auto map = sample_map();
  EXPECT_EQ(*run(io, workspace_path_for_id(lock, map, "main")), "/w/main");
  EXPECT_EQ(run(io, workspace_path_for_id(lock, map, "x")).error(), "workspace not found");
  EXPECT_EQ(run(io, get_workspace_snapshot(lock, map, "wt"))->parent->id, "main");
  EXPECT_EQ(run(io, workspace_path_naming_id(lock, map, "x")).error(), "Workspace not found: x");
  EXPECT_EQ(run(io, resolve_engine_workspace(lock, map, "x")).error(), "Workspace not found");
  // Some of the lookups above failed, so this also shows that the error path releases the lock.
  EXPECT_FALSE(lock.locked());

  // A held lock makes the lookup wait until it is released.
  std::optional<Result<std::string>> result;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The guard lives until this coroutine ends, so the lock stays held across the wait below.
        auto guard = co_await lock.lock();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> awaitable<void> { result.emplace(co_await workspace_path_for_id(lock, map, "main")); },
            asio::detached);
        // Waiting on the timer gives control back to io, so the inner lookup can run up to the
        // lock. Without a suspension here, the check below would prove nothing about waiting.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_FALSE(result.has_value());
      },
      asio::detached);
  // Returns after both coroutines are done: the outer one ends and frees the lock, then the inner
  // lookup gets it and stores its result.
  io.run();
  ASSERT_TRUE(result.has_value());
  // The first star opens the optional and the second the Result inside it.
  EXPECT_EQ(**result, "/w/main");
}

WorkspaceEntry listed(std::string id, std::string name, std::optional<uint32_t> sort,
                      std::optional<std::string> engine = std::nullopt, std::string path = "") {
  WorkspaceEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  // Most entries get a path made from their id; an explicit path is for the case where the folder
  // name matters.
  e.path = path.empty() ? "/w/" + e.id : path;
  e.settings.sort_order = sort;
  e.settings.engine_type = std::move(engine);
  return e;
}

TEST(WorkspaceList, OrderConnectionAndDisplayName) {
  WorkspaceMap map;
  for (auto e : {listed("n2", "b", std::nullopt), listed("n1", "b", std::nullopt), listed("two", "z", 2),
                 listed("one", "y", 1), listed("max", "a", 4294967295u), listed("pre", "ab", std::nullopt),
                 listed("cx", "codex ws", 3, "CoDeX"), listed("cx2", "codex other", 3, "codex"),
                 listed("cl", "claude ws", 5, "claude"), listed("cxs", "codex-ish", 6, "codex "),
                 listed("prod", "PRAVELIN", 7), listed("folder", "mine", 8, std::nullopt, "/home/u/Velto"),
                 listed("cxe", "codex ended", 9, "codex"), listed("oe", "other ended", 9)})
    map.emplace(e.id, e);
  // A running app-server for cx2; one that ended for cxe and oe.
  auto list = build_workspace_list(map, [](const std::string& id) -> std::optional<bool> {
    // The callback has three answers: true for a running app-server, false for one that ended, and
    // nullopt when there is no session.
    if (id == "cx2") return true;
    if (id == "cxe" || id == "oe") return false;
    return std::nullopt;
  });

  std::vector<std::string> order;
  for (const auto& w : list) order.push_back(w.id);
  // Sorted by sort order, then name, then id. cx2 comes before cx because both have 3 and "codex
  // other" precedes "codex ws"; n1 comes before n2 because only their ids differ. Entries without
  // a sort order follow even "max" with 4294967295.
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "cx2", "cx", "cl", "cxs", "prod", "folder", "cxe", "oe",
                                             "max", "pre", "n1", "n2"}));
  // Returns a copy. An unknown id gives a default WorkspaceInfo, so a lookup never reads past the
  // list.
  auto find = [&](const std::string& id) {
    for (const auto& w : list)
      if (w.id == id) return w;
    return WorkspaceInfo{};
  };
  EXPECT_FALSE(find("cx").connected);   // Codex, no session
  EXPECT_TRUE(find("cx2").connected);   // Codex with a session
  EXPECT_TRUE(find("cl").connected);    // other engines count as connected
  EXPECT_TRUE(find("cxs").connected);   // "codex " is six bytes: not the Codex engine
  EXPECT_TRUE(find("one").connected);   // no engine at all
  EXPECT_FALSE(find("cxe").connected);  // its app-server ended
  EXPECT_FALSE(find("oe").connected);   // the same without an engine named (the active one runs it)
  EXPECT_EQ(find("prod").name, "velto");
  // The stored name is "mine"; the display name comes from the last folder of the path,
  // "/home/u/Velto".
  EXPECT_EQ(find("folder").name, "velto");
  EXPECT_EQ(map.at("prod").name, "PRAVELIN");  // the stored entry keeps its name
  EXPECT_TRUE(build_workspace_list({}, [](const std::string&) { return std::optional<bool>(); }).empty());
}

}  // namespace
}  // namespace velto::workspaces
