#include "claude_history/session_summary.hpp"

#include "platform/watched_folders.hpp"

#include "claude_history/claude_home.hpp"
#include "claude_history/entry_class.hpp"
#include "claude_history/json_view.hpp"
#include "claude_history/large_images.hpp"
#include "claude_history/line_reader.hpp"
#include "claude_history/source_listing.hpp"
#include "common/evict_one.hpp"
#include "common/siphash.hpp"
#include "common/text.hpp"
#include "platform/change_tick.hpp"
#include "platform/regular_file.hpp"
#include "platform/watched_folders.hpp"
#include "storage/file_store.hpp"
#include "storage/summary_record.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <array>
#include <charconv>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <unordered_map>
#include <cstdio>
#include <map>
#include <random>
#include <shared_mutex>

namespace velto::claude_history {

namespace fs = std::filesystem;

namespace {

struct SummaryAccumulator {
  std::optional<std::string> cwd;
  std::optional<std::string> first_message;
  std::optional<int64_t> created_at, updated_at;
  uint64_t message_count = 0;
  uint64_t malformed_lines = 0;
  uint64_t read_failure = 0;
};

std::string summary_hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}


void summary_read_line(simdjson::dom::parser& parser, std::string_view raw, SummaryAccumulator& acc) {
  std::string_view line = trim_white_space(raw);
  if (line.empty()) return;
  std::optional<std::string> shortened = omit_large_inline_images(line);
  simdjson::dom::element entry;
  auto parsed = shortened ? parser.parse(*shortened) : parser.parse(line.data(), line.size(), false);
  if (parsed.get(entry)) {
    ++acc.malformed_lines;
    return;
  }
  HistoryEntryClass cls = classify_history_entry(entry);
  if (cls.hidden()) return;
  if (!acc.cwd) acc.cwd = transcript_cwd(entry);
  SjView e(entry);
  if (auto ts = e.str_field("timestamp")) {
    if (auto ms = parse_rfc3339_ms(*ts)) {
      if (!acc.created_at) acc.created_at = ms;
      acc.updated_at = ms;
    }
  }
  auto message = e.get("message");
  std::optional<std::string_view> role = message ? message->str_field("role") : std::nullopt;
  bool is_meta = false;
  if (auto m = e.get("isMeta"))
    is_meta = m->is_true();
  else if (message)
    if (auto mm = message->get("isMeta")) is_meta = mm->is_true();
  if (!cls.ordinary() || is_meta || !role) return;
  if (*role == "user" || *role == "assistant") ++acc.message_count;
  if (!acc.first_message && *role == "user") {
    if (auto content = message->get("content")) {
      if (auto text = first_content_text(content->raw())) acc.first_message = truncate_with_ellipsis(*text, 45);
    }
  }
}

// The label of the first scope entry that holds `cwd`, or none.
std::optional<std::string_view> summary_scope_reason(const std::string& cwd, const AttributionScope& scope) {
  for (const auto& entry : scope)
    if (path_is_same_or_under(cwd, lossy_path_text(entry.path))) return std::string_view(entry.label);
  return std::nullopt;
}

// What a transcript says, whatever the scope it is listed for: what was
// gathered from its lines and the opened file's size and time.
struct TranscriptReading {
  SummaryAccumulator acc;
  OpenFileFacts facts;
};

// Reads the opened transcript. With `stop_outside_scope` (only without the
// fallback), reading ends as soon as the first working folder is known to lie
// outside the scope: the reading then serves that scope alone.
TranscriptReading summary_read(TranscriptLineReader& reader, const AttributionScope& scope, bool fallback,
                               bool stop_outside_scope = false) {
  TranscriptReading reading;
  SummaryAccumulator& acc = reading.acc;
  reading.facts = open_file_facts(reader.fd());
  {
    simdjson::dom::parser parser;
    std::string_view line;
    bool cwd_checked = !stop_outside_scope || fallback;
    for (;;) {
      auto next = reader.next(line);
      if (next == TranscriptLineReader::Next::End) break;
      if (next == TranscriptLineReader::Next::Error || !simdjson::validate_utf8(line.data(), line.size())) {
        acc.read_failure = 1;
        break;
      }
      summary_read_line(parser, line, acc);
      if (!cwd_checked && acc.cwd) {
        cwd_checked = true;
        if (!summary_scope_reason(*acc.cwd, scope)) break;
      }
    }
  }
  return reading;
}

// The result of a reading for one scope and fallback.
ClaudeSessionFileScanResult summary_finish(const fs::path& path, const TranscriptReading& reading,
                                           const AttributionScope& scope, bool fallback) {
  const SummaryAccumulator& acc = reading.acc;
  const OpenFileFacts& facts = reading.facts;
  ClaudeSessionFileScanResult r;
  std::optional<std::string> session_id;
  std::string stem = path.stem().native();
  if (!stem.empty() && is_valid_utf8(stem)) session_id = stem;
  using C = ClaudeSessionScanDiagnosticCode;
  if (acc.malformed_lines > 0) r.diagnostics.push_back(new_claude_scan_diagnostic(C::MalformedTranscript, path, session_id, acc.cwd));
  if (acc.read_failure > 0) r.diagnostics.push_back(new_claude_scan_diagnostic(C::UnreadableFile, path, session_id, acc.cwd));
  if (acc.message_count == 0) {
    C code = acc.read_failure > 0 ? C::UnreadableFile : acc.malformed_lines > 0 ? C::MalformedTranscript : C::EmptyTranscript;
    r.diagnostics.push_back(new_claude_scan_diagnostic(code, path, session_id, acc.cwd));
    return r;
  }
  if (!session_id) {
    r.diagnostics.push_back(new_claude_scan_diagnostic(C::MissingSessionId, path, std::nullopt, acc.cwd));
    return r;
  }
  // A transcript without any time takes the file's modification time, so that
  // its place in a listing stays put from one listing to the next.
  const int64_t stable_time = facts.mtime_ms ? *facts.mtime_ms
                                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count();
  std::string reason;
  if (acc.cwd) {
    if (auto label = summary_scope_reason(*acc.cwd, scope)) reason = std::string(*label);
    if (reason.empty()) {
      if (!fallback) {
        r.diagnostics.push_back(new_claude_scan_diagnostic(C::CwdOutsideAttributionScope, path, session_id, acc.cwd));
        return r;
      }
      reason = std::string(kReasonProjectDirectory);
    }
  } else {
    if (!fallback) {
      r.diagnostics.push_back(new_claude_scan_diagnostic(C::MissingCwdWithoutFallback, path, session_id, std::nullopt));
      return r;
    }
    reason = std::string(kReasonProjectDirectory);
  }
  ClaudeSessionSourceFact f;
  f.canonical_session_id = *session_id;
  f.display_session_id = *session_id;
  f.physical_path = lossy_path_text(path);
  if (path.has_parent_path()) f.claude_project_dir = lossy_path_text(path.parent_path());
  f.cwd = acc.cwd;
  f.first_real_user_message = acc.first_message;
  f.updated_at = acc.updated_at.value_or(stable_time);
  f.created_at = acc.created_at.value_or(stable_time);
  f.message_count = acc.message_count;
  f.file_size_bytes = facts.size;
  f.file_mtime_ms = facts.mtime_ms;
  f.source_health = (acc.malformed_lines > 0 || acc.read_failure > 0) ? "partial" : "complete";
  f.attribution_status = "strict-match";
  f.attribution_reason = reason;
  r.fact = std::move(f);
  return r;
}

std::optional<std::string> summary_stem_id(const fs::path& path) {
  std::string stem = path.stem().native();
  if (!stem.empty() && is_valid_utf8(stem)) return stem;
  return std::nullopt;
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}


std::optional<std::string> transcript_cwd(const simdjson::dom::element& entry_el) {
  SjView entry(entry_el);
  auto take = [](std::optional<SjView> v, std::string_view key) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    auto s = v->str_field(key);
    if (!s) return std::nullopt;
    std::string_view t = trim_white_space(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  for (std::string_view k : {"cwd", "currentWorkingDirectory", "workspacePath", "workspace_path"})
    if (auto r = take(entry, k)) return r;
  if (auto payload = entry.get("payload")) {
    if (auto r = take(payload, "cwd")) return r;
    if (auto r = take(payload, "currentWorkingDirectory")) return r;
    if (auto r = take(payload->get("sessionMeta"), "cwd")) return r;
    if (auto r = take(payload->get("session_meta"), "cwd")) return r;
  }
  return take(entry.get("message"), "cwd");
}

ClaudeSessionScanDiagnostic new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode code, const fs::path& path,
                                                       std::optional<std::string> session_id,
                                                       std::optional<std::string> cwd) {
  ClaudeSessionScanDiagnostic d;
  d.code = code;
  d.reason = std::string(scan_diagnostic_code_text(code));
  d.physical_path = lossy_path_text(path);
  d.session_id = std::move(session_id);
  d.cwd = std::move(cwd);
  return d;
}

std::optional<ClaudeSessionSummary> claude_session_title(const ClaudeSessionFileScanResult& result) {
  if (!result.fact) return std::nullopt;
  const auto& f = *result.fact;
  ClaudeSessionSummary s;
  s.session_id = f.canonical_session_id;
  if (f.first_real_user_message) {
    s.first_message = *f.first_real_user_message;
  } else {
    // The first eight bytes, cut back to a character boundary.
    size_t cut = std::min<size_t>(8, f.canonical_session_id.size());
    while (cut > 0 && cut < f.canonical_session_id.size() &&
           (static_cast<unsigned char>(f.canonical_session_id[cut]) & 0xC0) == 0x80)
      --cut;
    s.first_message = "Session " + f.canonical_session_id.substr(0, cut);
  }
  s.updated_at = f.updated_at;
  s.created_at = f.created_at;
  s.message_count = f.message_count;
  s.file_size_bytes = f.file_size_bytes;
  s.cwd = f.cwd;
  s.attribution_status = f.attribution_status;
  s.attribution_reason = f.attribution_reason;
  s.parent_session_id = f.parent_session_id;
  s.subagent_type = f.subagent_type;
  return s;
}

std::optional<ClaudeSessionSummary> summarize_claude_session_file_scan(const fs::path& path,
                                                                       const AttributionScope& scope, bool fallback,
                                                                       std::optional<FileState>* unchanged) {
  if (unchanged) unchanged->reset();
  TranscriptLineReader reader;
  if (!reader.open(path)) return std::nullopt;
  // Without the fallback the reading likely ends at the first lines.
  if (!fallback) reader.read_little_first();
  auto opened = unchanged ? open_file_state(reader.fd()) : std::nullopt;
  // Remembered only by a state taken once the clock has left the tick of
  // the file's last change (a later change then shows in it).
  if (opened && !platform::change_tick_past(opened->ctime_ns)) {
    if (platform::wait_change_tick_past(opened->ctime_ns)) opened = open_file_state(reader.fd());
    if (opened && !platform::change_tick_past(opened->ctime_ns)) opened.reset();
  }
  auto summary =
      claude_session_title(summary_finish(path, summary_read(reader, scope, fallback, true), scope, fallback));
  if (opened && open_file_state(reader.fd()) == opened) *unchanged = opened;
  return summary;
}

fs::path source_fact_cache_entry_path(const fs::path& cache_dir, std::string_view cache_namespace,
                                      const fs::path& transcript, bool fallback) {
  std::string key(cache_namespace);
  key.push_back('\0');
  key += lossy_path_text(transcript);
  key.push_back('\0');
  key += "fallback";
  key.push_back('\0');
  key += fallback ? "true" : "false";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return cache_dir / (summary_hex(digest, sizeof digest) + ".json");
}

namespace {
// A SHA-256 digest in lower-case hex followed by `suffix`.
bool is_digest_name(std::string_view name, std::string_view suffix) {
  constexpr size_t kDigits = SHA256_DIGEST_LENGTH * 2;
  if (name.size() != kDigits + suffix.size() || !name.ends_with(suffix)) return false;
  for (size_t i = 0; i < kDigits; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}
}  // namespace

bool is_source_fact_entry_name(std::string_view name) { return is_digest_name(name, ".json"); }

namespace {
constexpr std::string_view kOutsideMarkSuffix = ".outside";
constexpr std::string_view kOutsideMarkHeader = "velto-claude-outside-mark 1\n";
constexpr std::string_view kOutsideRowsName = "claude-outside.rows";
constexpr std::string_view kOutsideRowsHeader = "velto-claude-outside-rows 1\n";
}  // namespace

bool is_outside_record_name(std::string_view name) { return is_digest_name(name, kOutsideMarkSuffix); }

bool is_outside_rows_name(std::string_view name) { return name == kOutsideRowsName; }

size_t remove_leftover_source_fact_temporaries(const fs::path& cache_dir) {
  return storage::remove_leftover_rewrite_temporaries(cache_dir, [](std::string_view name) {
    return is_source_fact_entry_name(name) || is_outside_record_name(name) || is_outside_rows_name(name);
  });
}

namespace {

// An entry file written or rewritten within one tick of the file-system clock
// could be rewritten again (same size, same time, same inode) without its
// signature showing it: until its time is clearly past, its bytes are compared
// with the remembered ones (a read, but no parse and no transcript read).
constexpr int64_t kSettledAfterNs = 100'000'000;

bool summary_settled(const FileState& sig) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const __int128 age = static_cast<__int128>(now.tv_sec) * 1000000000 + now.tv_nsec - sig.mtime_ns;
  return age > kSettledAfterNs;
}

// The entry records the transcript's size and time but not its inode or
// change time: a transcript replaced, or given back its old time, after the
// entry was written has a later change time than the entry. A change in the
// same clock tick as the entry's write cannot be told from one before it, so
// it counts as a change. (Entries are written only from a transcript read
// after the tick of its last change had passed, and an entry whose transcript
// changed before it was written is removed again, so a change after the
// read shows here.)
bool summary_entry_postdates(const std::optional<FileState>& entry, const FileState& transcript) {
  return entry && transcript.ctime_ns < entry->mtime_ns;
}

// One object for each distinct summary of a transcript: every workspace
// whose scan finds a transcript outside its scope gets the same diagnostic,
// and the scans, their kept answers and the remembered cache entries all hold
// that one object. Summaries no longer held are forgotten as the table grows.
class SharedScanResults {
 public:
  static SharedScanResults& instance() {
    static SharedScanResults s;
    return s;
  }
  SharedClaudeFileScan share(SharedClaudeFileScan r) {
    const std::string* path = r->fact                   ? &r->fact->physical_path
                              : !r->diagnostics.empty() ? &r->diagnostics.front().physical_path
                                                        : nullptr;
    if (!path) return r;
    std::lock_guard held(mu_);
    auto [from, to] = by_path_.equal_range(*path);
    for (auto it = from; it != to; ++it)
      if (auto same = it->second.lock(); same && *same == *r) return same;
    if (by_path_.size() >= next_sweep_) {
      std::erase_if(by_path_, [](const auto& e) { return e.second.expired(); });
      next_sweep_ = std::max<size_t>(kFirstSweep, by_path_.size() * 2);
    }
    by_path_.emplace(*path, r);
    return r;
  }

