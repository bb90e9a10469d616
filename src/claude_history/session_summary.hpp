#pragma once
// Summarising one transcript without loading it: its id, first real user
// message, message count, first and last times, working folder and why it
// belongs to the workspace, with named diagnostics for what could not be
// used. Every function here does blocking file work: call it on the blocking
// pool.

#include "common/text.hpp"
#include "claude_history/attribution.hpp"
#include "claude_history/history_records.hpp"
#include "claude_history/line_reader.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class element;
}
namespace velto::claude_history {

struct ClaudeSessionFileScanResult {
  std::optional<ClaudeSessionSourceFact> fact;
  std::vector<ClaudeSessionScanDiagnostic> diagnostics;
  friend bool operator==(const ClaudeSessionFileScanResult&, const ClaudeSessionFileScanResult&) = default;
};
using SharedClaudeFileScan = std::shared_ptr<const ClaudeSessionFileScanResult>;

struct ClaudeSourceFactCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t stale = 0;
  uint64_t writes = 0;
  uint64_t failures = 0;
  friend bool operator==(const ClaudeSourceFactCacheStats&, const ClaudeSourceFactCacheStats&) = default;
};

using AttributionScope = std::vector<ClaudeAttributionScopeEntry>;

// The uncached summary of the concurrent scan; none when there is no fact.
// Without the fallback, reading stops at the first working folder when that
// lies outside the scope (the transcript gives no entry whatever follows).
// `unchanged`, when given, receives the state of the file read when it did not
// change while it was read (what a cache may remember the summary under).
std::optional<ClaudeSessionSummary> summarize_claude_session_file_scan(
    const std::filesystem::path& path, const AttributionScope& scope, bool fallback,
    std::optional<FileState>* unchanged = nullptr);

// What a listing already knows of the files from its folder listings: the
// transcript's state and the cache folder's listing (none: looked up afresh).
// Writes the cache entries of one scan on a thread of its own while the scan
// goes on: one folder takes its new entries faster from one writer than from
// several (they queue on the folder, which takes one new name at a time). Each entry's outcome is counted in the slot's statistics once the
// writer is finished.
class SourceFactCacheWriter {
 public:
  explicit SourceFactCacheWriter(size_t slots);
  ~SourceFactCacheWriter();
  SourceFactCacheWriter(const SourceFactCacheWriter&) = delete;
  SourceFactCacheWriter& operator=(const SourceFactCacheWriter&) = delete;

  struct Job {
    size_t slot = 0;
    std::filesystem::path cache_file;
    std::string text;
    std::filesystem::path transcript;
    FileState transcript_state;
    std::shared_ptr<const ClaudeSessionFileScanResult> result;
  };
  void push(Job job);
  // Waits for every entry; then `written(slot)` tells whether the slot's entry
  // was written (each slot has at most one) and `written_state(slot)` the
  // entry file's state then, when what it says is remembered (none: the
  // transcript changed while it was read, and the entry was taken back).
  void finish();
  bool pushed(size_t slot) const { return pushed_[slot] != 0; }
  bool written(size_t slot) const { return written_[slot] != 0; }
  const std::optional<FileState>& written_state(size_t slot) const { return states_[slot]; }

 private:
  void write_entries();
  struct State;
  std::unique_ptr<State> state_;
  std::vector<char> pushed_, written_;
  std::vector<std::optional<FileState>> states_;
};

// What a scan relied on of one cache entry: its file name and its state then
// (none: there was no entry).
struct CacheEntryUse {
  std::string name;  // empty: the transcript has no entry
  std::optional<FileState> state;
};

// A scope's entries of the transcripts that give it no session (no fallback,
// and no fact: the working folder lies outside the scope, or the transcript
// holds none): one record of the scope instead of one entry file each, as
// each such entry says only what the transcript says whatever the scope.
// Each row says what the entry file would (the transcript's size and time
// and its diagnostics), with the transcript's change time; it is looked up
// when the transcript has no entry file. Loaded once per
// scan; `put` and `drop` may be called from several threads.
class OutsideRecord {
 public:
  OutsideRecord(const std::filesystem::path& cache_dir, const std::string& cache_namespace, size_t slots);
  ~OutsideRecord();
  OutsideRecord(const OutsideRecord&) = delete;
  OutsideRecord& operator=(const OutsideRecord&) = delete;

