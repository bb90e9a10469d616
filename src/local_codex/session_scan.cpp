#include "local_codex/session_scan.hpp"

#include "common/text.hpp"
#include "local_codex/line_reader.hpp"
#include "local_codex/session_roots.hpp"
#include "local_codex/tool_output.hpp"
#include "platform/change_tick.hpp"
#include "platform/kept_answers.hpp"
#include "storage/summary_record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velto::local_codex {

namespace {

using ET = simdjson::dom::element_type;

// ---------------------------------------------------------------- the cache

using CachedScan = std::shared_ptr<const std::optional<LocalCodexSession>>;

// What a read of a rollout without a workspace filter learned of where it
// ran: the working folders its meta lines name, in order, and whether an event
// line came before the first of them (a filtered read skips those lines).
struct RolloutScope {
  std::vector<std::string> cwds;
  bool events_before_scope = false;
};

// A rollout read once without a filter: its answer, and what decides the
// answer of each workspace filter.
struct RolloutReading {
  CachedScan whole;
  RolloutScope scope;
};
using SharedRolloutReading = std::shared_ptr<const RolloutReading>;

// The answer a filter gets from a reading without one; none when the reading
// cannot tell (an event line came before the first working folder).
CachedScan rollout_filtered_answer(const RolloutReading& reading, const std::optional<std::string>& filter) {
  static const CachedScan kNoSession = std::make_shared<const std::optional<LocalCodexSession>>();
  if (!filter) return reading.whole;
  // A filtered read ends at the first folder outside the workspace, and a
  // rollout that names none lies outside every workspace.
  if (reading.scope.cwds.empty()) return kNoSession;
  for (const auto& cwd : reading.scope.cwds)
    if (!path_is_same_or_under(cwd, *filter)) return kNoSession;
  if (reading.scope.events_before_scope) return nullptr;
  return reading.whole;
}

// What the cache remembers of one file read with a filter whose answer its
// reading cannot give.
struct ScanCacheSlot {
  uint32_t filter = 0;  // the filter's number (ScanCacheFilters)
  SessionFileState state;
  CachedScan result;
};

// What the cache remembers of one file: its reading without a filter, from
// which every workspace filter's answer follows (every workspace's listing and
// the global one list every rollout: it is read once per change of the file),
// and the few answers a reading cannot give.
struct ScanCacheFile {
  SessionFileState state;
  SharedRolloutReading reading;
  std::vector<ScanCacheSlot> filtered;
  uint8_t shard = 0;  // the record it is kept in across restarts
};

const CachedScan& no_session() {
  static const CachedScan kNoSession = std::make_shared<const std::optional<LocalCodexSession>>();
  return kNoSession;
}

// ---------------------------------------------------------------- the record kept across restarts

// What the cache holds is kept in a few record files of the daemon's data
// folder (by a digest of each file's path), so a daemon started again reads
// only the rollouts that changed while it was down. The rows are loaded into
// the cache itself (one copy of each summary), and a record is written again
// from the cache after a scan that changed what it holds.
constexpr std::string_view kRolloutRecordHeader = "velto rollout summaries 1";
constexpr std::string_view kRolloutRecordStem = "rollouts";

void put_session_row(storage::SummaryRowWriter& w, const std::string& path, const LocalCodexSession& s) {
  w.text(s.session_id);
  w.number(s.alias_ids.size());
  for (const auto& a : s.alias_ids) w.text(a);
  // The file's own path is most often the key's.
  w.optional_text(s.file_path == path ? std::nullopt : std::optional<std::string>(s.file_path));
  w.optional_number(s.size_bytes);
  w.signed_number(s.updated_at);
  w.optional_text(s.cwd);
  w.text(s.model);
  w.optional_text(s.provider_id);
  w.number(s.provider_binding ? 1 : 0);
  if (s.provider_binding) {
    w.text(s.provider_binding->profile_id);
    w.text(s.provider_binding->profile_source);
    w.optional_text(s.provider_binding->profile_name);
    w.text(s.provider_binding->availability);
  }
  w.optional_text(s.client);
  w.optional_text(s.first_message);
  for (int64_t n : {s.input_tokens, s.output_tokens, s.cache_creation_input_tokens, s.cached_input_tokens,
                    s.total_tokens, s.lines_changed})
    w.signed_number(n);
  w.number(std::bit_cast<uint64_t>(s.estimated_cost));
}

LocalCodexSession take_session_row(storage::SummaryRowReader& r, const std::string& path) {
  LocalCodexSession s;
  s.session_id = r.text();
  for (uint64_t n = r.number(); r.ok() && n > 0; --n) s.alias_ids.push_back(r.text());
  s.file_path = r.optional_text().value_or(path);
  s.size_bytes = r.optional_number();
  s.updated_at = r.signed_number();
  s.cwd = r.optional_text();
  s.model = r.text();
  s.provider_id = r.optional_text();
  if (r.number() == 1) {
    ManagedHomeBinding b;
    b.profile_id = r.text();
    b.profile_source = r.text();
    b.profile_name = r.optional_text();
    b.availability = r.text();
    s.provider_binding = std::move(b);
  }
  s.client = r.optional_text();
  s.first_message = r.optional_text();
  for (int64_t* n : {&s.input_tokens, &s.output_tokens, &s.cache_creation_input_tokens, &s.cached_input_tokens,
                     &s.total_tokens, &s.lines_changed})
    *n = r.signed_number();
  s.estimated_cost = std::bit_cast<double>(r.number());
  return s;
}

void put_answer_row(storage::SummaryRowWriter& w, const std::string& path, const CachedScan& answer) {
  const bool has = answer && *answer;
  w.number(has ? 1 : 0);
  if (has) put_session_row(w, path, **answer);
}

CachedScan take_answer_row(storage::SummaryRowReader& r, const std::string& path) {
  if (r.number() != 1) return no_session();
  return std::make_shared<const std::optional<LocalCodexSession>>(take_session_row(r, path));
}

class SessionScanCache {
 public:
  static SessionScanCache& instance() {
    static SessionScanCache cache;
    return cache;
  }
  // Lookups and stores take the lock once for a whole batch; the results are
  // shared, so a hit is copied outside the lock.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  // The number of a filter a file was read with; none when no file was.
  std::optional<uint32_t> filter_number_locked(const std::optional<std::string>& filter) const {
    const auto f = filters_.find(filter_text(filter));
    if (f == filters_.end()) return std::nullopt;
    return f->second;
  }
  CachedScan find_locked(const std::string& path, const std::optional<std::string>& filter,
                         std::optional<uint32_t> number, const SessionFileState& st) const {
    auto it = slots_.find(path);
    if (it == slots_.end() || !(it->second.state == st)) return nullptr;
    if (it->second.reading)
      if (auto answer = rollout_filtered_answer(*it->second.reading, filter)) return answer;
    if (!number) return nullptr;
    for (const auto& slot : it->second.filtered)
      if (slot.filter == *number) return slot.state == st ? slot.result : nullptr;
    return nullptr;
  }
  // The file's reading without a filter, when it has this state.
  SharedRolloutReading reading_locked(const std::string& path, const SessionFileState& st) const {
    auto it = slots_.find(path);
    if (it == slots_.end() || !(it->second.state == st)) return nullptr;
    return it->second.reading;
  }
  void store_reading_locked(const std::string& path, const SessionFileState& st, SharedRolloutReading reading) {
    ScanCacheFile& file = file_locked(path, st);
    file.reading = std::move(reading);
  }
  void store_locked(const std::string& path, const std::optional<std::string>& filter, const SessionFileState& st,
                    CachedScan result) {
    ScanCacheFile& file = file_locked(path, st);
    const uint32_t number = filter_number_for_locked(filter_text(filter));
    for (auto& slot : file.filtered)
      if (slot.filter == number) {
        slot.result = std::move(result);
        return;
      }
    file.filtered.push_back(ScanCacheSlot{number, st, std::move(result)});
  }
  CachedScan find(const std::string& path, const std::optional<std::string>& filter, const SessionFileState& st) {
    auto held = lock();
    return find_locked(path, filter, filter_number_locked(filter), st);
  }
  // Forgets what this process remembers; the record stays, and the next scan
  // loads it (as a daemon started again does).
  void clear() {
    std::lock_guard lock(mu_);
    slots_.clear();
    filters_.clear();
    record_.forget();
  }
  void use_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(mu_);
    record_.use_folder(std::move(folder));
  }