 private:
  static constexpr size_t kFirstSweep = 4096;
  std::mutex mu_;
  std::unordered_multimap<std::string, std::weak_ptr<const ClaudeSessionFileScanResult>> by_path_;
  size_t next_sweep_ = kFirstSweep;
};

// What each transcript said when it was last read, by its path, while the
// file keeps the state it had then (size, times, inode and device): every
// scope's listing finishes its own result from it, so a transcript is read
// once per change of its file, whatever the number of workspaces that list it.
// Only a reading of a file that did not change while it was read, taken once
// the clock had left the tick of its last change, is remembered.
class RememberedReadings {
 public:
  static RememberedReadings& instance() {
    static RememberedReadings r;
    return r;
  }
  std::shared_ptr<const TranscriptReading> find(const std::string& path, const FileState& state) {
    std::lock_guard held(mu_);
    auto it = slots_.find(path);
    if (it == slots_.end() || !(it->second.state == state)) return nullptr;
    return it->second.reading;
  }
  void store(const std::string& path, const FileState& state, std::shared_ptr<const TranscriptReading> reading) {
    std::lock_guard held(mu_);
    if (slots_.size() >= kMaxSlots && !slots_.contains(path)) evict_one(slots_, evictions_);  // bounded
    slots_.insert_or_assign(path, Slot{state, std::move(reading)});
  }
  void clear() {
    std::lock_guard held(mu_);
    slots_.clear();
  }
  std::atomic<uint64_t> reads{0};

