#pragma once
// The broadcast channel of one engine session: room for 1024 messages, sends
// never wait, and a message sent while nobody listens is dropped. Each receiver
// sees the messages sent after it subscribed, in order; one that falls more
// than the capacity behind loses the oldest and is told how many on its next
// receive. Runtime thread only (no locking).

#include "common/async.hpp"
#include "engine/engine_event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace velto::engine {

inline constexpr size_t kEngineEventCapacity = 1024;

class EngineEventReceiver;

class EngineEventChannel : public std::enable_shared_from_this<EngineEventChannel> {
 public:
  static std::shared_ptr<EngineEventChannel> create(size_t capacity = kEngineEventCapacity);

  // Sends to every current receiver; returns how many will see it (0: dropped).
  size_t send(EngineEventMessage message);
  size_t send(std::string turn_id, EngineEvent event);
  // A new receiver of the messages sent from now on.
  std::unique_ptr<EngineEventReceiver> subscribe(const asio::any_io_executor& ex);
  // Ends the channel: receivers get the messages still queued, then "closed".
  void close();
  bool closed() const { return closed_; }
  size_t receiver_count() const { return receivers_.size(); }
  // Whether a TurnCompleted or TurnError of the turn went out (or was sent
  // while nobody listened) among the last turns that ended on this channel.
  bool turn_ended(const std::string& turn_id) const;

  explicit EngineEventChannel(size_t capacity) : capacity_(capacity) {}

 private:
  friend class EngineEventReceiver;
  void trim();

  size_t capacity_;
  bool closed_ = false;
  uint64_t head_seq_ = 0;  // sequence number of queue_.front()
  std::deque<std::shared_ptr<const EngineEventMessage>> queue_;
  std::vector<EngineEventReceiver*> receivers_;
  std::deque<std::string> ended_turns_;  // the most recent last
};

class EngineEventReceiver {
 public:
  ~EngineEventReceiver();
  EngineEventReceiver(const EngineEventReceiver&) = delete;
  EngineEventReceiver& operator=(const EngineEventReceiver&) = delete;

  struct Item {
    std::shared_ptr<const EngineEventMessage> message;  // null when closed or lagged
    uint64_t lagged = 0;                                // messages lost (then no message)
    bool closed = false;
  };
  // The next item, or none when `deadline` passed first.
  awaitable<std::optional<Item>> recv_until(std::chrono::steady_clock::time_point deadline);
  // The next item without waiting, when one is there.
  std::optional<Item> try_recv();

 private:
  friend class EngineEventChannel;
  EngineEventReceiver(std::shared_ptr<EngineEventChannel> ch, const asio::any_io_executor& ex, uint64_t cursor);
  std::shared_ptr<EngineEventChannel> channel_;
  asio::steady_timer timer_;
  uint64_t cursor_;
  bool waiting_ = false;
};

}  // namespace velto::engine