  // Loads the record into the cache once (a file the cache knows already
  // keeps what it knows). A record that cannot be read is written anew.
  void load_once() {
    std::optional<fs::path> folder;
    {
      auto held = lock();
      folder = record_.to_load();
    }
    if (!folder) return;
    std::lock_guard loading(record_mu_);
    std::vector<std::pair<std::string, ScanCacheFile>> rows;
    std::vector<std::vector<std::string>> filter_texts;  // per row, its slots' filters
    const uint32_t unreadable = storage::read_summary_records(
        *folder, kRolloutRecordStem, kRolloutRecordHeader, [&](size_t shard, std::string_view record) {
          const size_t first = rows.size();
          if (take_rows(record, static_cast<uint8_t>(shard), rows, filter_texts)) return true;
          rows.resize(first);
          filter_texts.resize(first);
          return false;
        });
    auto held = lock();
    if (record_.loaded || record_.folder != folder) return;
    for (size_t k = 0; k < rows.size(); ++k) {
      auto& [path, file] = rows[k];
      for (size_t f = 0; f < file.filtered.size(); ++f)
        file.filtered[f].filter = filter_number_for_locked(filter_texts[k][f]);
      if (slots_.size() < kMaxSlots) slots_.try_emplace(std::move(path), std::move(file));
    }
    record_.dirty |= unreadable;
    record_.loaded = true;
  }

