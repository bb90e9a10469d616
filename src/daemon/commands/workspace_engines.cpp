#include "daemon/commands/workspace_engines.hpp"

#include "claude/interrupt.hpp"
#include "daemon/commands/engine_helpers.hpp"
#include "daemon/daemon_state.hpp"
#include "engine/engine_manager.hpp"
#include "engine/engine_sessions.hpp"
#include "gemini/turn.hpp"
#include "opencode/turn.hpp"
#include "common/async.hpp"
#include "platform/environment.hpp"
#include "platform/process_mark.hpp"

#include <cstdio>

namespace velto::daemon {

namespace {

void we_report(const char* engine, const std::string& workspace_id, const Status& stopped) {
  if (!stopped)
    std::fprintf(stderr, "[%s] removal of workspace %s could not stop a turn: %s\n", engine, workspace_id.c_str(),
                 stopped.error().c_str());
}

}  // namespace

awaitable<void> end_stale_warm_claude_children(DaemonState& state) {
  co_await prepare_engine_manager(state);
  co_await state.engine_manager->claude_manager->end_stale_warm_children(platform::child_environment());
}

awaitable<void> end_workspace_engine_sessions(DaemonState& state, const std::string& workspace_id) {
  engine::WorkspaceEngineSessions taken = co_await state.engine_manager->take_workspace_sessions(workspace_id);
  // The turns waiting in the sessions' lines end now ("Session stopped."): a
  // removed workspace starts no turn.
  if (taken.claude) taken.claude->turn_line->end_waiting();
  if (taken.gemini) taken.gemini->turn_line->end_waiting();
  if (taken.opencode) taken.opencode->turn_line->end_waiting();
  if (taken.claude) {
    engine::ClaudeSession& s = *taken.claude;
    {
      // A turn still starting finds the session gone when it registers its
      // child; one registered already is stopped below.
      auto g = co_await s.processes_lock.lock();
      s.disposed.store(true);
    }
    we_report("claude", workspace_id, co_await claude::interrupt_claude_session(taken.claude));
    co_await engine::end_warm_claude_child(s);
  }
  if (taken.gemini) taken.gemini->removed.store(true);
  if (taken.opencode) taken.opencode->removed.store(true);
  if (taken.gemini) we_report("gemini", workspace_id, co_await gemini::interrupt_gemini_session(taken.gemini));
  if (taken.opencode)
    we_report("opencode", workspace_id, co_await opencode::interrupt_opencode_session(taken.opencode));
  // What its finished turns left running (a dev server) goes with it too.
  auto leftovers = [workspace_id] { return platform::end_owner_leftovers(workspace_id); };
  (void)co_await run_blocking(std::move(leftovers));
}

}  // namespace velto::daemon
