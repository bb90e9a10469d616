/*
 * Cuts a session's history just before a chosen user message and stores the kept part as the
 * history of another session. One group of functions reads JSON replies to find the message and
 * the child thread's id; another works on the session's JSONL lines, finding the cut and replacing
 * session ids. rewrite_codex_session_for_rewind ties the second group together: it reads and cuts
 * first, writes a temporary file, renames it into place and only then deletes older files. A mutex
 * shared with adopt_legacy_rewind_files keeps the two from changing files at once, and a test hook
 * can stop the rewrite after each named step.
 */
#include "local_codex/rewind.hpp"

#include "common/siphash.hpp"
#include "common/text.hpp"
#include "local_codex/session_delete.hpp"
#include "local_codex/session_roots.hpp"
#include "local_codex/session_scan.hpp"
#include "platform/os_error.hpp"
#include "storage/file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace velto::local_codex {

namespace {

// ---------------------------------------------------------------- JSON helpers

const Json* rw_member(const Json& object, std::string_view key) {
  // Checking the kind first lets callers chain lookups through values of unknown shape: a
  // non-object simply has no members. The pointer returned points into the object and dies with
  // it.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> rw_nonblank(const Json& object, std::string_view key) {
  const Json* v = rw_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = trim_white_space(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Joins the text parts of a content array with a blank line between them; ["a", {"text": " b "}]
// gives "a\n\nb". Parts without text leave no separator behind, and content that is not an array
// gives an empty string.
std::string rw_content_pieces(const Json* content) {
  std::string joined;
  if (!content || !content->is_array()) return joined;
  bool any = false;
  for (const auto& part : *content) {
    std::optional<std::string> piece;
    if (part.is_string()) {
      std::string_view t = trim_white_space(part.get_ref<const std::string&>());
      if (!t.empty()) piece = std::string(t);
    } else if (part.is_object()) {
      for (std::string_view key : {"text", "value", "content"}) {
        const Json* v = rw_member(part, key);
        if (v && v->is_string()) {
          std::string_view t = trim_white_space(v->get_ref<const std::string&>());
          if (!t.empty()) piece = std::string(t);
          // The first key holding a string decides, even when that string is blank: {"text": " ",
          // "value": "x"} adds nothing.
          break;
        }
      }
    }
    if (!piece) continue;
    if (any) joined += "\n\n";
    joined += *piece;
    any = true;
  }
  return joined;
}

bool rw_is_meta_type(const Json& object) {
  const Json* type = rw_member(object, "type");
  return type && type->is_string() &&
         (type->get_ref<const std::string&>() == "session_meta" || type->get_ref<const std::string&>() == "turn_context");
}

// ---------------------------------------------------------------- the fault seam

std::mutex g_rewind_hook_mutex;
// Empty means that no step fails. Guarded by the mutex above.
std::function<bool(RewindStep)> g_rewind_hook;

bool rw_fault_at(RewindStep step) {
  std::function<bool(RewindStep)> hook;
  {
    std::lock_guard lock(g_rewind_hook_mutex);
    // Copied under the lock and called outside it, so a hook may replace itself through
    // set_rewind_fault_hook without deadlocking.
    hook = g_rewind_hook;
  }
  return hook && hook(step);
}

std::string rw_simulated(RewindStep step) { return "simulated failure at " + std::string(rewind_step_name(step)); }

// Every rewrite of session files runs alone, so two rewinds of one thread
// cannot interleave their reads, renames and deletions.
std::mutex g_rewrite_mutex;

// 1 GiB, or 1073741824 bytes. A whole source is held in memory, so this bounds what one read can
// take.
constexpr size_t kRewindSourceLimit = 1024u << 20;

Result<std::string> rw_read_source(const fs::path& path) {
  const std::string shown = session_path_text(path);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_NONBLOCK keeps it from waiting on a FIFO, which the check on the descriptor then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return err("failed to open codex session file " + shown + ": " + platform::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    return err("failed to open codex session file " + shown + ": " +
               (S_ISREG(st.st_mode) ? platform::os_error_text(e) : std::string("not a regular file")));
  }
  if (static_cast<uint64_t>(st.st_size) > kRewindSourceLimit) {
    ::close(fd);
    return err(shown + " is larger than " + std::to_string(kRewindSourceLimit) + " bytes");
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // The file may grow after fstat, so reading goes on until read() returns 0. A full buffer must
    // be enlarged first, because a read into zero bytes would look like the end: 1000 bytes become
    // 67536. The ceiling is the limit plus one, so that a file one byte too large is noticed
    // instead of being cut silently.
    if (got == data.size()) data.resize(std::min(data.size() * 2 + 65536, kRewindSourceLimit + 1));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return err(platform::os_error_text(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kRewindSourceLimit) {
      ::close(fd);
      return err(shown + " is larger than " + std::to_string(kRewindSourceLimit) + " bytes");
    }
  }
  ::close(fd);
  data.resize(got);
  // Checked over the whole file, so a single invalid byte refuses the rewind before anything has
  // been written.
  if (!is_valid_utf8(data)) return err(std::string(storage::kInvalidUtf8));
  return data;
}

// Splits at line feeds and drops a "\r" before them, so "a\r\nb\n" gives "a" and "b" with no empty
// line at the end. Empty lines in between are kept. The cut is an index into this kind of list, so
// dropping lines here would shift it.
std::vector<std::string> rw_split_lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t lf = data.find('\n', start);
    size_t end = lf == std::string::npos ? data.size() : lf;
    size_t stop = end;
    if (lf != std::string::npos && stop > start && data[stop - 1] == '\r') --stop;
    lines.emplace_back(data.substr(start, stop - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

Status rw_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write() may take only part of the bytes; the loop drops what was written and offers the rest
    // again.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(platform::os_error_text(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- target message

std::vector<ThreadUserMessage> read_thread_turn_items(const Json& reply) {
  // Looks for the turns under result.thread first and falls back to a top-level thread only when
  // the former has no "turns" member. A reply of neither shape gives an empty list rather than an
  // error.
  const Json* turns = nullptr;
  const Json* result = rw_member(reply, "result");
  const Json* rthread = result ? rw_member(*result, "thread") : nullptr;
  if (rthread && rw_member(*rthread, "turns")) {
    turns = rw_member(*rthread, "turns");
  } else if (const Json* thread = rw_member(reply, "thread")) {
    turns = rw_member(*thread, "turns");
  }
  std::vector<ThreadUserMessage> out;
  if (!turns || !turns->is_array()) return out;
  for (const auto& turn : *turns) {
    const Json* items = rw_member(turn, "items");
    if (!items || !items->is_array()) continue;
    for (const auto& item : *items) {
      const Json* type = rw_member(item, "type");
      const Json* role = rw_member(item, "role");
      // Either sign is enough: one of the two type spellings, compared exactly, or a role of
      // "user" in any ASCII case.
      bool user = (type && type->is_string() &&
                   (type->get_ref<const std::string&>() == "userMessage" ||
                    type->get_ref<const std::string&>() == "user_message")) ||
                  (role && role->is_string() && equals_ascii_ignore_case(role->get_ref<const std::string&>(), "user"));
      if (!user) continue;
      auto id = rw_nonblank(item, "id");
      // A user message without an id cannot be named as a target, so it is left out and does not
      // count in the positions that find_rewind_target_turn uses.
      if (!id) continue;
      std::string text;
      if (auto t = rw_nonblank(item, "text"))
        text = *t;
      else if (auto m = rw_nonblank(item, "message"))
        text = *m;
      else
        text = rw_content_pieces(rw_member(item, "content"));
      out.push_back({std::move(*id), std::move(text)});
    }
  }
  return out;
}

// Tries three ways of naming the message, from the most to the least exact: its id, the nth
// message with the same normalised text, then its position. A way that finds nothing falls through
// to the next one, so an unknown id is not an error while the text or the position still fits.
Result<std::string> find_rewind_target_turn(const std::vector<ThreadUserMessage>& messages,
                                            const std::optional<std::string>& message_id, uint32_t n,
                                            const std::optional<std::string>& target_text,
                                            std::optional<uint32_t> occurrence,
                                            std::optional<uint32_t> local_message_count,
                                            std::string_view source_thread_id) {
  if (message_id) {
    std::string_view id = trim_white_space(*message_id);
    if (!id.empty())
      for (const auto& m : messages)
        if (m.id == id) return m.id;
  }
  if (target_text && !trim_white_space(*target_text).empty()) {
    const std::string wanted = normalize_message_text(*target_text);
    // Occurrences count from 1, and both 0 and none mean the first. The counter below only
    // advances on a text match, because && skips the increment otherwise.
    const uint32_t k = occurrence && *occurrence != 0 ? *occurrence : 1;
    uint32_t seen = 0;
    for (const auto& m : messages)
      if (normalize_message_text(m.text) == wanted && ++seen == k) return m.id;
  }
  const uint64_t count = messages.size();
  const uint64_t local = local_message_count.value_or(0);
  // When the caller holds fewer messages than the thread, its list is taken as the thread's tail.
  // With 5 messages, 3 of them local, and n = 1, the index is 5 - 3 + 1 = 3, the fourth message.
  // The check n < local keeps that index below the count.
  if (local != 0 && count > local && n < local) return messages[count - local + n].id;
  if (n < count) return messages[n].id;
  // Widened before adding 1, so the largest uint32_t does not wrap to 0 in the message.
  return err("[FORK_TARGET_NOT_FOUND] target user message ordinal " + std::to_string(uint64_t(n) + 1) +
             " not found for codex session " + std::string(source_thread_id));
}

std::optional<std::string> read_rewind_child_thread_id(const Json& reply) {
  const Json* candidates[4] = {};
  const Json* result = rw_member(reply, "result");
  if (result) {
    candidates[0] = rw_member(*result, "threadId");
    if (const Json* t = rw_member(*result, "thread")) candidates[1] = rw_member(*t, "id");
  }
  candidates[2] = rw_member(reply, "threadId");
  if (const Json* t = rw_member(reply, "thread")) candidates[3] = rw_member(*t, "id");
  // The order of the array is the order of preference. The first member that is present decides:
  // if it is not a string the answer is none, and later candidates are not tried.
  for (const Json* c : candidates) {
    if (!c) continue;
    if (c->is_string()) return c->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_missing_rollout_archive_error(std::string_view error) {
  return ascii_lower(error).find("no rollout found for thread id") != std::string::npos;
}

// Reports an archive step that failed because no rollout existed as archived, since there was
// nothing to put away. Any other failure turns the flag to false and adds its text, but the reply
// still describes a completed rewind.
Result<Json> build_rewind_result(const std::string& child_thread_id, const std::string& message_id,
                                 uint64_t deleted_count, const Result<Json>& archive_outcome) {
  Json reply{{"thread", {{"id", child_thread_id}}},
             {"resolvedMessageId", message_id},
             {"truncated", true},
             {"deletedCount", deleted_count},
             {"archivedBeforeDelete", true}};
  if (!archive_outcome && !is_missing_rollout_archive_error(archive_outcome.error())) {
    reply["archivedBeforeDelete"] = false;
    reply["archiveError"] = archive_outcome.error();
  }
  return reply;
}

// ---------------------------------------------------------------- rewrite helpers

std::string normalize_message_text(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character. E2 80 83, for example, has a lead byte
    // whose top four bits are 14, so it is three bytes long and decodes to 0x2000 | 0 | 3 =
    // U+2003.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A character cut off by the end of the text is taken as a single byte, so that the reads of
    // the following bytes below stay inside the text.
    if (i + len > text.size()) len = 1;
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
    else if (len == 3) cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    else if (len == 4) cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
    if (is_unicode_white_space(cp))
      flush();
    else
      word.append(text.substr(i, len));
    i += len;
  }
  flush();
  return out;
}

// Refuses ids that could lead out of a folder or cut a path short once they become part of a file
// name: both kinds of slash, ".." anywhere and a NUL byte.
bool is_unsafe_session_id(std::string_view id) {
  return id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
         id.find("..") != std::string_view::npos || id.find('\0') != std::string_view::npos;
}

// Makes a file name part from an id. ASCII letters, digits and "-" stay, every other character
// becomes "_", and underscores at both ends are trimmed. If that changed the id, a hash of the
// original is appended, so "a/b" and "a.b", which both map to "a_b", still get different names. An
// id that comes through unchanged is used without a hash.
std::string rewind_file_name_component(std::string_view id) {
  std::string mapped;
  size_t i = 0;
  while (i < id.size()) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      mapped += (std::isalnum(c) || c == '-') ? static_cast<char>(c) : '_';
      ++i;
    } else {
      size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      mapped += '_';
      i += len;
    }
  }
  size_t b = mapped.find_first_not_of('_');
  std::string result = b == std::string::npos ? std::string() : mapped.substr(b, mapped.find_last_not_of('_') - b + 1);
  // Nothing is left of an empty id or of one made only of replaced characters; the fixed word
  // keeps the name from starting with the hash.
  if (result.empty()) result = "session";
  if (result == id) return result;
  std::string bytes(id);
  // The extra byte is part of the hashed input. Without it the same id would give a different file
  // name.
  bytes.push_back(static_cast<char>(0xFF));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(bytes)));
  return result + "-" + hex;
}

// Gathers the ids an entry may be known by, from the entry itself, its payload and the payload's
// item, since a target id may have been taken from any of them. Values are trimmed, and repeats
// are dropped.
std::vector<std::string> read_rollout_message_id(const Json& entry) {
  std::vector<std::string> out;
  auto add = [&](const Json& object, std::string_view key) {
    if (auto v = rw_nonblank(object, key))
      if (std::find(out.begin(), out.end(), *v) == out.end()) out.push_back(std::move(*v));
  };
  add(entry, "id");
  if (const Json* payload = rw_member(entry, "payload"); payload && payload->is_object()) {
    for (std::string_view key : {"id", "message_id", "messageId", "user_message_id", "userMessageId", "item_id", "itemId"})
      add(*payload, key);
    if (const Json* item = rw_member(*payload, "item"); item && item->is_object())
      for (std::string_view key : {"id", "message_id", "messageId"}) add(*item, key);
  }
  return out;
}

std::string read_rollout_user_message_text(const Json& payload) {
  if (auto m = rw_nonblank(payload, "message")) return *m;
  if (auto t = rw_nonblank(payload, "text")) return *t;
  return rw_content_pieces(rw_member(payload, "content"));
}

// Adds the session ids that a session_meta or turn_context entry gives for itself. The rewrite
// calls it before changing the entry, because afterwards the old ids are gone. The set grows line
// by line, so an id first seen on one line is also replaced on the lines after it.
void collect_rollout_source_ids(const Json& entry, std::set<std::string>& ids) {
  if (!rw_is_meta_type(entry)) return;
  const Json* payload = rw_member(entry, "payload");
  if (!payload || !payload->is_object()) return;
  for (std::string_view key : {"id", "sessionId", "session_id"})
    if (auto v = rw_nonblank(*payload, key)) ids.insert(*v);
  for (std::string_view key : {"sessionMeta", "session_meta"})
    if (const Json* meta = rw_member(*payload, key); meta && meta->is_object())
      if (auto v = rw_nonblank(*meta, "id")) ids.insert(*v);
}

void replace_source_id_field(Json& object, std::string_view key, const std::set<std::string>& ids,
                             const std::string& target) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  // Compared after trimming, but replaced as a whole, so surrounding spaces go too. A string that
  // is not one of the source's ids stays as it is.
  if (ids.count(std::string(trim_white_space(it->get_ref<const std::string&>())))) *it = target;
}

// Walks the entry recursively and gives the child's id to fields holding one of the source's ids.
// "sessionId" and "session_id" are replaced at any depth. A plain "id" is replaced only in meta
// entries, their payload and the nested session meta, because elsewhere it may name a message or
// an item.
void rewrite_rollout_session_ids(Json& value, const std::set<std::string>& ids, const std::string& target) {
  if (value.is_array()) {
    for (auto& e : value) rewrite_rollout_session_ids(e, ids, target);
    return;
  }
  if (!value.is_object()) return;
  const bool meta = rw_is_meta_type(value);
  if (meta) {
    auto payload = value.find("payload");
    if (payload != value.end() && payload->is_object()) {
      for (std::string_view key : {"id", "sessionId", "session_id"}) replace_source_id_field(*payload, key, ids, target);
      for (std::string_view nested : {"sessionMeta", "session_meta"}) {
        auto m = payload->find(nested);
        if (m != payload->end() && m->is_object())
          for (std::string_view key : {"id", "sessionId", "session_id"}) replace_source_id_field(*m, key, ids, target);
      }
    }
  }
  // Only values are assigned during this walk and no keys are added or removed, so the iterator
  // stays valid. Strings directly inside an array have no key and are left alone.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string()) {
      const std::string& key = it.key();
      if ((key == "sessionId" || key == "session_id" || (key == "id" && meta)) &&
          ids.count(std::string(trim_white_space(it->get_ref<const std::string&>()))))
        *it = target;
    } else {
      rewrite_rollout_session_ids(*it, ids, target);
    }
  }
}

