#include "daemon/commands/worktree_commands.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/workspace_folders.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "engine/engine_manager.hpp"
#include "gemini/project_move.hpp"
#include "local_codex/rollout_move.hpp"
#include "local_codex/session_roots.hpp"
#include "git/git_runner.hpp"
#include "git/guarded_read.hpp"
#include "git/write_args.hpp"
#include "opencode/session_move.hpp"
#include "platform/paths.hpp"
#include "storage/file_store.hpp"
#include "workspaces/folders.hpp"
#include "workspaces/lookups.hpp"
#include "workspaces/worktree_git.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <system_error>

namespace velto::daemon {

namespace {

namespace ws = velto::workspaces;
namespace fs = std::filesystem;

// A parent id names a folder under the worktree root: it must be one plain
// path component.
bool is_plain_folder_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

struct WorktreeFolderChoice {
  std::optional<std::string> error;
  fs::path folder;
};

// Creates the parent's base folder and picks the new worktree's folder.
WorktreeFolderChoice choose_new_worktree_folder(const fs::path& base, const std::string& branch) {
  WorktreeFolderChoice out;
  std::error_code ec;
  fs::create_directories(base, ec);
  if (auto st = ws::worktree_directory_error(ec); !st) {
    out.error = st.error();
    return out;
  }
  fs::path candidate = base / ws::worktree_folder_name(branch);
  std::error_code probe;
  if (fs::symlink_status(candidate, probe).type() != fs::file_type::not_found && !probe) {
    out.error = validation_error(std::string(kWorktreePathConflict) + candidate.string());
    return out;
  }
  auto allocated = ws::allocate_worktree_path(base, ws::worktree_folder_name(branch));
  if (!allocated) {
    out.error = allocated.error();
    return out;
  }
  if (*allocated != candidate) {
    out.error = validation_error(std::string(kWorktreePathConflict) + candidate.string());
    return out;
  }
  out.folder = *allocated;
  return out;
}

WorktreeFolderChoice choose_renamed_worktree_folder(const fs::path& base, const std::string& branch,
                                                    const fs::path& current) {
  WorktreeFolderChoice out;
  std::error_code ec;
  fs::create_directories(base, ec);
  if (auto st = ws::worktree_directory_error(ec); !st) {
    out.error = st.error();
    return out;
  }
  auto allocated = ws::allocate_renamed_worktree_path(base, ws::worktree_folder_name(branch), current);
  if (!allocated) {
    out.error = allocated.error();
    return out;
  }
  out.folder = *allocated;
  return out;
}

// Starts the Codex app-server of a new worktree workspace through the runtime
// pool and registers it.
awaitable<Status> connect_worktree_workspace(DaemonState& state, const ws::WorkspaceEntry& entry) {
  co_return co_await connect_workspace_core(state, entry.id, std::string("worktree-add"));
}

// A connected worktree's runtime follows its folder: once the former one has
// stopped, one is started for the moved folder. A failed start does not undo
// the rename; it is only reported on standard error.
awaitable<void> reconnect_renamed_worktree(DaemonState& state, const std::string& id) {
  Status started = co_await connect_workspace_core(state, id, std::string("worktree-rename"));
  if (!started) std::cerr << "rename_worktree: respawn failed for " << id << " after rename: " << started.error() << "\n";
}

// When the folder came to be (its birth time, which a move keeps), when the
// file system tells it.
std::optional<std::chrono::system_clock::time_point> folder_birth_time(const std::string& folder) {
  struct statx sx {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec <= 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(sx.stx_btime.tv_sec));
}

// The Codex threads begun in the worktree follow its folder: their rollouts
// name the new folder (Codex lists a folder's threads by it), in every Codex
// home the daemon reads. Only what can belong to the worktree is read: no
// rollout of a thread begun before its folder was made. A failure does not
// undo the rename; it is reported on standard error.
awaitable<void> move_codex_rollouts(DaemonState& state, std::string before, std::string after) {
  std::vector<fs::path> roots;
  {
    auto map = co_await state.workspaces.lock();
    roots = local_codex::collect_codex_session_root_paths(*map, std::nullopt);
  }
  auto job = [before, after, roots = std::move(roots)] {
    auto move = claude_history::resolve_folder_move(before, after);
    if (!move) return std::optional<std::string>(move.error());
    local_codex::RolloutMoveScope scope;
    scope.begun_after = folder_birth_time(after);
    Status st = local_codex::move_codex_rollout_folders(roots, move->pairs(), scope);
    return st ? std::nullopt : std::optional<std::string>(st.error());
  };
  if (auto problem = co_await run_blocking(std::move(job)))
    std::cerr << "rename_worktree: Codex threads of " << before << " not all moved to " << after << ": " << *problem
              << "\n";
}

// The sessions the engines recorded under a worktree's former folder follow
// it to the new one, each engine's record as that engine keys it: Claude's
// transcripts (filed by the real folder, each line naming its working folder),
// Gemini's project (keyed by the real folder) and OpenCode's sessions (by the
// folder it was told). What a Claude turn running across the rename writes
// under the former folder follows when that turn ends. A failure does not undo
// the rename; it is reported on standard error.
awaitable<void> move_engine_session_records(DaemonState& state, std::string before, std::string after) {
  const auto claude = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  const auto gemini_config = co_await state.engine_manager->get_engine_config(EngineType::Gemini);
  const auto opencode_config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
  std::optional<std::string> claude_home = claude ? claude->home_dir : std::nullopt;
  std::optional<std::string> gemini_home = gemini_config ? gemini_config->home_dir : std::nullopt;
  std::optional<std::string> opencode_home = opencode_config ? opencode_config->home_dir : std::nullopt;
  auto job = [before, after, claude_home, gemini_home, opencode_home] {
    auto move = claude_history::resolve_folder_move(before, after);
    if (!move) return std::optional<std::string>(move.error());
    std::string problems;
    auto note = [&](const Status& st) {
      if (!st) problems += (problems.empty() ? "" : "; ") + st.error();
    };
    std::optional<std::string_view> configured;
    if (claude_home) configured = *claude_home;
    if (auto home = claude_history::resolve_claude_home(configured))
      note(claude_history::move_claude_project_sessions(*home / "projects", move->pairs(), move->real_after));
    note(gemini::move_gemini_project(gemini_home, platform::home_dir(), {move->real_before, before}, move->real_after));
    note(opencode::move_opencode_session_folders(opencode::opencode_session_folders(opencode_home), move->pairs()));
    return problems.empty() ? std::nullopt : std::optional<std::string>(problems);
  };
  auto problems = co_await run_blocking(std::move(job));
  if (problems)
    std::cerr << "rename_worktree: sessions of " << before << " not all moved to " << after << ": " << *problems
              << "\n";
}

// What a failed add_worktree undoes, so the same call can be made again: its
// entry (taken out of the list and the file), the runtime pool's record of it,
// the git worktree with its folder, and the branch when the call made it. A
// branch that was pushed stays on the remote. Each step is tried whatever the
// others answer; a step that fails is reported on standard error.
awaitable<void> undo_added_worktree(DaemonState& state, fs::path repo, std::string folder, std::string branch,
                                    bool made_branch, std::optional<std::string> entry_id) {
  std::string problems;
  auto note = [&](const Status& st) {
    if (!st) problems += (problems.empty() ? "" : "; ") + st.error();
  };
  if (entry_id) {
    co_await close_workspace_session(state, *entry_id, state.runtime_pool, std::nullopt);
    auto map = co_await state.workspaces.lock();
    if (map->erase(*entry_id) > 0) note(co_await ws::persist_workspace_map(state.workspaces_path, *map));
  }
  note(co_await run_workspace_git(repo, git::git_argv("worktree", "remove", "--force", "--", folder)));
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) note(err("removing " + folder + ": " + ec.message()));
  note(co_await run_workspace_git(repo, git::git_argv("worktree", "prune", "--expire", "now")));
  if (made_branch) note(co_await run_workspace_git(repo, git::git_argv("branch", "-D", "--", branch)));
  if (!problems.empty())
    std::cerr << "add_worktree: undoing the worktree at " << folder << " left work behind: " << problems << "\n";
}

awaitable<bool> has_session(DaemonState& state, const std::string& id) {
  auto sessions = co_await state.sessions.lock();
  co_return sessions->contains(id);
}

}  // namespace

