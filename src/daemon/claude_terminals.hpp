#pragma once
// What the daemon front door needs of the Claude terminal registry. The Claude
// engine module provides the real registry through
// `create_claude_terminal_registry`; until then the default below holds no
// terminals.

#include "daemon/events.hpp"

#include <memory>
#include <string>

namespace velto::daemon {

class ClaudeTerminalRegistry {
 public:
  virtual ~ClaudeTerminalRegistry() = default;
  // Detaches the connection from every terminal attached to it. Blocking: the
  // caller runs it on the blocking pool.
  virtual void detach_connection(const std::string& connection_id) = 0;
};

// Creates the registry over the sink through which it reports terminal output
// and exits. Called once by the server before any connection exists.
std::shared_ptr<ClaudeTerminalRegistry> create_claude_terminal_registry(std::shared_ptr<ClaudePtyEventSink> sink);

}  // namespace velto::daemon
