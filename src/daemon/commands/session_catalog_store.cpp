/*
 * Carries out the catalog commands of a workspace: session folders, archive marks, auto-session
 * metadata and thread titles. A command on existing sessions validates its ids, lists the sessions
 * of the scope, resolves each key to the workspace that owns it, and writes the store under that
 * owner, not under the workspace named in the request. Batches group their sessions by owner, so a
 * failed group write marks that group's sessions and leaves the others' results alone. Store work
 * goes to the blocking pool in jobs that own copies of their inputs. Generated titles come from a
 * hidden app-server thread and are saved the same way as titles set by hand.
 */
#include "daemon/commands/session_catalog_store.hpp"

#include "appserver/session.hpp"
#include "catalog/catalog_query.hpp"
#include "catalog/session_keys.hpp"
#include "catalog/thread_titles.hpp"
#include "claude_history/attribution.hpp"
#include "claude_history/claude_home.hpp"
#include "claude_history/session_listing.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "daemon/commands/local_codex_sessions.hpp"
#include "daemon/commands/runtime_sessions.hpp"
#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "platform/environment.hpp"
#include "workspaces/lookups.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

namespace velto::daemon {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using catalog::SessionOwnerResolution;
using catalog::WorkspaceSessionCatalogEntry;
using catalog::WorkspaceSessionMutationResult;

namespace {

// Error texts handed back as they stand, except kTitleThreadIdMissing: it is a prefix, and the
// app-server's whole reply is appended to it.
constexpr std::string_view kScsWorkspaceNotConnected = "workspace not connected";
constexpr std::string_view kTitleMessageRequired = "Message is required to generate title";
constexpr std::string_view kTitleThreadStartUnknown = "Unknown error starting title thread";
constexpr std::string_view kTitleTurnStartUnknown = "Unknown error starting title generation turn";
constexpr std::string_view kTitleThreadIdMissing = "Failed to get threadId from thread/start response: ";
constexpr std::string_view kTitleGenerationUnknown = "Unknown error during title generation";
constexpr std::string_view kTitleTimeout = "Timeout waiting for thread title generation";
constexpr std::string_view kNoTitleGenerated = "No thread title was generated";
constexpr std::string_view kSharedUnsupported = "Shared sessions are not supported in phase-one archive management";
// Passed as the limit of each archive or unarchive request. A batch sends these one session after
// another, so the limit applies per session and not to the batch.
constexpr std::chrono::milliseconds kArchiveBestEffortLimit{1500};

// 0: the default, 30 s (`VELTO_TITLE_GENERATION_TIMEOUT_MS` overrides it).
std::atomic<int64_t> g_title_limit_ms{0};

// A limit set with set_title_generation_limit wins over the environment variable, and the variable
// over the 30 s default. It is read when the wait for the answer begins, so a change reaches the
// next wait.
std::chrono::milliseconds title_generation_limit() {
  if (int64_t set = g_title_limit_ms.load()) return std::chrono::milliseconds(set);
  return platform::env_duration_ms("VELTO_TITLE_GENERATION_TIMEOUT_MS", std::chrono::seconds(30));
}

// A function-local static, built on first use, so a lister may be installed from any start-up
// order. While it holds an empty function, list_owner_catalog_entries reads the disk itself.
OwnerCatalogLister& owner_lister() {
  static OwnerCatalogLister lister;
  return lister;
}

// Runs a store operation on the blocking pool; a task that did not complete
// is an error naming it.
template <class F>
awaitable<std::invoke_result_t<F>> on_store_pool(F job) {
  // The await has to be inside the try: an exception thrown by the job comes out of the await, not
  // out of the call that starts it.
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // F must return a Result or Status, because this error is converted to the job's own return
    // type. Callers thus see one kind of failure, whether the store refused or the task threw.
    co_return err(std::string("catalog store task failed: ") + e.what());
  }
}

// Checks the workspace id and its existence: the trimmed id.
awaitable<Result<std::string>> folder_workspace(DaemonState& state, const std::string& raw) {
  auto id = catalog::require_workspace_id(raw);
  if (!id) co_return std::move(id).take_error();
  if (auto st = co_await resolve_session_folder_workspace(state, *id); !st) co_return std::move(st).take_error();
  co_return std::move(*id);
}

// The answer shape shared by create, rename and move: the folder under the single key "folder".
Json folder_result(const catalog::WorkspaceSessionFolder& folder) {
  Json out = Json::object();
  out["folder"] = json::to_value(folder);
  return out;
}

// A home directory in the Claude engine config takes precedence. Without a config, or with one
// that sets no home_dir, the default resolution decides. An empty answer makes the disk listing
// leave Claude sessions out.
awaitable<std::optional<fs::path>> scs_claude_home(DaemonState& state) {
  auto config = co_await state.engine_manager->get_engine_config(EngineType::Claude);
  std::optional<std::string> configured = config ? config->home_dir : std::nullopt;
  if (configured) co_return claude_history::resolve_claude_home(std::string_view(*configured));
  co_return claude_history::resolve_claude_home();
}

// The sessions found on disk for the scope: each workspace's Claude
// transcripts and local Codex session files, as catalog entries.
awaitable<Result<std::vector<WorkspaceSessionCatalogEntry>>> disk_owner_entries(DaemonState& state,
                                                                               const std::string& workspace_id) {
  // An unknown workspace is the one failure that ends the whole listing. A missing Claude home, a
  // failed scan or a failed Codex listing merely contributes no entries, so the other engine and
  // the other workspaces are still listed.
  auto scope = co_await resolve_workspace_scope(state, workspace_id);
  if (!scope) co_return std::move(scope).take_error();
  std::vector<WorkspaceSessionCatalogEntry> entries;
  auto home = co_await scs_claude_home(state);
  for (const auto& ws : *scope) {
    if (home) {
      // The scan is given this workspace's path as its single attribution path, which is why every
      // session it returns can be stamped with ws.id below.
      claude_history::AttributionScope attribution{
          {fs::path(ws.path), std::string(claude_history::kScopeLabelTranscriptCwd)}};
      // The largest count is asked for because these entries answer the question of who owns a
      // session: with a small limit, an older session would look as if it did not exist.
      auto claude = co_await claude_history::scan_claude_sessions_with_timeout(
          *home / "projects", fs::path(ws.path), std::move(attribution), std::numeric_limits<uint32_t>::max());
      if (claude) {
        for (const auto& s : *claude) {
          WorkspaceSessionCatalogEntry e;
          // Catalog ids of Claude sessions carry the engine prefix while the canonical id stays
          // bare: transcript "abc" becomes session_id "claude:abc" with canonical_session_id
          // "abc". The parent id gets the same prefix so that it equals the parent entry's
          // session_id. Codex entries below use the bare id for both.
          e.session_id = "claude:" + s.session_id;
          e.canonical_session_id = s.session_id;
          if (s.parent_session_id) e.parent_session_id = "claude:" + *s.parent_session_id;
          e.workspace_id = ws.id;
          e.workspace_label = ws.name;
          e.engine = "claude";
          e.title = s.first_message;
          e.updated_at = s.updated_at;
          // The entry stems from a transcript that was just read. Folder assignment later refuses
          // an owner whose exists_on_disk is false.
          catalog::mark_entry_on_disk(e);
          entries.push_back(std::move(e));
        }
      }
    }
    auto codex = co_await list_workspace_local_codex_sessions(state, ws.id, std::numeric_limits<uint32_t>::max());
    if (codex) {
      for (const auto& s : codex->sessions) {
        WorkspaceSessionCatalogEntry e;
        e.session_id = s.session_id;
        e.canonical_session_id = s.session_id;
        e.workspace_id = ws.id;
        e.workspace_label = ws.name;
        e.engine = "codex";
        e.title = s.first_message.value_or("");
        e.updated_at = s.updated_at;
        catalog::mark_entry_on_disk(e);
        entries.push_back(std::move(e));
      }
    }
  }
  co_return entries;
}

// The entries and a copy of the workspace map, for the owner lookups of a batch.
struct OwnerContext {
  std::vector<WorkspaceSessionCatalogEntry> entries;
  workspaces::WorkspaceMap workspaces;
};

awaitable<Result<OwnerContext>> owner_context(DaemonState& state, const std::string& workspace_id) {
  auto entries = co_await list_owner_catalog_entries(state, workspace_id);
  if (!entries) co_return std::move(entries).take_error();
  OwnerContext ctx;
  ctx.entries = std::move(*entries);
  {
    // The map is locked after the listing because the disk listing takes the same lock itself. The
    // copy lets the batch look up owners between awaits without holding the lock, against one
    // unchanging picture of the workspaces.
    auto map = co_await state.workspaces.lock();
    ctx.workspaces = *map;
  }
  co_return ctx;
}

// Owners grouped by owner workspace, groups in order of first appearance.
std::vector<std::pair<std::string, std::vector<SessionOwnerResolution>>> group_by_owner(
    const std::vector<SessionOwnerResolution>& owners) {
  // A vector keeps the order that a map would lose: owners in workspaces B, A, B give the groups B
  // with two sessions, then A with one. The batch jobs report failures by position in this vector,
  // so its order must not change between the job and the reading of its results.
  std::vector<std::pair<std::string, std::vector<SessionOwnerResolution>>> groups;
  for (const auto& o : owners) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == o.owner_workspace_id; });
    if (it == groups.end()) {
      groups.emplace_back(o.owner_workspace_id, std::vector<SessionOwnerResolution>{});
      // emplace_back may have moved the storage, so the old end iterator cannot be used and the
      // new group is looked up afresh.
      it = std::prev(groups.end());
    }
    it->second.push_back(o);
  }
  return groups;
}

}  // namespace

