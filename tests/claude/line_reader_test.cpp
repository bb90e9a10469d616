// The Claude stream reader splits a child's output into lines, and drops a
// line that grows past its cap instead of buffering it, then reads on.
#include "claude/line_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cl = velto::claude;
namespace asio = boost::asio;

// Everything the reader gives for `output` written at once, up to the first
// end or error, as "kind:text" items.
std::vector<std::string> lr_read_all(const std::string& output, size_t cap) {
  int fds[2];
  // A socket pair, so that the writer's send after the reader gave up fails
  // with EPIPE instead of raising SIGPIPE.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::io_context io;
  std::vector<std::string> items;
  std::string rest = output;
  // The writer runs beside the reader, so output longer than the pipe holds
  // cannot block the test.
  std::thread writer([fd = fds[1], rest] {
    size_t off = 0;
    while (off < rest.size()) {
      ssize_t n = ::send(fd, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto reader = std::make_shared<cl::StreamLineReader>(asio::posix::stream_descriptor(io, fds[0]), cap);
  asio::co_spawn(
      io,
      [&, reader]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await reader->next();
          switch (item.kind) {
            case cl::StreamLineReader::Kind::Line: items.push_back("line:" + item.text); continue;
            case cl::StreamLineReader::Kind::TooLong:
              items.push_back("too long:" + std::to_string(item.dropped));
              continue;
            case cl::StreamLineReader::Kind::Eof: items.push_back("eof:"); break;
            case cl::StreamLineReader::Kind::Error: items.push_back("error:" + item.text); break;
            case cl::StreamLineReader::Kind::Timeout: items.push_back("timeout:"); break;
          }
          reader->close();
          co_return;
        }
      },
      asio::detached);
  io.run();
  writer.join();
  return items;
}

TEST(ClaudeLineReader, LinesUpToTheCapPassAndALongerOneIsLeftOut) {
  struct Case {
    std::string output;
    std::vector<std::string> items;
  };
  const std::string at_cap(64, 'a');
  const Case cases[] = {
      {"one\r\ntwo\nlast", {"line:one", "line:two", "line:last", "eof:"}},
      {at_cap + "\n" + at_cap, {"line:" + at_cap, "line:" + at_cap, "eof:"}},
      {"ok\n" + std::string(65, 'b') + "\nnext\n", {"line:ok", "too long:65", "line:next", "eof:"}},
      // Far more than one read takes, with no line feed at all.
      {std::string(1 << 20, 'c'), {"too long:1048576", "eof:"}},
      // Dropped across many reads; the line after it and its split are intact.
      {std::string(300000, 'd') + "\nafter\r\n" + at_cap + "\n", {"too long:300000", "line:after", "line:" + at_cap, "eof:"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lr_read_all(c.output, 64), c.items) << c.output.substr(0, 80);
  }
}

}  // namespace