// Finds the line where the target user turn starts. A user message may be recorded twice in a row,
// once as an event and once as a response item, so such a pair is merged into one turn starting at
// its first line. A line carrying the target id wins; otherwise the turn is picked by position,
// counted from the end when the caller knows fewer turns than the file has.
Result<size_t> find_rewind_cut_line(const std::vector<std::string>& lines, uint32_t n,
                                    const std::optional<std::string>& target_message_id,
                                    std::optional<uint32_t> local_message_count, std::string_view source_session_id) {
  std::vector<size_t> starts;
  std::optional<size_t> matched;
  struct Previous {
    bool event = false;
    std::string text;
    size_t line = 0;
  };
  std::optional<Previous> previous;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim_white_space(lines[i]).empty()) continue;
    Json entry = Json::parse(lines[i], nullptr, false);
    if (entry.is_discarded()) {
      // Any line that is not a user message breaks the chain, so two equal messages with something
      // between them stay two turns.
      previous.reset();
      continue;
    }
    const Json* type = rw_member(entry, "type");
    const Json* payload = rw_member(entry, "payload");
    bool event_user = false, item_user = false;
    if (type && type->is_string() && payload && payload->is_object()) {
      const Json* ptype = rw_member(*payload, "type");
      const std::string* pt = ptype && ptype->is_string() ? &ptype->get_ref<const std::string&>() : nullptr;
      if (type->get_ref<const std::string&>() == "event_msg" && pt && (*pt == "user_message" || *pt == "userMessage"))
        event_user = true;
      else if (type->get_ref<const std::string&>() == "response_item" && pt && *pt == "message") {
        const Json* role = rw_member(*payload, "role");
        item_user = role && role->is_string() && equals_ascii_ignore_case(role->get_ref<const std::string&>(), "user");
      }
    }
    // The context Codex injects as a user item opens no turn of the user's.
    if (item_user && is_injected_user_context(read_rollout_user_message_text(*payload))) item_user = false;
    if (!event_user && !item_user) {
      previous.reset();
      continue;
    }
    std::string text = normalize_message_text(read_rollout_user_message_text(*payload));
    auto ids = read_rollout_message_id(entry);
    bool continues = false;
    // A continuation must be of the other kind and on the very next line. Sending the same text
    // twice as two events therefore counts as two turns, and so does a pair separated by a blank
    // line.
    if (previous && previous->event != event_user && previous->line + 1 == i && !previous->text.empty() &&
        !text.empty()) {
      const std::string& p = previous->text;
      // One copy may carry extra text around the other, so containment is enough from 8 bytes on:
      // "fix the parser" matches inside a longer copy. Shorter texts must be equal, because a word
      // like "ok" turns up in unrelated messages.
      continues = p == text || (p.size() >= 8 && text.find(p) != std::string::npos) ||
                  (text.size() >= 8 && p.find(text) != std::string::npos);
    }
    size_t turn_start;
    if (continues) {
      turn_start = starts.empty() ? i : starts.back();
    } else {
      starts.push_back(i);
      turn_start = i;
    }
    // The id may sit on the second line of a merged pair, but the cut goes to the start of the
    // turn, so that no half of the pair is kept. The first match stays.
    if (!matched && target_message_id && std::find(ids.begin(), ids.end(), *target_message_id) != ids.end())
      matched = turn_start;
    previous = Previous{event_user, std::move(text), i};
  }
  if (matched) return *matched;
  const uint64_t m = starts.size();
  uint64_t position = n;
  // With 5 turns in the file, 3 known to the caller and n = 1, the position is 1 + 5 - 3 = 3, the
  // fourth turn. This is the same tail rule as in find_rewind_target_turn.
  if (local_message_count && n < *local_message_count && *local_message_count < m)
    position = n + m - *local_message_count;
  if (position < m) return starts[position];
  return err("target user turn " + std::to_string(uint64_t(n) + 1) + " not found in codex session " +
             std::string(source_session_id));
}

