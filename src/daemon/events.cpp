/*
 * Turns daemon events into JSON notification lines and hands them to connections along two paths.
 * Broadcast events are serialised once by the sender, stored in a ring under one mutex and read by
 * each subscription through its own cursor; a receiver with nothing to read sleeps on its Waker
 * until a publish, close or cancel wakes it. Claude terminal lines go through the subscriber map
 * to the bounded queue of one connection instead, and a full queue removes that connection's entry
 * and raises its overflow signal. Where both locks are needed, the map's is taken before the
 * queue's.
 */
#include "daemon/events.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/growing_text.hpp"
#include "common/text.hpp"
#include "daemon/json_io.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <charconv>

namespace velto::daemon {

// ------------------------------------------------------------------ Waker

std::shared_ptr<Waker> Waker::create(asio::any_io_executor ex) {
  auto w = std::make_shared<Waker>(std::move(ex));
  // Set after construction because `wake` needs shared ownership to keep the object alive in its
  // posted handler. A Waker built without `create` has an empty `self_`, so its `wake` only sets
  // the flag.
  w->self_ = w;
  return w;
}

// The timer never expires in practice; its wait ends when `wake` cancels it.
Waker::Waker(asio::any_io_executor ex) : ex_(ex), timer_(ex, asio::steady_timer::time_point::max()) {}

awaitable<void> Waker::wait() {
  // Consumes a wake that came before this call, which would otherwise be slept through.
  if (pending_.exchange(false, std::memory_order_acq_rel)) co_return;
  boost::system::error_code ec;
  // Cancellation is the normal way out, so its error code is captured instead of thrown.
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Wakes that arrived before this store merge into one, and a late cancel can end a later wait
  // early. Callers must therefore check their condition again after `wait` returns, as `recv`
  // does.
  pending_.store(false, std::memory_order_release);
}

void Waker::wake() {
  // Set before the cancel is handed over, so a wake that finds no wait in progress is still
  // remembered.
  pending_.store(true, std::memory_order_release);
  auto self = self_.lock();
  if (!self) return;
  // The timer may not be touched from two threads at once, so the cancel runs on its executor; the
  // captured pointer keeps the Waker alive until then.
  asio::dispatch(ex_, [self] { self->timer_.cancel(); });
}

// ------------------------------------------------------------------ notifications

namespace {

// Leaves the object open: the caller appends the params value and the closing brace.
void append_notification_head(std::string& out, std::string_view method) {
  out += "{\"method\":";
  append_string_literal(out, method);
  out += ",\"params\":";
}

std::string notification_head(std::string_view method) {
  std::string out;
  out.reserve(64);
  append_notification_head(out, method);
  return out;
}

}  // namespace

namespace {

// Appends the app-server event line of a workspace whose message `write`
// appends as compact JSON text. With `check_message` (a message written by
// other means than this file's writers) the message is made valid UTF-8.
template <class Write>
void append_app_server_event(std::string& out, std::string_view workspace_id, Write&& write, bool check_message) {
  append_notification_head(out, "app-server-event");
  out += "{\"message\":";
  const size_t start = out.size();
  write(out);
  // Repairs only the text from `start` on, which is the part `write` produced.
  if (check_message) make_appended_utf8(out, start);
  out += ",\"workspace_id\":";
  append_string_literal(out, workspace_id);
  out += "}}";
}

}  // namespace

std::optional<std::string> app_server_event_line(std::string_view workspace_id, std::string_view message) {
  try {
    std::string out;
    // The wrapping takes 69 bytes besides the message and the quoted id.
    out.reserve(96 + message.size() + workspace_id.size());
    // The message goes in verbatim and unchecked, so it must already be valid compact JSON.
    append_app_server_event(out, workspace_id, [&](std::string& o) { o += message; }, false);
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> daemon_event_to_notification(const DaemonEvent& event) {
  try {
    if (auto* e = std::get_if<AppServerEvent>(&event)) {
      std::string out;
      append_app_server_event(out, e->workspace_id, [&](std::string& o) { append_compact(o, e->message); }, false);
      return out;
    }
    if (auto* e = std::get_if<TerminalOutputEvent>(&event)) {
      // Json sorts its keys, so the order of these assignments does not affect the line.
      Json p = Json::object();
      p["workspaceId"] = e->workspace_id;
      p["terminalId"] = e->terminal_id;
      p["data"] = e->data;
      // An absent seq or session id leaves its key out instead of writing null.
      if (e->seq) p["seq"] = *e->seq;
      if (e->session_id) p["sessionId"] = *e->session_id;
      std::string out = notification_head("terminal-output");
      append_compact(out, p);
      out += "}";
      return out;
    }
    const auto& e = std::get<CliInstallerEvent>(event);
    std::string out = notification_head("cli-installer-event");
    append_compact(out, e.value);
    out += "}";
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ------------------------------------------------------------------ broadcast

std::shared_ptr<EventBroadcast> EventBroadcast::create(size_t capacity, size_t max_bytes) {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<EventBroadcast>(new EventBroadcast(capacity, max_bytes));
}

EventBroadcast::EventBroadcast(size_t capacity, size_t max_bytes)
    : ring_(std::max<size_t>(capacity, 1)), max_bytes_(max_bytes) {}

size_t EventBroadcast::receiver_count() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

// Vacuously true without receivers. The `written_` check runs with `mu_` held, so it must not call
// back into the broadcast.
bool EventBroadcast::delivered() const {
  std::lock_guard lk(mu_);
  for (const auto* s : subs_) {
    if (s->cancelled_) continue;
    if (s->cursor_ < next_seq_ || (s->written_ && !s->written_())) return false;
  }
  return true;
}

size_t EventBroadcast::send(const DaemonEvent& event) {
  {
    std::lock_guard lk(mu_);
    if (subs_.empty() || closed_) return 0;  // nobody receives it: not even serialised
  }
  // Serialised outside the lock so that a large event does not hold up other threads; `publish`
  // therefore tests for subscribers again.
  auto line = daemon_event_to_notification(event);
  if (!line) return 0;
  return publish(std::make_shared<const std::string>(std::move(*line)));
}

size_t EventBroadcast::send_app_server_text(std::string_view workspace_id, std::string_view message) {
  {
    std::lock_guard lk(mu_);
    if (subs_.empty() || closed_) return 0;
  }
  auto line = app_server_event_line(workspace_id, message);
  if (!line) return 0;
  return publish(std::make_shared<const std::string>(std::move(*line)));
}

size_t EventBroadcast::send_app_server_text(const std::string& workspace_id, size_t room,
                                            const std::function<void(std::string&)>& write) {
  {
    std::lock_guard lk(mu_);
    if (subs_.empty() || closed_) return 0;
  }
  std::string line;
  try {
    reserve_for_writing(line, room);
    append_app_server_event(line, workspace_id, write, true);
  } catch (const std::exception&) {
    // A writer that throws loses the whole event; the partly written line never reaches the ring.
    return 0;
  }
  return publish(std::make_shared<const std::string>(std::move(line)));
}

size_t EventBroadcast::send_line(std::string line) {
  return publish(std::make_shared<const std::string>(std::move(line)));
}

size_t EventBroadcast::publish(std::shared_ptr<const std::string> line) {
  std::vector<std::shared_ptr<Waker>> to_wake;
  size_t receivers;
  {
    std::lock_guard lk(mu_);
    if (subs_.empty() || closed_) return 0;
    const uint64_t cap = ring_.size();
    auto& slot = ring_[next_seq_ % cap];
    if (slot) held_bytes_ -= slot->size();
    held_bytes_ += line->size();
    slot = std::move(line);
    ++next_seq_;
    oldest_seq_ = std::max(oldest_seq_, next_seq_ > cap ? next_seq_ - cap : 0);
    // Past the byte budget the oldest lines go; receivers behind skip them.
    while (held_bytes_ > max_bytes_ && oldest_seq_ + 1 < next_seq_) {
      // With a budget of 100 and held lines of 60, 30 and 50 bytes, dropping the first brings 140
      // down to 80. The emptied slot tells a later publish that its bytes are already subtracted.
      // Receivers that took the line keep their own reference.
      auto& old = ring_[oldest_seq_ % cap];
      if (old) held_bytes_ -= old->size();
      old.reset();
      ++oldest_seq_;
    }
    receivers = subs_.size();
    for (auto* s : subs_) {
      if (s->waiting_) {
        // Cleared so that further lines do not wake the same receiver again until `try_recv` finds
        // nothing and sets it. The copied waker stays valid even if the subscription is destroyed
        // once the lock is released.
        s->waiting_ = false;
        to_wake.push_back(s->waker_);
      }
    }
  }
  for (auto& w : to_wake) w->wake();
  return receivers;
}

std::shared_ptr<EventSubscription> EventBroadcast::subscribe(asio::any_io_executor ex) {
  std::lock_guard lk(mu_);
  // The subscription owns the broadcast while the broadcast keeps only a raw pointer back, so
  // there is no ownership cycle. Starting at `next_seq_` hides earlier lines.
  std::shared_ptr<EventSubscription> sub(new EventSubscription(shared_from_this(), std::move(ex), next_seq_));
  subs_.push_back(sub.get());
  return sub;
}

void EventBroadcast::close() {
  std::vector<std::shared_ptr<Waker>> to_wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Wakes everyone, waiting or not. Lines still in the ring are delivered first, since
    // `try_recv` looks at `closed_` last.
    for (auto* s : subs_) to_wake.push_back(s->waker_);
  }
  for (auto& w : to_wake) w->wake();
}

EventSubscription::EventSubscription(std::shared_ptr<EventBroadcast> b, asio::any_io_executor ex, uint64_t cursor)
    : broadcast_(std::move(b)), waker_(Waker::create(std::move(ex))), cursor_(cursor) {}

EventSubscription::~EventSubscription() {
  // Removes the raw pointer before the object goes away. The lock is released at the end of this
  // body, before `broadcast_` is dropped, so the mutex outlives it even for the last owner.
  std::lock_guard lk(broadcast_->mu_);
  auto& v = broadcast_->subs_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void EventSubscription::cancel() {
  {
    std::lock_guard lk(broadcast_->mu_);
    cancelled_ = true;
  }
  waker_->wake();
}

void EventSubscription::set_delivery_check(std::function<bool()> written) {
  std::lock_guard lk(broadcast_->mu_);
  written_ = std::move(written);
}

std::optional<EventSubscription::Item> EventSubscription::try_recv() {
  auto& b = *broadcast_;
  std::lock_guard lk(b.mu_);
  // Cancelling takes effect at once: lines not yet taken are abandoned.
  if (cancelled_) return Item{};
  const uint64_t cap = b.ring_.size();
  const uint64_t oldest = b.oldest_seq_;
  Item item;
  if (cursor_ < oldest) {
    // With the cursor at 3 and the oldest held line at 7, four lines are reported as skipped and
    // reading resumes at 7.
    item.skipped = oldest - cursor_;
    total_skipped_ += item.skipped;
    cursor_ = oldest;
  }
  if (cursor_ < b.next_seq_) {
    item.line = b.ring_[cursor_ % cap];
    ++cursor_;
    return item;
  }
  if (b.closed_) return item;  // null line: closed
  // Set under the same lock as the cursor test, so a line published right afterwards sees the flag
  // and wakes this receiver. None means "wait", whereas an item with a null line means the end.
  waiting_ = true;
  return std::nullopt;
}

awaitable<EventSubscription::Item> EventSubscription::recv() {
  for (;;) {
    if (auto item = try_recv()) co_return std::move(*item);
    co_await waker_->wait();
  }
}

awaitable<void> forward_daemon_events(std::shared_ptr<EventSubscription> subscription,
                                      std::function<bool(std::shared_ptr<const std::string>)> push) {
  for (;;) {
    auto item = co_await subscription->recv();
    // A cancelled subscription ends here too.
    if (!item.line) co_return;  // broadcast closed
    if (!push(std::move(item.line))) co_return;
  }
}

// ------------------------------------------------------------------ terminal queues

PtyLineQueue::PtyLineQueue(size_t capacity, std::function<void()> wake)
    : capacity_(capacity), wake_(std::move(wake)) {}

PtyLineQueue::Push PtyLineQueue::try_push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Push::Closed;
    if (!lines_) lines_.emplace();
    // With a capacity of 256 the 257th waiting line is refused, and the caller loses its text.
    if (lines_->size() >= capacity_) return Push::Full;
    lines_->push_back(std::move(line));
  }
  // Called after the lock is released, so the callback may use this queue.
  if (wake_) wake_();
  return Push::Ok;
}

std::optional<std::string> PtyLineQueue::try_pop() {
  std::lock_guard lk(mu_);
  if (!lines_ || lines_->empty()) return std::nullopt;
  std::string s = std::move(lines_->front());
  lines_->pop_front();
  return s;
}

bool PtyLineQueue::empty() const {
  std::lock_guard lk(mu_);
  return !lines_ || lines_->empty();
}

size_t PtyLineQueue::size() const {
  std::lock_guard lk(mu_);
  return lines_ ? lines_->size() : 0;
}

void PtyLineQueue::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Lines still queued are discarded, and later pushes get Closed.
  lines_.reset();
}

bool PtyLineQueue::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void OverflowSignal::try_signal() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    // Nothing in this class clears the flag, so the callback runs at most once per signal object.
    pending_ = true;
  }
  if (wake_) wake_();
}