// ---------------------------------------------------------------- workspace resolution

awaitable<Result<fs::path>> resolve_workspace_path(DaemonState& state, const std::string& workspace_id) {
  auto map = co_await state.workspaces.lock();
  auto it = map->find(workspace_id);
  if (it == map->end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
  co_return fs::path(it->second.path);
}

// Holds the map lock for the lookup alone. Success says that the workspace existed at that moment;
// it does not keep it from being removed before the caller's next step.
awaitable<Status> resolve_session_folder_workspace(DaemonState& state, const std::string& workspace_id) {
  auto map = co_await state.workspaces.lock();
  if (!map->count(workspace_id)) co_return err(std::string(workspaces::kWorkspaceNotFound));
  co_return Status{};
}

// Takes the map by reference and locks nothing, so a caller that already holds the workspace lock
// can use it. The requested workspace comes first. A worktree's scope is itself alone; any other
// kind adds the entries that name it as their parent, one level deep.
Result<std::vector<workspaces::WorkspaceEntry>> workspace_scope_of(const workspaces::WorkspaceMap& map,
                                                                   const std::string& workspace_id) {
  auto it = map.find(workspace_id);
  if (it == map.end()) return err(std::string(workspaces::kWorkspaceNotFound));
  std::vector<workspaces::WorkspaceEntry> scope{it->second};
  if (it->second.kind == workspaces::WorkspaceKind::Worktree) return scope;
  std::vector<workspaces::WorkspaceEntry> members;
  // A workspace that names itself as its parent is listed once, as the head.
  for (const auto& [id, entry] : map)
    if (entry.parent_id && *entry.parent_id == workspace_id && id != workspace_id) members.push_back(entry);
  // Ordering by path, then name, then id makes the scope's order independent of how the map
  // iterates. For example, "/w/a" comes before "/w/b" whatever their ids are. The head is not part
  // of this sort.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  for (auto& m : members) scope.push_back(std::move(m));
  return scope;
}

awaitable<Result<std::vector<workspaces::WorkspaceEntry>>> resolve_workspace_scope(DaemonState& state,
                                                                                   const std::string& workspace_id) {
  // The scope is built from copies while the lock is held, so the returned entries stay usable
  // after the lock is gone.
  auto map = co_await state.workspaces.lock();
  co_return workspace_scope_of(*map, workspace_id);
}

// ---------------------------------------------------------------- owner catalog

OwnerCatalogLister set_owner_catalog_lister(OwnerCatalogLister lister) {
  // Hands back the lister that was installed before, so that a caller can restore it. Installing
  // an empty function returns to reading the disk.
  return std::exchange(owner_lister(), std::move(lister));
}

awaitable<Result<std::vector<WorkspaceSessionCatalogEntry>>> list_owner_catalog_entries(
    DaemonState& state, const std::string& workspace_id) {
  // An installed lister replaces the disk listing altogether: the two are not merged, and its
  // failure is not retried on disk.
  if (owner_lister()) co_return co_await owner_lister()(state, workspace_id);
  co_return co_await disk_owner_entries(state, workspace_id);
}

// ---------------------------------------------------------------- folder commands

awaitable<Result<Json>> list_workspace_session_folders(DaemonState& state, std::string workspace_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  // The job owns copies of the store path and the id, so the pool thread touches neither the
  // daemon state nor this coroutine's locals. The other store jobs here follow the same rule.
  auto job = [path = state.workspaces_path, id = *id]() -> Result<Json> {
    auto metadata = catalog::load_catalog_metadata_for_workspace(path, id);
    if (!metadata) return std::move(metadata).take_error();
    Json out = Json::object();
    out["workspaceId"] = id;
    out["folders"] = json::to_value(catalog::listed_session_folders(*metadata, id));
    return out;
  };
  co_return co_await on_store_pool(std::move(job));
}

// The checks run in the order workspace, name, parent, and the first that fails gives the error.
// With both a bad name and a bad parent, the caller hears about the name.
awaitable<Result<Json>> create_workspace_session_folder(DaemonState& state, std::string workspace_id, std::string name,
                                                        std::optional<std::string> parent_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto checked_name = catalog::validate_folder_name(name);
  if (!checked_name) co_return std::move(checked_name).take_error();
  auto parent = catalog::parse_optional_folder_id(parent_id);
  if (!parent) co_return std::move(parent).take_error();
  auto job = [path = state.workspaces_path, id = *id, name = *checked_name, parent = *parent]() -> Result<Json> {
    auto folder = catalog::create_session_folder_in_store(path, id, name, parent);
    if (!folder) return std::move(folder).take_error();
    return folder_result(*folder);
  };
  co_return co_await on_store_pool(std::move(job));
}

// Checks the form of the folder id and the name here; whether the folder can be renamed is left to
// the store job, whose error is passed on unchanged.
awaitable<Result<Json>> rename_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                        std::string folder_id, std::string name) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto folder = catalog::validate_folder_id(folder_id);
  if (!folder) co_return std::move(folder).take_error();
  auto checked_name = catalog::validate_folder_name(name);
  if (!checked_name) co_return std::move(checked_name).take_error();
  auto job = [path = state.workspaces_path, id = *id, folder = *folder, name = *checked_name]() -> Result<Json> {
    auto renamed = catalog::rename_session_folder_in_store(path, id, folder, name);
    if (!renamed) return std::move(renamed).take_error();
    return folder_result(*renamed);
  };
  co_return co_await on_store_pool(std::move(job));
}

