/*
 * Serves one TCP client of the daemon: requests and replies are JSON texts, one per line. A reader
 * coroutine cuts the incoming bytes into lines and runs each request to its end before taking the
 * next, while a second coroutine writes whatever is queued; they meet in a shared Connection. An
 * accepted auth, or the first other request when no token is set, binds the connection to the
 * control or the Claude terminal channel, which decides the methods it may call and the events it
 * receives. Closing stops new lines first, then may let the writer drain, and shuts the socket
 * last.
 */
#include "daemon/connection.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/json_io.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <iostream>
#include <random>
#include <vector>

namespace velto::daemon {

namespace {

using boost::asio::ip::tcp;
using Line = std::shared_ptr<const std::string>;

// Eleven characters, hence the "len > 10" test in channel_refusal: no shorter name can carry this
// prefix.
constexpr std::string_view kClaudePtyPrefix = "claude_pty_";

// Both coroutines hold this by shared pointer, so it outlives whichever ends first. Callbacks
// stored inside it, or handed to the event forwarder, hold weak pointers, since a shared one would
// form a cycle or keep a closed connection alive.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<ServerContext> c) : socket(std::move(s)), ctx(std::move(c)) {}

  tcp::socket socket;
  std::shared_ptr<ServerContext> ctx;
  std::string id;
  bool authenticated = false;
  // Empty until bind_channel runs, then fixed: a later auth is refused.
  std::optional<DaemonChannel> channel;

  // Reply queue (unbounded; replies and, on the control channel, notifications).
  std::deque<Line> replies;
  // Refuses new lines but lets the writer finish those already queued; `stopping` below ends it
  // before its next batch, even with lines left.
  bool replies_closed = false;
  std::shared_ptr<Waker> writer_waker;
  // Claude terminal queue (bounded) and its overflow signal.
  std::shared_ptr<PtyLineQueue> pty_queue;
  std::shared_ptr<OverflowSignal> overflow;
  bool overflowed = false;  // seen on the runtime thread
  std::shared_ptr<EventSubscription> subscription;

  bool stopping = false;
  bool writer_stopped = false;
  std::shared_ptr<Waker> writer_done;  // woken when the writer stops

