/*
 * Sorts transcript entries into hidden, ordinary and control events, and turns simdjson values
 * into nlohmann values or compact text. The classifier is a template over two JSON views, so both
 * parsers' entries go through the same rules. It is a cascade in which the first matching rule
 * returns: structural rules on fields come first, then rules on the first text block, and whatever
 * is left is ordinary. The sentences that resume a session after an approval are built and
 * recognised here from the same constants. The compact writer shares one thread-local vector
 * across its recursion.
 */
#include "claude_history/entry_class.hpp"

#include <cstring>

#include "claude_history/json_view.hpp"
#include "common/text.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <array>

namespace velto::claude_history {

namespace {

using Kind = HistoryEntryClass::Kind;

HistoryEntryClass entry_class_of(Kind k) {
  HistoryEntryClass c;
  c.kind = k;
  return c;
}

HistoryEntryClass entry_class_event(ClaudeControlEventKind e, std::string text) {
  HistoryEntryClass c;
  c.kind = Kind::ControlEvent;
  c.event = e;
  c.text = std::move(text);
  return c;
}

// Counts code points by skipping UTF-8 continuation bytes, so a two-byte letter counts once.
size_t entry_class_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Whether the text holds "developer_instructions=": found from its '=' signs,
// which are rare (an image's base64 text has them only at its end).
bool holds_developer_instructions_setting(std::string_view text) {
  static constexpr std::string_view kName = "developer_instructions";
  const char* const end = text.data() + text.size();
  // Starts one name length in, so stepping back from a "=" never reads before the text. A text
  // shorter than the name starts at its end and skips the loop.
  const char* p = text.data() + std::min(kName.size(), text.size());
  while (p < end) {
    const void* eq = std::memchr(p, '=', static_cast<size_t>(end - p));
    if (!eq) return false;
    const char* at = static_cast<const char*>(eq);
    if (std::memcmp(at - kName.size(), kName.data(), kName.size()) == 0) return true;
    p = at + 1;
  }
  return false;
}

// The trimmed first text, a view into the content.
template <class V>
std::optional<std::string_view> first_content_text_of(const V& content) {
  // String content is the whole answer: when it is blank the result is none.
  if (auto s = content.str()) {
    std::string_view t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return t;
  }
  std::optional<std::string_view> out;
  // Stops at the first block that returns true. Blocks of another type, without text or with blank
  // text are passed over, so a blank first block does not hide a later one.
  content.any_element([&](const V& block) {
    if (block.str_field("type") != std::optional<std::string_view>("text")) return false;
    auto text = block.str_field("text");
    if (!text) return false;
    std::string_view t = trim_white_space(*text);
    if (t.empty()) return false;
    out = t;
    return true;
  });
  return out;
}

// Developer instructions anywhere: a member of that name, or a string that
// sets them. One walk of the tree for both.
template <class V>
bool contains_developer_instructions(const V& v) {
  // Recurses through objects and arrays, so the depth follows the nesting of the entry. A member's
  // name is tested before its value, which is then not walked on a match.
  if (auto s = v.str()) return holds_developer_instructions_setting(*s);
  if (v.is_object())
    return v.any_member([](std::string_view k, const V& x) {
      return k == "developer_instructions" || contains_developer_instructions(x);
    });
  if (v.is_array()) return v.any_element([](const V& x) { return contains_developer_instructions(x); });
  return false;
}

// Looks only at the fields of v itself, and a marker must equal the whole trimmed value, case
// included.
template <class V>
bool is_synthetic_summary_marker(const V& v) {
  static constexpr std::array<std::string_view, 7> kMarkers{
      "summary",           "resume_summary",     "synthetic_summary",   "synthetic-runtime",
      "synthetic_runtime", "compaction_summary", "continuation_summary"};
  for (std::string_view key : {"type", "subtype", "event", "kind"}) {
    auto s = v.str_field(key);
    if (!s) continue;
    std::string_view t = trim_white_space(*s);
    for (auto m : kMarkers)
      if (t == m) return true;
  }
  return false;
}

// One sign is enough: a true flag, the synthetic model or a marker field. The classifier asks this
// of both the entry and its message, as either may carry the sign.
template <class V>
bool continuation_summary_marked(const V& v) {
  for (std::string_view key : {"isMeta", "isSynthetic", "isVisibleInTranscriptOnly", "isCompactSummary"}) {
    auto f = v.get(key);
    if (f && f->is_true()) return true;
  }
  if (v.str_field("model") == std::optional<std::string_view>("<synthetic>")) return true;
  return is_synthetic_summary_marker(v);
}

// Narrower than continuation_summary_marked, because a match here shows the entry as a compaction
// marker instead of hiding it.
template <class V>
bool compact_summary_marked(const V& v) {
  auto f = v.get("isCompactSummary");
  return f && f->is_true();
}

// These heads and tails both build the message and recognise it later in a transcript. After a
// change of wording, messages already written with the old one would no longer be recognised and
// hidden.
constexpr std::string_view kResumeApprovedHead = "The user approved your ";
constexpr std::string_view kResumeApprovedTail = "). Run exactly that call again now; it is allowed this time.";
// A notebook's read does not carry over into the resumed `claude`, which
// refuses to change a notebook it has not read in that run.
constexpr std::string_view kResumeNotebookTail =
    "). Read that notebook first (this run has not read it yet), then run exactly that call again; it is allowed "
    "this time.";
constexpr std::string_view kResumeDeclinedHead = "The user declined your ";
constexpr std::string_view kResumeDeclinedTail =
    "). Do not run it again; go on without it, or ask the user what to do instead.";

// The order of the rules is part of the result, since the first match returns. Texts are views
// into the entry until an event copies them into its own string.
template <class V>
HistoryEntryClass classify_entry(const V& entry) {
  std::optional<V> message = entry.get("message");

  // 1. The app-server handshake.
  std::optional<std::string_view> method = entry.str_field("method");
  // The message is consulted only when the entry has no method of its own.
  if (!method && message) method = message->str_field("method");
  if (method && *method == "initialize") return entry_class_of(Kind::Hidden);

  // 2. The client identity of an app-server dialogue.
  std::optional<V> params = entry.get("params");
  // The first of the three that is present is used, even if it holds no clientInfo; the others are
  // then not tried.
  if (!params) params = entry.get("payload");
  if (!params && message) params = message->get("params");
  if (params) {
    if (auto info = params->get("clientInfo"); info && info->is_object()) {
      std::optional<std::string_view> name = info->str_field("name");
      if (!name) name = info->str_field("title");
      if (name && (equals_ascii_ignore_case(*name, "codex-tui") || equals_ascii_ignore_case(*name, "velto"))) {
        auto caps = params->get("capabilities");
        // The client name alone does not hide an entry; the experimental capability must also be
        // true.
        auto exp = caps ? caps->get("experimentalApi") : std::nullopt;
        if (exp && exp->is_true()) return entry_class_of(Kind::Hidden);
      }
    }
  }

  // 3, 4. Developer instructions anywhere.
  if (contains_developer_instructions(entry)) return entry_class_of(Kind::Hidden);

  // 5. The app-server command line as message text.
  std::optional<V> content = message ? message->get("content") : std::nullopt;
  if (content) {
    // Content is either one string or an array of blocks. Blocks are tested whatever their type,
    // as long as they have a text field.
    if (auto s = content->str()) {
      if (is_codex_app_server_text(*s)) return entry_class_of(Kind::Hidden);
    } else if (content->any_element([](const V& e) {
                 auto t = e.str_field("text");
                 return t && is_codex_app_server_text(*t);
               })) {
      return entry_class_of(Kind::Hidden);
    }
  }

  // 6. Internal record types.
  auto internal_in = [](const V& v) {
    // All four fields are tried, so an unlisted type does not mask a listed subtype: type "system"
    // with subtype "turn_duration" is hidden.
    for (std::string_view key : {"type", "subtype", "event", "kind"}) {
      auto s = v.str_field(key);
      if (s && is_internal_record_type(trim_white_space(*s))) return true;
    }
    return false;
  };
  // Runs before the compaction rule, so an internal record is hidden even if it also carries the
  // compact summary flag.
  if (internal_in(entry)) return entry_class_of(Kind::Hidden);
  if (message && internal_in(*message)) return entry_class_of(Kind::Hidden);

  // The summary a compaction leaves in place of the conversation before it is
  // written as a user message, but nobody typed it: it is shown as the marker
  // of the compaction, with the text that `/compact` prints (which is hidden
  // itself, so a compaction shows once, whether `/compact` or the command
  // line's own compaction ran it).
  if (message && message->str_field("role") == std::optional<std::string_view>("user") &&
      (compact_summary_marked(entry) || compact_summary_marked(*message)))
    return entry_class_event(ClaudeControlEventKind::LocalCommandOutput, std::string(kCompactionMarkerText));

  // 7. The entry text.
  if (!content) return entry_class_of(Kind::Ordinary);
  // Content exists only when message does, which is why the rules below use message without
  // testing it. An entry with no text, such as one holding only tool blocks, stays ordinary.
  std::optional<std::string_view> entry_text = first_content_text_of(*content);
  if (!entry_text) return entry_class_of(Kind::Ordinary);
  std::string_view t = *entry_text;
  // The daemon's own message that resumed the session after an approval.
  if (message && message->str_field("role") == std::optional<std::string_view>("user") &&
      is_approval_resume_text(t))
    return entry_class_of(Kind::Hidden);
  // From here t is the trimmed text with its tags and s is the same text without the outer tag and
  // terminal escapes. Tests for a tag must use t. s may point into this string, so it has to live
  // until the function returns.
  std::string without_escapes;
  std::string_view s = local_command_tags_view(t, without_escapes);
  // An empty output pair such as "<local-command-stdout></local-command-stdout>" ends up here.
  if (s.empty()) return entry_class_of(Kind::Hidden);

  // 9. Synthetic placeholder replies.
  if (s == "No response requested.") {
    // The phrase alone is not enough, as a real reply could consist of it; the synthetic model
    // must be named on an assistant message or on the entry.
    const bool synthetic_message = message->str_field("role") == std::optional<std::string_view>("assistant") &&
                                   message->str_field("model") == std::optional<std::string_view>("<synthetic>");
    if (synthetic_message || entry.str_field("model") == std::optional<std::string_view>("<synthetic>"))
      return entry_class_of(Kind::Hidden);
  }

  // 10. Marked continuation summaries.
  if (t.starts_with("This session is being continued from a previous conversation that ran out of context.") &&
      t.find("Summary:") != std::string_view::npos && t.find("Primary Request and Intent") != std::string_view::npos &&
      message->str_field("role") == std::optional<std::string_view>("user")) {
    // A user message with isCompactSummary has already returned as the compaction marker, so here
    // the other flags, the model and the marker fields decide.
    if (continuation_summary_marked(entry) || continuation_summary_marked(*message))
      return entry_class_of(Kind::Hidden);
  }

  // 11 to 15. Local commands and control notices.
  if (t == "[Request interrupted by user]") return entry_class_event(ClaudeControlEventKind::Interrupted, std::string(s));
  // The output tags are missing from this list because their content can become an event below.
  for (std::string_view tag : {"<command-name>", "<command-message>", "<command-args>", "<local-command-caveat>"})
    if (t.starts_with(tag)) return entry_class_of(Kind::Hidden);
  if (s.find("Caveat: The messages below were generated by the user while running local commands") !=
      std::string_view::npos)
    return entry_class_of(Kind::Hidden);
  if (s.find("Warmup") != std::string_view::npos) return entry_class_of(Kind::Hidden);
  if (t.starts_with("<local-command-stdout>") || t.starts_with("<local-command-stderr>")) {
    // Lowercase is for matching only; the event keeps the original case. "Session x was not found"
    // becomes ResumeFailed. This and the model test precede the length limit, so long notices of
    // these two kinds are still shown.
    std::string l = ascii_lower(s);
    if (l.find("session ") != std::string::npos && l.find(" was not found") != std::string::npos)
      return entry_class_event(ClaudeControlEventKind::ResumeFailed, std::string(s));
    // The text must start with the phrase or have a space before it, so "reset model to" does not
    // count.
    if (l.starts_with("set model to ") || l.find(" set model to ") != std::string::npos)
      return entry_class_event(ClaudeControlEventKind::ModelChanged, std::string(s));
    // Counted in characters, not bytes: 240 are still shown, 241 are hidden.
    if (entry_class_char_count(s) > 240) return entry_class_of(Kind::Hidden);
    // What `/compact` prints: its compaction's summary record, written just
    // before it, is the marker already.
    if (s == kCompactionMarkerText) return entry_class_of(Kind::Hidden);
    return entry_class_event(ClaudeControlEventKind::LocalCommandOutput, std::string(s));
  }
  return entry_class_of(Kind::Ordinary);
}

bool entry_class_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The result points into text, or into storage when an escape had to be removed, so both must
// outlive it and storage must stay unchanged. At most one outer tag pair is taken off.
std::string_view local_command_tags_view(std::string_view text, std::string& storage) {
  struct Tag {
    std::string_view open, close;
  };
  static constexpr std::array<Tag, 6> kTags{{
      {"<command-name>", "</command-name>"},
      {"<command-message>", "</command-message>"},
      {"<command-args>", "</command-args>"},
      {"<local-command-stdout>", "</local-command-stdout>"},
      {"<local-command-stderr>", "</local-command-stderr>"},
      {"<local-command-caveat>", "</local-command-caveat>"},
  }};
  std::string_view t = trim_white_space(text);
  if (t.starts_with('<')) {
    for (const Tag& tag : kTags) {
      if (!t.starts_with(tag.open)) continue;
      // The closing tag is optional, so cut-off output still loses its opening tag:
      // "<command-name>/clear" gives "/clear".
      t.remove_prefix(tag.open.size());
      if (t.ends_with(tag.close)) t.remove_suffix(tag.close.size());
      t = trim_white_space(t);
      break;
    }
  }
  // Terminal escapes go: copied in runs between them.
  const void* esc = std::memchr(t.data(), '\x1b', t.size());
  if (!esc) return t;
  std::string& out = storage;
  out.clear();
  out.reserve(t.size());
  // Everything before the first escape is copied at once, and the loop starts on the escape
  // itself.
  size_t i = static_cast<size_t>(static_cast<const char*>(esc) - t.data());
  out.append(t.data(), i);
  for (; i < t.size(); ++i) {
    if (t[i] != '\x1b') {
      const void* next = std::memchr(t.data() + i, '\x1b', t.size() - i);
      const size_t end = next ? static_cast<size_t>(static_cast<const char*>(next) - t.data()) : t.size();
      out.append(t.data() + i, end - i);
      // The loop's own increment then lands on the next escape, or on the end.
      i = end - 1;
      continue;
    }
    if (i + 1 >= t.size()) break;  // ESC at the very end
    if (t[i + 1] == '[') {
      // Scanning starts after the "[" because that character (91) lies within the final range 64
      // to 126 and would end the sequence at once. For ESC "[31mred" ESC "[0m", the scans stop at
      // each "m" and "red" remains.
      size_t j = i + 2;
      while (j < t.size() && !(static_cast<unsigned char>(t[j]) >= 64 && static_cast<unsigned char>(t[j]) <= 126)) ++j;
      i = j;  // the final character (or the end) is dropped too
      continue;
    }
    // ESC followed by another character: only the ESC goes.
  }
  // Trimmed again, since removing an escape can leave blanks at either end.
  return trim_white_space(out);
}

// The copy is made before the local storage goes away, so the result stands on its own.
std::string local_command_tags(std::string_view text) {
  std::string storage;
  return std::string(local_command_tags_view(text, storage));
}

// Accepts the bare word "app-server", any text that sets developer instructions, or a command line
// whose first word is a codex program and whose second is "app-server". For "/usr/bin/codex
// app-server" the first word is cut down to "codex".
bool is_codex_app_server_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t == "app-server") return true;
  if (holds_developer_instructions_setting(t)) return true;
  size_t i = 0;
  // Shares i with the code below, which continues right after the first word.
  auto next_word = [&]() -> std::optional<std::string_view> {
    while (i < t.size() && entry_class_ascii_space(t[i])) ++i;
    if (i >= t.size()) return std::nullopt;
    size_t start = i;
    while (i < t.size() && !entry_class_ascii_space(t[i])) ++i;
    return t.substr(start, i - start);
  };
  auto a = next_word();
  if (!a) return false;
  // The second word must be "app-server": looked at without reading a long word to its end.
  while (i < t.size() && entry_class_ascii_space(t[i])) ++i;
  static constexpr std::string_view kAppServer = "app-server";
  if (!t.substr(i).starts_with(kAppServer)) return false;
  // The word has to end here, so "app-server2" is refused while "app-server" at the end of the
  // text is accepted.
  if (i + kAppServer.size() < t.size() && !entry_class_ascii_space(t[i + kAppServer.size()])) return false;
  // Quotes go before the folder part is cut, as a closing quote would otherwise stay on the
  // program name and spoil the comparison.
  std::string_view w = *a;
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  if (size_t cut = w.find_last_of("/\\"); cut != std::string_view::npos) w = w.substr(cut + 1);
  return w == "codex" || w == "codex.exe" || w == "codex.cmd" || w == "codex.bat";
}