// The parsed parent has two layers: an invalid id fails the outer Result and ends the command
// here, while an empty inner optional is a valid request and goes on to the store.
awaitable<Result<Json>> move_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                      std::string folder_id, std::optional<std::string> parent_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto folder = catalog::validate_folder_id(folder_id);
  if (!folder) co_return std::move(folder).take_error();
  auto parent = catalog::parse_optional_folder_id(parent_id);
  if (!parent) co_return std::move(parent).take_error();
  auto job = [path = state.workspaces_path, id = *id, folder = *folder, parent = *parent]() -> Result<Json> {
    auto moved = catalog::move_session_folder_in_store(path, id, folder, parent);
    if (!moved) return std::move(moved).take_error();
    return folder_result(*moved);
  };
  co_return co_await on_store_pool(std::move(job));
}

// Unlike create, rename and move, it answers a bare Status: the job returns the store's own
// outcome, and there is no folder to send back.
awaitable<Status> delete_workspace_session_folder(DaemonState& state, std::string workspace_id, std::string folder_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto folder = catalog::validate_folder_id(folder_id);
  if (!folder) co_return std::move(folder).take_error();
  auto job = [path = state.workspaces_path, id = *id, folder = *folder]() {
    return catalog::delete_session_folder_in_store(path, id, folder);
  };
  co_return co_await on_store_pool(std::move(job));
}

// Files one session in a folder. The write goes to the metadata of the session's owner: a request
// through main workspace M for a session of its worktree W changes W's metadata, and the folder id
// is handed to the store together with W.
awaitable<Result<Json>> assign_workspace_session_folder(DaemonState& state, std::string workspace_id,
                                                        std::string session_id, std::optional<std::string> folder_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto ids = catalog::validate_session_ids({session_id});
  if (!ids) co_return std::move(ids).take_error();
  // Validation can succeed with nothing left, and front() on an empty vector would be undefined
  // behaviour.
  if (ids->empty()) co_return err(std::string(catalog::kSessionIdRequired));
  std::string key = ids->front();
  auto folder = catalog::parse_optional_folder_id(folder_id);
  if (!folder) co_return std::move(folder).take_error();
  // Before the listing: a delete that cleans the session after it was listed
  // makes the write below refuse.
  auto snapshot = std::make_shared<catalog::CatalogSnapshot>();
  auto ctx = co_await owner_context(state, *id);
  if (!ctx) co_return std::move(ctx).take_error();
  auto owner = catalog::resolve_session_owner_workspace(ctx->entries, ctx->workspaces, key);
  // Made before the test because it is needed twice: for the refusal on the next line, and in the
  // store job, which gets it along with the snapshot for a session deleted after the listing.
  std::string gone = catalog::session_ownership_error_message(key, ctx->entries);
  // An owner alone is not enough here: the session must also exist on disk. Archiving is less
  // strict and accepts any resolved owner.
  if (!owner || !owner->exists_on_disk) co_return err(std::move(gone));
  // The snapshot is held through a shared pointer, so the job has its own hold on the object taken
  // before the listing, and the store can compare against it at the time of the write.
  auto job = [path = state.workspaces_path, owner = std::move(*owner), key, folder = *folder, snapshot,
              gone]() -> Result<Json> {
    auto assigned = catalog::assign_session_folder_in_store(path, owner.owner_workspace_id, key, folder,
                                                            owner.stable_session_key, owner.session_keys, owner.engine,
                                                            snapshot.get(), gone);
    if (!assigned) return std::move(assigned).take_error();
    return catalog::session_folder_assignment_value(*assigned);
  };
  co_return co_await on_store_pool(std::move(job));
}