  // After a walk of `roots`: the files the cache holds below them that the
  // walk did not find are gone (checked when the walk found fewer files than
  // the last one of these roots, and once after a start).
  void forget_unwalked(const std::vector<fs::path>& roots, const SessionFileWalk& walk) {
    std::string key;
    for (const auto& r : roots) key += r.native() + '\n';
    auto held = lock();
    if (!record_.walk_lost_files(std::move(key), walk.files.size())) return;
    std::vector<std::string> below;
    for (const auto& r : roots) below.push_back(r.native() + '/');
    for (auto it = slots_.begin(); it != slots_.end();) {
      const std::string& path = it->first;
      const bool under = std::any_of(below.begin(), below.end(), [&](const std::string& b) { return path.starts_with(b); });
      if (under && !walk.seen_files.contains(path)) {
        record_.mark(it->second.shard);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Writes again the records whose rows changed; a row of a file that is gone
  // is left out (and forgotten).
  void persist() {
    std::lock_guard writing(record_mu_);
    fs::path folder;
    uint32_t dirty = 0;
    std::vector<std::string> paths;
    {
      auto held = lock();
      if (!record_.folder || !record_.loaded || record_.dirty == 0) return;
      folder = *record_.folder;
      dirty = std::exchange(record_.dirty, 0);
      for (const auto& [path, file] : slots_)
        if (dirty >> file.shard & 1) paths.push_back(path);
    }
    std::vector<std::string> gone;
    for (const auto& path : paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) gone.push_back(path);
    }
    std::array<storage::SummaryRowWriter, storage::kSummaryRecordShards> records;
    {
      auto held = lock();
      for (const auto& path : gone) slots_.erase(path);
      std::vector<std::string> filter_names(filters_.size());
      for (const auto& [text, number] : filters_) filter_names[number] = text;
      for (const auto& [path, file] : slots_)
        if (dirty >> file.shard & 1) put_row(records[file.shard], path, file, filter_names);
    }
    if (const uint32_t failed = storage::write_summary_records(folder, kRolloutRecordStem, kRolloutRecordHeader, dirty, records)) {
      auto held = lock();
      record_.dirty |= failed;
    }
  }

  std::atomic<uint64_t> reads{0};

 private:
  // The file's slot for this state: one of another state is started afresh.
  ScanCacheFile& file_locked(const std::string& path, const SessionFileState& st) {
    if (slots_.size() >= kMaxSlots && !slots_.contains(path)) {
      // Bounded: one file makes room for the next.
      auto victim = slots_.begin();
      record_.mark(victim->second.shard);
      slots_.erase(victim);
    }
    auto [at, added] = slots_.try_emplace(path);
    ScanCacheFile& file = at->second;
    if (added) file.shard = static_cast<uint8_t>(storage::summary_record_shard(path));
    if (!(file.state == st) || added) {
      const uint8_t shard = file.shard;
      file = ScanCacheFile{st, nullptr, {}, shard};
    }
    record_.mark(file.shard);
    return file;
  }
  uint32_t filter_number_for_locked(const std::string& text) {
    return filters_.try_emplace(text, static_cast<uint32_t>(filters_.size())).first->second;
  }
  // No filter and each workspace path as one text ("0", or "1" and the path).
  static std::string filter_text(const std::optional<std::string>& filter) {
    return filter ? "1" + *filter : std::string("0");
  }

  // A row: the file's path and state, its reading (where it ran, and its
  // answer) and the answers of the filters its reading could not give.
  static void put_row(storage::SummaryRowWriter& w, const std::string& path, const ScanCacheFile& file,
                      const std::vector<std::string>& filter_names) {
    w.text(path);
    w.number(file.state.size);
    w.signed_number(file.state.mtime_ns);
    w.signed_number(file.state.ctime_ns);
    w.number(file.state.inode);
    w.number(file.state.device);
    w.number(file.reading ? 1 : 0);
    if (file.reading) {
      w.number(file.reading->scope.cwds.size());
      for (const auto& cwd : file.reading->scope.cwds) w.text(cwd);
      w.number(file.reading->scope.events_before_scope ? 1 : 0);
      put_answer_row(w, path, file.reading->whole);
    }
    size_t kept = 0;
    for (const auto& slot : file.filtered) kept += slot.state == file.state ? 1 : 0;
    w.number(kept);
    for (const auto& slot : file.filtered) {
      if (!(slot.state == file.state)) continue;
      w.text(filter_names[slot.filter]);
      put_answer_row(w, path, slot.result);
    }
  }
  static bool take_rows(std::string_view record, uint8_t shard, std::vector<std::pair<std::string, ScanCacheFile>>& rows,
                        std::vector<std::vector<std::string>>& filter_texts) {
    storage::SummaryRowReader r(record);
    while (!r.done()) {
      std::string path = r.text();
      ScanCacheFile file;
      file.shard = shard;
      file.state.size = r.number();
      file.state.mtime_ns = r.signed_number();
      file.state.ctime_ns = r.signed_number();
      file.state.inode = r.number();
      file.state.device = r.number();
      if (r.number() == 1) {
        auto reading = std::make_shared<RolloutReading>();
        for (uint64_t n = r.number(); r.ok() && n > 0; --n) reading->scope.cwds.push_back(r.text());
        reading->scope.events_before_scope = r.number() == 1;
        reading->whole = take_answer_row(r, path);
        file.reading = std::move(reading);
      }
      std::vector<std::string> filters;
      for (uint64_t n = r.number(); r.ok() && n > 0; --n) {
        filters.push_back(r.text());
        file.filtered.push_back(ScanCacheSlot{0, file.state, take_answer_row(r, path)});
      }
      if (!r.ok() || storage::summary_record_shard(path) != shard) return false;
      rows.emplace_back(std::move(path), std::move(file));
      filter_texts.push_back(std::move(filters));
    }
    return r.ok();
  }

  static constexpr size_t kMaxSlots = 200000;
  std::mutex mu_;
  std::unordered_map<std::string, ScanCacheFile> slots_;  // by file
  std::unordered_map<std::string, uint32_t> filters_;
  storage::SummaryRecordState record_;  // under `mu_`
  std::mutex record_mu_;                 // one load or write of the records at a time
};

// What one scanning thread keeps from file to file: the read buffer, the last
// line time it parsed (the lines of one turn share it) and the managed-home
// binding of the last folder.
struct ScanWorker {
  LineReaderBuffer buffer;
  std::string time_text;
  int64_t time_value = 0;
  bool has_time = false;
  std::string binding_folder;
  std::optional<ManagedHomeBinding> binding;
  bool has_binding = false;
};

// ---------------------------------------------------------------- small readers

std::optional<std::string> scan_nonblank_text(std::optional<JsonObject> object, std::string_view key) {
  if (!object) return std::nullopt;
  auto text = json_text_field(*object, key);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

int64_t scan_time_text_ms(std::string_view text, ScanWorker& worker) {
  if (worker.has_time && text == worker.time_text) return worker.time_value;
  worker.time_text.assign(text);
  worker.time_value = parse_rfc3339_ms(text).value_or(0);
  worker.has_time = true;
  return worker.time_value;
}

int64_t scan_line_time(JsonObject root, ScanWorker& worker) {
  auto ts = json_field(root, "timestamp");
  if (!ts) return 0;
  if (auto n = json_number_as_i64(*ts)) {
    if (*n >= 1 && *n <= 999999999999) return *n * 1000;
    return *n;
  }
  std::string_view text;
  if (ts->get_string().get(text) != simdjson::SUCCESS) return 0;
  return scan_time_text_ms(text, worker);
}

// Takes `literal` and then a string without escapes from the front of `rest`;
// none when the text does not start so.
std::optional<std::string_view> scan_take_plain_string(std::string_view& rest, std::string_view literal) {
  if (!rest.starts_with(literal)) return std::nullopt;
  rest.remove_prefix(literal.size());
  const size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  std::string_view text = rest.substr(0, quote);
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  rest.remove_prefix(quote + 1);
  return text;
}

// Whether a line can be passed over without parsing it. Codex writes each
// line as {"timestamp":"…","type":"…","payload":{"type":"…",…; a line that
// starts so, without spaces or escapes, has (when it is valid JSON) exactly
// these as its first "timestamp", "type", "payload" and payload "type". When
// those name an entry the scan takes nothing from (reasoning, tool calls,
// assistant messages, other events) and its time is no later than one already
// seen, the line changes nothing, valid or not.
bool scan_line_is_inert(std::string_view line, int64_t max_time, ScanWorker& worker) {
  std::string_view rest = line;
  auto ts = scan_take_plain_string(rest, "{\"timestamp\":\"");
  if (!ts) return false;
  auto type = scan_take_plain_string(rest, ",\"type\":\"");
  if (!type) return false;
  const bool event = *type == "event_msg";
  if (!event && *type != "response_item") return false;
  auto ptype = scan_take_plain_string(rest, ",\"payload\":{\"type\":\"");
  if (!ptype) return false;
  if (event) {
    if (*ptype == "user_message" || *ptype == "userMessage" || *ptype == "token_count") return false;
  } else {
    if (*ptype == "custom_tool_call" || *ptype == "custom_tool_call_output" || *ptype == "function_call_output")
      return false;
    if (*ptype == "message") {
      auto role = scan_take_plain_string(rest, ",\"role\":\"");
      if (!role || *role == "user") return false;
    }
  }
  return scan_time_text_ms(*ts, worker) <= max_time;
}

std::string scan_normalize_originator(std::string_view originator) {
  std::string_view trimmed = trim_white_space(originator);
  const std::string lower = ascii_lower(trimmed);
  if (lower == "codex_cli_rs") return "cli";
  if (lower == "velto" || lower == "tovix" || lower == "pravelin") return "velto";
  if (lower.find("codex desktop") != std::string::npos) return "desktop";
  return std::string(trimmed);
}

std::optional<std::string> scan_first_in(std::optional<JsonObject> a, std::optional<JsonObject> b,
                                         std::optional<JsonObject> c, std::initializer_list<std::string_view> root_keys,
                                         std::initializer_list<std::string_view> nested_keys) {
  if (a)
    if (auto v = first_nonblank_text_field(*a, root_keys)) return v;
  if (b)
    if (auto v = first_nonblank_text_field(*b, nested_keys)) return v;
  if (c)
    if (auto v = first_nonblank_text_field(*c, nested_keys)) return v;
  return std::nullopt;
}

struct UsageCounts {
  int64_t input = 0, cached = 0, output = 0;
};

UsageCounts scan_read_usage(JsonObject usage) {
  return {first_present_integer_field(usage, {"input_tokens", "inputTokens"}),
          first_present_integer_field(usage, {"cached_input_tokens", "cache_read_input_tokens", "cachedInputTokens",
                                              "cacheReadInputTokens"}),
          first_present_integer_field(usage, {"output_tokens", "outputTokens"})};
}

int64_t scan_sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}
int64_t scan_sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
  return r;
}

// ---------------------------------------------------------------- one file

struct FileScanState {
  const std::optional<std::string>& workspace_path;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> model;
  std::optional<std::string> provider_id;
  std::optional<std::string> client;
  std::optional<std::string> event_message;
  std::optional<std::string> response_message;
  int64_t input = 0, cached = 0, output = 0;
  std::optional<UsageCounts> previous;
  std::map<std::string, int64_t, std::less<>> pending_patches;
  int64_t patch_sum = 0;
  std::optional<int64_t> largest_reported;
  int64_t max_time = 0;
  bool in_scope = false;
  bool stopped = false;  // a meta line named a folder outside the workspace
  bool active = false;
  bool hidden = false;  // the thread of a title generation, never listed
  RolloutScope* scope = nullptr;  // when given: where the rollout ran

