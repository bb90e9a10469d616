// The light scan of app-server lines: which lines count as already written in
// the daemon's own compact form, and the members it notes, against the full
// parse and the readers of parsed messages.

#include "appserver/line_scan.hpp"
#include "appserver/messages.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velto::appserver {
namespace {

// What the daemon writes for a line it parses.
std::optional<std::string> parse_and_dump(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::nullopt;
  return json::dump_compact(*parsed);
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

TEST(LineScan, CanonicalFormTable) {
  struct Row {
    std::string line;
    bool canonical;
    bool left_to_parser = false;  // written alike after a parse, yet not taken by the scan
  };
  const std::vector<Row> rows = {
      // The form the writer produces.
      {R"({"method":"x","params":{"a":1,"b":[true,false,null],"c":{}}})", true},
      {R"({"a":[],"b":[{}],"c":"","d":[[1],[2,{"e":"f"}]]})", true},
      {R"([1,"two",{"three":3}])", true},
      {R"("just text")", true},
      {"null", true},
      // White space anywhere outside strings.
      {R"({"method": "x"})", false},
      {R"( {"method":"x"})", false},
      {R"({"method":"x"} )", false},
      {"{\"a\":[1,\t2]}", false},
      {R"({"a":"with spaces inside is fine"})", true},
      // Key order and repeated keys.
      {R"({"params":{},"method":"x"})", false},
      {R"({"a":{"z":1,"y":2}})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"A":1,"a":2,"b":3})", true},
      {"{\"a\":1,\"\xc3\xa9\":2}", true},   // byte order: é after every ASCII key
      {"{\"\xc3\xa9\":2,\"z\":1}", false},
      // Escapes: only those the writer emits, raw UTF-8 otherwise.
      {R"({"a":"\"\\\b\f\n\r\t"})", true},
      {R"({"a":"\u0000\u001f\u0007\u000b"})", true},
      {R"({"a":"\u001F"})", false},
      {R"({"a":"\u000a"})", false},
      {R"({"a":"\u00e9"})", false},
      {"{\"a\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"\/"})", false},
      {R"({"a\"b":1})", false, true},  // escaped keys are left to the parser
      {"{\"a\":\"\x7f\"}", true},
      // Numbers.
      {"[0,1,-1,42,18446744073709551615,-9223372036854775808]", true},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {"[-0]", false},
      {"[-0.0,0.0,1.0,1.5,0.1,0.00001,1e-7,1e+20,123456789012345.0]", true},
      {"[1.2345678901234568e+17]", true},
      {"[1.50]", false},
      {"[1e2]", false},
      {"[1E+20]", false},
      {"[1.0e+20]", false},
      {"[0.000001]", false},
      {"[100000000000000000.0]", false},
      {"[1e400]", false},
      // Not JSON at all.
      {"", false},
      {R"({"a":1)", false},
      {R"({"a":})", false},
      {R"({"a"1})", false},
      {"[1,]", false},
      {"[,1]", false},
      {R"({"a":1}x)", false},
      {R"({"a":1}{"b":2})", false},
      {"tru", false},
      {"nul", false},
      {R"("abc)", false},
      {R"({"a":"x\u12"})", false},
      {"{\"a\":\"tab\tinside\"}", false},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"{'a':1}", false},
  };
  LineScanner scanner;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    LineScan scan;
    EXPECT_EQ(scanner.scan(row.line, scan), row.canonical);
    EXPECT_EQ(scan.canonical, row.canonical);
    // Whatever the scan passes on is exactly what the parse would write.
    auto dumped = parse_and_dump(row.line);
    if (row.canonical) {
      ASSERT_TRUE(dumped.has_value());
      EXPECT_EQ(*dumped, row.line);
    } else if (dumped) {
      EXPECT_EQ(*dumped == row.line, row.left_to_parser);
    }
  }
}

TEST(LineScan, NestingBeyondTheScanLimitIsLeftToTheParser) {
  LineScanner scanner;
  LineScan scan;
  std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(scanner.scan(deep, scan));
  std::string deeper = std::string(101, '[') + std::string(101, ']');
  EXPECT_FALSE(scanner.scan(deeper, scan));
  EXPECT_EQ(parse_and_dump(deeper), deeper);  // still a valid line: the parse handles it
}