std::string_view rewind_step_name(RewindStep step) {
  switch (step) {
    case RewindStep::CutFound: return "cut-found";
    case RewindStep::TemporaryWritten: return "temporary-written";
    case RewindStep::TemporarySynced: return "temporary-synced";
    case RewindStep::TargetReplaced: return "target-replaced";
    case RewindStep::OldTargetsRemoved: return "old-targets-removed";
    case RewindStep::SourceDeleted: return "source-deleted";
  }
  return "unknown";
}

void set_rewind_fault_hook(std::function<bool(RewindStep)> hook) {
  std::lock_guard lock(g_rewind_hook_mutex);
  g_rewind_hook = std::move(hook);
}

// ---------------------------------------------------------------- the rewrite

bool is_rewind_target_name(std::string_view target) {
  // "rewind-" and ".jsonl" take 13 characters together, so a longer name has at least one
  // character between them.
  return target.starts_with("rewind-") && target.size() > 13 && target.ends_with(".jsonl");
}

std::size_t remove_leftover_rewind_temporaries(const std::vector<fs::path>& roots) {
  // Rewinds write beside their source file, so every real folder below the
  // roots is looked at (links are not followed; a cycle cannot recurse).
  std::size_t removed = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  // The stack is popped from the back, so filling it in reverse visits the roots in the order
  // given.
  std::vector<fs::path> pending(roots.rbegin(), roots.rend());
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    DIR* d = nullptr;
    // Recording device and inode makes a folder reached twice, say through overlapping roots, be
    // scanned once. After fdopendir succeeds, the stream owns the descriptor and closedir closes
    // it; on each of these failures it must be closed here.
    if (::fstat(fd, &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second || !(d = ::fdopendir(fd))) {
      ::close(fd);
      continue;
    }
    bool has_temporary = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems give no type in the directory entry, so it is looked up, without
      // following a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat es {};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
      }
      if (is_dir) pending.push_back(folder / std::string(n));
      else if (n.starts_with(".rewind-") && n.ends_with(".tmp")) has_temporary = true;
    }
    ::closedir(d);
    // Runs after the folder has been read to its end and closed, so no files are removed while its
    // entries are being listed.
    if (has_temporary) removed += storage::remove_leftover_rewrite_temporaries(folder, is_rewind_target_name);
  }
  return removed;
}