  explicit FileScanState(const std::optional<std::string>& ws, RolloutScope* where = nullptr)
      : workspace_path(ws), in_scope(!ws), scope(where) {}

  void meta_line(JsonElement line, JsonObject root, std::string_view type) {
    if (!session_id) session_id = read_session_meta_id(line);
    if (auto dir = read_session_meta_cwd(line)) {
      if (scope && std::find(scope->cwds.begin(), scope->cwds.end(), *dir) == scope->cwds.end())
        scope->cwds.push_back(*dir);
      if (!cwd) cwd = *dir;
      if (workspace_path) {
        if (path_is_same_or_under(*dir, *workspace_path)) {
          in_scope = true;
        } else {
          stopped = true;
          return;
        }
      }
    }
    auto payload = json_object_field(root, "payload");
    std::optional<JsonObject> meta;
    if (payload) meta = first_object_field(*payload, "session_meta", "sessionMeta");
    auto originator = scan_first_in(root, payload, meta, {"originator", "origin", "client", "app"},
                                    {"originator", "origin"});
    auto source = scan_first_in(root, payload, meta, {"source", "sessionSource"}, {"source", "sessionSource"});
    auto provider = scan_first_in(root, payload, meta, {"provider", "providerId", "model_provider", "modelProvider"},
                                  {"provider", "providerId", "model_provider", "modelProvider"});
    std::optional<std::string> normalized;
    if (originator) normalized = scan_normalize_originator(*originator);
    std::optional<std::string> line_client;
    if (!source)
      line_client = normalized;
    else if (equals_ascii_ignore_case(*source, "vscode") && normalized && !equals_ascii_ignore_case(*normalized, "vscode"))
      line_client = normalized;
    else
      line_client = source;
    if (!client && line_client) client = line_client;
    if (!provider_id && provider) provider_id = provider;
    active = true;
    if (type == "turn_context" && !model && payload) {
      if (auto m = json_text_field(*payload, "model"))
        model = std::string(*m);
      else if (auto info = json_object_field(*payload, "info"))
        if (auto im = json_text_field(*info, "model")) model = std::string(*im);
    }
  }

