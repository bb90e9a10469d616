#pragma once
// Turns one parsed stream-json line of a `claude -p` child into the engine's
// events: answer and reasoning text, tool calls that start, grow and complete,
// the Claude session id, errors, and token usage with the context window.
// The tool-call memory between lines lives in the session's tables.

#include "engine/engine_event.hpp"
#include "engine/engine_sessions.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto::claude {

using engine::ClaudeSession;
using engine::EngineEvent;
using Json = nlohmann::json;

// Sends one message on the session's channel (dropped when nobody listens).
void emit_claude_event(ClaudeSession& session, const std::string& turn_id, EngineEvent event,
                       std::optional<Json> timing = std::nullopt);

// At most one event for the turn to emit; may emit the usage report, a
// reasoning delta or an approval request itself first.
std::optional<EngineEvent> convert_claude_stream_event(ClaudeSession& session, const std::string& turn_id,
                                                       const Json& line);
// True when the conversion of the line may send events itself (a usage
// report, a reasoning delta) before it yields its own.
bool line_may_emit_first(const Json& line);
// The "stream_event" lines.
std::optional<EngineEvent> convert_content_block_event(ClaudeSession& session, const std::string& turn_id,
                                                       const Json& line);

// The usage report of a line (sent and recorded), run before its conversion.
void emit_usage_from_line(ClaudeSession& session, const std::string& turn_id, const Json& line);

// The figures of a usage object.
struct UsageCounts {
  std::optional<int64_t> input;
  std::optional<int64_t> output;
  std::optional<int64_t> cached;
};
UsageCounts extract_usage_update(const Json& usage);
std::optional<int64_t> token_count(const Json& value);
std::optional<double> percentage_value(const Json& value);
bool classify_compaction_status(const Json& event);

bool is_valid_claude_stream_event(const Json& line);
// The model that actually served a line, when it names one.
std::optional<std::string> claude_served_model(const Json& line);

// The block index of an object: its "index" as a signed 64-bit integer.
std::optional<int64_t> block_index(const Json& value);

// Tool-table operations.
std::optional<std::string> lookup_tool_name(ClaudeSession& session, const std::string& tool_use_id);
// The text of a complete message that was not streamed yet (added to the
// turn's answer), and a streamed fragment (added to it as well).
std::string take_message_delta(ClaudeSession& session, const std::string& turn_id, const std::string& text);
void merge_streamed_turn_text(ClaudeSession& session, const std::string& turn_id, std::string_view fragment);
// The same two for the turn's reasoning: a complete thinking block gives only
// what was not streamed for it.
std::string take_reasoning_delta(ClaudeSession& session, const std::string& turn_id, const std::string& text);
void merge_streamed_reasoning(ClaudeSession& session, const std::string& turn_id, std::string_view fragment);
std::optional<Json> append_partial_input(ClaudeSession& session, const std::string& tool_use_id,
                                         const std::string& fragment);
std::optional<EngineEvent> build_tool_completed_event(ClaudeSession& session, const std::string& tool_use_id,
                                                      std::optional<std::string> output,
                                                      std::optional<std::string> error);
bool has_pending_file_approval(ClaudeSession& session, const std::string& turn_id);
// A refused tool call: a refused command execution gives the permission-denied
// notice (the call is forgotten); a refused file change is recorded as pending
// and its approval request sent here (nothing is given back).
std::optional<EngineEvent> map_permission_denied_to_approval(ClaudeSession& session, const std::string& turn_id,
                                                             const std::string& tool_use_id,
                                                             const std::string& raw_error);
// An AskUserQuestion call as a user-input request (its request id recorded as
// a pending question of the turn); none without questions.
std::optional<EngineEvent> parse_ask_user_question(ClaudeSession& session, const std::string& tool_use_id,
                                                   const Json& input, const std::string& turn_id);
Json map_ask_user_question_options(const Json& options);
// "ask-" and 16 hex digits of the tool-use id's digest; stable across runs.
std::string ask_user_question_request_id(const std::string& tool_use_id);
// A turn's refusal text as the client can act on it: a file-change approval
// request (recorded as pending) or a notice why the turn stopped; none when
// the text is no refusal or the refused call is not known. Sends nothing.
std::optional<EngineEvent> gate_ask_user_question(ClaudeSession& session, const std::string& turn_id,
                                                  const std::string& failure_text);
// Whether a request id (a number or a text) names a pending file approval.
bool is_pending_file_approval(ClaudeSession& session, const Json& request_id);

// Removes the turn's entries from the per-turn tables (streamed text, pending
// questions and approvals). Every way out of a turn calls it.
void close_claude_turn(ClaudeSession& session, const std::string& turn_id);
void record_context_tokens(ClaudeSession& session, int64_t tokens);

// Milliseconds since the Unix epoch (0 before it).
uint64_t now_unix_ms();

}  // namespace velto::claude