bool is_internal_record_type(std::string_view text) {
  // Names are compared whole, so "api-request" does not cover its longer variants and each needs
  // its own entry. The array size must match the list: spare elements would be empty strings and
  // match a blank type.
  static constexpr std::array<std::string_view, 17> kTypes{
      "attachment",      "last-prompt",       "skill_listing",         "turn_duration",
      "local_command",   "permission-mode",   "queue-operation",       "stop_hook_summary",
      "file-history-snapshot", "mcp_instructions_delta",
      // The command line's own bookkeeping beside the conversation: the
      // request it sent (an "api-request-blob" holds the injected context as a
      // user message), its routing and cost records and the session mode.
      "api-request-blob", "api-request", "api-request-shape", "api-request-route", "atis-latch", "cost-state",
      "mode"};
  for (auto k : kTypes)
    if (text == k) return true;
  return false;
}

HistoryEntryClass classify_history_entry(const nlohmann::json& entry) { return classify_entry(NjView(entry)); }
HistoryEntryClass classify_history_entry(const simdjson::dom::element& entry) {
  return classify_entry(SjView(entry));
}

// Copies the view, so the result does not depend on the content staying alive.
std::optional<std::string> first_content_text(const nlohmann::json& content) {
  auto t = first_content_text_of(NjView(content));
  return t ? std::optional<std::string>(*t) : std::nullopt;
}
std::optional<std::string> first_content_text(const simdjson::dom::element& content) {
  auto t = first_content_text_of(SjView(content));
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

nlohmann::json simdjson_to_nlohmann(simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning by key lets the last of repeated keys win, the same rule append_simdjson_members
      // follows.
      for (auto kv : simdjson::dom::object(e)) o[std::string(kv.key)] = simdjson_to_nlohmann(kv.value);
      return o;
    }
    case T::ARRAY: {
      nlohmann::json a = nlohmann::json::array();
      for (simdjson::dom::element x : simdjson::dom::array(e)) a.push_back(simdjson_to_nlohmann(x));
      return a;
    }
    case T::STRING: return std::string(std::string_view(e));
    case T::INT64: return int64_t(e);
    // Kept apart from the signed case so that values above the int64 range, such as
    // 9223372036854775808, are not changed.
    case T::UINT64: return uint64_t(e);
    case T::DOUBLE: return double(e);
    case T::BOOL: return bool(e);
    case T::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

namespace {

// The key is a view into the parsed document, which must stay alive during the walk.
struct SimdjsonMember {
  std::string_view key;
  simdjson::dom::element value;
};

// Declared ahead because the two functions call each other for nested values.
void append_simdjson_members(std::string& out, simdjson::dom::object o, std::vector<SimdjsonMember>& members);

void append_simdjson_value(std::string& out, simdjson::dom::element e, std::vector<SimdjsonMember>& members) {
  using T = simdjson::dom::element_type;
  // Both 64-bit integer types need at most 20 characters, as in "-9223372036854775808". to_chars
  // adds no terminator, so the returned end pointer gives the length.
  char buf[24];
  switch (e.type()) {
    case T::OBJECT: append_simdjson_members(out, simdjson::dom::object(e), members); return;
    case T::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (simdjson::dom::element x : simdjson::dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        append_simdjson_value(out, x, members);
      }
      out.push_back(']');
      return;
    }
    case T::STRING: json::write_escaped(out, std::string_view(e)); return;
    case T::INT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, int64_t(e)).ptr); return;
    case T::UINT64: out.append(buf, std::to_chars(buf, buf + sizeof buf, uint64_t(e)).ptr); return;
    case T::DOUBLE: json::append_float(out, double(e)); return;
    case T::BOOL:
      if (bool(e))
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    // Leaves the switch for the shared "null" below.
    case T::NULL_VALUE: break;
  }
  out.append("null", 4);
}