  void token_count(JsonObject root, JsonObject payload) {
    active = true;
    auto info = json_object_field(payload, "info");
    if (!info) return;
    UsageCounts inc;
    if (auto totals = first_object_field(*info, "total_token_usage", "totalTokenUsage")) {
      UsageCounts now = scan_read_usage(*totals);
      UsageCounts prev = previous.value_or(UsageCounts{});
      inc = {std::max<int64_t>(0, scan_sat_sub(now.input, prev.input)),
             std::max<int64_t>(0, scan_sat_sub(now.cached, prev.cached)),
             std::max<int64_t>(0, scan_sat_sub(now.output, prev.output))};
      previous = now;
    } else if (auto last = first_object_field(*info, "last_token_usage", "lastTokenUsage")) {
      inc = scan_read_usage(*last);
      UsageCounts prev = previous.value_or(UsageCounts{});
      previous = UsageCounts{scan_sat_add(inc.input, prev.input), scan_sat_add(inc.cached, prev.cached),
                             scan_sat_add(inc.output, prev.output)};
    } else {
      return;
    }
    if (inc.input == 0 && inc.cached == 0 && inc.output == 0) return;
    inc.input = std::max<int64_t>(0, inc.input);
    inc.cached = std::max<int64_t>(0, inc.cached);
    inc.output = std::max<int64_t>(0, inc.output);
    if (!model) {
      if (auto m = json_field(*info, "model")) {
        std::string_view t;
        if (m->get_string().get(t) == simdjson::SUCCESS) model = std::string(t);
      } else if (auto mn = json_text_field(*info, "model_name")) {
        model = std::string(*mn);
      }
      if (!model)
        if (auto pm = json_text_field(payload, "model")) model = std::string(*pm);
      if (!model)
        if (auto rm = json_text_field(root, "model")) model = std::string(*rm);
    }
    input = scan_sat_add(input, inc.input);
    cached = scan_sat_add(cached, inc.cached);
    output = scan_sat_add(output, inc.output);
  }

  void event_line(JsonObject root, std::string_view type) {
    auto payload = json_object_field(root, "payload");
    if (!payload) return;
    auto ptype = json_text_field(*payload, "type");
    if (!ptype) return;
    if (type == "event_msg" && !event_message && (*ptype == "user_message" || *ptype == "userMessage")) {
      active = true;
      if (auto m = json_text_field(*payload, "message")) {
        if (!response_message && is_title_generation_prompt(*m)) hidden = true;
        event_message = message_preview(*m);
      }
    }
    if (*ptype == "token_count") token_count(root, *payload);
  }

  void response_line(JsonObject root) {
    auto payload = json_object_field(root, "payload");
    if (!payload) return;
    auto ptype = json_text_field(*payload, "type");
    if (!ptype) return;
    if (*ptype == "message") {
      auto role = json_text_field(*payload, "role");
      if (!role || *role != "user") return;
      active = true;
      // The context Codex injects as user items is not the user's message.
      if (!response_message)
        if (auto text = extract_rollout_message_text(*payload); text && !is_injected_user_context(*text)) {
          if (!event_message && is_title_generation_prompt(*text)) hidden = true;
          response_message = message_preview(*text);
        }
    } else if (*ptype == "custom_tool_call") {
      auto name = json_text_field(*payload, "name");
      if (!name || *name != "apply_patch") return;
      std::string call_id(json_text_field(*payload, "call_id").value_or(""));
      if (call_id.empty()) return;
      active = true;
      pending_patches.insert_or_assign(std::move(call_id),
                                       count_patch_changed_lines(json_text_field(*payload, "input").value_or("")));
    } else if (*ptype == "custom_tool_call_output") {
      std::string_view call_id = json_text_field(*payload, "call_id").value_or("");
      auto it = pending_patches.find(call_id);
      if (it == pending_patches.end()) return;
      int64_t n = it->second;
      pending_patches.erase(it);
      auto out = json_field(*payload, "output");
      std::string text = out ? value_text_or_json(*out) : std::string();
      if (classify_tool_call_output(text) && n >= 1) patch_sum = scan_sat_add(patch_sum, n);
    } else if (*ptype == "function_call_output") {
      auto out = json_field(*payload, "output");
      std::optional<int64_t> count;
      std::string_view direct;
      if (out && out->get_string().get(direct) == simdjson::SUCCESS) {
        count = output_changed_lines(direct);  // a text output is read in place
      } else {
        const std::string text = out ? extract_tool_output_text(*out) : std::string();
        count = output_changed_lines(text);
      }
      if (count)
        largest_reported = std::max<int64_t>(std::max<int64_t>(largest_reported.value_or(0), *count), 0);
    }
  }
};

// Reads one opened file. `after` receives the file's state once it has been
// read (unset when the scan stopped early); `scope`, when given, where the
// rollout ran.
std::optional<LocalCodexSession> scan_file_uncached(const fs::path& path, const std::optional<std::string>& workspace_path,
                                                    JsonlLineReader& reader, ScanControl* control, ScanWorker& worker,
                                                    std::optional<struct stat>& after, RolloutScope* scope = nullptr) {
  thread_local simdjson::dom::parser parser;
  ++SessionScanCache::instance().reads;
  FileScanState s(workspace_path, scope);
  std::string_view line;
  size_t lines_read = 0;
  for (;;) {
    auto step = reader.next(line);
    if (step != JsonlLineReader::Next::Line) break;  // the end, or a read error: finish with what was read
    if (control && (++lines_read & 1023) == 0 && control->cancelled.load(std::memory_order_relaxed)) return std::nullopt;
    if (scan_line_is_inert(line, s.max_time, worker)) continue;
    JsonElement doc;
    if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) continue;
    auto root = json_as_object(doc);
    if (!root) continue;
    s.max_time = std::max(s.max_time, scan_line_time(*root, worker));
    std::string_view type = json_text_field(*root, "type").value_or("");
    if (type == "session_meta" || type == "turn_context") {
      s.meta_line(doc, *root, type);
      if (s.stopped) return std::nullopt;
    } else if (type == "event_msg" || type.empty()) {
      if (scope && scope->cwds.empty()) scope->events_before_scope = true;
      if (s.in_scope) s.event_line(*root, type);
    } else if (type == "response_item") {
      s.response_line(*root);
    }
  }
  {
    struct stat now {};
    if (::fstat(reader.fd(), &now) == 0) after = now;
  }
  if (workspace_path && !s.in_scope) return std::nullopt;
  int64_t lines_changed = s.patch_sum != 0 ? s.patch_sum : s.largest_reported.value_or(0);
  if (!s.active || s.hidden) return std::nullopt;
  const int64_t total = scan_sat_add(scan_sat_add(s.input, s.output), s.cached);
  if (!s.event_message && !s.response_message && total == 0 && lines_changed == 0 && !s.session_id && !s.client &&
      !s.provider_id)
    return std::nullopt;