std::string validation_error(std::string_view message) {
  return std::string(kValidationErrorPrefix) + std::string(message);
}

std::optional<std::string> clone_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return git::trimmed(*text);
}

awaitable<WorktreeTurn> take_worktree_turn(std::string parent_id) {
  static std::map<std::string, std::weak_ptr<AsyncMutex>> turns;
  std::erase_if(turns, [](const auto& e) { return e.second.expired(); });
  WorktreeTurn turn;
  auto& slot = turns[parent_id];
  turn.mutex = slot.lock();
  if (!turn.mutex) {
    turn.mutex = std::make_shared<AsyncMutex>();
    slot = turn.mutex;
  }
  turn.guard = co_await turn.mutex->lock();
  co_return turn;
}

std::string publish_retry_command(std::string_view repo, std::string_view branch) {
  return "git -C " + git::shell_single_quote(repo) + " push -u origin " + git::shell_single_quote(branch);
}

awaitable<Status> run_workspace_git(fs::path repo, std::vector<std::string> args) {
  auto out = co_await git::run_git_owned_args(repo, std::move(args));
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}

namespace {
// A push: the remote's time limit.
awaitable<Status> run_workspace_git_push(fs::path repo, std::vector<std::string> args) {
  auto out = co_await git::run_git_command(repo, std::move(args), git::kGitNetworkRunLimits);
  if (!out) co_return std::move(out).take_error();
  co_return Status{};
}
}  // namespace

