#pragma once
// What the daemon front door needs of the Claude terminal registry: the five
// terminal operations, the end of a removed workspace's terminals and the
// detach of a closed connection. Every call blocks briefly: run it on the
// blocking pool.

#include "common/result.hpp"
#include "daemon/events.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto::daemon {

struct ClaudePtyOpenRequest;
struct ClaudePtyAttachRequest;
struct ClaudePtyWriteRequest;
struct ClaudePtyResizeRequest;
struct ClaudePtyCloseRequest;

class ClaudeTerminalRegistry {
 public:
  virtual ~ClaudeTerminalRegistry() = default;
  // Detaches the connection from every terminal attached to it.
  virtual void detach_connection(const std::string& connection_id) = 0;

  // Open and attach answer the terminal snapshot {"currentSeq", "exit"?,
  // "leaseToken", "replay", "sessionId"}; the others nothing. Registries
  // without terminals refuse them with "Claude terminal state is unavailable".
  virtual Result<Json> open_terminal(const ClaudePtyOpenRequest& request, const std::string& connection_id,
                                     const std::string& workspace_path, const std::optional<std::string>& claude_bin);
  virtual Result<Json> attach_terminal(const ClaudePtyAttachRequest& request, const std::string& connection_id);
  virtual Status write_terminal(const ClaudePtyWriteRequest& request, const std::string& connection_id);
  virtual Status resize_terminal(const ClaudePtyResizeRequest& request, const std::string& connection_id);
  virtual Status close_terminal(const ClaudePtyCloseRequest& request, const std::string& connection_id);
  // Ends every live terminal of the workspace (its id compared exactly) with
  // the reason "workspace_removed". The removal of a workspace or worktree
  // calls it for each id it covers, before and after the removal.
  virtual void drop_workspace_terminals(const std::string& workspace_id);
};

// Creates the registry over the sink through which it reports terminal output
// and exits; terminal output is read and exits awaited on `ex`. Called once
// by the server before any connection exists.
//
// The reaper's times come from the environment when set (milliseconds), for
// tests: VELTO_CLAUDE_PTY_REAPER_PERIOD_MS (30 s), VELTO_CLAUDE_PTY_DETACHED_LIMIT_MS
// (900 s), VELTO_CLAUDE_PTY_FINISHED_RETENTION_MS (300 s).
std::shared_ptr<ClaudeTerminalRegistry> create_claude_terminal_registry(std::shared_ptr<ClaudePtyEventSink> sink,
                                                                        asio::any_io_executor ex);

}  // namespace velto::daemon
