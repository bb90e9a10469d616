/*
 * Splits a descriptor's byte stream into lines through one buffer. next() looks for a line feed,
 * reads another chunk when there is none, and has take_line() cut out the line it found. pos_
 * marks the start of the current line and scan_ the first byte not yet searched, so a long line is
 * not searched again after each read.
 */
#include "gemini/line_reader.hpp"

#include "common/text.hpp"
#include "engine/output_limits.hpp"
#include "platform/environment.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::gemini {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
}

size_t gemini_max_line_bytes() {
  // The duration helper only serves to read a number here: its millisecond count is taken as
  // bytes. The static keeps the first answer for the life of the process.
  static const size_t limit = static_cast<size_t>(
      platform::env_duration_ms("VELTO_GEMINI_MAX_LINE_BYTES", std::chrono::milliseconds(engine::kTurnLineCap)).count());
  return limit;
}

GeminiLineReader::Item GeminiLineReader::take_line(size_t end) {
  Item item;
  size_t stop = end;
  if (stop > pos_ && buf_[stop - 1] == '\r') --stop;
  if (dropping_) {
    item.kind = Item::Kind::TooLong;
    // Adds the tail still buffered to what was discarded before: 131072 bytes dropped and a line
    // feed at offset 10 give 131082.
    item.dropped = dropped_ + (end - pos_);
    dropping_ = false;
    dropped_ = 0;
  } else {
    item.kind = Item::Kind::Line;
    item.text = lossy_utf8(std::string_view(buf_).substr(pos_, stop - pos_));
  }
  pos_ = end + 1;
  scan_ = pos_;
  if (pos_ >= buf_.size()) {
    buf_.clear();
    pos_ = scan_ = 0;
  } else if (pos_ > kReadChunk * 4) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  return item;
}

awaitable<GeminiLineReader::Item> GeminiLineReader::next() {
  for (;;) {
    size_t nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) co_return take_line(nl);
    scan_ = buf_.size();
    if (buf_.size() - pos_ > max_line_) {
      // Past the limit: keep counting, keep nothing.
      dropping_ = true;
      dropped_ += buf_.size() - pos_;
      buf_.clear();
      pos_ = scan_ = 0;
    }
    if (eof_) {
      if (pos_ < buf_.size() || dropping_) {
        // The added line feed lets take_line() end the last line like the others; that empties the
        // buffer and clears dropping_, so the next call answers End.
        buf_.push_back('\n');
        co_return take_line(buf_.size() - 1);
      }
      co_return Item{};
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    boost::system::error_code ec;
    size_t n = co_await fd_.async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                                            asio::redirect_error(asio::use_awaitable, ec));
    buf_.resize(old + n);
    if (ec) eof_ = true;
  }
}

void GeminiLineReader::close() {
  boost::system::error_code ec;
  fd_.close(ec);
}

}  // namespace velto::gemini