 private:
  static constexpr size_t kMaxSlots = 200000;
  struct Slot {
    FileState state;
    std::shared_ptr<const TranscriptReading> reading;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  uint64_t evictions_ = 0;
};

// The transcript's reading: the remembered one while the file keeps `state`,
// else a fresh one (remembered when it may be). None when it cannot be opened.
std::shared_ptr<const TranscriptReading> transcript_reading(const fs::path& path,
                                                            const std::optional<FileState>& state,
                                                            const AttributionScope& scope, bool fallback) {
  auto& memory = RememberedReadings::instance();
  // A state with a settled change tick is one a later change shows in.
  const bool rememberable = state && platform::change_tick_past(state->ctime_ns);
  if (rememberable)
    if (auto known = memory.find(path.native(), *state)) return known;
  TranscriptLineReader reader;
  if (!reader.open(path)) return nullptr;
  ++memory.reads;
  const auto opened = open_file_state(reader.fd());
  auto reading = std::make_shared<const TranscriptReading>(summary_read(reader, scope, fallback));
  if (rememberable && opened == state && open_file_state(reader.fd()) == state)
    memory.store(path.native(), *state, reading);
  return reading;
}

// The transcript's summary for the scope, from its reading (an unreadable
// file gives its diagnostic).
ClaudeSessionFileScanResult summary_from_reading(const fs::path& path, const std::optional<FileState>& state,
                                                 const AttributionScope& scope, bool fallback) {
  if (auto reading = transcript_reading(path, state, scope, fallback))
    return summary_finish(path, *reading, scope, fallback);
  ClaudeSessionFileScanResult result;
  result.diagnostics.push_back(new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode::UnreadableFile, path,
                                                          summary_stem_id(path), std::nullopt));
  return result;
}

// Whether what is read now of a transcript in `state` may be remembered under
// that state: a change in the current clock tick could be followed by one its
// state does not show, so it is read once the tick has passed, and only while
// the file still has that state.
bool reading_settles(const fs::path& path, const FileState& state) {
  if (platform::change_tick_past(state.ctime_ns)) return true;
  return platform::wait_change_tick_past(state.ctime_ns) && path_file_state(path) == state;
}

}  // namespace

uint64_t claude_transcripts_read() { return RememberedReadings::instance().reads.load(); }

namespace {
std::atomic<uint64_t> g_entries_looked_up{0};
}  // namespace

uint64_t claude_source_entries_looked_up() { return g_entries_looked_up.load(); }

namespace {

// What this process last learned from each cache entry file: the entry's
// content stands as long as the entry file is the same file (size, time and
// inode) and the transcript it describes has not changed either. An answer
// from here is the answer the entry file would give, so it counts as a hit,
// without the entry or the transcript being opened.
struct KnownEntry {
  FileState entry;
  FileState transcript;
  std::shared_ptr<const ClaudeSessionFileScanResult> result;
  // The SHA-256 of the entry file's bytes, not the bytes: one is kept for
  // every transcript of every workspace's scope.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  bool settled = false;
};

// An entry file ends with a check of the rest of its text, one more member
// of its object (`,"entryCheck":"<16 hex digits>"}`): a byte damaged on the
// disk makes the entry a failure, read again from its transcript, never a
// summary trusted as it reads.
constexpr std::string_view kEntryCheckMember = ",\"entryCheck\":\"";
constexpr size_t kEntryCheckTail = kEntryCheckMember.size() + 16 + 2;  // member, digits, `"}`

std::string with_entry_check(std::string text) {
  if (text.empty() || text.back() != '}') return text;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(text)));
  text.pop_back();
  text += kEntryCheckMember;
  text += hex;
  text += "\"}";
  return text;
}

enum class EntryCheck { Absent, Good, Bad };

EntryCheck entry_check(std::string_view bytes) {
  if (bytes.size() <= kEntryCheckTail || !bytes.ends_with("\"}") ||
      bytes.substr(bytes.size() - kEntryCheckTail, kEntryCheckMember.size()) != kEntryCheckMember)
    return bytes.find("\"entryCheck\"") == std::string_view::npos ? EntryCheck::Absent : EntryCheck::Bad;
  const std::string_view digits = bytes.substr(bytes.size() - 18, 16);
  unsigned long long check = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), check, 16).ptr != digits.data() + digits.size())
    return EntryCheck::Bad;
  std::string body(bytes.substr(0, bytes.size() - kEntryCheckTail));
  body += '}';
  return siphash13_zero_key(body) == check ? EntryCheck::Good : EntryCheck::Bad;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> entry_digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

