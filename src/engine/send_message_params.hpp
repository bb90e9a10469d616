#pragma once
// The parameters of one Claude, Gemini or OpenCode turn, as the daemon's send
// commands hand them to the engine.

#include <optional>
#include <string>
#include <vector>

namespace velto::engine {

struct SendMessageParams {
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> access_mode;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> session_id;
  std::optional<std::string> fork_session_id;
  std::optional<std::string> agent;
  std::optional<std::string> variant;
  std::optional<std::string> custom_spec_root;
  bool disable_thinking = false;
  bool continue_session = false;
  // No client follows the turn (engine_send_message_sync): an approval
  // request or a question it raises is answered at once, declined or
  // unanswered, instead of being waited for.
  bool unattended = false;
};

}  // namespace velto::engine
