// The workspace file methods: bounded reads of workspace files, task output
// artifact tails, external spec trees and files, and files in the allowed
// skill folders. File work runs on the blocking pool; locks are held only for
// the lookups.
//
// Work handed to the pool is always a named callable moved in (see
// run_blocking): a capturing lambda written inline in the call would have its
// captures destroyed twice by GCC 12.

#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "daemon/replies.hpp"
#include "files/absolute_files.hpp"
#include "files/file_io_task.hpp"
#include "files/spec_files.hpp"
#include "files/task_artifact.hpp"
#include "files/workspace_files.hpp"
#include "platform/paths.hpp"
#include "workspaces/lookups.hpp"

namespace velto::daemon {

namespace {

namespace fs = std::filesystem;

// The folder of a workspace for the commands that name the id in their error.
awaitable<Result<std::string>> workspace_folder_naming_id(DaemonState& state, const std::string& id) {
  // No lock is taken in this wrapper. The mutex and the bare map go to the lookup together, so any
  // use of `unsafe_value()` here must keep its mutex beside it.
  co_return co_await workspaces::workspace_path_naming_id(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                          id);
}

// The allowed roots of the absolute file commands: the custom skill roots
// under the settings lock, then the roots under the workspace map's lock,
// never both at once.
awaitable<Result<std::vector<fs::path>>> allowed_roots_for(DaemonState& state, const std::string& workspace_id) {
  // Read once and used for both steps below, so the custom skill roots and the final list of
  // allowed roots are worked out against the same home folder.
  auto home = platform::home_dir();
  std::vector<fs::path> custom;
  {
    // The inner braces end the settings guard before the map lock is awaited. `custom` is declared
    // outside them because the resolved roots must outlive that guard.
    auto settings = co_await state.app_settings.lock();
    custom = files::resolve_custom_skill_roots(settings->custom_skill_directories, home);
  }
  // This guard lives until the coroutine returns, so the whole list of roots is built while the
  // map is locked. The caller gets a list of its own and needs no lock to use it.
  auto map = co_await state.workspaces.lock();
  co_return files::external_file_allowed_roots(state.data_dir, *map, workspace_id, custom, home);
}

// Serves two methods that differ only in `cap`. The checks run from cheap to costly: both
// parameters first, then the workspace lookup, then the read on the pool. The first failure is the
// reply, so a bad path is reported even when the workspace id is unknown too.
awaitable<MethodResult> read_workspace_file(DaemonState& state, const Json& params, uint64_t cap) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", files::kFilePathInvalid);
  if (!path) co_return err(path.error());
  auto root = co_await workspaces::workspace_path_for_id(state.workspaces.mutex(), state.workspaces.unsafe_value(),
                                                         *id);
  if (!root) co_return err(root.error());
  // The job owns its strings, since it runs on another thread and must not refer to this
  // coroutine's locals. After this line `root` and `path` are moved from and must not be read
  // again.
  auto job = [root = std::move(*root), path = std::move(*path), cap] {
    return record_result(files::read_workspace_file_capped(root, path, cap));
  };
  auto content = co_await files::run_file_io_task(files::kReadWorkspaceFileTask, std::move(job));
  co_return content;
}

// The reader gets three things to judge the path by: the workspace folder, the requested path and
// the temp folder. The temp folder is looked up here while the job is built, not later on the pool
// thread.
awaitable<MethodResult> engine_task_output_read_artifact(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", files::kArtifactPathNotAbsolute);
  if (!path) co_return err(path.error());
  auto folder = co_await workspace_folder_naming_id(state, *id);
  if (!folder) co_return err(folder.error());
  auto job = [folder = std::move(*folder), path = std::move(*path), temp = platform::temp_dir()] {
    return record_result(files::read_task_output_artifact_tail(folder, path, temp));
  };
  auto content = co_await files::run_file_io_task("engine_task_output_read_artifact", std::move(job));
  co_return content;
}

// The workspace lookup only decides whether the call goes on: an unknown id ends it with an error
// that names the id. The scan itself works from `spec_root` and the entry cap, and the folder is
// not passed to it.
awaitable<MethodResult> list_external_spec_tree(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto spec_root = required_path_param(params, "specRoot", files::kSpecRootNotAbsolute);
  if (!spec_root) co_return err(spec_root.error());
  auto folder = co_await workspace_folder_naming_id(state, *id);
  if (!folder) co_return err(folder.error());
  auto job = [spec_root = std::move(*spec_root)] {
    return record_result(files::scan_external_spec_tree(spec_root, files::kSpecTreeEntryCap));
  };
  auto listing = co_await files::run_file_io_task("list_external_spec_tree", std::move(job));
  co_return listing;
}

// The root folder and the relative path of the external spec file commands.
struct SpecFileParams {
  std::string id;
  std::string spec_root;
  std::string path;
};

// Shared by the read and write commands so that both check in the same order: workspaceId,
// specRoot, path. With both specRoot and path missing, the caller hears about specRoot. This is a
// plain function, not a coroutine, hence `return` with `take_error()` instead of `co_return
// err(...)`.
Result<SpecFileParams> spec_file_params(const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) return std::move(id).take_error();
  auto spec_root = required_path_param(params, "specRoot", files::kSpecRootNotAbsolute);
  if (!spec_root) return std::move(spec_root).take_error();
  auto path = required_path_param(params, "path", files::kSpecPathInvalid);
  if (!path) return std::move(path).take_error();
  return SpecFileParams{std::move(*id), std::move(*spec_root), std::move(*path)};
}