class KnownEntries {
 public:
  static KnownEntries& instance() {
    static KnownEntries k;
    return k;
  }
  std::shared_ptr<const ClaudeSessionFileScanResult> find(const std::string& entry_path, const FileState& entry,
                                                          const FileState& transcript) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    {
      std::lock_guard held(mu_);
      auto it = slots_.find(slot_key(entry_path));
      if (it == slots_.end() || !(it->second.entry == entry) || !(it->second.transcript == transcript)) return nullptr;
      if (it->second.settled) return it->second.result;
      digest = it->second.digest;
    }
    auto read = platform::read_regular_file(entry_path, size_t(4) << 20, platform::LinkPolicy::Follow);
    if (!read.ok() || entry_digest(read.bytes) != digest) return nullptr;
    std::lock_guard held(mu_);
    auto it = slots_.find(slot_key(entry_path));
    if (it == slots_.end() || !(it->second.entry == entry) || !(it->second.transcript == transcript)) return nullptr;
    if (summary_settled(entry)) {
      // Settled: the entry's bytes are never compared again.
      it->second.settled = true;
    }
    return it->second.result;
  }
  void store(const std::string& entry_path, KnownEntry known) {
    const SlotKey key = slot_key(entry_path);
    std::lock_guard held(mu_);
    if (slots_.size() >= kMaxSlots && !slots_.contains(key)) evict_one(slots_, evictions_);  // bounded
    slots_.insert_or_assign(key, std::move(known));
  }
  void forget(const std::string& entry_path) {
    const SlotKey key = slot_key(entry_path);
    std::lock_guard held(mu_);
    slots_.erase(key);
  }
  void clear() {
    std::lock_guard held(mu_);
    slots_.clear();
  }

 private:
  // The scans take an unchanged transcript's answer from their previous run;
  // this serves the others (a scan's first run, a changed entry), and past
  // the bound one entry makes room for the next.
  static constexpr size_t kMaxSlots = 100000;
  std::mutex mu_;
  // An entry is known by the SHA-256 of its path: one is kept for every
  // transcript of every workspace's scope, and the digest takes no allocation.
  using SlotKey = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  struct SlotKeyHash {
    size_t operator()(const SlotKey& k) const noexcept {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  static SlotKey slot_key(std::string_view entry_path) { return entry_digest(entry_path); }
  std::unordered_map<SlotKey, KnownEntry, SlotKeyHash> slots_;
  uint64_t evictions_ = 0;
};

// Writes one cache entry whole (a reader never sees a torn entry) and
// remembers what it says, for a transcript that did not change while it was
// read. Whether it was written.
bool write_source_fact_entry(const fs::path& cache_file, std::string text, const fs::path& transcript,
                             const FileState& transcript_state,
                             std::shared_ptr<const ClaudeSessionFileScanResult> result, int dir_fd = -1,
                             std::optional<FileState>* remembered = nullptr) {
  auto& known = KnownEntries::instance();
  // Two listings may rebuild the same entry at once: each writes its own
  // temporary file and renames it over the entry, so a reader never sees a
  // torn entry and the last rename stands (both describe the same
  // transcript). An entry is rebuilt from its transcript whenever it is
  // missing, so it is not flushed to disk.
  storage::AtomicWriteOptions options;
  options.durable = false;
  std::optional<FileState> written;
  bool ok = false;
  if (dir_fd >= 0) {
    // The cache folder is open already: the entry is written and looked at by
    // name in it. A new entry is written in place: a reader that meets it half
    // written cannot decode it (no prefix of a JSON object is one), counts a
    // failure and rebuilds it. One that is there already is replaced whole.
    const std::string name = cache_file.filename().native();
    auto created = storage::create_checked_file_at(dir_fd, name, text, 0600);
    ok = created.ok() || (created.error() == "exists" && storage::write_file_atomic_at(dir_fd, name, text, options).ok());
    if (!ok && storage::clear_folder_in_place_of_record(cache_file))
      ok = storage::create_checked_file_at(dir_fd, name, text, 0600).ok();
    struct stat st {};
    if (ok && ::fstatat(dir_fd, name.c_str(), &st, 0) == 0) written = stat_file_state(st);
  } else {
    ok = cache_file.has_parent_path() && storage::write_file_atomic(cache_file, text, options).ok();
    if (!ok && storage::clear_folder_in_place_of_record(cache_file))
      ok = storage::write_file_atomic(cache_file, text, options).ok();
    if (ok) written = path_file_state(cache_file);
  }
  const auto after = path_file_state(transcript);
  if (written && after && *after == transcript_state) {
    if (remembered) *remembered = written;
    known.store(cache_file.native(), KnownEntry{*written, transcript_state, std::move(result), entry_digest(text), false});
  } else {
    known.forget(cache_file.native());
    // The transcript changed after it was read: the entry could match its
    // size and time and still describe what was there before.
    if (ok) {
      if (dir_fd >= 0)
        ::unlinkat(dir_fd, cache_file.filename().c_str(), 0);
      else
        ::unlink(cache_file.c_str());
    }
  }
  return ok;
}

}  // namespace

namespace {

// A row's key: 64 bits of the transcript's path. A row whose key another path
// shares answers only when the transcript's size and times are the ones it was
// written for, and its answer is then made afresh for the path asked about.
uint64_t outside_row_key(std::string_view physical) { return siphash13_zero_key(physical); }

// The record's numbers: seven bits a byte, the last byte's high bit clear.
void put_outside_number(std::string& out, uint64_t n) {
  for (; n >= 0x80; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
}

std::optional<uint64_t> take_outside_number(std::string_view& in) {
  uint64_t n = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
  }
  return std::nullopt;
}

std::optional<std::string_view> take_outside_bytes(std::string_view& in, size_t n) {
  if (in.size() < n) return std::nullopt;
  const std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

void put_outside_word(std::string& out, uint64_t n) {
  for (int k = 0; k < 8; ++k) out += static_cast<char>(n >> (8 * k));
}

std::optional<uint64_t> take_outside_word(std::string_view& in) {
  auto bytes = take_outside_bytes(in, 8);
  if (!bytes) return std::nullopt;
  uint64_t n = 0;
  for (int k = 0; k < 8; ++k) n |= static_cast<uint64_t>(static_cast<unsigned char>((*bytes)[k])) << (8 * k);
  return n;
}

// A signed number as an unsigned one near zero when it is.
uint64_t outside_zigzag(int64_t n) { return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63); }
int64_t outside_unzigzag(uint64_t n) { return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1); }

// A result without a fact as a row: its diagnostics by their codes (each its
// code's number, "s" when it names the session, which is the file's stem,
// and "c" when it names the working folder; comma-separated) and the one
// working folder they name. The rest of a diagnostic follows from the
// transcript's path. None when the result cannot be a row.
struct OutsideRowText {
  std::string codes;
  std::optional<std::string> cwd;
};