  LocalCodexSession out;
  std::optional<std::string> stem;
  {
    const std::string st = path.stem().native();
    if (is_valid_utf8(st)) stem = st;
  }
  if (s.session_id)
    out.session_id = *s.session_id;
  else if (stem)
    out.session_id = *stem;
  if (stem && *stem != out.session_id) out.alias_ids.push_back(*stem);
  out.model = s.model ? *s.model : std::string(kDefaultCodexModel);
  out.first_message = s.event_message ? s.event_message : s.response_message;
  if (s.max_time >= 1) {
    out.updated_at = s.max_time;
  } else {
    // No line carries a time: the file's own modification time keeps the
    // session's place in every listing stable.
    const struct stat& st = reader.file_stat();
    out.updated_at = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  {
    // The binding depends on the folders above the file alone: files of one
    // folder share it.
    const std::string& whole = path.native();
    const size_t slash = whole.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(whole).substr(0, slash);
    if (!worker.has_binding || folder != worker.binding_folder) {
      worker.binding = managed_home_binding_for(path);
      worker.binding_folder.assign(folder);
      worker.has_binding = true;
    }
    out.provider_binding = worker.binding;
  }
  out.file_path = session_path_text(path);
  if (after) out.size_bytes = static_cast<uint64_t>(after->st_size);
  out.input_tokens = s.input;
  out.cached_input_tokens = s.cached;
  out.output_tokens = s.output;
  out.total_tokens = total;
  out.estimated_cost = (static_cast<double>(s.input) / 1000000.0 * 3.0 + static_cast<double>(s.output) / 1000000.0 * 15.0) +
                       static_cast<double>(s.cached) / 1000000.0 * 0.3;
  out.lines_changed = lines_changed;
  out.cwd = s.cwd;
  out.client = s.client;
  out.provider_id = s.provider_id;
  return out;
}

// One file read afresh: its answer for the filter, and (when it did not change
// while it was read) what the cache may remember of it: its reading without a
// filter, and the filter's own answer when the reading cannot give it.
struct FreshScan {
  std::optional<LocalCodexSession> result;
  bool storable = false;
  SessionFileState opened;
  SharedRolloutReading reading;
  bool filtered_own = false;  // `result` was read with the filter itself
};

FreshScan scan_file_fresh(const fs::path& path, const std::optional<std::string>& workspace_path, ScanControl* control,
                          ScanWorker& worker, bool use_cache) {
  FreshScan out;
  JsonlLineReader reader(kScanLineCap, &worker.buffer);
  if (!reader.open(path)) return out;
  out.opened = session_file_state(reader.file_stat());
  if (use_cache)
    if (auto hit = SessionScanCache::instance().find(path.native(), workspace_path, out.opened)) {
      out.result = *hit;
      return out;
    }
  // A file changed in the current clock tick could change again without its
  // state showing it: what is read is remembered by a state taken once the
  // tick has passed.
  bool settled = platform::change_tick_past(out.opened.ctime_ns);
  if (!settled && platform::wait_change_tick_past(out.opened.ctime_ns)) {
    struct stat now {};
    if (::fstat(reader.fd(), &now) == 0) {
      out.opened = session_file_state(now);
      settled = platform::change_tick_past(out.opened.ctime_ns);
    }
  }
  // Read without a filter, so that the reading answers every workspace's
  // filter, unless the cache has that reading already (only this filter's
  // answer could not come from it).
  std::optional<struct stat> after;
  SharedRolloutReading known;
  if (use_cache) {
    auto& cache = SessionScanCache::instance();
    auto held = cache.lock();
    known = cache.reading_locked(path.native(), out.opened);
  }
  if (!known) {
    auto reading = std::make_shared<RolloutReading>();
    auto whole = scan_file_uncached(path, std::nullopt, reader, control, worker, after, &reading->scope);
    if (control && control->cancelled.load()) return out;
    reading->whole = std::make_shared<const std::optional<LocalCodexSession>>(std::move(whole));
    out.reading = std::move(reading);
    if (!after) {
      struct stat now {};
      if (::fstat(reader.fd(), &now) == 0) after = now;
    }
  }
  const RolloutReading& reading = known ? *known : *out.reading;
  if (auto answer = rollout_filtered_answer(reading, workspace_path)) {
    out.result = *answer;
  } else {
    // An event line came before the first working folder: the filter reads
    // the file itself.
    JsonlLineReader again(kScanLineCap, &worker.buffer);
    if (!again.open(path)) return FreshScan{};
    std::optional<struct stat> filtered_after;
    out.result = scan_file_uncached(path, workspace_path, again, control, worker, filtered_after);
    if (control && control->cancelled.load()) return out;
    if (!filtered_after) {
      struct stat now {};
      if (::fstat(again.fd(), &now) == 0) filtered_after = now;
    }
    if (!after) after = filtered_after;
    else if (filtered_after && !(session_file_state(*filtered_after) == session_file_state(*after))) after.reset();
    out.filtered_own = true;
  }
  // Only a file that did not change while it was read is remembered.
  if (after) {
    const SessionFileState now = session_file_state(*after);
    out.storable = settled && now == out.opened;
  } else if (known) {
    struct stat now {};
    out.storable = settled && ::fstat(reader.fd(), &now) == 0 && session_file_state(now) == out.opened;
  }
  return out;
}

// Remembers what a fresh read may leave (under the cache's lock).
void remember_fresh_locked(SessionScanCache& cache, const std::string& path,
                           const std::optional<std::string>& workspace_path, const FreshScan& fresh,
                           const CachedScan& answer) {
  if (!fresh.storable) return;
  if (fresh.reading) cache.store_reading_locked(path, fresh.opened, fresh.reading);
  if (fresh.filtered_own) cache.store_locked(path, workspace_path, fresh.opened, answer);
}

}  // namespace

