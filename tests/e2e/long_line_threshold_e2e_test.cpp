// Request lines just below, at and just above the length from which a line is
// decoded off the event loop are read the same way: a valid one is answered,
// one that is not UTF-8 closes the connection (never dropped in silence).

#include "e2e/harness.hpp"

#include <gtest/gtest.h>

namespace velto::e2e {
namespace {

// The length from which the daemon decodes a request line on its blocking pool.
constexpr size_t kLongLine = 256u << 10;

// A ping request of exactly `length` bytes (without its "\n"), whose text
// parameter ends in `tail`.
std::string ping_of_length(size_t length, const std::string& tail) {
  const std::string head = R"({"id":7,"method":"ping","params":")", end = "\"}";
  return head + std::string(length - head.size() - tail.size() - end.size(), 'x') + tail + end;
}

TEST(LongLineThresholdE2e, ValidLinesAreAnsweredAndInvalidOnesCloseAtEveryLengthAroundTheThreshold) {
  DaemonConfig cfg;
  cfg.token = std::nullopt;
  auto d = Daemon::start(cfg);
  for (const size_t length : {kLongLine - 1, kLongLine, kLongLine + 1}) {
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE("length " + std::to_string(length) + (crlf ? " ended by CR LF" : ""));
      const std::string eol = crlf ? "\r\n" : "\n";
      {
        auto c = d->connect();
        ASSERT_TRUE(c->send_raw(ping_of_length(length, "y") + eol));
        EXPECT_EQ(c->read_line(60s), R"({"id":7,"result":{"ok":true}})");
      }
      // Invalid UTF-8: a lone continuation byte, and the start of a two-byte
      // sequence cut short.
      for (const std::string& bad : {std::string("\xff"), std::string("\xc3(")}) {
        auto c = d->connect();
        ASSERT_TRUE(c->send_raw(ping_of_length(length, bad) + eol + R"({"id":8,"method":"ping"})" + "\n"));
        // Neither line is answered: the connection closes at the bad one.
        const auto line = c->read_line(60s);
        EXPECT_FALSE(line.has_value()) << *line;
        EXPECT_TRUE(c->wait_closed(60s));
      }
    }
  }
  // The daemon serves on.
  auto c = d->connect();
  EXPECT_EQ(c->call_result("ping"), Json::parse(R"({"ok":true})"));
}

}  // namespace
}  // namespace velto::e2e
