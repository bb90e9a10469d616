/*
 * Turns a parsed Gemini chat document into display records and into a listing summary. Conversion
 * walks the "messages" array once, sends a message to the user or the assistant converter by its
 * lower-cased type, and lets both append to one output list, while a single counter supplies the
 * numbers in generated ids. The assistant converter gathers reasoning, tool calls, results and the
 * answer first and then sorts them by time. User messages go through one shared view, which the
 * summary also uses for its title, so text clean-up and image choice agree in both. The remaining
 * functions find image parts and "@" references and turn file URIs into paths.
 */
#include "gemini/history.hpp"

#include "common/text.hpp"
#include "gemini/json_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

namespace velto::gemini {

namespace {

// Compared with the length of the base64 text, not of the decoded image: 3,000,000 characters hold
// about 2.25 MB of picture.
constexpr size_t kInlineImageDataLimit = 3'000'000;
// Counted in code points, not bytes, so a title in a non-Latin script gets the same number of
// characters.
constexpr size_t kTitleChars = 60;

// One UTF-8 character at `pos`: its code point and length (an invalid byte
// counts as one character U+FFFD of length 1).
char32_t gh_decode_at(std::string_view s, size_t pos, size_t& len) {
  // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass the
  // ASCII test below.
  unsigned char c = static_cast<unsigned char>(s[pos]);
  len = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text keeps length 1, so callers move on by one byte and
  // do not run past the end.
  if (pos + n > s.size()) return 0xFFFD;
  for (size_t i = 1; i < n; ++i) {
    unsigned char d = static_cast<unsigned char>(s[pos + i]);
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits. For E2 82 AC the value goes 0x02, 0x82, 0x20AC, which
    // is the euro sign.
    cp = (cp << 6) | (d & 0x3F);
  }
  // Set after all continuation bytes have passed, so a broken sequence does not swallow the valid
  // bytes that follow it.
  len = n;
  return cp;
}

size_t gh_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    gh_decode_at(s, i, len);
    i += len;
    ++n;
  }
  return n;
}

