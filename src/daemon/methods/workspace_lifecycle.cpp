// The workspace lifecycle commands: add_workspace, connect_workspace,
// remove_workspace, remove_worktree and update_workspace_settings. Every
// Codex runtime they start, replace or stop goes through the runtime pool.

#include "workspaces/codex_home.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "daemon/commands/claude_terminals.hpp"
#include "daemon/commands/workspace_engines.hpp"
#include "daemon/commands/worktree_commands.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "git/history.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "json/record.hpp"
#include "platform/beneath.hpp"
#include "platform/process.hpp"
#include "storage/file_store.hpp"
#include "workspaces/folders.hpp"
#include "workspaces/lookups.hpp"

#include <filesystem>
#include <functional>
#include <iostream>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;
namespace ws = velto::workspaces;

constexpr std::string_view kNotAFolder = "Workspace path must be a folder.";
constexpr std::string_view kUseRemoveWorktree = "Use remove_worktree for worktree agents.";
constexpr std::string_view kNotAWorktree = "Not a worktree workspace.";
constexpr std::string_view kWorktreeParentNotFound = "worktree parent not found";
constexpr std::string_view kRemoveFolderFailed = "Failed to remove worktree folder: ";
constexpr std::string_view kChildrenFailed =
    "Failed to remove one or more worktrees; parent workspace was not removed.";
constexpr std::string_view kGitFailed = "Git command failed.";
constexpr std::string_view kGitStartFailed = "Failed to run git: ";
constexpr std::string_view kOutsideWorktreesFolder = "refusing to delete a folder outside the daemon's worktrees folder";
// Applies to each git run on its own. Removing a workspace with three worktrees can make four runs
// one after another, three removals and the prune, while the lifecycle lock stays held.
constexpr auto kLifecycleGitLimit = std::chrono::seconds(120);

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool lifecycle_is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// `git <args>` in `dir`: success, or git's trimmed stderr, else stdout, else a fixed text.
awaitable<Status> lifecycle_git(const std::string& dir, std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = fs::path(dir);
  // Git then fails instead of waiting for credentials on a terminal.
  cmd.set_env("GIT_TERMINAL_PROMPT", "0");
  auto out = co_await platform::run_capture(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(kLifecycleGitLimit));
  if (!out) co_return err(std::string(kGitStartFailed) + out.error());
  if (out->success()) co_return Status{};
  // remove_worktree_folder searches this text for one of git's phrases, so changing which text is
  // returned here changes which folders it goes on to delete.
  std::string e(trim_white_space(out->err));
  if (e.empty()) e = std::string(trim_white_space(out->out));
  if (e.empty()) e = std::string(kGitFailed);
  co_return err(e);
}

// Removes one worktree folder W of the repository in R. A folder that git no
// longer knows is deleted only inside the daemon's own worktrees folder.
awaitable<Status> remove_worktree_folder(DaemonState& state, const std::string& repo, const std::string& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. A folder
  // that is already gone is success, which lets a removal be repeated after it stopped halfway;
  // the callers' prune clears what git still records of it.
  if (!fs::exists(fs::symlink_status(folder, ec))) co_return Status{};
  // --force removes the worktree even with modified or untracked files in it, and "--" keeps a
  // folder name that begins with a dash from being read as an option.
  std::vector<std::string> remove_args{"worktree", "remove", "--force", "--", folder};
  Status removed = co_await lifecycle_git(repo, std::move(remove_args));
  if (removed) co_return Status{};
  // Just this one failure leads on to deleting the folder directly. Every other one, such as git
  // not starting, is returned as it is and the folder stays.
  if (removed.error().find("is not a working tree") == std::string::npos) co_return removed;
  if (!fs::exists(fs::symlink_status(folder, ec))) co_return Status{};
  // A recursive delete can take long, so it runs on a blocking worker. The job holds its own
  // copies of both paths.
  auto job = [data_dir = state.data_dir, folder]() -> Status {
    std::error_code e;
    // Links and ".." are resolved in both paths before they are compared, so a link inside the
    // worktrees folder that leads elsewhere is judged by where it leads.
    fs::path owned = fs::weakly_canonical(data_dir / "worktrees", e);
    fs::path target = fs::weakly_canonical(folder, e);
    // The second call resets e, so this test sees a failure of the target alone. A failure for the
    // worktrees folder leaves owned empty, which the next test refuses.
    if (e) return err(std::string(kRemoveFolderFailed) + e.message());
    auto rel = target.lexically_relative(owned);
    // With /d/worktrees as owned, /d/worktrees/p/w gives "p/w" and may be deleted. /d/other gives
    // "../other" and the worktrees folder itself gives ".", and both are refused.
    if (owned.empty() || rel.empty() || rel.native().starts_with("..") || rel == ".")
      return err(std::string(kRemoveFolderFailed) + std::string(kOutsideWorktreesFolder));
    fs::remove_all(target, e);
    if (e) return err(std::string(kRemoveFolderFailed) + e.message());
    return Status{};
  };
  co_return co_await run_blocking(std::move(job));
}