std::optional<OutsideRowText> outside_row_text(const ClaudeSessionFileScanResult& result) {
  if (result.fact || result.diagnostics.empty()) return std::nullopt;
  OutsideRowText out;
  for (const auto& d : result.diagnostics) {
    if (!out.codes.empty()) out.codes += ',';
    out.codes += static_cast<char>('0' + static_cast<int>(d.code));
    if (d.session_id) out.codes += 's';
    if (d.cwd) {
      out.codes += 'c';
      if (out.cwd && *out.cwd != *d.cwd) return std::nullopt;
      out.cwd = d.cwd;
    }
  }
  return out;
}

std::optional<ClaudeSessionFileScanResult> outside_row_result(std::string_view codes, const std::string* cwd,
                                                              const fs::path& path) {
  if (codes.empty()) return std::nullopt;
  const std::optional<std::string> stem = summary_stem_id(path);
  ClaudeSessionFileScanResult r;
  while (!codes.empty()) {
    const size_t end = std::min(codes.find(','), codes.size());
    const std::string_view one = codes.substr(0, end);
    codes.remove_prefix(std::min(end + 1, codes.size()));
    if (one.empty() || one[0] < '0' || one[0] > '5') return std::nullopt;
    const bool sid = one.find('s') != std::string_view::npos, has_cwd = one.find('c') != std::string_view::npos;
    if ((sid && !stem) || (has_cwd && !cwd)) return std::nullopt;
    r.diagnostics.push_back(new_claude_scan_diagnostic(static_cast<ClaudeSessionScanDiagnosticCode>(one[0] - '0'),
                                                       path, sid ? stem : std::nullopt,
                                                       has_cwd ? std::optional<std::string>(*cwd) : std::nullopt));
  }
  return r;
}

// The working folder by which a scope holding it would list the transcript:
// the one its last diagnostic finds outside the scope (every other
// diagnostic is the same whatever the scope).
const std::string* outside_listed_by(const ClaudeSessionFileScanResult& r) {
  if (r.diagnostics.empty() || r.diagnostics.back().code != ClaudeSessionScanDiagnosticCode::CwdOutsideAttributionScope)
    return nullptr;
  return r.diagnostics.back().cwd ? &*r.diagnostics.back().cwd : nullptr;
}

uint64_t new_outside_record_id() {
  std::random_device random;
  return (static_cast<uint64_t>(random()) << 32) ^ random();
}

}  // namespace

struct OutsideRows::Rows {
  struct Row {
    int64_t ctime_ns = 0;
    uint64_t size = 0;
    int64_t mtime_ms = 0;
    uint32_t cwd = 0;  // its place in `cwds` plus one (0: none)
    std::string codes;
    uint64_t born = 0, since = 0;
    SharedClaudeFileScan result;  // made on first use
    bool matches(const FileState& s) const {
      return size == s.size && mtime_ms == s.mtime_ns / 1000000 && ctime_ns == s.ctime_ns;
    }
  };
  struct Put {
    uint64_t key = 0;
    fs::path transcript;
    FileState state;
  };
  mutable std::shared_mutex mu;
  std::unordered_map<uint64_t, Row> rows;
  // Each working folder once, as most transcripts share theirs with others.
  std::unordered_map<std::string, uint32_t> cwd_at;
  std::vector<const std::string*> cwds;
  std::vector<Put> puts;  // rows put since the last write
  uint64_t id = 0, generation = 0;
  std::atomic<uint64_t> epoch{0};
  bool dirty = false, unreadable = false;
  // One write or reload at a time; `state` is the file as last read or written.
  std::mutex file_mu;
  std::optional<FileState> state;

  uint32_t intern_cwd(const std::string* cwd) {
    if (!cwd) return 0;
    auto [it, added] = cwd_at.try_emplace(*cwd, uint32_t(cwds.size()));
    if (added) cwds.push_back(&it->first);
    return it->second + 1;
  }
  const std::string* cwd_of(const Row& row) const { return row.cwd ? cwds[row.cwd - 1] : nullptr; }

  // Under `file_mu` and `mu` held whole.
  void load(const fs::path& path) {
    rows.clear();
    cwd_at.clear();
    cwds.clear();
    puts.clear();
    dirty = false;
    unreadable = false;
    generation = 0;
    id = new_outside_record_id();
    state = path_file_state(path, false);
    auto read = platform::read_regular_file(path, size_t(1) << 30, platform::LinkPolicy::NoFollow);
    if (read.status == platform::FileReadStatus::Missing) return;
    if (!read.ok() || !parse(read.bytes)) {
      rows.clear();
      cwd_at.clear();
      cwds.clear();
      generation = 0;
      id = new_outside_record_id();
      unreadable = true;
    }
  }

  // The header, the record's id and latest generation, the working folders
  // the rows name, then the rows: the path's key, the change time, the size,
  // the modification time (in milliseconds before the change time's), the
  // working folder (0: none, else its place plus one), the diagnostics'
  // codes, and the generations the row was first put and last changed at.
  bool parse(std::string_view in) {
    if (!in.starts_with(kOutsideRowsHeader)) return false;
    in.remove_prefix(kOutsideRowsHeader.size());
    auto record = take_outside_word(in);
    auto latest = record ? take_outside_number(in) : std::nullopt;
    auto count = latest ? take_outside_number(in) : std::nullopt;
    if (!count) return false;
    id = *record;
    generation = *latest;
    std::vector<uint32_t> place;
    for (uint64_t k = 0; k < *count; ++k) {
      auto n = take_outside_number(in);
      auto cwd = n ? take_outside_bytes(in, *n) : std::nullopt;
      if (!cwd) return false;
      const std::string text(*cwd);
      place.push_back(intern_cwd(&text));
    }
    while (!in.empty()) {
      auto key = take_outside_word(in);
      auto ctime = key ? take_outside_word(in) : std::nullopt;
      auto size = ctime ? take_outside_number(in) : std::nullopt;
      auto before = size ? take_outside_number(in) : std::nullopt;
      auto cwd = before ? take_outside_number(in) : std::nullopt;
      auto n = cwd ? take_outside_number(in) : std::nullopt;
      auto codes = n ? take_outside_bytes(in, *n) : std::nullopt;
      auto born = codes ? take_outside_number(in) : std::nullopt;
      auto since = born ? take_outside_number(in) : std::nullopt;
      if (!since || *cwd > place.size() || *born > *since || *since > generation || codes->empty()) return false;
      Row row;
      row.ctime_ns = static_cast<int64_t>(*ctime);
      if (__builtin_sub_overflow(row.ctime_ns / 1'000'000, outside_unzigzag(*before), &row.mtime_ms)) return false;
      row.size = *size;
      row.cwd = *cwd ? place[*cwd - 1] : 0;
      row.codes = std::string(*codes);
      row.born = *born;
      row.since = *since;
      rows.insert_or_assign(*key, std::move(row));
    }
    return true;
  }

