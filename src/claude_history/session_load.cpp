#include "claude_history/session_load.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/json_view.hpp"
#include "claude_history/large_images.hpp"
#include "claude_history/line_reader.hpp"
#include "common/text.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <simdjson.h>

namespace velto::claude_history {

namespace fs = std::filesystem;

namespace {

// One message of the reply. Unset fields are left out; the text is its parts
// joined by the separator.
struct LoadedMessage {
  const ImageCollection* images = nullptr;
  // The given id followed by the suffix, or the fallback prefix followed by
  // the message's number when none is given.
  std::string_view given_id;
  std::string_view id_suffix;
  std::string_view id_fallback;
  uint64_t number = 0;
  std::string_view kind;
  std::string_view role;
  std::string_view status;
  const std::string_view* text = nullptr;
  size_t text_parts = 0;
  std::string_view text_separator;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> title;
  std::optional<simdjson::dom::element> tool_input;
  std::optional<simdjson::dom::element> tool_output;
  std::optional<std::string_view> tool_type;
};

// A number in a later part's text that counts from the start of the
// transcript: a message's number (in its fallback id) or a line's index.
struct LoadNumber {
  size_t at = 0;  // where its digits start in the part's text
  size_t digits = 0;
  uint64_t value = 0;  // counted from the part's start
  bool line = false;
};

// The reply's text, written as the lines are read: each message an object
// with its keys in byte order, as the record writer puts them.
struct LoadState {
  std::string_view session_id;
  uint64_t counter = 0;
  std::optional<ClaudeHistoryUsage> usage;
  std::string out;
  size_t messages = 0;
  std::vector<std::string_view> texts;  // the text blocks of one line
  // Kept for a part that does not start the transcript.
  std::vector<LoadNumber>* numbers = nullptr;

  void plain_number(uint64_t value) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  }
  // A message's number (`line` false) or a line's index, counted from the
  // part's start.
  void number(uint64_t value, bool line) {
    if (numbers) {
      const size_t at = out.size();
      plain_number(value);
      numbers->push_back({at, out.size() - at, value, line});
      return;
    }
    plain_number(value);
  }
  void deferred_image(const ClaudeDeferredImage& d) {
    key("{\"estimatedByteSize\":");
    plain_number(d.estimated_byte_size);
    key(",\"locator\":{\"blockIndex\":");
    plain_number(d.locator.block_index);
    key(",\"lineIndex\":");
    number(d.locator.line_index, true);
    key(",\"mediaType\":");
    string(d.locator.media_type);
    if (d.locator.message_id) {
      key(",\"messageId\":");
      string(*d.locator.message_id);
    }
    key(",\"sessionId\":");
    string(d.locator.session_id);
    key("},\"mediaType\":");
    string(d.media_type);
    key(",\"reason\":");
    string(d.reason);
    out.push_back('}');
  }

  void begin_message() {
    if (messages++) out.push_back(',');
    out.push_back('{');
  }
  void key(std::string_view quoted_with_colon) { out.append(quoted_with_colon); }
  void string(std::string_view s) { json::write_escaped(out, s); }
  void id(const LoadedMessage& m) {
    out.push_back('"');
    if (!m.given_id.empty()) {
      json::write_escaped_chars(out, m.given_id);
      out.append(m.id_suffix);
    } else {
      out.append(m.id_fallback);
      number(m.number, false);
    }
    out.push_back('"');
  }

  void write(const LoadedMessage& m) {
    begin_message();
    const bool deferred = m.images && !m.images->deferred.empty();
    if (deferred) {
      key("\"deferredImages\":[");
      for (size_t i = 0; i < m.images->deferred.size(); ++i) {
        if (i) out.push_back(',');
        deferred_image(m.images->deferred[i]);
      }
      out.push_back(']');
    }
    key(deferred ? ",\"id\":" : "\"id\":");
    id(m);
    if (m.images && !m.images->sources.empty()) {
      key(",\"images\":[");
      for (size_t i = 0; i < m.images->sources.size(); ++i) {
        if (i) out.push_back(',');
        string(m.images->sources[i]);
      }
      out.push_back(']');
    }
    key(",\"kind\":");
    string(m.kind);
    key(",\"role\":");
    string(m.role);
    if (!m.status.empty()) {
      key(",\"status\":");
      string(m.status);
    }
    key(",\"text\":\"");
    for (size_t i = 0; i < m.text_parts; ++i) {
      if (i) json::write_escaped_chars(out, m.text_separator);
      json::write_escaped_chars(out, m.text[i]);
    }
    out.push_back('"');
    if (m.timestamp) {
      key(",\"timestamp\":");
      string(*m.timestamp);
    }
    if (m.title) {
      key(",\"title\":");
      string(*m.title);
    }
    if (m.tool_input) {
      key(",\"toolInput\":");
      append_simdjson_compact(out, *m.tool_input);
    }
    if (m.tool_output) {
      key(",\"toolOutput\":");
      append_simdjson_compact(out, *m.tool_output);
    }
    if (m.tool_type) {
      key(",\"toolType\":");
      string(*m.tool_type);
    }
    out.push_back('}');
  }