namespace {

// The first line of the turn with this id (its `task_started`, or whatever
// entry first names the turn), before the settings lines that open it; none
// when no entry names it.
std::optional<size_t> rw_turn_start_line(const std::vector<std::string>& lines, const std::string& turn_id) {
  auto settings_line = [](const Json& entry) {
    const Json* payload = rw_member(entry, "payload");
    const Json* ptype = payload ? rw_member(*payload, "type") : nullptr;
    return ptype && ptype->is_string() && ptype->get_ref<const std::string&>() == "thread_settings_applied";
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // A plain text search skips most lines without parsing them. The parsed check below is still
    // needed, since the id may also occur inside a message or in another field.
    if (lines[i].find(turn_id) == std::string::npos) continue;
    Json entry = Json::parse(lines[i], nullptr, false);
    const Json* payload = entry.is_discarded() ? nullptr : rw_member(entry, "payload");
    const Json* id = payload ? rw_member(*payload, "turn_id") : nullptr;
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != turn_id) continue;
    while (i > 0) {
      Json before = Json::parse(lines[i - 1], nullptr, false);
      if (before.is_discarded() || !settings_line(before)) break;
      --i;
    }
    return i;
  }
  return std::nullopt;
}

// The lines of a history whose first line, a fork's session_meta, names the
// source it reads (`history_base`): the source's rollout up to where the fork
// was made (itself read the same way), then the fork's own lines after its
// session_meta. The source's session_meta opens the result, so the history
// is whole without the source. Any other history is returned as it is.
Result<std::vector<std::string>> rw_whole_history(std::vector<std::string> lines, const std::vector<fs::path>& roots,
                                                  int depth = 0) {
  if (lines.empty()) return lines;
  Json first = Json::parse(lines.front(), nullptr, false);
  const Json* type = first.is_discarded() ? nullptr : rw_member(first, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") return lines;
  const Json* payload = rw_member(first, "payload");
  const Json* base = payload ? rw_member(*payload, "history_base") : nullptr;
  auto source = base ? rw_nonblank(*base, "thread_id") : std::nullopt;
  if (!source) return lines;
  // Each level of recursion follows one source. Two histories that name each other would never
  // end, so a chain deeper than this is reported as a loop.
  if (depth >= 32) return err("codex session history of " + *source + " reads itself");
  if (is_unsafe_session_id(*source)) return err("invalid history source " + *source);
  // The source's rollout, live or archived, wherever its workspace is.
  std::optional<fs::path> found;
  for (const auto& file : collect_session_files(roots, WalkLinks::Never)) {
    const std::string name = file.filename().native();
    // The name check is cheap and rules out most files; the id is then confirmed by
    // codex_session_file_matches_id, because a longer id can end in the same text. A file for
    // which that check fails is passed over.
    if (!name.starts_with("rollout-") || !name.ends_with("-" + *source + ".jsonl")) continue;
    auto matches = codex_session_file_matches_id(file, *source);
    if (matches && *matches) {
      found = file;
      break;
    }
  }
  if (!found) return err("codex session history of " + *source + " is missing: no rollout found for thread id " + *source);
  auto data = rw_read_source(*found);
  if (!data) return std::move(data).take_error();
  // The offset counts bytes of the source file, so the cut is made before splitting into lines.
  // What the source gained after the fork is dropped; without an offset, or with one past the end,
  // the whole source is used.
  if (const Json* end = rw_member(*base, "end_byte_offset"); end && end->is_number_unsigned())
    if (end->get<uint64_t>() < data->size()) data->resize(end->get<uint64_t>());
  auto inherited = rw_whole_history(rw_split_lines(*data), roots, depth + 1);
  if (!inherited) return inherited;
  // Starts at 1 to leave out the fork's own session_meta. If the source contributes 3 lines and
  // the fork has its meta and 2 more, the result has 5.
  for (size_t i = 1; i < lines.size(); ++i) inherited->push_back(std::move(lines[i]));
  return inherited;
}

// The session_meta of a history written whole names no source it reads. Its
// history mode stays: today's codex shows the items of a "paginated" history
// only, and the lines keep their ordinals from the history they came from.
void rw_drop_history_source(Json& entry) {
  if (!rw_is_meta_type(entry)) return;
  auto payload = entry.find("payload");
  if (payload == entry.end() || !payload->is_object()) return;
  for (const char* key : {"history_base", "forked_from_id", "forked_from_ordinal_exclusive"}) payload->erase(key);
}

// The first of the lines that open the turn of the user message at `line`
// (its task_started, turn context and settings), so none of the removed
// turn's settings stay.
size_t rw_turn_opening_line(const std::vector<std::string>& lines, size_t line) {
  while (line > 0) {
    Json before = Json::parse(lines[line - 1], nullptr, false);
    const Json* type = before.is_discarded() ? nullptr : rw_member(before, "type");
    const Json* payload = rw_member(before, "payload");
    const Json* ptype = payload ? rw_member(*payload, "type") : nullptr;
    const bool context = type && type->is_string() && type->get_ref<const std::string&>() == "turn_context";
    const bool opening = type && type->is_string() && type->get_ref<const std::string&>() == "event_msg" && ptype &&
                         ptype->is_string() &&
                         (ptype->get_ref<const std::string&>() == "task_started" ||
                          ptype->get_ref<const std::string&>() == "thread_settings_applied");
    if (!context && !opening) break;
    --line;
  }
  return line;
}

// Where the child's history goes: the child's own rollout below "sessions"
// (the fork wrote it), else a new rollout named as the app-server names its
// own, beside the source or, for an archived source, in today's folder below
// that home's "sessions".
fs::path rw_child_rollout_path(const std::vector<fs::path>& old_targets, const fs::path& chosen,
                               const RewindRewriteRequest& req) {
  auto archived_root = [&](const fs::path& file) -> std::optional<fs::path> {
    for (const auto& root : req.roots)
      if (root.filename() == kArchivedSessionsFolder && path_is_same_or_under(session_path_text(file), root.native())) return root;
    return std::nullopt;
  };
  // Reusing the child's existing rollout means the rename replaces it in one step. An archived one
  // is not reused, so the child's history does not end up in the archive folder.
  for (const auto& old : old_targets)
    if (old.filename().native().starts_with("rollout-") && !archived_root(old)) return old;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
  const std::string name = std::string("rollout-") + stamp + "-" + rewind_file_name_component(req.target_session_id) + ".jsonl";
  // An archived source must not pull the child into the archive. The new file goes to
  // "sessions/YYYY/MM/DD" next to the archive folder, with the date in UTC like the stamp in the
  // name.
  if (auto root = archived_root(chosen)) {
    char day[16];
    std::strftime(day, sizeof day, "%Y/%m/%d", &utc);
    return root->parent_path() / "sessions" / day / name;
  }
  return chosen.parent_path() / name;
}

}  // namespace

