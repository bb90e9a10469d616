/*
 * Packs summary rows into byte strings and keeps them in sixteen files per stem, each proved by a
 * length and a digest when read. Rows built with the writer go through write_summary_records to
 * the files whose bit is set in a mask, and read_summary_records hands each file's rows to a
 * callback. Fields carry no tags, so a reader must ask for them in the order and with the types
 * they were written. The masks share one numbering, bit n for shard n.
 */
#include "storage/summary_record.hpp"

#include "common/siphash.hpp"
#include "platform/regular_file.hpp"
#include "storage/file_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velto::storage {

namespace fs = std::filesystem;

namespace {

// The largest record read: far above what 16 records of a large history hold.
constexpr size_t kSummaryRecordLimit = size_t{256} << 20;

// Least significant byte first whatever the host's byte order: 0x0102 is written as 02 01 and six
// zero bytes.
void put_fixed(std::string& out, uint64_t n) {
  for (int k = 0; k < 8; ++k) out += static_cast<char>(n >> (8 * k));
}

// The view must hold at least 8 bytes, as nothing is checked here. The cast to unsigned char keeps
// a byte of 0x80 or more from sign-extending over the higher bytes.
uint64_t take_fixed(std::string_view bytes) {
  uint64_t n = 0;
  for (int k = 0; k < 8; ++k) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
  return n;
}

}  // namespace

size_t summary_record_shard(std::string_view key) { return siphash13_zero_key(key) % kSummaryRecordShards; }

fs::path summary_record_path(const fs::path& dir, std::string_view stem, size_t shard) {
  return dir / (std::string(stem) + "-" + std::to_string(shard) + ".record");
}

std::optional<std::string> read_summary_record(const fs::path& file, std::string_view header) {
  auto read = platform::read_regular_file(file, kSummaryRecordLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  std::string_view bytes(read.bytes);
  // The header line, the rows' length, the rows, their digest.
  if (!bytes.starts_with(header) || bytes.size() < header.size() + 1 + 16 || bytes[header.size()] != '\n')
    return std::nullopt;
  bytes.remove_prefix(header.size() + 1);
  const uint64_t length = take_fixed(bytes);
  bytes.remove_prefix(8);
  // The size check above left at least 16 bytes before the length was taken, so this subtraction
  // cannot wrap. With 5 bytes of rows 13 remain here, and 13 - 8 = 5; both missing and surplus
  // bytes are refused.
  if (length != bytes.size() - 8) return std::nullopt;
  const std::string_view rows = bytes.substr(0, length);
  if (take_fixed(bytes.substr(length)) != siphash13_zero_key(rows)) return std::nullopt;
  return std::string(rows);
}

Status write_summary_record(const fs::path& file, std::string_view header, std::string_view rows) {
  // No rows means no file, so one that is already gone counts as success.
  if (rows.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && !clear_folder_in_place_of_record(file))
      return err("could not remove " + file.string());
    return {};
  }
  std::string text;
  text.reserve(header.size() + 1 + 16 + rows.size());
  text += header;
  text += '\n';
  put_fixed(text, rows.size());
  text += rows;
  put_fixed(text, siphash13_zero_key(rows));
  // Read again from the session files when lost: not flushed to the disk.
  AtomicWriteOptions options;
  options.durable = false;
  auto written = write_file_atomic(file, text, options);
  // One retry, and only when a folder was in the way; any other failure goes back to the caller as
  // it is.
  if (!written && clear_folder_in_place_of_record(file)) written = write_file_atomic(file, text, options);
  return written;
}

bool clear_folder_in_place_of_record(const fs::path& file) {
  struct stat st {};
  // lstat, so that a link to a folder is not taken for a folder and its target is left alone.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::remove_all(file, ec);
  return !ec;
}

bool SummaryRecordState::walk_lost_files(std::string key, size_t count) {
  auto [at, added] = walked.try_emplace(std::move(key), count);
  // For one key, counts of 5, 5, 3 and 4 answer true, false, true, false: each walk is compared
  // with the one just before it.
  const bool lost = added || count < at->second;
  at->second = count;
  return lost;
}