// The members in key order, the last of repeated keys kept; `members` is
// room shared by the whole walk (each object uses the part past its parent's).
void append_simdjson_members(std::string& out, simdjson::dom::object o, std::vector<SimdjsonMember>& members) {
  // Marks where this object's members begin; those before it belong to enclosing objects still
  // being written.
  const size_t from = members.size();
  for (auto kv : o) members.push_back({kv.key, kv.value});
  // Used for the sort only: the recursive calls below can reallocate the vector and invalidate
  // this iterator, which is why the loop goes by index.
  const auto first = members.begin() + static_cast<std::ptrdiff_t>(from);
  std::stable_sort(first, members.end(), [](const SimdjsonMember& a, const SimdjsonMember& b) { return a.key < b.key; });
  out.push_back('{');
  bool any = false;
  for (size_t i = from; i < members.size(); ++i) {
    // The stable sort keeps equal keys in document order, so skipping all but the last of a run
    // keeps the latest value: {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (any) out.push_back(',');
    any = true;
    json::write_escaped(out, members[i].key);
    out.push_back(':');
    // Copied out: the nested objects' members go past it and may move the room.
    const simdjson::dom::element value = members[i].value;
    append_simdjson_value(out, value, members);
  }
  out.push_back('}');
  // Gives the room back. The enclosing object's loop runs to members.size(), so leftovers here
  // would be written as members of that object.
  members.resize(from);
}

}  // namespace