// Gives files named "rewind-<id>.jsonl" a rollout name with the same id, stamped with the file's
// modification time in UTC. It takes the same lock as the rewrite, so it cannot rename a file in
// the middle of one. Files that do not qualify or cannot be linked are skipped and not counted.
std::size_t adopt_legacy_rewind_files(const std::vector<fs::path>& roots) {
  std::lock_guard serial(g_rewrite_mutex);
  const auto files = collect_session_files(roots, WalkLinks::Never);
  auto has_rollout = [&](const std::string& id) {
    const std::string tail = "-" + id + ".jsonl";
    return std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
      const std::string name = f.filename().native();
      return name.starts_with("rollout-") && name.ends_with(tail);
    });
  };
  std::size_t adopted = 0;
  for (const auto& file : files) {
    const std::string name = file.filename().native();
    if (!is_rewind_target_name(name)) continue;
    // 7 and 6 are the lengths of the prefix and the suffix: "rewind-abc.jsonl" has 16 characters,
    // which leaves 3, "abc".
    const std::string id = name.substr(7, name.size() - 7 - 6);
    // A session that already has a rollout keeps it, since a second file for the same id would
    // leave two histories to choose from.
    if (id.empty() || rewind_file_name_component(id) != id || has_rollout(id)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is not adopted.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::tm utc{};
    const std::time_t when = st.st_mtim.tv_sec;
    ::gmtime_r(&when, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &utc);
    const fs::path adopted_path = file.parent_path() / (std::string("rollout-") + stamp + "-" + id + ".jsonl");
    // A link first: an existing file of that name is never replaced.
    if (::link(file.c_str(), adopted_path.c_str()) != 0) continue;
    ::unlink(file.c_str());
    ++adopted;
    std::fprintf(stderr, "[codex rewind] renamed %s to %s\n", session_path_text(file).c_str(),
                 adopted_path.filename().c_str());
  }
  return adopted;
}