uint32_t read_summary_records(const fs::path& dir, std::string_view stem, std::string_view header,
                              const std::function<bool(size_t shard, std::string_view rows)>& take) {
  uint32_t unreadable = 0;
  for (size_t shard = 0; shard < kSummaryRecordShards; ++shard) {
    const fs::path file = summary_record_path(dir, stem, shard);
    auto record = read_summary_record(file, header);
    // A missing file is no failure and sets no bit; a file that exists but cannot be read, or
    // whose rows are refused, does.
    if (record ? !take(shard, *record) : ::access(file.c_str(), F_OK) == 0) unreadable |= 1u << shard;
  }
  return unreadable;
}

// A dirty shard with empty rows has its file removed, so the caller must fill in the complete rows
// of each dirty shard, not just the changed ones.
uint32_t write_summary_records(const fs::path& dir, std::string_view stem, std::string_view header, uint32_t dirty,
                               std::array<SummaryRowWriter, kSummaryRecordShards>& rows) {
  uint32_t failed = 0;
  for (size_t shard = 0; shard < kSummaryRecordShards; ++shard)
    if ((dirty >> shard & 1) && !write_summary_record(summary_record_path(dir, stem, shard), header, rows[shard].bytes()))
      failed |= 1u << shard;
  return failed;
}

void SummaryRowWriter::number(uint64_t n) {
  // The high bit says that more bytes follow: 300 becomes AC 02, and 0 is the single byte 00.
  for (; n >= 0x80; n >>= 7) out_ += static_cast<char>((n & 0x7f) | 0x80);
  out_ += static_cast<char>(n);
}

void SummaryRowWriter::signed_number(int64_t n) {
  // Folds the sign into the lowest bit so that small negative numbers stay short: -1 becomes 1, 1
  // becomes 2, -2 becomes 3.
  number((static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
}

void SummaryRowWriter::text(std::string_view t) {
  number(t.size());
  out_ += t;
}

void SummaryRowWriter::optional_text(const std::optional<std::string>& t) {
  // The flag keeps an absent text (00) apart from an empty one (01 00).
  number(t ? 1 : 0);
  if (t) text(*t);
}

void SummaryRowWriter::optional_number(const std::optional<uint64_t>& n) {
  number(n ? 1 : 0);
  if (n) number(*n);
}

uint64_t SummaryRowReader::number() {
  uint64_t n = 0;
  // At most ten bytes are taken (shifts 0 to 63). Running out of bytes, or a tenth byte that still
  // announces another, fails the reader.
  for (int shift = 0; ok_ && shift < 64 && !rest_.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return n;
  }
  ok_ = false;
  return 0;
}

int64_t SummaryRowReader::signed_number() {
  const uint64_t n = number();
  // Undoes the fold: 3 gives 1 ^ -1 = -2.
  return static_cast<int64_t>(n >> 1) ^ -static_cast<int64_t>(n & 1);
}

std::string SummaryRowReader::text() {
  const uint64_t n = number();
  // The length is checked before anything is copied, so a damaged one cannot ask for more than the
  // rows hold.
  if (!ok_ || n > rest_.size()) {
    ok_ = false;
    return {};
  }
  std::string out(rest_.substr(0, n));
  rest_.remove_prefix(n);
  return out;
}

std::optional<std::string> SummaryRowReader::optional_text() {
  const uint64_t has = number();
  // A flag other than 0 or 1 means the fields are out of step, so the reader fails.
  if (has > 1) ok_ = false;
  if (has != 1 || !ok_) return std::nullopt;
  return text();
}

std::optional<uint64_t> SummaryRowReader::optional_number() {
  const uint64_t has = number();
  if (has > 1) ok_ = false;
  if (has != 1 || !ok_) return std::nullopt;
  return number();
}

}  // namespace velto::storage
