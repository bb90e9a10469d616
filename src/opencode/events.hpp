#pragma once
// Reading the JSON lines that `opencode run --format json` prints: each line
// becomes at most one engine event, and the turn also learns the OpenCode
// session id and the output of a command or file tool that is still running.
// Every function here is pure.

#include "engine/engine_event.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::opencode {

using engine::EngineEvent;
using engine::Json;

inline constexpr std::string_view kUnknownOpenCodeError = "Unknown OpenCode error";

// The output of a tool that is still running.
struct OpenCodeToolOutput {
  std::string tool_id;
  std::string tool_name;
  std::string output;
};

// The first candidate that is not blank, trimmed.
std::optional<std::string> first_non_empty_str(std::initializer_list<std::optional<std::string_view>> candidates);

// True when the (lower-cased) status word marks a finished tool.
bool classify_opencode_status_word(std::string_view word);

std::optional<std::string> extract_opencode_part_text(const Json& event);
std::optional<std::string> extract_opencode_message_text(const Json& event);
std::optional<std::string> extract_opencode_event_payload(const Json& value, unsigned depth = 0);
std::optional<std::string> extract_opencode_output_text(const Json& value);

// The event of one output line, or none.
std::optional<EngineEvent> parse_opencode_event_line(const std::string& workspace_id, const Json& event);

// Where the turn stands between the steps of `opencode run`. A step that ran
// a tool is always followed by the step that takes the tools' results to the
// model, whatever reason its "step_finish" gives ("tool-calls", "stop",
// "unknown" or none): the provider's word is not the command line's.
class OpenCodeSteps {
 public:
  // Takes one output line; true when it is the "step_finish" of a step that
  // ran a tool (a step of the same turn follows it).
  bool see(const Json& event);
  // Inside a step, or between a step that ran a tool (or ended for tool
  // calls) and the next one.
  bool open() const { return open_; }

 private:
  bool open_ = false;
  bool ran_tool_ = false;
};

// The token counts of a "step_finish" line, or none.
std::optional<EngineEvent> opencode_step_usage(const std::string& workspace_id, const Json& event);

// The output of a running command or file-writing tool, or none.
std::optional<OpenCodeToolOutput> parse_opencode_tool_event(const Json& event);

// The first OpenCode session id in the value ("session_id", "sessionId",
// "sessionID"; not "pending"), searched depth first in member-name order.
// Values nested deeper than `kSessionIdSearchDepth` levels are not searched, so
// deeply nested output cannot exhaust the stack.
inline constexpr unsigned kSessionIdSearchDepth = 64;
std::optional<std::string> extract_opencode_session_id(const Json& value);

// Joins a newly reported piece of streamed text (a growing snapshot or a
// piece) to the text held so far.
std::string merge_stream_text(const std::string& existing, const std::string& incoming);

// Cuts a text of 180 characters or more into pieces at sentence ends (at
// least 64 characters each) or every 140 characters; never empty, and the
// pieces joined give the text.
std::vector<std::string> split_opencode_text_chunks(const std::string& text);

}  // namespace velto::opencode
