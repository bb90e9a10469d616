// `codex login` for a workspace, and its cancel from any connection. The
// login's cancel signal waits in the daemon's registry while the child runs;
// a second login of the same workspace cancels the first.

#include "appserver/cli.hpp"
#include "appserver/launch_args.hpp"
#include "appserver/unified_exec_args.hpp"
#include "workspaces/codex_home.hpp"
#include "common/text.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/method_table.hpp"
#include "daemon/methods.hpp"
#include "daemon/params.hpp"
#include "workspaces/lookups.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace velto::daemon {

namespace {

// Runs the Codex command line's login as a child process and answers with what it printed, or with
// an error. The login method settles the program, its arguments and its home, starts the child,
// leaves a callback in the registry and then polls until the run ends. Callback, polling loop and
// two detached stream readers share one CodexLoginRun. The callback only raises a flag; the loop
// is what kills the child. A cancel request therefore returns at once, while the login request
// answers later, after its own loop has seen the flag.
constexpr std::chrono::seconds kCodexLoginTimeLimit{120};
// Counted in code points, not bytes, and applied to the output of a successful login only.
constexpr size_t kCodexLoginOutputLimit = 4000;

// What a running login shares with its cancel signal and its stream readers.
struct CodexLoginRun {
  // Set by the polling loop when it acts on cancel_requested, so the kill is issued once. A child
  // that exits before the loop sees the request is still judged by its exit status.
  bool canceled = false;
  bool cancel_requested = false;
  std::string out, err;
  int readers_done = 0;
};

awaitable<void> read_login_stream(asio::posix::stream_descriptor* pipe, std::shared_ptr<CodexLoginRun> run,
                                  bool is_stdout) {
  std::string& sink = is_stdout ? run->out : run->err;
  // A null pipe counts as a finished reader, so the wait for two readers still ends.
  if (pipe) {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      sink.append(buf, n);
      // The end of the stream also arrives as an error code, so this is the normal way out as well
      // as the failing one.
      if (ec) break;
    }
  }
  ++run->readers_done;
}

awaitable<void> login_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The first `limit` Unicode scalar values of a valid UTF-8 text.
std::string first_code_points(const std::string& text, size_t limit) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. With "aé" and a limit of 2, 'a' moves i to 1
    // and 0xC3, being below 0xE0, adds 2, so three bytes are kept.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Whoever raises cancel_requested has already taken this run's entry out of the map, so with the
// flag set, anything found under the id belongs to another login.
awaitable<void> remove_login_entry(DaemonState& state, const std::string& id, const std::shared_ptr<CodexLoginRun>& run) {
  auto map = co_await state.codex_login_cancels.lock();
  // Only this login's own entry: a newer login of the workspace keeps its own.
  if (!run->cancel_requested) map->erase(id);
}

