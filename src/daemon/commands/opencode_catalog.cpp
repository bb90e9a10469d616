#include "daemon/commands/opencode_catalog.hpp"

#include "catalog/session_keys.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "local_codex/session_entries.hpp"
#include "opencode/command.hpp"
#include "opencode/opencode_sessions.hpp"
#include "opencode/session_files.hpp"
#include "opencode/session_list_memory.hpp"

#include <map>


namespace velto::daemon {

namespace {

constexpr std::string_view kOcListFailedToExecute = "Failed to execute opencode session list: ";
constexpr std::string_view kOcListFailed = "opencode session list failed: ";
constexpr std::string_view kOcDeleteFailedToExecute = "Failed to execute opencode session delete: ";
constexpr std::string_view kOcDeleteFailed = "opencode session delete failed: ";
constexpr std::string_view kOcLogTarget = "velto_daemon::engine::commands";
constexpr std::string_view kOcSessionNotFound = "[SESSION_NOT_FOUND] OpenCode session not found: ";

void oc_warn(const std::string& text) {
  if (log::enabled(log::Level::Warn)) log::warn(kOcLogTarget, text);
}

std::string oc_time_limit_text(std::chrono::milliseconds limit) {
  return "timed out after " + std::to_string(limit.count() / 1000) + "s";
}

// The catalog entries of the rows of one workspace's session list, in order.
std::vector<catalog::WorkspaceSessionCatalogEntry> oc_entries(std::vector<OpenCodeSessionSummary> rows,
                                                              const workspaces::WorkspaceEntry& w,
                                                              const catalog::WorkspaceSessionCatalogMetadata& md,
                                                              const catalog::CatalogMetadataMap& metadata) {
  std::vector<catalog::WorkspaceSessionCatalogEntry> out;
  for (auto& row : rows)
    out.push_back(local_codex::listed_workspace_entry(w, "opencode", row.session_id, std::move(row.title),
                                                      row.updated_at.value_or(0), md, metadata));
  return out;
}

// One run of `opencode session list`, read into its rows.
awaitable<opencode::SessionListAnswer> oc_run_list(platform::Command cmd) {
  // A hung command line costs the listing at most the limit; its tree is ended.
  const auto time_limit = opencode::opencode_cli_time_limit();
  auto out = co_await platform::run_capture(cmd, time_limit);
  if (!out) co_return err(std::string(kOcListFailedToExecute) + out.error());
  if (out->timed_out) co_return err(std::string(kOcListFailedToExecute) + oc_time_limit_text(time_limit));
  if (out->output_overflow)
    co_return err(std::string(kOcListFailedToExecute) + std::string(opencode::kCliOutputTooLarge));
  if (!out->success()) {
    std::string text(trim_white_space(strip_ansi_escapes(lossy_utf8(out->err))));
    // A child ended by a signal has no exit code and maybe nothing on its error output.
    if (text.empty()) text = out->status_text();
    co_return err(std::string(kOcListFailed) + text);
  }
  auto rows = parse_opencode_session_json(lossy_utf8(out->out));
  if (!rows) co_return err(std::string(kOcListFailed) + rows.error());
  co_return std::move(*rows);
}

}  // namespace

awaitable<std::vector<OpenCodeSessionSummary>> opencode_rows_of_workspace(DaemonState& state,
                                                                           std::string workspace_id,
                                                                           std::vector<OpenCodeSessionSummary> rows) {
  std::vector<std::pair<std::string, std::string>> folders;
  {
    auto map = co_await state.workspaces.lock();
    for (const auto& [id, entry] : *map) folders.emplace_back(id, entry.path);
  }
  auto job = [rows = std::move(rows), id = std::move(workspace_id), folders = std::move(folders)]() mutable {
    return opencode_sessions_of_workspace(std::move(rows), id, folders);
  };
  co_return co_await run_blocking(std::move(job));
}

awaitable<opencode::SessionListAnswer> run_opencode_session_list_json(platform::Command cmd) {
  co_return co_await oc_run_list(std::move(cmd));
}

namespace {

// The runs that a listing started for its scope, by workspace id.
using OcPrepared = std::map<std::string, opencode::SessionListTicket>;

// Every row is kept: the catalog sorts and pages them with the other engines'.
// A list as long as the count asked for may have left older sessions out.
awaitable<Result<CatalogSourceListing>> oc_list(
    DaemonState& state, const workspaces::WorkspaceEntry& w, const catalog::WorkspaceSessionCatalogMetadata& md,
    const catalog::CatalogMetadataMap& metadata, std::optional<uint64_t>, const CatalogSourcePreparation& prepared) {
  opencode::SessionListTicket run;
  if (const auto* runs = static_cast<const OcPrepared*>(prepared.get()))
    if (auto it = runs->find(w.id); it != runs->end()) run = it->second;
  opencode::SessionListAnswer rows = err(std::string());
  if (run) {
    rows = co_await opencode::session_list_answer(std::move(run));
  } else {
    auto config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
    auto cmd = opencode::build_opencode_catalog_session_list_command(w.path, config);
    if (!cmd) co_return err(cmd.error());
    rows = co_await opencode::session_list(std::move(*cmd), oc_run_list);
  }
  if (!rows) co_return std::move(rows).take_error();
  CatalogSourceListing listed;
  // The project's list may be cut, and with it this folder's share.
  listed.cut = rows->size() >= opencode::opencode_session_list_count();
  auto own = co_await opencode_rows_of_workspace(state, w.id, std::move(*rows));
  listed.entries = oc_entries(std::move(own), w, md, metadata);
  co_return listed;
}

// Starts the scope's folders at once; each `oc_list` then waits for its own.
awaitable<CatalogSourcePreparation> oc_prepare(DaemonState& state,
                                               const std::vector<workspaces::WorkspaceEntry>& scope) {
  auto config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
  auto runs = std::make_shared<OcPrepared>();
  for (const auto& w : scope)
    if (auto cmd = opencode::build_opencode_catalog_session_list_command(w.path, config)) {
      auto run = co_await opencode::start_session_list(std::move(*cmd), oc_run_list);
      (*runs)[w.id] = std::move(run);
    }
  co_return runs;
}

awaitable<bool> oc_enabled(DaemonState& state) {
  auto settings = co_await state.app_settings.snapshot();
  co_return settings.opencode_enabled;
}

}  // namespace

CatalogEngineSource opencode_catalog_source() {
  CatalogEngineSource source;
  source.engine = "opencode";
  source.unavailable_code = "opencode-history-unavailable";
  source.list = oc_list;
  source.prepare = oc_prepare;
  source.enabled = oc_enabled;
  source.absent = [](const std::string& error) {
    return error.find("OpenCode CLI not found") != std::string::npos ||
           error.find("OpenCode CLI is disabled in CLI validation settings") != std::string::npos;
  };
  return source;
}

awaitable<Status> delete_opencode_session(DaemonState& state, std::string owner_workspace_id,
                                          std::string engine_session_id) {
  std::string path;
  {
    auto map = co_await state.workspaces.lock();
    auto it = map->find(owner_workspace_id);
    if (it == map->end()) co_return err(std::string("[WORKSPACE_NOT_CONNECTED] Workspace not found"));
    path = it->second.path;
  }
  auto config = co_await state.engine_manager->get_engine_config(EngineType::OpenCode);
  auto cmd = opencode::build_opencode_session_delete_command(path, config, engine_session_id);
  if (!cmd) co_return err(cmd.error());
  const auto time_limit = opencode::opencode_cli_time_limit();
  auto out = co_await platform::run_capture(*cmd, time_limit);
  // Whatever came of it, the folder's remembered session lists may be stale.
  opencode::forget_session_lists(path);
  // The command line's own failure, kept as the outcome when the files
  // cannot be found either.
  std::string cli_failure;
  if (!out) {
    oc_warn("opencode session delete command unavailable, fallback to filesystem delete: session_id=" +
            engine_session_id + ", error=" + out.error());
    cli_failure = std::string(kOcDeleteFailedToExecute) + out.error();
  } else if (out->timed_out) {
    // The command may or may not have deleted the session: only files found
    // below make it deleted.
    cli_failure = std::string(kOcDeleteFailedToExecute) + oc_time_limit_text(time_limit);
    oc_warn("opencode session delete failed, fallback to filesystem delete: session_id=" + engine_session_id +
            ", stderr=" + cli_failure);
  } else if (out->output_overflow) {
    cli_failure = std::string(kOcDeleteFailedToExecute) + std::string(opencode::kCliOutputTooLarge);
    oc_warn("opencode session delete failed, fallback to filesystem delete: session_id=" + engine_session_id +
            ", stderr=" + cli_failure);
  } else if (out->success()) {
    co_return Status{};
  } else {
    std::string text(trim_white_space(strip_ansi_escapes(lossy_utf8(out->err))));
    oc_warn("opencode session delete failed, fallback to filesystem delete: session_id=" + engine_session_id +
            ", stderr=" + text);
    // Only the command line's own "not found" answer counts as already gone.
    if (ascii_lower(text).find("session not found") != std::string::npos) {
      cli_failure = std::string(kOcSessionNotFound) + engine_session_id;
    } else {
      // A child ended by a signal has no exit code and maybe nothing on its error output.
      if (text.empty()) text = out->status_text();
      cli_failure = std::string(kOcDeleteFailed) + text;
    }
  }
  auto folders = opencode::opencode_session_folders(config ? config->home_dir : std::nullopt);
  auto job = [workspace = std::filesystem::path(path), id = engine_session_id, folders] {
    return opencode::delete_opencode_session_files(workspace, id, folders);
  };
  Status removed = co_await run_blocking(std::move(job));
  opencode::forget_session_lists(path);
  if (removed) co_return Status{};
  // Finding nothing leaves the command line's failure as the answer.
  if (removed.error().starts_with(opencode::kOpenCodeSessionFileNotFound)) co_return err(std::move(cli_failure));
  co_return removed;
}

}  // namespace velto::daemon