// Steps by decoded characters, so the cut does not fall inside a valid multi-byte character. A
// text with fewer than `count` characters comes back whole.
std::string gh_first_chars(std::string_view s, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < s.size(); ++n) {
    size_t len = 1;
    gh_decode_at(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::optional<int64_t> gh_time_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return parse_rfc3339_ms(v->get_ref<const std::string&>());
}

std::optional<int64_t> gh_token(const Json& tokens, std::string_view key) {
  const Json* v = gj_member(tokens, key);
  if (!v) return std::nullopt;
  // The library reports unsigned numbers as integers too, so they are kept out here and get the
  // range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // A larger count would turn negative in the signed result; it is reported as unknown instead,
    // as are fractions and strings.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// The own time text of a thought, a call or a result: the first present key,
// when it is a string that is not blank, trimmed.
std::optional<std::string> gh_own_time_text(const Json& v, std::initializer_list<std::string_view> keys) {
  return gj_nonblank_text(gj_first_present(v, keys));
}

bool gh_is_json_string(const Json* v) { return v && v->is_string(); }

// A record together with its already parsed time, so that sorting compares numbers and need not
// parse time texts again.
struct HistoryEntry {
  GeminiHistoryMessage record;
  std::optional<int64_t> sort_time;
  size_t seq = 0;
};

// Collects the records of a single assistant message. Both message times must be set before the
// first add, because add copies them into records that have no time of their own.
struct AssistantBuilder {
  std::vector<HistoryEntry> entries;
  std::optional<std::string> message_timestamp;
  std::optional<int64_t> message_time;

  // The shown time and the sorting time are chosen separately: an own time text that does not
  // parse is still shown as it stands, but the record is then sorted by the message's time.
  void add(GeminiHistoryMessage record, const std::optional<std::string>& own_time) {
    HistoryEntry e;
    if (own_time)
      record.timestamp = *own_time;
    else
      record.timestamp = message_timestamp;
    std::optional<int64_t> own_ms = own_time ? parse_rfc3339_ms(*own_time) : std::nullopt;
    e.sort_time = own_ms ? own_ms : message_time;
    e.seq = entries.size();
    e.record = std::move(record);
    entries.push_back(std::move(e));
  }
};

// Leaves the timestamp unset, since AssistantBuilder::add fills it in; the tool fields are up to
// the caller.
GeminiHistoryMessage gh_record(std::string id, std::string kind, std::string text) {
  GeminiHistoryMessage m;
  m.id = std::move(id);
  m.role = "assistant";
  m.kind = std::move(kind);
  m.text = std::move(text);
  return m;
}

// `counter` belongs to the whole document and is shared by messages without ids, reasoning and
// tool calls. Generated numbers therefore do not repeat, but they may have gaps within one kind.
// Records reach `out` after the final sort, not as they are found.
void gh_convert_assistant(const Json& msg, const std::string& msg_id, const std::optional<std::string>& timestamp,
                          uint64_t& counter, std::vector<GeminiHistoryMessage>& out,
                          std::optional<GeminiHistoryUsage>& usage) {
  AssistantBuilder b;
  b.message_timestamp = timestamp;
  b.message_time = timestamp ? parse_rfc3339_ms(*timestamp) : std::nullopt;

  if (const Json* thoughts = gj_member(msg, "thoughts"); thoughts && thoughts->is_array()) {
    for (const Json& t : *thoughts) {
      auto subject = gj_nonblank_text(gj_member(t, "subject"));
      auto description = gj_nonblank_text(gj_member(t, "description"));
      std::string text;
      if (subject && description)
        text = *subject + ": " + *description;
      else if (subject)
        text = *subject;
      else if (description)
        text = *description;
      else
        continue;
      auto own = gh_own_time_text(t, {"timestamp", "createdAt", "updatedAt"});
      // Advanced after the check for empty thoughts, so a skipped thought uses up no number.
      ++counter;
      b.add(gh_record(msg_id + "-reasoning-" + std::to_string(counter), "reasoning", std::move(text)), own);
    }
  }
  // A message the command line set again from what it sent the model carries
  // its reasoning as parts marked as thoughts in its content instead.
  if (b.entries.empty())
    if (const Json* content = gj_member(msg, "content"); content && content->is_array())
      for (const Json& part : *content) {
        if (!gemini_part_is_thought(part)) continue;
        auto text = gj_nonblank_text(gj_member(part, "text"));
        if (!text) continue;
        ++counter;
        // These parts get no own time and so share the message's time; being added before the
        // answer, they stay ahead of it in the stable sort.
        b.add(gh_record(msg_id + "-reasoning-" + std::to_string(counter), "reasoning", std::move(*text)),
              std::nullopt);
      }

  if (const Json* calls = gj_member(msg, "toolCalls"); calls && calls->is_array()) {
    for (const Json& call : *calls) {
      // Advances even when the call brings its own id, so the generated number of a later item
      // depends on how many calls precede it.
      ++counter;
      const Json* id = gj_member(call, "id");
      std::string tool_id =
          gh_is_json_string(id) ? id->get<std::string>() : msg_id + "-tool-" + std::to_string(counter);
      const Json* name = gj_first_present(call, {"displayName", "name"});
      std::string tool_name = gh_is_json_string(name) ? name->get<std::string>() : std::string("tool");
      const Json* args = gj_first_present(call, {"args", "input"});
      std::string call_text;
      if (args) {
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would
        // throw. If dump still fails, the text stays empty and the call is recorded all the same.
        try {
          call_text = args->dump(2, ' ', false, Json::error_handler_t::replace);
        } catch (...) {
        }
      }
      // The id is copied, not moved, because the result record below builds its own id from it, as
      // in "abc" and "abc-result".
      GeminiHistoryMessage rec = gh_record(tool_id, "tool", std::move(call_text));
      rec.tool_type = tool_name;
      rec.title = tool_name;
      if (args) rec.tool_input = *args;
      b.add(std::move(rec), gh_own_time_text(call, {"timestamp", "startedAt", "createdAt"}));

      std::optional<std::string> result_text = gj_nonblank_text(gj_member(call, "resultDisplay"));
      const Json* result = gj_member(call, "result");
      // The display text wins; the raw result as JSON text is the substitute. With neither, as for
      // a call that has not finished, the call stands without a result record.
      if (!result_text && result) result_text = gj_compact(*result);
      if (!result_text) continue;
      bool failed = false;
      const Json* status = gj_member(call, "status");
      if (gh_is_json_string(status)) {
        std::string s = ascii_lower(status->get_ref<const std::string&>());
        failed = s == "error" || s == "failed" || s == "failure" || s == "canceled" || s == "cancelled";
      }
      // The text can mark a failure even when the status does not: a status of "success" with
      // "Error: no such file" still counts as failed. This test has to come before the text is
      // moved into the record.
      if (!failed) failed = ascii_lower(trim_white_space_start(*result_text)).rfind("error", 0) == 0;
      GeminiHistoryMessage res = gh_record(tool_id + "-result", "tool", std::move(*result_text));
      res.tool_type = failed ? "error" : "result";
      res.title = failed ? "Error" : "Result";
      if (result) res.tool_output = *result;
      // Prefers the end time, where the call prefers its start, so records of other work done in
      // between can sort between the two.
      b.add(std::move(res), gh_own_time_text(call, {"endedAt", "timestamp", "updatedAt"}));
    }
  }

  // The display form is tried first under both spellings, then the ordinary content members. The
  // first one that yields text is used; they are not joined.
  std::optional<std::string> text;
  if (const Json* d = gj_member(msg, "displayContent")) text = extract_gemini_json_text(*d);
  if (!text)
    if (const Json* d = gj_member(msg, "display_content")) text = extract_gemini_json_text(*d);
  if (!text) text = gemini_message_text_fallback(msg);
  // The answer carries the message's own id and time. It is added last, so it follows reasoning
  // and calls with the same time.
  if (text) b.add(gh_record(msg_id, "message", std::move(*text)), std::nullopt);

  // Stability matters because many records share the message's time. With the message at 10:00:05,
  // a thought at 10:00:01 and a call at 10:00:07, the order becomes thought, answer, call.
  std::stable_sort(b.entries.begin(), b.entries.end(), [](const HistoryEntry& x, const HistoryEntry& y) {
    if (x.sort_time && y.sort_time) return *x.sort_time < *y.sort_time;
    // Reached when at least one time is missing. Timed records go before untimed ones, and two
    // untimed ones count as equal and keep the order in which they were added.
    if (x.sort_time != y.sort_time) return x.sort_time.has_value();
    return false;
  });
  for (auto& e : b.entries) out.push_back(std::move(e.record));

  if (const Json* tokens = gj_member(msg, "tokens")) {
    GeminiHistoryUsage u;
    u.input_tokens = gh_token(*tokens, "input");
    u.output_tokens = gh_token(*tokens, "output");
    u.cache_read_input_tokens = gh_token(*tokens, "cached");
    // Replaces the usage of earlier messages instead of adding to it, so the history ends with the
    // figures of the last assistant message that has "tokens". The cache creation count is not
    // filled here and stays unknown.
    usage = u;
  }
}

// Each line trimmed with its inner runs of white space made one blank, the
// lines joined again with line feeds, the whole trimmed.
std::string gh_collapse_lines(std::string_view text) {
  std::string out;
  size_t start = 0;
  bool first_line = true;
  // The bound includes text.size(), so a text that ends with a line feed still yields its last,
  // empty line; the final trim then removes it. For example, "a  b \n\n c" becomes "a b\n\nc".
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string collapsed;
    size_t i = 0;
    bool pending_space = false;
    while (i < line.size()) {
      size_t len = 1;
      char32_t cp = gh_decode_at(line, i, len);
      if (is_unicode_white_space(cp)) {
        // The blank is only noted here and written before the next visible character. White space
        // at either end of a line therefore leaves nothing behind.
        pending_space = !collapsed.empty();
      } else {
        if (pending_space) collapsed += ' ';
        pending_space = false;
        collapsed.append(line.substr(i, len));
      }
      i += len;
    }
    if (!first_line) out += '\n';
    out += collapsed;
    first_line = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(trim_white_space(out));
}

bool gh_has_data_image(const std::vector<std::string>& images) {
  for (const auto& i : images)
    if (ascii_lower(i).rfind("data:image/", 0) == 0) return true;
  return false;
}

// Appends at most one record; the context block and messages with nothing to show add none.
void gh_convert_user(const Json& msg, const std::string& msg_id, const std::optional<std::string>& timestamp,
                     std::vector<GeminiHistoryMessage>& out) {
  auto view = gemini_user_message_view(msg);
  if (!view) return;
  std::string text = std::move(view->text);
  const Json* content = gj_member(msg, "content");
  // This count is looser than the image extraction: an inline picture above the size limit is
  // counted though not extracted. Two such pictures and no text give "[image x2]" instead of an
  // empty message.
  size_t parts = content ? count_gemini_image_parts(*content) : 0;
  if (view->images.empty() && parts > 0) {
    std::string placeholder = parts == 1 ? std::string("[image]") : "[image x" + std::to_string(parts) + "]";
    if (!trim_white_space(text).empty())
      text += "\n" + placeholder;
    else
      text = placeholder;
  }
  if (trim_white_space(text).empty() && view->images.empty()) return;
  GeminiHistoryMessage m;
  m.id = msg_id;
  m.role = "user";
  m.text = std::move(text);
  // Set when there are images, otherwise left unset, so to_json leaves the key out rather than
  // writing an empty array.
  if (!view->images.empty()) m.images = std::move(view->images);
  m.timestamp = timestamp;
  m.kind = "message";
  out.push_back(std::move(m));
}

// Where the references a turn appends to the user's text begin: the trailing
// run of "@" references, after a blank line or making up the whole text (the
// turn's form: the text, an empty line, the references separated by blanks).
// None when the text does not end that way.
std::optional<size_t> gh_appended_references_start(std::string_view text) {
  auto refs = extract_gemini_at_references(text);
  size_t pos = text.size();
  size_t k = refs.size();
  auto blank = [](std::string_view piece) { return trim_white_space(piece).empty(); };
  // The comparison with `pos` keeps the unsigned subtraction below from wrapping around.
  while (k > 0 && refs[k - 1].end <= pos) {
    std::string_view gap = text.substr(refs[k - 1].end, pos - refs[k - 1].end);
    // The turn separates its references by blanks: a line break ends the run.
    if (!blank(gap) || (k < refs.size() && gap.find('\n') != std::string_view::npos)) break;
    pos = refs[k - 1].start;
    --k;
  }
  // No reference was taken, so the text does not end with one.
  if (k == refs.size()) return std::nullopt;
  std::string_view before = text.substr(0, pos);
  if (blank(before)) return pos;
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  // Without the empty line the reference is part of the sentence: in "See @a.png" it stays in the
  // text.
  if (before.ends_with("\n\n")) return pos;
  return std::nullopt;
}

bool gh_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool gh_hex(char c, int& v) {
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  else return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- records

Json to_json(const GeminiHistoryMessage& m) {
  // Optional fields that are unset are left out of the object altogether, unlike the usage figures
  // below, which are written as null.
  Json j = Json::object();
  j["id"] = m.id;
  j["role"] = m.role;
  j["text"] = m.text;
  if (m.images) j["images"] = *m.images;
  if (m.timestamp) j["timestamp"] = *m.timestamp;
  j["kind"] = m.kind;
  if (m.tool_type) j["toolType"] = *m.tool_type;
  if (m.title) j["title"] = *m.title;
  if (m.tool_input) j["toolInput"] = *m.tool_input;
  if (m.tool_output) j["toolOutput"] = *m.tool_output;
  return j;
}

Json to_json(const GeminiSessionHistory& h) {
  Json j = Json::object();
  Json messages = Json::array();
  for (const auto& m : h.messages) messages.push_back(to_json(m));
  j["messages"] = std::move(messages);
  if (h.usage) {
    // Once there is usage, all four keys are present, so a reader can tell an unknown count (null)
    // from a count of zero.
    auto opt = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
    j["usage"] = Json{{"inputTokens", opt(h.usage->input_tokens)},
                      {"outputTokens", opt(h.usage->output_tokens)},
                      {"cacheCreationInputTokens", opt(h.usage->cache_creation_input_tokens)},
                      {"cacheReadInputTokens", opt(h.usage->cache_read_input_tokens)}};
  }
  return j;
}

Json to_json(const GeminiSessionSummary& s) {
  Json j = Json::object();
  j["sessionId"] = s.session_id;
  j["firstMessage"] = s.first_message;
  j["updatedAt"] = s.updated_at;
  j["createdAt"] = s.created_at;
  j["messageCount"] = s.message_count;
  if (s.file_size_bytes) j["fileSizeBytes"] = *s.file_size_bytes;
  if (s.engine) j["engine"] = *s.engine;
  if (s.canonical_session_id) j["canonicalSessionId"] = *s.canonical_session_id;
  if (s.attribution_status) j["attributionStatus"] = *s.attribution_status;
  return j;
}

// ---------------------------------------------------------------- conversion

GeminiSessionHistory parse_gemini_session_messages(const Json& document) {
  // A missing or non-array "messages" gives an empty history. Messages of types other than those
  // tested below are dropped, though one without an id has by then used up a number.
  GeminiSessionHistory h;
  const Json* messages = gj_member(document, "messages");
  if (!messages || !messages->is_array()) return h;
  // Starts anew with each call, so converting the same document again produces the same generated
  // ids.
  uint64_t counter = 0;
  for (const Json& msg : *messages) {
    std::string type;
    if (auto t = gj_member(msg, "type"); t && t->is_string() && !t->get_ref<const std::string&>().empty())
      type = ascii_lower(t->get_ref<const std::string&>());
    std::optional<std::string> timestamp;
    if (auto t = gj_member(msg, "timestamp"); t && t->is_string()) timestamp = t->get<std::string>();
    std::string msg_id;
    if (auto id = gj_member(msg, "id"); id && id->is_string()) {
      msg_id = id->get<std::string>();
    } else {
      ++counter;
      msg_id = "gemini-msg-" + std::to_string(counter);
    }
    if (type == "user")
      gh_convert_user(msg, msg_id, timestamp, h.messages);
    else if (type == "model" || type == "gemini" || type == "assistant")
      gh_convert_assistant(msg, msg_id, timestamp, counter, h.messages, h.usage);
  }
  return h;
}

bool gemini_part_is_thought(const Json& part) {
  const Json* thought = gj_member(part, "thought");
  // Requires a real boolean: the string "true" or the number 1 does not mark a thought.
  return thought && thought->is_boolean() && thought->get<bool>();
}

std::optional<std::string> extract_gemini_json_text(const Json& value, unsigned depth) {
  // Depths 0 to 6 are read. This bounds the recursion on deeply nested input, whose deeper text is
  // ignored.
  if (depth >= 7) return std::nullopt;
  if (value.is_string()) return gj_nonblank_text(&value);
  // Reasoning is never answer text.
  if (gemini_part_is_thought(value)) return std::nullopt;
  if (value.is_array()) {
    std::string joined;
    bool any = false;
    // Elements without text leave no empty line: ["a", {"thought": true, "text": "b"}, "c"] gives
    // "a\nc".
    for (const Json& el : value) {
      auto t = extract_gemini_json_text(el, depth + 1);
      if (!t) continue;
      if (any) joined += '\n';
      joined += *t;
      any = true;
    }
    if (!any) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    if (auto t = gemini_first_non_empty_str(value, {"delta", "text", "message", "content", "output", "result",
                                                    "response"}))
      return t;
    // Goes down when the direct lookup above found nothing. The order of the keys decides, and the
    // first member with text ends the search, so siblings are not merged as array elements are.
    for (std::string_view k : {"content", "message", "part", "parts", "result", "output", "response", "data",
                               "payload", "item", "items"}) {
      const Json* m = gj_member(value, k);
      if (!m) continue;
      if (auto t = extract_gemini_json_text(*m, depth + 1)) return t;
    }
  }
  return std::nullopt;
}

std::optional<std::string> gemini_message_text_fallback(const Json& message) {
  for (std::string_view k : {"content", "message", "output", "result", "response", "payload", "data"}) {
    const Json* m = gj_member(message, k);
    if (!m) continue;
    // Each member starts again at depth 0, so the level that holds the message itself is not
    // counted.
    if (auto t = extract_gemini_json_text(*m, 0)) return t;
  }
  return std::nullopt;
}

bool is_gemini_injected_context(std::string_view text) {
  auto t = trim_white_space(text);
  // Both tags are required after trimming, so a prompt that merely quotes the opening tag stays
  // visible.
  return t.starts_with("<session_context>") && t.ends_with("</session_context>");
}

// Settles the text first, then the images, and cuts references last, because the cut depends on
// whether any images were found.
std::optional<GeminiUserMessageView> gemini_user_message_view(const Json& msg) {
  std::optional<std::string> display;
  if (const Json* d = gj_member(msg, "displayContent")) display = extract_gemini_json_text(*d);
  if (!display)
    if (const Json* d = gj_member(msg, "display_content")) display = extract_gemini_json_text(*d);
  std::string text = display ? *display : gemini_message_text_fallback(msg).value_or(std::string());
  if (is_gemini_injected_context(text)) return std::nullopt;

  std::vector<std::string> reference_paths;
  // References are read from the display text alone; when the text came from the fallback members,
  // this list stays empty.
  if (display)
    for (const auto& r : extract_gemini_at_references(*display)) reference_paths.push_back(file_uri_to_path(r.path));

  std::vector<std::string> content_images;
  if (const Json* content = gj_member(msg, "content")) extract_gemini_message_images(*content, content_images);

  GeminiUserMessageView view;
  // One embedded picture is enough for the content's images to win outright. Otherwise the choice
  // falls, in order, to references that pass the keep test, image files named in the content, and
  // finally the references that failed the test, so a deleted picture still appears by its path.
  if (gh_has_data_image(content_images)) {
    view.images = dedupe_trimmed_strings(content_images);
  } else {
    std::vector<std::string> kept;
    for (const auto& p : reference_paths)
      if (keep_gemini_image_reference(p)) kept.push_back(p);
    if (!kept.empty())
      view.images = dedupe_trimmed_strings(kept);
    else if (!content_images.empty())
      view.images = dedupe_trimmed_strings(content_images);
    else if (!reference_paths.empty())
      view.images = dedupe_trimmed_strings(reference_paths);
  }

  // The images stand for the references the turn appended to the user's
  // text; the user's own "@" mentions stay.
  if (!view.images.empty()) {
    // The offsets refer to `text` before any trimming, so the start must be found before the text
    // is changed.
    if (auto start = gh_appended_references_start(text))
      text = gh_collapse_lines(std::string_view(text).substr(0, *start));
    else
      text = std::string(trim_white_space(text));
  }
  view.text = std::move(text);
  return view;
}

std::optional<std::string> gemini_user_message_text(const Json& message) {
  auto view = gemini_user_message_view(message);
  if (!view || trim_white_space(view->text).empty()) return std::nullopt;
  // The view is a local optional, so its text is moved out explicitly to avoid a copy.
  return std::move(view->text);
}

std::optional<GeminiSessionSummary> summarize_gemini_session(const std::filesystem::path& path, const Json& document,
                                                             std::optional<uint64_t> file_size,
                                                             int64_t modified_ms) {
  const Json* sid = gj_member(document, "sessionId");
  if (!sid || !sid->is_string()) return std::nullopt;
  GeminiSessionSummary s;
  s.session_id = sid->get<std::string>();
  const Json* messages = gj_member(document, "messages");
  static const Json kEmpty = Json::array();
  // Both branches are const lvalues, so the reference binds without copying the message list; the
  // empty array is static to provide such an object.
  const Json& list = messages && messages->is_array() ? *messages : kEmpty;
  // Counts the entries of every type, including the context block, so it can differ from the
  // number of records in the history.
  s.message_count = list.size();

  std::optional<int64_t> first_time;
  if (!list.empty()) first_time = gh_time_of(gj_member(list.front(), "timestamp"));
  std::optional<int64_t> last_time;
  // Searches backwards for the last message whose time parses, whereas the first time is taken
  // from the first message or not at all.
  for (auto it = list.rbegin(); it != list.rend() && !last_time; ++it) last_time = gh_time_of(gj_member(*it, "timestamp"));
  auto start = gh_time_of(gj_member(document, "startTime"));
  auto updated = gh_time_of(gj_member(document, "lastUpdated"));
  // The document's own times come first, then those of the messages, then the file's modification
  // time. An unparsable time counts as missing.
  s.created_at = start ? *start : first_time ? *first_time : modified_ms;
  s.updated_at = updated ? *updated : last_time ? *last_time : modified_ms;

  std::optional<std::string> title;
  for (const Json& m : list) {
    const Json* type = gj_member(m, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "user") continue;
    // The assignment is intended: it stores the text and tests whether there is one. The context
    // block and messages of images alone are passed over, so the title comes from the first user
    // message with words.
    if ((title = gemini_user_message_text(m))) break;
  }
  if (title) {
    // A title of exactly 60 characters stays whole; one of 61 is cut to 60 and gets the ellipsis.
    if (gh_char_count(*title) > kTitleChars) title = gh_first_chars(*title, kTitleChars) + "\u2026";
    s.first_message = std::move(*title);
  } else {
    std::string stem = path.stem().string();
    // A file name need not be valid UTF-8, and such a string would make a strict JSON dump throw,
    // so a fixed title takes its place.
    s.first_message = !path.filename().empty() && is_valid_utf8(stem) ? stem : std::string("Gemini Session");
  }
  s.file_size_bytes = file_size;
  s.engine = "gemini";
  s.canonical_session_id = s.session_id;
  s.attribution_status = "strict-match";
  return s;
}

// ---------------------------------------------------------------- images and references

std::vector<GeminiAtReference> extract_gemini_at_references(std::string_view text) {
  // The matches of @"((?:\\.|[^"\\])+?)"|@((?:\\.|[^\s])+), left to right.
  std::vector<GeminiAtReference> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find('@', pos);
    if (at == std::string_view::npos) break;
    std::optional<std::string> group;
    size_t end = 0;
    // Quoted form: units of an escape (a backslash and any character but a
    // line feed) or any character but a quote or a backslash, then a quote.
    if (at + 1 < text.size() && text[at + 1] == '"') {
      size_t i = at + 2;
      size_t units = 0;
      while (i < text.size()) {
        size_t len = 1;
        if (text[i] == '"') {
          // An empty pair of quotes is no quoted match. As with a missing closing quote, `group`
          // stays unset and the plain form is tried from the same "@".
          if (units > 0) {
            group = std::string(text.substr(at + 2, i - at - 2));
            end = i + 1;
          }
          break;
        }
        if (text[i] == '\\') {
          if (i + 1 >= text.size() || text[i + 1] == '\n') break;
          gh_decode_at(text, i + 1, len);
          i += 1 + len;
        } else {
          gh_decode_at(text, i, len);
          i += len;
        }
        ++units;
      }
    }
    // Plain form: escapes, or characters that are not white space.
    if (!group) {
      size_t i = at + 1;
      while (i < text.size()) {
        size_t len = 1;
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          gh_decode_at(text, i + 1, len);
          i += 1 + len;
          continue;
        }
        char32_t cp = gh_decode_at(text, i, len);
        if (is_unicode_white_space(cp)) break;
        i += len;
      }
      if (i > at + 1) {
        group = std::string(text.substr(at + 1, i - at - 1));
        end = i;
      }
    }
    if (!group) {
      pos = at + 1;
      continue;
    }
    std::string path = unescape_at_reference(*group);
    // The offsets cover the "@" and any quotes, so that callers can cut the whole match from the
    // text.
    if (has_image_extension(path)) out.push_back(GeminiAtReference{std::move(path), at, end});
    pos = end;
  }
  return out;
}

std::string unescape_at_reference(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the backslash and keeps the next byte as it is, so an escaped backslash yields one. A
    // lone backslash at the end is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out += text[i];
      continue;
    }
    out += text[i];
  }
  return out;
}

