#include "server/connection.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory_return.hpp"
#include "common/text.hpp"
#include "server/connection_signal.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/json_io.hpp"
#include "daemon/reply_text.hpp"
#include "server/request_scan.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace velto::daemon {

using boost::asio::ip::tcp;

struct ClientConnection;

class UnauthenticatedConnections {
 public:
  std::list<ClientConnection*> order;  // oldest first
  size_t buffered = 0;                 // bytes of their partial lines
};

namespace {

using Line = std::shared_ptr<const std::string>;

// A deque made at its first line: an empty std::deque already holds a block
// of memory, and an idle connection (or one whose replies all went straight
// to the socket) never queues a line.
class LineQueue {
 public:
  bool empty() const { return !q_ || q_->empty(); }
  Line& front() { return q_->front(); }
  void pop_front() { q_->pop_front(); }
  void push_back(Line l) {
    if (!q_) q_.emplace();
    q_->push_back(std::move(l));
  }
  void clear() { q_.reset(); }
  std::deque<Line>::iterator begin() { return q_ ? q_->begin() : std::deque<Line>::iterator(); }
  std::deque<Line>::iterator end() { return q_ ? q_->end() : std::deque<Line>::iterator(); }

 private:
  std::optional<std::deque<Line>> q_;
};

constexpr char kNewline = '\n';
// What the connections hold for reading, for connection_read_buffer_bytes.
std::atomic<size_t> g_read_buffer_bytes{0};
// At most this many lines go into one direct write.
constexpr size_t kDirectWriteLines = 64;
// At most this many bytes go to the socket in one write: a large reply is
// written in slices, each handed to the kernel on its own turn of the runtime
// thread, so that other connections are served between them.
constexpr size_t kWriteSliceBytes = 64u << 10;
// Pipelined requests handled before other connections get a turn.
constexpr unsigned kLinesPerTurn = 16;

enum class CloseCause { None, Overflow, AuthDeadline, Evicted, WrongTokens, Unreadable };


}  // namespace

struct ClientConnection : std::enable_shared_from_this<ClientConnection> {
  ClientConnection(tcp::socket s, std::shared_ptr<ServerContext> c)
      : socket(std::move(s)),
        ctx(std::move(c)),
        reader_signal(socket.get_executor()),
        space_signal(socket.get_executor()),
        auth_timer(socket.get_executor()) {}
  ~ClientConnection() {
    leave_unauthenticated();
    g_read_buffer_bytes -= counted_read_bytes;
  }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  tcp::socket socket;
  std::shared_ptr<ServerContext> ctx;
  std::string id;
  bool authenticated = false;
  std::optional<DaemonChannel> channel;

  // Reply queue (replies and, on the control channel, notifications). The
  // front line may be partly written already (`head_written` bytes).
  LineQueue replies;
  size_t head_written = 0;
  size_t queued_bytes = 0;  // bytes of the reply queue not yet written, newlines included
  size_t held_peak = 0;     // the most this connection held in its buffers
  bool replies_closed = false;
  bool writing = false;  // the writer task has a write in flight
  std::shared_ptr<Waker> writer_waker;
  std::vector<asio::const_buffer> direct_bufs;
  // The text of the reply being sent, kept between replies so that its room
  // is reused.
  std::string reply_text;
  // Claude terminal queue (bounded) and its overflow signal.
  std::shared_ptr<PtyLineQueue> pty_queue;
  std::shared_ptr<OverflowSignal> overflow;
  std::shared_ptr<EventSubscription> subscription;

  bool stopping = false;
  bool writer_stopped = false;
  std::shared_ptr<Waker> writer_done;  // woken when the writer stops

