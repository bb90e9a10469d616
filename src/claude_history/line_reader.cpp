/*
 * Cuts a file into lines through one growing buffer, and turns stat results into sizes, times and
 * identities that callers can compare. next() serves lines from the bytes already held and reads
 * more only when no line feed is left among them. Reads follow the file position or, after
 * read_range, an offset of the reader's own. A returned line points into the buffer, so it holds
 * only until the next call.
 */
#include "claude_history/line_reader.hpp"

#include "platform/os_error.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto::claude_history {

namespace {
constexpr size_t kLineReaderChunk = kTranscriptReadChunk;

// Unlike line_reader_state, this keeps the size of a file timed before the epoch. Nanoseconds are
// cut to whole milliseconds: 1 s and 999999999 ns give 1999.
OpenFileFacts line_reader_facts(const struct stat& st) {
  OpenFileFacts f;
  f.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    __int128 ms = static_cast<__int128>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    if (ms <= INT64_MAX) f.mtime_ms = static_cast<int64_t>(ms);
  }
  return f;
}
}  // namespace

TranscriptLineReader::~TranscriptLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool TranscriptLineReader::open(const std::filesystem::path& path, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = platform::os_error_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = errno;
    ::close(fd);
    if (error) *error = S_ISDIR(st.st_mode) ? platform::os_error_text(EISDIR) : (e ? platform::os_error_text(e) : "not a regular file");
    return false;
  }
  // Reads of a regular file never block; clear the flag for plain reads.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_ = fd;
  return true;
}

// The duplicate shares its file position with the other reader, so plain reads in both would take
// bytes from each other; after read_range, pread leaves that position alone.
bool TranscriptLineReader::open_same(const TranscriptLineReader& other, std::string* error) {
  const int fd = ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = platform::os_error_text(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

// `to` is exclusive: 10 and 30 read bytes 10 to 29. A line that crosses `to` is cut there and
// handed out as the last line.
void TranscriptLineReader::read_range(uint64_t from, std::optional<uint64_t> to) {
  ranged_ = true;
  offset_ = from;
  range_end_ = to;
}

TranscriptLineReader::Next TranscriptLineReader::next(std::string_view& line) {
  if (error_) return Next::Error;
  for (;;) {
    const char* base = buf_.get();
    const size_t from = start_ + scanned_;
    if (from < end_) {
      const void* nl = std::memchr(base + from, '\n', end_ - from);
      if (nl) {
        size_t pos = static_cast<const char*>(nl) - base;
        size_t len = pos - start_;
        // For "abc\r\n" at the start of the buffer, pos is 4, len drops from 4 to 3 and start_
        // becomes 5.
        if (len > 0 && base[pos - 1] == '\r') --len;
        line = std::string_view(base + start_, len);
        start_ = pos + 1;
        scanned_ = 0;
        return Next::Line;
      }
      // The partial line has been searched in full, so after the next read the search resumes at
      // the new bytes.
      scanned_ = end_ - start_;
    }
    if (eof_) {
      if (start_ >= end_) return Next::End;
      size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') --len;
      line = std::string_view(base + start_, len);
      start_ = end_;
      scanned_ = 0;
      return Next::Line;
    }
    if (end_ - start_ > kMaxTranscriptLineBytes) {
      error_ = EFBIG;
      return Next::Error;
    }
    // Make room: the partial line moves to the front (it is short, except for
    // a long line, which moves once), then the buffer grows only when that
    // line itself fills it.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // After a small first read (see read_little_first) reads take full chunks.
    chunk_ = chunk_ == 0 ? first_chunk_ : kLineReaderChunk;
    // Room is counted from end_, so even a full read leaves the parser's padding after the last
    // byte: 100 bytes kept before a full chunk need 100 + 1048576 + padding.
    const size_t need = end_ + chunk_ + simdjson::SIMDJSON_PADDING;
    if (cap_ < need) {
      const size_t grown = std::max(need, cap_ + cap_ / 2);
      std::unique_ptr<char[]> bigger(new char[grown]);
      if (end_) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
    ssize_t n;
    if (!ranged_) {
      do {
        n = ::read(fd_, buf_.get() + end_, chunk_);
      } while (n < 0 && errno == EINTR);
    } else {
      size_t want = chunk_;
      // At or past the range's end want is 0, which skips the pread and makes the range end like
      // the file.
      if (range_end_) want = *range_end_ > offset_ ? static_cast<size_t>(std::min<uint64_t>(want, *range_end_ - offset_)) : 0;
      n = 0;
      if (want > 0) {
        do {
          n = ::pread(fd_, buf_.get() + end_, want, static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
      }
      if (n > 0) offset_ += static_cast<uint64_t>(n);
    }
    if (n < 0) {
      error_ = errno;
      return Next::Error;
    }
    // The loop goes round once more after this, so a partial line still in the buffer is handed
    // out before End.
    if (n == 0)
      eof_ = true;
    else
      end_ += static_cast<size_t>(n);
  }
}

namespace {
std::optional<FileState> line_reader_state(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  FileState s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.device = static_cast<uint64_t>(st.st_dev);
  return s;
}
}  // namespace

std::optional<FileState> stat_file_state(const struct stat& st) { return line_reader_state(st); }

std::optional<FileState> open_file_state(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return line_reader_state(st);
}

// None means either that the stat failed or that the file is timed before the epoch.
std::optional<FileState> path_file_state(const std::filesystem::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return line_reader_state(st);
}

OpenFileFacts open_file_facts(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return line_reader_facts(st);
}

OpenFileFacts path_file_facts(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return line_reader_facts(st);
}

}  // namespace velto::claude_history
