#pragma once
// Compact record files of session summaries kept across restarts (the Codex
// rollouts' and the Gemini chats' summaries, beside the Claude source-fact
// cache). A record is one file in the data directory: a header line naming
// its layout, the rows, and a digest of the rows. It is written whole, by
// rename (0600, in a 0700 folder), and read only when the header, the length
// and the digest are all as written: a record in another layout, cut short or
// damaged is no record (the summaries are read again from the session files
// and the record written anew).
//
// A set of summaries is spread over a few records by a digest of each row's
// key, so a change rewrites one of them, not all. The rows' fields are
// numbers (seven bits a byte) and texts (their length, then their bytes).

#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velto::storage {

inline constexpr size_t kSummaryRecordShards = 16;

// Which of the `kSummaryRecordShards` records a row of this key belongs to.
size_t summary_record_shard(std::string_view key);

// "<stem>-<shard>.record" in `dir`.
std::filesystem::path summary_record_path(const std::filesystem::path& dir, std::string_view stem, size_t shard);

// The rows of a record, or none when it is missing, unreadable, in another
// layout (`header` is the layout's first line, without its newline), cut short
// or damaged.
std::optional<std::string> read_summary_record(const std::filesystem::path& file, std::string_view header);

// After a failed write of a record or cache file of the daemon's own at
// `file`: a folder found in its place (no file of the daemon's is ever one)
// is removed, so that the next write replaces it. Whether one was removed.
bool clear_folder_in_place_of_record(const std::filesystem::path& file);

// Replaces the record with these rows (an empty set of rows removes it); a
// folder in its place is replaced too.
Status write_summary_record(const std::filesystem::path& file, std::string_view header, std::string_view rows);

// What an owner of a set of records (a table of summaries, under its own
// lock) keeps of them: the folder, whether the records were loaded into the
// table, which records differ from it, and how many files the last walk of
// each set of folders found.
struct SummaryRecordState {
  std::optional<std::filesystem::path> folder;
  bool loaded = false;
  uint32_t dirty = 0;  // a bit per record
  std::unordered_map<std::string, size_t> walked;

  void use_folder(std::optional<std::filesystem::path> to) {
    folder = std::move(to);
    forget();
  }
  // The table forgotten: the records are loaded again by the next listing.
  void forget() {
    loaded = false;
    dirty = 0;
    walked.clear();
  }
  void mark(size_t shard) { dirty |= 1u << shard; }
  // The folder whose records are still to be loaded, if any.
  std::optional<std::filesystem::path> to_load() const { return loaded ? std::nullopt : folder; }
  // After a walk of the folders `key` found `count` files: whether the rows of
  // files below them that the walk did not find must be looked for (once
  // after a start, and whenever a walk finds fewer files than the last).
  bool walk_lost_files(std::string key, size_t count);
};

// The rows of a record as they are written.
class SummaryRowWriter {
 public:
  void number(uint64_t n);
  void signed_number(int64_t n);
  void text(std::string_view t);
  void optional_text(const std::optional<std::string>& t);
  void optional_number(const std::optional<uint64_t>& n);
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// The rows of a record as they are read: a field that is not there (or a
// text longer than what is left) fails the reader, and every later field
// reads as zero or empty.
class SummaryRowReader {
 public:
  explicit SummaryRowReader(std::string_view rows) : rest_(rows) {}
  uint64_t number();
  int64_t signed_number();
  std::string text();
  std::optional<std::string> optional_text();
  std::optional<uint64_t> optional_number();
  bool ok() const { return ok_; }
  bool done() const { return !ok_ || rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// Reads the records "<stem>-<n>.record" in `dir`: `take` parses the rows of
// one (false: they are not rows of this layout, and none of them counts).
// Answers the records that are there but could not be read or taken (to be
// written anew).
uint32_t read_summary_records(const std::filesystem::path& dir, std::string_view stem, std::string_view header,
                              const std::function<bool(size_t shard, std::string_view rows)>& take);

// Writes the records of `dirty` with these rows; answers those that could not
// be written.
uint32_t write_summary_records(const std::filesystem::path& dir, std::string_view stem, std::string_view header,
                               uint32_t dirty, std::array<SummaryRowWriter, kSummaryRecordShards>& rows);

}  // namespace velto::storage