// ---------------------------------------------------------------- public readers


std::optional<std::string> read_session_meta_id(JsonElement line) {
  auto root = json_as_object(line);
  if (!root) return std::nullopt;
  for (std::string_view key : {"session_id", "sessionId", "id"}) {
    auto v = json_field(*root, key);
    if (!v) continue;
    std::string_view text;
    if (v->get_string().get(text) == simdjson::SUCCESS && !trim_white_space(text).empty())
      return std::string(trim_white_space(text));
    break;
  }
  auto payload = json_object_field(*root, "payload");
  if (!payload) return std::nullopt;
  if (auto id = first_nonblank_text_field(*payload, {"id", "session_id", "sessionId"})) return id;
  if (auto meta = first_object_field(*payload, "session_meta", "sessionMeta"))
    return first_nonblank_text_field(*meta, {"id", "session_id", "sessionId"});
  return std::nullopt;
}

std::optional<std::string> read_session_meta_cwd(JsonElement line) {
  auto root = json_as_object(line);
  if (!root) return std::nullopt;
  auto payload = json_object_field(*root, "payload");
  std::optional<JsonObject> m;
  std::optional<JsonObject> x = first_object_field(*root, "session_meta", "sessionMeta");
  if (!x && payload) x = json_object_field(*payload, "context");
  if (x) {
    m = first_object_field(*x, "session_meta", "sessionMeta");
    if (!m) m = x;
  } else if (payload) {
    for (std::string_view key : {"turnContext", "turn_context", "session_meta", "sessionMeta"})
      if ((m = json_object_field(*payload, key))) break;
  }
  if (auto v = scan_nonblank_text(root, "cwd")) return v;
  if (payload) {
    if (auto v = scan_nonblank_text(payload, "cwd")) return v;
    for (std::string_view key : {"context", "turnContext", "turn_context"})
      if (auto v = scan_nonblank_text(json_object_field(*payload, key), "cwd")) return v;
  }
  return scan_nonblank_text(m, "cwd");
}

std::optional<std::string> extract_rollout_message_text(JsonObject payload) {
  if (auto content = json_field(payload, "content")) {
    std::string_view text;
    if (content->get_string().get(text) == simdjson::SUCCESS && !trim_white_space(text).empty())
      return std::string(trim_white_space(text));
    simdjson::dom::array parts;
    if (content->get_array().get(parts) == simdjson::SUCCESS) {
      std::string joined;
      bool any = false;
      for (JsonElement part : parts) {
        auto object = json_as_object(part);
        if (!object) continue;
        std::optional<std::string> piece;
        for (std::string_view key : {"text", "value", "content"})
          if ((piece = scan_nonblank_text(object, key))) break;
        if (!piece) continue;
        if (any) joined += "\n\n";
        joined += *piece;
        any = true;
      }
      if (any) return joined;
    }
  }
  if (auto v = scan_nonblank_text(payload, "text")) return v;
  return scan_nonblank_text(payload, "message");
}

bool is_injected_user_context(std::string_view text) {
  std::string_view t = trim_white_space(text);
  return t.starts_with("# AGENTS.md instructions for ") || t.starts_with("<environment_context>");
}

bool is_title_generation_prompt(std::string_view text) {
  return trim_white_space(text).starts_with(kTitleGenerationPromptStart);
}

std::optional<std::string> message_preview(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  std::string_view trimmed = trim_white_space(flat);
  if (trimmed.empty()) return std::nullopt;
  size_t chars = 0, cut = trimmed.size();
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (chars == 45) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "...";
}