bool OverflowSignal::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void ClaudePtySubscriberMap::register_subscriber(const std::string& connection_id, PtySubscriber subscriber) {
  std::lock_guard lk(mu_);
  // Registering an id again replaces its entry without closing the earlier queue.
  subs_[connection_id] = std::move(subscriber);
}

void ClaudePtySubscriberMap::unregister_subscriber(const std::string& connection_id) {
  std::lock_guard lk(mu_);
  subs_.erase(connection_id);
}

bool ClaudePtySubscriberMap::contains(const std::string& connection_id) const {
  std::lock_guard lk(mu_);
  return subs_.count(connection_id) != 0;
}

std::vector<std::string> ClaudePtySubscriberMap::connection_ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, sub] : subs_) ids.push_back(id);
  return ids;
}

bool ClaudePtySubscriberMap::backlogged(const std::string& connection_id) const {
  // The queue's own lock is taken inside the map's, as when publishing.
  std::lock_guard lk(mu_);
  auto it = subs_.find(connection_id);
  if (it == subs_.end()) return false;
  const auto& queue = it->second.queue;
  // For a capacity of 256 this turns true at 129 lines; 128 is not yet a backlog.
  return queue && queue->size() > queue->capacity() / 2;
}

void ClaudePtySubscriberMap::publish(std::string_view connection_id, std::string line) {
  std::shared_ptr<OverflowSignal> overflow;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(connection_id);
    if (it == subs_.end()) return;
    // A successful push runs the queue's wake while the map's mutex is still held, so a wake that
    // called back into the map would deadlock.
    switch (it->second.queue->try_push(std::move(line))) {
      case PtyLineQueue::Push::Ok:
        return;
      case PtyLineQueue::Push::Full:
        // Copied before the erase destroys the entry. The refused line is lost, and later lines
        // for this id find no entry and are dropped.
        overflow = it->second.overflow;
        subs_.erase(it);
        break;
      case PtyLineQueue::Push::Closed:
        subs_.erase(it);
        return;
    }
  }
  // Signalled after the map's mutex is released.
  if (overflow) overflow->try_signal();
}

