/*
 * Finds one workspace in the map by id and returns a copy of its path, or of its entry and its
 * parent's, or else a fixed error text. The plain forms share one private find and differ in what
 * they copy and which text a miss gives. Each awaitable form takes the lock, then runs its plain
 * form.
 */
#include "workspaces/lookups.hpp"

namespace velto::workspaces {

namespace {

// Points at the map's own entry, so use it only while the lock is held; null means no such id.
const WorkspaceEntry* find_entry(const WorkspaceMap& map, std::string_view id) {
  auto it = map.find(std::string(id));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::string> find_workspace_path(const WorkspaceMap& map, std::string_view id) {
  if (const auto* e = find_entry(map, id)) return e->path;
  return err(std::string(kWorkspaceNotFound));
}

Result<WorkspaceSnapshot> find_workspace_snapshot(const WorkspaceMap& map, std::string_view id) {
  const auto* e = find_entry(map, id);
  if (!e) return err(std::string(kWorkspaceNotFound));
  WorkspaceSnapshot snap{*e, std::nullopt};
  if (e->parent_id) {
    if (const auto* p = find_entry(map, *e->parent_id)) snap.parent = *p;
  }
  return snap;
}

Result<std::string> find_workspace_path_naming_id(const WorkspaceMap& map, std::string_view id) {
  if (const auto* e = find_entry(map, id)) return e->path;
  return err(std::string(kWorkspaceNotFoundPrefix) + std::string(id));
}

Result<std::string> find_engine_workspace_path(const WorkspaceMap& map, std::string_view id) {
  if (const auto* e = find_entry(map, id)) return e->path;
  return err(std::string(kEngineWorkspaceNotFound));
}

// `id` is held by value because the coroutine may wait at the lock; `lock` and `map` are
// references and must outlive it.
awaitable<Result<std::string>> workspace_path_for_id(AsyncMutex& lock, const WorkspaceMap& map, std::string id) {
  auto guard = co_await lock.lock();
  // The copy is made before `guard` is destroyed.
  co_return find_workspace_path(map, id);
}

awaitable<Result<WorkspaceSnapshot>> get_workspace_snapshot(AsyncMutex& lock, const WorkspaceMap& map,
                                                            std::string id) {
  auto guard = co_await lock.lock();
  co_return find_workspace_snapshot(map, id);
}

awaitable<Result<std::string>> workspace_path_naming_id(AsyncMutex& lock, const WorkspaceMap& map, std::string id) {
  auto guard = co_await lock.lock();
  co_return find_workspace_path_naming_id(map, id);
}

awaitable<Result<std::string>> resolve_engine_workspace(AsyncMutex& lock, const WorkspaceMap& map, std::string id) {
  auto guard = co_await lock.lock();
  co_return find_engine_workspace_path(map, id);
}

}  // namespace velto::workspaces