// The batch form of assign_workspace_session_folder. A key without a usable owner becomes a failed
// result instead of ending the command, so the remaining keys are still assigned.
awaitable<Result<Json>> assign_workspace_session_folders(DaemonState& state, std::string workspace_id,
                                                         std::vector<std::string> session_ids,
                                                         std::optional<std::string> folder_id) {
  auto id = co_await folder_workspace(state, workspace_id);
  if (!id) co_return std::move(id).take_error();
  auto keys = catalog::validate_session_ids(session_ids);
  if (!keys) co_return std::move(keys).take_error();
  auto folder = catalog::parse_optional_folder_id(folder_id);
  if (!folder) co_return std::move(folder).take_error();
  // Placed after the folder check, so an invalid folder id is reported even for an empty batch,
  // and before the listing, which an empty batch does not need.
  if (keys->empty()) co_return catalog::mutation_results_value({});
  auto snapshot = std::make_shared<catalog::CatalogSnapshot>();  // see assign_workspace_session_folder
  auto ctx = co_await owner_context(state, *id);
  if (!ctx) co_return std::move(ctx).take_error();

  // Results are written in request order as if the store had already succeeded, and corrected once
  // the pool task has answered. `owners` holds just the keys that passed, so its positions do not
  // match those of `results`.
  std::vector<WorkspaceSessionMutationResult> results;
  std::vector<SessionOwnerResolution> owners;
  for (const auto& key : *keys) {
    auto owner = catalog::resolve_session_owner_workspace(ctx->entries, ctx->workspaces, key);
    if (!owner || !owner->exists_on_disk) {
      results.push_back(catalog::failed_session_result(key, "SESSION_NOT_IN_WORKSPACE_SCOPE",
                                                       std::string(catalog::kSessionNotInWorkspace)));
      continue;
    }
    // Borrows the unarchived result for its owner fields, then sets the code of this command. This
    // success is provisional: a failed group write or a deletion found by the store replaces it
    // below.
    auto r = catalog::unarchived_session_result(*owner);
    r.code = "FOLDER_ASSIGNED";
    r.metadata_cleaned = true;
    results.push_back(std::move(r));
    owners.push_back(std::move(*owner));
  }
  auto groups = group_by_owner(owners);
  // One pool task for every owner workspace: the folder test (unlocked) and the
  // locked write; each group's failure affects only its own sessions.
  auto job = [path = state.workspaces_path, folder = *folder, groups, snapshot]() {
    std::vector<std::pair<std::string, std::string>> failures;  // code, message per group (empty: ok)
    std::vector<std::string> gone;                               // requested ids deleted meanwhile
    for (const auto& [owner_id, group] : groups) {
      // Without a folder the sessions are taken out of theirs, so there is no target whose
      // existence could be tested.
      if (folder) {
        auto metadata = catalog::load_catalog_metadata_for_workspace(path, owner_id);
        if (!metadata) {
          failures.emplace_back("FOLDER_METADATA_UNAVAILABLE", "failed to read folder metadata: " + metadata.error());
          continue;
        }
        // The folder is looked for in the owner's metadata, not in that of the requested
        // workspace. If a batch holds sessions of M and of its worktree W and the folder exists in
        // M alone, M's sessions are assigned and W's fail with the folder-not-found text.
        bool found = std::any_of(metadata->folders.begin(), metadata->folders.end(),
                                 [&](const auto& f) { return f.id == *folder; });
        if (!found) {
          failures.emplace_back("FOLDER_METADATA_UNAVAILABLE", std::string(catalog::kTargetFolderNotFound));
          continue;
        }
      }
      auto st = catalog::batch_assign_session_folders_in_store(path, owner_id, folder, group, snapshot.get());
      if (st) gone.insert(gone.end(), st->begin(), st->end());
      if (!st) {
        // The folder vanished between the test and the locked write.
        if (st.error() == catalog::kTargetFolderNotFound)
          failures.emplace_back("FOLDER_METADATA_UNAVAILABLE", st.error());
        else
          failures.emplace_back("FOLDER_METADATA_WRITE_FAILED", "failed to update folder metadata: " + st.error());
        continue;
      }
      // A group that was written also takes a slot, with an empty code. Each path through the loop
      // must add exactly one entry, since failures[i] is later matched to groups[i]; a missing one
      // would blame the wrong sessions.
      failures.emplace_back();
    }
    return std::make_pair(std::move(failures), std::move(gone));
  };
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<std::string> gone;
  try {
    std::tie(failures, gone) = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("catalog store task failed: ") + e.what());
  }
  // Group failures are applied before the deleted sessions, so for a session that is touched by
  // both steps the out-of-scope result is the one that stands.
  for (size_t i = 0; i < groups.size() && i < failures.size(); ++i)
    if (!failures[i].first.empty())
      catalog::apply_session_entry_updates(results, groups[i].second, failures[i].first, failures[i].second);
  // A session deleted while this batch ran is out of scope now.
  for (auto& r : results)
    if (std::find(gone.begin(), gone.end(), r.session_id) != gone.end())
      r = catalog::failed_session_result(r.session_id, "SESSION_NOT_IN_WORKSPACE_SCOPE",
                                         std::string(catalog::kSessionNotInWorkspace));
  co_return catalog::mutation_results_value(results);
}

// ---------------------------------------------------------------- archive state

namespace {

// A courtesy to the owner's connected app-server ("thread/archive" or
// "thread/unarchive", which move the thread's rollout); its outcome does not count.
awaitable<void> tell_codex_thread_state(DaemonState& state, const SessionOwnerResolution& owner, const char* method) {
  // The pointer is copied out under the lock and the lock dropped before the request is sent.
  // Otherwise a slow app-server would block every user of the session map until it answered.
  std::shared_ptr<AppServerSession> session;
  {
    auto sessions = co_await state.sessions.lock();
    if (auto it = sessions->find(owner.owner_workspace_id); it != sessions->end()) session = it->second;
  }
  // No app-server is started from here. Archiving accepts that nobody is told; unarchiving first
  // calls ensure_codex_session_for_workspace so that there is someone to tell.
  if (!session) co_return;
  Json params = Json::object();
  // The app-server knows the thread by the engine's own id, not by the catalog key.
  params["threadId"] = owner.engine_session_id;
  (void)co_await session->send_request(method, std::move(params), kArchiveBestEffortLimit);
}

}  // namespace