std::optional<ManagedHomeBinding> managed_home_binding_for(const fs::path& file) {
  for (fs::path p = file; !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().native();
    if (name == kSessionsFolder || name == kArchivedSessionsFolder) {
      fs::path home = p.parent_path();
      if (home != p && !home.empty() && home.has_filename() && home.parent_path().filename().native() == kProviderHomesFolder) {
        const std::string home_name = home.filename().native();
        if (!is_valid_utf8(home_name) || trim_white_space(home_name).empty()) return std::nullopt;
        ManagedHomeBinding b;
        b.profile_id = std::string(trim_white_space(home_name));
        return b;
      }
    }
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<LocalCodexSession> scan_codex_session_file(const fs::path& path,
                                                         const std::optional<std::string>& workspace_path) {
  SessionScanCache::instance().load_once();
  ScanWorker worker;
  FreshScan fresh = scan_file_fresh(path, workspace_path, nullptr, worker, true);
  if (fresh.storable) {
    auto& cache = SessionScanCache::instance();
    auto held = cache.lock();
    remember_fresh_locked(cache, path.native(), workspace_path, fresh,
                          std::make_shared<const std::optional<LocalCodexSession>>(fresh.result));
  }
  return std::move(fresh.result);
}

std::vector<LocalCodexSession> scan_codex_session_files_blocking(const std::optional<std::string>& workspace_path,
                                                                 const std::vector<fs::path>& roots,
                                                                 ScanControl* control) {
  const bool use_cache = !control || control->use_cache;
  auto& cache = SessionScanCache::instance();
  if (use_cache) cache.load_once();
  SessionFileWalk walk = walk_session_files(roots, WalkLinks::Follow);
  const size_t count = walk.files.size();
  // Each file's result, shared with the cache. What the walk saw answers an
  // unchanged file without opening it: all files are looked up under one lock.
  std::vector<CachedScan> slots(count);
  if (use_cache) {
    auto held = cache.lock();
    const auto filter = cache.filter_number_locked(workspace_path);
    for (size_t i = 0; i < count; ++i)
      slots[i] = cache.find_locked(walk.files[i], workspace_path, filter, walk.file_stats[i]);
  }
  std::vector<FreshScan> to_store(use_cache ? count : 0);
  // Large folders are read by several threads at once; each file lands in its
  // own slot, so the order stays the walk's.
  std::atomic<size_t> next{0};
  auto work = [&] {
    ScanWorker worker;
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      if (control && control->cancelled.load(std::memory_order_relaxed)) return;
      if (slots[i]) continue;
      FreshScan fresh = scan_file_fresh(fs::path(walk.files[i]), workspace_path, control, worker, use_cache);
      if (fresh.result) slots[i] = std::make_shared<const std::optional<LocalCodexSession>>(std::move(fresh.result));
      if (use_cache && fresh.storable) {
        fresh.result.reset();
        to_store[i] = std::move(fresh);
      }
    }
  };
  // Up to one thread per core (at most 16), each with at least 128 files: a
  // listing runs beside the other engines' scans, which want the cores too.
  const size_t hw = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  const size_t helpers = count >= 256 ? std::min<size_t>(hw, count / 128) - 1 : 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  if (use_cache) {
    // A file without a session is remembered too, as an empty result.
    {
      auto held = cache.lock();
      for (size_t i = 0; i < count; ++i)
        remember_fresh_locked(cache, walk.files[i], workspace_path, to_store[i], slots[i] ? slots[i] : no_session());
    }
    if (!(control && control->cancelled.load())) {
      cache.forget_unwalked(roots, walk);
      cache.persist();
    }
  }
  std::vector<LocalCodexSession> records;
  if (control && control->cancelled.load()) return records;
  // Newest first, files of the same time in walk order.
  std::vector<size_t> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (slots[i] && *slots[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return (*slots[a])->updated_at > (*slots[b])->updated_at; });
  records.reserve(order.size());
  for (size_t i : order) records.push_back(**slots[i]);
  return records;
}

namespace {

// The whole answers, and the answers of each limit cut from them (a client
// paging on asks for a larger limit each page).
platform::KeptAnswers<std::vector<LocalCodexSession>>& kept_scans() {
  static platform::KeptAnswers<std::vector<LocalCodexSession>> kept;
  return kept;
}
platform::KeptAnswers<std::vector<LocalCodexSession>>& kept_cuts() {
  static platform::KeptAnswers<std::vector<LocalCodexSession>> kept;
  return kept;
}

}  // namespace

SharedCodexSessions scan_codex_session_files_shared(const std::optional<std::string>& workspace_path,
                                                    const std::vector<fs::path>& roots, ScanControl* control,
                                                    uint64_t limit) {
  auto cut = [limit](const std::vector<LocalCodexSession>& records) {
    // Kept for as long as the answer is: without room for the sessions cut.
    return std::vector<LocalCodexSession>(records.begin(),
                                          records.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(limit, records.size())));
  };
  if (control && !control->use_cache)
    return std::make_shared<const std::vector<LocalCodexSession>>(
        cut(scan_codex_session_files_blocking(workspace_path, roots, control)));
  std::string key = workspace_path ? "1" + *workspace_path : std::string("0");
  for (const auto& r : roots) key += "\n" + r.native();
  auto keepable = [control](const std::vector<LocalCodexSession>&) { return !control || !control->cancelled.load(); };
  auto whole = [&] {
    return kept_scans().get(key, [&] { return scan_codex_session_files_blocking(workspace_path, roots, control); },
                            keepable);
  };
  // The whole answer is handed out as it is, not copied.
  if (limit == UINT64_MAX) return whole();
  return kept_cuts().get_variant(key, std::to_string(limit), [&] { return cut(*whole()); }, keepable);
}

void clear_session_scan_cache() {
  kept_cuts().clear();
  kept_scans().clear();
  SessionScanCache::instance().clear();
}

void use_rollout_summary_folder(std::optional<fs::path> folder) {
  SessionScanCache::instance().use_folder(std::move(folder));
}

uint64_t codex_rollouts_read() { return SessionScanCache::instance().reads.load(); }

}  // namespace velto::local_codex