// The caller holds the workspaces lock until this returns: the map is read by reference across the
// wait, and an older list must not be written over a newer one.
awaitable<Status> write_workspace_map_locked(DaemonState& state, const ws::WorkspaceMap& map) {
  co_return co_await ws::persist_workspace_map(state.workspaces_path, map);
}

// ------------------------------------------------------------------ add

awaitable<MethodResult> add_workspace(DaemonState& state, const Json& params) {
  // The runtime is launched before the entry is stored, so a folder whose runtime cannot start is
  // not added. The launch runs without the map lock, which is why duplicates are looked for twice:
  // once to avoid a needless launch, and again under the lock that stores the entry.
  auto path = required_string_param(params, "path");
  if (!path) co_return err(path.error());
  // The system's path calls end at a NUL, so they would look up a shorter path than the one given.
  if (platform::contains_nul(*path)) co_return err(std::string(kNotAFolder));
  std::optional<std::string> codex_bin;
  // A codex_bin that is not a string counts as absent and is not an error.
  if (params.is_object() && params.contains("codex_bin") && params["codex_bin"].is_string())
    codex_bin = params["codex_bin"].get<std::string>();
  if (codex_bin && platform::contains_nul(*codex_bin)) co_return err(invalid_param_text("codex_bin"));
  // The folder is stored absolute and in one spelling, so no other spelling
  // of it adds it again.
  auto stored_path = ws::stored_workspace_path(*path);
  if (!stored_path) co_return err(stored_path.error());
  if (!lifecycle_is_folder(*stored_path)) co_return err(std::string(kNotAFolder));

  const std::string wanted = ws::normalize_path_for_compare(*stored_path);
  // Both sides are normalised for the comparison, and worktree entries do not count as duplicates.
  // The pointer leads into the map, so it holds only while the lock is held and the entry stays;
  // callers copy the entry before they unlock.
  auto find_duplicate = [&](const ws::WorkspaceMap& map) -> const ws::WorkspaceEntry* {
    for (const auto& [id, e] : map)
      if (e.kind == ws::WorkspaceKind::Main && ws::normalize_path_for_compare(e.path) == wanted) return &e;
    return nullptr;
  };
  // Takes the sessions lock, so callers release the map first. The entry is taken by reference and
  // must outlive the wait.
  auto duplicate_reply = [&](const ws::WorkspaceEntry& dup) -> awaitable<MethodResult> {
    bool connected = false;
    {
      // Connected while its app-server runs, as list_workspaces says.
      auto sessions = co_await state.sessions.lock();
      auto it = sessions->find(dup.id);
      connected = it != sessions->end() && it->second->running();
    }
    co_return record_result(ws::make_workspace_info(dup, connected));
  };
  {
    auto map = co_await state.workspaces.lock();
    if (const auto* dup = find_duplicate(*map)) {
      ws::WorkspaceEntry copy = *dup;
      map.unlock();
      co_return co_await duplicate_reply(copy);
    }
  }

  ws::WorkspaceEntry entry;
  entry.id = storage::fresh_uuid();
  // For /home/a/app this is "app". The root folder has an empty filename and gets "Workspace", as
  // does a name that is not valid UTF-8 and could not go into a JSON reply.
  std::string last = fs::path(*stored_path).filename().string();
  if (last.empty() || !is_valid_utf8(last)) last = "Workspace";
  entry.name = ws::default_workspace_display_name(last, *stored_path);
  entry.path = *stored_path;
  entry.codex_bin = codex_bin;
  entry.kind = ws::WorkspaceKind::Main;

  auto settings = co_await state.app_settings.snapshot();
  auto launched = co_await launch_workspace_session(state, entry, std::nullopt, std::move(settings));
  if (!launched) co_return err(launched.error());
  auto session = std::move(*launched);

  {
    auto map = co_await state.workspaces.lock();
    // Two adds of one folder: the later one gives up its runtime and answers
    // the workspace that the first one stored.
    if (const auto* dup = find_duplicate(*map)) {
      // Copied before the unlock, because dup points into the map. The lock is then released so
      // that stopping the spare runtime does not hold up other users of the map.
      ws::WorkspaceEntry copy = *dup;
      map.unlock();
      (void)co_await stop_workspace_session(session, nullptr, std::nullopt);
      co_return co_await duplicate_reply(copy);
    }
    (*map)[entry.id] = entry;
    // The job gets a copy of all entries and writes on a blocking worker, while this coroutine
    // keeps the map locked until the result is back in it.
    auto all = ws::workspace_entries(*map);
    auto job = [p = state.workspaces_path, all = std::move(all)] { return ws::upsert_workspaces(p, all); };
    auto merged = co_await run_blocking(std::move(job));
    if (!merged) {
      map.unlock();
      // A runtime nobody will reach is not left running.
      (void)co_await stop_workspace_session(session, nullptr, std::nullopt);
      co_return err(merged.error());
    }
    // The merged list replaces the whole map, so the map ends up with exactly the entries the
    // merge returned. std::move is only a cast here: e.id is read as the key before the assignment
    // empties e.
    map->clear();
    for (auto& e : *merged) (*map)[e.id] = std::move(e);
  }
  // The session is registered after the entry is stored, so the early exits above only have to
  // stop the runtime and have no session to take back.
  Status registered = co_await replace_workspace_session(state, entry.id, session, "workspace-add",
                                                         ShutdownSource::internal_replacement, state.runtime_pool);
  if (!registered) co_return err(registered.error());
  co_return record_result(ws::make_workspace_info(entry, true));
}