// Marks sessions as archived in the catalog of their owners. Keys that cannot be archived get a
// failed result of their own; the others are grouped by owner and written in one pool task, after
// which the provisional successes are corrected as in the folder batch.
awaitable<Result<Json>> archive_workspace_sessions(DaemonState& state, std::string workspace_id,
                                                   std::vector<std::string> session_ids) {
  auto id = catalog::require_workspace_id(workspace_id);
  if (!id) co_return std::move(id).take_error();
  if (auto path = co_await resolve_workspace_path(state, *id); !path) co_return std::move(path).take_error();
  // One time for the whole batch, so the results and the stored marks of all its sessions agree
  // however long the listing or the app-server takes.
  const int64_t archived_at = catalog::catalog_now_ms();
  auto keys = catalog::validate_session_ids(session_ids);
  if (!keys) co_return std::move(keys).take_error();
  auto snapshot = std::make_shared<catalog::CatalogSnapshot>();  // see assign_workspace_session_folder
  auto ctx = co_await owner_context(state, *id);
  if (!ctx) co_return std::move(ctx).take_error();

  std::vector<WorkspaceSessionMutationResult> results;
  std::vector<SessionOwnerResolution> owners;
  for (const auto& key : *keys) {
    auto [engine, bare] = catalog::parse_session_key_engine(key);
    // Tested before the owner lookup, so a shared key gets its own code and not
    // OWNER_WORKSPACE_UNRESOLVED.
    if (engine == catalog::SessionKeyEngine::Shared) {
      results.push_back(catalog::failed_session_result(key, "UNSUPPORTED_SHARED_SESSION", std::string(kSharedUnsupported)));
      continue;
    }
    auto owner = catalog::resolve_session_owner_workspace(ctx->entries, ctx->workspaces, key);
    // There is no test of exists_on_disk here: a session that resolves to an owner can be archived
    // even when its file was not found.
    if (!owner) {
      results.push_back(catalog::failed_session_result(key, "OWNER_WORKSPACE_UNRESOLVED",
                                                       catalog::session_ownership_error_message(key, ctx->entries)));
      continue;
    }
    // Sent ahead of the catalog write and without regard to its outcome, so an app-server that is
    // absent or refuses does not change the result. Sessions of other engines have no such thread
    // to move.
    if (engine == catalog::SessionKeyEngine::Codex) co_await tell_codex_thread_state(state, *owner, "thread/archive");
    results.push_back(catalog::archived_session_result(*owner, archived_at));
    owners.push_back(std::move(*owner));
  }
  auto groups = group_by_owner(owners);
  auto job = [path = state.workspaces_path, groups, archived_at, snapshot]() {
    std::vector<std::string> failures;  // per group; empty: written
    std::vector<std::string> gone;      // requested ids deleted meanwhile
    for (const auto& [owner_id, group] : groups) {
      // On success the store names the requested ids that were deleted since the snapshot; on
      // failure it gives a text. Either way one string is added to `failures`, which keeps it in
      // step with `groups`.
      auto st = catalog::archive_sessions_in_catalog_store(path, owner_id, group, archived_at, snapshot.get());
      if (st) gone.insert(gone.end(), st->begin(), st->end());
      failures.push_back(st ? std::string() : st.error());
    }
    return std::make_pair(std::move(failures), std::move(gone));
  };
  std::vector<std::string> failures;
  std::vector<std::string> gone;
  try {
    std::tie(failures, gone) = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("catalog store task failed: ") + e.what());
  }
  // Only the sessions of a failed group lose their provisional success. The pass for deleted
  // sessions follows and overwrites whatever stands for them.
  for (size_t i = 0; i < groups.size() && i < failures.size(); ++i)
    if (!failures[i].empty())
      catalog::apply_session_entry_updates(results, groups[i].second, "ARCHIVE_METADATA_WRITE_FAILED",
                                           "failed to update archive metadata: " + failures[i]);
  // A session deleted while this request ran has no owner any more.
  for (auto& r : results)
    if (std::find(gone.begin(), gone.end(), r.session_id) != gone.end())
      r = catalog::failed_session_result(r.session_id, "OWNER_WORKSPACE_UNRESOLVED",
                                         catalog::session_ownership_error_message(r.session_id, {}));
  co_return catalog::mutation_results_value(results);
}