awaitable<MethodResult> read_external_spec_file(DaemonState& state, const Json& params) {
  auto p = spec_file_params(params);
  if (!p) co_return err(p.error());
  // `p->id` is used here before the job below moves the other two strings out of `p`. Keep the
  // lookup ahead of the moves if this is rearranged.
  auto folder = co_await workspace_folder_naming_id(state, p->id);
  if (!folder) co_return err(folder.error());
  auto job = [spec_root = std::move(p->spec_root), path = std::move(p->path)] {
    return record_result(files::read_external_spec_file_capped(spec_root, path));
  };
  auto content = co_await files::run_file_io_task("read_external_spec_file", std::move(job));
  co_return content;
}

awaitable<MethodResult> write_external_spec_file(DaemonState& state, const Json& params) {
  auto p = spec_file_params(params);
  if (!p) co_return err(p.error());
  // Checked after the three shared parameters but before the workspace lookup, so a request
  // without content fails without touching the workspace map.
  auto content = required_string_param(params, "content");
  if (!content) co_return err(content.error());
  auto folder = co_await workspace_folder_naming_id(state, p->id);
  if (!folder) co_return err(folder.error());
  // Unlike the reading jobs, this one returns the status of the write as it is, with no
  // `record_result`. `from_status` turns it into the method's reply once the coroutine has
  // resumed.
  auto job = [spec_root = std::move(p->spec_root), path = std::move(p->path), content = std::move(*content)] {
    return files::write_external_spec_file_checked(spec_root, path, content);
  };
  auto written = co_await files::run_file_io_task("write_external_spec_file", std::move(job));
  co_return from_status(written);
}

awaitable<MethodResult> list_external_absolute_directory_children(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", files::kInvalidDirectoryPath);
  if (!path) co_return err(path.error());
  // The roots are a snapshot taken before the job is queued. A change to the skill folder settings
  // or the workspace map while the job waits for a pool thread does not alter what this call may
  // list.
  auto roots = co_await allowed_roots_for(state, *id);
  if (!roots) co_return err(roots.error());
  auto job = [path = std::move(*path), roots = std::move(*roots)] {
    return record_result(files::list_external_directory_children(path, roots, files::kExternalChildrenCap));
  };
  auto listing = co_await files::run_file_io_task("list_external_absolute_directory_children", std::move(job));
  co_return listing;
}

awaitable<MethodResult> read_external_absolute_file(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", files::kInvalidFilePathNoPeriod);
  if (!path) co_return err(path.error());
  auto roots = co_await allowed_roots_for(state, *id);
  if (!roots) co_return err(roots.error());
  // Path and roots travel together into the job, and the reader receives both. No state of the
  // daemon is reached from the pool thread, so no lock is needed there.
  auto job = [path = std::move(*path), roots = std::move(*roots)] {
    return record_result(files::read_external_absolute_file_capped(path, roots));
  };
  auto content = co_await files::run_file_io_task("read_external_absolute_file", std::move(job));
  co_return content;
}

awaitable<MethodResult> write_external_absolute_file(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return err(id.error());
  auto path = required_path_param(params, "path", files::kInvalidFilePathNoPeriod);
  if (!path) co_return err(path.error());
  // The content is copied out of the request before the roots are looked up. From the first
  // suspension onwards the coroutine no longer reads `params`, a rule that the other handlers here
  // keep as well.
  auto content = required_string_param(params, "content");
  if (!content) co_return err(content.error());
  auto roots = co_await allowed_roots_for(state, *id);
  if (!roots) co_return err(roots.error());
  auto job = [path = std::move(*path), roots = std::move(*roots), content = std::move(*content)] {
    return files::write_external_absolute_file_capped(path, roots, content);
  };
  auto written = co_await files::run_file_io_task("write_external_absolute_file", std::move(job));
  co_return from_status(written);
}

}  // namespace

void register_file_methods(MethodTable& table) {
  // The lambda only adds the read cap to the common signature. It is not a coroutine itself: it
  // returns the awaitable of `read_workspace_file`, which holds `state` and `params` by reference,
  // so both must still be alive when that awaitable is run.
  table.add("read_workspace_file", [](DaemonState& state, const Json& params) -> awaitable<MethodResult> {
    return read_workspace_file(state, params, files::kWorkspaceFileReadCap);
  });
  // Same path as above with the preview cap. Both also run under the same task name,
  // `kReadWorkspaceFileTask`, so the name given to the pool does not tell them apart.
  table.add("read_workspace_file_preview", [](DaemonState& state, const Json& params) -> awaitable<MethodResult> {
    return read_workspace_file(state, params, files::kWorkspaceFilePreviewCap);
  });
  table.add("engine_task_output_read_artifact", engine_task_output_read_artifact);
  table.add("list_external_spec_tree", list_external_spec_tree);
  table.add("read_external_spec_file", read_external_spec_file);
  table.add("write_external_spec_file", write_external_spec_file);
  table.add("list_external_absolute_directory_children", list_external_absolute_directory_children);
  table.add("read_external_absolute_file", read_external_absolute_file);
  table.add("write_external_absolute_file", write_external_absolute_file);
}

}  // namespace velto::daemon