bool has_image_extension(std::string_view text) {
  // When the mark is absent, find returns npos and the whole text is kept. "shot.PNG?w=20#x" is
  // reduced to "shot.PNG" and passes, as case is ignored.
  text = text.substr(0, text.find('?'));
  text = text.substr(0, text.find('#'));
  std::string t = ascii_lower(trim_white_space(text));
  if (t.empty()) return false;
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".avif", ".heic", ".heif"})
    if (t.ends_with(ext)) return true;
  return false;
}

// Appends to `out` and leaves duplicates in; callers remove them with dedupe_trimmed_strings.
void extract_gemini_message_images(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& el : value) extract_gemini_message_images(el, out);
    return;
  }
  if (!value.is_object()) return;
  if (const Json* inline_part = gj_first_present(value, {"inlineData", "inline_data"});
      inline_part && inline_part->is_object()) {
    std::string data;
    if (const Json* d = gj_member(*inline_part, "data"); d && d->is_string())
      data = std::string(trim_white_space(d->get_ref<const std::string&>()));
    std::string media;
    if (const Json* mt = gj_first_present(*inline_part, {"mimeType", "mime_type"}); mt && mt->is_string())
      media = std::string(trim_white_space(mt->get_ref<const std::string&>()));
    if (media.empty()) media = "image/png";
    // Parts of another type, without data or above the limit are skipped silently;
    // count_gemini_image_parts may still count them for the placeholder.
    if (!data.empty() && ascii_lower(media).rfind("image/", 0) == 0 && data.size() <= kInlineImageDataLimit)
      out.push_back("data:" + media + ";base64," + data);
  }
  if (const Json* file_part = gj_first_present(value, {"fileData", "file_data"}); file_part && file_part->is_object()) {
    if (auto uri = gj_nonblank_text(gj_first_present(*file_part, {"fileUri", "file_uri"}))) {
      const Json* media = gj_member(*file_part, "mimeType");
      if (!media) media = gj_first_present(*file_part, {"mime_type", "mimeData", "mime_data"});
      auto media_text = gj_nonblank_text(media);
      if (media_text) {
        // A declared type overrides the extension: "a.png" marked text/plain is left out, while a
        // file with no extension marked image/png is taken.
        if (ascii_lower(*media_text).rfind("image/", 0) == 0) out.push_back(file_uri_to_path(*uri));
      } else if (has_image_extension(*uri)) {
        out.push_back(file_uri_to_path(*uri));
      }
    }
  }
  // Goes on into all members, so parts are found under any wrapper key. The library's default
  // object is sorted by key, so images in sibling members come in key order, not in document
  // order.
  for (const auto& [k, v] : value.items()) extract_gemini_message_images(v, out);
}

