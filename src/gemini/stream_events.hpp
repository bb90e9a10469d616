#pragma once
// The stream-json output of `gemini`, one parsed line at a time, turned into
// engine events: text and reasoning deltas, tool calls, the turn's end; the
// command line's own session id; tool-call arrays reported again as calls
// progress (each start and each changed completion reported once); thought
// summaries; and the reasoning of the last exchange read back from a chat.
// Nothing here fails: what cannot be used yields nothing.

#include "engine/engine_event.hpp"
#include "gemini/history.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::gemini {

using engine::EngineEvent;

std::optional<EngineEvent> parse_gemini_stream_event(const std::string& workspace_id, const Json& event);
std::optional<std::string> extract_gemini_event_text(const Json& value);
std::optional<std::string> extract_gemini_text_delta(const Json& value, unsigned depth = 0);
std::optional<std::string> extract_gemini_reasoning_text(const Json& value);
EngineEvent parse_gemini_result_event(const std::string& workspace_id, const Json& event);
std::optional<std::string> extract_gemini_session_id(const Json& value, unsigned depth = 0);
std::optional<std::string> accept_gemini_session_id(std::string_view candidate);

struct GeminiToolCallState {
  bool started = false;
  std::optional<std::string> last_completion;  // signature of the last completion reported
};
using GeminiToolCallStates = std::map<std::string, GeminiToolCallState>;

const Json* find_gemini_tool_calls(const Json& value, unsigned depth = 0);
std::vector<EngineEvent> parse_gemini_tool_call_event(const std::string& workspace_id, const Json& event,
                                                      GeminiToolCallStates& states);
bool is_gemini_reasoning_word(std::string_view text);
bool gemini_json_flag(const Json* value);
bool is_gemini_thought_part(const Json& part, std::string_view role);
std::optional<std::string> gemini_thought_summary_text(const Json& thought);
std::optional<std::string> extract_gemini_thoughts(const Json& value, unsigned depth = 0);
// The reasoning of one turn's exchange in a loaded chat: the reasoning records
// after the turn's own user message (the one after `earlier_user_messages`
// user messages), up to the next user message.
std::vector<std::string> collect_gemini_turn_reasoning(const std::vector<GeminiHistoryMessage>& messages,
                                                       size_t earlier_user_messages);

}  // namespace velto::gemini
