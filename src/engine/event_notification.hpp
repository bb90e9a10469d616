#pragma once
// Turns one engine event into the app-server-style notification that clients
// know from Codex ("turn/started", "item/agentMessage/delta", "turn/completed",
// ...). One table row per event kind; objects are nlohmann maps, so their keys
// come out in byte order.

#include "engine/engine_event.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velto::engine {

enum class ToolItemKind { McpToolCall, CommandExecution, FileChange };

// "mcpToolCall", "commandExecution", "fileChange".
std::string_view tool_item_kind_text(ToolItemKind k);

// How a tool call is shown, from its name (absent counts as empty): trimmed and
// ASCII lower-cased, command words first, then file-change words.
ToolItemKind classify_tool_kind(const std::optional<std::string>& name);

// The method of an approval request for a tool name (file words first).
std::string_view approval_method(std::string_view tool_name);

struct EngineNotification {
  std::string workspace_id;
  Json message;  // {"method", "params"} (and "id" for the two request kinds)
};

// `thread_id` goes into every notification as "threadId"; `item_id` is the
// turn's assistant message item (its reasoning item for reasoning deltas);
// `turn_id` is used by the turn-completed kind only.
EngineNotification engine_event_to_notification(const EngineEvent& event, const std::string& thread_id,
                                                 const std::string& item_id,
                                                 const std::optional<std::string>& turn_id);

// The compact text of the message that engine_event_to_notification gives for
// the kinds that carry a turn's text (a text delta, a completed turn),
// appended to `out` without building the value; false, with nothing
// appended, for every other kind.
bool append_engine_notification_text(std::string& out, const EngineEvent& event, const std::string& thread_id,
                                     const std::string& item_id, const std::optional<std::string>& turn_id);

// The compact text of the "item/completed" notification of a turn's final
// agent message.
void append_final_agent_message_text(std::string& out, const std::string& item_id, std::string_view text,
                                     const std::string& thread_id);
Json final_agent_message_notification(const std::string& item_id, const std::string& text,
                                      const std::string& thread_id);

// The notification of a raw engine event: "<engine>/raw" with the params as
// they are, except Claude's permission denials and compaction phases, which
// become their own notices, and the daemon's "image_skipped" notice, which
// gains the turn's "threadId" and "turnId".
Json raw_event_to_notification(const RawEngineEvent& event, const std::string& thread_id, const std::string& item_id,
                               const std::optional<std::string>& turn_id = std::nullopt);

}  // namespace velto::engine