// Applies neither the type test nor the size limit to inline data, and judges files by their
// extension alone, so the result may differ from the number of extracted images.
size_t count_gemini_image_parts(const Json& value) {
  size_t n = 0;
  if (value.is_array()) {
    for (const Json& el : value) n += count_gemini_image_parts(el);
    return n;
  }
  if (!value.is_object()) return 0;
  if (const Json* inline_part = gj_first_present(value, {"inlineData", "inline_data"}))
    if (gj_nonblank_text(gj_member(*inline_part, "data"))) ++n;
  if (const Json* file_part = gj_first_present(value, {"fileData", "file_data"})) {
    const Json* uri = gj_first_present(*file_part, {"fileUri", "file_uri"});
    if (uri && uri->is_string() && has_image_extension(uri->get_ref<const std::string&>())) ++n;
  }
  for (const auto& [k, v] : value.items()) n += count_gemini_image_parts(v);
  return n;
}

std::string percent_decode_path(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    // The bound makes sure that two digits follow. "a%20b" becomes "a b", while "%zz" and a final
    // "%" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && gh_hex(text[i + 1], hi) && gh_hex(text[i + 2], lo)) {
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    bytes += text[i];
  }
  // Converted after all bytes are decoded, because one character may span several escapes, as
  // "%C3%A9" does.
  return lossy_utf8(bytes);
}