  enum class Look { Missing, Failed, Stale, Hit };
  struct Found {
    Look look = Look::Missing;
    std::optional<ClaudeSessionFileScanResult> result;  // on a hit
  };
  Found find(const std::filesystem::path& transcript, const std::string& physical, const OpenFileFacts& facts,
             const FileState& transcript_state) const;
  // The slot's row becomes the entry of `result` (none when it has a fact, or
  // a row could not give it back exactly: then the entry is a file); whether
  // it did.
  bool put(size_t slot, const std::filesystem::path& transcript, const std::string& physical,
           const OpenFileFacts& facts, const ClaudeSessionFileScanResult& result, const FileState& transcript_state);
  // The slot's row is gone (its entry is a file of its own now).
  void drop(const std::string& physical);
  // Writes the record whole when a row changed (a row whose transcript changed
  // since it was read is left out); whether it was written.
  bool write();
  bool put_in(size_t slot) const { return put_[slot] != 0; }
  // After `write`: the slot's row stands as it was put.
  bool settled(size_t slot) const { return settled_[slot] != 0; }
  // Whether `write` wrote the record.
  bool rewritten() const { return rewritten_; }
  const std::string& name() const { return name_; }
  // The record file's state after `write` (or as it was loaded; none: there is none).
  const std::optional<FileState>& state() const { return state_; }

 private:
  struct Rows;
  std::filesystem::path path_;
  std::string name_;
  std::unique_ptr<Rows> rows_;
  std::vector<char> put_, settled_;
  std::optional<FileState> state_;
  bool rewritten_ = false;
};

// Whether `name` is the file name of a scope's record of transcripts outside it.
bool is_outside_record_name(std::string_view name);

struct KnownFileStates {
  std::optional<FileState> transcript;
  // The cache folder, opened (-1: it could not be, and each entry is looked
  // at by its path).
  int cache_dir_fd = -1;
  // When given, receives what the summary relied on of its cache entry.
  CacheEntryUse* entry_use = nullptr;
  // When given, the entry is handed to it instead of being written here (and
  // its write is counted by the caller).
  SourceFactCacheWriter* writer = nullptr;
  // When given, the entries of transcripts without the fallback that give no
  // session are rows of it, not files.
  OutsideRecord* outside = nullptr;
  size_t slot = 0;
};

// The cached summary (the cache is used only with a directory, a namespace and
// a modification time), shared: a transcript that every workspace's scan finds
// outside its scope gives all of them one answer object (the same summary of
// one file is held once, whatever the number of scans that list it).
SharedClaudeFileScan summarize_claude_session_file(const std::filesystem::path& path,
                                                   const AttributionScope& scope, bool fallback,
                                                   const std::optional<std::filesystem::path>& cache_dir,
                                                   const std::optional<std::string>& cache_namespace,
                                                   ClaudeSourceFactCacheStats& stats,
                                                   const KnownFileStates* known_states = nullptr);

// Forgets what this process remembers of the source-fact cache entries and
// of the transcripts (the files themselves stay); the next scan reads them again.
void clear_source_fact_memory();

// How many times a transcript was opened and read for a summary since the
// start: a transcript is read once per change of its file, and what was read
// serves every scope (tests of what a listing costs).
uint64_t claude_transcripts_read();

// A subagent transcript through the cached summary, with the subagent's
// identity and the labels of its meta file laid over the fact.
SharedClaudeFileScan read_subagent_meta(const std::filesystem::path& path, std::string_view parent_session_id,
                                        const AttributionScope& scope, bool fallback,
                                        const std::optional<std::filesystem::path>& cache_dir,
                                        const std::optional<std::string>& cache_namespace,
                                        ClaudeSourceFactCacheStats& stats,
                                        const KnownFileStates* known_states = nullptr);

// The label and type of a subagent's meta file (none when missing or not JSON).
struct SubagentMetaLabels {
  std::optional<std::string> label;
  std::optional<std::string> type;
};
SubagentMetaLabels read_subagent_meta_labels(const std::filesystem::path& transcript);

std::optional<ClaudeSessionSummary> claude_session_title(const ClaudeSessionFileScanResult& result);

ClaudeSessionScanDiagnostic new_claude_scan_diagnostic(ClaudeSessionScanDiagnosticCode code,
                                                       const std::filesystem::path& path,
                                                       std::optional<std::string> session_id,
                                                       std::optional<std::string> cwd);

std::filesystem::path source_fact_cache_entry_path(const std::filesystem::path& cache_dir,
                                                   std::string_view cache_namespace,
                                                   const std::filesystem::path& transcript, bool fallback);
// Whether `name` is the file name of a cache entry (a SHA-256 digest in
// lower-case hex and ".json").
bool is_source_fact_entry_name(std::string_view name);
// Removes the temporary files that killed rewrites of cache entries left in
// `cache_dir` (none held by a running writer); how many were removed.
size_t remove_leftover_source_fact_temporaries(const std::filesystem::path& cache_dir);

std::string truncate_with_ellipsis(std::string_view text, size_t n);


std::optional<std::string> transcript_cwd(const simdjson::dom::element& entry);

}  // namespace velto::claude_history
