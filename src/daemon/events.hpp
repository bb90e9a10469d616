#pragma once
// Daemon events: the broadcast that carries them to every control connection,
// their notification lines, and the Claude terminal subscriber map with the
// sink through which terminal output reaches the one attached connection.

#include "common/awaitable.hpp"
#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::daemon {

using Json = nlohmann::json;

// ------------------------------------------------------------------ events

struct AppServerEvent {
  std::string workspace_id;
  Json message;
};

// Defined for completeness; nothing sends it today.
struct TerminalOutputEvent {
  std::string workspace_id;
  std::string terminal_id;
  std::string data;
  std::optional<uint64_t> seq;
  std::optional<std::string> session_id;
};

// The installer's progress record, already serialised to a value by its sender.
struct CliInstallerEvent {
  Json value;
};

using DaemonEvent = std::variant<AppServerEvent, TerminalOutputEvent, CliInstallerEvent>;

inline constexpr size_t kDaemonEventCapacity = 2048;
// The broadcast also holds at most this many bytes of lines: a child that
// floods large deltas cannot make the ring hold 2048 of them.
inline constexpr size_t kDaemonEventBytes = size_t{32} << 20;

// The notification line {"method":...,"params":...} (compact, keys in byte
// order, no trailing newline), or none when it cannot be serialised.
std::optional<std::string> daemon_event_to_notification(const DaemonEvent& event);
// The "app-server-event" line of a message given as its compact text (the
// form daemon_event_to_notification writes for the parsed message), or none
// when the workspace id cannot be written.
std::optional<std::string> app_server_event_line(std::string_view workspace_id, std::string_view message);

// ------------------------------------------------------------------ waking

// Wakes a coroutine that waits on the runtime thread. `wake` is safe from any
// thread; a wake with nobody waiting is remembered for the next `wait`.
class Waker {
 public:
  static std::shared_ptr<Waker> create(asio::any_io_executor ex);
  explicit Waker(asio::any_io_executor ex);
  // Runtime thread only. Returns after a wake (possibly one that came earlier).
  awaitable<void> wait();
  void wake();

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::atomic<bool> pending_{false};
  std::weak_ptr<Waker> self_;
};

// ------------------------------------------------------------------ broadcast

class EventBroadcast;

// One receiver of the broadcast. Receives the events sent after it subscribed,
// in order; one that falls more than the capacity behind skips the lost ones.
// Used from the runtime thread only.
class EventSubscription {
 public:
  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  struct Item {
    std::shared_ptr<const std::string> line;  // null when the broadcast closed
    uint64_t skipped = 0;                     // events lost before this one
  };
  // Waits for the next event's notification line.
  awaitable<Item> recv();
  // Without waiting: the next line when one is there.
  std::optional<Item> try_recv();
  // Ends this subscription: a waiting or later recv sees a closed broadcast.
  void cancel();
  uint64_t total_skipped() const { return total_skipped_; }
  // How its owner tells whether every line it took has been written out (to
  // its client); without one, a line taken counts as written.
  void set_delivery_check(std::function<bool()> written);

 private:
  friend class EventBroadcast;
  EventSubscription(std::shared_ptr<EventBroadcast> b, asio::any_io_executor ex, uint64_t cursor);
  std::shared_ptr<EventBroadcast> broadcast_;
  std::shared_ptr<Waker> waker_;
  uint64_t cursor_;
  uint64_t total_skipped_ = 0;
  bool waiting_ = false;    // guarded by the broadcast's mutex
  bool cancelled_ = false;  // guarded by the broadcast's mutex
  std::function<bool()> written_;
};

// A ring of the last `capacity` notification lines, of at most `max_bytes`
// bytes together (the newest line is always held). Each event is serialised
// once, when it is sent, and only when someone is subscribed; every receiver
// shares the same text. Sending never waits and is safe from any thread.
class EventBroadcast : public std::enable_shared_from_this<EventBroadcast> {
 public:
  static std::shared_ptr<EventBroadcast> create(size_t capacity = kDaemonEventCapacity,
                                                size_t max_bytes = kDaemonEventBytes);

  // Returns the number of receivers that will see the event (0: dropped).
  size_t send(const DaemonEvent& event);
  // An app-server event whose message is already compact text.
  size_t send_app_server_text(std::string_view workspace_id, std::string_view message);
  // Sends an already serialised notification line.
  size_t send_line(std::string line);
  // Sends the app-server event of a workspace whose message `write` appends
  // to the line as compact JSON text, straight into the line (`room`: about
  // how long the line gets). As with `send`, nothing is written while nobody
  // is subscribed, and text in the message that is not valid UTF-8 is written
  // with U+FFFD.
  size_t send_app_server_text(const std::string& workspace_id, size_t room,
                              const std::function<void(std::string&)>& write);
  std::shared_ptr<EventSubscription> subscribe(asio::any_io_executor ex);
  void close();
  size_t receiver_count() const;
  // Whether every receiver still subscribed has taken every line sent so far
  // and written it out (see EventSubscription::set_delivery_check). Runtime
  // thread only.
  bool delivered() const;
  size_t capacity() const { return ring_.size(); }

 private:
  EventBroadcast(size_t capacity, size_t max_bytes);
  friend class EventSubscription;
  size_t publish(std::shared_ptr<const std::string> line);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const std::string>> ring_;
  size_t max_bytes_;
  size_t held_bytes_ = 0;
  uint64_t oldest_seq_ = 0;  // the oldest line still held
  uint64_t next_seq_ = 0;
  bool closed_ = false;
  std::vector<EventSubscription*> subs_;
};