  // The reader waits on this for input, for room in the reply queue, or for a
  // reason to close; the event forwarder waits on `space_signal` for room.
  ConnectionSignal reader_signal;
  ConnectionSignal space_signal;
  // The reader's one read in flight and what it brought. An idle connection
  // waits with a small read room; once a read fills it (a long request, or
  // several at once) the reads go to a large one until the input is used up.
  std::array<char, kSmallReadSize> small_chunk;
  std::unique_ptr<char[]> large_chunk;
  char* read_room() { return large_chunk ? large_chunk.get() : small_chunk.data(); }
  size_t read_room_size() const { return large_chunk ? kReadBufferSize : kSmallReadSize; }
  // After a read of `n` bytes: a read that filled the small room asks for the
  // large one; a reader with nothing left over goes back to the small one.
  void fit_read_room(size_t n, bool input_used_up) {
    if (read_pending) return;
    if (!large_chunk && n == kSmallReadSize) {
      large_chunk = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    } else if (large_chunk && input_used_up) {
      large_chunk.reset();
    }
  }
  // Counts what the reader holds now (the large room, and `line_room` bytes of
  // partial-line text) in the connections' total.
  size_t counted_read_bytes = 0;
  void count_read_buffers(size_t line_room) {
    const size_t now = (large_chunk ? kReadBufferSize : 0) + line_room;
    g_read_buffer_bytes += now;
    g_read_buffer_bytes -= counted_read_bytes;
    counted_read_bytes = now;
  }
  bool read_pending = false;  // a read is in flight
  bool read_done = false;     // its outcome waits in `read_bytes` / `read_error`
  size_t read_bytes = 0;
  boost::system::error_code read_error;
  bool reader_paused = false;
  bool forwarder_paused = false;
  CloseCause close_cause = CloseCause::None;

  unsigned wrong_tokens = 0;
  asio::steady_timer auth_timer;
  std::optional<std::list<ClientConnection*>::iterator> unauthenticated_entry;
  size_t counted_buffered = 0;

  const ConnectionLimits& limits() const { return ctx->limits; }
  size_t queue_limit() const {
    return authenticated ? limits().reply_queue_bytes : limits().unauthenticated_reply_queue_bytes;
  }
  bool queue_full() const { return queued_bytes >= queue_limit(); }
  bool queue_has_room_again() const {
    return queued_bytes <= queue_limit() / 2 || writer_stopped || replies_closed;
  }

  void request_close(CloseCause cause) {
    if (close_cause == CloseCause::None) close_cause = cause;
    reader_signal.notify();
  }

  // Wakes whoever waits for room once the queue has drained to half its limit.
  void notify_room() {
    if (!queue_has_room_again()) return;
    if (reader_paused) reader_signal.notify();
    if (forwarder_paused) space_signal.notify();
  }

  // Starts the read of the next input unless one is in flight or its outcome
  // is still to be taken. The read is started only when the reader has no
  // complete line left, and the reactor tries it at once only when input
  // arrived since the last read took everything: a client that waits for each
  // reply costs one readiness wait and one read per request, with no
  // re-registration of the socket and no read that finds nothing.
  void start_read() {
    if (read_pending || read_done) return;
    read_pending = true;
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    socket.async_read_some(asio::buffer(read_room(), read_room_size()), [weak](boost::system::error_code ec, size_t n) {
      auto conn = weak.lock();
      if (!conn) return;
      conn->read_pending = false;
      conn->read_done = true;
      conn->read_bytes = n;
      conn->read_error = ec;
      conn->reader_signal.notify_now();
    });
  }

  void stop_writer() {
    writer_stopped = true;
    writing = false;
    replies.clear();
    head_written = 0;
    queued_bytes = 0;
    // Nothing reads the terminal queue any more: closing it makes the next
    // terminal line drop the subscription instead of filling the queue until
    // it overflows and ends a connection that is still reading.
    pty_queue->close();
    writer_done->wake();
    writer_waker->wake();
    notify_room();
  }

  // Writes what the reply queue holds without waiting, when no write is in
  // flight; what the socket does not take is left to the writer task.
  void flush_now() {
    if (writing || writer_stopped || stopping || replies.empty()) return;
    direct_bufs.clear();
    size_t offset = head_written;
    size_t room = kWriteSliceBytes;
    for (auto it = replies.begin(); it != replies.end() && direct_bufs.size() < 2 * kDirectWriteLines && room > 0;
         ++it) {
      const std::string& l = **it;
      if (offset < l.size()) {
        const size_t part = std::min(l.size() - offset, room);
        direct_bufs.push_back(asio::buffer(l.data() + offset, part));
        room -= part;
        if (part < l.size() - offset) break;
      }
      if (room == 0) break;
      direct_bufs.push_back(asio::buffer(&kNewline, 1));
      --room;
      offset = 0;
    }
    boost::system::error_code ec;
    size_t n = socket.write_some(direct_bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      stop_writer();
      return;
    }
    queued_bytes -= std::min(queued_bytes, n);
    while (n > 0 && !replies.empty()) {
      const size_t left = replies.front()->size() + 1 - head_written;
      if (n < left) {
        head_written += n;
        break;
      }
      n -= left;
      replies.pop_front();
      head_written = 0;
    }
    if (!replies.empty()) writer_waker->wake();
  }