  // Puts a line on the reply queue; false when the writer has stopped.
  bool push(Line line) {
    if (replies_closed || writer_stopped) return false;
    replies.push_back(std::move(line));
    writer_waker->wake();
    return true;
  }
};

awaitable<void> write_connection_lines(std::shared_ptr<Connection> c) {
  static const char newline = '\n';
  // These two own the text that `bufs` points into, so neither may change until the write has
  // completed.
  std::vector<Line> batch;
  std::vector<std::string> pty_lines;
  std::vector<asio::const_buffer> bufs;
  try {
    for (;;) {
      if (c->stopping) break;
      batch.clear();
      pty_lines.clear();
      // The size is tested before a line is taken, so one reply of 5 MiB still goes out whole, and
      // the batch ends right after it.
      size_t bytes = 0;
      // The reply queue is preferred whenever both queues hold lines.
      while (!c->replies.empty() && batch.size() < 512 && bytes < (1u << 20)) {
        bytes += c->replies.front()->size();
        batch.push_back(std::move(c->replies.front()));
        c->replies.pop_front();
      }
      // Terminal lines are taken only when no reply was waiting, and at most 64 at a time, so a
      // reply queued during a write waits for that one batch at most.
      if (batch.empty()) {
        while (pty_lines.size() < 64) {
          auto l = c->pty_queue->try_pop();
          if (!l) break;
          pty_lines.push_back(std::move(*l));
        }
      }
      if (batch.empty() && pty_lines.empty()) {
        // Both sources must be closed as well as empty, otherwise a later line would find no
        // writer.
        if (c->replies_closed && c->pty_queue->closed()) break;
        co_await c->writer_waker->wait();
        continue;
      }
      // Built only after both vectors are full: a vector that grows may move its strings and leave
      // earlier buffers dangling.
      bufs.clear();
      for (auto& l : batch) {
        bufs.push_back(asio::buffer(*l));
        bufs.push_back(asio::buffer(&newline, 1));
      }
      for (auto& l : pty_lines) {
        bufs.push_back(asio::buffer(l));
        bufs.push_back(asio::buffer(&newline, 1));
      }
      boost::system::error_code ec;
      size_t n = co_await asio::async_write(c->socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
    }
  } catch (const std::exception&) {
  }
  // Set before the wake below, because close_connection tests this flag each time it is woken.
  c->writer_stopped = true;
  c->replies.clear();
  // Nothing reads the terminal queue any more: closing it makes the next
  // terminal line drop the subscription instead of filling the queue until it
  // overflows and ends a connection that is still reading.
  c->pty_queue->close();
  c->writer_done->wake();
}

// Runs once per connection. The terminal channel returns early and so gets no daemon events; a
// control channel without a broadcast is still bound, but receives none.
void bind_channel(const std::shared_ptr<Connection>& c, DaemonChannel channel) {
  c->authenticated = true;
  c->channel = channel;
  if (channel == DaemonChannel::ClaudePty) {
    register_pty_subscriber(*c->ctx->pty_subscribers, c->id, PtySubscriber{c->pty_queue, c->overflow});
    return;
  }
  auto broadcast = c->ctx->event_sender.broadcast();
  if (!broadcast) return;
  c->subscription = broadcast->subscribe(c->socket.get_executor());
  std::weak_ptr<Connection> weak = c;
  std::function<bool(Line)> push = [weak](Line line) {
    auto conn = weak.lock();
    return conn && conn->push(std::move(line));
  };
  asio::co_spawn(c->socket.get_executor(), forward_daemon_events(c->subscription, std::move(push)), asio::detached);
}

// A request without a usable id has been carried out all the same; it just gets no answer.
void queue_reply(Connection& c, const std::optional<uint64_t>& id, const MethodResult& outcome) {
  if (!id) return;
  // Events already sent (for example by the body that produced this reply)
  // go out before the reply, not after it.
  if (c.subscription) {
    // The forwarder is a separate coroutine and may not have run yet: if a body sends event E and
    // then returns R, E is moved over here so that the client reads E, then R.
    while (auto item = c.subscription->try_recv()) {
      if (!item->line || !c.push(std::move(item->line))) break;
    }
  }
  std::string line;
  try {
    line = outcome ? rpc_result_line(*id, *outcome) : rpc_error_line(*id, outcome.error());
  } catch (const std::exception&) {
    line = kSerializationFailedLine;
  }
  c.push(std::make_shared<const std::string>(std::move(line)));
}

// `raw` points into the reader's buffer. It stays valid across the co_await below only because
// serve leaves that buffer alone until this returns.
awaitable<void> handle_line(const std::shared_ptr<Connection>& c, std::string_view raw) {
  auto text = trim_white_space(raw);
  if (text.empty()) co_return;
  auto parsed = parse_json_line(text);
  if (!parsed) co_return;  // malformed lines are dropped silently
  Json& request = *parsed;

  std::optional<uint64_t> id;
  std::string method;
  Json params;
  if (request.is_object()) {
    id = request_id(request);
    if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
    if (auto p = request.find("params"); p != request.end()) params = std::move(*p);
  }

  const auto& token = c->ctx->options->token;
  if (method == "auth") {
    // Tested before the token, so a second auth fails even with the right one.
    if (c->channel) {
      queue_reply(*c, id, err(kChannelAlreadyBound));
      co_return;
    }
    if (token) {
      // A missing token is compared as empty text. After a refusal the connection stays open and
      // unbound, so the client can send auth again.
      auto offered = token_from_auth_params(params).value_or(std::string());
      if (!tokens_equal(offered, *token)) {
        queue_reply(*c, id, err(kInvalidToken));
        co_return;
      }
    }
    // Parsed before binding, so an unsupported channel name leaves the connection unauthenticated.
    auto channel = parse_daemon_channel(params);
    if (!channel) {
      queue_reply(*c, id, err(channel.error()));
      co_return;
    }
    bind_channel(c, *channel);
    queue_reply(*c, id, Json{{"channel", std::string(daemon_channel_name(*channel))}, {"ok", true}});
    co_return;
  }

  if (!c->authenticated) {
    queue_reply(*c, id, err(kUnauthorized));
    co_return;
  }
  // Only reached unbound when no token is configured, as auth sets both fields together. The first
  // plain request thus settles on control, and a later auth asking for "claude-pty" is refused.
  if (!c->channel) bind_channel(c, DaemonChannel::Control);
  if (auto refusal = channel_refusal(*c->channel, method)) {
    queue_reply(*c, id, err(std::string(*refusal)));
    co_return;
  }

  // The reader waits here, so replies to one client keep the order of its requests.
  auto outcome = co_await dispatch_rpc(*c->ctx->methods, kClientVersion, params, *c->ctx->state,
                                       c->ctx->terminals.get(), c->id, method);
  queue_reply(*c, id, outcome);
}

// How long a connection that reached end of stream waits for the replies it
// already queued to be written before it closes.
constexpr auto kFlushOnEndOfStream = std::chrono::seconds(2);

awaitable<void> close_connection(const std::shared_ptr<Connection>& c, bool flush_queued) {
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
  if (flush_queued && !c->writer_stopped) {
    // A client that stopped sending (end of stream) still gets the replies to
    // what it sent; the writer ends once they are out.
    c->writer_waker->wake();
    asio::steady_timer limit(c->socket.get_executor(), kFlushOnEndOfStream);
    // The timer and the writer wake the same waker, so the loop tells them apart by the flag and
    // the expiry time. The handler owns a copy because it still runs after cancel(), when this
    // coroutine may be gone.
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
}

// Wakers, queue and overflow signal must all exist before the writer is spawned, as it uses them
// without null checks.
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
    // Posted so that the flag and the socket are touched on the connection's executor. The flag is
    // needed besides the cancel: while a request is running there is no read to cancel, and the
    // loop sees the flag on its next pass.
    asio::post(ex, [weak] {
      if (auto conn = weak.lock()) {
        conn->overflowed = true;
        boost::system::error_code ec;
        conn->socket.cancel(ec);  // wakes the reader
      }
    });
  });
  asio::co_spawn(ex, write_connection_lines(c), asio::detached);

