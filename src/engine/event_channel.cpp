/*
 * Fans engine events out through one shared queue, where a message's sequence number is head_seq_
 * plus its index. Sending appends and wakes the waiting receivers, each receiver reads at its own
 * cursor, and trim drops what they have all passed. A receiver owns a share of the channel while
 * the channel keeps only raw pointers back, so the receiver's destructor must unregister it.
 */
#include "engine/event_channel.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velto::engine {

std::shared_ptr<EngineEventChannel> EngineEventChannel::create(size_t capacity) {
  return std::make_shared<EngineEventChannel>(capacity == 0 ? 1 : capacity);
}

size_t EngineEventChannel::send(std::string turn_id, EngineEvent event) {
  return send(EngineEventMessage{std::move(turn_id), std::move(event), std::nullopt});
}

namespace {
constexpr size_t kEndedTurnsKept = 64;
}  // namespace

bool EngineEventChannel::turn_ended(const std::string& turn_id) const {
  return std::find(ended_turns_.begin(), ended_turns_.end(), turn_id) != ended_turns_.end();
}

size_t EngineEventChannel::send(EngineEventMessage message) {
  // Recorded before the early return below, so that turn_ended also knows turns that ended with
  // nobody listening.
  if (std::holds_alternative<TurnCompleted>(message.event) || std::holds_alternative<TurnError>(message.event)) {
    if (!turn_ended(message.turn_id)) ended_turns_.push_back(message.turn_id);
    if (ended_turns_.size() > kEndedTurnsKept) ended_turns_.pop_front();
  }
  if (closed_ || receivers_.empty()) return 0;
  queue_.push_back(std::make_shared<const EngineEventMessage>(std::move(message)));
  while (queue_.size() > capacity_) {
    queue_.pop_front();
    ++head_seq_;
  }
  for (auto* r : receivers_)
    if (r->waiting_) r->timer_.cancel();
  return receivers_.size();
}

void EngineEventChannel::close() {
  closed_ = true;
  for (auto* r : receivers_)
    if (r->waiting_) r->timer_.cancel();
}

// Drops the messages every receiver has already taken.
void EngineEventChannel::trim() {
  // Starting from the end of the queue means that with no receivers left everything is dropped.
  uint64_t low = head_seq_ + queue_.size();
  for (auto* r : receivers_) low = std::min(low, r->cursor_);
  while (head_seq_ < low && !queue_.empty()) {
    queue_.pop_front();
    ++head_seq_;
  }
}

std::unique_ptr<EngineEventReceiver> EngineEventChannel::subscribe(const asio::any_io_executor& ex) {
  auto* r = new EngineEventReceiver(shared_from_this(), ex, head_seq_ + queue_.size());
  receivers_.push_back(r);
  return std::unique_ptr<EngineEventReceiver>(r);
}

EngineEventReceiver::EngineEventReceiver(std::shared_ptr<EngineEventChannel> ch, const asio::any_io_executor& ex,
                                         uint64_t cursor)
    : channel_(std::move(ch)), timer_(ex), cursor_(cursor) {}

EngineEventReceiver::~EngineEventReceiver() {
  auto& rs = channel_->receivers_;
  rs.erase(std::remove(rs.begin(), rs.end(), this), rs.end());
  channel_->trim();
}

std::optional<EngineEventReceiver::Item> EngineEventReceiver::try_recv() {
  auto& ch = *channel_;
  if (cursor_ < ch.head_seq_) {
    Item lag;
    // With head_seq_ at 10 and the cursor at 7, lagged is 3 and reading resumes at 10.
    lag.lagged = ch.head_seq_ - cursor_;
    cursor_ = ch.head_seq_;
    return lag;
  }
  uint64_t end = ch.head_seq_ + ch.queue_.size();
  if (cursor_ < end) {
    Item it;
    it.message = ch.queue_[cursor_ - ch.head_seq_];
    ++cursor_;
    // Trimming scans every receiver, so it waits until this one is more than 64 messages past the
    // head.
    if (cursor_ - ch.head_seq_ > 64) ch.trim();
    return it;
  }
  if (ch.closed_) {
    Item done;
    done.closed = true;
    return done;
  }
  return std::nullopt;
}

awaitable<std::optional<EngineEventReceiver::Item>> EngineEventReceiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto it = try_recv()) co_return it;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer_.expires_at(deadline);
    waiting_ = true;
    boost::system::error_code ec;
    // Cancelling the timer is the wake-up; redirect_error puts the abort into ec instead of
    // throwing, and the loop then checks the queue and the deadline again.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting_ = false;
  }
}

}  // namespace velto::engine