  // A control notice: a system message with the notice's kind beside its text.
  void write_control_event(const HistoryEntryClass& cls, std::string_view uuid,
                           std::optional<std::string_view> timestamp) {
    std::string_view title, type, status = "completed";
    switch (cls.event) {
      case ClaudeControlEventKind::ResumeFailed: title = "Resume failed"; type = "resumeFailed"; status = "failed"; break;
      case ClaudeControlEventKind::ModelChanged: title = "Model changed"; type = "modelChanged"; break;
      case ClaudeControlEventKind::Interrupted: title = "Interrupted"; type = "interrupted"; break;
      case ClaudeControlEventKind::LocalCommandOutput: title = "Local command output"; type = "localCommandOutput"; break;
    }
    LoadedMessage m;
    m.given_id = uuid;
    m.id_suffix = "-control-event";
    m.id_fallback = "claude-control-event-";
    m.number = counter;
    begin_message();
    key("\"id\":");
    id(m);
    key(",\"kind\":\"tool\",\"role\":\"system\",\"status\":");
    string(status);
    key(",\"text\":");
    string(cls.text);
    if (timestamp) {
      key(",\"timestamp\":");
      string(*timestamp);
    }
    key(",\"title\":");
    string(title);
    key(",\"toolInput\":{\"eventType\":");
    string(type);
    key(",\"source\":\"claude-history\"},\"toolOutput\":{\"detail\":");
    string(cls.text);
    key(",\"eventType\":");
    string(type);
    key(",\"source\":\"claude-history\"},\"toolType\":\"claudeControlEvent\"}");
  }
};

std::optional<std::string_view> load_first_string(const SjView& block, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (auto v = block.get(k)) {
      auto s = v->str();
      if (s && !s->empty()) return s;
      return std::nullopt;  // the first present key decides
    }
  }
  return std::nullopt;
}

