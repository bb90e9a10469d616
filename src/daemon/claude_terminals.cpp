#include "daemon/claude_terminals.hpp"

namespace velto::daemon {

namespace {

// Holds no terminals; replaced when the Claude terminal registry arrives.
class EmptyTerminalRegistry final : public ClaudeTerminalRegistry {
 public:
  explicit EmptyTerminalRegistry(std::shared_ptr<ClaudePtyEventSink> sink) : sink_(std::move(sink)) {}
  void detach_connection(const std::string&) override {}

 private:
  std::shared_ptr<ClaudePtyEventSink> sink_;
};

}  // namespace

std::shared_ptr<ClaudeTerminalRegistry> create_claude_terminal_registry(std::shared_ptr<ClaudePtyEventSink> sink) {
  return std::make_shared<EmptyTerminalRegistry>(std::move(sink));
}

}  // namespace velto::daemon