TEST(LineScan, NotedMembersMatchTheParsedReaders) {
  struct Row {
    std::string line;
    std::optional<std::string> pool_thread;
    std::optional<std::string> pool_turn;
  };
  const std::vector<Row> rows = {
      {R"({"method":"item/agentMessage/delta","params":{"delta":"hi","itemId":"i","threadId":"t1","turnId":"u1"}})",
       "t1", "u1"},
      {R"({"method":"m","params":{"thread_id":"t2","turn_id":"u2"}})", "t2", "u2"},
      // threadId wins over thread_id, and a non-text threadId still hides thread_id.
      {R"({"method":"m","params":{"threadId":"a","thread_id":"b"}})", "a", std::nullopt},
      {R"({"method":"m","params":{"threadId":null,"thread_id":"b"}})", std::nullopt, std::nullopt},
      {R"({"method":"m","params":{"thread":{"id":"t3"},"threadId":7}})", "t3", std::nullopt},
      // Ids inside params.turn and params.thread.
      {R"({"method":"m","params":{"turn":{"id":"u4","threadId":"t4"}}})", std::nullopt, "u4"},
      {R"({"method":"m","params":{"turn":{"id":"u5","thread_id":"t5"}}})", std::nullopt, "u5"},
      {R"({"method":"m","params":{"thread":{"id":"t6","turn":{"id":"x"}},"turn":"not an object"}})", "t6",
       std::nullopt},
      {R"({"method":"m","params":{"thread":["id"],"turn":{"id":7}}})", std::nullopt, std::nullopt},
      // Look-alikes deeper down or inside strings are not the members.
      {R"({"method":"m","params":{"item":{"method":"no","threadId":"deep"},"text":"\"threadId\":\"s\""}})",
       std::nullopt, std::nullopt},
      {R"({"other":{"method":"no"},"params":{"threadId":"t7"}})", "t7", std::nullopt},
      {R"({"method":7,"params":{}})", std::nullopt, std::nullopt},
      {R"({"method":"m","params":"text"})", std::nullopt, std::nullopt},
      {R"({"method":"m"})", std::nullopt, std::nullopt},
      {R"(["method","threadId"])", std::nullopt, std::nullopt},
  };
  LineScanner scanner;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    LineScan scan;
    ASSERT_TRUE(scanner.scan(row.line, scan));
    EXPECT_FALSE(scan.escaped_member);
    auto parsed = json::parse(row.line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(scan.is_object, parsed->is_object());
    EXPECT_EQ(owned(scanned_method(scan)), message_method(*parsed));
    EXPECT_EQ(owned(scanned_thread_id(scan)), extract_thread_id(*parsed));
    EXPECT_EQ(owned(scanned_turn_id(scan)), extract_turn_id(*parsed));
    EXPECT_EQ(owned(scanned_pool_thread_id(scan)), row.pool_thread);
    EXPECT_EQ(owned(scanned_pool_turn_id(scan)), row.pool_turn);
  }
}

TEST(LineScan, TopLevelMembersAndEscapedValues) {
  LineScanner scanner;
  LineScan scan;
  ASSERT_TRUE(scanner.scan(R"({"error":{"code":-1},"id":12,"result":[1]})", scan));
  EXPECT_EQ(scan.id, "12");
  EXPECT_EQ(scan.error, R"({"code":-1})");
  EXPECT_EQ(scan.result, "[1]");
  EXPECT_TRUE(scan.method.empty());
  EXPECT_TRUE(scan.params.empty());

  // A noted string with an escape is flagged; one elsewhere is not.
  ASSERT_TRUE(scanner.scan(R"({"method":"m","params":{"threadId":"a\"b"}})", scan));
  EXPECT_TRUE(scan.escaped_member);
  ASSERT_TRUE(scanner.scan(R"({"method":"m","params":{"delta":"a\"b","threadId":"t"}})", scan));
  EXPECT_FALSE(scan.escaped_member);
  EXPECT_EQ(owned(scanned_thread_id(scan)), "t");

  // A failed scan leaves nothing noted from an earlier line.
  EXPECT_FALSE(scanner.scan(R"({"method": "m"})", scan));
  EXPECT_FALSE(scan.canonical);
  EXPECT_TRUE(scan.method.empty());
}

