// Workspace list, the two folder commands, the worktree setup marker, the
// workspace's own Codex command and the agent file commands.

#include "appserver/session.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "files/text_decode.hpp"
#include "json/record.hpp"
#include "platform/beneath.hpp"
#include "workspaces/agent_files.hpp"
#include "workspaces/folders.hpp"
#include "workspaces/lookups.hpp"
#include "workspaces/workspace_list.hpp"

namespace velto::daemon {

namespace {

namespace ws = velto::workspaces;

// run_blocking for results that have no default value. Callers pass a named
// callable: GCC 12 mishandles a lambda temporary with non-trivial captures that
// lives across a co_await (it is destroyed twice).
template <class F>
awaitable<std::invoke_result_t<F>> on_blocking_pool(F f) {
  auto job = [f = std::move(f)]() mutable { return std::optional(f()); };
  auto out = co_await run_blocking(std::move(job));
  co_return std::move(*out);
}

awaitable<MethodResult> list_workspaces(DaemonState& state, const Json&) {
  // Lock order: workspaces, then sessions.
  auto workspaces = co_await state.workspaces.lock();
  auto sessions = co_await state.sessions.lock();
  // Connected while its runtime runs, whatever engine the workspace names:
  // one that ended is replaced by the next call that needs it.
  auto list = ws::build_workspace_list(*workspaces, [&](const std::string& id) -> std::optional<bool> {
    auto it = sessions->find(id);
    if (it == sessions->end()) return std::nullopt;
    return it->second->running();
  });
  sessions.unlock();
  workspaces.unlock();
  co_return record_result(list);
}

awaitable<MethodResult> is_workspace_path_dir(DaemonState&, const Json& params) {
  auto path = required_string_param(params, "path");
  if (!path) co_return err(path.error());
  // A path with a NUL names nothing the system could look up.
  if (platform::contains_nul(*path)) co_return Json(false);
  auto job = [p = std::move(*path)] { return ws::is_workspace_folder(p); };
  bool is_dir = co_await run_blocking(std::move(job));
  co_return Json(is_dir);
}

awaitable<MethodResult> ensure_workspace_path_dir(DaemonState&, const Json& params) {
  auto path = required_path_param(params, "path", ws::workspace_folder_path_invalid_text());
  if (!path) co_return err(path.error());
  auto job = [p = std::move(*path)] { return ws::ensure_workspace_folder(p); };
  auto st = co_await run_blocking(std::move(job));
  co_return from_status(st);
}

// A copy of the workspace's entry, taken under the map's lock.
awaitable<Result<ws::WorkspaceSnapshot>> workspace_snapshot(DaemonState& state, std::string id) {
  co_return co_await ws::get_workspace_snapshot(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                std::move(id));
}

awaitable<MethodResult> worktree_setup_status(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto snapshot = co_await workspace_snapshot(state, std::move(*id));
  if (!snapshot) co_return err(snapshot.error());
  auto job = [entry = std::move(snapshot->entry), data_dir = state.data_dir] {
    return ws::worktree_setup_status_for(entry, data_dir);
  };
  auto status = co_await run_blocking(std::move(job));
  co_return record_result(status);
}

awaitable<MethodResult> worktree_setup_mark_ran(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto snapshot = co_await workspace_snapshot(state, std::move(*id));
  if (!snapshot) co_return err(snapshot.error());
  if (snapshot->entry.kind != ws::WorkspaceKind::Worktree) co_return err(std::string(ws::kNotAWorktreeWorkspace));
  auto job = [data_dir = state.data_dir, id = std::move(snapshot->entry.id)] {
    return ws::write_worktree_setup_marker(data_dir, id);
  };
  auto st = co_await run_blocking(std::move(job));
  co_return from_status(st);
}

// Stores or clears the workspace's own Codex command; a running session keeps
// the command it was started with. The reply carries the stored name.
awaitable<MethodResult> update_workspace_codex_bin(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "id");
  if (!id) co_return err(id.error());
  auto codex_bin = optional_path_param(params, "codex_bin", invalid_param_text("codex_bin"));
  if (!codex_bin) co_return err(codex_bin.error());
  ws::WorkspaceEntry updated;
  {
    // The list is written while the map stays locked, so that an older list
    // never overwrites a newer one. A failed write leaves the map changed.
    auto map = co_await state.workspaces.lock();
    auto it = map->find(*id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    it->second.codex_bin = std::move(*codex_bin);
    updated = it->second;
    auto written = co_await ws::persist_workspace_map(state.workspaces_path, *map);
    if (!written) co_return err(written.error());
  }
  bool connected = false;
  {
    auto sessions = co_await state.sessions.lock();
    auto it = sessions->find(updated.id);
    connected = it != sessions->end() && it->second->running();
  }
  co_return record_result(ws::make_workspace_info(updated, connected));
}

Result<std::string> decode_agent_file_text(std::string_view bytes, std::string_view label) {
  return files::decode_text_file_bytes(bytes, label);
}

awaitable<MethodResult> file_read(DaemonState& state, const Json& params) {
  auto request = json::decode_value<ws::FileReadRequest>(params);
  if (!request) co_return err(request.error());
  auto root = co_await ws::resolve_file_target(request->scope, request->workspace_id, state.workspaces.mutex(),
                                               state.workspaces.unsafe_value());
  if (!root) co_return err(root.error());
  auto job = [root = std::move(*root), scope = request->scope, kind = request->kind] {
    return ws::read_file_target(root, scope, kind, decode_agent_file_text);
  };
  auto response = co_await on_blocking_pool(std::move(job));
  co_return record_result(response);
}

awaitable<MethodResult> file_write(DaemonState& state, const Json& params) {
  auto request = json::decode_value<ws::FileWriteRequest>(params);
  if (!request) co_return err(request.error());
  auto root = co_await ws::resolve_file_target(request->scope, request->workspace_id, state.workspaces.mutex(),
                                               state.workspaces.unsafe_value());
  if (!root) co_return err(root.error());
  auto job = [root = std::move(*root), scope = request->scope, kind = request->kind,
              content = std::move(request->content)] { return ws::write_file_target(root, scope, kind, content); };
  auto st = co_await run_blocking(std::move(job));
  co_return from_status(st);
}

}  // namespace

void register_workspace_methods(MethodTable& table) {
  table.add("list_workspaces", list_workspaces);
  table.add("is_workspace_path_dir", is_workspace_path_dir);
  table.add("ensure_workspace_path_dir", ensure_workspace_path_dir);
  table.add("worktree_setup_status", worktree_setup_status);
  table.add("worktree_setup_mark_ran", worktree_setup_mark_ran);
  table.add("update_workspace_codex_bin", update_workspace_codex_bin);
  table.add("file_read", file_read);
  table.add("file_write", file_write);
}

}  // namespace velto::daemon