void load_content_array(LoadState& st, const SjView& entry, const SjView& content, std::string_view role,
                        std::optional<std::string_view> timestamp, std::string_view uuid, uint64_t line_index) {
  std::optional<std::string> message_id = uuid.empty() ? std::nullopt : std::optional<std::string>(std::string(uuid));
  ImageCollection images = defer_large_image_block(content.raw(), st.session_id, line_index, message_id);
  st.texts.clear();
  std::string tool_text;
  content.any_element([&](const SjView& block) {
    auto type = block.str_field("type");
    if (!type) return false;
    if (*type == "text") {
      if (auto t = block.str_field("text")) {
        std::string_view tt = trim_white_space(*t);
        if (!tt.empty()) st.texts.push_back(tt);
      }
    } else if (*type == "thinking" || *type == "reasoning") {
      std::string_view text;
      for (std::string_view k : {"thinking", "reasoning", "text"}) {
        if (auto v = block.get(k)) {
          text = v->str().value_or("");
          break;
        }
      }
      text = trim_white_space(text);
      if (text.empty()) return false;
      ++st.counter;
      LoadedMessage m;
      m.given_id = uuid;
      m.id_suffix = "-reasoning";
      m.id_fallback = "claude-reasoning-";
      m.number = st.counter;
      m.kind = "reasoning";
      m.role = role;
      m.text = &text;
      m.text_parts = 1;
      m.timestamp = timestamp;
      st.write(m);
    } else if (*type == "tool_use") {
      std::string_view name = "tool";
      if (auto n = block.get("name")) {
        if (auto s = n->str()) name = *s;
      }
      ++st.counter;
      LoadedMessage m;
      auto id = load_first_string(block, {"id", "tool_use_id", "toolUseId", "tool_useId", "toolId", "tool_id"});
      if (id) m.given_id = *id;
      m.id_fallback = "claude-tool-";
      m.number = st.counter;
      m.kind = "tool";
      m.role = role;
      std::string_view text;
      if (auto input = block.get("input")) {
        tool_text = input->to_json().dump(2, ' ', false, Json::error_handler_t::replace);
        text = tool_text;
        m.tool_input = input->raw();
      }
      m.text = &text;
      m.text_parts = 1;
      m.timestamp = timestamp;
      m.title = name;
      m.tool_type = name;
      st.write(m);
    } else if (*type == "tool_result") {
      auto c = block.get("content");
      if (!c) return false;
      std::string_view single;
      std::vector<std::string_view> parts;
      const std::string_view* text = &single;
      size_t text_parts = 1, text_size = 0;
      if (auto s = c->str()) {
        single = *s;
        text_size = s->size();
      } else if (c->is_array()) {
        c->any_element([&](const SjView& b) {
          if (b.str_field("type") != std::optional<std::string_view>("text")) return false;
          auto t = b.str_field("text");
          if (!t) return false;
          parts.push_back(*t);
          text_size += t->size();
          return false;
        });
        text = parts.data();
        text_parts = parts.size();
        if (text_parts > 1) text_size += text_parts - 1;
      } else {
        return false;
      }
      if (text_size == 0) return false;
      ++st.counter;
      auto tool_use_id =
          load_first_string(block, {"tool_use_id", "toolUseId", "tool_useId", "toolUseID", "toolId", "tool_id", "id"});
      bool is_error = false;
      if (auto e = block.get("is_error"))
        is_error = e->is_true();
      else if (auto e2 = block.get("isError"))
        is_error = e2->is_true();
      LoadedMessage m;
      if (tool_use_id) m.given_id = *tool_use_id;
      m.id_suffix = "-result";
      m.id_fallback = "claude-toolresult-";
      m.number = st.counter;
      m.kind = "tool";
      m.role = "assistant";
      m.text = text;
      m.text_parts = text_parts;
      m.text_separator = "\n";
      m.timestamp = timestamp;
      m.title = is_error ? "Error" : "Result";
      m.tool_type = is_error ? "error" : "result";
      if (auto r = entry.get("toolUseResult"))
        m.tool_output = r->raw();
      else if (auto o = block.get("output"))
        m.tool_output = o->raw();
      st.write(m);
    }
    return false;
  });
  if (st.texts.empty() && images.sources.empty() && images.deferred.empty()) return;
  ++st.counter;
  LoadedMessage m;
  m.images = &images;
  m.given_id = uuid;
  m.id_fallback = "claude-msg-";
  m.number = st.counter;
  m.kind = "message";
  m.role = role;
  m.text = st.texts.data();
  m.text_parts = st.texts.size();
  m.text_separator = "\n\n";
  m.timestamp = timestamp;
  st.write(m);
}

void load_convert_entry(LoadState& st, simdjson::dom::element el, uint64_t line_index) {
  HistoryEntryClass cls = classify_history_entry(el);
  if (cls.hidden()) return;
  SjView entry(el);
  auto message = entry.get("message");
  if (!message) return;
  auto role = message->str_field("role");
  if (!role || (*role != "assistant" && *role != "user")) return;
  if (*role == "assistant") {
    if (auto u = message->get("usage")) {
      ClaudeHistoryUsage usage;
      auto count = [&](std::string_view k) -> std::optional<int64_t> {
        auto v = u->get(k);
        return v ? v->i64() : std::nullopt;
      };
      usage.input_tokens = count("input_tokens");
      usage.output_tokens = count("output_tokens");
      usage.cache_creation_input_tokens = count("cache_creation_input_tokens");
      usage.cache_read_input_tokens = count("cache_read_input_tokens");
      st.usage = usage;
    }
  }
  bool is_meta = false;
  if (auto m = entry.get("isMeta"))
    is_meta = m->is_true();
  else if (auto mm = message->get("isMeta"))
    is_meta = mm->is_true();
  if (is_meta) return;
  std::optional<std::string_view> timestamp = entry.str_field("timestamp");
  std::string_view uuid = entry.str_field("uuid").value_or("");
  if (cls.control()) {
    ++st.counter;
    st.write_control_event(cls, uuid, timestamp);
    return;
  }
  auto content = message->get("content");
  if (!content) return;
  if (auto s = content->str()) {
    std::string_view t = trim_white_space(*s);
    if (t.empty()) return;
    ++st.counter;
    LoadedMessage m;
    m.given_id = uuid;
    m.id_fallback = "claude-msg-";
    m.number = st.counter;
    m.kind = "message";
    m.role = *role;
    m.text = &t;
    m.text_parts = 1;
    m.timestamp = timestamp;
    st.write(m);
    return;
  }
  if (content->is_array()) load_content_array(st, entry, *content, *role, timestamp, uuid, line_index);
}