  // Under `mu`.
  std::string text() const {
    std::string body;
    std::vector<uint32_t> place(cwds.size(), 0);
    std::vector<const std::string*> used;
    for (const auto& [key, row] : rows) {
      int64_t before = 0;
      if (__builtin_sub_overflow(row.ctime_ns / 1'000'000, row.mtime_ms, &before)) continue;  // a time no file has
      put_outside_word(body, key);
      put_outside_word(body, static_cast<uint64_t>(row.ctime_ns));
      put_outside_number(body, row.size);
      put_outside_number(body, outside_zigzag(before));
      if (row.cwd && !place[row.cwd - 1]) {
        used.push_back(cwds[row.cwd - 1]);
        place[row.cwd - 1] = uint32_t(used.size());
      }
      put_outside_number(body, row.cwd ? place[row.cwd - 1] : 0);
      put_outside_number(body, row.codes.size());
      body += row.codes;
      put_outside_number(body, row.born);
      put_outside_number(body, row.since);
    }
    std::string out(kOutsideRowsHeader);
    put_outside_word(out, id);
    put_outside_number(out, generation);
    put_outside_number(out, used.size());
    for (const auto* cwd : used) {
      put_outside_number(out, cwd->size());
      out += *cwd;
    }
    out += body;
    return out;
  }
};

namespace {
std::mutex g_outside_rows_mu;
std::map<std::string, std::shared_ptr<OutsideRows>> g_outside_rows;
// Few cache folders are in use at once (one per data folder).
constexpr size_t kMaxOutsideRowFolders = 16;
}  // namespace

std::shared_ptr<OutsideRows> OutsideRows::of(const fs::path& cache_dir) {
  std::lock_guard held(g_outside_rows_mu);
  auto it = g_outside_rows.find(cache_dir.native());
  if (it != g_outside_rows.end()) return it->second;
  if (g_outside_rows.size() >= kMaxOutsideRowFolders) g_outside_rows.erase(g_outside_rows.begin());
  auto rows = std::make_shared<OutsideRows>(cache_dir);
  g_outside_rows.emplace(cache_dir.native(), rows);
  return rows;
}

OutsideRows::OutsideRows(const fs::path& cache_dir)
    : path_(cache_dir / std::string(kOutsideRowsName)), name_(kOutsideRowsName), rows_(std::make_unique<Rows>()) {
  std::lock_guard file(rows_->file_mu);
  std::unique_lock held(rows_->mu);
  rows_->load(path_);
}

OutsideRows::~OutsideRows() = default;

uint64_t OutsideRows::refresh() {
  std::lock_guard file(rows_->file_mu);
  if (path_file_state(path_, false) != rows_->state) {
    std::unique_lock held(rows_->mu);
    rows_->load(path_);
    ++rows_->epoch;
  }
  return rows_->epoch.load();
}

uint64_t OutsideRows::epoch() const { return rows_->epoch.load(); }

uint64_t OutsideRows::id() const {
  std::shared_lock held(rows_->mu);
  return rows_->id;
}

uint64_t OutsideRows::generation() const {
  std::shared_lock held(rows_->mu);
  return rows_->generation;
}

bool OutsideRows::lost_unreadable() const {
  std::shared_lock held(rows_->mu);
  return rows_->unreadable;
}

std::optional<OutsideRows::Decision> OutsideRows::decide(const fs::path& path, const std::string& physical,
                                                         const FileState& state) {
  const uint64_t key = outside_row_key(physical);
  auto answer = [&](const Rows::Row& row) {
    return Decision{row.result, outside_listed_by(*row.result), row.born, row.since, true};
  };
  auto made_for = [&](const Rows::Row& row) {
    return row.result && row.result->diagnostics.front().physical_path == physical;
  };
  uint64_t born_before = UINT64_MAX;
  {
    std::shared_lock held(rows_->mu);
    auto it = rows_->rows.find(key);
    if (it != rows_->rows.end() && it->second.matches(state) && made_for(it->second)) return answer(it->second);
  }
  {
    // A row read from the record: its answer is made once.
    std::unique_lock held(rows_->mu);
    auto it = rows_->rows.find(key);
    if (it != rows_->rows.end()) {
      Rows::Row& row = it->second;
      if (row.matches(state)) {
        if (made_for(row)) return answer(row);
        if (auto r = outside_row_result(row.codes, rows_->cwd_of(row), path)) {
          auto made = SharedScanResults::instance().share(
              std::make_shared<const ClaudeSessionFileScanResult>(std::move(*r)));
          if (row.result) {
            // Another path's row under the same key: answered, not kept.
            Rows::Row other = row;
            other.result = std::move(made);
            return answer(other);
          }
          row.result = std::move(made);
          return answer(row);
        }
      }
      born_before = row.born;
    }
  }
  // Decided from the transcript (read once per change of it, whatever the
  // number of scopes), and kept only when the clock has left the tick of its
  // last change (a later change then shows in its state).
  const bool storable = reading_settles(path, state);
  static const AttributionScope kNoScope;
  ClaudeSessionFileScanResult result = summary_from_reading(path, state, kNoScope, false);
  // Only a row that gives back exactly this result stands for it.
  auto text = outside_row_text(result);
  if (!text) return std::nullopt;
  if (auto back = outside_row_result(text->codes, text->cwd ? &*text->cwd : nullptr, path); !back || *back != result)
    return std::nullopt;
  auto shared =
      SharedScanResults::instance().share(std::make_shared<const ClaudeSessionFileScanResult>(std::move(result)));
  if (!storable) return Decision{shared, outside_listed_by(*shared), born_before, UINT64_MAX, false};
  std::unique_lock held(rows_->mu);
  auto [it, added] = rows_->rows.try_emplace(key);
  Rows::Row& row = it->second;
  if (!added && row.matches(state) && made_for(row)) return answer(row);  // put meanwhile
  row.ctime_ns = state.ctime_ns;
  row.size = state.size;
  row.mtime_ms = state.mtime_ns / 1000000;
  row.cwd = rows_->intern_cwd(text->cwd ? &*text->cwd : nullptr);
  row.codes = std::move(text->codes);
  row.since = ++rows_->generation;
  if (added) row.born = row.since;
  row.result = std::move(shared);
  rows_->puts.push_back(Rows::Put{key, path, state});
  rows_->dirty = true;
  return answer(row);
}

bool OutsideRows::write() {
  std::lock_guard file(rows_->file_mu);
  std::vector<Rows::Put> puts;
  {
    std::unique_lock held(rows_->mu);
    if (!rows_->dirty) return true;
    puts.swap(rows_->puts);
  }
  // A transcript that changed after it was read: its row could match its
  // size and time and still describe what was there before.
  std::vector<const Rows::Put*> changed;
  for (const auto& p : puts)
    if (path_file_state(p.transcript) != p.state) changed.push_back(&p);
  std::string text;
  {
    std::unique_lock held(rows_->mu);
    for (const auto* p : changed) {
      auto it = rows_->rows.find(p->key);
      if (it != rows_->rows.end() && it->second.matches(p->state)) rows_->rows.erase(it);
    }
    text = rows_->text();
    rows_->dirty = false;
  }
  bool ok = storage::write_file_atomic(path_, text).ok();
  if (!ok && storage::clear_folder_in_place_of_record(path_)) ok = storage::write_file_atomic(path_, text).ok();
  rows_->state = path_file_state(path_, false);
  if (!ok) {
    // Tried again by the next write, with the rows still to be checked.
    std::unique_lock held(rows_->mu);
    rows_->dirty = true;
    rows_->puts.insert(rows_->puts.end(), puts.begin(), puts.end());
  }
  return ok;
}

