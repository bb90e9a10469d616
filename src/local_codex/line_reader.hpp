#pragma once
// Reads a session file one line at a time through one growing buffer, never
// holding the whole file. Lines end at "\n" (a "\r" before it is dropped); a
// line longer than the cap is skipped without being kept. Every line handed
// out is followed by readable padding, so the JSON parser can read it in place.

#include "common/result.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::local_codex {

inline constexpr size_t kScanLineCap = 512000;        // the listing scan's line limit
inline constexpr size_t kIndexLineCap = 16u << 20;    // what deletion and rewind read of one line

// A read buffer that outlives one reader, so a scan of many files reads them
// all through the same memory.
struct LineReaderBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;  // usable bytes plus the parser's padding
};

class JsonlLineReader {
 public:
  // With `reuse`, the reader starts from that buffer and hands it back
  // (possibly grown) when it is destroyed.
  explicit JsonlLineReader(size_t line_cap, LineReaderBuffer* reuse = nullptr);
  ~JsonlLineReader();
  JsonlLineReader(const JsonlLineReader&) = delete;
  JsonlLineReader& operator=(const JsonlLineReader&) = delete;

  // Opens a regular file (without blocking on a FIFO or device; links are
  // followed). Errors: the OS error text, or "not a regular file".
  Status open(const std::filesystem::path& path);
  const struct stat& file_stat() const { return st_; }
  int fd() const { return fd_; }

  enum class Next { Line, End, Error };
  // The next line (valid until the next call), the end, or a read error.
  Next next(std::string_view& line);
  const std::string& error() const { return error_; }

 private:
  bool fill();
  size_t cap_;
  LineReaderBuffer* reuse_ = nullptr;
  int fd_ = -1;
  struct stat st_ {};
  std::unique_ptr<char[]> buf_;  // allocated at the first read, left uninitialised
  size_t buf_size_ = 0;          // usable bytes plus the parser's padding
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool discarding_ = false;  // inside a line longer than the cap
  std::string error_;
};

}  // namespace velto::local_codex