// ------------------------------------------------------------------ connect

awaitable<MethodResult> connect_workspace(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "id");
  if (!id) co_return err(id.error());
  std::optional<std::string> source;
  // A recoverySource that is not a string counts as absent, and the connect goes on without it.
  if (params.is_object() && params.contains("recoverySource") && params["recoverySource"].is_string())
    source = params["recoverySource"].get<std::string>();
  Status connected = co_await connect_workspace_session(state, *id, source, false);
  if (!connected) co_return err(connected.error());
  co_return Json(nullptr);
}

// ------------------------------------------------------------------ remove

awaitable<Status> remove_workspace_body(DaemonState& state, const std::string& id) {
  // Works on copies taken under the map lock, so the lock is free during the slow git and shutdown
  // work. A child that fails does not stop the others. If the second of three fails, the first and
  // third are dropped and the list is written, the parent stays, and the reply names the second; a
  // repeated call then finds just that one left.
  ws::WorkspaceEntry main;
  std::vector<ws::WorkspaceEntry> children;
  // Its worktrees' adds and renames wait, and the removal finds them as the
  // last of them left them.
  const WorktreeTurn turn = co_await take_worktree_turn(id);
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    // A worktree is removed by running git in its parent's repository, which remove_worktree_body
    // looks up.
    if (it->second.kind == ws::WorkspaceKind::Worktree) co_return err(std::string(kUseRemoveWorktree));
    main = it->second;
    // An entry without a parent has an empty parent_id, which never equals an id.
    for (const auto& [cid, e] : *map)
      if (e.parent_id == id) children.push_back(e);
  }
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::string>> failures;
  for (const auto& child : children) {
    // Its engine children stop before its folder goes.
    co_await end_workspace_engine_sessions(state, child.id);
    Status removed = co_await remove_worktree_folder(state, main.path, child.path);
    // The failed child keeps its entry and its runtime session, since both go only after its
    // folder has.
    if (!removed) {
      failures.emplace_back(child.id, removed.error());
      continue;
    }
    co_await close_workspace_session(state, child.id, state.runtime_pool, std::nullopt);
    git::forget_history_repositories_under(child.path);
    drop.push_back(child.id);
  }
  // Clears git's records of worktrees whose folders are gone, including those deleted without git.
  // The result is ignored: the folders are already removed, and a leftover record is no reason to
  // keep the entries.
  std::vector<std::string> prune_args{"worktree", "prune", "--expire", "now"};
  (void)co_await lifecycle_git(main.path, std::move(prune_args));
  // While a child remains, the parent must too: removing that child later needs the parent's path
  // to run git in.
  if (failures.empty()) {
    co_await end_workspace_engine_sessions(state, id);
    co_await close_workspace_session(state, id, state.runtime_pool, std::nullopt);
    git::forget_history_repositories_under(main.path);
    drop.push_back(id);
  }
  {
    // This also runs after failures, so that the children that did go are gone from the stored
    // list as well. A write error is answered in place of the list of failures.
    auto map = co_await state.workspaces.lock();
    for (const auto& d : drop) map->erase(d);
    Status written = co_await write_workspace_map_locked(state, *map);
    if (!written) co_return written;
  }
  if (!failures.empty()) {
    std::string text(kChildrenFailed);
    for (const auto& [cid, e] : failures) text += "\n- " + cid + ": " + e;
    co_return err(text);
  }
  co_return Status{};
}