awaitable<Result<std::optional<std::string>>> find_upstream_ref(fs::path repo, std::string branch) {
  auto origin = co_await git::remote_tracking_branch_exists(repo, "origin", branch);
  if (!origin) co_return std::move(origin).take_error();
  if (*origin) co_return std::optional<std::string>("origin/" + branch);
  auto remotes = co_await git::list_git_remotes(repo);
  if (!remotes) co_return std::move(remotes).take_error();
  for (const auto& remote : *remotes) {
    if (remote == "origin") continue;
    auto found = co_await git::remote_tracking_branch_exists(repo, remote, branch);
    if (!found) co_return std::move(found).take_error();
    if (*found) co_return std::optional<std::string>(remote + "/" + branch);
  }
  co_return std::optional<std::string>();
}

awaitable<Result<std::string>> unique_branch_name(fs::path repo, std::string wish) {
  for (int k = 1; k <= 999; ++k) {
    std::string name = k == 1 ? wish : wish + "-" + std::to_string(k);
    auto taken = co_await git::git_branch_exists(repo, name);
    if (!taken) co_return std::move(taken).take_error();
    if (!*taken) co_return name;
  }
  co_return err(std::string(kNoAvailableBranchName));
}

awaitable<Result<ws::WorkspaceInfo>> add_worktree_core(DaemonState& state, std::string parent_id, std::string branch,
                                                       std::optional<std::string> base_ref, bool publish_to_origin) {
  // 1-3: the request.
  const std::string b = git::trimmed(branch);
  if (b.empty()) co_return err(validation_error(kBranchNameRequired));
  if (auto st = ws::validate_branch_name(b); !st) co_return err(validation_error(st.error()));
  auto f = clone_optional_text(base_ref);
  if (!f || f->empty()) co_return err(validation_error(kBaseRefRequired));

  // 4-5: the parent's repository and the base commit.
  fs::path repo;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(parent_id);
    if (it == map->end()) co_return err(std::string(kParentWorkspaceNotFound));
    repo = it->second.path;
  }
  // The base is looked up as every libgit2 read is: a file of the parent's
  // repository that never answers holds this call alone, within its bound.
  std::function<Result<std::string>()> resolve_job = [repo, f = *f] { return ws::resolve_base_commit(repo, f); };
  auto commit = co_await git::run_guarded_git_read(repo, std::move(resolve_job));
  if (!commit) co_return err(validation_error(commit.error()));

  // 6-7: a fresh copy of the parent.
  ws::WorkspaceEntry parent;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(parent_id);
    if (it == map->end()) co_return err(std::string(kParentWorkspaceNotFound));
    parent = it->second;
  }
  if (parent.kind == ws::WorkspaceKind::Worktree) co_return err(std::string(kWorktreeFromWorktree));
  if (!is_plain_folder_component(parent.id)) co_return err(std::string(kParentWorkspaceNotFound));

  // 8-16 run in the parent's turn of worktree changes: an add, rename or
  // removal of another of its worktrees at the same time waits, so the folder
  // and branch this add finds free stay free until it has made them, and the
  // undoing of a failed add takes only what this add made.
  const WorktreeTurn turn = co_await take_worktree_turn(parent.id);
  std::string folder_text;
  bool made_branch = false;
  {
    // 8-9: the folder, under the data directory's worktree root only.
    const fs::path base = ws::worktree_base_folder(state.data_dir, parent.id);
    auto folder_job = [base, b] { return choose_new_worktree_folder(base, b); };
    WorktreeFolderChoice choice = co_await run_blocking(std::move(folder_job));
    if (choice.error) co_return err(*choice.error);
    folder_text = lossy_path_text(choice.folder);

    // 10: the git worktree.
    auto exists = co_await git::git_branch_exists(repo, b);
    if (!exists) co_return std::move(exists).take_error();
    std::vector<std::string> add_args = *exists ? git::git_argv("worktree", "add", folder_text, b)
                                                : git::git_argv("worktree", "add", "-b", b, folder_text, *commit);
    made_branch = !*exists;
    if (auto st = co_await run_workspace_git(repo, std::move(add_args)); !st) {
      // git leaves nothing of a failed add but, at times, the branch it made.
      auto left = co_await git::git_branch_exists(repo, b);
      co_await undo_added_worktree(state, repo, folder_text, b, made_branch && left && *left, std::nullopt);
      co_return std::move(st).take_error();
    }
  }

  // 11: publish, or find the upstream.
  std::optional<std::string> tracking, publish_error, retry_command;
  if (publish_to_origin) {
    auto pushed = co_await run_workspace_git_push(repo, git::git_argv("push", "-u", "origin", b));
    if (pushed) {
      tracking = "origin/" + b;
    } else {
      publish_error = pushed.error();
      retry_command = publish_retry_command(lossy_path_text(repo), b);
    }
  } else {
    auto upstream = co_await find_upstream_ref(repo, b);
    if (!upstream) {
      co_await undo_added_worktree(state, repo, folder_text, b, made_branch, std::nullopt);
      co_return std::move(upstream).take_error();
    }
    tracking = std::move(*upstream);
  }

  // 12: the entry.
  ws::WorkspaceEntry entry;
  entry.id = storage::fresh_uuid();
  entry.name = b;
  entry.path = folder_text;
  entry.codex_bin = parent.codex_bin;
  entry.kind = ws::WorkspaceKind::Worktree;
  entry.parent_id = parent.id;
  entry.worktree = ws::WorktreeInfo{b, *f, *commit, tracking, publish_error, retry_command};
  if (parent.settings.worktree_setup_script && !git::trimmed(*parent.settings.worktree_setup_script).empty())
    entry.settings.worktree_setup_script = parent.settings.worktree_setup_script;

  // 15: store it (the whole list is written while the map stays locked).
  {
    auto map = co_await state.workspaces.lock();
    (*map)[entry.id] = entry;
    std::vector<ws::WorkspaceEntry> list = ws::workspace_entries(*map);
    auto upsert_job = [path = state.workspaces_path, list = std::move(list)] {
      return std::optional(ws::upsert_workspaces(path, list));
    };
    auto stored = std::move(*co_await run_blocking(std::move(upsert_job)));
    if (!stored) {
      map->erase(entry.id);
      map.unlock();
      co_await undo_added_worktree(state, repo, folder_text, b, made_branch, std::nullopt);
      co_return std::move(stored).take_error();
    }
    ws::WorkspaceMap updated;
    for (auto& e : *stored) updated[e.id] = std::move(e);
    *map = std::move(updated);
  }

  // 14/16: connect.
  Status connected = co_await connect_worktree_workspace(state, entry);
  if (!connected) {
    co_await undo_added_worktree(state, repo, folder_text, b, made_branch, entry.id);
    co_return std::move(connected).take_error();
  }
  co_return ws::make_workspace_info(entry, true);
}