std::optional<std::string> claude_pty_output_line(const ClaudePtyOutputReport& r) {
  // Written directly, keys in byte order: one output line per chunk of a
  // busy terminal, and base64 text needs no escaping.
  try {
    std::string out;
    out.reserve(96 + r.data_b64.size() + r.session_id.size() + r.terminal_id.size() + r.workspace_id.size());
    out += R"({"method":"claude-pty-output","params":{"dataB64":")";
    out += r.data_b64;
    out += R"(","seq":)";
    char digits[24];
    // The largest 64-bit value has 20 digits, so the buffer always suffices and the returned end
    // pointer needs no error check.
    out.append(digits, std::to_chars(digits, digits + sizeof digits, r.seq).ptr);
    out += R"(,"sessionId":)";
    append_string_literal(out, r.session_id);
    out += R"(,"terminalId":)";
    append_string_literal(out, r.terminal_id);
    out += R"(,"workspaceId":)";
    append_string_literal(out, r.workspace_id);
    out += "}}";
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> claude_pty_exit_line(const ClaudePtyExitRecord& r) {
  try {
    Json p = Json::object();
    p["workspaceId"] = r.workspace_id;
    p["terminalId"] = r.terminal_id;
    p["sessionId"] = r.session_id;
    p["reason"] = r.reason;
    // The key is left out when no exit code is known.
    if (r.exit_code) p["exitCode"] = *r.exit_code;
    std::string out = notification_head("claude-pty-exit");
    append_compact(out, p);
    out += "}";
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ClaudePtyEventSink::notify_claude_pty_output(const ClaudePtyOutputReport& report) {
  auto line = claude_pty_output_line(report);
  if (!line) return;
  map_->publish(report.connection_id, std::move(*line));
}

void ClaudePtyEventSink::notify_claude_pty_exit(const std::optional<std::string>& connection_id,
                                                const ClaudePtyExitRecord& record) {
  // Without an attached connection there is nobody to tell, so the exit is dropped.
  if (!connection_id) return;
  auto line = claude_pty_exit_line(record);
  if (!line) return;
  // Uses the same queue as the output, so the exit line follows output already queued for that
  // connection.
  map_->publish(*connection_id, std::move(*line));
}

}  // namespace velto::daemon
