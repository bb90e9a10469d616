#include "claude_history/session_load.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/json_view.hpp"
#include "claude_history/large_images.hpp"
#include "claude_history/line_reader.hpp"
#include "common/text.hpp"

#include <simdjson.h>

namespace velto::claude_history {

namespace fs = std::filesystem;

ClaudeHistoryMessage claude_control_event(std::string text, ClaudeControlEventKind kind, std::string id,
                                          std::optional<std::string> timestamp) {
  std::string_view title, type, status = "completed";
  switch (kind) {
    case ClaudeControlEventKind::ResumeFailed: title = "Resume failed"; type = "resumeFailed"; status = "failed"; break;
    case ClaudeControlEventKind::ModelChanged: title = "Model changed"; type = "modelChanged"; break;
    case ClaudeControlEventKind::Interrupted: title = "Interrupted"; type = "interrupted"; break;
    case ClaudeControlEventKind::LocalCommandOutput: title = "Local command output"; type = "localCommandOutput"; break;
  }
  ClaudeHistoryMessage m;
  m.id = std::move(id);
  m.role = "system";
  m.tool_input = Json{{"eventType", type}, {"source", "claude-history"}};
  m.tool_output = Json{{"detail", text}, {"eventType", type}, {"source", "claude-history"}};
  m.text = std::move(text);
  m.timestamp = std::move(timestamp);
  m.kind = "tool";
  m.tool_type = "claudeControlEvent";
  m.title = std::string(title);
  m.status = std::string(status);
  return m;
}

namespace {

struct LoadState {
  std::string_view session_id;
  uint64_t counter = 0;
  std::optional<ClaudeHistoryUsage> usage;
  std::vector<ClaudeHistoryMessage> items;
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
                        const std::optional<std::string>& timestamp, std::string_view uuid, uint64_t line_index) {
  std::optional<std::string> message_id = uuid.empty() ? std::nullopt : std::optional<std::string>(std::string(uuid));
  ImageCollection images = defer_large_image_block(content.raw(), st.session_id, line_index, message_id);
  std::vector<std::string> texts;
  content.any_element([&](const SjView& block) {
    auto type = block.str_field("type");
    if (!type) return false;
    if (*type == "text") {
      if (auto t = block.str_field("text")) {
        std::string_view tt = trim_white_space(*t);
        if (!tt.empty()) texts.emplace_back(tt);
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
      ClaudeHistoryMessage m;
      m.id = uuid.empty() ? "claude-reasoning-" + std::to_string(st.counter) : std::string(uuid) + "-reasoning";
      m.role = std::string(role);
      m.text = std::string(text);
      m.timestamp = timestamp;
      m.kind = "reasoning";
      st.items.push_back(std::move(m));
    } else if (*type == "tool_use") {
      std::string name = "tool";
      if (auto n = block.get("name")) {
        if (auto s = n->str()) name = std::string(*s);
      }
      ++st.counter;
      ClaudeHistoryMessage m;
      auto id = load_first_string(block, {"id", "tool_use_id", "toolUseId", "tool_useId", "toolId", "tool_id"});
      m.id = id ? std::string(*id) : "claude-tool-" + std::to_string(st.counter);
      m.role = std::string(role);
      if (auto input = block.get("input")) {
        Json in = input->to_json();
        m.text = in.dump(2, ' ', false, Json::error_handler_t::replace);
        m.tool_input = std::move(in);
      }
      m.timestamp = timestamp;
      m.kind = "tool";
      m.tool_type = name;
      m.title = name;
      st.items.push_back(std::move(m));
    } else if (*type == "tool_result") {
      std::string text;
      auto c = block.get("content");
      if (!c) return false;
      if (auto s = c->str()) {
        text = std::string(*s);
      } else if (c->is_array()) {
        bool first = true;
        c->any_element([&](const SjView& b) {
          if (b.str_field("type") != std::optional<std::string_view>("text")) return false;
          auto t = b.str_field("text");
          if (!t) return false;
          if (!first) text.push_back('\n');
          text.append(*t);
          first = false;
          return false;
        });
      } else {
        return false;
      }
      if (text.empty()) return false;
      ++st.counter;
      auto tool_use_id =
          load_first_string(block, {"tool_use_id", "toolUseId", "tool_useId", "toolUseID", "toolId", "tool_id", "id"});
      bool is_error = false;
      if (auto e = block.get("is_error"))
        is_error = e->is_true();
      else if (auto e2 = block.get("isError"))
        is_error = e2->is_true();
      ClaudeHistoryMessage m;
      m.id = tool_use_id ? std::string(*tool_use_id) + "-result" : "claude-toolresult-" + std::to_string(st.counter);
      m.role = "assistant";
      m.text = std::move(text);
      m.timestamp = timestamp;
      m.kind = "tool";
      m.tool_type = is_error ? "error" : "result";
      m.title = is_error ? "Error" : "Result";
      if (auto r = entry.get("toolUseResult"))
        m.tool_output = r->to_json();
      else if (auto o = block.get("output"))
        m.tool_output = o->to_json();
      st.items.push_back(std::move(m));
    }
    return false;
  });
  if (texts.empty() && images.sources.empty() && images.deferred.empty()) return;
  ++st.counter;
  ClaudeHistoryMessage m;
  m.id = uuid.empty() ? "claude-msg-" + std::to_string(st.counter) : std::string(uuid);
  m.role = std::string(role);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) m.text += "\n\n";
    m.text += texts[i];
  }
  if (!images.sources.empty()) m.images = std::move(images.sources);
  if (!images.deferred.empty()) m.deferred_images = std::move(images.deferred);
  m.timestamp = timestamp;
  m.kind = "message";
  st.items.push_back(std::move(m));
}

void load_convert_line(LoadState& st, simdjson::dom::parser& parser, std::string_view raw, uint64_t line_index) {
  std::string_view line = trim_white_space(raw);
  if (line.empty()) return;
  simdjson::dom::element el;
  if (parser.parse(line.data(), line.size(), false).get(el)) return;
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
  std::optional<std::string> timestamp;
  if (auto ts = entry.str_field("timestamp")) timestamp = std::string(*ts);
  std::string_view uuid = entry.str_field("uuid").value_or("");
  if (cls.control()) {
    ++st.counter;
    std::string id = uuid.empty() ? "claude-control-event-" + std::to_string(st.counter)
                                  : std::string(uuid) + "-control-event";
    st.items.push_back(claude_control_event(cls.text, cls.event, std::move(id), std::move(timestamp)));
    return;
  }
  auto content = message->get("content");
  if (!content) return;
  if (auto s = content->str()) {
    std::string_view t = trim_white_space(*s);
    if (t.empty()) return;
    ++st.counter;
    ClaudeHistoryMessage m;
    m.id = uuid.empty() ? "claude-msg-" + std::to_string(st.counter) : std::string(uuid);
    m.role = std::string(*role);
    m.text = std::string(t);
    m.timestamp = std::move(timestamp);
    m.kind = "message";
    st.items.push_back(std::move(m));
    return;
  }
  if (content->is_array()) load_content_array(st, entry, *content, *role, timestamp, uuid, line_index);
}

}  // namespace

Result<ClaudeHistoryLoadResult> load_claude_session_items(const fs::path& projects, const fs::path& workspace,
                                                          std::string_view session_id) {
  auto path = find_claude_session_file(projects, workspace, session_id);
  if (!path) return std::move(path).take_error();
  TranscriptLineReader reader;
  std::string error;
  if (!reader.open(*path, &error)) return err(std::string(kFailedOpenSessionFile) + error);
  LoadState st;
  st.session_id = session_id;
  simdjson::dom::parser parser;
  std::string_view line;
  for (uint64_t index = 0;; ++index) {
    auto next = reader.next(line);
    if (next != TranscriptLineReader::Next::Line) break;
    // A line that is not UTF-8 ends the load like a read error: what was read stays.
    if (!simdjson::validate_utf8(line.data(), line.size())) break;
    load_convert_line(st, parser, line, index);
  }
  return ClaudeHistoryLoadResult{std::move(st.items), st.usage};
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
