#include "claude/text_delta_line.hpp"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace velto::claude {

namespace ondemand = simdjson::ondemand;

namespace {

// A "\uD800".."\uDFFF" escape anywhere in the line (a backslash that is
// itself escaped may make this a false alarm, which only costs the quick path).
bool tdl_has_surrogate_escape(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const void* hit = std::memchr(p, '\\', static_cast<size_t>(end - p));
    if (!hit) return false;
    p = static_cast<const char*>(hit);
    if (end - p >= 4 && p[1] == 'u' && (p[2] == 'd' || p[2] == 'D')) {
      const char c = p[3];
      if ((c >= '8' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return true;
    }
    p += 2;  // an escape is at least two bytes
  }
  return false;
}

bool tdl_has_control_byte(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20) return true;
  return false;
}

// The members of each level the quick path knows; each may appear once.
enum TdlTop : unsigned { kTopType = 1, kTopEvent = 2, kTopSession = 4, kTopParent = 8, kTopUuid = 16 };
enum TdlEvent : unsigned { kEvType = 1, kEvIndex = 2, kEvDelta = 4 };
enum TdlDelta : unsigned { kDeltaType = 1, kDeltaText = 2 };

bool tdl_take_bit(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

// The markers a string value of an accepted line adds to the raw line. In
// valid JSON a marker's quotes cannot straddle two tokens (a letter never
// follows a closing quote), the keys are the known ones and the "type" values
// are fixed, so "type":"user" and "type":"result" never occur; "tool_use" or
// "tool_result" does where a string value is that word, or ends with an
// escaped quote and that word (\"tool_use before its closing quote).
void tdl_note_markers(std::string_view token, ToolMarkers& m) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return;
  const std::string_view content = token.substr(1, token.size() - 2);
  auto holds = [&](std::string_view word) {
    if (content.size() < word.size() || content.substr(content.size() - word.size()) != word) return false;
    return content.size() == word.size() || content[content.size() - word.size() - 1] == '"';
  };
  if (holds("tool_result")) m.settles = true;
  if (holds("tool_use")) m.starts = true;
}

// A string value, its markers noted.
bool tdl_get_string(ondemand::value& v, std::string_view& s, ToolMarkers& m) {
  const std::string_view token = v.raw_json_token();
  if (v.get_string().get(s)) return false;
  tdl_note_markers(token, m);
  return true;
}

bool tdl_string_is(ondemand::value v, std::string_view want) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  return s == want;
}

// Walks the members of an object, handing each key and value to `member`;
// false as soon as the object or a member cannot be read or `member` refuses.
template <class Object, class Member>
bool tdl_each_member(Object&& object, Member&& member) {
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    ondemand::value value;
    if (field.value().get(value)) return false;
    if (!member(key, value)) return false;
  }
  return true;
}

bool tdl_read_delta(ondemand::value v, TextDeltaLine& out) {
  ondemand::object o;
  if (v.get_object().get(o)) return false;
  unsigned seen = 0;
  const bool read = tdl_each_member(o, [&](std::string_view key, ondemand::value& value) {
    if (key == "type") return tdl_take_bit(seen, kDeltaType) && tdl_string_is(value, "text_delta");
    if (key != "text" || !tdl_take_bit(seen, kDeltaText)) return false;
    std::string_view text;
    if (!tdl_get_string(value, text, out.markers)) return false;
    out.text.assign(text);
    return true;
  });
  return read && seen == (kDeltaType | kDeltaText);
}

bool tdl_read_event(ondemand::value v, TextDeltaLine& out) {
  ondemand::object o;
  if (v.get_object().get(o)) return false;
  unsigned seen = 0;
  const bool read = tdl_each_member(o, [&](std::string_view key, ondemand::value& value) {
    if (key == "type") {
      if (!tdl_take_bit(seen, kEvType) || !tdl_string_is(value, "content_block_delta")) return false;
    } else if (key == "index") {
      if (!tdl_take_bit(seen, kEvIndex)) return false;
      // Only a plain non-negative integer literal.
      std::string_view token = value.raw_json_token();
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                                token.back() == '\r'))
        token.remove_suffix(1);
      if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return false;
      for (char c : token)
        if (c < '0' || c > '9') return false;
      uint64_t n = 0;
      if (value.get_uint64().get(n)) return false;
      out.index = static_cast<int64_t>(n);
    } else if (key == "delta") {
      if (!tdl_take_bit(seen, kEvDelta) || !tdl_read_delta(value, out)) return false;
    } else {
      return false;
    }
    return true;
  });
  return read && (seen & (kEvType | kEvDelta)) == (kEvType | kEvDelta);
}

}  // namespace