awaitable<Status> remove_worktree_body(DaemonState& state, const std::string& id) {
  // Looks the worktree up twice. The first look only finds the parent whose turn to take; the
  // second reads the entries again, because they may have changed or gone during the wait.
  ws::WorkspaceEntry tree, parent;
  // The parent's other worktree changes (a rename of this one included) run
  // before or after it: the removal reads the worktree as the last left it.
  WorktreeTurn turn;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(id);
    // With an unknown id or no parent, no turn is taken and the second look answers the error.
    if (it != map->end() && it->second.parent_id) {
      // Copied before the unlock, after which the iterator may no longer be valid.
      std::string parent_id = *it->second.parent_id;
      map.unlock();
      turn = co_await take_worktree_turn(std::move(parent_id));
    }
  }
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    if (it->second.kind != ws::WorkspaceKind::Worktree) co_return err(std::string(kNotAWorktree));
    if (!it->second.parent_id) co_return err(std::string(kWorktreeParentNotFound));
    auto p = map->find(*it->second.parent_id);
    // Without the parent's entry there is no repository to run git in, so the removal is refused
    // before anything is stopped or deleted.
    if (p == map->end()) co_return err(std::string(kWorktreeParentNotFound));
    tree = it->second;
    parent = p->second;
  }
  // Its engine children stop before its folder goes.
  co_await end_workspace_engine_sessions(state, id);
  Status removed = co_await remove_worktree_folder(state, parent.path, tree.path);
  // The entry and the runtime session are still in place here, so the call can be repeated.
  if (!removed) co_return removed;
  std::vector<std::string> prune_args{"worktree", "prune", "--expire", "now"};
  (void)co_await lifecycle_git(parent.path, std::move(prune_args));
  co_await close_workspace_session(state, id, state.runtime_pool, std::nullopt);
  git::forget_history_repositories_under(tree.path);
  // The lock is held from the erase until the write has ended, so no other change to the map comes
  // between them.
  auto map = co_await state.workspaces.lock();
  map->erase(id);
  co_return co_await write_workspace_map_locked(state, *map);
}

// Ends the Claude terminals of each workspace in `ids` with reason
// "workspace_removed", on a blocking worker.
awaitable<Status> end_removed_workspace_terminals(const RequestContext& ctx, std::vector<std::string> ids) {
  if (!ctx.terminals) co_return Status{};
  std::function<Status()> job = [terminals = ctx.terminals, ids = std::move(ids)]() -> Status {
    for (const auto& id : ids) terminals->drop_workspace_terminals(id);
    return Status{};
  };
  co_return co_await run_blocking(std::move(job));
}

