// The workspace listing methods: the whole file tree of a workspace and the
// children of one of its folders. The workspace map's lock is held only for
// the lookup; the scan, the cache, the signature work and the building of the
// reply value run on the blocking pool.

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "listing/directory_children.hpp"
#include "listing/tree_listing.hpp"
#include "workspaces/lookups.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velto::daemon {

namespace {

constexpr std::string_view kJoinFileScanFailed = "failed to join workspace file scan task: ";
constexpr std::string_view kJoinDirectoryScanFailed = "failed to join workspace directory scan task: ";

// Runs `work` (returning Result<R>) on the blocking pool; a task that fails
// gives `join_failure` followed by its text.
template <class F>
awaitable<std::invoke_result_t<F>> run_scan(std::string_view join_failure, F work) {
  using R = std::invoke_result_t<F>;
  std::string failure;
  try {
    auto job = [w = std::move(work)]() mutable { return std::optional<R>(w()); };
    auto out = co_await run_blocking(std::move(job));
    co_return std::move(*out);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return R(err(std::string(join_failure) + failure));
}

awaitable<MethodResult> list_workspace_files(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  const bool force_refresh = optional_bool_param(params, "forceRefresh").value_or(false);
  auto root = co_await workspaces::workspace_path_for_id(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                         *id);
  if (!root) co_return err(root.error());
  // A named task: GCC destroys lambda temporaries in a co_await operand twice.
  // The reply value is built on the pool too: a deep tree gives a large one.
  auto task = [root = std::move(*root), force_refresh] {
    return record_result(listing::list_workspace_files_task(listing::workspace_listing_cache(), root,
                                                            listing::kTreeEntryCap, force_refresh));
  };
  co_return co_await run_scan(kJoinFileScanFailed, std::move(task));
}

awaitable<MethodResult> list_workspace_directory_children(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", listing::kDirectoryPathInvalid);
  if (!path) co_return err(path.error());
  const bool force_refresh = optional_bool_param(params, "forceRefresh").value_or(false);
  auto root = co_await workspaces::workspace_path_for_id(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                         *id);
  if (!root) co_return err(root.error());
  auto task = [root = std::move(*root), path = std::move(*path), force_refresh] {
    return record_result(listing::list_workspace_directory_children_task(
        listing::workspace_listing_cache(), root, path, listing::kChildrenEntryCap, force_refresh));
  };
  co_return co_await run_scan(kJoinDirectoryScanFailed, std::move(task));
}

}  // namespace

void register_listing_methods(MethodTable& table) {
  table.add("list_workspace_files", list_workspace_files);
  table.add("list_workspace_directory_children", list_workspace_directory_children);
}

}  // namespace velto::daemon