std::string file_uri_to_path(std::string_view text) {
  std::string trimmed(trim_white_space(text));
  if (trimmed.size() < 7 || ascii_lower(std::string_view(trimmed).substr(0, 7)) != "file://") return trimmed;
  std::string rest(trim_white_space(std::string_view(trimmed).substr(7)));
  if (rest.empty()) return trimmed;
  std::string path;
  if (rest.size() >= 10 && ascii_lower(std::string_view(rest).substr(0, 9)) == "localhost" && rest[9] == '/') {
    // Index 9 is the slash after "localhost", so the path stays absolute.
    path = rest.substr(9);
  } else if (rest[0] != '/') {
    if (rest.size() >= 2 && gh_ascii_alpha(rest[0]) && (rest[1] == ':' || rest[1] == '|')) {
      path = rest;
    } else {
      size_t slash = rest.find('/');
      if (slash == std::string::npos) return "//" + rest;
      return "//" + rest.substr(0, slash) + percent_decode_path("/" + rest.substr(slash + 1));
    }
  } else {
    path = rest;
  }
  // Done before percent-decoding, so a bar written as "%7C" in the address remains a bar in the
  // path.
  std::replace(path.begin(), path.end(), '|', ':');
  // "/C:/x.png" loses its leading slash to become a drive path; "/home/x.png" is unaffected.
  if (path.size() > 2 && path[0] == '/' && gh_ascii_alpha(path[1]) && path[2] == ':') path.erase(0, 1);
  return percent_decode_path(path);
}