struct TextDeltaLineParser::Impl {
  ondemand::parser parser;
  std::string padded;
};

TextDeltaLineParser::TextDeltaLineParser() : impl_(std::make_unique<Impl>()) {}
TextDeltaLineParser::~TextDeltaLineParser() = default;

bool TextDeltaLineParser::read(std::string_view line, TextDeltaLine& out) {
  out.index.reset();
  out.has_session_id = false;
  out.text.clear();
  out.markers = ToolMarkers{};
  // The shape starts with its object and ends with it, without spaces around.
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
  // Cheap refusals of what the full parser reads differently.
  if (line.find("\"stream_event\"") == std::string_view::npos) return false;
  if (tdl_has_control_byte(line) || tdl_has_surrogate_escape(line)) return false;

  std::string& buf = impl_->padded;
  if (buf.capacity() < line.size() + simdjson::SIMDJSON_PADDING) buf.reserve(line.size() + simdjson::SIMDJSON_PADDING);
  buf.assign(line);
  ondemand::document doc;
  if (impl_->parser.iterate(simdjson::padded_string_view(buf.data(), buf.size(), buf.capacity())).get(doc))
    return false;
  ondemand::object top;
  if (doc.get_object().get(top)) return false;
  unsigned seen = 0;
  const bool read = tdl_each_member(top, [&](std::string_view key, ondemand::value& value) {
    if (key == "type") {
      if (!tdl_take_bit(seen, kTopType) || !tdl_string_is(value, "stream_event")) return false;
    } else if (key == "event") {
      if (!tdl_take_bit(seen, kTopEvent) || !tdl_read_event(value, out)) return false;
    } else if (key == "session_id") {
      std::string_view s;
      if (!tdl_take_bit(seen, kTopSession) || !tdl_get_string(value, s, out.markers)) return false;
      out.has_session_id = true;
    } else if (key == "parent_tool_use_id") {
      if (!tdl_take_bit(seen, kTopParent)) return false;
      bool is_null = false;
      if (value.is_null().get(is_null)) return false;
      if (!is_null) {
        std::string_view s;
        if (!tdl_get_string(value, s, out.markers)) return false;
      }
    } else if (key == "uuid") {
      std::string_view s;
      if (!tdl_take_bit(seen, kTopUuid) || !tdl_get_string(value, s, out.markers)) return false;
    } else {
      return false;
    }
    return true;
  });
  if (!read || (seen & (kTopType | kTopEvent)) != (kTopType | kTopEvent)) return false;
  // Nothing may follow the object.
  const char* rest = nullptr;
  if (!doc.current_location().get(rest)) return false;
  return true;
}

ToolMarkers scan_tool_markers(std::string_view s) {
  static constexpr std::string_view kSettle[] = {"\"tool_result\"", "\"type\":\"user\"", "\"type\":\"result\""};
  static constexpr std::string_view kStart = "\"tool_use\"";
  ToolMarkers m;
  const char* p = s.data();
  const char* const end = p + s.size();
  // Every marker begins with a quote: test each quote of the line once.
  while (p < end && !(m.settles && m.starts)) {
    const void* hit = std::memchr(p, '"', static_cast<size_t>(end - p));
    if (!hit) break;
    p = static_cast<const char*>(hit);
    std::string_view at(p, static_cast<size_t>(end - p));
    if (!m.settles)
      for (std::string_view k : kSettle)
        if (at.substr(0, k.size()) == k) m.settles = true;
    if (!m.starts && at.substr(0, kStart.size()) == kStart) m.starts = true;
    ++p;
  }
  return m;
}

}  // namespace velto::claude
