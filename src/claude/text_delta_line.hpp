#pragma once
// The quick reading of the one line shape that makes up nearly all of a
// streamed answer:
//   {"type":"stream_event","event":{"type":"content_block_delta","index":0,
//    "delta":{"type":"text_delta","text":"..."}},"session_id":"...", ...}
// A line is taken only when it is exactly that shape (known members, each
// once, plain values, nothing after it); anything else - other members, a
// repeated member, a number that is not a plain non-negative integer, a
// surrogate escape, any parse error - is refused, and the caller parses the
// line in full. For a line it takes, the text is what the full parse gives,
// and the tool-call markers are what `scan_tool_markers` finds in the line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::claude {

// Which tool-call markers a raw line holds, as plain substring tests:
// `settles` for "tool_result", "type":"user" or "type":"result" (quotes
// included), `starts` for "tool_use".
struct ToolMarkers {
  bool settles = false;
  bool starts = false;
};
ToolMarkers scan_tool_markers(std::string_view line);

struct TextDeltaLine {
  std::optional<int64_t> index;  // the event's block index, when given
  bool has_session_id = false;   // the line names a session id
  std::string text;              // the delta's text, unescaped
  ToolMarkers markers;           // as scan_tool_markers gives for the line
};

class TextDeltaLineParser {
 public:
  TextDeltaLineParser();
  ~TextDeltaLineParser();
  TextDeltaLineParser(const TextDeltaLineParser&) = delete;
  TextDeltaLineParser& operator=(const TextDeltaLineParser&) = delete;

  // True with `out` filled when the line is a text delta of the known shape.
  // The line must be the whole line as read, without its line feed.
  bool read(std::string_view line, TextDeltaLine& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::claude