  std::string buf;
  size_t start = 0;      // first byte of the current line
  size_t scan_from = 0;  // where the search for "\n" resumes
  std::array<char, kReadBufferSize> chunk;
  // The length limit holds only until authentication.
  const auto too_long = [&](size_t len) { return !c->authenticated && len > kUnauthenticatedLineLimit; };
  bool end_of_stream = false;

  for (;;) {
    if (c->overflowed) break;
    const char* base = buf.data();
    const void* nl = scan_from < buf.size() ? std::memchr(base + scan_from, '\n', buf.size() - scan_from) : nullptr;
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      std::string_view line(base + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Either fault ends the connection without a reply or a flush, unlike malformed JSON, which
      // handle_line skips.
      if (too_long(line.size()) || !is_valid_utf8(line)) break;
      co_await handle_line(c, line);
      start = end + 1;
      scan_from = start;
      continue;
    }
    // No complete line left: keep the partial one and read more.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    // Bytes already searched are not searched again. With "ab\ncd", "ab" is handled, "cd" is kept
    // and this becomes 2; after "e\n" arrives the search starts at "e" and yields "cde".
    scan_from = buf.size();
    // Applies the limit to a line whose end has not come, so it cannot grow without bound before
    // authentication. A final "\r" is not counted, as it may be half of "\r\n".
    if (too_long(buf.size() > 0 && buf.back() == '\r' ? buf.size() - 1 : buf.size())) break;
    boost::system::error_code ec;
    size_t n = co_await c->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) {
      // A read cancelled by an overflow is no end of stream, so its queued lines are not flushed.
      end_of_stream = ec == asio::error::eof && !c->overflowed;
      if (end_of_stream && !buf.empty()) {
        // A last line without "\n" still counts.
        std::string_view line(buf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!too_long(line.size()) && is_valid_utf8(line)) co_await handle_line(c, line);
      }
      break;
    }
    buf.append(chunk.data(), n);
  }
  co_await close_connection(c, end_of_stream);
}

}  // namespace