bool OutsideRows::stands(const std::string& physical, const FileState& state) const {
  std::shared_lock held(rows_->mu);
  auto it = rows_->rows.find(outside_row_key(physical));
  return it != rows_->rows.end() && it->second.matches(state);
}

namespace {
void forget_outside_rows() {
  std::lock_guard held(g_outside_rows_mu);
  g_outside_rows.clear();
}
}  // namespace

std::string outside_mark_name(std::string_view cache_namespace) {
  return std::string(cache_namespace) + std::string(kOutsideMarkSuffix);
}

OutsideMark read_outside_mark(const fs::path& cache_dir, std::string_view cache_namespace) {
  OutsideMark mark;
  const fs::path path = cache_dir / outside_mark_name(cache_namespace);
  mark.state = path_file_state(path, false);
  auto read = platform::read_regular_file(path, 4096, platform::LinkPolicy::NoFollow);
  if (read.status == platform::FileReadStatus::Missing) return mark;
  mark.status = OutsideMark::Status::Failed;
  std::string_view in = read.ok() ? std::string_view(read.bytes) : std::string_view();
  // A record of an earlier layout held the scope's rows itself: they are not
  // the shared ones.
  if (in.starts_with("velto-claude-outside-record ")) {
    mark.status = OutsideMark::Status::Missing;
    return mark;
  }
  if (!in.starts_with(kOutsideMarkHeader) || !in.ends_with('\n')) return mark;
  in.remove_prefix(kOutsideMarkHeader.size());
  in.remove_suffix(1);
  const size_t space = in.find(' ');
  if (space != 16) return mark;
  const auto hex = in.substr(0, 16), number = in.substr(17);
  if (std::from_chars(hex.data(), hex.data() + hex.size(), mark.record, 16).ptr != hex.data() + hex.size() ||
      number.empty() ||
      std::from_chars(number.data(), number.data() + number.size(), mark.generation).ptr !=
          number.data() + number.size())
    return mark;
  mark.status = OutsideMark::Status::Found;
  return mark;
}

bool write_outside_mark(const fs::path& cache_dir, std::string_view cache_namespace, OutsideMark& mark) {
  const fs::path path = cache_dir / outside_mark_name(cache_namespace);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(mark.record));
  std::string text(kOutsideMarkHeader);
  text += hex;
  text += ' ';
  text += std::to_string(mark.generation);
  text += '\n';
  storage::AtomicWriteOptions options;
  options.durable = false;
  bool ok = storage::write_file_atomic(path, text, options).ok();
  if (!ok && storage::clear_folder_in_place_of_record(path)) ok = storage::write_file_atomic(path, text, options).ok();
  mark.state = path_file_state(path, false);
  if (ok) mark.status = OutsideMark::Status::Found;
  return ok;
}

OutsideLook outside_look(uint64_t record, bool lost_unreadable, const OutsideMark& mark,
                         const OutsideRows::Decision& d) {
  switch (mark.status) {
    case OutsideMark::Status::Missing: return OutsideLook::Missing;
    case OutsideMark::Status::Failed: return OutsideLook::Failed;
    case OutsideMark::Status::Found: break;
  }
  if (mark.record != record) return lost_unreadable ? OutsideLook::Failed : OutsideLook::Missing;
  if (d.born > mark.generation) return OutsideLook::Missing;
  if (d.since > mark.generation) return OutsideLook::Stale;
  return OutsideLook::Hit;
}

struct SourceFactCacheWriter::State {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<Job> jobs;
  size_t next = 0;  // the first job not taken yet
  bool closing = false;
  std::thread thread;
};

void clear_source_fact_memory() {
  forget_claude_source_scans();
  forget_outside_rows();
  KnownEntries::instance().clear();
  RememberedReadings::instance().clear();
}

SharedClaudeFileScan summarize_claude_session_file(const fs::path& path, const AttributionScope& scope,
                                                   bool fallback, const std::optional<fs::path>& cache_dir,
                                                   const std::optional<std::string>& cache_namespace,
                                                   ClaudeSourceFactCacheStats& stats,
                                                   const KnownFileStates* known_states) {
  if (!known_states) platform::ListingTrail::note_unvouched();
  const auto transcript_sig = known_states ? known_states->transcript : path_file_state(path);
  OpenFileFacts before;
  if (transcript_sig) {
    before.size = transcript_sig->size;
    before.mtime_ms = transcript_sig->mtime_ns / 1000000;
  }
  std::optional<fs::path> cache_file;
  if (before.mtime_ms && cache_dir && cache_namespace)
    cache_file = source_fact_cache_entry_path(*cache_dir, *cache_namespace, path, fallback);
  auto& known = KnownEntries::instance();
  std::optional<FileState> entry_sig;
  if (cache_file) {
    ++g_entries_looked_up;
    struct stat st {};
    if (known_states && known_states->cache_dir_fd >= 0) {
      // Looked at in the opened folder; the scan checks at its end that every
      // entry it relied on is still what it saw (and is told of later changes).
      if (::fstatat(known_states->cache_dir_fd, cache_file->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) platform::ListingTrail::note_unvouched();
        entry_sig = S_ISLNK(st.st_mode) ? path_file_state(*cache_file) : stat_file_state(st);
      }
    } else {
      // The cache folder is not there (nothing to vouch for), or could not
      // be opened, and then an entry seen is unvouched.
      entry_sig = path_file_state(*cache_file);
      if (entry_sig) platform::ListingTrail::note_unvouched();
    }
    if (known_states && known_states->entry_use) {
      known_states->entry_use->name = cache_file->filename().native();
      known_states->entry_use->state = entry_sig;
    }
    if (entry_sig)
      if (auto hit = known.find(cache_file->native(), *entry_sig, *transcript_sig)) {
        ++stats.hits;
        return hit;
      }
  }
  const std::string physical = lossy_path_text(path);
  if (cache_file) {
    auto read = platform::read_regular_file(*cache_file, size_t(4) << 20, platform::LinkPolicy::Follow);
    if (read.status == platform::FileReadStatus::Missing) {
      ++stats.misses;
    } else if (!read.ok()) {
      ++stats.failures;
    } else if (auto entry = deserialize_claude_source_fact_cache_entry(read.bytes); !entry) {
      ++stats.failures;
    } else if (!(entry->schema_version == 1 && entry->scanner_version == 2 &&
                 entry->cache_namespace == *cache_namespace && entry->physical_path == physical &&
                 entry->file_size_bytes == before.size && entry->file_mtime_ms == before.mtime_ms &&
                 summary_entry_postdates(entry_sig, *transcript_sig))) {
      ++stats.stale;
    } else if (const EntryCheck check = entry_check(read.bytes); check != EntryCheck::Good) {
      // Damaged: a failure. Without a check (an earlier writer's): stale.
      check == EntryCheck::Bad ? ++stats.failures : ++stats.stale;
    } else {
      ++stats.hits;
      auto hit = SharedScanResults::instance().share(std::make_shared<const ClaudeSessionFileScanResult>(
          ClaudeSessionFileScanResult{std::move(entry->fact), std::move(entry->diagnostics)}));
      // The signature was taken before the read: a later change of the entry
      // file can only make the remembered answer unusable, never wrong.
      if (entry_sig)
        known.store(cache_file->native(), KnownEntry{*entry_sig, *transcript_sig, hit, entry_digest(read.bytes), false});
      return hit;
    }
  }
  // The result is remembered by the transcript's state.
  if (cache_file && !reading_settles(path, *transcript_sig)) cache_file.reset();
  ClaudeSessionFileScanResult result = summary_from_reading(path, transcript_sig, scope, fallback);
  std::string text;
  if (cache_file) {
    ClaudeSessionSourceFactCacheEntry entry;
    entry.cache_namespace = *cache_namespace;
    entry.physical_path = physical;
    entry.file_mtime_ms = before.mtime_ms;
    entry.file_size_bytes = before.size;
    entry.fact = result.fact;
    entry.diagnostics = result.diagnostics;
    text = with_entry_check(serialize_claude_source_fact_cache_entry(entry));
  }
  auto shared =
      SharedScanResults::instance().share(std::make_shared<const ClaudeSessionFileScanResult>(std::move(result)));
  if (cache_file) {
    if (known_states && known_states->writer) {
      known_states->writer->push(
          SourceFactCacheWriter::Job{known_states->slot, *cache_file, std::move(text), path, *transcript_sig, shared});
    } else {
      const bool ok = write_source_fact_entry(*cache_file, std::move(text), path, *transcript_sig, shared);
      ok ? ++stats.writes : ++stats.failures;
    }
  }
  return shared;
}