// False when the line ends the load.
bool load_convert_line(LoadState& st, simdjson::dom::parser& parser, std::string_view raw, uint64_t line_index) {
  std::string_view line = trim_white_space(raw);
  if (line.empty()) return true;
  simdjson::dom::element el;
  // A line that is not UTF-8 ends the load like a read error: what was read
  // stays. Any other line that does not parse is skipped. (A parsed line is
  // UTF-8 throughout: the parser checks every byte, and trimming takes only
  // white space.)
  if (parser.parse(line.data(), line.size(), false).get(el)) return simdjson::validate_utf8(raw.data(), raw.size());
  load_convert_entry(st, el, line_index);
  return true;
}

constexpr std::string_view kLoadTextNotUtf8 = "text is not valid UTF-8";

// Room for the reply up front: it is rarely larger than the transcript, and
// pages reserved but never written cost nothing.
constexpr uint64_t kLoadReserveLimit = uint64_t(64) << 20;
// A large transcript is read as parts at once, each of at least this size
// (at most this many: more parts measured no faster, as they share the
// memory's bandwidth and their joining), split at line ends.
constexpr uint64_t kLoadPartBytes = uint64_t(4) << 20;
constexpr size_t kLoadMostParts = 2;
// A later part's text is copied into the reply and dropped: its room is asked
// for above the largest size the allocator serves from its heaps, so that
// its pages go back to the system when it is dropped instead of staying in
// the heap of a thread that has ended (pages reserved but not written cost
// nothing).
constexpr uint64_t kLoadPartTextReserve = (uint64_t(32) << 20) + 1;
// How far past a split's place its line end is looked for.
constexpr size_t kLoadSplitWindow = size_t(1) << 20;

// One part of the transcript, read into messages.
struct LoadPart {
  LoadState st;
  uint64_t lines = 0;
  bool stopped = false;  // ended early: a line that is not UTF-8 or a read error
  bool text_utf8 = true;  // its text checked once written (it is by construction)
  std::vector<LoadNumber> numbers;
  std::exception_ptr failure;

