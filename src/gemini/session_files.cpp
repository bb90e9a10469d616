#include "gemini/session_files.hpp"

#include "common/cpu_count.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "gemini/json_text.hpp"
#include "json/source.hpp"
#include "platform/beneath.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/kept_answers.hpp"
#include "platform/watched_folders.hpp"
#include "storage/summary_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <thread>
#include <cerrno>
#include <mutex>
#include <map>
#include <set>
#include <unordered_map>

namespace velto::gemini {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMarkerLimit = 64 * 1024;
constexpr size_t kProjectsFileLimit = size_t{16} << 20;

// A chat's name, in a "chats" folder (`folder` is the path text of the
// folder, without a trailing separator).
bool sf_is_chat_name(std::string_view folder, std::string_view name) {
  if (!name.starts_with("session-") || !(name.ends_with(".json") || name.ends_with(".jsonl"))) return false;
  return folder == "chats" || folder.ends_with("/chats");
}

struct WalkedChat {
  std::string path;
  struct stat st {};  // lstat, as the folder's listing has it
};

// The chat files below `root`, in path order, over folder listings kept up to
// date by change notifications (an unchanged folder costs no look at the disk).
std::vector<WalkedChat> sf_walk_stated(const fs::path& root, GeminiScanDeadline deadline, bool& late) {
  std::vector<WalkedChat> out;
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (ec || !fs::is_directory(st)) return out;
  auto& watched = platform::WatchedFolders::instance();
  std::vector<std::string> stack{root.native()};
  while (!stack.empty()) {
    if (Clock::now() >= deadline) {
      late = true;
      return {};
    }
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto listing = watched.list(dir);
    if (!listing) continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (const auto& e : listing->entries) {
      // Never through a link: a folder or chat that is one is not part of the walk.
      if (S_ISDIR(e.st.st_mode))
        stack.push_back(prefix + e.name);
      else if (S_ISREG(e.st.st_mode) && sf_is_chat_name(dir, e.name))
        out.push_back(WalkedChat{prefix + e.name, e.st});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const WalkedChat& a, const WalkedChat& b) { return path_order_less(a.path, b.path); });
  out.erase(std::unique(out.begin(), out.end(), [](const WalkedChat& a, const WalkedChat& b) { return a.path == b.path; }),
            out.end());
  return out;
}

std::vector<fs::path> sf_walk(const fs::path& root, GeminiScanDeadline deadline, bool& late) {
  std::vector<fs::path> out;
  for (auto& c : sf_walk_stated(root, deadline, late)) out.emplace_back(std::move(c.path));
  return out;
}

std::optional<std::string> sf_read_marker(const fs::path& path) {
  auto read = platform::read_regular_file(path, kMarkerLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  auto t = trim_white_space(read.bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool sf_contains_form(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner.starts_with("/");
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// A message as the command line first recorded it, by id: when it sets the
// messages again on a continue, it may write them as it sent them to the model
// (the prompt as it expanded it, without "displayContent", stamped with the time
// of the rewrite). Such a message keeps what the first record said of it and
// takes the rest from the later one.
using FirstRecords = std::unordered_map<std::string, Json>;

Json sf_keep_first_record(FirstRecords& first, Json message) {
  const Json* id = gj_member(message, "id");
  if (!id || !id->is_string() || !message.is_object()) return message;
  auto [it, fresh] = first.try_emplace(id->get<std::string>());
  if (fresh) {
    for (std::string_view key : {"displayContent", "display_content", "timestamp", "thoughts"})
      if (const Json* v = gj_member(message, key)) it->second[std::string(key)] = *v;
    return message;
  }
  const Json& earlier = it->second;
  for (std::string_view key : {"displayContent", "display_content", "thoughts"})
    if (const Json* kept = gj_member(earlier, key); kept && !gj_member(message, key)) message[std::string(key)] = *kept;
  if (const Json* sent = gj_member(earlier, "timestamp")) message["timestamp"] = *sent;
  return message;
}

// What a line of a JSON Lines chat is to a reload: settings of the chat (its
// message list among them), a record the reload passes over, a message record,
// or a header.
enum class ChatLine { Set, Special, Message, Header };

ChatLine sf_chat_line(const Json& record) {
  if (gj_member(record, "$set")) return ChatLine::Set;
  for (const auto& [k, v] : record.items())
    if (!k.empty() && k[0] == '$') return ChatLine::Special;
  return gj_member(record, "type") ? ChatLine::Message : ChatLine::Header;
}

// Replays one JSON Lines chat into the document form.
std::optional<Json> sf_replay_jsonl(std::string_view bytes) {
  Json doc = Json::object();
  Json messages = Json::array();
  FirstRecords first;
  bool any = false;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line = trim_white_space(line);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    // A line cut short by a writer that is still at it is passed over.
    if (!parsed || !parsed->is_object()) continue;
    Json& rec = *parsed;
    any = true;
    const ChatLine kind = sf_chat_line(rec);
    if (kind == ChatLine::Set) {
      const Json* set = gj_member(rec, "$set");
      if (!set->is_object()) continue;
      for (const auto& [k, v] : set->items()) {
        if (k == "messages") {
          if (!v.is_array()) continue;
          messages = Json::array();
          for (const Json& m : v) messages.push_back(sf_keep_first_record(first, m));
        } else {
          doc[k] = v;
        }
      }
      continue;
    }
    if (kind == ChatLine::Special) continue;
    if (kind == ChatLine::Message) {
      // A message record; one that repeats an id replaces the earlier one.
      rec = sf_keep_first_record(first, std::move(rec));
      const Json* id = gj_member(rec, "id");
      bool replaced = false;
      if (id && id->is_string()) {
        for (auto& m : messages) {
          const Json* mid = gj_member(m, "id");
          if (mid && *mid == *id) {
            m = rec;
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) messages.push_back(std::move(rec));
      continue;
    }
    // A header: the session's identity; a resumed session writes another one,
    // which keeps the first start time.
    for (const auto& [k, v] : rec.items()) {
      if (k == "startTime" && doc.contains("startTime")) continue;
      doc[k] = v;
    }
  }
  if (!any) return std::nullopt;
  doc["messages"] = std::move(messages);
  return doc;
}

int64_t sf_modified_ms(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

std::chrono::milliseconds gemini_scan_limit() {
  return platform::env_duration_ms("VELTO_GEMINI_SCAN_TIMEOUT_MS", std::chrono::seconds(60));
}

std::string expand_gemini_home_text(std::string_view text) {
  auto home = platform::home_dir();
  if (!home) return std::string(text);
  if (text == "~") return home->string();
  if (text.size() > 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
    return (*home / std::string(text.substr(2))).string();
  return std::string(text);
}

fs::path resolve_gemini_home(const std::optional<std::string>& explicit_home) {
  if (explicit_home) {
    auto t = trim_white_space(*explicit_home);
    if (!t.empty()) return fs::path(expand_gemini_home_text(t));
  }
  if (auto env = platform::env_get_non_empty("GEMINI_CLI_HOME")) return fs::path(expand_gemini_home_text(lossy_utf8(*env)));
  auto home = platform::home_dir();
  return home ? *home / ".gemini" : fs::path(".gemini");
}

GeminiHomePaths gemini_home_paths(const std::optional<std::string>& configured,
                                  const std::optional<fs::path>& user_home) {
  GeminiHomePaths p;
  std::optional<fs::path> chosen;
  if (configured && !trim_white_space(*configured).empty())
    chosen = fs::path(expand_gemini_home_text(trim_white_space(*configured)));
  else if (auto env = platform::env_get_non_empty("GEMINI_CLI_HOME"))
    chosen = fs::path(expand_gemini_home_text(lossy_utf8(*env)));
  if (!chosen) {
    p.home = user_home ? *user_home / ".gemini" : fs::path(".gemini");
    p.lookup_homes = {p.home};
    p.settings_dir = p.home;
    return p;
  }
  fs::path h = chosen->lexically_normal();
  if (!h.has_filename() && h.has_parent_path() && h != h.root_path()) h = h.parent_path();
  p.home = h;
  if (h.filename() == ".gemini") {
    p.lookup_homes = {h};
    p.cli_home = h.parent_path();
    p.settings_dir = h;
  } else {
    p.lookup_homes = {h, h / ".gemini"};
    p.cli_home = h;
    p.settings_dir = h / ".gemini";
  }
  return p;
}

std::vector<std::string> normalize_gemini_match_path(std::string_view path) {
  std::string p(trim_white_space(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p = "//" + p.substr(8);
  else if (p.starts_with("//?/"))
    p = p.substr(4);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  std::vector<std::string> forms{p};
  if (p.starts_with("/private/"))
    forms.push_back(p.substr(8));
  else if (p.starts_with("/"))
    forms.push_back("/private" + p);
  if (p.size() >= 2 && p[1] == ':') {
    std::string first = p;
    first[0] = ascii_lower(std::string_view(p).substr(0, 1))[0];
    forms.push_back(first);
    forms.push_back(ascii_lower(p));
  }
  if (p.starts_with("//")) forms.push_back(ascii_lower(p));
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::vector<std::string> gemini_workspace_match_forms(const fs::path& workspace) {
  std::vector<std::string> forms = normalize_gemini_match_path(lossy_path_text(workspace));
  if (forms.empty()) return forms;
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace, ec);
  if (!ec) {
    auto more = normalize_gemini_match_path(lossy_path_text(canonical));
    forms.insert(forms.end(), more.begin(), more.end());
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

bool gemini_root_matches(const std::vector<std::string>& root_forms, const std::vector<std::string>& workspace_forms) {
  for (const auto& r : root_forms)
    for (const auto& k : workspace_forms)
      if (r == k || sf_contains_form(r, k) || sf_contains_form(k, r)) return true;
  return false;
}

std::map<std::string, std::string> read_gemini_projects_map(const fs::path& home) {
  std::map<std::string, std::string> out;
  auto read = platform::read_regular_file(home / "projects.json", kProjectsFileLimit, platform::LinkPolicy::Follow);
  if (!read.ok()) return out;
  auto parsed = json::parse(read.bytes);
  if (!parsed) return out;
  const Json* projects = gj_member(*parsed, "projects");
  if (!projects || !projects->is_object()) return out;
  for (const auto& [path, id] : projects->items())
    if (auto t = gj_nonblank_text(&id)) out[*t] = path;
  return out;
}

std::vector<fs::path> walk_gemini_chat_files(const fs::path& root) {
  bool late = false;
  return sf_walk(root, GeminiScanDeadline::max(), late);
}

std::optional<Json> parse_gemini_chat_bytes(const fs::path& path, std::string_view bytes) {
  if (path.extension() == ".jsonl") return sf_replay_jsonl(bytes);
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

struct MatchedChat {
  std::string path;
  std::shared_ptr<const fs::path> root;
  struct stat st {};  // lstat, as the walk saw it
  size_t order = 0;   // the chat's place in the walk's path order
};

// The workspace's chat files, in path order: the chats of the project folders
// tied to the workspace, out of the one walk of the Gemini folders that every
// workspace shares (see ChatIndex).
Result<std::vector<MatchedChat>> sf_matched_chats(const fs::path& workspace,
                                                  const std::optional<std::string>& explicit_home,
                                                  GeminiScanDeadline deadline);

// What tells one state of a chat file from another: a write in place of the
// same length shows in the change time even when the modification time is
// put back.
struct ChatStamp {
  uint64_t size = 0, inode = 0, device = 0;
  int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  static ChatStamp of(const struct stat& st) {
    return ChatStamp{static_cast<uint64_t>(st.st_size),        static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_dev),         static_cast<int64_t>(st.st_mtim.tv_sec),
                     static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<int64_t>(st.st_ctim.tv_sec),
                     static_cast<int64_t>(st.st_ctim.tv_nsec)};
  }
  static ChatStamp of(const GeminiSessionFile& f) {
    return ChatStamp{f.size.value_or(0), f.inode, f.device, f.mtime_s, f.mtime_ns, f.ctime_s, f.ctime_ns};
  }
  bool operator==(const ChatStamp&) const = default;
};

std::atomic<uint64_t> g_chats_read{0};
std::atomic<uint64_t> g_chat_bytes_read{0};

// Reads and parses one chat; `before` is its signature taken before the read,
// when the caller took one.
std::optional<GeminiSessionFile> sf_read_chat(const MatchedChat& f, const struct stat* before) {
  const fs::path path(f.path);
  ++g_chats_read;
  auto read = platform::read_regular_file(path, kGeminiChatFileLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  g_chat_bytes_read += read.bytes.size();
  auto document = parse_gemini_chat_bytes(path, read.bytes);
  if (!document) return std::nullopt;
  GeminiSessionFile file;
  file.path = path;
  file.root = *f.root;
  file.document = std::move(*document);
  struct stat st {};
  if (::lstat(f.path.c_str(), &st) == 0) {
    const ChatStamp stamp = ChatStamp::of(st);
    file.size = stamp.size;
    file.modified_ms = sf_modified_ms(st);
    file.inode = stamp.inode;
    file.device = stamp.device;
    file.mtime_s = stamp.mtime_s;
    file.mtime_ns = stamp.mtime_ns;
    file.ctime_s = stamp.ctime_s;
    file.ctime_ns = stamp.ctime_ns;
    file.unchanged_while_read = before && ChatStamp::of(*before) == stamp;
  }
  return file;
}

// The summaries of the chat files this process has read, by path, each with
// the signature of the file it came from: an unchanged file is answered from
// here without being opened.
struct SummarySlot {
  ChatStamp stamp;
  std::optional<GeminiSessionSummary> summary;
  uint8_t shard = 0;  // the record it is kept in across restarts
};

// The merged summaries of the sessions that span several chat files, by
// session id, with the path and signature of each of those files.
struct SessionSlot {
  std::vector<std::pair<std::string, ChatStamp>> files;
  GeminiSessionSummary summary;
  uint8_t shard = 0;
};

void sf_put_stamp(storage::SummaryRowWriter& w, const ChatStamp& s) {
  w.number(s.size);
  w.number(s.inode);
  w.number(s.device);
  for (int64_t n : {s.mtime_s, s.mtime_ns, s.ctime_s, s.ctime_ns}) w.signed_number(n);
}

ChatStamp sf_take_stamp(storage::SummaryRowReader& r) {
  ChatStamp s;
  s.size = r.number();
  s.inode = r.number();
  s.device = r.number();
  for (int64_t* n : {&s.mtime_s, &s.mtime_ns, &s.ctime_s, &s.ctime_ns}) *n = r.signed_number();
  return s;
}

void sf_put_summary(storage::SummaryRowWriter& w, const GeminiSessionSummary& s) {
  w.text(s.session_id);
  w.text(s.first_message);
  w.signed_number(s.updated_at);
  w.signed_number(s.created_at);
  w.number(s.message_count);
  w.optional_number(s.file_size_bytes);
  w.optional_text(s.engine);
  w.optional_text(s.canonical_session_id);
  w.optional_text(s.attribution_status);
}

GeminiSessionSummary sf_take_summary(storage::SummaryRowReader& r) {
  GeminiSessionSummary s;
  s.session_id = r.text();
  s.first_message = r.text();
  s.updated_at = r.signed_number();
  s.created_at = r.signed_number();
  s.message_count = r.number();
  s.file_size_bytes = r.optional_number();
  s.engine = r.optional_text();
  s.canonical_session_id = r.optional_text();
  s.attribution_status = r.optional_text();
  return s;
}

// What the summaries are kept in across restarts: a few record files of the
// daemon's data folder (by a digest of each chat's path or session's id), so
// a daemon started again reads only the chats that changed while it was down.
// The rows are loaded into the memory itself (one copy of each summary), and
// a record is written again after a listing that changed what it holds.
constexpr std::string_view kChatRecordHeader = "velto gemini chat summaries 1";
constexpr std::string_view kChatRecordStem = "chats";

class SummaryMemory {
 public:
  static SummaryMemory& instance() {
    static SummaryMemory m;
    return m;
  }
  std::mutex mu;
  std::unordered_map<std::string, SummarySlot> slots;
  std::unordered_map<std::string, SessionSlot> sessions;
  static constexpr size_t kMaxSlots = 200000;

  // Under `mu`: remembers one chat's or one session's summary; one slot makes
  // room for the next when the memory is full.
  void put_chat_locked(const std::string& path, SummarySlot slot) {
    slot.shard = static_cast<uint8_t>(storage::summary_record_shard(path));
    make_room_locked(slots, path);
    record_.mark(slot.shard);
    slots.insert_or_assign(path, std::move(slot));
  }
  void put_session_locked(const std::string& id, SessionSlot slot) {
    slot.shard = static_cast<uint8_t>(storage::summary_record_shard(id));
    make_room_locked(sessions, id);
    record_.mark(slot.shard);
    sessions.insert_or_assign(id, std::move(slot));
  }
  void forget_chat(const std::string& path) {
    std::lock_guard held(mu);
    if (auto it = slots.find(path); it != slots.end()) {
      record_.mark(it->second.shard);
      slots.erase(it);
    }
  }
  // Forgets what this process remembers; the record stays, and the next
  // listing loads it (as a daemon started again does).
  void clear() {
    std::lock_guard held(mu);
    slots.clear();
    sessions.clear();
    record_.forget();
  }
  void use_folder(std::optional<fs::path> folder) {
    std::lock_guard held(mu);
    record_.use_folder(std::move(folder));
  }

  // Loads the record once (a chat the memory knows already keeps what it
  // knows). A record that cannot be read is written anew.
  void load_once() {
    std::optional<fs::path> folder;
    {
      std::lock_guard held(mu);
      folder = record_.to_load();
    }
    if (!folder) return;
    std::lock_guard loading(record_mu_);
    std::vector<std::pair<std::string, SummarySlot>> chats;
    std::vector<std::pair<std::string, SessionSlot>> spread;
    const uint32_t unreadable = storage::read_summary_records(
        *folder, kChatRecordStem, kChatRecordHeader, [&](size_t shard, std::string_view record) {
          const size_t chats_before = chats.size(), spread_before = spread.size();
          if (take_rows(record, static_cast<uint8_t>(shard), chats, spread)) return true;
          chats.resize(chats_before);
          spread.resize(spread_before);
          return false;
        });
    std::lock_guard held(mu);
    if (record_.loaded || record_.folder != folder) return;
    for (auto& [path, slot] : chats)
      if (slots.size() < kMaxSlots) slots.try_emplace(std::move(path), std::move(slot));
    for (auto& [id, slot] : spread)
      if (sessions.size() < kMaxSlots) sessions.try_emplace(std::move(id), std::move(slot));
    record_.dirty |= unreadable;
    record_.loaded = true;
  }

  // After a walk of the chat folders `roots` found `found` (in path order):
  // what the memory holds of chats below them that the walk did not find is
  // forgotten (checked when the walk found fewer chats than the last one of
  // these roots, and once after a start).
  void forget_unfound(const std::vector<std::string>& roots, const std::vector<std::string_view>& found) {
    std::string key;
    for (const auto& r : roots) key += r + '\n';
    std::lock_guard held(mu);
    if (!record_.walk_lost_files(std::move(key), found.size())) return;
    auto gone = [&](const std::string& path) {
      for (const auto& r : roots)
        if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/')
          return !std::binary_search(found.begin(), found.end(), std::string_view(path),
                                     [](std::string_view a, std::string_view b) { return path_order_less(a, b); });
      return false;
    };
    for (auto it = slots.begin(); it != slots.end();) {
      if (gone(it->first)) {
        record_.mark(it->second.shard);
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (std::any_of(it->second.files.begin(), it->second.files.end(), [&](const auto& f) { return gone(f.first); })) {
        record_.mark(it->second.shard);
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Writes again the records whose rows changed.
  void persist() {
    std::lock_guard writing(record_mu_);
    std::array<storage::SummaryRowWriter, storage::kSummaryRecordShards> records;
    fs::path folder;
    uint32_t dirty = 0;
    {
      std::lock_guard held(mu);
      if (!record_.folder || !record_.loaded || record_.dirty == 0) return;
      folder = *record_.folder;
      dirty = std::exchange(record_.dirty, 0);
      for (const auto& [path, slot] : slots) {
        if (!(dirty >> slot.shard & 1)) continue;
        auto& w = records[slot.shard];
        w.number(0);
        w.text(path);
        sf_put_stamp(w, slot.stamp);
        w.number(slot.summary ? 1 : 0);
        if (slot.summary) sf_put_summary(w, *slot.summary);
      }
      for (const auto& [id, slot] : sessions) {
        if (!(dirty >> slot.shard & 1)) continue;
        auto& w = records[slot.shard];
        w.number(1);
        w.text(id);
        w.number(slot.files.size());
        for (const auto& [path, stamp] : slot.files) {
          w.text(path);
          sf_put_stamp(w, stamp);
        }
        sf_put_summary(w, slot.summary);
      }
    }
    if (const uint32_t failed = storage::write_summary_records(folder, kChatRecordStem, kChatRecordHeader, dirty, records)) {
      std::lock_guard held(mu);
      record_.dirty |= failed;
    }
  }

 private:
  template <typename Map>
  void make_room_locked(Map& map, const std::string& key) {
    if (map.size() < kMaxSlots || map.contains(key)) return;
    auto victim = map.begin();
    record_.mark(victim->second.shard);
    map.erase(victim);
  }
  // Rows: 0, a chat's path, its stamp and summary (or none); 1, a session's
  // id, its chats' paths and stamps, and its summary.
  static bool take_rows(std::string_view record, uint8_t shard, std::vector<std::pair<std::string, SummarySlot>>& chats,
                        std::vector<std::pair<std::string, SessionSlot>>& spread) {
    storage::SummaryRowReader r(record);
    while (!r.done()) {
      const uint64_t kind = r.number();
      std::string key = r.text();
      if (!r.ok() || storage::summary_record_shard(key) != shard) return false;
      if (kind == 0) {
        SummarySlot slot;
        slot.stamp = sf_take_stamp(r);
        if (r.number() == 1) slot.summary = sf_take_summary(r);
        slot.shard = shard;
        chats.emplace_back(std::move(key), std::move(slot));
      } else if (kind == 1) {
        SessionSlot slot;
        for (uint64_t n = r.number(); r.ok() && n > 0; --n) {
          std::string path = r.text();
          slot.files.emplace_back(std::move(path), sf_take_stamp(r));
        }
        slot.summary = sf_take_summary(r);
        slot.shard = shard;
        spread.emplace_back(std::move(key), std::move(slot));
      } else {
        return false;
      }
    }
    return r.ok();
  }

  storage::SummaryRecordState record_;  // under `mu`
  std::mutex record_mu_;                 // one load or write of the records at a time
};

// A chat written within the last moments could be written again within the
// same tick of the file-system clock without its signature changing: it is
// remembered only once its last change (content or state) is clearly past.
bool sf_settled(const ChatStamp& stamp) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto age = [&](int64_t s, int64_t ns) {
    return (static_cast<__int128>(now.tv_sec) - s) * 1000000000 + (now.tv_nsec - ns);
  };
  return age(stamp.mtime_s, stamp.mtime_ns) > 100'000'000 && age(stamp.ctime_s, stamp.ctime_ns) > 100'000'000;
}

// Below this many chats per worker, more threads cost more than they save.
constexpr size_t kChatsPerWorker = 64;
constexpr size_t kGeminiListParallelism = 8;

bool sf_same_file(const SummarySlot& s, const struct stat& st) { return s.stamp == ChatStamp::of(st); }

// ---------------------------------------------------------------- the shared walk

std::atomic<uint64_t> g_chat_walks{0};
std::atomic<uint64_t> g_chats_decided{0};

// The chats of one project folder ("<home>/tmp/<project>/chats/...", or under
// "history"), in the walk's path order, and the folder on disk the project
// stands for. An object is made again only when one of its chats (or its
// folder) changed: a workspace whose projects are the same objects as last
// time lists what it listed then.
struct ProjectChats {
  size_t home = 0;
  std::string name;
  std::optional<std::vector<std::string>> root_forms;  // none: no folder is known for it
  std::vector<MatchedChat> chats;
  bool settled = false;  // every chat's last change is clearly past
};
using SharedProject = std::shared_ptr<const ProjectChats>;

// One walk of the chat folders of a set of Gemini homes, shared by every
// workspace: the project folders that hold chats, in the order of their first chat.
struct ChatIndex {
  std::vector<SharedProject> projects;
};
using ChatIndexResult = Result<ChatIndex>;

bool sf_same_project(const ProjectChats& a, const ProjectChats& b) {
  if (a.home != b.home || a.name != b.name || a.root_forms != b.root_forms || a.chats.size() != b.chats.size())
    return false;
  for (size_t i = 0; i < a.chats.size(); ++i) {
    const auto& x = a.chats[i];
    const auto& y = b.chats[i];
    if (x.path != y.path || *x.root != *y.root || !(ChatStamp::of(x.st) == ChatStamp::of(y.st))) return false;
  }
  return true;
}

// Walks the homes' "tmp" and "history" folders once and groups the chats by
// project folder; a project whose chats and folder are as in `previous` (and
// settled) is the same object as there.
ChatIndexResult sf_build_index(const GeminiHomePaths& homes, const ChatIndex* previous, GeminiScanDeadline deadline) {
  ++g_chat_walks;
  SummaryMemory::instance().load_once();
  struct Found {
    std::string path;
    std::shared_ptr<const fs::path> root;
    size_t home = 0;
    struct stat st {};
    bool operator<(const Found& o) const { return path_order_less(path, o.path); }
  };
  std::vector<Found> found;
  std::vector<std::string> walked_roots;
  auto& watched = platform::WatchedFolders::instance();
  for (size_t h = 0; h < homes.lookup_homes.size(); ++h) {
    for (const char* sub : {"tmp", "history"}) {
      const fs::path lexical = homes.lookup_homes[h] / sub;
      // Whether the folder is there, as its home's listing has it (so that one
      // made or removed later is noticed).
      (void)watched.state(lexical.native(), true);
      std::error_code ec;
      auto root = std::make_shared<const fs::path>(fs::canonical(lexical, ec));
      if (ec) continue;
      // Reached through a link: where it leads is not in any listing.
      if (*root != fs::absolute(lexical, ec).lexically_normal()) platform::ListingTrail::note_unvouched();
      bool late = false;
      for (auto& c : sf_walk_stated(*root, deadline, late)) found.push_back(Found{std::move(c.path), root, h, c.st});
      if (late) return err(std::string(kGeminiScanTimedOut));
      walked_roots.push_back(root->native());
    }
  }
  std::stable_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path == b.path; }),
              found.end());
  {
    std::vector<std::string_view> paths;
    paths.reserve(found.size());
    for (const auto& f : found) paths.push_back(f.path);
    SummaryMemory::instance().forget_unfound(walked_roots, paths);
  }

  std::vector<ProjectChats> building;
  std::map<std::pair<size_t, std::string>, size_t> at;
  for (size_t i = 0; i < found.size(); ++i) {
    Found& f = found[i];
    // The chat is <project>/chats/<name>.
    std::string_view parent = std::string_view(f.path).substr(0, f.path.rfind('/'));
    parent = parent.substr(0, parent.rfind('/'));
    const size_t slash = parent.rfind('/');
    std::string project(slash == std::string_view::npos ? parent : parent.substr(slash + 1));
    if (project.empty()) continue;
    auto [it, fresh] = at.try_emplace(std::make_pair(f.home, project), building.size());
    if (fresh) {
      building.emplace_back();
      building.back().home = f.home;
      building.back().name = std::move(project);
    }
    building[it->second].chats.push_back(MatchedChat{std::move(f.path), std::move(f.root), f.st, i});
  }

  // Each project's folder: its marker, else the home's projects.json.
  std::map<size_t, std::map<std::string, std::string>> projects_maps;
  for (auto& p : building) {
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    const fs::path& home = homes.lookup_homes[p.home];
    std::optional<std::string> root = sf_read_marker(home / "tmp" / p.name / ".project_root");
    if (!root) root = sf_read_marker(home / "history" / p.name / ".project_root");
    if (!root) {
      auto pm = projects_maps.find(p.home);
      if (pm == projects_maps.end()) {
        (void)watched.state((home / "projects.json").native(), true);
        pm = projects_maps.emplace(p.home, read_gemini_projects_map(home)).first;
      }
      if (auto it = pm->second.find(p.name); it != pm->second.end()) root = it->second;
    }
    if (root) p.root_forms = normalize_gemini_match_path(*root);
    p.settled = std::all_of(p.chats.begin(), p.chats.end(),
                            [](const MatchedChat& c) { return sf_settled(ChatStamp::of(c.st)); });
  }

  std::map<std::pair<size_t, std::string_view>, const SharedProject*> before;
  if (previous)
    for (const auto& p : previous->projects) before.emplace(std::make_pair(p->home, std::string_view(p->name)), &p);
  ChatIndex out;
  out.projects.reserve(building.size());
  for (auto& p : building) {
    auto it = before.find(std::make_pair(p.home, std::string_view(p.name)));
    if (it != before.end() && p.settled && (*it->second)->settled && sf_same_project(**it->second, p))
      out.projects.push_back(*it->second);
    else
      out.projects.push_back(std::make_shared<const ProjectChats>(std::move(p)));
  }
  return out;
}

// The kept walks, by the homes they cover: handed out again while no folder
// the walk looked at changed; the latest of each set of homes is what the
// next walk compares its projects with.
class ChatIndexes {
 public:
  static ChatIndexes& instance() {
    static ChatIndexes* indexes = new ChatIndexes();
    return *indexes;
  }
  std::shared_ptr<const ChatIndexResult> get(const GeminiHomePaths& homes, GeminiScanDeadline deadline) {
    std::string key;
    for (const auto& h : homes.lookup_homes) key += h.native() + "\n";
    std::shared_ptr<const ChatIndexResult> previous;
    {
      std::lock_guard held(mu_);
      if (auto it = latest_.find(key); it != latest_.end()) previous = it->second;
    }
    auto index = kept_.get(
        key,
        [&] { return sf_build_index(homes, previous && previous->ok() ? &**previous : nullptr, deadline); },
        [](const ChatIndexResult& r) { return r.ok(); });
    if (index->ok() && index != previous) {
      std::lock_guard held(mu_);
      // Bounded: a few sets of homes (one per configured home).
      if (latest_.size() >= 16 && !latest_.contains(key)) latest_.erase(latest_.begin());
      latest_[key] = index;
    }
    return index;
  }
  void clear() {
    kept_.clear();
    std::lock_guard held(mu_);
    latest_.clear();
  }

 private:
  platform::KeptAnswers<ChatIndexResult> kept_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ChatIndexResult>> latest_;
};

// The projects of the index tied to a workspace whose path has the forms `forms`.
std::vector<SharedProject> sf_tied_projects(const ChatIndex& index, const std::vector<std::string>& forms) {
  std::vector<SharedProject> out;
  for (const auto& p : index.projects)
    if (p->root_forms && gemini_root_matches(*p->root_forms, forms)) out.push_back(p);
  return out;
}

// The chats of `projects`, in the walk's path order.
std::vector<MatchedChat> sf_chats_of(const std::vector<SharedProject>& projects) {
  std::vector<MatchedChat> out;
  size_t total = 0;
  for (const auto& p : projects) total += p->chats.size();
  out.reserve(total);
  for (const auto& p : projects) out.insert(out.end(), p->chats.begin(), p->chats.end());
  if (projects.size() > 1)
    std::sort(out.begin(), out.end(), [](const MatchedChat& a, const MatchedChat& b) { return a.order < b.order; });
  return out;
}

Result<std::vector<MatchedChat>> sf_matched_chats(const fs::path& workspace,
                                                  const std::optional<std::string>& explicit_home,
                                                  GeminiScanDeadline deadline) {
  const auto forms = gemini_workspace_match_forms(workspace);
  if (forms.empty()) return std::vector<MatchedChat>{};
  auto index = ChatIndexes::instance().get(gemini_home_paths(explicit_home, platform::home_dir()), deadline);
  if (!index->ok()) return err(index->error());
  return sf_chats_of(sf_tied_projects(**index, forms));
}

// The listings of the workspaces, by workspace and window: one is handed out
// again while the projects tied to its workspace are the same objects (none
// of their chats changed), whatever changed elsewhere. A workspace keeps its
// two latest windows (a client paging on asks for a larger one each page).
class WorkspaceListings {
 public:
  static WorkspaceListings& instance() {
    static WorkspaceListings* listings = new WorkspaceListings();
    return *listings;
  }
  SharedGeminiSummaries find(const std::string& key, const std::string& variant,
                             const std::vector<SharedProject>& projects) {
    std::lock_guard held(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return nullptr;
    for (const Kept* k : {&it->second.latest, &it->second.earlier})
      if (k->answer && k->variant == variant && k->projects == projects) return k->answer;
    return nullptr;
  }
  void put(const std::string& key, const std::string& variant, std::vector<SharedProject> projects,
           SharedGeminiSummaries answer) {
    std::lock_guard held(mu_);
    // Bounded: another workspace makes room (its next listing lists afresh).
    if (kept_.size() >= kMaxKept && !kept_.contains(key))
      kept_.erase(std::next(kept_.begin(), static_cast<std::ptrdiff_t>(evictions_++ % kept_.size())));
    Variants& v = kept_[key];
    Kept k{variant, std::move(projects), std::move(answer)};
    if (!v.latest.answer || v.latest.variant == variant) {
      v.latest = std::move(k);
      return;
    }
    v.earlier = std::move(v.latest);
    v.latest = std::move(k);
  }
  void clear() {
    std::lock_guard held(mu_);
    kept_.clear();
  }

 private:
  static constexpr size_t kMaxKept = 256;
  struct Kept {
    std::string variant;
    std::vector<SharedProject> projects;
    SharedGeminiSummaries answer;
  };
  struct Variants {
    Kept latest, earlier;
  };
  std::mutex mu_;
  std::map<std::string, Variants> kept_;
  size_t evictions_ = 0;
};

class ChatFacts;

// What the turns learnt of a chat file, for one state of the file: the session
// it belongs to, whether it holds a conversation to resume, and, for a file of
// a session that a turn continued, what is needed to go on reading only what
// is added to it.
struct KnownChat {
  ChatStamp stamp;
  std::string session_id;  // trimmed
  bool resumable = false;
  std::shared_ptr<const ChatFacts> facts;
};

class KnownChats {
 public:
  static KnownChats& instance() {
    static KnownChats* known = new KnownChats();
    return *known;
  }
  std::optional<KnownChat> find(const std::string& path, const ChatStamp& stamp) {
    std::lock_guard held(mu_);
    auto it = chats_.find(path);
    if (it == chats_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second;
  }
  void put(const std::string& path, KnownChat known) {
    std::lock_guard held(mu_);
    if (chats_.size() >= kMaxChats && !chats_.contains(path)) chats_.erase(chats_.begin());  // one makes room
    chats_.insert_or_assign(path, std::move(known));
  }
  void forget(const std::string& path) {
    std::lock_guard held(mu_);
    chats_.erase(path);
  }
  void clear() {
    std::lock_guard held(mu_);
    chats_.clear();
  }

 private:
  static constexpr size_t kMaxChats = 20000;
  std::mutex mu_;
  std::unordered_map<std::string, KnownChat> chats_;
};

// Whether the listings or the turns remember the chat, in the state the walk
// saw, as a chat of a session other than `id`.
bool sf_known_as_other_session(const std::string& path, const struct stat& st, const std::string& id) {
  if (!S_ISREG(st.st_mode)) return false;
  {
    auto& memory = SummaryMemory::instance();
    std::lock_guard held(memory.mu);
    auto it = memory.slots.find(path);
    if (it != memory.slots.end() && sf_same_file(it->second, st))
      return !it->second.summary || trim_white_space(it->second.summary->session_id) != id;
  }
  auto known = KnownChats::instance().find(path, ChatStamp::of(st));
  return known && known->session_id != id;
}


}  // namespace

Status scan_gemini_workspace_session_files(const fs::path& workspace, const std::optional<std::string>& explicit_home,
                                           GeminiScanDeadline deadline,
                                           const std::function<bool(GeminiSessionFile&)>& visit) {
  auto matched = sf_matched_chats(workspace, explicit_home, deadline);
  if (!matched) return std::move(matched).take_error();
  for (const auto& f : *matched) {
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    auto file = sf_read_chat(f, nullptr);
    if (file && visit(*file)) return {};
  }
  return {};
}

void clear_gemini_summary_memory() {
  ChatIndexes::instance().clear();
  WorkspaceListings::instance().clear();
  SummaryMemory::instance().clear();
  KnownChats::instance().clear();
}

namespace {

// The chats of one session, earliest first (by start, then by path).
void sf_order_session_files(std::vector<GeminiSessionFile>& files) {
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < files.size(); ++i) {
    auto s = summarize_gemini_session(files[i].path, files[i].document, files[i].size, files[i].modified_ms);
    order.emplace_back(s ? s->created_at : files[i].modified_ms, i);
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return path_order_less(files[a.second].path.native(), files[b.second].path.native());
  });
  std::vector<GeminiSessionFile> sorted;
  sorted.reserve(files.size());
  for (const auto& [_, i] : order) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
}

// The listed form of a session whose chats are `files` (earliest first): the
// earliest chat's start and first message, the latest activity, every message
// once and the size of all of them.
std::optional<GeminiSessionSummary> sf_summarize_session(const std::vector<GeminiSessionFile>& files) {
  if (files.empty()) return std::nullopt;
  std::vector<Json> documents;
  std::optional<uint64_t> size = 0;
  int64_t updated = INT64_MIN;
  for (const auto& f : files) {
    documents.push_back(f.document);
    size = size && f.size ? std::optional<uint64_t>(*size + *f.size) : std::nullopt;
    if (auto one = summarize_gemini_session(f.path, f.document, f.size, f.modified_ms))
      updated = std::max(updated, one->updated_at);
  }
  auto merged = summarize_gemini_session(files.front().path, merge_gemini_chat_documents(std::move(documents)), size,
                                         files.front().modified_ms);
  if (merged && updated != INT64_MIN) merged->updated_at = std::max(merged->updated_at, updated);
  return merged;
}

// The summary of a session found in several chats of the walk (`members`,
// indexes into `matched`); remembered by session id while every one of its
// chats keeps its signature.
std::optional<GeminiSessionSummary> sf_session_summary(const std::string& id, const std::vector<size_t>& members,
                                                       const std::vector<MatchedChat>& matched) {
  auto& memory = SummaryMemory::instance();
  std::vector<std::pair<std::string, ChatStamp>> seen;
  bool all_regular = true;
  for (size_t i : members) {
    seen.emplace_back(matched[i].path, ChatStamp::of(matched[i].st));
    all_regular = all_regular && S_ISREG(matched[i].st.st_mode);
  }
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (all_regular) {
    std::lock_guard held(memory.mu);
    auto it = memory.sessions.find(id);
    if (it != memory.sessions.end() && it->second.files == seen) return it->second.summary;
  }
  std::vector<GeminiSessionFile> files;
  bool settled = all_regular;
  for (size_t i : members) {
    const MatchedChat& f = matched[i];
    auto file = sf_read_chat(f, S_ISREG(f.st.st_mode) ? &f.st : nullptr);
    if (!file) {
      settled = false;
      continue;
    }
    settled = settled && file->size && file->unchanged_while_read && sf_settled(ChatStamp::of(*file));
    files.push_back(std::move(*file));
  }
  sf_order_session_files(files);
  auto summary = sf_summarize_session(files);
  if (summary && settled) {
    std::lock_guard held(memory.mu);
    memory.put_session_locked(id, SessionSlot{std::move(seen), *summary});
  }
  return summary;
}

// The listing of the chats `chats` (a workspace's, in path order): each chat
// answered from what is remembered of it in its state, else read.
Result<std::vector<GeminiSessionSummary>> sf_list_sessions(const std::vector<MatchedChat>& chats,
                                                           std::optional<uint32_t> limit, GeminiScanDeadline deadline) {
  auto& memory = SummaryMemory::instance();
  memory.load_once();
  const std::vector<MatchedChat>* matched = &chats;
  g_chats_decided += chats.size();
  // One slot per chat, so the outcome keeps the walk's order however the
  // workers share the files.
  const size_t total = matched->size();
  std::vector<std::optional<GeminiSessionSummary>> slots(total);
  std::atomic<size_t> next{0};
  std::atomic<bool> late{false};
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto work = [&]() noexcept {
    try {
      for (size_t i; (i = next.fetch_add(1)) < total;) {
        if (Clock::now() >= deadline) {
          late = true;
          return;
        }
        const MatchedChat& f = (*matched)[i];
        const struct stat& before = f.st;
        const bool have_before = S_ISREG(before.st_mode);
        if (have_before) {
          std::lock_guard held(memory.mu);
          auto it = memory.slots.find(f.path);
          if (it != memory.slots.end() && sf_same_file(it->second, before)) {
            slots[i] = it->second.summary;
            continue;
          }
        }
        auto file = sf_read_chat(f, have_before ? &before : nullptr);
        if (!file) {
          // A settled chat that holds nothing usable, unchanged while it was
          // read, is remembered as such.
          struct stat after {};
          const ChatStamp stamp = ChatStamp::of(before);
          if (have_before && ::lstat(f.path.c_str(), &after) == 0 && ChatStamp::of(after) == stamp && sf_settled(stamp)) {
            std::lock_guard held(memory.mu);
            memory.put_chat_locked(f.path, SummarySlot{stamp, std::nullopt});
          }
          continue;
        }
        slots[i] = summarize_gemini_session(file->path, file->document, file->size, file->modified_ms);
        if (file->size && file->unchanged_while_read && sf_settled(ChatStamp::of(*file))) {
          // Only a settled file that did not change while it was read is
          // remembered; one that changes later no longer matches its signature.
          SummarySlot slot{ChatStamp::of(*file), slots[i]};
          std::lock_guard held(memory.mu);
          memory.put_chat_locked(file->path.native(), std::move(slot));
        }
      }
    } catch (...) {
      next = total;
      std::lock_guard held(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  const size_t workers =
      std::clamp<size_t>(total / kChatsPerWorker, 1, std::min<size_t>(kGeminiListParallelism, usable_cpu_count()));
  {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  if (failed) std::rethrow_exception(failed);
  if (late) return err(std::string(kGeminiScanTimedOut));
  // A session continued in a later minute has a chat file for each: it is
  // listed once, where its first file is.
  std::unordered_map<std::string, std::vector<size_t>> files_of;
  for (size_t i = 0; i < total; ++i)
    if (slots[i]) files_of[slots[i]->session_id].push_back(i);
  std::vector<GeminiSessionSummary> out;
  for (size_t i = 0; i < total; ++i) {
    if (!slots[i]) continue;
    const auto& members = files_of[slots[i]->session_id];
    if (members.size() == 1) {
      out.push_back(std::move(*slots[i]));
      continue;
    }
    if (members.front() != i) continue;
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    if (auto one = sf_session_summary(slots[i]->session_id, members, *matched)) out.push_back(std::move(*one));
  }
  memory.persist();
  std::stable_sort(out.begin(), out.end(), [](const GeminiSessionSummary& a, const GeminiSessionSummary& b) {
    return a.updated_at > b.updated_at;
  });
  size_t keep = limit ? *limit : kDefaultGeminiSessionLimit;
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace

uint64_t gemini_chats_read() { return g_chats_read.load(); }

uint64_t gemini_chats_decided() { return g_chats_decided.load(); }

uint64_t gemini_folder_walks() { return g_chat_walks.load(); }

void use_gemini_summary_folder(std::optional<fs::path> folder) {
  SummaryMemory::instance().use_folder(std::move(folder));
}

Result<SharedGeminiSummaries> list_gemini_sessions_shared(const fs::path& workspace,
                                                          const std::optional<std::string>& explicit_home,
                                                          std::optional<uint32_t> limit, GeminiScanDeadline deadline) {
  if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
  const GeminiHomePaths homes = gemini_home_paths(explicit_home, platform::home_dir());
  const auto forms = gemini_workspace_match_forms(workspace);
  // What the listing depends on besides the chats: the homes looked in and
  // the forms of the workspace's path.
  std::string key;
  for (const auto& h : homes.lookup_homes) key += "\nh" + h.native();
  for (const auto& f : forms) key += "\nf" + f;
  key += "\nw" + workspace.native();
  const std::string variant = limit ? std::to_string(*limit) : std::string("-");
  std::vector<SharedProject> tied;
  if (!forms.empty()) {
    auto index = ChatIndexes::instance().get(homes, deadline);
    if (!index->ok()) return err(index->error());
    tied = sf_tied_projects(**index, forms);
  }
  auto& listings = WorkspaceListings::instance();
  if (auto kept = listings.find(key, variant, tied)) return kept;
  auto listed = sf_list_sessions(sf_chats_of(tied), limit, deadline);
  if (!listed) return std::move(listed).take_error();
  auto shared = std::make_shared<const std::vector<GeminiSessionSummary>>(std::move(*listed));
  listings.put(key, variant, std::move(tied), shared);
  return shared;
}

Result<std::vector<GeminiSessionSummary>> list_gemini_sessions(const fs::path& workspace,
                                                               const std::optional<std::string>& explicit_home,
                                                               std::optional<uint32_t> limit,
                                                               GeminiScanDeadline deadline) {
  auto listed = list_gemini_sessions_shared(workspace, explicit_home, limit, deadline);
  if (!listed) return std::move(listed).take_error();
  return **listed;
}

Result<std::string> validate_gemini_session_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return err(std::string(kInvalidGeminiSessionId));
  auto t = trim_white_space(id);
  if (t.empty() || t == "." || t.front() == '-' || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos || t.find("..") != std::string_view::npos)
    return err(std::string(kInvalidGeminiSessionId));
  return std::string(t);
}

namespace {

bool sf_holds_session(const Json& document, const std::string& id) {
  const Json* sid = gj_member(document, "sessionId");
  std::string_view text = sid && sid->is_string() ? std::string_view(sid->get_ref<const std::string&>()) : "";
  return trim_white_space(text) == id;
}

}  // namespace

namespace {

// Every chat file of the session `id` (earliest first); a chat remembered by
// the listings as another session's, and unchanged since, is not read again.
Result<std::vector<GeminiSessionFile>> sf_session_files(const fs::path& workspace, const std::string& id,
                                                        const std::optional<std::string>& explicit_home,
                                                        GeminiScanDeadline deadline) {
  auto matched = sf_matched_chats(workspace, explicit_home, deadline);
  if (!matched) return std::move(matched).take_error();
  std::vector<GeminiSessionFile> files;
  for (const auto& f : *matched) {
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    if (sf_known_as_other_session(f.path, f.st, id)) continue;
    auto file = sf_read_chat(f, nullptr);
    if (file && sf_holds_session(file->document, id)) files.push_back(std::move(*file));
  }
  sf_order_session_files(files);
  return files;
}

}  // namespace

namespace {

// Removes one chat file. The folder is reached from the session root without
// following a link, and only a regular file of that name is removed. A file
// already gone (the command line removes some of its own) needs no removal.
Status sf_remove_chat(const GeminiSessionFile& file) {
  const fs::path& path = file.path;
  auto failure = [&](const std::string& why) {
    return err(std::string(kGeminiDeleteFailedPrefix) + lossy_path_text(path) + ": " + why);
  };
  auto dir = platform::open_beneath(file.root, path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return failure(dir.error());
  std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failure(platform::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) return failure(platform::os_error_text(errno));
  KnownChats::instance().forget(path.native());
  SummaryMemory::instance().forget_chat(path.native());
  return {};
}

// The validated id of a session and every chat file of it.
Result<std::pair<std::string, std::vector<GeminiSessionFile>>> sf_named_session_files(
    const fs::path& workspace, std::string_view session_id, const std::optional<std::string>& explicit_home,
    GeminiScanDeadline deadline) {
  auto id = validate_gemini_session_id(session_id);
  if (!id) return std::move(id).take_error();
  auto files = sf_session_files(workspace, *id, explicit_home, deadline);
  if (!files) return std::move(files).take_error();
  return std::make_pair(std::move(*id), std::move(*files));
}

}  // namespace

Json merge_gemini_chat_documents(std::vector<Json> documents) {
  if (documents.empty()) return Json::object();
  Json merged = std::move(documents.front());
  if (!merged.is_object()) merged = Json::object();
  Json* messages = &merged["messages"];
  if (!messages->is_array()) *messages = Json::array();
  std::set<std::string> ids;
  for (const Json& m : *messages)
    if (const Json* id = gj_member(m, "id"); id && id->is_string()) ids.insert(id->get<std::string>());
  for (size_t d = 1; d < documents.size(); ++d) {
    const Json* more = gj_member(documents[d], "messages");
    if (!more || !more->is_array()) continue;
    for (const Json& m : *more) {
      const Json* id = gj_member(m, "id");
      if (id && id->is_string() && !ids.insert(id->get<std::string>()).second) continue;
      messages->push_back(m);
    }
  }
  return merged;
}

Result<GeminiSessionHistory> load_gemini_session_messages(const fs::path& workspace, std::string_view session_id,
                                                          const std::optional<std::string>& explicit_home,
                                                          GeminiScanDeadline deadline) {
  auto files = sf_named_session_files(workspace, session_id, explicit_home, deadline);
  if (!files) return std::move(files).take_error();
  if (files->second.empty()) return err(std::string(kGeminiSessionNotFoundPrefix) + files->first);
  std::vector<Json> documents;
  for (auto& f : files->second) documents.push_back(std::move(f.document));
  return parse_gemini_session_messages(merge_gemini_chat_documents(std::move(documents)));
}

Status delete_gemini_session_file(const fs::path& workspace, std::string_view session_id,
                                  const std::optional<std::string>& explicit_home, GeminiScanDeadline deadline) {
  auto files = sf_named_session_files(workspace, session_id, explicit_home, deadline);
  if (!files) return std::move(files).take_error();
  if (files->second.empty()) return err(std::string(kGeminiSessionFileNotFoundPrefix) + files->first);
  // The earliest file, which holds the conversation, goes last: a delete cut
  // short leaves the session listed, so it can be repeated.
  for (auto it = files->second.rbegin(); it != files->second.rend(); ++it)
    if (auto removed = sf_remove_chat(*it); !removed) return removed;
  return {};
}

namespace {

// A message the command line would resume a chat for: a user message whose
// text is not blank, a command or the context block it writes itself, or a
// model message with text, tool calls or thoughts. `kept_thoughts` is for a
// message without thoughts whose first record (which a reload keeps them
// from) had some: whether those were not empty.
bool sf_resumable_message(const Json& m, std::optional<bool> kept_thoughts = std::nullopt) {
  const Json* type = gj_member(m, "type");
  const std::string_view kind = gj_string_or_empty(type);
  std::string text;
  if (const Json* content = gj_member(m, "content")) {
    if (content->is_string()) {
      text = content->get<std::string>();
    } else if (content->is_array()) {
      for (const Json& part : *content) text += gj_string_or_empty(gj_member(part, "text"));
    }
  }
  const std::string_view t = trim_white_space(text);
  if (kind == "user")
    return !t.empty() && !t.starts_with("/") && !t.starts_with("?") && !t.starts_with("<session_context>") &&
           !t.starts_with("<hook_context>");
  if (kind == "gemini") {
    auto non_empty = [&](std::string_view key) {
      const Json* v = gj_member(m, key);
      return v && v->is_array() && !v->empty();
    };
    const bool thoughts = gj_member(m, "thoughts") ? non_empty("thoughts") : kept_thoughts.value_or(false);
    return !t.empty() || non_empty("toolCalls") || thoughts;
  }
  return false;
}

bool sf_resumable_chat(const Json& document) {
  const Json* messages = gj_member(document, "messages");
  if (!messages || !messages->is_array()) return false;
  return std::any_of(messages->begin(), messages->end(), [](const Json& m) { return sf_resumable_message(m); });
}

}  // namespace

Result<size_t> remove_stray_gemini_chat_files(const fs::path& workspace, std::string_view session_id,
                                              const std::optional<std::string>& explicit_home,
                                              GeminiScanDeadline deadline) {
  auto files = sf_named_session_files(workspace, session_id, explicit_home, deadline);
  if (!files) return std::move(files).take_error();
  std::vector<const GeminiSessionFile*> strays;
  bool kept = false;
  for (const auto& f : files->second) {
    if (sf_resumable_chat(f.document))
      kept = true;
    else
      strays.push_back(&f);
  }
  // Only beside a file that holds the conversation: a session that has
  // nothing else is left as the command line wrote it.
  if (!kept) return size_t{0};
  size_t removed = 0;
  for (const auto* f : strays) {
    auto done = sf_remove_chat(*f);
    if (!done) return err(done.error());
    ++removed;
  }
  return removed;
}

Result<bool> gemini_session_recorded(const fs::path& workspace, std::string_view session_id,
                                     const std::optional<std::string>& explicit_home, GeminiScanDeadline deadline) {
  auto files = sf_named_session_files(workspace, session_id, explicit_home, deadline);
  if (!files) return std::move(files).take_error();
  return std::any_of(files->second.begin(), files->second.end(),
                     [](const GeminiSessionFile& f) { return sf_resumable_chat(f.document); });
}

// ---------------------------------------------------------------- a continued turn's chat

namespace {

// What the lines of a JSON Lines chat read so far say of the whole chat, as a
// reload replays them: the session it belongs to and, for each message of its
// list, whether the command line would resume the chat for it. Kept by
// message id, without the messages themselves.
class ChatFacts {
 public:
  void take(const Json& record) {
    switch (sf_chat_line(record)) {
      case ChatLine::Set: {
        const Json* set = gj_member(record, "$set");
        if (!set->is_object()) return;
        for (const auto& [k, v] : set->items()) {
          if (k == "sessionId") {
            set_session(v);
          } else if (k == "messages" && v.is_array()) {
            messages_.clear();
            first_at_.clear();
            resumable_ = 0;
            for (const Json& m : v) add(m);
          }
        }
        return;
      }
      case ChatLine::Special:
        return;
      case ChatLine::Message: {
        // A record of a message already listed replaces it.
        if (const Json* id = gj_member(record, "id"); id && id->is_string())
          if (auto it = first_at_.find(id->get_ref<const std::string&>()); it != first_at_.end()) {
            const bool now = judge(record);
            resumable_ = resumable_ - messages_[it->second] + now;
            messages_[it->second] = now;
            return;
          }
        add(record);
        return;
      }
      case ChatLine::Header:
        if (const Json* id = gj_member(record, "sessionId")) set_session(*id);
        return;
    }
  }
  std::string session_id() const { return std::string(trim_white_space(session_id_)); }
  bool resumable() const { return resumable_ > 0; }

 private:
  void set_session(const Json& v) { session_id_ = v.is_string() ? v.get<std::string>() : std::string(); }
  void add(const Json& m) {
    const bool r = judge(m);
    if (const Json* id = gj_member(m, "id"); id && id->is_string()) first_at_.try_emplace(id->get<std::string>(), messages_.size());
    messages_.push_back(r);
    resumable_ += r;
  }
  // A message as a reload takes it: written again without its thoughts, it
  // keeps those of its first record.
  bool judge(const Json& m) {
    const Json* id = gj_member(m, "id");
    if (!m.is_object() || !id || !id->is_string()) return sf_resumable_message(m);
    const Json* thoughts = gj_member(m, "thoughts");
    auto [first, fresh] = first_thoughts_.try_emplace(id->get<std::string>());
    if (fresh) {
      if (thoughts) first->second = thoughts->is_array() && !thoughts->empty();
      return sf_resumable_message(m);
    }
    return sf_resumable_message(m, first->second);
  }

  std::string session_id_;
  std::vector<uint8_t> messages_;                          // resumable or not, in list order
  std::unordered_map<std::string, size_t> first_at_;      // id -> its first place in the list
  std::unordered_map<std::string, std::optional<bool>> first_thoughts_;  // id -> its first record's thoughts
  size_t resumable_ = 0;
};

// How much of a chat one read takes at a time.
constexpr uint64_t kFollowChunk = 1u << 20;

// One chat file of the session a turn continues.
struct FollowedChat {
  std::string path;
  std::shared_ptr<const fs::path> root;
  bool lines = true;         // JSON Lines; a whole document is read again when it changes
  bool feeds_turn = false;   // found at the turn's start: what is added to it is the turn's own
  ChatStamp stamp;           // as last seen
  uint64_t offset = 0;       // read so far
  uint64_t added = 0;        // read past the start this turn
  std::string pending;       // the start of a line not yet whole
  bool lost = false;         // more was added than the turn reads: what it knows is partial
  ChatFacts facts;           // JSON Lines
  std::string session_id;    // trimmed
  bool resumable = false;
};

}  // namespace

struct GeminiChatFollow::State {
  fs::path workspace;
  std::string id;
  std::optional<std::string> home;
  uint64_t limit = 0;
  std::vector<FollowedChat> files;
  bool found = false;
  uint64_t bytes = 0;
  // The turn's own exchange: the records added from its user message on.
  Json own = Json::array();
  std::map<std::string, size_t> own_at;
  bool own_turn = false;

  void take_own(Json record) {
    const Json* id = gj_member(record, "id");
    const std::string_view type = gj_string_or_empty(gj_member(record, "type"));
    if (!id || !id->is_string() || type.empty()) return;  // headers and settings of the whole chat
    if (!own_turn && type != "user") return;
    own_turn = true;
    std::string key = id->get<std::string>();
    if (auto it = own_at.find(key); it != own_at.end()) {
      own[it->second] = std::move(record);
    } else {
      own_at.emplace(std::move(key), own.size());
      own.push_back(std::move(record));
    }
  }
};

namespace {

using FollowState = GeminiChatFollow::State;

// The whole lines of `f.pending` with `more`; the start of a last line not yet
// whole stays pending.
void sf_take_lines(FollowedChat& f, std::string_view more, FollowState* own) {
  size_t pos = 0, search = f.pending.size();
  f.pending.append(more);
  for (size_t nl; (nl = f.pending.find('\n', search)) != std::string::npos; search = pos) {
    auto line = trim_white_space(std::string_view(f.pending).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    auto record = json::parse(line);
    // A line cut short by a writer that is still at it is passed over.
    if (!record || !record->is_object()) continue;
    f.facts.take(*record);
    if (own) own->take_own(std::move(*record));
  }
  f.pending.erase(0, pos);
}

// Reads what was added to `f` since the last look: nothing when its state is
// the one last seen, the whole file when none of it was read yet or when it
// was replaced or cut behind the turn's back. False when it is gone or is no
// longer a regular file.
bool sf_follow_read(FollowedChat& f, FollowState& s) {
  if (f.offset > 0) {
    // Nothing to read while the file is as it was when all of it had been read.
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (ChatStamp::of(st) == f.stamp && f.offset == f.stamp.size) return true;
  }
  platform::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (f.offset > 0 && (!f.lines || static_cast<uint64_t>(st.st_ino) != f.stamp.inode ||
                       static_cast<uint64_t>(st.st_dev) != f.stamp.device || size < f.offset)) {
    const bool lines = f.lines;
    f = FollowedChat{std::move(f.path), std::move(f.root)};
    f.lines = lines;
  }
  const bool whole = f.offset == 0;
  if (whole) {
    if (size > kGeminiChatFileLimit) return false;
    ++g_chats_read;
  }
  if (!f.lines) {
    auto read = platform::read_regular_fd(fd.get(), kGeminiChatFileLimit);
    if (!read.ok()) return false;
    s.bytes += read.bytes.size();
    g_chat_bytes_read += read.bytes.size();
    auto document = parse_gemini_chat_bytes(f.path, read.bytes);
    f.session_id.clear();
    if (document)
      if (const Json* id = gj_member(*document, "sessionId"); id && id->is_string())
        f.session_id = std::string(trim_white_space(id->get_ref<const std::string&>()));
    f.resumable = document && sf_resumable_chat(*document);
    f.offset = read.bytes.size();
  } else {
    const uint64_t cap = whole ? kGeminiChatFileLimit : (s.limit > f.added ? s.limit - f.added : 0);
    const uint64_t end = std::min(size, f.offset + cap);
    std::string chunk;
    while (f.offset < end) {
      chunk.resize(std::min(end - f.offset, kFollowChunk));
      const ssize_t n = ::pread(fd.get(), chunk.data(), chunk.size(), static_cast<off_t>(f.offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      chunk.resize(static_cast<size_t>(n));
      f.offset += static_cast<uint64_t>(n);
      if (!whole) f.added += static_cast<uint64_t>(n);
      s.bytes += static_cast<uint64_t>(n);
      g_chat_bytes_read += static_cast<uint64_t>(n);
      sf_take_lines(f, chunk, f.feeds_turn && !whole ? &s : nullptr);
    }
    if (f.offset < size && !whole && f.added >= s.limit) f.lost = true;
    f.session_id = f.facts.session_id();
    // What the turn could not read may hold the conversation: such a file is
    // never taken for a stray one.
    f.resumable = f.lost || f.facts.resumable();
  }
  struct stat after {};
  f.stamp = ::fstat(fd.get(), &after) == 0 ? ChatStamp::of(after) : ChatStamp{};
  return true;
}

// The session's chat files as they are now: each followed one read on from
// where it was, one the turns remember unchanged taken from their memory, and
// any other chat of the workspace read once (a chat of another session is
// remembered as such once it has settled).
Status sf_follow_sync(FollowState& s, GeminiScanDeadline deadline) {
  auto matched = sf_matched_chats(s.workspace, s.home, deadline);
  if (!matched) return std::move(matched).take_error();
  auto& known = KnownChats::instance();
  std::vector<FollowedChat> now;
  for (auto& m : *matched) {
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    auto followed = std::find_if(s.files.begin(), s.files.end(), [&](const FollowedChat& f) { return f.path == m.path; });
    if (followed != s.files.end()) {
      if (sf_follow_read(*followed, s) && followed->session_id == s.id) now.push_back(std::move(*followed));
      continue;
    }
    if (sf_known_as_other_session(m.path, m.st, s.id)) continue;
    FollowedChat f{m.path, m.root};
    f.lines = m.path.ends_with(".jsonl");
    if (S_ISREG(m.st.st_mode)) {
      auto remembered = known.find(m.path, ChatStamp::of(m.st));
      if (remembered && remembered->facts && f.lines) {
        f.stamp = remembered->stamp;
        f.offset = remembered->stamp.size;
        f.facts = *remembered->facts;
        f.session_id = remembered->session_id;
        f.resumable = remembered->resumable;
        now.push_back(std::move(f));
        continue;
      }
    }
    if (!sf_follow_read(f, s)) continue;
    if (f.session_id == s.id) {
      now.push_back(std::move(f));
    } else if (S_ISREG(m.st.st_mode) && ChatStamp::of(m.st) == f.stamp && f.pending.empty() && sf_settled(f.stamp)) {
      known.put(f.path, KnownChat{f.stamp, f.session_id, f.resumable, nullptr});
    }
  }
  s.files = std::move(now);
  return {};
}

}  // namespace

GeminiChatFollow::GeminiChatFollow(std::unique_ptr<State> state) : state_(std::move(state)) {}
GeminiChatFollow::~GeminiChatFollow() = default;

Result<std::shared_ptr<GeminiChatFollow>> GeminiChatFollow::begin(const fs::path& workspace,
                                                                  std::string_view session_id,
                                                                  const std::optional<std::string>& explicit_home,
                                                                  uint64_t limit, GeminiScanDeadline deadline) {
  auto id = validate_gemini_session_id(session_id);
  if (!id) return std::move(id).take_error();
  auto state = std::make_unique<State>();
  state->workspace = workspace;
  state->id = std::move(*id);
  state->home = explicit_home;
  state->limit = limit;
  if (auto synced = sf_follow_sync(*state, deadline); !synced) return std::move(synced).take_error();
  state->found = !state->files.empty();
  for (auto& f : state->files) f.feeds_turn = true;
  return std::shared_ptr<GeminiChatFollow>(new GeminiChatFollow(std::move(state)));
}

bool GeminiChatFollow::found() const { return state_->found; }

uint64_t GeminiChatFollow::bytes_read() const { return state_->bytes; }

GeminiSessionHistory GeminiChatFollow::added_messages() {
  for (auto& f : state_->files)
    if (f.feeds_turn) (void)sf_follow_read(f, *state_);
  return parse_gemini_session_messages(Json{{"messages", state_->own}});
}

Result<size_t> GeminiChatFollow::remove_strays(GeminiScanDeadline deadline) {
  State& s = *state_;
  if (auto synced = sf_follow_sync(s, deadline); !synced) return std::move(synced).take_error();
  // Only beside a file that holds the conversation: a session that has
  // nothing else is left as the command line wrote it.
  if (std::none_of(s.files.begin(), s.files.end(), [](const FollowedChat& f) { return f.resumable; })) return size_t{0};
  size_t removed = 0;
  for (auto it = s.files.begin(); it != s.files.end();) {
    if (it->resumable) {
      ++it;
      continue;
    }
    GeminiSessionFile file;
    file.path = it->path;
    file.root = *it->root;
    if (auto done = sf_remove_chat(file); !done) return err(done.error());
    ++removed;
    it = s.files.erase(it);
  }
  return removed;
}

void GeminiChatFollow::finish() {
  State& s = *state_;
  auto& known = KnownChats::instance();
  for (auto& f : s.files) {
    if (!sf_follow_read(f, s) || f.lost || !f.pending.empty() || f.offset != f.stamp.size) continue;
    // Remembered for the state the file has now that the turn's child, its
    // writer, has ended: the command line only appends to its chats, so a
    // later write changes the file's size.
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0 || !(ChatStamp::of(st) == f.stamp)) continue;
    std::shared_ptr<const ChatFacts> facts;
    if (f.lines)
      facts = std::make_shared<const ChatFacts>(f.facts);
    else if (!sf_settled(f.stamp))
      continue;
    known.put(f.path, KnownChat{f.stamp, f.session_id, f.resumable, std::move(facts)});
  }
  // What the turn's readings held goes with them.
  s.own = Json::array();
  s.own_at.clear();
  for (auto& f : s.files) std::string().swap(f.pending);
}

uint64_t gemini_chat_bytes_read() { return g_chat_bytes_read.load(); }

}  // namespace velto::gemini
