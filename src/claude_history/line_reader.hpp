#pragma once
// Reading a transcript line by line without holding it whole. The file is
// opened without blocking and must be a regular file (a FIFO or a folder named
// like a transcript cannot stall or confuse a scan). Each line is handed out
// as a view into the reader's buffer, which always has readable bytes after
// the line, so the simdjson parser can read it in place.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace velto::claude_history {

// A line longer than this counts as a read failure (nothing larger is ever
// allocated for one line).
inline constexpr size_t kMaxTranscriptLineBytes = size_t(256) << 20;
// The size of each read, and of a first read made small.
inline constexpr size_t kTranscriptReadChunk = size_t(1) << 20;
inline constexpr size_t kTranscriptSmallFirstRead = size_t(64) << 10;

class TranscriptLineReader {
 public:
  enum class Next { Line, End, Error };

  TranscriptLineReader() = default;
  TranscriptLineReader(const TranscriptLineReader&) = delete;
  TranscriptLineReader& operator=(const TranscriptLineReader&) = delete;
  ~TranscriptLineReader();

  // Opens a regular file for reading; the error is the OS text (or "not a
  // regular file").
  bool open(const std::filesystem::path& path, std::string* error = nullptr);
  int fd() const { return fd_; }
  // The first read (and the room for it) is small, for a reader that likely
  // needs only the first lines: a small buffer comes from the heap rather
  // than from a mapping of its own. Call before the first next().
  void read_little_first() { first_chunk_ = kTranscriptSmallFirstRead; }

  // Another reader of the file this one has open (the same file, even if it
  // was renamed or replaced since).
  bool open_same(const TranscriptLineReader& other, std::string* error = nullptr);
  // Reads only the bytes from `from` up to `to` (to the end of the file when
  // none), by offset, so that readers of one file's parts can share it. Call
  // before the first next().
  void read_range(uint64_t from, std::optional<uint64_t> to);

  // The next line without its "\n" (and a "\r" before it). A last line
  // without a line feed is a line too.
  Next next(std::string_view& line);
  // The error number of the failure that ended the reading (EFBIG for an
  // over-long line).
  int error() const { return error_; }

 private:
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;  // bytes of buf_, the padding included
  size_t start_ = 0, end_ = 0;
  size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  size_t chunk_ = 0;  // the size of the last read
  size_t first_chunk_ = kTranscriptReadChunk;
  bool eof_ = false;
  int error_ = 0;
  bool ranged_ = false;
  uint64_t offset_ = 0;  // of the next read, when ranged
  std::optional<uint64_t> range_end_;
};

// Size and modification time (milliseconds since the epoch; none before the
// epoch) of an open file.
struct OpenFileFacts {
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime_ms;
};
OpenFileFacts open_file_facts(int fd);
OpenFileFacts path_file_facts(const std::filesystem::path& path);

// What tells one version of a file from another for the caches: size,
// modification and change times (nanoseconds), inode and device. A file
// timed before the epoch has none (its summary takes the current time, so it
// is never remembered).
struct FileState {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
std::optional<FileState> open_file_state(int fd);
std::optional<FileState> stat_file_state(const struct stat& st);
// Follows links, as opening the file does; `lstat` for the link itself.
std::optional<FileState> path_file_state(const std::filesystem::path& path, bool follow_links = true);

}  // namespace velto::claude_history