SourceFactCacheWriter::SourceFactCacheWriter(size_t slots)
    : state_(std::make_unique<State>()), pushed_(slots, 0), written_(slots, 0), states_(slots) {}

SourceFactCacheWriter::~SourceFactCacheWriter() { finish(); }

void SourceFactCacheWriter::push(Job job) {
  std::lock_guard held(state_->mu);
  pushed_[job.slot] = 1;
  state_->jobs.push_back(std::move(job));
  if (!state_->thread.joinable())
    state_->thread = std::thread([this] { write_entries(); });
  else
    state_->wake.notify_one();
}

void SourceFactCacheWriter::write_entries() {
  // The folder of the entries, opened once its first entry made it.
  fs::path folder;
  int folder_fd = -1;
  size_t since_drain = 0;
  std::unique_lock held(state_->mu);
  for (;;) {
    state_->wake.wait(held, [&] { return state_->next < state_->jobs.size() || state_->closing; });
    if (state_->next >= state_->jobs.size()) break;
    Job j = std::move(state_->jobs[state_->next++]);
    held.unlock();
    if (j.cache_file.parent_path() != folder && folder_fd >= 0) {
      ::close(folder_fd);
      folder_fd = -1;
    }
    const bool ok = write_source_fact_entry(j.cache_file, std::move(j.text), j.transcript, j.transcript_state,
                                            j.result, folder_fd, &states_[j.slot]);
    written_[j.slot] = ok ? 1 : 0;  // read after `finish`
    // The notifications of these writes are taken in as they come, so that
    // their queue never overflows (which would make every scan's answer look
    // changed).
    if (++since_drain == 512) {
      since_drain = 0;
      platform::WatchedNames::instance().drain();
    }
    if (ok && folder_fd < 0) {
      folder = j.cache_file.parent_path();
      folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    held.lock();
  }
  if (folder_fd >= 0) ::close(folder_fd);
}

void SourceFactCacheWriter::finish() {
  std::thread thread;
  {
    std::lock_guard held(state_->mu);
    state_->closing = true;
    thread = std::move(state_->thread);
  }
  state_->wake.notify_one();
  if (thread.joinable()) thread.join();
}

namespace {
std::optional<std::pair<std::string, std::string>> subagent_ids(const fs::path& path,
                                                                std::string_view parent_session_id) {
  std::string stem = path.stem().native();
  if (!is_valid_utf8(stem) || !stem.starts_with("agent-")) return std::nullopt;
  return validate_agent_id(parent_session_id, stem.substr(6));
}
}  // namespace

bool subagent_identity_valid(const fs::path& path, std::string_view parent_session_id) {
  return subagent_ids(path, parent_session_id).has_value();
}

SubagentMetaLabels read_subagent_meta_labels(const fs::path& transcript) {
  SubagentMetaLabels out;
  fs::path meta = transcript;
  meta.replace_extension("meta.json");
  // Claude writes it as a plain file; a link could lead out of the projects folder.
  auto read = platform::read_regular_file(meta, size_t(4) << 20, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return out;
  nlohmann::json v = nlohmann::json::parse(read.bytes, nullptr, false);
  if (v.is_discarded()) return out;
  out.label = subagent_label_field(v, {"description"});
  if (!out.label) out.label = subagent_label_field(v, {"agentName", "name"});
  out.type = first_text_field(v, {"agentType", "subagentType", "type"});
  return out;
}

SharedClaudeFileScan read_subagent_meta(const fs::path& path, std::string_view parent_session_id,
                                        const AttributionScope& scope, bool fallback,
                                        const std::optional<fs::path>& cache_dir,
                                        const std::optional<std::string>& cache_namespace,
                                        ClaudeSourceFactCacheStats& stats, const KnownFileStates* known_states) {
  auto ids = subagent_ids(path, parent_session_id);
  if (!ids) {
    ClaudeSessionFileScanResult r;
    r.diagnostics.push_back(new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode::MissingSessionId, path,
                                                       std::nullopt, std::nullopt));
    return SharedScanResults::instance().share(std::make_shared<const ClaudeSessionFileScanResult>(std::move(r)));
  }
  auto summary =
      summarize_claude_session_file(path, scope, fallback, cache_dir, cache_namespace, stats, known_states);
  if (!summary->fact) return summary;
  ClaudeSessionFileScanResult r = *summary;
  SubagentMetaLabels labels = read_subagent_meta_labels(path);
  std::string id = std::string(kSubagentPrefix) + ids->first + ":" + ids->second;
  r.fact->canonical_session_id = id;
  r.fact->display_session_id = id;
  r.fact->parent_session_id = std::string(parent_session_id);
  if (labels.label) r.fact->first_real_user_message = truncate_with_ellipsis(*labels.label, 45);
  r.fact->subagent_type = labels.type;
  return SharedScanResults::instance().share(std::make_shared<const ClaudeSessionFileScanResult>(std::move(r)));
}

}  // namespace velto::claude_history
