/*
 * Lists, deletes, restores and rewinds the Codex session files that belong to a workspace. Each
 * operation checks its input, copies the workspace map under its lock, and then does the file work
 * on a blocking thread from that copy, so the lock is not held during disk access. The listing
 * alone has a time limit: its job posts the result back to the runtime and cancels a timer on
 * which the coroutine waits. The other operations await `run_blocking` and turn exceptions into
 * error results.
 */
#include "daemon/commands/local_codex_sessions.hpp"

#include "common/async.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "local_codex/rewind.hpp"
#include "local_codex/session_roots.hpp"
#include "workspaces/lookups.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;

// Milliseconds, so the default is one minute. Each listing reads it once at its start, and a
// change affects later listings only.
std::atomic<int64_t> g_local_listing_limit_ms{60000};

struct LocalRootsSnapshot {
  std::string workspace_path;
  workspaces::WorkspaceMap map;
};

// A copy of the map and the workspace's path, or "workspace not found".
awaitable<Result<LocalRootsSnapshot>> local_codex_snapshot(DaemonState& state, const std::string& workspace_id) {
  auto map = co_await state.workspaces.lock();
  auto it = map->find(workspace_id);
  if (it == map->end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
  co_return LocalRootsSnapshot{it->second.path, *map};
}

// Shared by the waiting coroutine and the delivery. The timer doubles as the wake-up signal, and
// `result` tells the two outcomes apart: set means the scan finished, empty means the time ran
// out.
struct LocalScanWait {
  explicit LocalScanWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Result<std::vector<local_codex::LocalCodexSession>>> result;
  std::vector<std::string> degraded_homes;
  local_codex::SharedCodexSessions all;
};

}  // namespace

void set_local_codex_listing_limit(std::chrono::milliseconds limit) { g_local_listing_limit_ms = limit.count(); }

awaitable<Result<WorkspaceLocalCodexSessions>> list_workspace_local_codex_sessions(DaemonState& state,
                                                                                  std::string workspace_id,
                                                                                  uint64_t limit,
                                                                                  bool include_archived) {
  const std::string id(trim_white_space(workspace_id));
  if (id.empty()) co_return err(std::string(local_codex::kWorkspaceIdRequired));
  // A limit of 0 is raised to 1; other values pass unchanged.
  const uint64_t effective = limit == 0 ? 1 : limit;
  auto snapshot = co_await local_codex_snapshot(state, id);
  if (!snapshot) co_return std::move(snapshot).take_error();

  auto control = std::make_shared<local_codex::ScanControl>();
  auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<LocalScanWait>(ex);
  // The clock starts before the job is posted, so time spent queued in the pool counts against the
  // limit too.
  wait->timer.expires_after(std::chrono::milliseconds(g_local_listing_limit_ms.load()));
  auto snap = std::make_shared<LocalRootsSnapshot>(std::move(*snapshot));
  // The job hands the wait state on to the runtime thread and keeps no copy,
  // so the timer inside is only ever touched (and destroyed) there.
  auto scan_job = [snap, control, wait, ex, effective, id, include_archived]() mutable {
    Result<std::vector<local_codex::LocalCodexSession>> out = std::vector<local_codex::LocalCodexSession>{};
    std::vector<std::string> degraded;
    local_codex::SharedCodexSessions all;
    try {
      auto roots = local_codex::collect_codex_session_roots(snap->map, snap->workspace_path);
      // Archived sessions are left out by dropping every root whose last path component is the
      // archive folder, before anything is scanned.
      if (!include_archived)
        std::erase_if(roots.roots, [](const fs::path& root) {
          return root.filename() == local_codex::kArchivedSessionsFolder;
        });
      // Unreadable provider homes are warnings of the local-usage log area: the
      // listing goes on with the roots that were found and hands the texts on
      // to the catalog.
      if (log::enabled(log::Level::Warn))
        for (const auto& home : roots.diagnostics)
          log::warn(log::kTargetLocalUsage,
                    "[local_usage.codex] provider home source degraded for workspace " + id + ": " + home);
      // Moved only after the logging loop has read the texts, and handed on even when warnings are
      // not logged.
      degraded = std::move(roots.diagnostics);
      // The job's own `control` pointer keeps the cancel flag alive even if the coroutine has
      // already timed out and returned.
      all = local_codex::scan_codex_session_files_shared(snap->workspace_path, roots.roots, control.get(), effective);
      // A copy, so that moving the result out to the caller later leaves the shared list in `all`
      // untouched.
      out = *all;
    } catch (const std::exception& e) {
      // An exception leaving the job would surface on a pool thread and never reach the waiting
      // coroutine, so it travels as an error result.
      out = err(std::string("local codex session scan failed: ") + e.what());
    }
    auto deliver = [wait = std::move(wait), out = std::move(out), degraded = std::move(degraded),
                    all = std::move(all)]() mutable {
      wait->result = std::move(out);
      wait->degraded_homes = std::move(degraded);
      wait->all = std::move(all);
      // Cancelled last, once all fields are filled, because this is what resumes the coroutine.
      wait->timer.cancel();
    };
    asio::post(ex, std::move(deliver));
  };
  // There is no suspension between this post and the wait below, so on the runtime thread the
  // delivery cannot run in between. A cancel that came before the wait would find nothing to
  // cancel, and the listing would sit out its full limit.
  asio::post(blocking_pool(), std::move(scan_job));
  boost::system::error_code ec;
  // Cancelling is the normal way to finish, so the error code is redirected instead of thrown. It
  // is not examined, since `result` alone decides.
  co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A result that arrives just as the timer expires still counts. After a real timeout a late
  // delivery only fills the wait state it still shares, which nobody reads any more.
  if (!wait->result) {
    control->cancelled = true;  // the scan stops at its next file instead of running on unseen
    co_return err(std::string(kLocalFallbackTimedOut));
  }
  if (!*wait->result) co_return std::move(*wait->result).take_error();
  // The first dereference opens the optional, the second the Result, whose error case was handled
  // just above.
  co_return WorkspaceLocalCodexSessions{snap->workspace_path, std::move(**wait->result),
                                       std::move(wait->degraded_homes), std::move(wait->all)};
}