// Undoes both marks of an archived session: the rollout on disk for Codex, one key at a time, then
// the catalog mark for every resolved owner in one pool task. The results therefore come out with
// the unresolved keys first and the rest by owner group, not in request order.
awaitable<Result<Json>> unarchive_workspace_sessions(DaemonState& state, std::string workspace_id,
                                                     std::vector<std::string> session_ids) {
  auto id = catalog::require_workspace_id(workspace_id);
  if (!id) co_return std::move(id).take_error();
  if (auto path = co_await resolve_workspace_path(state, *id); !path) co_return std::move(path).take_error();
  auto keys = catalog::validate_session_ids(session_ids);
  if (!keys) co_return std::move(keys).take_error();
  auto ctx = co_await owner_context(state, *id);
  if (!ctx) co_return std::move(ctx).take_error();

  std::vector<WorkspaceSessionMutationResult> results;
  std::vector<SessionOwnerResolution> owners;
  // What happened to the rollout is remembered by session id here, because the result entries do
  // not exist yet: the store job creates them, and the last loop joins the two.
  std::set<std::string> restored_on_disk;
  std::map<std::string, std::string> restore_failures;
  for (const auto& key : *keys) {
    auto owner = catalog::resolve_session_owner_workspace(ctx->entries, ctx->workspaces, key);
    if (!owner) {
      results.push_back(catalog::failed_session_result(key, "OWNER_WORKSPACE_UNRESOLVED",
                                                       catalog::session_ownership_error_message(key, ctx->entries)));
      continue;
    }
    // A Codex session is archived by either mark: the catalog's, or its
    // rollout in "archived_sessions" (whatever archived it). The connected
    // app-server unarchives its own thread; without one, or where it left the
    // file, the file is moved back as the app-server moves it.
    if (catalog::parse_session_key_engine(key).first == catalog::SessionKeyEngine::Codex) {
      // Asked first so that a session archived in the catalog alone does not start an app-server.
      // If this question itself fails, the disk step is skipped and the catalog mark is still
      // dealt with.
      auto archived = co_await codex_session_archived_on_disk(state, owner->owner_workspace_id, owner->engine_session_id);
      if (archived && *archived) {
        // Today's app-server also records the archive in its own state, so
        // it is asked even when none runs yet: one is started for it. The
        // files are moved only where no app-server could do it.
        (void)co_await ensure_codex_session_for_workspace(state, owner->owner_workspace_id);
        co_await tell_codex_thread_state(state, *owner, "thread/unarchive");
        // This second call decides the outcome on disk. The app-server's reply was ignored, so the
        // session counts as restored only if this succeeds, and its error is what the caller is
        // told.
        auto left = co_await codex_session_archived_on_disk(state, owner->owner_workspace_id,
                                                           owner->engine_session_id, true);
        if (left)
          restored_on_disk.insert(owner->session_id);
        else
          restore_failures[owner->session_id] = left.error();
      }
    }
    // Added even when the rollout could not be restored, so the catalog mark is handled in any
    // case; the recorded failure then replaces the store's result for that session.
    owners.push_back(std::move(*owner));
  }
  auto groups = group_by_owner(owners);
  auto job = [path = state.workspaces_path, groups]() {
    std::vector<WorkspaceSessionMutationResult> out;
    for (const auto& [owner_id, group] : groups) {
      // Unlike the archive job, this one gets finished results from the store, which knows whether
      // a session carried a mark at all. Failed results are built here just for a group whose
      // write failed.
      auto done = catalog::unarchive_sessions_in_store(path, owner_id, group);
      if (done) {
        for (auto& r : *done) out.push_back(std::move(r));
        continue;
      }
      for (const auto& o : group)
        out.push_back(catalog::session_mutation_failure(o, "UNARCHIVE_METADATA_WRITE_FAILED",
                                                        "failed to update unarchive metadata: " + done.error()));
    }
    return out;
  };
  try {
    auto grouped = co_await run_blocking(std::move(job));
    for (auto& r : grouped) results.push_back(std::move(r));
  } catch (const std::exception& e) {
    co_return err(std::string("catalog store task failed: ") + e.what());
  }
  // A session archived only by its file is unarchived once the file is back.
  for (auto& r : results) {
    // A failed restore is tested first and outranks the store's answer: with the rollout still
    // among the archived files, clearing the catalog mark alone does not unarchive the session.
    if (auto failed = restore_failures.find(r.session_id); failed != restore_failures.end()) {
      r.ok = false;
      r.code = "UNARCHIVE_FAILED";
      r.error = failed->second;
    } else if (restored_on_disk.count(r.session_id) && r.code == catalog::kNotArchivedCode) {
      // The store saw no catalog mark and answered kNotArchivedCode, yet the file was brought
      // back, so the request did succeed. Other codes, such as UNARCHIVE_METADATA_WRITE_FAILED,
      // are left as they are even when the file was restored.
      r.ok = true;
      r.code.reset();
      r.error.reset();
    }
  }
  co_return catalog::mutation_results_value(results);
}

// Separates three cases: no object, no "autoSession" or a null one gives an empty optional; a
// value that decodes gives the metadata; a value that does not decode is an error the command can
// report.
Result<std::optional<catalog::AutoSessionMetadata>> read_auto_session_param(const Json& params) {
  if (!params.is_object()) return std::optional<catalog::AutoSessionMetadata>{};
  auto it = params.find("autoSession");
  if (it == params.end() || it->is_null()) return std::optional<catalog::AutoSessionMetadata>{};
  auto decoded = json::decode_value<catalog::AutoSessionMetadata>(*it);
  if (!decoded) return std::move(decoded).take_error();
  return std::optional<catalog::AutoSessionMetadata>(std::move(*decoded));
}

// Records metadata for a session that a command has just started. It returns nothing and writes
// failures to stderr, so a problem here cannot turn the session's successful start into an error.
// Without metadata or without a session id there is nothing to record.
awaitable<void> apply_auto_session_metadata(const std::optional<catalog::AutoSessionMetadata>& auto_session,
                                            DaemonState& state, std::string workspace_id, std::string engine,
                                            std::optional<std::string> session_id) {
  if (!auto_session || !session_id) co_return;
  // The command passes the engine and the bare id separately; the catalog wants one key. From here
  // on the key is used, while the log line keeps the id as it was given.
  std::string key = catalog::engine_prefixed_session_id(engine, *session_id);
  auto fail = [&](const std::string& e) {
    std::fprintf(stderr, "[daemon.auto_session] failed to record metadata for workspace %s session %s: %s\n",
                 workspace_id.c_str(), session_id->c_str(), e.c_str());
  };
  auto id = catalog::require_workspace_id(workspace_id);
  if (!id) co_return fail(id.error());
  if (auto st = co_await resolve_session_folder_workspace(state, *id); !st) co_return fail(st.error());
  auto ids = catalog::validate_session_ids({key});
  if (!ids) co_return fail(ids.error());
  if (ids->empty()) co_return fail(std::string(catalog::kSessionIdRequired));
  key = ids->front();
  auto metadata = catalog::validate_auto_session_metadata(*auto_session);
  if (!metadata) co_return fail(metadata.error());
  // The session was just created by this command in this workspace, so it
  // belongs to it; the key's own engine names the aliases.
  std::string key_engine(catalog::session_key_engine_name(catalog::parse_session_key_engine(key).first));
  // Both forms of the key go to the store: the stable key derived for this workspace and the
  // validated key itself, with the engine name taken from the key and not from the `engine`
  // argument.
  auto job = [path = state.workspaces_path, ws = *id, key, metadata = std::move(*metadata), key_engine]() {
    return catalog::save_auto_session_metadata(path, ws, catalog::stable_session_key(ws, key), metadata, key,
                                               key_engine);
  };
  auto st = co_await on_store_pool(std::move(job));
  if (!st) fail(st.error());
}

