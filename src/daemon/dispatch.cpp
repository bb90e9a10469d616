#include "daemon/dispatch.hpp"

#include "daemon/daemon_state.hpp"
#include "daemon/replies.hpp"
#include "engine/engine_manager.hpp"
#include "records/engine_type.hpp"
#include "runtime/pool.hpp"
#include "platform/environment.hpp"

#include <algorithm>
#include <array>
#include <iostream>

namespace velto::daemon {

namespace {

constexpr const char* kInternalErrorPrefix = "internal error: ";

// Sorted, for binary search.
constexpr std::array<std::string_view, 43> kOkWithoutValue{
    "checkout_git_branch",
    "cherry_pick_commit",
    "claude_pty_close",
    "claude_pty_resize",
    "claude_pty_write",
    "commit_git",
    "connect_workspace",
    "create_git_branch",
    "create_git_branch_from_branch",
    "create_git_branch_from_commit",
    "delete_claude_session",
    "delete_gemini_session",
    "delete_git_branch",
    "delete_workspace_session_folder",
    "engine_interrupt",
    "engine_interrupt_turn",
    "ensure_workspace_path_dir",
    "file_write",
    "git_fetch",
    "git_pull",
    "git_push",
    "git_sync",
    "merge_git_branch",
    "pull_git",
    "push_git",
    "rebase_git_branch",
    "remove_workspace",
    "remove_worktree",
    "rename_git_branch",
    "rename_thread_title_key",
    "rename_worktree_upstream",
    "reset_git_commit",
    "revert_commit",
    "revert_git_all",
    "revert_git_file",
    "stage_git_all",
    "stage_git_file",
    "switch_engine",
    "sync_git",
    "unstage_git_file",
    "worktree_setup_mark_ran",
    "write_external_absolute_file",
    "write_external_spec_file",
};

// Sorted, for binary search: the calls that start work in a workspace (a
// message, a thread command, a runtime start) or touch its sessions' files.
// Each holds the workspace's work while it runs, so a step on the workspace
// (a worktree rename, a rewind's restart) waits for it, and it waits for the
// step. `connect_workspace` names the workspace `id`, the others `workspaceId`.
constexpr std::array<std::string_view, 13> kWorkspaceWorkMethods{
    "archive_thread",    "connect_workspace",   "delete_codex_session",     "delete_codex_sessions", "engine_prewarm",
    "engine_send_message", "engine_send_message_sync", "fork_thread",        "resume_thread",         "send_user_message",
    "start_review",      "start_thread",        "thread_compact",
};
static_assert(std::is_sorted(kWorkspaceWorkMethods.begin(), kWorkspaceWorkMethods.end()));

std::optional<std::string> workspace_of_work_request(std::string_view method, const Json& params) {
  if (!std::binary_search(kWorkspaceWorkMethods.begin(), kWorkspaceWorkMethods.end(), method)) return std::nullopt;
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(method == "connect_workspace" ? "id" : "workspaceId");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether a work request works on the workspace's Codex runtime: every
// thread command does; an engine message only for the Codex engine (named, or
// the active one). A rewind's restart waits for this work alone.
awaitable<bool> is_codex_work(std::string_view method, const Json& params, DaemonState& state) {
  if (!method.starts_with("engine_")) co_return true;
  if (method == "engine_prewarm") co_return false;
  if (auto it = params.find("engine"); it != params.end() && it->is_string())
    co_return parse_engine_type(it->get<std::string>()) == EngineType::Codex;
  if (!state.engine_manager) co_return false;
  co_return co_await state.engine_manager->get_manager_active_engine() == EngineType::Codex;
}

awaitable<MethodResult> run_body(const MethodTable::Entry& entry, DaemonState& state, const Json& params,
                                 const RequestContext& ctx) {
  if (entry.with_context) co_return co_await entry.with_context(state, params, ctx);
  co_return co_await entry.body(state, params);
}

}  // namespace

bool answers_ok_without_value(std::string_view method) {
  return std::binary_search(kOkWithoutValue.begin(), kOkWithoutValue.end(), method);
}

std::optional<std::string_view> result_without_body(std::string_view method) {
  if (method == "ping") return std::string_view(R"({"ok":true})");
  return std::nullopt;
}

awaitable<MethodResult> dispatch_rpc(const MethodTable& table, std::string_view client_version, const Json& params,
                                     DaemonState& state, ClaudeTerminalRegistry* terminals,
                                     std::string_view connection_id, std::string_view method) {
  if (method == "ping") co_return ok_result();
  const auto* entry = table.find_entry(method);
  if (!entry || (!entry->body && !entry->with_context))
    co_return err(std::string(kUnknownMethodPrefix) + std::string(method));

  // Method bodies look programs up and start children with the daemon's
  // PATH: while start-up still imports it from the login shell, the request
  // waits for it here, without holding up the runtime thread.
  if (platform::search_path_import_pending()) co_await platform::search_path_ready();

  RequestContext ctx{client_version, connection_id, terminals};
  std::string failure;
  try {
    runtime::WorkspaceWorkHold work;
    if (auto workspace = workspace_of_work_request(method, params); workspace && state.runtime_pool)
      work = co_await runtime::hold_workspace_work(state.runtime_pool, std::move(*workspace),
                                                   co_await is_codex_work(method, params, state));
    auto result = co_await run_body(*entry, state, params, ctx);
    if (result && result->is_null() && answers_ok_without_value(method)) co_return ok_result();
    co_return result;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  std::cerr << "[daemon] method " << method << " failed with an exception: " << failure << std::endl;
  co_return err(kInternalErrorPrefix + failure);
}

}  // namespace velto::daemon
