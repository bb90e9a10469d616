#pragma once
// Reads a child's output stream one line at a time: a line feed (and a
// carriage return before it) ends a line, a last line without a line feed
// still counts, and a line that is not valid UTF-8 is a read error. A line
// longer than the cap is never held whole: its bytes are dropped as they are
// read and the reader reports only its length, then goes on with the next
// line. Reads take up to 64 KiB at a time and may carry a deadline.

#include "common/awaitable.hpp"
#include "engine/output_limits.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace velto::claude {

class StreamLineReader {
 public:
  enum class Kind { Line, TooLong, Eof, Error, Timeout };
  struct Item {
    Kind kind = Kind::Eof;
    std::string text;    // the line, or the error text
    size_t dropped = 0;  // TooLong: the length of the line that was left out
  };

  // A line may hold a whole answer, so the cap is generous.
  static constexpr size_t kDefaultMaxLineBytes = engine::kTurnLineCap;

  explicit StreamLineReader(asio::posix::stream_descriptor fd, size_t max_line_bytes = kDefaultMaxLineBytes)
      : fd_(std::move(fd)), max_line_bytes_(max_line_bytes) {}

  // The next line; with a deadline, Timeout when it passes first (nothing is
  // lost: a later call goes on where this one stopped).
  awaitable<Item> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The next line when it is already buffered, without reading or waiting: a
  // view into the reader's buffer, valid until the next call on the reader.
  // None when `next` must be called: a read is needed, the output ended, an
  // error is pending, or the buffered line is too long or not valid UTF-8
  // (which `next` then reports).
  std::optional<std::string_view> next_buffered();
  // Ends the reader: a pending read gives an error, the descriptor is closed.
  void close();

 private:
  // The bounds of the next buffered line: [start, end) and where the line
  // after it starts; false when no whole line is buffered.
  bool find_buffered(size_t& start, size_t& end, size_t& next);
  std::optional<Item> take_buffered();
  // Drops the bytes of an over-long line; the item once its end is found.
  std::optional<Item> skip_long_line();
  asio::posix::stream_descriptor fd_;
  size_t max_line_bytes_;
  std::string buf_;
  size_t pos_ = 0;   // start of the unread data
  size_t scan_ = 0;  // where the search for a line feed goes on
  bool eof_ = false;
  bool dropping_ = false;  // inside a line past the cap
  size_t dropped_ = 0;     // its bytes dropped so far
  std::optional<std::string> error_;
};

}  // namespace velto::claude