// The sending side handed to the state and to tasks. Cheap to copy.
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventBroadcast> b) : b_(std::move(b)) {}
  // Never waits; false when nobody receives the event.
  bool send(const DaemonEvent& event) const { return b_ && b_->send(event) > 0; }
  bool send_app_server_text(std::string_view workspace_id, std::string_view message) const {
    return b_ && b_->send_app_server_text(workspace_id, message) > 0;
  }
  bool send_app_server_text(const std::string& workspace_id, size_t room,
                            const std::function<void(std::string&)>& write) const {
    return b_ && b_->send_app_server_text(workspace_id, room, write) > 0;
  }
  const std::shared_ptr<EventBroadcast>& broadcast() const { return b_; }

 private:
  std::shared_ptr<EventBroadcast> b_;
};

// Turns each event of the subscription into a line on the connection's reply
// queue until the broadcast closes or `push` reports the queue closed.
awaitable<void> forward_daemon_events(std::shared_ptr<EventSubscription> subscription,
                                      std::function<bool(std::shared_ptr<const std::string>)> push);

// ------------------------------------------------------------------ Claude terminal lines

inline constexpr size_t kClaudePtyQueueCapacity = 256;

// A connection's bounded queue of Claude terminal lines. Fed from any thread;
// drained by the connection's writer. `wake` runs after each successful push
// (on the pushing thread) and must only post work to the connection.
class PtyLineQueue {
 public:
  enum class Push { Ok, Full, Closed };
  PtyLineQueue(size_t capacity, std::function<void()> wake);
  Push try_push(std::string line);
  std::optional<std::string> try_pop();
  bool empty() const;
  size_t size() const;
  size_t capacity() const { return capacity_; }
  void close();  // the connection is gone
  bool closed() const;

 private:
  mutable std::mutex mu_;
  // Made at the first line: an empty deque already holds a block of memory,
  // and most connections never carry terminal lines.
  std::optional<std::deque<std::string>> lines_;
  size_t capacity_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// Capacity-1 signal that makes a connection close (its terminal queue overflowed).
class OverflowSignal {
 public:
  explicit OverflowSignal(std::function<void()> wake) : wake_(std::move(wake)) {}
  // Puts one signal in unless one is already waiting.
  void try_signal();
  bool pending() const;

 private:
  mutable std::mutex mu_;
  bool pending_ = false;
  std::function<void()> wake_;
};

struct PtySubscriber {
  std::shared_ptr<PtyLineQueue> queue;
  std::shared_ptr<OverflowSignal> overflow;
};

// Connection id -> that connection's terminal queue and overflow signal, behind
// a plain mutex held only for one lookup, insertion or removal.
class ClaudePtySubscriberMap {
 public:
  void register_subscriber(const std::string& connection_id, PtySubscriber subscriber);
  void unregister_subscriber(const std::string& connection_id);
  // Never blocks on the client; a full queue drops the entry and signals overflow.
  void publish(std::string_view connection_id, std::string line);
  bool contains(const std::string& connection_id) const;
  std::vector<std::string> connection_ids() const;
  // True while that connection's queue is more than half full (a terminal's
  // reader then waits before reading more); false for an unknown connection.
  bool backlogged(const std::string& connection_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PtySubscriber, std::less<>> subs_;
};

inline void register_pty_subscriber(ClaudePtySubscriberMap& m, const std::string& id, PtySubscriber s) {
  m.register_subscriber(id, std::move(s));
}
inline void unregister_pty_subscriber(ClaudePtySubscriberMap& m, const std::string& id) {
  m.unregister_subscriber(id);
}
inline void publish_to_pty_subscriber(ClaudePtySubscriberMap& m, std::string_view id, std::string line) {
  m.publish(id, std::move(line));
}

// Views of the registry's texts, valid for the duration of the call.
struct ClaudePtyOutputReport {
  std::string_view connection_id;
  std::string_view workspace_id;
  std::string_view terminal_id;
  std::string_view session_id;
  std::string_view data_b64;
  uint64_t seq = 0;
};

struct ClaudePtyExitRecord {
  std::string workspace_id;
  std::string terminal_id;
  std::string session_id;
  std::string reason;  // "eof", "closed", "detached_timeout", "workspace_removed"
  std::optional<uint32_t> exit_code;
};

// "claude-pty-output" and "claude-pty-exit" lines.
std::optional<std::string> claude_pty_output_line(const ClaudePtyOutputReport& report);
std::optional<std::string> claude_pty_exit_line(const ClaudePtyExitRecord& record);

// What the Claude terminal registry reports through. Callable from any thread.
class ClaudePtyEventSink {
 public:
  explicit ClaudePtyEventSink(std::shared_ptr<ClaudePtySubscriberMap> map) : map_(std::move(map)) {}
  void notify_claude_pty_output(const ClaudePtyOutputReport& report);
  void notify_claude_pty_exit(const std::optional<std::string>& connection_id, const ClaudePtyExitRecord& record);
  bool claude_pty_backlogged(const std::string& connection_id) const { return map_->backlogged(connection_id); }

 private:
  std::shared_ptr<ClaudePtySubscriberMap> map_;
};

}  // namespace velto::daemon