// Both removals run inside the write side of the lifecycle lock, with the
// Claude terminals of every workspace they cover ended before and after.
template <class Body>
awaitable<MethodResult> run_removal(DaemonState& state, const Json& params, const RequestContext& ctx,
                                    bool with_worktrees, Body body) {
  // Locks are taken in one order: the lifecycle lock here, then in the body the worktree turn,
  // then the map. The map lock taken below is released before the body starts, since the body
  // locks it again.
  auto id = required_string_param(params, "id");
  if (!id) co_return err(id.error());
  auto guard = co_await state.workspace_lifecycle_lock.write();
  // The ids are gathered before the body runs, because it erases the entries that tell which
  // worktrees belong to the workspace.
  std::vector<std::string> covered{*id};
  if (with_worktrees) {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(*id);
    if (it != map->end() && it->second.kind != ws::WorkspaceKind::Worktree)
      for (const auto& [cid, e] : *map)
        if (e.parent_id == *id) covered.push_back(cid);
  }
  Status before = co_await end_removed_workspace_terminals(ctx, covered);
  if (!before) co_return err(before.error());
  Status done = co_await body(state, *id);
  if (!done) co_return err(done.error());
  // Catches terminals opened while the body was running. It is not reached when the body fails.
  Status after = co_await end_removed_workspace_terminals(ctx, std::move(covered));
  if (!after) co_return err(after.error());
  co_return Json(nullptr);
}

// Passes true because the body removes the worktrees too, so their terminals have to end with the
// workspace's own.
awaitable<MethodResult> remove_workspace(DaemonState& state, const Json& params, const RequestContext& ctx) {
  co_return co_await run_removal(state, params, ctx, true, remove_workspace_body);
}

// Passes false because remove_worktree_body erases no entry but the one named.
awaitable<MethodResult> remove_worktree(DaemonState& state, const Json& params, const RequestContext& ctx) {
  co_return co_await run_removal(state, params, ctx, false, remove_worktree_body);
}

// ------------------------------------------------------------------ settings

// Stores the settings of one workspace (visibleThreadRootCount brought into
// 1..200) and answers a copy of the updated entry.
Result<ws::WorkspaceEntry> workspace_entry_snapshot(ws::WorkspaceMap& map, const std::string& id,
                                                    ws::WorkspaceSettings settings) {
  // 0 becomes 1 and 350 becomes 200, while a count that is not set stays unset.
  if (auto& n = settings.visible_thread_root_count) {
    if (*n == 0) n = 1;
    if (*n > 200) n = 200;
  }
  auto it = map.find(id);
  if (it == map.end()) return err(std::string(ws::kWorkspaceNotFound));
  // Replaces the settings as a whole, so nothing of the old ones is merged in. Only the map in
  // memory changes; writing it to disk is left to the caller.
  it->second.settings = std::move(settings);
  return it->second;
}

// Compares the paths part by part, so /a//b equals /a/b. Two unset homes are equal, and a set one
// never equals an unset one.
bool same_home(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return std::equal(a->begin(), a->end(), b->begin(), b->end());
}