awaitable<Result<std::vector<local_codex::CodexSessionDeleteResult>>> delete_local_codex_session_files(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids) {
  const std::string id(trim_white_space(workspace_id));
  if (id.empty()) co_return err(std::string(local_codex::kWorkspaceIdRequired));
  // An empty list succeeds at once, before the workspace is looked up, so even an unknown
  // workspace id yields an empty result here.
  if (session_ids.empty()) co_return std::vector<local_codex::CodexSessionDeleteResult>{};
  // The ids are validated before the job exists, so a rejected list leaves every file untouched.
  auto ids = local_codex::validate_session_ids_for_delete(session_ids);
  if (!ids) co_return std::move(ids).take_error();
  auto snapshot = co_await local_codex_snapshot(state, id);
  if (!snapshot) co_return std::move(snapshot).take_error();
  auto job = [snap = std::move(*snapshot), ids = std::move(*ids)]() {
    auto roots = local_codex::collect_codex_session_roots(snap.map, snap.workspace_path);
    return local_codex::delete_codex_session_files_blocking(ids, snap.workspace_path, roots.roots);
  };
  try {
    // Awaited inside the try block, so that an exception from the job is caught here rather than
    // in the caller.
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("codex session delete task failed: ") + e.what());
  }
}

awaitable<Result<std::map<std::string, std::vector<std::string>>>> codex_history_refusals(
    DaemonState& state, std::string workspace_id, std::vector<std::string> session_ids) {
  const std::string id(trim_white_space(workspace_id));
  // A blank workspace id has no message of its own here, unlike in the delete; it simply goes to
  // the map lookup.
  auto snapshot = co_await local_codex_snapshot(state, id);
  if (!snapshot) co_return std::move(snapshot).take_error();
  auto job = [snap = std::move(*snapshot), ids = std::move(session_ids)]() {
    auto roots = local_codex::collect_codex_session_roots(snap.map, snap.workspace_path);
    // The lineage is gathered from all roots of the workspace, not just from the files of the ids
    // asked about.
    return local_codex::history_refusals(local_codex::collect_history_lineage(roots.roots), ids);
  };
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("codex session delete task failed: ") + e.what());
  }
}