namespace {

// The entry of a worktree to rename and its parent, read afresh.
struct RenameSubject {
  ws::WorkspaceEntry entry, parent;
};

awaitable<Result<RenameSubject>> read_rename_subject(DaemonState& state, const std::string& id) {
  RenameSubject out;
  auto map = co_await state.workspaces.lock();
  auto it = map->find(id);
  if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
  out.entry = it->second;
  if (out.entry.kind != ws::WorkspaceKind::Worktree) co_return err(std::string(ws::kNotAWorktreeWorkspace));
  std::optional<ws::WorkspaceEntry> found;
  if (out.entry.parent_id)
    if (auto p = map->find(*out.entry.parent_id); p != map->end()) found = p->second;
  auto required = ws::require_worktree_parent(found);
  if (!required) co_return std::move(required).take_error();
  out.parent = std::move(*required);
  co_return out;
}

// The branch checks of a rename, in their order: unchanged, then a name git
// takes (the daemon's own text, never git's), never read as an option.
Status check_rename_branch(const std::string& wanted, const std::string& current) {
  if (wanted == current) return err(std::string(kBranchNameUnchanged));
  if (auto st = ws::validate_branch_name(wanted); !st) return st;
  if (auto st = git::check_git_arg(current, git::GitArgKind::branch); !st) return st;
  return Status{};
}

}  // namespace

