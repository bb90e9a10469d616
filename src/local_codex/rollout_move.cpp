#include "local_codex/rollout_move.hpp"

#include "local_codex/session_roots.hpp"
#include "storage/file_store.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <set>
#include <sstream>

namespace velto::local_codex {

namespace {

using Json = nlohmann::json;

// What the first line of a rollout says of it.
struct RolloutHead {
  fs::path path;
  std::string id;
  std::optional<std::string> cwd;
  std::optional<std::string> base_thread;
  std::optional<uint64_t> base_offset;
};

// The payload of a line of the given type, or none.
std::optional<Json> rm_payload(const std::string& line, std::string_view type) {
  Json doc = Json::parse(line, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto t = doc.find("type");
  if (t == doc.end() || !t->is_string() || t->get<std::string>() != type) return std::nullopt;
  auto p = doc.find("payload");
  if (p == doc.end() || !p->is_object()) return std::nullopt;
  return *p;
}

std::optional<std::string> rm_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The folder's new form when `cwd` is a former folder or lies below one.
std::optional<std::string> rm_moved_folder(const std::string& cwd,
                                           const std::vector<std::pair<std::string, std::string>>& moves) {
  for (const auto& [from, to] : moves) {
    if (from.empty()) continue;
    if (cwd == from) return to;
    if (cwd.size() > from.size() && cwd.compare(0, from.size(), from) == 0 &&
        (from.back() == '/' || cwd[from.size()] == '/'))
      return to + cwd.substr(from.size());
  }
  return std::nullopt;
}

// The head of a rollout from its whole first line.
std::optional<RolloutHead> rm_parse_head(const fs::path& path, const std::string& first) {
  auto meta = rm_payload(first, "session_meta");
  if (!meta) return std::nullopt;
  RolloutHead head;
  head.path = path;
  head.id = rm_text(*meta, "id").value_or("");
  head.cwd = rm_text(*meta, "cwd");
  if (auto base = meta->find("history_base"); base != meta->end() && base->is_object()) {
    head.base_thread = rm_text(*base, "thread_id");
    if (auto off = base->find("end_byte_offset"); off != base->end() && off->is_number_unsigned())
      head.base_offset = off->get<uint64_t>();
  }
  return head;
}

// The first JSON text value of `"key":` in `text` (with or without a space
// after the colon), decoded; none while it is not all there.
std::optional<std::string> rm_first_text_member(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t open = at + needle.size();
  if (open < text.size() && text[open] == ' ') ++open;
  if (open >= text.size() || text[open] != '"') return std::nullopt;
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] != '"') continue;
    Json value = Json::parse(text.substr(open, i + 1 - open), nullptr, false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  }
  return std::nullopt;
}

// How far a rollout's head is read: codex writes a `session_meta` payload in
// its own order (`id`, a fork's `forked_from_id`, `timestamp`, `cwd`, then the
// long instructions), so once the payload's `timestamp` and `cwd` have come
// without a fork's marker, the rollout is no fork; one whose folder does not
// move is left there. Every other head (a fork, a moved folder, a payload in
// another order) is read to the end of its first line.
constexpr size_t kHeadFirstChunk = 512;
constexpr size_t kHeadChunk = 16384;
constexpr size_t kHeadLimit = 64u << 20;

// What the heads read up to their folder said, by file: codex only appends to
// a rollout, so while the file is the same (device and inode) its first line
// is too, and a later rename reads nothing of it. A file rewritten by a move
// is forgotten here; one rewritten elsewhere is another inode.
struct KnownHead {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string id, cwd;
};
std::mutex g_known_heads_mu;
std::unordered_map<std::string, KnownHead> g_known_heads;
constexpr size_t kKnownHeadsKept = 200000;

std::optional<RolloutHead> rm_read_head(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& moves) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  {
    std::lock_guard lock(g_known_heads_mu);
    auto it = g_known_heads.find(path.native());
    if (it != g_known_heads.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        !rm_moved_folder(it->second.cwd, moves)) {
      RolloutHead head;
      head.path = path;
      head.id = it->second.id;
      head.cwd = it->second.cwd;
      return head;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool whole = false;
  std::optional<RolloutHead> out;
  for (;;) {
    const size_t before = text.size();
    const size_t chunk = before == 0 ? kHeadFirstChunk : kHeadChunk;
    text.resize(before + chunk);
    const ssize_t n = ::read(fd, text.data() + before, chunk);
    text.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) break;
    const size_t nl = text.find('\n', before);
    if (nl != std::string::npos || n == 0) {
      text.resize(nl == std::string::npos ? text.size() : nl);
      whole = true;
      break;
    }
    if (text.size() >= kHeadLimit) break;
    // A head that cannot matter is left here: its folder is known, stays, and
    // no fork marker came before it.
    const auto cwd_at = text.find("\"cwd\"");
    if (cwd_at == std::string::npos) continue;
    const std::string_view before_cwd(text.data(), cwd_at);
    const size_t payload_at = before_cwd.find("\"payload\"");
    if (payload_at == std::string_view::npos || before_cwd.find("\"timestamp\"", payload_at) == std::string_view::npos ||
        before_cwd.find("\"forked_from_id\"") != std::string_view::npos ||
        before_cwd.find("\"history_base\"") != std::string_view::npos ||
        before_cwd.find("\"session_meta\"") == std::string_view::npos)
      continue;
    auto cwd = rm_first_text_member(text, "cwd");
    if (!cwd) continue;
    if (rm_moved_folder(*cwd, moves)) continue;
    RolloutHead head;
    head.path = path;
    head.id = rm_first_text_member(before_cwd, "id").value_or("");
    head.cwd = std::move(cwd);
    {
      std::lock_guard lock(g_known_heads_mu);
      g_known_heads[path.native()] = KnownHead{st.st_dev, st.st_ino, head.id, *head.cwd};
    }
    out = std::move(head);
    break;
  }
  ::close(fd);
  if (out || !whole) return out;
  return rm_parse_head(path, text);
}

// Replaces the text of `"key":<old>` (as a JSON writer spells it, with or
// without a space after the colon) by `"key":<new>`; false when not found.
bool rm_replace_member(std::string& line, const std::string& key, const std::string& old_json,
                       const std::string& new_json) {
  for (const char* colon : {":", ": "}) {
    const std::string needle = "\"" + key + "\"" + colon + old_json;
    size_t at = line.find(needle);
    // The value ends there: a longer text or number is another value.
    while (at != std::string::npos) {
      const size_t end = at + needle.size();
      const char next = end < line.size() ? line[end] : '\0';
      if (old_json.front() == '"' || !(next >= '0' && next <= '9')) {
        line.replace(at, needle.size(), "\"" + key + "\"" + colon + new_json);
        return true;
      }
      at = line.find(needle, end);
    }
  }
  return false;
}

// Moves the `cwd` a line's payload names; false when it names none to move.
bool rm_move_cwd(std::string& line, const Json& payload,
                 const std::vector<std::pair<std::string, std::string>>& moves) {
  auto cwd = rm_text(payload, "cwd");
  if (!cwd) return false;
  auto moved = rm_moved_folder(*cwd, moves);
  if (!moved || *moved == *cwd) return false;
  return rm_replace_member(line, "cwd", Json(*cwd).dump(), Json(*moved).dump());
}

// A rewritten rollout: its new bytes and, for every line whose length
// changed, where that line ended before and by how much the file had grown
// (or shrunk) up to there.
struct RolloutEdit {
  std::string bytes;
  std::vector<std::pair<uint64_t, int64_t>> growth;  // old end offset -> total change up to it
  bool changed = false;
};

// A byte offset of the former file in the rewritten one: an offset at a line's
// end (forks end at one) moves by the change of every line up to it.
uint64_t rm_moved_offset(const RolloutEdit& edit, uint64_t offset) {
  int64_t change = 0;
  for (const auto& [end, total] : edit.growth) {
    if (end > offset) break;
    change = total;
  }
  return static_cast<uint64_t>(static_cast<int64_t>(offset) + change);
}

// Whether a rollout's name ("rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl", the
// time of its thread's start in the local time of the machine that wrote it)
// says it was begun more than a day before `instant` (a day covers any time
// zone). A name of another shape says nothing.
bool rm_named_before(const std::string& name, std::chrono::system_clock::time_point instant) {
  constexpr std::string_view prefix = "rollout-";
  if (name.size() < prefix.size() + 19 || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string stamp = name.substr(prefix.size(), 19);
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d", &year, &month, &day, &hour, &minute, &second) != 6)
    return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t as_utc = ::timegm(&tm);
  if (as_utc == static_cast<time_t>(-1)) return false;
  const auto named = std::chrono::system_clock::from_time_t(as_utc);
  return named + std::chrono::hours(26) < instant;
}

class RolloutMover {
 public:
  RolloutMover(std::vector<RolloutHead> heads, const std::vector<std::pair<std::string, std::string>>& moves)
      : heads_(std::move(heads)), moves_(moves) {
    for (size_t i = 0; i < heads_.size(); ++i)
      if (!heads_[i].id.empty()) by_id_.emplace(heads_[i].id, i);
  }

  Status run() {
    Status first;
    for (size_t i = 0; i < heads_.size(); ++i) {
      const RolloutEdit* edit = edit_of(i);
      if (!edit || !edit->changed) continue;
      storage::AtomicWriteOptions options;
      struct stat st {};
      if (::stat(heads_[i].path.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
      {
        // What was remembered of the file does not hold for the one written in
        // its place, which may even be given the freed inode number again.
        std::lock_guard lock(g_known_heads_mu);
        g_known_heads.erase(heads_[i].path.native());
      }
      Status written = storage::write_file_atomic(heads_[i].path, edit->bytes, options);
      if (!written && first) first = err(heads_[i].path.string() + ": " + written.error());
    }
    if (!errors_.empty() && first) first = err(errors_.front());
    return first;
  }

 private:
  bool moves_folder(const RolloutHead& h) const { return h.cwd && rm_moved_folder(*h.cwd, moves_).has_value(); }

  // The base a fork reads, when it is a rollout here.
  std::optional<size_t> base_of(const RolloutHead& h) const {
    if (!h.base_thread) return std::nullopt;
    auto it = by_id_.find(*h.base_thread);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

  // The rollout's rewrite (computed once), or none when nothing of it changes.
  const RolloutEdit* edit_of(size_t i) {
    if (auto it = edits_.find(i); it != edits_.end()) return it->second ? &*it->second : nullptr;
    edits_[i] = std::nullopt;  // a cycle of bases ends here
    const RolloutHead& h = heads_[i];
    const RolloutEdit* base_edit = nullptr;
    if (auto base = base_of(h); base && h.base_offset) base_edit = edit_of(*base);
    if (base_edit && !base_edit->changed) base_edit = nullptr;
    const bool moving = moves_folder(h);
    if (!moving && !base_edit) return nullptr;

    std::ifstream in(h.path, std::ios::binary);
    if (!in) {
      errors_.push_back(h.path.string() + ": cannot be read");
      return nullptr;
    }
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    RolloutEdit edit;
    edit.bytes.reserve(text.size() + 64);
    uint64_t old_end = 0;
    int64_t total = 0;
    bool first_line = true;
    for (size_t pos = 0; pos < text.size();) {
      size_t nl = text.find('\n', pos);
      const size_t end = nl == std::string::npos ? text.size() : nl + 1;
      std::string line = text.substr(pos, end - pos);
      old_end = end;
      const size_t before = line.size();
      if (first_line) {
        std::string body = line;
        if (!body.empty() && body.back() == '\n') body.pop_back();
        if (auto meta = rm_payload(body, "session_meta")) {
          if (moving) rm_move_cwd(line, *meta, moves_);
          if (base_edit) {
            const uint64_t was = *h.base_offset;
            const uint64_t now = rm_moved_offset(*base_edit, was);
            if (now != was)
              rm_replace_member(line, "end_byte_offset", std::to_string(was), std::to_string(now));
          }
        }
      } else if (moving && line.find("\"turn_context\"") != std::string::npos) {
        std::string body = line;
        if (!body.empty() && body.back() == '\n') body.pop_back();
        if (auto context = rm_payload(body, "turn_context")) rm_move_cwd(line, *context, moves_);
      }
      first_line = false;
      if (line.size() != before) {
        total += static_cast<int64_t>(line.size()) - static_cast<int64_t>(before);
        edit.growth.emplace_back(old_end, total);
        edit.changed = true;
      } else if (line != text.substr(pos, end - pos)) {
        edit.changed = true;
      }
      edit.bytes += line;
      pos = end;
    }
    edits_[i] = std::move(edit);
    return &*edits_[i];
  }

  std::vector<RolloutHead> heads_;
  const std::vector<std::pair<std::string, std::string>>& moves_;
  std::map<std::string, size_t> by_id_;
  std::map<size_t, std::optional<RolloutEdit>> edits_;
  std::vector<std::string> errors_;
};

}  // namespace

Status move_codex_rollout_folders(const std::vector<fs::path>& session_dirs,
                                  const std::vector<std::pair<std::string, std::string>>& moves,
                                  const RolloutMoveScope& scope) {
  std::vector<std::pair<std::string, std::string>> effective;
  for (const auto& m : moves)
    if (!m.first.empty() && m.first != m.second &&
        std::find(effective.begin(), effective.end(), m) == effective.end())
      effective.push_back(m);
  if (effective.empty()) return {};
  std::vector<RolloutHead> heads;
  const std::vector<fs::path> files = collect_session_files(session_dirs, WalkLinks::Never);
  for (const auto& file : files) {
    if (scope.begun_after && rm_named_before(file.filename().string(), *scope.begun_after)) continue;
    if (auto head = rm_read_head(file, effective)) heads.push_back(std::move(*head));
  }
  {
    // Past its bound, the table keeps the files of this walk alone.
    std::lock_guard lock(g_known_heads_mu);
    if (g_known_heads.size() > kKnownHeadsKept) {
      std::unordered_set<std::string> seen;
      for (const auto& f : files) seen.insert(f.native());
      std::erase_if(g_known_heads, [&](const auto& e) { return !seen.contains(e.first); });
    }
  }
  return RolloutMover(std::move(heads), effective).run();
}

}  // namespace velto::local_codex