void append_simdjson_compact(std::string& out, simdjson::dom::element e) {
  // Keeps its capacity between calls on the same thread, so repeated entries need fewer
  // allocations. Clearing first also drops anything left by a walk that ended in an exception.
  thread_local std::vector<SimdjsonMember> members;
  members.clear();
  append_simdjson_value(out, e, members);
}

// Approved, "Bash" and "ls" give "The user approved your Bash call (ls). Run exactly that call
// again now; it is allowed this time."
std::string approval_resume_text(bool approved, std::string_view tool, std::string_view call) {
  std::string out(approved ? kResumeApprovedHead : kResumeDeclinedHead);
  out += tool;
  out += " call (";
  out += call;
  // The refusal is decided first, so the notebook wording is used only for approved calls.
  out += !approved ? kResumeDeclinedTail : tool == "NotebookEdit" ? kResumeNotebookTail : kResumeApprovedTail;
  return out;
}

// Tries each head and tail pair that approval_resume_text can produce. The text must be longer
// than both together, so they cannot overlap, and " call (" is searched only after the head.
// Trimming beforehand does no harm, because no head starts and no tail ends with a blank.
bool is_approval_resume_text(std::string_view text) {
  for (auto [head, tail] : {std::pair{kResumeApprovedHead, kResumeApprovedTail},
                            std::pair{kResumeApprovedHead, kResumeNotebookTail},
                            std::pair{kResumeDeclinedHead, kResumeDeclinedTail}})
    if (text.size() > head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail) &&
        text.find(" call (", head.size()) != std::string_view::npos)
      return true;
  return false;
}

}  // namespace velto::claude_history