// ---------------------------------------------------------------- thread titles

namespace {

// The titles file's path; resolving the folder may migrate a legacy one, so on the pool.
awaitable<Result<fs::path>> titles_path() {
  auto job = [] { return catalog::thread_titles_path(); };
  co_return co_await on_store_pool(std::move(job));
}

}  // namespace

awaitable<Result<Json>> list_thread_titles(DaemonState&) {
  auto path = co_await titles_path();
  if (!path) co_return std::move(path).take_error();
  auto job = [path = *path]() -> Result<Json> {
    auto titles = catalog::list_thread_titles_in(path);
    if (!titles) return std::move(titles).take_error();
    // Starting from an explicit object makes an empty titles file answer {} and not null.
    Json out = Json::object();
    for (auto& [k, v] : *titles) out[k] = std::move(v);
    return out;
  };
  co_return co_await on_store_pool(std::move(job));
}

awaitable<Result<std::string>> set_thread_title(DaemonState&, std::string thread_id, std::string title) {
  // The request checks come first, as the store would make them.
  if (trim_white_space(thread_id).empty()) co_return err(std::string(catalog::kThreadIdRequired));
  // The normalized text is used for the test alone; the title is passed on as given and the
  // store's function returns the result. A title that normalizes to nothing is refused before the
  // titles path is resolved.
  if (catalog::normalize_thread_title(title).empty()) co_return err(std::string(catalog::kTitleRequired));
  auto path = co_await titles_path();
  if (!path) co_return std::move(path).take_error();
  auto job = [path = *path, thread_id = std::move(thread_id), title = std::move(title)]() {
    return catalog::set_thread_title_in(path, thread_id, title);
  };
  co_return co_await on_store_pool(std::move(job));
}

// Moves a title from one thread id to another. A blank id on either side, or two ids equal after
// trimming, is a success that does nothing and does not touch the titles file.
awaitable<Status> rename_thread_title_key(DaemonState&, std::string old_thread_id, std::string new_thread_id) {
  std::string_view from = trim_white_space(old_thread_id);
  std::string_view to = trim_white_space(new_thread_id);
  if (from.empty() || to.empty() || from == to) co_return Status{};
  auto path = co_await titles_path();
  if (!path) co_return std::move(path).take_error();
  // `from` and `to` are views into this coroutine's parameters, so the job gets strings of its
  // own.
  auto job = [path = *path, from = std::string(from), to = std::string(to)]() {
    return catalog::rename_thread_title_key_in(path, from, to);
  };
  co_return co_await on_store_pool(std::move(job));
}

// Trims and lowercases before comparing, so " ZH-CN " selects Simplified Chinese. Everything
// outside the listed names gives English, including "fr" and "zh-tw", and so does a missing
// preference, which counts as "en".
std::string title_language_line(const std::optional<std::string>& preferred_language) {
  std::string lang = catalog::catalog_unicode_lower(trim_white_space(preferred_language.value_or("en")));
  if (lang == "zh" || lang == "zh-cn" || lang == "zh-hans" || lang == "chinese")
    return "Output language: Simplified Chinese.";
  return "Output language: English.";
}

std::string title_instruction_text(const std::optional<std::string>& preferred_language,
                                   std::string_view trimmed_message) {
  // The catalog knows the hidden thread by this opening.
  std::string text(local_codex::kTitleGenerationPromptStart);
  // The text begins with a space because it continues the opening sentence above. The user's
  // message goes last, after its heading, so that no instruction follows it.
  text += " Return only the title text, no quotes, no punctuation-only output, no markdown. Keep it between 3 and 8 "
          "words.\n";
  text += title_language_line(preferred_language);
  text += "\n\nFirst user message:\n";
  text += trimmed_message;
  return text;
}

// Keeps the first line without its line ending, outer white space and surrounding double quotes:
// "\"Fix login\"\r\nMore" gives Fix login. The carriage return and spaces must go before the
// quotes, or a closing quote would not be the last character. The result may be empty, which
// generate_thread_title reports as an error.
std::string clean_generated_title(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_white_space(line);
  while (!line.empty() && line.front() == '"') line.remove_prefix(1);
  while (!line.empty() && line.back() == '"') line.remove_suffix(1);
  return std::string(line);
}

// A zero limit puts the environment variable or the default back in force, because
// title_generation_limit treats zero as not set.
void set_title_generation_limit(std::chrono::milliseconds limit) { g_title_limit_ms = limit.count(); }

namespace {

// Collects the hidden thread's answer: the deltas until "turn/completed" (or
// the end of the queue); a "turn/error" is the failure.
awaitable<Status> collect_title_generation_text(std::shared_ptr<appserver::ThreadListener> listener,
                                                std::shared_ptr<std::string> text) {
  // The listener and the text are held by shared pointers in the parameters, so this coroutine
  // keeps them alive itself, whatever its caller does after a timeout. Messages without a string
  // "method", deltas without a string and unknown methods are passed over.
  for (;;) {
    auto message = co_await listener->next();
    // A closed queue counts as the end of the answer, not as a failure: the text received so far
    // is used, and if there is none the caller reports that no title was generated.
    if (!message) co_return Status{};
    if (!message->is_object() || !message->contains("method") || !(*message)["method"].is_string()) continue;
    const std::string method = (*message)["method"].get<std::string>();
    const Json* params = message->contains("params") ? &(*message)["params"] : nullptr;
    if (method == "item/agentMessage/delta") {
      if (params && params->is_object() && params->contains("delta") && (*params)["delta"].is_string())
        *text += (*params)["delta"].get<std::string>();
    } else if (method == "turn/completed") {
      co_return Status{};
    } else if (method == "turn/error") {
      if (params && params->is_object() && params->contains("error") && (*params)["error"].is_string())
        co_return err((*params)["error"].get<std::string>());
      co_return err(std::string(kTitleGenerationUnknown));
    }
  }
}

// Finds an error that the app-server reported inside an otherwise delivered reply. The presence of
// "error" is what counts; its message is used if it is a string, else the fallback. `has_error` is
// true exactly when a text is returned.
std::optional<std::string> reply_error_text(const Json& reply, std::string_view fallback, bool& has_error) {
  has_error = reply.is_object() && reply.contains("error");
  if (!has_error) return std::nullopt;
  const Json& e = reply["error"];
  if (e.is_object() && e.contains("message") && e["message"].is_string()) return e["message"].get<std::string>();
  return std::string(fallback);
}

// The first present of result.threadId, result.thread.id, threadId, thread.id.
const Json* first_thread_id(const Json& reply) {
  // The result points into `reply` and is valid only as long as that lives. The first id present
  // wins even when it is not a string, so the caller has to check the type. For
  // {"result":{"thread":{"id":"t1"}}} it points at "t1".
  if (!reply.is_object()) return nullptr;
  if (reply.contains("result") && reply["result"].is_object()) {
    const Json& r = reply["result"];
    if (r.contains("threadId")) return &r["threadId"];
    if (r.contains("thread") && r["thread"].is_object() && r["thread"].contains("id")) return &r["thread"]["id"];
  }
  if (reply.contains("threadId")) return &reply["threadId"];
  if (reply.contains("thread") && reply["thread"].is_object() && reply["thread"].contains("id"))
    return &reply["thread"]["id"];
  return nullptr;
}

}  // namespace