  // Puts a line on the reply queue; false when the writer has stopped. With
  // `more_coming` the caller is about to queue further lines, so the write
  // is left to the writer task (one write for all of them).
  bool push(Line line, bool more_coming = false) {
    if (replies_closed || writer_stopped) return false;
    queued_bytes += line->size() + 1;
    held_peak = std::max(held_peak, queued_bytes);
    replies.push_back(std::move(line));
    if (writing) return true;
    if (more_coming) {
      writer_waker->wake();
      return true;
    }
    flush_now();
    return true;
  }

  // Sends the line in `reply_text`. When nothing is queued before it and no
  // write is in flight it is written straight from there, with no copy onto
  // the queue; what the socket does not take is queued for the writer task.
  void send_reply_text(bool more_coming) {
    if (replies_closed || writer_stopped) return;
    held_peak = std::max(held_peak, reply_text.size() + 1);
    if (more_coming || writing || stopping || !replies.empty()) {
      push(std::make_shared<const std::string>(std::move(reply_text)), more_coming);
      return;
    }
    reply_text += kNewline;
    boost::system::error_code ec;
    size_t n = socket.write_some(asio::buffer(reply_text.data(), std::min(reply_text.size(), kWriteSliceBytes)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      stop_writer();
      return;
    }
    if (n == reply_text.size()) {
      if (n >= kReturnMemoryAfterBytes || take_memory_to_return()) return_free_memory_once_quiet(socket.get_executor());
      // Not kept for the next reply: it would hold megabytes for as long as
      // the connection lives.
      if (reply_text.capacity() >= kReturnMemoryAfterReplyBytes) std::string().swap(reply_text);
      return;
    }
    reply_text.pop_back();
    queued_bytes += reply_text.size() + 1 - n;
    head_written = n;
    replies.push_back(std::make_shared<const std::string>(std::move(reply_text)));
    writer_waker->wake();
  }

  void enter_unauthenticated() {
    if (!ctx->unauthenticated) ctx->unauthenticated = std::make_shared<UnauthenticatedConnections>();
    auto& u = *ctx->unauthenticated;
    const size_t cap = std::max<size_t>(limits().unauthenticated_connections, 1);
    while (u.order.size() >= cap) {
      ClientConnection* oldest = u.order.front();
      oldest->leave_unauthenticated();
      oldest->request_close(CloseCause::Evicted);
    }
    unauthenticated_entry = u.order.insert(u.order.end(), this);
  }

  void leave_unauthenticated() {
    if (!unauthenticated_entry) return;
    auto& u = *ctx->unauthenticated;
    u.buffered -= std::min(u.buffered, counted_buffered);
    counted_buffered = 0;
    u.order.erase(*unauthenticated_entry);
    unauthenticated_entry.reset();
  }

  // Records the size of the partial line kept while not authenticated; false
  // when that takes every such connection together past their cap.
  bool keep_partial_line(size_t bytes) {
    if (!unauthenticated_entry) return true;
    auto& u = *ctx->unauthenticated;
    u.buffered = u.buffered - std::min(u.buffered, counted_buffered) + bytes;
    counted_buffered = bytes;
    return bytes <= limits().unauthenticated_free_line || u.buffered <= limits().unauthenticated_buffered_bytes;
  }
};

namespace {

using Connection = ClientConnection;

awaitable<void> write_connection_lines(std::shared_ptr<Connection> c) {
  std::vector<Line> batch;
  std::vector<std::string> pty_lines;
  std::vector<asio::const_buffer> bufs;
  std::vector<asio::const_buffer> slice;
  try {
    for (;;) {
      if (c->stopping || c->writer_stopped) break;
      batch.clear();
      pty_lines.clear();
      bufs.clear();
      size_t bytes = 0;
      const size_t first_offset = c->head_written;
      // The reply queue is preferred whenever both queues hold lines.
      while (!c->replies.empty() && batch.size() < 512 && bytes < (1u << 20)) {
        bytes += c->replies.front()->size() + 1;
        batch.push_back(std::move(c->replies.front()));
        c->replies.pop_front();
      }
      c->head_written = 0;
      if (batch.empty()) {
        while (pty_lines.size() < 64) {
          auto l = c->pty_queue->try_pop();
          if (!l) break;
          pty_lines.push_back(std::move(*l));
        }
      }
      if (batch.empty() && pty_lines.empty()) {
        if (c->replies_closed && c->pty_queue->closed()) break;
        co_await c->writer_waker->wait();
        continue;
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        const std::string& l = *batch[i];
        const size_t offset = i == 0 ? first_offset : 0;
        if (offset < l.size()) bufs.push_back(asio::buffer(l.data() + offset, l.size() - offset));
        bufs.push_back(asio::buffer(&kNewline, 1));
      }
      for (auto& l : pty_lines) {
        bufs.push_back(asio::buffer(l));
        bufs.push_back(asio::buffer(&kNewline, 1));
      }
      boost::system::error_code ec;
      c->writing = true;
      // In slices: each write completes through the scheduler, so other
      // connections have their turn between them.
      size_t total = 0;
      for (const auto& b : bufs) total += b.size();
      size_t n = 0;
      size_t at = 0, at_offset = 0;  // the first buffer not yet written, and how much of it was
      while (n < total) {
        slice.clear();
        size_t room = kWriteSliceBytes;
        for (size_t i = at, offset = at_offset; i < bufs.size() && room > 0; ++i, offset = 0) {
          const size_t part = std::min(bufs[i].size() - offset, room);
          slice.push_back(asio::buffer(static_cast<const char*>(bufs[i].data()) + offset, part));
          room -= part;
        }
        size_t wrote = co_await c->socket.async_write_some(slice, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || wrote == 0) break;
        n += wrote;
        while (wrote > 0) {
          const size_t left = bufs[at].size() - at_offset;
          if (wrote < left) {
            at_offset += wrote;
            break;
          }
          wrote -= left;
          ++at;
          at_offset = 0;
        }
      }
      c->writing = false;
      if (ec || n < total) break;
      if (!batch.empty()) {
        c->queued_bytes -= std::min(c->queued_bytes, bytes - first_offset);
        batch.clear();
        c->notify_room();
        if (bytes >= kReturnMemoryAfterBytes || take_memory_to_return())
          return_free_memory_once_quiet(c->socket.get_executor());
      }
    }
  } catch (const std::exception&) {
  }
  c->stop_writer();
}

// Turns the broadcast's events into lines on the connection's reply queue,
// waiting while the queue is full (the broadcast then skips what this
// connection missed, as for any receiver that falls behind).
awaitable<void> forward_connection_events(std::shared_ptr<Connection> c, std::shared_ptr<EventSubscription> sub) {
  for (;;) {
    while (c->queue_full() && !c->replies_closed && !c->writer_stopped) {
      c->forwarder_paused = true;
      co_await c->space_signal.wait();
    }
    c->forwarder_paused = false;
    auto item = co_await sub->recv();
    if (!item.line) co_return;  // cancelled or closed
    if (!c->push(std::move(item.line))) co_return;
  }
}

void bind_channel(const std::shared_ptr<Connection>& c, DaemonChannel channel) {
  c->authenticated = true;
  c->channel = channel;
  c->leave_unauthenticated();
  c->auth_timer.cancel();
  if (channel == DaemonChannel::ClaudePty) {
    register_pty_subscriber(*c->ctx->pty_subscribers, c->id, PtySubscriber{c->pty_queue, c->overflow});
    return;
  }
  auto broadcast = c->ctx->event_sender.broadcast();
  if (!broadcast) return;
  c->subscription = broadcast->subscribe(c->socket.get_executor());
  // Written out: nothing left on the reply queue nor in a write under way.
  c->subscription->set_delivery_check([weak = std::weak_ptr<Connection>(c)] {
    auto conn = weak.lock();
    return !conn || conn->writer_stopped || conn->stopping || (conn->replies.empty() && !conn->writing);
  });
  asio::co_spawn(c->socket.get_executor(), forward_connection_events(c, c->subscription), asio::detached);
}

// Sends the reply line held in `c.reply_text`. Events already sent (for
// example by the body that produced this reply) go out before the reply, not
// after it.
void send_reply_text(Connection& c, bool more_coming) {
  if (c.subscription) {
    while (auto item = c.subscription->try_recv()) {
      if (!item->line || !c.push(std::move(item->line), true)) break;
    }
  }
  c.send_reply_text(more_coming);
}

void queue_reply_line(Connection& c, std::string line, bool more_coming) {
  c.reply_text = std::move(line);
  send_reply_text(c, more_coming);
}

void queue_reply(Connection& c, const std::optional<uint64_t>& id, const MethodResult& outcome, bool more_coming) {
  if (!id) return;
  std::string& line = c.reply_text;
  line.clear();
  try {
    if (outcome)
      append_result_line(line, *id, *outcome);
    else
      append_error_line(line, *id, outcome.error());
  } catch (const std::exception&) {
    line = serialization_failed_line(*id);
  }
  send_reply_text(c, more_coming);
}

// A reply whose result is already compact text.
void queue_reply_text(Connection& c, const std::optional<uint64_t>& id, std::string_view result_text,
                      bool more_coming) {
  if (!id) return;
  std::string& line = c.reply_text;
  line.clear();
  line += "{\"id\":";
  line += std::to_string(*id);
  line += ",\"result\":";
  line += result_text;
  line += '}';
  send_reply_text(c, more_coming);
}

// A large result is written as text (and freed) on the blocking pool, so the
// runtime thread goes on serving other connections meanwhile; this
// connection's next request waits for it, which keeps the order.
awaitable<void> queue_result(std::shared_ptr<Connection> c, std::optional<uint64_t> id, MethodResult& outcome,
                             bool more_coming) {
  if (!id) co_return;
  if (!outcome || !reply_value_is_large(*outcome, c->limits().large_reply_bytes)) {
    queue_reply(*c, id, outcome, more_coming);
    co_return;
  }
  auto line = co_await reply_line_for(*id, std::move(outcome), 0);
  queue_reply_line(*c, std::move(line), more_coming);
}

// A request that needs a method body.
struct MethodCall {
  std::optional<uint64_t> id;
  std::string method;
  Json params;
};

// The request text of a line: without the white space around it.
std::string_view request_text(std::string_view raw) {
  // A line that starts and ends with a visible ASCII character (almost
  // every line) has no white space around it to trim.
  const auto visible_ascii = [](char ch) { return ch > ' ' && ch < '\x7f'; };
  return !raw.empty() && visible_ascii(raw.front()) && visible_ascii(raw.back()) ? raw : trim_white_space(raw);
}

// The id and method of a parsed request; its params move to `params`.
void read_request(Json& request, std::optional<uint64_t>& id, std::string_view& method, Json& params) {
  if (!request.is_object()) return;
  id = request_id(request);
  if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get_ref<const std::string&>();
  if (auto p = request.find("params"); p != request.end()) params = std::move(*p);
}

bool take_request(const std::shared_ptr<Connection>& c, const std::optional<uint64_t>& id, std::string_view method,
                  Json& params, bool more_coming, MethodCall& call);

// Answers a request line at once when no method body is needed (malformed
// lines, "auth", refusals, "ping"): most requests of a client that only
// checks the daemon cost no coroutine. Otherwise leaves the request in `call`
// and returns true.
bool take_line(const std::shared_ptr<Connection>& c, std::string_view raw, bool more_coming, MethodCall& call) {
  const auto text = request_text(raw);
  if (text.empty()) return false;
  std::optional<uint64_t> id;
  std::string_view method;
  Json params;
  Result<Json> parsed = Json();
  if (auto plain = scan_plain_request(text)) {
    id = plain->id;
    method = plain->method;
  } else {
    parsed = parse_json_line(text);
    if (!parsed) return false;  // malformed lines are dropped silently
    read_request(*parsed, id, method, params);
  }
  return take_request(c, id, method, params, more_coming, call);
}

// The same for a request already parsed; `params` moves to `call` when a
// method body needs them, else stays.
bool take_request(const std::shared_ptr<Connection>& c, const std::optional<uint64_t>& id, std::string_view method,
                  Json& params, bool more_coming, MethodCall& call) {
  const auto& token = c->ctx->options->token;
  if (method == "auth") {
    if (c->channel) {
      queue_reply(*c, id, err(kChannelAlreadyBound), more_coming);
      return false;
    }
    if (token) {
      auto offered = token_from_auth_params(params).value_or(std::string());
      if (!tokens_equal(offered, *token)) {
        // Guessing is cut short: the connection closes after a few wrong tokens.
        const bool last = ++c->wrong_tokens >= c->limits().wrong_tokens;
        queue_reply(*c, id, err(kInvalidToken), more_coming && !last);
        if (last) c->request_close(CloseCause::WrongTokens);
        return false;
      }
    }
    auto channel = parse_daemon_channel(params);
    if (!channel) {
      queue_reply(*c, id, err(channel.error()), more_coming);
      return false;
    }
    bind_channel(c, *channel);
    queue_reply(*c, id, Json{{"channel", std::string(daemon_channel_name(*channel))}, {"ok", true}}, more_coming);
    return false;
  }

  if (!c->authenticated) {
    queue_reply(*c, id, err(kUnauthorized), more_coming);
    return false;
  }
  if (!c->channel) bind_channel(c, DaemonChannel::Control);
  if (auto refusal = channel_refusal(*c->channel, method)) {
    queue_reply(*c, id, err(std::string(*refusal)), more_coming);
    return false;
  }
  if (auto result = result_without_body(method)) {
    queue_reply_text(*c, id, *result, more_coming);
    return false;
  }
  call.id = id;
  call.method = method;
  call.params = std::move(params);
  return true;
}

// Frees what a long request line was parsed into on the blocking pool, and
// hands its memory back once the daemon is quiet.
void release_long_request(const std::shared_ptr<Connection>& c, Json& value, LongRequestPart part) {
  if (value.is_null()) return;
  release_long_request_value(value, part);
  return_free_memory_once_quiet(c->socket.get_executor());
}

awaitable<void> run_call(const std::shared_ptr<Connection>& c, MethodCall& call, bool more_coming,
                         bool long_line = false) {
  auto outcome = co_await dispatch_rpc(*c->ctx->methods, kClientVersion, call.params, *c->ctx->state,
                                       c->ctx->terminals.get(), c->id, call.method);
  if (long_line)
    release_long_request(c, call.params, LongRequestPart::Params);
  else
    call.params = Json();
  co_await queue_result(c, call.id, outcome, more_coming);
}

// A long request line, as the blocking pool read it.
struct LongLine {
  std::string buffer;  // the reader's buffer, handed back
  bool readable = false;
  Result<Json> request = Json();
};

// Decodes the line at [start, end) of `buffer` (a line of kLongRequestLine
// bytes or more) on the blocking pool (the buffer travels there and back, so
// that the pool never reads memory the connection might free) and answers it.
// This connection's next request waits for it, which keeps the order.
awaitable<bool> take_long_line(const std::shared_ptr<Connection>& c, std::string& buffer, size_t start, size_t end,
                               bool more_coming) {
  auto decode = [text = std::move(buffer), start, end]() mutable {
    LongLine out;
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.readable = is_valid_utf8(line);
    if (out.readable) {
      const auto request = request_text(line);
      out.request = request.empty() ? Result<Json>(err("empty")) : parse_json_line(request);
    }
    note_long_request_decoded();
    out.buffer = std::move(text);
    return out;
  };
  LongLine decoded = co_await run_blocking(std::move(decode));
  buffer = std::move(decoded.buffer);
  if (!decoded.readable) co_return false;
  if (!decoded.request) co_return true;  // malformed (or blank) lines are dropped silently
  std::optional<uint64_t> id;
  std::string_view method;
  Json params;
  read_request(*decoded.request, id, method, params);
  MethodCall call;
  const bool needs_body = take_request(c, id, method, params, more_coming, call);
  release_long_request(c, params, LongRequestPart::Params);
  release_long_request(c, *decoded.request, LongRequestPart::Request);
  if (needs_body) co_await run_call(c, call, more_coming, true);
  co_return true;
}

// How long a connection that reached end of stream waits for the replies it
// already queued to be written before it closes.
constexpr auto kFlushOnEndOfStream = std::chrono::seconds(2);

awaitable<void> close_connection(const std::shared_ptr<Connection>& c, bool flush_queued) {
  c->leave_unauthenticated();
  c->auth_timer.cancel();
  if (c->channel == DaemonChannel::ClaudePty) unregister_pty_subscriber(*c->ctx->pty_subscribers, c->id);
  if (auto terminals = c->ctx->terminals) {
    // A named job: a capturing temporary inside the co_await expression is
    // destroyed twice by some compilers.
    auto detach = [terminals, id = c->id] { terminals->detach_connection(id); };
    try {
      co_await run_blocking(std::move(detach));
    } catch (const std::exception&) {
      // The worker failed ("Claude terminal worker stopped unexpectedly"): nothing more to do.
    }
  }
  // No line is queued from here on: the reply sender is dropped, the event
  // forwarder and the terminal queue end.
  c->replies_closed = true;
  if (c->subscription) c->subscription->cancel();
  c->pty_queue->close();
  c->space_signal.notify();
  if (flush_queued && !c->writer_stopped) {
    // A client that stopped sending (end of stream) still gets the replies to
    // what it sent; the writer ends once they are out.
    c->writer_waker->wake();
    asio::steady_timer limit(c->socket.get_executor(), kFlushOnEndOfStream);
    auto waker = c->writer_done;
    limit.async_wait([waker](boost::system::error_code) { waker->wake(); });
    while (!c->writer_stopped) {
      co_await c->writer_done->wait();
      if (limit.expiry() <= asio::steady_timer::clock_type::now()) break;
    }
    limit.cancel();
  }
  c->stopping = true;
  c->writer_waker->wake();
  boost::system::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_both, ec);
  c->socket.close(ec);
  if (!c->writing) {
    c->replies.clear();
    c->queued_bytes = 0;
  }
  if (c->held_peak >= kReturnMemoryAfterBytes) {
    // The freed buffers go back to the system instead of staying in the
    // allocator's free lists.
    auto give_back = [] { return_free_memory(); };
    co_await run_blocking(std::move(give_back));
  }
}

awaitable<void> serve(std::shared_ptr<Connection> c) {
  c->id = new_connection_id();
  c->authenticated = !c->ctx->options->token.has_value();
  auto ex = c->socket.get_executor();
  c->writer_waker = Waker::create(ex);
  c->writer_done = Waker::create(ex);
  std::weak_ptr<Waker> weak_waker = c->writer_waker;
  c->pty_queue = std::make_shared<PtyLineQueue>(kClaudePtyQueueCapacity, [weak_waker] {
    if (auto w = weak_waker.lock()) w->wake();
  });
  std::weak_ptr<Connection> weak = c;
  c->overflow = std::make_shared<OverflowSignal>([weak, ex] {
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) conn->request_close(CloseCause::Overflow);
    });
  });
  boost::system::error_code ec;
  // Replies are written at once when the socket takes them.
  c->socket.non_blocking(true, ec);
  if (!c->authenticated) {
    c->enter_unauthenticated();
    c->auth_timer.expires_after(c->limits().auth_deadline);
    c->auth_timer.async_wait([weak](boost::system::error_code e) {
      if (e) return;
      if (auto conn = weak.lock(); conn && !conn->authenticated) conn->request_close(CloseCause::AuthDeadline);
    });
  }
  asio::co_spawn(ex, write_connection_lines(c), asio::detached);

  std::string buf;
  size_t start = 0;      // first byte of the current line
  size_t scan_from = 0;  // where the search for "\n" resumes
  const auto too_long = [&](size_t len) { return !c->authenticated && len > kUnauthenticatedLineLimit; };
  bool end_of_stream = false;
  unsigned handled_in_turn = 0;
  MethodCall call;

  for (;;) {
    if (c->close_cause != CloseCause::None) break;
    const char* base = buf.data();
    const void* nl = scan_from < buf.size() ? std::memchr(base + scan_from, '\n', buf.size() - scan_from) : nullptr;
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (too_long(line.size()) || (end - start < kLongRequestLine && !is_valid_utf8(line))) {
        c->close_cause = CloseCause::Unreadable;
        break;
      }
      // Back-pressure: while the client does not take its replies, its next
      // request waits.
      if (c->queue_full() && !c->writer_stopped) {
        c->reader_paused = true;
        while (!c->queue_has_room_again() && c->close_cause == CloseCause::None) co_await c->reader_signal.wait();
        c->reader_paused = false;
        if (c->close_cause != CloseCause::None) break;
      }
      const bool more_coming = std::memchr(base + end + 1, '\n', buf.size() - end - 1) != nullptr;
      if (end - start >= kLongRequestLine) {
        if (!co_await take_long_line(c, buf, start, end, more_coming)) {
          c->close_cause = CloseCause::Unreadable;
          break;
        }
      } else if (take_line(c, line, more_coming, call)) {
        co_await run_call(c, call, more_coming);
      }
      start = end + 1;
      scan_from = start;
      if (more_coming && ++handled_in_turn >= kLinesPerTurn) {
        // A long run of pipelined requests: let other connections have their turn.
        handled_in_turn = 0;
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    // No complete line left: keep the partial one and read more.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    if (buf.empty() && buf.capacity() > kKeptReadBufferCapacity) std::string().swap(buf);
    if (buf.empty()) c->fit_read_room(0, true);
    scan_from = buf.size();
    if (too_long(buf.size() > 0 && buf.back() == '\r' ? buf.size() - 1 : buf.size())) break;
    if (!c->keep_partial_line(buf.size())) break;
    if (!c->read_done) {
      handled_in_turn = 0;
      c->start_read();
      c->count_read_buffers(buf.capacity());
      co_await c->reader_signal.wait();
      continue;
    }
    // A read that found input already waiting completes through the
    // scheduler, so other connections have had their turn by now.
    c->read_done = false;
    const size_t n = c->read_bytes;
    if (c->read_error || n == 0) {
      end_of_stream = c->read_error == asio::error::eof;
      if (end_of_stream && !buf.empty()) {
        // A last line without "\n" still counts; a long one is decoded on
        // the blocking pool like any other.
        std::string_view line(buf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!too_long(line.size()) && buf.size() >= kLongRequestLine) {
          co_await take_long_line(c, buf, 0, buf.size(), false);
        } else if (!too_long(line.size()) && is_valid_utf8(line) && take_line(c, line, false, call)) {
          co_await run_call(c, call, false);
        }
      }
      break;
    }
    buf.append(c->read_room(), n);
    c->fit_read_room(n, false);
    c->held_peak = std::max(c->held_peak, buf.capacity());
  }
  buf = std::string();
  c->count_read_buffers(0);
  const bool flush = end_of_stream || c->close_cause == CloseCause::WrongTokens;
  co_await close_connection(c, flush && c->close_cause != CloseCause::Overflow);
}

}  // namespace

awaitable<void> handle_client_connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(ctx));
  try {
    co_await serve(c);
  } catch (const std::exception& e) {
    std::cerr << "[daemon] connection failed: " << e.what() << std::endl;
    boost::system::error_code ec;
    c->leave_unauthenticated();
    c->auth_timer.cancel();
    c->stopping = true;
    c->replies_closed = true;
    if (c->subscription) c->subscription->cancel();
    if (c->writer_waker) c->writer_waker->wake();
    if (c->pty_queue) c->pty_queue->close();
    c->space_signal.notify();
    c->socket.close(ec);
  }
}

size_t connection_read_buffer_bytes() { return g_read_buffer_bytes.load(); }

std::optional<std::string> token_from_auth_params(const Json& params) {
  if (params.is_string()) return params.get<std::string>();
  if (params.is_object()) {
    auto it = params.find("token");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace velto::daemon