std::string_view daemon_channel_name(DaemonChannel c) {
  return c == DaemonChannel::ClaudePty ? "claude-pty" : "control";
}

awaitable<void> handle_client_connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(ctx));
  try {
    co_await serve(c);
  } catch (const std::exception& e) {
    std::cerr << "[daemon] connection failed: " << e.what() << std::endl;
    boost::system::error_code ec;
    // co_await is not allowed in a handler, so this closes without waiting for the writer. The
    // null checks cover a throw before serve had created the members.
    c->stopping = true;
    c->replies_closed = true;
    if (c->subscription) c->subscription->cancel();
    if (c->writer_waker) c->writer_waker->wake();
    if (c->pty_queue) c->pty_queue->close();
    c->socket.close(ec);
  }
}

// Only non-negative integers count: "7" as text, -1 and 1.5 all give none, and the request goes
// unanswered.
std::optional<uint64_t> request_id(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("id");
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> token_from_auth_params(const Json& params) {
  if (params.is_string()) return params.get<std::string>();
  if (params.is_object()) {
    auto it = params.find("token");
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// A missing, empty or non-string channel means control; only an unknown name is an error.
Result<DaemonChannel> parse_daemon_channel(const Json& params) {
  if (!params.is_object()) return DaemonChannel::Control;
  auto it = params.find("channel");
  if (it == params.end() || !it->is_string()) return DaemonChannel::Control;
  const auto& name = it->get_ref<const std::string&>();
  if (name.empty() || name == "control") return DaemonChannel::Control;
  if (name == "claude-pty") return DaemonChannel::ClaudePty;
  return err(kUnsupportedChannel);
}

// Sorts by length first. The terminal channel takes "ping" and names with the prefix; control
// takes everything except prefixed names. An empty name is reported as missing on control, but as
// unavailable on the terminal channel.
std::optional<std::string_view> channel_refusal(DaemonChannel channel, std::string_view method) {
  const bool pty = channel == DaemonChannel::ClaudePty;
  const size_t len = method.size();
  bool allowed;
  if (len == 0) {
    if (!pty) return kMissingMethod;
    allowed = false;
  } else if (len == 4) {
    allowed = method == "ping" || !pty;
  } else if (len > 10) {
    const bool terminal_method = method.substr(0, kClaudePtyPrefix.size()) == kClaudePtyPrefix;
    allowed = pty ? terminal_method : !terminal_method;
  } else {
    allowed = !pty;
  }
  if (allowed) return std::nullopt;
  return kMethodUnavailable;
}

bool tokens_equal(std::string_view offered, std::string_view expected) {
  // The loop runs over the whole expected text, so its length does not depend on where the first
  // difference lies. Offered "ab" against "abab" matches at every wrapped index, and only this
  // initial 1 makes it fail.
  unsigned diff = offered.size() == expected.size() ? 0u : 1u;
  const size_t n = offered.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char a = n ? static_cast<unsigned char>(offered[i % n]) : 0;
    diff |= static_cast<unsigned>(a ^ static_cast<unsigned char>(expected[i]));
  }
  // Keep the compiler from short-cutting the loop.
  volatile unsigned sink = diff;
  return sink == 0;
}

// Gives {"id":7,"result":...} without the line end, which the writer adds.
std::string rpc_result_line(uint64_t id, const Json& result) {
  std::string out = "{\"id\":";
  out += std::to_string(id);
  out += ",\"result\":";
  append_compact(out, result);
  out += '}';
  return out;
}

std::string rpc_error_line(uint64_t id, std::string_view message) {
  std::string out = "{\"error\":{\"message\":";
  append_string_literal(out, message);
  out += "},\"id\":";
  out += std::to_string(id);
  out += '}';
  return out;
}

std::string new_connection_id() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t hi = rng(), lo = rng();
  // Overwrites the first digit of the third group: low bits 0xABCD become 0x4BCD. The next line
  // limits the fourth group's first digit to 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  // 32 hex digits, four hyphens and the terminating null.
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return s;
}

}  // namespace velto::daemon