// Puts the settings into the map first, then restarts the runtimes they affect, and writes the
// list to disk last. The map lock is free during the restarts, so the work in between uses copies
// of the entries.
awaitable<MethodResult> update_workspace_settings(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "id");
  if (!id) co_return err(id.error());
  Json raw = params.is_object() && params.contains("settings") ? params["settings"] : Json(nullptr);
  auto decoded = json::decode_value<ws::WorkspaceSettings>(raw);
  if (!decoded) co_return err(decoded.error());
  ws::WorkspaceSettings settings = std::move(*decoded);
  // A script of nothing but white space is stored as no script.
  if (settings.worktree_setup_script && trim_white_space(*settings.worktree_setup_script).empty())
    settings.worktree_setup_script.reset();

  ws::WorkspaceEntry previous, updated;
  std::optional<ws::WorkspaceEntry> parent;
  std::vector<ws::WorkspaceEntry> children;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(*id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    // Kept for two uses: to tell which settings changed, and to put the entry back if the new
    // runtime does not start.
    previous = it->second;
    auto snap = workspace_entry_snapshot(*map, *id, std::move(settings));
    if (!snap) co_return err(snap.error());
    updated = std::move(*snap);
    if (updated.parent_id) {
      if (auto p = map->find(*updated.parent_id); p != map->end()) parent = p->second;
    }
    for (const auto& [cid, e] : *map)
      if (e.parent_id == *id) children.push_back(e);
  }
  // Of the settings, only the home and the arguments lead to a restart; any other change leaves
  // the runtimes running.
  const bool home_changed = previous.settings.codex_home != updated.settings.codex_home;
  const bool args_changed = previous.settings.codex_args != updated.settings.codex_args;
  const bool script_changed = previous.settings.worktree_setup_script != updated.settings.worktree_setup_script;
  bool connected = false;
  {
    auto sessions = co_await state.sessions.lock();
    connected = sessions->contains(*id);
  }
  auto pool = state.runtime_pool;
  if (connected && (home_changed || args_changed)) {
    auto app = co_await state.app_settings.snapshot();
    // The new runtime is started before the old one is replaced, so a failed launch leaves the old
    // one in place.
    auto launched = co_await launch_workspace_session(state, updated, parent, std::move(app));
    if (!launched) {
      // This call has written nothing to disk yet, so restoring the entry in memory is enough.
      auto map = co_await state.workspaces.lock();
      (*map)[previous.id] = previous;
      co_return err(launched.error());
    }
    Status replaced = co_await replace_workspace_session(state, *id, std::move(*launched), "workspace-settings",
                                                         ShutdownSource::settings_restart, pool);
    if (!replaced) co_return err(replaced.error());
  }
  if (home_changed || args_changed) {
    auto app = co_await state.app_settings.snapshot();
    for (const auto& child : children) {
      {
        // A worktree without a session has no runtime to restart. The lock ends with this block,
        // before the launch below.
        auto sessions = co_await state.sessions.lock();
        if (!sessions->contains(child.id)) continue;
      }
      // Home and arguments are worked out for the child twice, under the parent's old and new
      // settings. If both come out the same, the change does not reach this child and its runtime
      // keeps running.
      auto old_home = codex::resolve_codex_home_for_workspace(child, &previous);
      auto new_home = codex::resolve_codex_home_for_workspace(child, &updated);
      auto old_args = effective_codex_args(child, &previous, app);
      auto new_args = effective_codex_args(child, &updated, app);
      if (same_home(old_home, new_home) && old_args == new_args) continue;
      auto launched = co_await launch_workspace_session(state, child, updated, app);
      // A worktree that fails to start is logged and keeps its old session; the remaining ones
      // still get their turn.
      if (!launched) {
        std::cerr << "update_workspace_settings: respawn failed for worktree " << child.id
                  << " after parent override change: " << launched.error() << std::endl;
        continue;
      }
      Status replaced = co_await replace_workspace_session(state, child.id, std::move(*launched),
                                                           "workspace-settings-child", ShutdownSource::settings_restart,
                                                           pool);
      if (!replaced) co_return err(replaced.error());
    }
  }
  {
    auto map = co_await state.workspaces.lock();
    // Worktrees carry their own copy of the script, so a change on the main workspace is copied
    // down to them. Each is looked up again by id, since one may have been removed while the map
    // was unlocked.
    if (script_changed && updated.kind == ws::WorkspaceKind::Main) {
      for (const auto& child : children) {
        if (auto c = map->find(child.id); c != map->end())
          c->second.settings.worktree_setup_script = updated.settings.worktree_setup_script;
      }
    }
    Status written = co_await write_workspace_map_locked(state, *map);
    if (!written) co_return err(written.error());
  }
  co_return record_result(ws::make_workspace_info(updated, connected));
}

}  // namespace

void register_workspace_lifecycle_methods(MethodTable& table) {
  table.add("add_workspace", add_workspace);
  table.add("connect_workspace", connect_workspace);
  // The two removals are added with the request context because they need its terminals.
  table.add_with_context("remove_workspace", remove_workspace);
  table.add_with_context("remove_worktree", remove_worktree);
  table.add("update_workspace_settings", update_workspace_settings);
}

}  // namespace velto::daemon