// Asks the workspace's connected app-server for a title in a thread of its own, then saves it
// under `thread_id`. The steps depend on each other: start the hidden thread, listen to it, start
// its turn, collect the answer, remove the listener and archive the thread, and only then look at
// the outcome.
awaitable<Result<std::string>> generate_thread_title(DaemonState& state, std::string workspace_id,
                                                     std::string thread_id, std::string user_message,
                                                     std::optional<std::string> preferred_language) {
  std::string message(trim_white_space(user_message));
  if (message.empty()) co_return err(std::string(kTitleMessageRequired));
  std::string instruction = title_instruction_text(preferred_language, message);
  std::shared_ptr<AppServerSession> session;
  {
    auto sessions = co_await state.sessions.lock();
    if (auto it = sessions->find(workspace_id); it != sessions->end()) session = it->second;
  }
  if (!session) co_return err(std::string(kScsWorkspaceNotConnected));
  // Taken from the session found first and kept for both requests, so thread and turn run in the
  // same directory even if another runtime ends up answering.
  const std::string cwd = session->workspace.path;

  Json start_params = Json::object();
  start_params["cwd"] = cwd;
  // Nobody watches the hidden thread, so an approval request would wait without an answer until
  // the time limit.
  start_params["approvalPolicy"] = "never";
  // A runtime that stopped answering is restarted for the next call; this one
  // answers its end.
  // The thread's turn goes to the runtime that started the thread (a new one
  // when the former was restarted first).
  auto answered_by = std::make_shared<std::shared_ptr<AppServerSession>>();
  // The call may be run with another session than the one found above. The outer shared pointer
  // gives this function and the callback one common slot, and each run writes the session it used
  // into it, so the last run is what remains.
  RuntimeCall start = [start_params = std::move(start_params), answered_by](std::shared_ptr<AppServerSession> s) {
    *answered_by = s;
    return s->send_request("thread/start", start_params);
  };
  auto started = co_await call_restarting_silent_runtime(state, workspace_id, session, std::move(start), false);
  if (!started) co_return std::move(started).take_error();
  // The switch must come before the listener and the turn: the thread id is known to the runtime
  // that created the thread, and another one could not continue it. An empty slot keeps the
  // session found at the start.
  if (*answered_by) session = *answered_by;
  bool has_error = false;
  if (auto e = reply_error_text(*started, kTitleThreadStartUnknown, has_error)) co_return err(std::move(*e));
  const Json* tid = first_thread_id(*started);
  if (!tid || !tid->is_string()) co_return err(std::string(kTitleThreadIdMissing) + started->dump());
  const std::string hidden = tid->get<std::string>();

  // Registered before "turn/start" is sent, because the first deltas may arrive before that
  // request is answered and would otherwise have no listener.
  auto listener = session->register_thread_listener(hidden);
  // From here on errors are stored and not returned at once, so that every path reaches the
  // removal of the listener and the archiving of the hidden thread.
  std::optional<std::string> failure;
  auto collected = std::make_shared<std::string>();
  {
    Json turn_params = Json::object();
    turn_params["threadId"] = hidden;
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = instruction;
    turn_params["input"] = Json::array({item});
    turn_params["cwd"] = cwd;
    turn_params["approvalPolicy"] = "never";
    // The turn has to produce a line of text and nothing else, so it runs in a sandbox that does
    // not let it change the workspace.
    turn_params["sandboxPolicy"] = Json{{"type", "readOnly"}};
    auto turn = co_await session->send_request("turn/start", std::move(turn_params));
    if (!turn) {
      // The request failed as a whole; the branch below covers a reply that arrived but carries an
      // error. Both skip the collecting, which would wait for a turn that did not start.
      failure = turn.error();
    } else if (auto e = reply_error_text(*turn, kTitleTurnStartUnknown, has_error)) {
      failure = std::move(*e);
    }
  }
  if (!failure) {
    auto collect = collect_title_generation_text(listener, collected);
    auto outcome =
        co_await with_timeout(std::move(collect), title_generation_limit());
    // Two layers are unpacked: an empty outer value means the time ran out, while the inner Status
    // is the collector's own verdict. Text gathered before a timeout is dropped, since the failure
    // is returned before the text is read.
    if (!outcome) {
      failure = std::string(kTitleTimeout);
    } else if (!*outcome) {
      failure = outcome->error();
    }
  }
  // The route goes and the hidden thread is archived, whatever happened.
  session->unregister_thread_listener(hidden);
  {
    Json archive_params = Json::object();
    archive_params["threadId"] = hidden;
    (void)co_await session->send_request("thread/archive", std::move(archive_params));
  }
  if (failure) co_return err(std::move(*failure));
  std::string title = clean_generated_title(*collected);
  if (title.empty()) co_return err(std::string(kNoTitleGenerated));
  // Goes through the ordinary title command, so a generated title meets the same checks and the
  // same store function as one typed by the user.
  co_return co_await set_thread_title(state, std::move(thread_id), std::move(title));
}

}  // namespace velto::daemon