// Tells whether a reference can be shown. For local paths the answer depends on the disk at the
// time of the call, so the same chat may give other images later.
bool keep_gemini_image_reference(std::string_view path) {
  auto t = trim_white_space(path);
  if (t.empty()) return true;
  bool drive_absolute = t.size() >= 3 && gh_ascii_alpha(t[0]) && (t[1] == ':' || t[1] == '|') &&
                        (t[2] == '/' || t[2] == '\\');
  bool rooted = t.starts_with("/") || t.starts_with("\\\\") || t.starts_with("//");
  // Addresses with a scheme and data URLs are kept without looking at the disk. Rooted and drive
  // paths are excluded first, so they get the file test even if they contain "://".
  if (!drive_absolute && !rooted && (t.find("://") != std::string_view::npos || t.starts_with("data:"))) return true;
  // The C string passed to stat would end at the null character, and a different, shorter path
  // would be tested.
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  // A relative path is looked up from the process's working directory, and existence is enough: a
  // directory passes as well.
  return ::stat(std::string(path).c_str(), &st) == 0;
}

std::vector<std::string> dedupe_trimmed_strings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& i : items) {
    std::string t(trim_white_space(i));
    // The set keeps its own copy of the string, so it can be moved into the result afterwards. The
    // first occurrence sets the order: " a", "b", "a" gives "a", "b".
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace velto::gemini
