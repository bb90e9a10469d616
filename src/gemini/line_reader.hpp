#pragma once
// Reads a Gemini child's output one line at a time. A line feed ends a line
// (a carriage return before it is dropped), a last line without one still
// counts, bytes that are not UTF-8 are replaced, and a read error ends the
// stream. A line longer than the limit is not kept: its bytes are read and
// dropped, and the reader reports its length instead, so a child that writes
// a huge line can neither exhaust memory nor stall on a full pipe.

#include "common/awaitable.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <string>

namespace velto::gemini {

class GeminiLineReader {
 public:
  struct Item {
    enum class Kind { Line, TooLong, End } kind = Kind::End;
    std::string text;      // the line (Line)
    size_t dropped = 0;    // the length of a line past the limit (TooLong)
  };

  GeminiLineReader(asio::posix::stream_descriptor fd, size_t max_line_bytes)
      : fd_(std::move(fd)), max_line_(max_line_bytes) {}

  awaitable<Item> next();
  void close();

 private:
  Item take_line(size_t end);
  asio::posix::stream_descriptor fd_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
  bool dropping_ = false;
  size_t dropped_ = 0;
};

// The longest output line a turn keeps: 16 MiB (`VELTO_GEMINI_MAX_LINE_BYTES` overrides it).
size_t gemini_max_line_bytes();

}  // namespace velto::gemini