// Writes the history before the target turn as the child session's rollout, then removes the
// child's older files and the source's, and returns the number of source files. Until the rename,
// a failure leaves the existing session files as they were. After it, an error return no longer
// undoes anything: the new file stays, and some older files may remain beside it.
Result<uint64_t> rewrite_codex_session_for_rewind(const RewindRewriteRequest& req) {
  std::lock_guard serial(g_rewrite_mutex);

  // 1-2. The source files, and the one whose history is kept.
  auto sources = find_codex_session_file(req.source_session_id, req.workspace_path, req.roots);
  if (!sources) return std::move(sources).take_error();
  const fs::path* chosen = nullptr;
  std::pair<int64_t, std::string> best;
  for (const auto& file : *sources) {
    struct stat st {};
    int64_t mtime = ::stat(file.c_str(), &st) == 0
                        ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000
                        : 0;
    std::pair<int64_t, std::string> key{mtime, session_path_text(file)};
    // The newest file wins, compared in milliseconds; on a tie the greater path does, so the
    // choice does not depend on listing order. A file whose stat fails counts as time 0, older
    // than any normal file.
    if (!chosen || key >= best) {
      chosen = &file;
      best = std::move(key);
    }
  }

  // 3. Files the child session already has in this workspace, and those of
  // the app-server's fork that the child replaces.
  std::vector<fs::path> old_targets, fork_files;
  // A file that cannot be checked ends the rewind here, before anything has been written, rather
  // than being passed over. A file is tested as a fork only when it is not the child's own, so it
  // lands in one list at most.
  for (const auto& file : collect_session_files(req.roots, WalkLinks::Never)) {
    auto is_target = codex_session_file_matches_id(file, req.target_session_id);
    if (!is_target) return std::move(is_target).take_error();
    Result<bool> is_fork = false;
    if (!*is_target && req.fork_session_id) is_fork = codex_session_file_matches_id(file, *req.fork_session_id);
    if (!is_fork) return std::move(is_fork).take_error();
    if (!*is_target && !*is_fork) continue;
    auto where = codex_session_file_workspace_match(file, req.workspace_path);
    if (!where) return std::move(where).take_error();
    // Only a certain workspace match puts a file on the list for deletion; files with any other
    // answer are left alone.
    if (*where == WorkspaceMatch::Yes) (*is_target ? old_targets : fork_files).push_back(file);
  }

  // 4-5. The folder and the names: the app-server finds a thread only by a
  // "rollout-…<id>.jsonl" below "sessions".
  fs::path target = rw_child_rollout_path(old_targets, *chosen, req);
  const fs::path folder = target.parent_path();
  if (folder.empty()) return err("invalid codex session file path");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return err("failed to prepare codex rewind directory " + session_path_text(folder) + ": " +
               platform::os_error_text(ec));
  // Used only to build the temporary's name. It makes that name start with ".rewind-", which is
  // what remove_leftover_rewind_temporaries looks for after a killed run; the final file does not
  // carry the prefix.
  const std::string name = "rewind-" + target.filename().native();
  // What killed rewinds left in this folder (no running writer holds it).
  storage::remove_leftover_rewrite_temporaries(folder, is_rewind_target_name);

  // 6-9. Read the source and find the cut before anything changes.
  auto data = rw_read_source(*chosen);
  if (!data) return std::move(data).take_error();
  std::set<std::string> source_ids{req.source_session_id};
  {
    // Entries may use the file's own name as the session id, so the stem counts as an id of the
    // source too.
    const std::string stem = chosen->stem().native();
    if (is_valid_utf8(stem) && !trim_white_space(stem).empty()) source_ids.insert(std::string(trim_white_space(stem)));
  }
  auto whole = rw_whole_history(rw_split_lines(*data), req.roots);
  if (!whole) return std::move(whole).take_error();
  const std::vector<std::string> lines = std::move(*whole);
  // The lines are copies, so the raw text, which can be as large as 1 GiB, is released before the
  // output is built.
  data->clear();
  data->shrink_to_fit();
  std::optional<size_t> turn_cut;
  if (req.target_turn_id) turn_cut = rw_turn_start_line(lines, *req.target_turn_id);
  // A turn id that is found in the lines decides alone. Only when it is missing or unknown are the
  // message id and the position tried.
  auto cut = turn_cut ? Result<size_t>(*turn_cut)
                      : find_rewind_cut_line(lines, req.target_index, req.target_message_id, req.local_message_count,
                                             req.source_session_id);
  if (!cut) return std::move(cut).take_error();
  // A cut found through the turn id already stands at the turn's start, so only a cut at a user
  // message is moved up over the lines that open its turn.
  if (!turn_cut) *cut = rw_turn_opening_line(lines, *cut);
  if (rw_fault_at(RewindStep::CutFound)) return err(rw_simulated(RewindStep::CutFound));

  // 10-12. The kept history, under a unique temporary name, synced.
  const std::string temp_name = "." + name + "." + storage::fresh_uuid() + ".tmp";
  const fs::path temp = folder / temp_name;
  const std::string temp_text = session_path_text(temp);
  // The folder descriptor is needed only to create the file in it, and is closed before the result
  // is looked at, so both outcomes release it.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0)
    return err("failed to create codex rewind target " + temp_text + ": " + platform::os_error_text(errno));
  auto created = storage::LiveTemporary::create_at(folder_fd, temp_name, 0600);
  ::close(folder_fd);
  if (!created) return err("failed to create codex rewind target " + temp_text + ": " + created.error());
  storage::LiveTemporary live = std::move(*created);
  const int fd = live.fd();
  // The way out for failures between creating the temporary and the rename: it closes and removes
  // the file, then passes the message on.
  auto abandon = [&](std::string message) {
    live.close_file();
    ::unlink(temp.c_str());
    return Result<uint64_t>(err(std::move(message)));
  };
  std::string out;
  // The line at the cut and everything after it are left out. A cut of 0 therefore produces an
  // empty file.
  for (size_t i = 0; i < *cut; ++i) {
    const std::string& line = lines[i];
    if (trim_white_space(line).empty()) {
      out += '\n';
    } else {
      Json entry = Json::parse(line, nullptr, false);
      if (entry.is_discarded()) {
        // A line that is not valid JSON is kept unchanged rather than dropped, so its session ids
        // are not rewritten either.
        out += line;
      } else {
        // The order matters: the ids are collected while the entry still holds the old ones, so
        // the rewrite of this same entry can replace them.
        collect_rollout_source_ids(entry, source_ids);
        rewrite_rollout_session_ids(entry, source_ids, req.target_session_id);
        rw_drop_history_source(entry);
        try {
          out += entry.dump();
        } catch (const std::exception& e) {
          return abandon(std::string("failed to serialize codex rewind entry: ") + e.what());
        }
      }
      out += '\n';
    }
    // Written out in pieces of about 1 MiB, so a long history is not built up in memory a second
    // time; what remains follows after the loop.
    if (out.size() >= (1u << 20)) {
      if (auto st = rw_write_all(fd, out); !st) return abandon("failed to write codex rewind target " + temp_text + ": " + st.error());
      out.clear();
    }
  }
  if (auto st = rw_write_all(fd, out); !st) return abandon("failed to write codex rewind target " + temp_text + ": " + st.error());
  if (rw_fault_at(RewindStep::TemporaryWritten)) return abandon(rw_simulated(RewindStep::TemporaryWritten));
  // The data must reach the disk before the rename. Otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (::fsync(fd) != 0) return abandon("failed to write codex rewind target " + temp_text + ": " + platform::os_error_text(errno));
  if (rw_fault_at(RewindStep::TemporarySynced)) return abandon(rw_simulated(RewindStep::TemporarySynced));

  // 13-14. Into place in one rename: the target is never missing.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because closing and unlinking may change errno before the message is built.
    int e = errno;
    live.close_file();
    ::unlink(temp.c_str());
    return err("failed to finalize codex rewind target " + session_path_text(target) + ": " + platform::os_error_text(e));
  }
  live.close_file();
  storage::sync_folder(folder);
  if (rw_fault_at(RewindStep::TargetReplaced)) return err(rw_simulated(RewindStep::TargetReplaced));

  // Older files of the child session go once the new one is in place.
  old_targets.insert(old_targets.end(), fork_files.begin(), fork_files.end());
  for (const auto& old : old_targets) {
    // The target may itself be one of the old files. That path now holds the new history and must
    // not be deleted.
    if (old == target) continue;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT)
      return err("failed to remove pre-existing codex rewind target " + session_path_text(old) + ": " +
                 platform::os_error_text(errno));
  }
  if (rw_fault_at(RewindStep::OldTargetsRemoved)) return err(rw_simulated(RewindStep::OldTargetsRemoved));

  // 15. The source files last. A failure keeps the new file: the history is
  // then in both places, never in neither. A rollout that another thread's
  // history reads stays.
  if (req.keep_source_files) return uint64_t{0};
  for (const auto& source : *sources) {
    // The same guard for the sources: if one of them is at the target path, the rename has already
    // replaced it with the kept history.
    if (source == target) continue;
    if (::unlink(source.c_str()) != 0)
      return err("failed to delete source codex session file " + session_path_text(source) + ": " +
                 platform::os_error_text(errno));
    if (rw_fault_at(RewindStep::SourceDeleted)) return err(rw_simulated(RewindStep::SourceDeleted));
  }
  return static_cast<uint64_t>(sources->size());
}

}  // namespace velto::local_codex
