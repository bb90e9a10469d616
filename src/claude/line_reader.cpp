/*
 * Turns raw chunks from a descriptor into line items, all held in one string buffer where `pos_`
 * marks the start of the unread data and `scan_` how far the search for a line feed has come.
 * `next` loops: it serves what is buffered, cuts off the consumed front, reads one chunk and looks
 * again, so the end of the output shows only after the last line. `next_buffered` is the path
 * without waiting over the same buffer and leaves errors, bad lines and the end to `next`. Once
 * `error_` is set it stays set, and later calls to `next` return it.
 */
#include "claude/line_reader.hpp"

#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velto::claude {

namespace {
constexpr size_t kLineReadChunk = 64 * 1024;
constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
}  // namespace

bool StreamLineReader::find_buffered(size_t& start, size_t& end, size_t& next) {
  // Starting at `scan_` keeps a long line that arrives over many reads from being searched again
  // from its start after each chunk.
  size_t nl = buf_.find('\n', std::max(scan_, pos_));
  if (nl != std::string::npos) {
    end = nl;
    next = nl + 1;
  } else if (eof_ && pos_ < buf_.size()) {
    end = buf_.size();
    next = buf_.size();
  } else {
    scan_ = buf_.size();
    return false;
  }
  start = pos_;
  // With "ab\r\n" at 0, `nl` is 3, `next` is 4 and `end` goes from 3 to 2. The test `end > pos_`
  // keeps an empty line from looking at the byte before it.
  if (nl != std::string::npos && end > pos_ && buf_[end - 1] == '\r') --end;
  return true;
}

std::optional<std::string_view> StreamLineReader::next_buffered() {
  // While a long line is being dropped, the buffer starts in its middle, so its tail must not pass
  // for a line.
  if (error_ || dropping_) return std::nullopt;
  size_t start, end, next;
  if (!find_buffered(start, end, next)) return std::nullopt;
  std::string_view line(buf_.data() + start, end - start);
  if (line.size() > max_line_bytes_ || !is_valid_utf8(line)) {
    scan_ = start;  // found again by `next`, which reports it
    return std::nullopt;
  }
  // Only the positions move here; the bytes stay in place, which keeps the returned view valid
  // until the next call.
  pos_ = next;
  scan_ = next;
  return line;
}

std::optional<StreamLineReader::Item> StreamLineReader::take_buffered() {
  size_t start, end, next;
  if (!find_buffered(start, end, next)) return std::nullopt;
  std::string_view line(buf_.data() + start, end - start);
  Item item;
  if (line.size() > max_line_bytes_) {
    item.kind = Kind::TooLong;
    item.dropped = line.size();
  } else if (!is_valid_utf8(line)) {
    item.kind = Kind::Error;
    item.text = std::string(kInvalidUtf8Text);
    error_ = item.text;
  } else {
    item.kind = Kind::Line;
    item.text.assign(line);
  }
  pos_ = next;
  scan_ = next;
  return item;
}

std::optional<StreamLineReader::Item> StreamLineReader::skip_long_line() {
  size_t nl = buf_.find('\n', pos_);
  size_t end = nl == std::string::npos ? buf_.size() : nl;
  dropped_ += end - pos_;
  // No end yet: the bytes are counted and thrown away, and `next` reads another chunk.
  if (nl == std::string::npos && !eof_) {
    buf_.clear();
    pos_ = scan_ = 0;
    return std::nullopt;
  }
  pos_ = scan_ = nl == std::string::npos ? buf_.size() : nl + 1;
  dropping_ = false;
  Item item;
  item.kind = Kind::TooLong;
  item.dropped = std::exchange(dropped_, 0);
  return item;
}

awaitable<StreamLineReader::Item> StreamLineReader::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (error_) co_return Item{Kind::Error, *error_};
    if (dropping_) {
      if (auto item = skip_long_line()) co_return std::move(*item);
    } else if (auto item = take_buffered()) {
      co_return std::move(*item);
    }
    if (eof_) co_return Item{Kind::Eof, {}};
    // Drop what was taken before reading more.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      // This cannot wrap: the failed search just before set `scan_` to the buffer's size.
      scan_ -= pos_;
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kLineReadChunk);
    boost::system::error_code ec;
    size_t n = 0;
    if (!deadline) {
      std::tie(ec, n) = co_await fd_.async_read_some(asio::buffer(buf_.data() + old, kLineReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
    } else {
      if (std::chrono::steady_clock::now() >= *deadline) {
        // Without this cut the zero bytes added for the read would later pass for data.
        buf_.resize(old);
        co_return Item{Kind::Timeout, {}};
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
      // Both results come back, so bytes that a read took just as the timer
      // fired are kept.
      auto [order, read_ec, read_n, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              fd_.async_read_some(asio::buffer(buf_.data() + old, kLineReadChunk), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)timer_ec;
      if (read_n == 0 && read_ec == asio::error::operation_aborted) {
        buf_.resize(old);
        // Closed while the read was pending: an error, not the deadline.
        if (error_) co_return Item{Kind::Error, *error_};
        co_return Item{Kind::Timeout, {}};
      }
      ec = read_ec;
      n = read_n;
    }
    buf_.resize(old + n);
    // An unfinished line past the cap: its bytes are dropped from here on,
    // and the room it took is given back.
    if (!dropping_ && buf_.size() - pos_ > max_line_bytes_ &&
        buf_.find('\n', std::max(scan_, pos_)) == std::string::npos) {
      dropping_ = true;
      dropped_ = buf_.size() - pos_;
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = scan_ = 0;
    }
    // The bytes that came with the error are already kept. At the end of the output the loop runs
    // once more, so an unfinished last line still gets out.
    if (ec) {
      if (ec == asio::error::eof) {
        eof_ = true;
      } else {
        error_ = ec.message();
      }
    }
  }
}

void StreamLineReader::close() {
  boost::system::error_code ec;
  fd_.cancel(ec);
  fd_.close(ec);
  if (!error_) error_ = "closed";
}

}  // namespace velto::claude
