#pragma once
// One client connection: the line protocol, authentication, channels, the
// single writer of the socket, and the reply lines.

#include "daemon/commands/claude_terminals.hpp"
#include "daemon/daemon_options.hpp"
#include "daemon/daemon_state.hpp"
#include "daemon/events.hpp"
#include "daemon/long_request.hpp"
#include "daemon/method_table.hpp"
#include "daemon/protocol.hpp"
#include "daemon/reply_text.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velto::daemon {

// Error texts of the line protocol.
inline constexpr const char* kUnauthorized = "unauthorized";
inline constexpr const char* kInvalidToken = "invalid token";
inline constexpr const char* kTerminalWorkerStopped = "Claude terminal worker stopped unexpectedly";

// Before a connection has authenticated, a line longer than this closes it.
inline constexpr size_t kUnauthenticatedLineLimit = 1u << 20;
// Connections that closed after holding this much, and replies this large
// once written, ask the allocator to hand free memory back to the system:
// building a large reply (the loaded records, the value, the text) took
// several times its size. After a reply, that happens once no large reply has
// been written for a while, rather than after each one, so a client that
// loads large sessions one after another keeps that memory between them.
inline constexpr size_t kReturnMemoryAfterBytes = 1u << 20;
// The room of a reply text this large is not kept for the next reply.
inline constexpr size_t kReturnMemoryAfterReplyBytes = 4u << 20;
// An idle connection waits for input with a small read room; a read that fills
// it moves the connection to the large one until its input is used up.
inline constexpr size_t kSmallReadSize = 512;
inline constexpr size_t kReadBufferSize = 64u << 10;
// Once a connection has used up its input, the text room of its partial
// lines is kept up to this size; a larger one (left by a long request) and the
// large read room are given back.
inline constexpr size_t kKeptReadBufferCapacity = 4u << 10;

// What one connection may make the daemon hold. A client that does not read
// its replies cannot grow its outgoing queue past the byte limit: the daemon
// stops reading that connection's requests until the queue has drained to half
// of it. Connections that have not authenticated get a small queue, a deadline,
// a cap on their number (a new one closes the oldest) and on the bytes of their
// partial lines, and a limit on wrong tokens.
struct ConnectionLimits {
  size_t reply_queue_bytes = 4u << 20;
  size_t unauthenticated_reply_queue_bytes = 64u << 10;
  std::chrono::milliseconds auth_deadline{30000};
  size_t unauthenticated_connections = 128;
  // Partial lines of every unauthenticated connection together; past this, a
  // connection whose partial line is longer than the free size is closed.
  size_t unauthenticated_buffered_bytes = 16u << 20;
  size_t unauthenticated_free_line = 64u << 10;
  unsigned wrong_tokens = 10;
  // A result whose text is estimated past this is written on the blocking pool.
  size_t large_reply_bytes = kLargeReplyBytes;
};

// The connections that have not authenticated yet (runtime thread only).
class UnauthenticatedConnections;

// What every connection shares, created once by the server.
struct ServerContext {
  std::shared_ptr<const DaemonOptions> options;
  std::shared_ptr<DaemonState> state;
  EventSender event_sender;
  std::shared_ptr<ClaudePtySubscriberMap> pty_subscribers;
  std::shared_ptr<ClaudeTerminalRegistry> terminals;
  std::shared_ptr<const MethodTable> methods;
  ConnectionLimits limits;
  std::shared_ptr<UnauthenticatedConnections> unauthenticated;  // made on first use
};

// Serves one accepted connection until it closes and is cleaned up.
awaitable<void> handle_client_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerContext> ctx);

// ---- pieces of the protocol, exposed for tests

// The token offered by "auth": params themselves when a string, else their
// string member "token".
std::optional<std::string> token_from_auth_params(const Json& params);


// The bytes every connection together holds for reading requests (large read
// rooms and the text room of partial lines) as of their last wait for input.
size_t connection_read_buffer_bytes();


}  // namespace velto::daemon
