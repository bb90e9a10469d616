/*
 * Splits a file into lines inside one buffer whose unread bytes lie between begin_ and end_.
 * next() looks for a line feed there and calls fill() when none is found; fill() moves the rest to
 * the front, grows the buffer up to the cap and reads more. open() must succeed before the first
 * next().
 */
#include "local_codex/line_reader.hpp"

#include "platform/os_error.hpp"

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velto::local_codex {

namespace {
constexpr size_t kReaderChunk = 256u << 10;
}

JsonlLineReader::JsonlLineReader(size_t line_cap, LineReaderBuffer* reuse) : cap_(line_cap), reuse_(reuse) {
  // A kept buffer serves when it is no larger than this reader would grow its
  // own, so the line limit works the same.
  if (reuse_ && reuse_->data && reuse_->size <= cap_ + 2 + simdjson::SIMDJSON_PADDING &&
      reuse_->size > simdjson::SIMDJSON_PADDING) {
    buf_ = std::move(reuse_->data);
    buf_size_ = reuse_->size;
    reuse_->size = 0;
  }
}

JsonlLineReader::~JsonlLineReader() {
  if (fd_ >= 0) ::close(fd_);
  if (reuse_ && buf_) {
    reuse_->data = std::move(buf_);
    reuse_->size = buf_size_;
  }
}

Status JsonlLineReader::open(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) return err(platform::os_error_text(errno));
  if (::fstat(fd_, &st_) != 0) return err(platform::os_error_text(errno));
  if (!S_ISREG(st_.st_mode)) return err("not a regular file");
  return {};
}

bool JsonlLineReader::fill() {
  if (!buf_) {
    buf_size_ = std::min(kReaderChunk, cap_ + 2) + simdjson::SIMDJSON_PADDING;
    buf_.reset(new char[buf_size_]);
  }
  const size_t usable = buf_size_ - simdjson::SIMDJSON_PADDING;
  // Moving the unread bytes overwrites the line handed out last, which is why a line is valid only
  // until the next call.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == usable) {
    if (discarding_) {
      end_ = 0;  // drop what is held of an over-long line
    } else if (usable < cap_ + 2) {
      const size_t grown = std::min(usable * 2, cap_ + 2) + simdjson::SIMDJSON_PADDING;
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      buf_size_ = grown;
    } else {
      discarding_ = true;  // longer than the cap: skip to its end
      end_ = 0;
    }
  }
  const size_t room = buf_size_ - simdjson::SIMDJSON_PADDING - end_;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = platform::os_error_text(errno);
      return false;
    }
    // Zero bytes can only mean end of file here, because the code above always leaves some room.
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

JsonlLineReader::Next JsonlLineReader::next(std::string_view& line) {
  for (;;) {
    if (begin_ < end_) {
      const char* start = buf_.get() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf) {
        const char* stop = static_cast<const char*>(lf);
        size_t len = static_cast<size_t>(stop - start);
        begin_ += len + 1;
        if (discarding_) {
          // The line feed found ends the over-long line, so normal reading resumes behind it.
          discarding_ = false;
          continue;
        }
        if (len > 0 && start[len - 1] == '\r') --len;
        if (len > cap_) continue;
        line = std::string_view(start, len);
        return Next::Line;
      }
    }
    if (eof_) {
      // A last line without a line feed is still handed out, unless it is the tail of an over-long
      // one.
      if (begin_ < end_ && !discarding_) {
        size_t len = end_ - begin_;
        const char* start = buf_.get() + begin_;
        begin_ = end_;
        if (len > cap_) return Next::End;
        line = std::string_view(start, len);
        return Next::Line;
      }
      return Next::End;
    }
    if (!fill()) return Next::Error;
  }
}

}  // namespace velto::local_codex
