/*
 * Reads values out of parsed stream-json lines whose fields appear under several key names and
 * shapes. json_member is the base: it looks up a key without throwing, and the readers above it
 * try keys in a fixed order and give none when nothing usable is found. The block collectors run
 * their pieces through merge_streamed_text, so repeated text is not doubled. Tool results take a
 * path of their own, where the error verdict and the output text each look at the block before the
 * surrounding line. No state is kept between calls.
 */
#include "claude/stream_helpers.hpp"

#include "common/text.hpp"

namespace velto::claude {

namespace {

bool sh_blank(std::string_view s) { return trim_white_space(s).empty(); }

// True when `pos` starts a UTF-8 character of `s` (or is its end).
bool sh_char_boundary(std::string_view s, size_t pos) {
  // UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9) position 1 masks to 0x80, so
  // it is not a boundary, while position 0 is.
  return pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// Blankness only decides between text and none; text that passes keeps its surrounding white
// space.
std::optional<std::string> sh_nonblank(std::string text) {
  if (sh_blank(text)) return std::nullopt;
  return text;
}

// Presence alone counts: a key holding null or an empty string still stops the search.
const Json* sh_first_present(const Json& value, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const Json* v = json_member(value, k)) return v;
  return nullptr;
}

// The decision of an is_error/isError pair: none when neither decides.
std::optional<bool> sh_error_flag_of(const Json& v) {
  if (const Json* e = json_member(v, "is_error")) {
    if (e->is_boolean()) return e->get<bool>();
    // An is_error that is present but not a boolean ends the lookup undecided, without trying
    // isError.
    return std::nullopt;
  }
  if (const Json* e = json_member(v, "isError"); e && e->is_boolean()) return e->get<bool>();
  return std::nullopt;
}

bool sh_truthy_error(const Json& e) {
  if (e.is_boolean()) return e.get<bool>();
  // A number counts as an error whatever its value, 0 included; null reaches the final false.
  if (e.is_number()) return true;
  if (e.is_string()) return !sh_blank(e.get_ref<const std::string&>());
  if (e.is_array() || e.is_object()) return !e.empty();
  return false;
}

}  // namespace

// The pointer aims into `value`, so it holds only while that value lives unchanged. A key set to
// JSON null gives a non-null pointer, so callers still have to check the type.
const Json* json_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string merge_streamed_text(const std::string& existing, const std::string& incoming) {
  if (incoming.empty()) return existing;
  if (existing.empty()) return incoming;
  if (existing.find(incoming) != std::string::npos) return existing;
  // A snapshot that holds everything gathered so far replaces it.
  if (incoming.find(existing) != std::string::npos) return incoming;
  std::string_view in(incoming), ex(existing);
  // The longest overlap is tried first, so the least text is repeated. "Hello wor" and "world"
  // match at length 3 ("wor"), which appends "ld" and gives "Hello world".
  for (size_t len = std::min(in.size(), ex.size()); len > 0; --len) {
    // Skipping these lengths keeps the appended rest from starting in the middle of a character.
    if (!sh_char_boundary(in, len)) continue;
    if (ex.substr(ex.size() - len) == in.substr(0, len)) return existing + std::string(in.substr(len));
  }
  return existing + incoming;
}

std::optional<std::string> collect_text_blocks(const Json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::string out;
  for (const auto& b : blocks) {
    const Json* t = json_member(b, "type");
    const Json* text = json_member(b, "text");
    if (t && t->is_string() && *t == "text" && text && text->is_string())
      out = merge_streamed_text(out, text->get_ref<const std::string&>());
  }
  return sh_nonblank(std::move(out));
}

std::optional<std::string> collect_reasoning_blocks(const Json& blocks) {
  if (!blocks.is_array()) return std::nullopt;
  std::string out;
  for (const auto& b : blocks) {
    const Json* t = json_member(b, "type");
    if (!t || !t->is_string() || (*t != "thinking" && *t != "reasoning")) continue;
    if (auto text = reasoning_delta_text(b)) out = merge_streamed_text(out, std::string(*text));
  }
  return sh_nonblank(std::move(out));
}

// The first content found decides, in the order message.content, content, result.message.content,
// result.content. If it is blank or of another type, the later places are not tried. A string or a
// single text object is trimmed; text from an array is not.
std::optional<std::string> extract_message_text(const Json& line) {
  const Json* content = nullptr;
  if (const Json* m = json_member(line, "message")) content = json_member(*m, "content");
  if (!content) content = json_member(line, "content");
  if (!content) {
    if (const Json* r = json_member(line, "result")) {
      if (const Json* m = json_member(*r, "message")) content = json_member(*m, "content");
      if (!content) content = json_member(*r, "content");
    }
  }
  if (!content) return std::nullopt;
  if (content->is_string()) {
    auto t = trim_white_space(content->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (content->is_array()) return collect_text_blocks(*content);
  if (content->is_object()) {
    const Json* t = json_member(*content, "type");
    const Json* text = json_member(*content, "text");
    if (t && t->is_string() && *t == "text" && text && text->is_string()) {
      auto tt = trim_white_space(text->get_ref<const std::string&>());
      if (!tt.empty()) return std::string(tt);
    }
  }
  return std::nullopt;
}

// Key order is priority; values that are blank or not strings are passed over, so a later key can
// still answer.
std::optional<std::string> first_text_field(const Json& value, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json* v = json_member(value, k);
    if (!v || !v->is_string()) continue;
    auto t = trim_white_space(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> tool_use_name(const Json& block) {
  const Json* v = json_member(block, "name");
  if (!v) v = json_member(block, "tool_name");
  if (!v || !v->is_string()) return std::nullopt;
  auto t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<Json> tool_use_input(const Json& block) {
  // An input that is present but null comes back as a null value, which differs from none.
  if (const Json* v = json_member(block, "input")) return *v;
  if (const Json* v = json_member(block, "tool_input")) return *v;
  return std::nullopt;
}

std::optional<std::string> compact_json_text(const Json& value) {
  try {
    // dump throws when a string holds invalid UTF-8; that becomes none here.
    return value.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An explicit flag outranks any error member, the block's before the line's: a block with is_error
// false and error "x" gives false.
bool tool_result_is_error(const Json& block, const Json& line) {
  if (auto f = sh_error_flag_of(block)) return *f;
  if (auto f = sh_error_flag_of(line)) return *f;
  if (const Json* e = json_member(block, "error"); e && sh_truthy_error(*e)) return true;
  const Json* r = json_member(line, "toolUseResult");
  if (!r) r = json_member(line, "tool_use_result");
  if (!r) return false;
  const Json* e = json_member(*r, "error");
  if (!e || e->is_null()) return false;
  return sh_truthy_error(*e);
}

std::optional<std::string> tool_result_output(const Json& block, const Json& line) {
  // Only the first key present is read. If it yields no text, the search moves to the line's
  // result, not to the block's remaining keys.
  if (const Json* v = sh_first_present(block, {"content", "tool_output", "output", "result"})) {
    if (auto t = tool_output_text(*v)) return t;
  }
  if (const Json* r = json_member(line, "toolUseResult")) {
    if (auto t = tool_output_text(*r)) return t;
  }
  if (const Json* r = json_member(line, "tool_use_result")) return tool_output_text(*r);
  return std::nullopt;
}

// Recurses through nested values. Array elements that yield text are joined by line feeds, the
// others leave no empty line; bare numbers, booleans and null give none.
std::optional<std::string> tool_output_text(const Json& value) {
  if (value.is_string()) {
    auto t = trim_white_space(value.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (value.is_array()) {
    std::string out;
    bool any = false;
    for (const auto& el : value) {
      auto t = tool_output_text(el);
      if (!t) continue;
      if (any) out += '\n';
      out += *t;
      any = true;
    }
    if (!any) return std::nullopt;
    return out;
  }
  if (value.is_object()) {
    for (const char* k : {"output", "stdout", "stderr", "text", "preview", "message", "error", "response", "result",
                          "content", "tool_output", "file", "loaded", "todos"}) {
      const Json* v = json_member(value, k);
      if (!v) continue;
      // A known key without text does not end the search: {"stdout":"","stderr":"bad"} gives
      // "bad".
      if (auto t = tool_output_text(*v)) return t;
    }
    if (value.empty()) return std::nullopt;
    try {
      // With no text under the known keys, the whole object is shown as indented JSON, so
      // {"code":1} is still visible.
      return value.dump(2);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> reasoning_delta_text(const Json& value) {
  for (const char* k : {"thinking", "reasoning", "text"}) {
    const Json* v = json_member(value, k);
    // The first string wins even when empty, and it is not trimmed.
    if (v && v->is_string()) return std::string_view(v->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// Fragments are returned untrimmed, because a leading space may separate two words of the answer.
// A `delta` that is an object fails the string test, and the search goes on to `text`.
std::optional<std::string> stream_delta_text(const Json& line) {
  auto pick = [](const Json* v) -> std::optional<std::string> {
    if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    return std::nullopt;
  };
  if (auto t = pick(json_member(line, "delta"))) return t;
  if (auto t = pick(json_member(line, "text"))) return t;
  if (const Json* part = json_member(line, "part")) {
    for (const char* k : {"delta", "text", "content"})
      if (auto t = pick(json_member(*part, k))) return t;
  }
  return std::nullopt;
}

bool is_stream_marker_line(std::string_view text) {
  auto t = trim_white_space(text);
  // Six is the length of the shortest markers, "[DONE]" and "event:".
  if (t.size() < 6) return false;
  if (t == "[DONE]") return true;
  if (t.size() == 12 && equals_ascii_ignore_case(t, "data: [DONE]")) return true;
  return t.substr(0, 6) == "event:";
}

// The two prefixes must open the trimmed line, while the JSON message may stand anywhere in it.
// Lower-casing first lets "API Error: 500" match.
bool is_error_output_line(std::string_view text) {
  std::string t = ascii_lower(trim_white_space(text));
  if (t.empty()) return false;
  return t.rfind("api error:", 0) == 0 || t.rfind("error:", 0) == 0 ||
         t.find("unexpected end of json input") != std::string::npos;
}

}  // namespace velto::claude