awaitable<MethodResult> codex_login_method(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  auto snap = co_await workspaces::get_workspace_snapshot(state.workspaces.mutex(), state.workspaces.unsafe_value(), *id);
  if (!snap) co_return std::move(snap).take_error();
  auto settings = co_await state.app_settings.snapshot();

  std::optional<std::string> executable = settings.codex_bin;
  // Blankness is tested on a trimmed copy, but the workspace's value is passed on as written. A
  // blank one leaves the app-wide setting in force.
  if (snap->entry.codex_bin && !trim_white_space(*snap->entry.codex_bin).empty()) executable = snap->entry.codex_bin;
  std::optional<bool> override_value;
  if (settings.codex_unified_exec_policy == settings::CodexUnifiedExecPolicy::ForceEnabled) override_value = true;
  if (settings.codex_unified_exec_policy == settings::CodexUnifiedExecPolicy::ForceDisabled) override_value = false;
  std::optional<std::string> args;
  std::vector<std::optional<std::string>> sources{snap->entry.settings.codex_args};
  if (snap->entry.kind == workspaces::WorkspaceKind::Worktree && snap->parent)
    sources.push_back(snap->parent->settings.codex_args);
  sources.push_back(settings.codex_args);
  // The order is the precedence: the workspace, then a worktree's parent, then the app settings.
  // The first source that yields a result wins; one that is unset or yields nothing falls through
  // to the next.
  for (const auto& s : sources) {
    if (!s) continue;
    if (auto applied = appserver::apply_unified_exec_policy(*s, override_value)) {
      args = std::move(applied);
      break;
    }
  }
  auto home = codex::resolve_codex_home_for_workspace(snap->entry, snap->parent ? &*snap->parent : nullptr);
  if (!home) home = codex::resolve_default_codex_home();

  auto resolve_job = [executable] { return appserver::resolve_codex_binary(executable); };
  auto resolved = co_await run_blocking(std::move(resolve_job));
  platform::Command cmd = appserver::build_cli_command(resolved.path);
  if (resolved.path_env) cmd.set_env("PATH", *resolved.path_env);
  if (home) cmd.set_env("CODEX_HOME", home->string());
  auto words = appserver::parse_codex_args(args);
  if (!words) co_return std::move(words).take_error();
  // The configured words go in ahead of "login", so the program reads them before its subcommand.
  for (auto& w : *words) cmd.arg(std::move(w));
  cmd.arg("login");
  cmd.stdin_mode = platform::Stdio::null;
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = platform::Child::spawn(ex, cmd);
  // The registry is touched only after a successful start, so a login that cannot start leaves an
  // earlier one running.
  if (!spawned) co_return std::move(spawned).take_error();
  auto child = std::make_shared<platform::Child>(std::move(*spawned));

  auto run = std::make_shared<CodexLoginRun>();
  {
    // The old entry is swapped for the new one under a single lock, so a cancel arriving meanwhile
    // finds one or the other, never a gap.
    auto map = co_await state.codex_login_cancels.lock();
    CodexLoginCancel previous;
    if (auto it = map->find(*id); it != map->end()) {
      previous = std::move(it->second);
      map->erase(it);
    }
    (*map)[*id] = [run] { run->cancel_requested = true; };
    // Unlocked first, so the earlier login's callback does not run while the registry is held.
    map.unlock();
    if (previous) previous();
  }
  // The readers must run while the child does: a child that fills an undrained pipe would block
  // and never exit.
  asio::co_spawn(ex, read_login_stream(child->stdout_pipe(), run, true), asio::detached);
  asio::co_spawn(ex, read_login_stream(child->stderr_pipe(), run, false), asio::detached);

  // Waits for the exit, the cancel signal or the time limit.
  auto deadline = std::chrono::steady_clock::now() + kCodexLoginTimeLimit;
  std::optional<platform::ExitStatus> status;
  bool timed_out = false;
  for (;;) {
    // Checked before the flag and the clock, so an exit seen in the same pass takes precedence
    // over both.
    status = child->try_wait();
    if (status) break;
    if (run->cancel_requested && !run->canceled) {
      run->canceled = true;
      co_await child->kill_tree_async();
      continue;
    }
    // Still applies after a cancel: if the killed child has not been reaped by the limit, the loop
    // ends here and the answer is the timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      co_await child->kill_tree_async();
      co_await child->wait();
      break;
    }
    // A cancel or an exit is noticed after roughly 25 ms at most, which makes up to about 4800
    // passes in the 120 seconds.
    co_await login_pause(std::chrono::milliseconds(25));
  }
  // Done before any of the answers below, so that a later cancel does not find a login that has
  // already ended.
  co_await remove_login_entry(state, *id, run);
  if (timed_out) co_return err(std::string("Codex login timed out."));
  if (run->canceled) co_return err(std::string("Codex login canceled."));

  // The readers end when the streams close; a descendant that keeps a pipe
  // open does not hold the answer for long.
  auto readers_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (run->readers_done < 2 && std::chrono::steady_clock::now() < readers_deadline)
    co_await login_pause(std::chrono::milliseconds(10));
  std::string out(trim_white_space(lossy_utf8(run->out)));
  std::string errs(trim_white_space(lossy_utf8(run->err)));
  if (status->success()) {
    // Standard output comes first when both streams have text. If both are blank the login still
    // succeeds, with an empty output.
    std::string text = !out.empty() && !errs.empty() ? out + "\n" + errs : !out.empty() ? out : errs;
    co_return Json{{"output", first_code_points(text, kCodexLoginOutputLimit)}};
  }
  std::string detail = !errs.empty() ? errs : out;
  if (detail.empty()) co_return err(std::string("Codex login failed."));
  co_return err("Codex login failed: " + detail);
}

awaitable<MethodResult> codex_login_cancel_method(DaemonState& state, const Json& params) {
  auto id = required_string_param(params, "workspaceId");
  if (!id) co_return std::move(id).take_error();
  CodexLoginCancel cancel;
  {
    auto map = co_await state.codex_login_cancels.lock();
    if (auto it = map->find(*id); it != map->end()) {
      cancel = std::move(it->second);
      map->erase(it);
    }
  }
  // True means that a signal was delivered, not that the child has ended. The entry is gone by
  // now, so repeating the cancel answers false unless a new login has registered.
  bool found = static_cast<bool>(cancel);
  if (cancel) cancel();
  co_return Json{{"canceled", found}};
}

}  // namespace

void register_codex_login_methods(MethodTable& table) {
  table.add("codex_login", codex_login_method);
  table.add("codex_login_cancel", codex_login_cancel_method);
}

}  // namespace velto::daemon
