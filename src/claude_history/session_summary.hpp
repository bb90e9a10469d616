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

#include <cstdint>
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

// What each transcript says to a scan without the fallback whatever its
// scope, decided once per change of the file for every workspace: a
// transcript that gives no session (no fact: it holds none, or its working
// folder lies outside the scope) gives every scope that does not hold its
// working folder the same diagnostics. These decisions are the rows of one
// record of the cache folder, shared by every workspace scope, instead of one
// entry file per transcript and scope; a scope keeps only a mark of its own
// (`OutsideMark`), which says up to which of the record's generations its
// entries are in it. Each row holds the transcript's size, modification and
// change times, its diagnostics by their codes and the generations at which
// the row was first put and last changed. Thread-safe.
class OutsideRows {
 public:
  // The rows of the cache folder `cache_dir` (loaded on first use).
  static std::shared_ptr<OutsideRows> of(const std::filesystem::path& cache_dir);
  explicit OutsideRows(const std::filesystem::path& cache_dir);
  ~OutsideRows();
  OutsideRows(const OutsideRows&) = delete;
  OutsideRows& operator=(const OutsideRows&) = delete;

  // Loads the record again when its file is no longer the one this process
  // read or wrote last (removed, replaced or rewritten beside it); the count
  // of such reloads, which the scans' reuse of earlier answers rests on.
  uint64_t refresh();
  uint64_t epoch() const;

  struct Decision {
    SharedClaudeFileScan result;  // no fact: its diagnostics
    // The working folder, when a scope holding it lists the transcript (then
    // that scope's entry is a file of its own, not a row); in `result`.
    const std::string* cwd = nullptr;
    // The row's first and last generation (none: `stored` is false, and
    // `born` is that of an earlier row, if any).
    uint64_t born = UINT64_MAX, since = UINT64_MAX;
    bool stored = false;  // a row holds it
  };
  // The decision for the transcript in `state`: from its row, else read from
  // the transcript (once per change of it: the reading is shared) and made a
  // row. None when a row cannot give the result back exactly.
  std::optional<Decision> decide(const std::filesystem::path& transcript, const std::string& physical,
                                 const FileState& state);
  // Writes the record whole when a row changed; rows whose transcript changed
  // since it was read are left out (and forgotten). Whether the record on
  // disk holds every row now.
  bool write();
  // Whether the transcript's row stands for `state` (after `write`: it is on disk).
  bool stands(const std::string& physical, const FileState& state) const;
  // The record's identity (a mark of another record says nothing of this
  // one's rows) and latest generation.
  uint64_t id() const;
  uint64_t generation() const;
  // Whether the record was there but could not be read when loaded: the
  // marks of the record it replaced count their rows as failures.
  bool lost_unreadable() const;
  const std::string& name() const { return name_; }

 private:
  struct Rows;
  std::filesystem::path path_;
  std::string name_;
  std::unique_ptr<Rows> rows_;
};

// A scope's mark in the cache folder, `<namespace>.outside`: the record and
// generation up to which its entries of the transcripts it does not hold are
// the record's rows.
struct OutsideMark {
  enum class Status { Missing, Failed, Found };
  Status status = Status::Missing;
  uint64_t record = 0;
  uint64_t generation = 0;
  std::optional<FileState> state;  // the mark file's
};
std::string outside_mark_name(std::string_view cache_namespace);
OutsideMark read_outside_mark(const std::filesystem::path& cache_dir, std::string_view cache_namespace);
// Whether it was written; `mark.state` becomes the file's state.
bool write_outside_mark(const std::filesystem::path& cache_dir, std::string_view cache_namespace, OutsideMark& mark);

// What the scope's entry of a decided transcript is, by its mark: the row is
// in the scope's entries (a hit), is newer than them (stale), or is not
// among them (missing; a mark that cannot be read: failed).
enum class OutsideLook { Missing, Failed, Stale, Hit };
// `record` and `lost_unreadable` are the rows' `id()` and `lost_unreadable()`.
OutsideLook outside_look(uint64_t record, bool lost_unreadable, const OutsideMark& mark,
                         const OutsideRows::Decision& decision);

// Whether `name` is the file name of a scope's mark.
bool is_outside_record_name(std::string_view name);
// Whether `name` is the file name of the shared record of outside rows.
bool is_outside_rows_name(std::string_view name);

// Whether a subagent transcript's name and parent give it an identity (else
// its summary is a diagnostic of its own, without the cache).
bool subagent_identity_valid(const std::filesystem::path& path, std::string_view parent_session_id);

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

// How many times a scan looked at a workspace scope's own cache entry of a
// transcript (its file, by name) since the start: a transcript that a scope
// does not hold has none, as the shared rows stand for it (tests of what a
// listing costs per workspace).
uint64_t claude_source_entries_looked_up();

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