awaitable<Result<ws::WorkspaceInfo>> rename_worktree_core(DaemonState& state, std::string id, std::string branch) {
  const std::string b = git::trimmed(branch);
  if (b.empty()) co_return err(std::string(kBranchNameRequired));
  // What can be refused is refused before anything waits.
  {
    auto subject = co_await read_rename_subject(state, id);
    if (!subject) co_return std::move(subject).take_error();
    auto current = ws::require_worktree_metadata(subject->entry.worktree ? std::optional(subject->entry.worktree->branch)
                                                                          : std::nullopt);
    if (!current) co_return std::move(current).take_error();
    if (auto st = check_rename_branch(b, *current); !st) co_return std::move(st).take_error();
  }
  // The rename is one step for the worktree: new work for it waits from here,
  // and nothing moves before its running turns, of every engine, have ended.
  // A turn waiting for the user refuses the rename (a client answering on the
  // connection that asked for the rename would wait for ever).
  auto step = co_await begin_workspace_step_after_turns(state, id, std::string(kRenameWhileTurnWaits));
  if (!step) co_return std::move(step).take_error();

  // The parent's worktree changes run one after the other; each starts from
  // what the one before left.
  auto first = co_await read_rename_subject(state, id);
  if (!first) co_return std::move(first).take_error();
  const WorktreeTurn turn = co_await take_worktree_turn(first->parent.id);
  auto subject = co_await read_rename_subject(state, id);
  if (!subject) co_return std::move(subject).take_error();
  const ws::WorkspaceEntry entry = subject->entry;
  const ws::WorkspaceEntry parent = subject->parent;
  auto old_branch = ws::require_worktree_metadata(entry.worktree ? std::optional(entry.worktree->branch) : std::nullopt);
  if (!old_branch) co_return std::move(old_branch).take_error();
  const std::string o = *old_branch;
  if (auto st = check_rename_branch(b, o); !st) co_return std::move(st).take_error();
  if (!is_plain_folder_component(parent.id)) co_return err(std::string(ws::kWorktreeParentNotFound));

  const fs::path repo = parent.path;
  auto chosen = co_await unique_branch_name(repo, b);
  if (!chosen) co_return std::move(chosen).take_error();
  const std::string b2 = *chosen;
  if (b2 == o) co_return err(std::string(kBranchNameUnchanged));
  if (auto st = ws::validate_branch_name(b2); !st) co_return std::move(st).take_error();
  if (auto st = co_await run_workspace_git(repo, git::git_argv("branch", "-m", o, b2)); !st)
    co_return std::move(st).take_error();
  // What a failure from here undoes: the branch's new name and, once moved,
  // the folder; never more than this rename made.

  const fs::path base = ws::worktree_base_folder(state.data_dir, parent.id);
  auto folder_job = [base, b2, current = fs::path(entry.path)] {
    return choose_renamed_worktree_folder(base, b2, current);
  };
  WorktreeFolderChoice choice = co_await run_blocking(std::move(folder_job));
  if (choice.error) {
    (void)co_await run_workspace_git(repo, git::git_argv("branch", "-m", b2, o));
    co_return err(*choice.error);
  }
  const std::string folder_text = lossy_path_text(choice.folder);
  const bool moved = folder_text != entry.path;
  if (moved) {
    auto move = co_await run_workspace_git(repo, git::git_argv("worktree", "move", entry.path, folder_text));
    if (!move) {
      (void)co_await run_workspace_git(repo, git::git_argv("branch", "-m", b2, o));
      co_return std::move(move).take_error();
    }
  }

  ws::WorkspaceEntry updated;
  {
    // The whole list is written while the map stays locked, so an older list
    // never overwrites a newer one.
    auto map = co_await state.workspaces.lock();
    auto it = map->find(id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    const ws::WorkspaceEntry before = it->second;
    it->second.name = b2;
    it->second.path = folder_text;
    if (!it->second.worktree) it->second.worktree = ws::WorktreeInfo{b2, {}, {}, {}, {}, {}};
    auto& info = *it->second.worktree;
    info.branch = b2;
    // A publish still to do names the branch as it is now.
    if (info.publish_retry_command) info.publish_retry_command = publish_retry_command(lossy_path_text(repo), b2);
    updated = it->second;
    auto written = co_await ws::persist_workspace_map(state.workspaces_path, *map);
    if (!written) {
      it->second = before;
      map.unlock();
      if (moved) (void)co_await run_workspace_git(repo, git::git_argv("worktree", "move", folder_text, entry.path));
      (void)co_await run_workspace_git(repo, git::git_argv("branch", "-m", b2, o));
      co_return std::move(written).take_error();
    }
  }

  // The engine sessions follow the folder: their next turns run there.
  if (moved) {
    co_await state.engine_manager->move_workspace_sessions(id, folder_text);
    co_await move_engine_session_records(state, entry.path, folder_text);
  }
  // A connected worktree's runtime follows the folder through the runtime
  // pool: it runs no turn now, so it is stopped, its threads' rollouts follow
  // the folder while no runtime holds them, and one is started in the new
  // folder. Requests for the worktree wait meanwhile (the step).
  const bool was_connected = co_await has_session(state, id);
  if (was_connected)
    co_await close_workspace_session_after_turns(state, id, state.runtime_pool, ShutdownSource::worktree_rename);
  if (moved) co_await move_codex_rollouts(state, entry.path, folder_text);
  if (was_connected) co_await reconnect_renamed_worktree(state, id);
  bool connected = co_await has_session(state, id);
  co_return ws::make_workspace_info(updated, connected);
}

awaitable<Status> rename_worktree_upstream(DaemonState& state, std::string id, std::string old_branch,
                                           std::string new_branch) {
  const std::string o = git::trimmed(old_branch);
  const std::string n = git::trimmed(new_branch);
  if (o.empty() || n.empty()) co_return err(std::string(kBranchNameRequired));
  if (o == n) co_return err(std::string(kBranchNameUnchanged));
  ws::WorkspaceEntry parent;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(id);
    if (it == map->end()) co_return err(std::string(ws::kWorkspaceNotFound));
    if (it->second.kind != ws::WorkspaceKind::Worktree) co_return err(std::string(ws::kNotAWorktreeWorkspace));
    std::optional<ws::WorkspaceEntry> found;
    if (it->second.parent_id)
      if (auto p = map->find(*it->second.parent_id); p != map->end()) found = p->second;
    auto required = ws::require_worktree_parent(found);
    if (!required) co_return std::move(required).take_error();
    parent = std::move(*required);
  }
  if (auto st = git::check_git_arg(o, git::GitArgKind::branch); !st) co_return st;
  if (auto st = git::check_git_arg(n, git::GitArgKind::branch); !st) co_return st;
  const fs::path repo = parent.path;

  auto local = co_await git::git_branch_exists(repo, n);
  if (!local) co_return std::move(local).take_error();
  if (!*local) co_return err(std::string(kLocalBranchNotFound));

  std::optional<std::string> remote;
  bool published = false;
  auto origin = co_await git::git_remote_exists(repo, "origin");
  if (!origin) co_return std::move(origin).take_error();
  if (*origin) {
    auto has = co_await git::remote_branch_exists(repo, "origin", o);
    if (!has) co_return std::move(has).take_error();
    if (*has) {
      remote = "origin";
      published = true;
    }
  }
  if (!remote) {
    auto remotes = co_await git::list_git_remotes(repo);
    if (!remotes) co_return std::move(remotes).take_error();
    for (const auto& r : *remotes) {
      if (r == "origin" || r.starts_with('-')) continue;
      auto has = co_await git::remote_branch_exists(repo, r, o);
      if (!has) co_return std::move(has).take_error();
      if (*has) {
        remote = r;
        published = true;
        break;
      }
    }
  }
  if (!remote) {
    auto again = co_await git::git_remote_exists(repo, "origin");
    if (!again) co_return std::move(again).take_error();
    if (!*again) co_return err(std::string(kNoRemoteForWorktree));
    remote = "origin";
  }
  auto taken = co_await git::remote_branch_exists(repo, *remote, n);
  if (!taken) co_return std::move(taken).take_error();
  if (*taken) co_return err(std::string(kRemoteBranchExists));

  if (published) {
    if (auto st = co_await run_workspace_git_push(repo, git::git_argv("push", *remote, n + ":" + n)); !st)
      co_return st;
    if (auto st = co_await run_workspace_git_push(repo, git::git_argv("push", *remote, ":" + o)); !st)
      co_return st;
  } else {
    if (auto st = co_await run_workspace_git_push(repo, git::git_argv("push", *remote, n)); !st) co_return st;
  }
  co_return co_await run_workspace_git(
      repo, git::git_argv("branch", "--set-upstream-to", *remote + "/" + n, n));
}

}  // namespace velto::daemon
