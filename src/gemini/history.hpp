#pragma once
// A Gemini chat, already parsed, turned into what the application shows: the
// conversation history (user and assistant messages, reasoning, tool calls
// and their results, images) with its token usage, and the one-line summary
// of a listing. Also the image references of user messages: image parts of
// their content and "@path" references in their text.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::gemini {

using Json = nlohmann::json;

struct GeminiHistoryMessage {
  std::string id;
  std::string role;  // "user" or "assistant"
  std::string text;
  std::optional<std::vector<std::string>> images;
  std::optional<std::string> timestamp;
  std::string kind;  // "message", "reasoning" or "tool"
  std::optional<std::string> tool_type;
  std::optional<std::string> title;
  std::optional<Json> tool_input;   // a null found in the chat stays a null
  std::optional<Json> tool_output;
};

struct GeminiHistoryUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_creation_input_tokens;
  std::optional<int64_t> cache_read_input_tokens;
};

struct GeminiSessionHistory {
  std::vector<GeminiHistoryMessage> messages;
  std::optional<GeminiHistoryUsage> usage;
};

struct GeminiSessionSummary {
  std::string session_id;
  std::string first_message;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  uint64_t message_count = 0;
  std::optional<uint64_t> file_size_bytes;
  std::optional<std::string> engine;
  std::optional<std::string> canonical_session_id;
  std::optional<std::string> attribution_status;
};

Json to_json(const GeminiHistoryMessage& m);
Json to_json(const GeminiSessionHistory& h);
Json to_json(const GeminiSessionSummary& s);

// The whole conversion of a chat document; never fails.
GeminiSessionHistory parse_gemini_session_messages(const Json& document);

// The text in a value, at most seven levels deep (callers pass depth 0).
std::optional<std::string> extract_gemini_json_text(const Json& value, unsigned depth = 0);
// True for a part marked `"thought": true`: reasoning, never text.
bool gemini_part_is_thought(const Json& part);
// A message's text from its ordinary content members.
std::optional<std::string> gemini_message_text_fallback(const Json& message);

// A user message as the history shows it: its images (image parts of its
// content, else the images its "@path" references name) and its text, from
// which those references are cut once the images stand for them (the turn
// appends them to the user's prompt; they are not the user's words). None for
// the context block that today's command line puts in front of every chat as
// a user message: it is not the user's text. Loading, the session listing and
// so the catalog titles all take a user message from here.
struct GeminiUserMessageView {
  std::string text;
  std::vector<std::string> images;
};
std::optional<GeminiUserMessageView> gemini_user_message_view(const Json& message);

// The text of a user message as the listing shows it: the view's text, none
// when it is blank (a message of images alone) or the message is the context
// block.
std::optional<std::string> gemini_user_message_text(const Json& message);
// True for that context block.
bool is_gemini_injected_context(std::string_view text);

// The listed form of one chat file. `file_size` and `modified_ms` come from
// the file (the modification time stands in for missing or invalid times).
// None when the document has no "sessionId" string.
std::optional<GeminiSessionSummary> summarize_gemini_session(const std::filesystem::path& path, const Json& document,
                                                             std::optional<uint64_t> file_size,
                                                             int64_t modified_ms);

// ---- images and at-references of user messages

struct GeminiAtReference {
  std::string path;  // unescaped
  size_t start = 0;  // byte offsets of the whole match
  size_t end = 0;
};
std::vector<GeminiAtReference> extract_gemini_at_references(std::string_view text);
std::string unescape_at_reference(std::string_view text);
void extract_gemini_message_images(const Json& value, std::vector<std::string>& out);
size_t count_gemini_image_parts(const Json& value);
bool has_image_extension(std::string_view text);
std::string file_uri_to_path(std::string_view text);
std::string percent_decode_path(std::string_view text);
bool keep_gemini_image_reference(std::string_view path);
std::vector<std::string> dedupe_trimmed_strings(const std::vector<std::string>& items);

}  // namespace velto::gemini