  void read(TranscriptLineReader& reader) {
    try {
      simdjson::dom::parser parser;
      std::string_view line;
      for (;; ++lines) {
        const auto next = reader.next(line);
        if (next == TranscriptLineReader::Next::End) break;
        if (next == TranscriptLineReader::Next::Error || !load_convert_line(st, parser, line, lines)) {
          stopped = true;
          break;
        }
      }
      text_utf8 = simdjson::validate_utf8(st.out.data(), st.out.size());
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

// The start of the first line that begins after `at`, when one is near.
std::optional<uint64_t> load_line_start_after(int fd, uint64_t at, uint64_t size) {
  std::string window(static_cast<size_t>(std::min<uint64_t>(kLoadSplitWindow, size - at)), '\0');
  ssize_t n;
  do {
    n = ::pread(fd, window.data(), window.size(), static_cast<off_t>(at));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const void* nl = std::memchr(window.data(), '\n', static_cast<size_t>(n));
  if (!nl) return std::nullopt;
  const uint64_t start = at + static_cast<uint64_t>(static_cast<const char*>(nl) - window.data()) + 1;
  if (start >= size) return std::nullopt;
  return start;
}

// Where the parts of a large transcript start (the first one's start left out).
std::vector<uint64_t> load_split_offsets(int fd, uint64_t size) {
  // One processor reads the parts no faster than the whole.
  if (std::thread::hardware_concurrency() < 2) return {};
  const uint64_t parts = std::min<uint64_t>(kLoadMostParts, size / kLoadPartBytes);
  std::vector<uint64_t> splits;
  for (uint64_t i = 1; i < parts; ++i) {
    auto start = load_line_start_after(fd, size / parts * i, size);
    if (start && (splits.empty() || *start > splits.back())) splits.push_back(*start);
  }
  return splits;
}

// A later part's messages after those before it, its numbers counted on
// from theirs.
void load_append_part(LoadPart& whole, const LoadPart& part) {
  std::string& out = whole.st.out;
  const std::string& text = part.st.out;
  if (whole.st.messages && part.st.messages) out.push_back(',');
  out.reserve(out.size() + text.size() + part.numbers.size() * 4 + 64);
  size_t from = 0;
  for (const LoadNumber& n : part.numbers) {
    out.append(text, from, n.at - from);
    whole.st.plain_number(n.value + (n.line ? whole.lines : whole.st.counter));
    from = n.at + n.digits;
  }
  out.append(text, from, std::string::npos);
  whole.st.messages += part.st.messages;
  whole.st.counter += part.st.counter;
  whole.lines += part.lines;
  whole.stopped = part.stopped;
  if (part.st.usage) whole.st.usage = part.st.usage;
}

// The reply text of the transcript at `file`, read as parts starting at
// `splits` (line starts, in order) when given, else as a large one is split.
Result<std::string> load_transcript_text(const fs::path& file, std::string_view session_id, bool choose_splits,
                                         std::vector<uint64_t> splits) {
  auto first_reader = std::make_unique<TranscriptLineReader>();
  std::string error;
  if (!first_reader->open(file, &error)) return err(std::string(kFailedOpenSessionFile) + error);
  const uint64_t size = open_file_facts(first_reader->fd()).size.value_or(0);
  if (choose_splits) splits = load_split_offsets(first_reader->fd(), size);
  // Each part has a reader of its own on the same open file.
  std::vector<std::unique_ptr<TranscriptLineReader>> readers;
  readers.push_back(std::move(first_reader));
  for (size_t k = 0; k < splits.size(); ++k) {
    auto reader = std::make_unique<TranscriptLineReader>();
    if (!reader->open_same(*readers.front())) break;
    readers.push_back(std::move(reader));
  }
  std::vector<LoadPart> parts(readers.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    LoadPart& part = parts[k];
    part.st.session_id = session_id;
    if (k > 0) part.st.numbers = &part.numbers;
    if (parts.size() > 1)
      readers[k]->read_range(k ? splits[k - 1] : 0, k + 1 < parts.size() ? std::optional<uint64_t>(splits[k]) : std::nullopt);
  }
  LoadPart& whole = parts.front();
  whole.st.out.reserve(std::min(size, kLoadReserveLimit) + 64);
  whole.st.out.append("{\"messages\":[");
  // The later parts are read on threads of their own meanwhile (or after the
  // first, when no thread is to be had).
  std::vector<std::thread> helpers;
  std::vector<size_t> left;
  for (size_t k = 1; k < parts.size(); ++k) {
    const uint64_t end = k + 1 < parts.size() ? splits[k] : size;
    parts[k].st.out.reserve(std::max(end > splits[k - 1] ? std::min(end - splits[k - 1], kLoadReserveLimit) : 0,
                                     kLoadPartTextReserve));
    try {
      helpers.emplace_back([&part = parts[k], &reader = *readers[k]] { part.read(reader); });
    } catch (const std::system_error&) {
      left.push_back(k);
    }
  }
  whole.read(*readers.front());
  for (size_t k : left) parts[k].read(*readers[k]);
  for (auto& helper : helpers) helper.join();
  if (whole.failure) std::rethrow_exception(whole.failure);
  bool utf8 = whole.text_utf8;
  // What a part that stopped early did not reach is not read either.
  for (size_t k = 1; k < parts.size() && !whole.stopped; ++k) {
    if (parts[k].failure) std::rethrow_exception(parts[k].failure);
    utf8 = utf8 && parts[k].text_utf8;
    load_append_part(whole, parts[k]);
  }
  if (!utf8) return err(std::string(kLoadTextNotUtf8));
  std::string& out = whole.st.out;
  out.push_back(']');
  if (whole.st.usage) {
    out.append(",\"usage\":");
    json::dump_compact_to(out, json::to_value(*whole.st.usage));
  }
  out.push_back('}');
  return std::move(out);
}

}  // namespace

Result<std::string> load_claude_session_text(const fs::path& projects, const fs::path& workspace,
                                             std::string_view session_id) {
  auto path = find_claude_session_file(projects, workspace, session_id);
  if (!path) return std::move(path).take_error();
  return load_transcript_text(*path, session_id, true, {});
}

Result<std::string> load_claude_transcript_text(const fs::path& file, std::string_view session_id,
                                                std::vector<uint64_t> splits) {
  return load_transcript_text(file, session_id, false, std::move(splits));
}

Result<ClaudeDeferredImageLocator> check_claude_deferred_image_locator(const Json& locator_value) {
  auto locator = read_claude_deferred_image_locator(locator_value);
  if (!locator) return err("Invalid Claude deferred image locator: " + locator.error());
  auto id = parse_claude_session_id(locator->session_id);
  if (!id) return std::move(id).take_error();
  if (*id != locator->session_id) return err("Invalid Claude deferred image session id");
  return locator;
}

Result<Json> hydrate_claude_deferred_image_at(const fs::path& projects, const fs::path& workspace,
                                              const Json& locator_value) {
  auto checked = check_claude_deferred_image_locator(locator_value);
  if (!checked) return std::move(checked).take_error();
  const ClaudeDeferredImageLocator& loc = *checked;
  if (!is_image_media_type(loc.media_type))
    return err("Unsupported Claude deferred image media type: " + loc.media_type);
  auto path = find_claude_session_file(projects, workspace, loc.session_id);
  if (!path) return std::move(path).take_error();
  TranscriptLineReader reader;
  std::string error;
  if (!reader.open(*path, &error)) return err("Failed to open Claude deferred image session file: " + error);
  std::string_view line;
  bool found = false;
  for (uint64_t index = 0;; ++index) {
    if (reader.next(line) != TranscriptLineReader::Next::Line) break;
    if (index == loc.line_index) {
      found = true;
      break;
    }
  }
  if (!found || !simdjson::validate_utf8(line.data(), line.size()))
    return err(std::string("Claude deferred image locator line no longer exists"));
  std::string_view trimmed = trim_white_space(line);
  simdjson::dom::parser parser;
  simdjson::dom::element el;
  if (auto e = parser.parse(trimmed.data(), trimmed.size(), false).get(el))
    return err(std::string("Failed to parse Claude deferred image line: ") + simdjson::error_message(e));
  SjView entry(el);
  if (loc.message_id && entry.str_field("uuid") != std::optional<std::string_view>(*loc.message_id))
    return err(std::string("Claude deferred image locator no longer matches message id"));
  auto message = entry.get("message");
  auto content = message ? message->get("content") : std::nullopt;
  if (!content || !content->is_array()) return err(std::string("Claude deferred image locator line has no content blocks"));
  std::optional<SjView> block;
  uint64_t i = 0;
  content->any_element([&](const SjView& b) {
    if (i++ == loc.block_index) {
      block = b;
      return true;
    }
    return false;
  });
  if (!block) return err(std::string("Claude deferred image block no longer exists"));
  auto source = block->get("source");
  if (!source || !source->is_object()) return err(std::string("Claude deferred image block has no source"));
  std::string kind = ascii_lower(trim_white_space(source->str_field("type").value_or("")));
  if (kind != "base64") return err(std::string("Claude deferred image block is not base64 media"));
  std::string_view media = trim_white_space(source->str_field("media_type").value_or("image/png"));
  if (media != loc.media_type || !is_image_media_type(media))
    return err(std::string("Claude deferred image media type no longer matches"));
  auto data_raw = source->str_field("data");
  std::string_view data = data_raw ? trim_white_space(*data_raw) : std::string_view();
  if (data.empty()) return err(std::string("Claude deferred image payload is missing"));
  if (data.size() > kHydrationBudgetChars)
    return err(std::string("Claude deferred image payload exceeds hydration budget"));
  ClaudeDeferredImagePayload p;
  p.locator = loc;
  p.src.reserve(data.size() + media.size() + 13);
  p.src.append("data:").append(media).append(";base64,").append(data);
  p.media_type = std::string(media);
  p.byte_size = estimate_base64_byte_size(data);
  return serialize_claude_image_payload(p);
}

}  // namespace velto::claude_history