// Lines that differ from the daemon's form only in key order come out as the
// parse would write them; any other departure is refused.
TEST(LineScan, ReorderTable) {
  struct Row {
    std::string line;
    bool reordered;
  };
  const std::vector<Row> rows = {
      {R"({"method":"m","params":{"threadId":"t","turnId":"u","itemId":"i","delta":"d"},"emittedAtMs":17})", true},
      {R"({"b":{"z":[{"y":1,"x":2},{"b":[],"a":{}}],"a":null},"a":"x"})", true},
      {R"({"a":1,"b":2})", true},  // already in order: the same text
      {R"([{"b":1,"a":2},[{"d":true,"c":false}]])", true},
      {R"({"a":1,"b":2,"a":3})", true},  // the last value of a repeated key stays
      {R"({"b":{"y":1,"y":2,"x":0},"a":1,"b":5})", true},
      {"{\"\xc3\xa9\":1,\"z\":2,\"A\":3}", true},
      {R"({"b":"\"q\"\n","a":"\u0001"})", true},
      {R"({"id":"b","error":{"message":"x","code":-1}})", true},
      {R"({"b":1.5,"a":-2,"c":1e+20})", true},
      // Departures other than key order.
      {R"({"b":1, "a":2})", false},
      {R"({"b":"\u00e9","a":2})", false},
      {R"({"b":1.50,"a":2})", false},
      {R"({"b\"":1,"a":2})", false},
      {R"({"b":1,"a":2)", false},
      {R"({"b":1,"a":2}})", false},
      {"", false},
  };
  LineScanner scanner;
  std::string out = "left over";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(scanner.reorder(row.line, out), row.reordered);
    if (!row.reordered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    auto dumped = parse_and_dump(row.line);
    ASSERT_TRUE(dumped.has_value());
    EXPECT_EQ(out, *dumped);
    LineScan scan;
    EXPECT_TRUE(scanner.scan(out, scan));
  }
  // Deep nesting is left to the parser here too.
  std::string deeper = std::string(101, '[') + std::string(101, ']');
  EXPECT_FALSE(scanner.reorder(deeper, out));
}

std::vector<std::string> fixture_lines() {
  std::ifstream in(std::filesystem::path(VELTO_SOURCE_DIR) / "tests/fixtures/codex/app-server-output.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The real app-server's lines, as it prints them (its own key order) and in
// the daemon's form: what the scan passes on is always the parse-and-dump
// text, and the daemon's form of every line is recognised, with the same
// method and ids as the parsed readers find.
TEST(LineScan, RealAppServerLines) {
  const auto lines = fixture_lines();
  ASSERT_GT(lines.size(), 50u);
  LineScanner scanner;
  size_t unchanged = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    auto dumped = parse_and_dump(line);
    ASSERT_TRUE(dumped.has_value());
    LineScan scan;
    if (scanner.scan(line, scan)) {
      ++unchanged;
      EXPECT_EQ(*dumped, line);
    }
    // The app-server's own key order is put right without a parse.
    std::string reordered;
    ASSERT_TRUE(scanner.reorder(line, reordered));
    EXPECT_EQ(reordered, *dumped);
    ASSERT_TRUE(scanner.scan(*dumped, scan));
    auto parsed = json::parse(*dumped);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(scan.escaped_member);
    EXPECT_EQ(owned(scanned_method(scan)), message_method(*parsed));
    EXPECT_EQ(owned(scanned_thread_id(scan)), extract_thread_id(*parsed));
    EXPECT_EQ(owned(scanned_turn_id(scan)), extract_turn_id(*parsed));
    EXPECT_EQ(scan.id.empty(), !parsed->contains("id"));
    EXPECT_EQ(scan.result.empty(), !parsed->contains("result"));
    EXPECT_EQ(scan.error.empty(), !parsed->contains("error"));
  }
  // The app-server writes its keys in its own order: few of its lines are
  // already in the daemon's form.
  EXPECT_LT(unchanged, lines.size());
}

}  // namespace
}  // namespace velto::appserver
