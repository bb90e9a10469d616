// The Claude terminal methods of the "claude-pty" channel: each decodes its
// params whole (unknown keys refused), runs the registry operation on the
// blocking pool and answers the terminal snapshot or {"ok": true}.

#include "daemon/commands/claude_terminals.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/request_records.hpp"

namespace velto::daemon {

namespace {

// Also answered when the request's context carries no terminal registry, not only when a job
// throws.
constexpr std::string_view kTerminalWorkerStopped = "Claude terminal worker stopped unexpectedly";
// Answered by the open alone, the only method here that looks up a workspace.
constexpr std::string_view kTerminalWorkspaceNotFound = "Claude terminal workspace not found";

// Decodes the params into `R`, or nothing. The decoder's own message is dropped on purpose:
// callers answer one fixed text for every malformed request.
template <class R>
std::optional<R> decode_terminal_request(const Json& params) {
  auto r = json::decode_value<R>(params);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Runs one registry operation on the blocking pool; a worker that fails
// answers the fixed text.
awaitable<MethodResult> run_on_terminal_worker(std::function<MethodResult()> op) {
  // The await has to stand inside the try. Handing the awaitable back unawaited would let a job's
  // exception pass this handler by.
  try {
    co_return co_await run_blocking(std::move(op));
  } catch (const std::exception&) {
    co_return err(std::string(kTerminalWorkerStopped));
  }
}

// Turns the outcome of an operation without a result into a reply: the error as it is, or {"ok":
// true}.
MethodResult ok_or_error(Status s) {
  if (!s) return std::move(s).take_error();
  return Json{{"ok", true}};
}

// Opens a terminal in the folder of a registered workspace. The path and the configured Claude
// binary are copied out under short locks first, so the job on the pool needs neither lock.
awaitable<MethodResult> claude_pty_open_method(DaemonState& state, const Json& params, const RequestContext& ctx) {
  auto request = decode_terminal_request<ClaudePtyOpenRequest>(params);
  if (!request) co_return err(std::string(kInvalidClaudeTerminalRequest));
  if (!ctx.terminals) co_return err(std::string(kTerminalWorkerStopped));
  // Held to the end: no terminal opens for a workspace while its removal runs.
  auto lifecycle = co_await state.workspace_lifecycle_lock.read();
  // Filled under the lock and used after it; a reference into the map could dangle once another
  // request changes it.
  std::string path;
  {
    auto workspaces = co_await state.workspaces.lock();
    auto it = workspaces->find(request->workspace_id);
    if (it == workspaces->end()) co_return err(std::string(kTerminalWorkspaceNotFound));
    path = it->second.path;
  }
  // Stays empty when the settings name no binary, and is passed on that way.
  std::optional<std::string> claude_bin;
  {
    auto settings = co_await state.app_settings.lock();
    claude_bin = settings->claude_bin;
  }
  // The job owns its request, path and connection id, since it runs on another thread.
  // `std::function` needs a copyable callable, so nothing move-only may be captured here.
  std::function<MethodResult()> op = [terminals = ctx.terminals, request = std::move(*request),
                                      connection_id = std::string(ctx.connection_id), path = std::move(path),
                                      claude_bin = std::move(claude_bin)]() -> MethodResult {
    return terminals->open_terminal(request, connection_id, path, claude_bin);
  };
  // Awaited here and not handed back, so the lifecycle guard above lives until the open has
  // finished.
  co_return co_await run_on_terminal_worker(std::move(op));
}

// Needs no workspace lookup and no lifecycle guard: the request and the connection id are all the
// registry gets. It answers what the registry returns.
awaitable<MethodResult> claude_pty_attach_method(DaemonState&, const Json& params, const RequestContext& ctx) {
  auto request = decode_terminal_request<ClaudePtyAttachRequest>(params);
  if (!request) co_return err(std::string(kInvalidClaudeTerminalRequest));
  if (!ctx.terminals) co_return err(std::string(kTerminalWorkerStopped));
  std::function<MethodResult()> op = [terminals = ctx.terminals, request = std::move(*request),
                                      connection_id = std::string(ctx.connection_id)]() -> MethodResult {
    return terminals->attach_terminal(request, connection_id);
  };
  co_return co_await run_on_terminal_worker(std::move(op));
}

// Passes the input on with the id of the calling connection. Success carries no data, so
// `ok_or_error` makes the reply.
awaitable<MethodResult> claude_pty_write_method(DaemonState&, const Json& params, const RequestContext& ctx) {
  auto request = decode_terminal_request<ClaudePtyWriteRequest>(params);
  if (!request) co_return err(std::string(kInvalidClaudeTerminalRequest));
  if (!ctx.terminals) co_return err(std::string(kTerminalWorkerStopped));
  std::function<MethodResult()> op = [terminals = ctx.terminals, request = std::move(*request),
                                      connection_id = std::string(ctx.connection_id)]() -> MethodResult {
    return ok_or_error(terminals->write_terminal(request, connection_id));
  };
  co_return co_await run_on_terminal_worker(std::move(op));
}

// Same path as the write: decode, check for the registry, run on the pool, answer {"ok": true} or
// the registry's error.
awaitable<MethodResult> claude_pty_resize_method(DaemonState&, const Json& params, const RequestContext& ctx) {
  auto request = decode_terminal_request<ClaudePtyResizeRequest>(params);
  if (!request) co_return err(std::string(kInvalidClaudeTerminalRequest));
  if (!ctx.terminals) co_return err(std::string(kTerminalWorkerStopped));
  std::function<MethodResult()> op = [terminals = ctx.terminals, request = std::move(*request),
                                      connection_id = std::string(ctx.connection_id)]() -> MethodResult {
    return ok_or_error(terminals->resize_terminal(request, connection_id));
  };
  co_return co_await run_on_terminal_worker(std::move(op));
}

// The close also goes through the pool, so this coroutine's thread does not wait on the registry
// while a terminal ends.
awaitable<MethodResult> claude_pty_close_method(DaemonState&, const Json& params, const RequestContext& ctx) {
  auto request = decode_terminal_request<ClaudePtyCloseRequest>(params);
  if (!request) co_return err(std::string(kInvalidClaudeTerminalRequest));
  if (!ctx.terminals) co_return err(std::string(kTerminalWorkerStopped));
  std::function<MethodResult()> op = [terminals = ctx.terminals, request = std::move(*request),
                                      connection_id = std::string(ctx.connection_id)]() -> MethodResult {
    return ok_or_error(terminals->close_terminal(request, connection_id));
  };
  co_return co_await run_on_terminal_worker(std::move(op));
}

}  // namespace

// These handlers take the request context as a third argument, for the registry and the connection
// id, so they are added with `add_with_context`; the plain `add` passes no context.
void register_claude_pty_methods(MethodTable& table) {
  table.add_with_context("claude_pty_open", claude_pty_open_method);
  table.add_with_context("claude_pty_attach", claude_pty_attach_method);
  table.add_with_context("claude_pty_write", claude_pty_write_method);
  table.add_with_context("claude_pty_resize", claude_pty_resize_method);
  table.add_with_context("claude_pty_close", claude_pty_close_method);
}

}  // namespace velto::daemon