awaitable<Result<bool>> codex_session_archived_on_disk(DaemonState& state, std::string workspace_id,
                                                      std::string session_id, bool restore) {
  const std::string id(trim_white_space(session_id));
  // A blank or unsafe id answers false rather than an error, before the workspace is even looked
  // up.
  if (id.empty() || local_codex::is_unsafe_session_id(id)) co_return false;
  auto snapshot = co_await local_codex_snapshot(state, std::string(trim_white_space(workspace_id)));
  if (!snapshot) co_return std::move(snapshot).take_error();
  auto job = [snap = std::move(*snapshot), id, restore]() -> Result<bool> {
    const auto roots = local_codex::collect_codex_session_root_paths(snap.map, snap.workspace_path);
    auto archived = local_codex::archived_codex_session_files(id, snap.workspace_path, roots);
    if (!archived) return std::move(archived).take_error();
    // Restoring stops at the first failure and does not undo earlier moves: if the second of three
    // files fails, the first stays restored and the third stays archived.
    if (restore)
      for (const auto& file : *archived)
        if (auto moved = local_codex::restore_archived_codex_session_file(file); !moved)
          return std::move(moved).take_error();
    // The list was made before any move, so true means that archived files were found, also when
    // they have just been restored.
    return !archived->empty();
  };
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("codex session file task failed: ") + e.what());
  }
}

awaitable<Result<uint64_t>> rewind_codex_session_files(DaemonState& state, std::string workspace_id,
                                                       std::string source_session_id, std::string target_session_id,
                                                       std::optional<std::string> target_message_id,
                                                       uint32_t target_index,
                                                       std::optional<uint32_t> local_message_count,
                                                       RewindFileOptions options) {
  const std::string ws(trim_white_space(workspace_id));
  const std::string source(trim_white_space(source_session_id));
  const std::string target(trim_white_space(target_session_id));
  std::optional<std::string> message;
  // A blank message id is treated like a missing one.
  if (target_message_id && !trim_white_space(*target_message_id).empty())
    message = std::string(trim_white_space(*target_message_id));
  if (ws.empty()) co_return err(std::string(local_codex::kWorkspaceIdRequired));
  if (source.empty()) co_return err("source_session_id is required");
  if (local_codex::is_unsafe_session_id(source)) co_return err("invalid source_session_id");
  if (target.empty()) co_return err("target_session_id is required");
  if (local_codex::is_unsafe_session_id(target)) co_return err("invalid target_session_id");
  // Turns are counted from 1, so 0 names no turn and is refused before any file is touched.
  if (target_index == 0) co_return err("target_user_turn_index must be >= 1 for codex rewind");
  auto snapshot = co_await local_codex_snapshot(state, ws);
  if (!snapshot) co_return std::move(snapshot).take_error();
  // A count of 0 is treated as not given, so the rewrite sees either a positive count or none.
  if (local_message_count && *local_message_count == 0) local_message_count.reset();
  auto job = [snap = std::move(*snapshot), source, target, message, target_index, local_message_count,
              options = std::move(options)]() {
    local_codex::RewindRewriteRequest req;
    req.workspace_path = snap.workspace_path;
    req.roots = local_codex::collect_codex_session_root_paths(snap.map, snap.workspace_path);
    req.source_session_id = source;
    req.target_session_id = target;
    req.target_index = target_index;
    req.target_message_id = message;
    req.local_message_count = local_message_count;
    // The option values are passed on as they came, while the ids above were trimmed first.
    req.target_turn_id = options.target_turn_id;
    req.keep_source_files = options.keep_source_files;
    req.fork_session_id = options.fork_session_id;
    return local_codex::rewrite_codex_session_for_rewind(req);
  };
  try {
    co_return co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return err(std::string("codex rewind rewrite task failed: ") + e.what());
  }
}

}  // namespace velto::daemon
