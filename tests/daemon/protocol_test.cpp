// Pieces of the line protocol: ids, auth params, channels, reply lines.

#include "server/connection.hpp"
#include "daemon/json_io.hpp"
#include "json/writer.hpp"
#include "server/request_scan.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace velto::daemon {
namespace {

// Checks the steps a request line goes through, from reading its id, token and channel to writing
// the reply. The tests call the free functions directly on JSON values and text, so no connection
// is opened. Two ways of reading a line are compared with each other: a quick scan that takes only
// simple lines, and the full parser that must agree with it on those. Replies are compared as
// whole strings, which pins key order and escaping as well as content.
Json proto_json(const char* text) { return Json::parse(text); }

// An id is any integer from 0 to 18446744073709551615, the full unsigned 64-bit range. Other input
// gives no id rather than an error, including params-like arrays and bare numbers.
TEST(Protocol, RequestIdOnlyForNonNegativeIntegers) {
  EXPECT_EQ(request_id(proto_json(R"({"id":0})")), 0u);
  EXPECT_EQ(request_id(proto_json(R"({"id":7})")), 7u);
  EXPECT_EQ(request_id(proto_json(R"({"id":18446744073709551615})")), UINT64_MAX);
  // 1.0 and 1e2 have whole values but are written as floating point, so neither counts as an id;
  // the text "5" is not converted either.
  for (const char* no_id : {R"({"id":-1})", R"({"id":1.5})", R"({"id":1.0})", R"({"id":1e2})", R"({"id":"5"})",
                            R"({"id":null})", R"({"id":[1]})", R"({})", R"([1,"ping"])", R"(5)"}) {
    SCOPED_TRACE(no_id);
    EXPECT_EQ(request_id(proto_json(no_id)), std::nullopt);
  }
}

// The token may be the params value itself or its "token" member. An array holding the token is
// not a third form, and a member that is not text gives no token.
TEST(Protocol, TokenFromAuthParams) {
  EXPECT_EQ(token_from_auth_params(proto_json(R"("abc")")), "abc");
  EXPECT_EQ(token_from_auth_params(proto_json(R"({"token":"abc","channel":"x"})")), "abc");
  EXPECT_EQ(token_from_auth_params(proto_json(R"({"token":5})")), std::nullopt);
  EXPECT_EQ(token_from_auth_params(proto_json(R"({})")), std::nullopt);
  EXPECT_EQ(token_from_auth_params(proto_json(R"(null)")), std::nullopt);
  EXPECT_EQ(token_from_auth_params(proto_json(R"(["abc"])")), std::nullopt);
}

// Absent, empty or non-text channels fall back to Control, so clients that send only a token, or
// no params, still get a channel. Any other text must match a known name exactly: "Control" and "
// control" are refused, since neither case nor spaces are normalised.
TEST(Protocol, ParseDaemonChannel) {
  struct Case {
    const char* params;
    std::optional<DaemonChannel> channel;
  } cases[] = {
      {R"(null)", DaemonChannel::Control},
      {R"("tok")", DaemonChannel::Control},
      {R"({})", DaemonChannel::Control},
      {R"({"channel":""})", DaemonChannel::Control},
      {R"({"channel":"control"})", DaemonChannel::Control},
      {R"({"channel":5})", DaemonChannel::Control},
      {R"({"channel":"claude-pty"})", DaemonChannel::ClaudePty},
      {R"({"channel":"Control"})", std::nullopt},
      {R"({"channel":"claude_pty"})", std::nullopt},
      {R"({"channel":" control"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = parse_daemon_channel(proto_json(c.params));
    if (c.channel) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.channel);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "unsupported daemon channel");
    }
  }
}

// Method names beginning with "claude_pty_" belong to the pty channel and the others to control,
// with ping allowed on both. The trailing underscore is part of the prefix: "claude_pty" stays on
// control, and "unknown_claude_pty_x" does too because the match is at the start. An empty name is
// "missing method" on control but merely unavailable on pty.
TEST(Protocol, ChannelRulesByMethodName) {
  const std::string refused = "method unavailable on daemon channel";
  struct Case {
    const char* method;
    const char* control;  // "" allowed, else the error
    const char* pty;
  } cases[] = {
      {"ping", "", ""},
      {"pong", "", "method unavailable on daemon channel"},
      {"", "missing method", "method unavailable on daemon channel"},
      {"list_workspaces", "", "method unavailable on daemon channel"},
      {"claude_pty_write", "method unavailable on daemon channel", ""},
      {"claude_pty_open", "method unavailable on daemon channel", ""},
      {"claude_pty_", "method unavailable on daemon channel", ""},
      {"claude_pty", "", "method unavailable on daemon channel"},  // ten characters
      {"unknown_claude_pty_x", "", "method unavailable on daemon channel"},
      {"x", "", "method unavailable on daemon channel"},
      {"get_config", "", "method unavailable on daemon channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto ctl = channel_refusal(DaemonChannel::Control, c.method);
    auto pty = channel_refusal(DaemonChannel::ClaudePty, c.method);
    // An allowed method yields no refusal, which is turned into "" here to match the table's
    // notation.
    EXPECT_EQ(ctl ? std::string(*ctl) : "", c.control);
    EXPECT_EQ(pty ? std::string(*pty) : "", c.pty);
  }
}

// Equality covers every byte and the length: a prefix, a trailing space, a changed letter case and
// a repeated token must all fail.
TEST(Protocol, TokensEqual) {
  EXPECT_TRUE(tokens_equal("secret", "secret"));
  EXPECT_FALSE(tokens_equal("secreT", "secret"));
  EXPECT_FALSE(tokens_equal("secret ", "secret"));
  EXPECT_FALSE(tokens_equal("secre", "secret"));
  EXPECT_FALSE(tokens_equal("", "secret"));
  EXPECT_FALSE(tokens_equal("secretsecret", "secret"));
}

TEST(Protocol, ReplyLinesAreCompactWithKeysInByteOrder) {
  EXPECT_EQ(rpc_result_line(7, Json{{"ok", true}}), R"({"id":7,"result":{"ok":true}})");
  // Keys are sorted by byte value at every level: b and a swap places, and "Z" (0x5A) comes before
  // "z" (0x7A). The é is written as UTF-8, not as an escape.
  EXPECT_EQ(rpc_result_line(0, Json{{"b", 1}, {"a", Json{{"z", nullptr}, {"Z", "é"}}}}),
            R"({"id":0,"result":{"a":{"Z":"é","z":null},"b":1}})");
  EXPECT_EQ(rpc_result_line(UINT64_MAX, "x"), R"({"id":18446744073709551615,"result":"x"})");
  EXPECT_EQ(rpc_error_line(1, "unauthorized"), R"({"error":{"message":"unauthorized"},"id":1})");
  EXPECT_EQ(rpc_error_line(2, "a \"q\"\n"), R"({"error":{"message":"a \"q\"\n"},"id":2})");
  // A result written ahead as text gives the same line, from a value or moved in
  // (the text then becomes the line, as its writer checked it); copied, text
  // that is not UTF-8 is written with replacement characters.
  const std::string text = R"({"b":[1,"é"],"a":{}})";
  // Text written ahead is inserted as it stands, so "b" stays before "a" here although ordinary
  // values have their keys sorted.
  EXPECT_EQ(rpc_result_line(UINT64_MAX, json::written_value(text)),
            R"({"id":18446744073709551615,"result":{"b":[1,"é"],"a":{}}})");
  // Being const and named, this value cannot be moved from, so the calls below take the copying
  // path and can share it.
  const Json written = json::written_value(text);
  EXPECT_EQ(rpc_result_line(3, written), R"({"id":3,"result":{"b":[1,"é"],"a":{}}})");
  EXPECT_EQ(rpc_result_line(3, Json{{"r", written}}), R"({"id":3,"result":{"r":{"b":[1,"é"],"a":{}}}})");
  // The byte 0xFF cannot occur in UTF-8; the copied line carries U+FFFD, bytes EF BF BD, in its
  // place.
  const Json bad = json::written_value("\"\xff\"");
  EXPECT_EQ(rpc_result_line(4, bad), "{\"id\":4,\"result\":\"\xEF\xBF\xBD\"}");
}

// The quick reader of plain request lines means what the full parser means,
// and leaves every other line to it.
TEST(Protocol, PlainRequestLinesReadAsTheFullParserReadsThem) {
  struct Case {
    const char* line;
    bool plain;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"ping"})", true},
      {R"({"method":"ping","id":0})", true},
      {R"({"method":"list_workspaces"})", true},
      {R"( { "id" : 18446744073709551615 ,	"method" : "ping" } )", true},
      {R"({"id":7,"method":""})", true},
      {R"({"id":2,"method":"é ü"})", true},
      // Left to the full parser.
      {R"({"id":18446744073709551616,"method":"ping"})", false},
      {R"({"id":01,"method":"ping"})", false},
      {R"({"id":-1,"method":"ping"})", false},
      {R"({"id":-0,"method":"ping"})", false},
      {R"({"id":1.0,"method":"ping"})", false},
      {R"({"id":1e2,"method":"ping"})", false},
      {R"({"id":1E2,"method":"ping"})", false},
      {R"({"id":"1","method":"ping"})", false},
      {R"({"id":null,"method":"ping"})", false},
      {R"({"id":1,"method":"ping","params":{}})", false},
      {R"({"id":1,"method":"ping","id":2})", false},
      {R"({"id":1,"method":"ping","method":"auth"})", false},
      {R"({"id":1,"method":"pi\u006eg"})", false},
      {R"({"i\u0064":1,"method":"ping"})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"method":5})", false},
      {R"({"id":1,"method":"ping"} x)", false},
      {R"({"id":1,"method":"ping"}})", false},
      {R"({"id":1,"method":"ping",})", false},
      {R"({"id":1 "method":"ping"})", false},
      {R"({"id":1,"method":"ping")", false},
      {R"({"id":1,"method":"pi)", false},
      {R"({"id":12a,"method":"ping"})", false},
      {R"([1,"ping"])", false},
      {"{\"id\":1,\"method\":\"a\tb\"}", false},
      {"{}", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto plain = scan_plain_request(tc.line);
    ASSERT_EQ(plain.has_value(), tc.plain);
    // Lines the quick reader declines end here; the comparison below is only for those it claims
    // to understand.
    if (!plain) continue;
    auto full = parse_json_line(tc.line);
    ASSERT_TRUE(full);
    // Both sides are optionals, so a line without an id, such as the list_workspaces one, must
    // come out as having none in both readings.
    EXPECT_EQ(plain->id, request_id(*full));
    ASSERT_TRUE((*full)["method"].is_string());
    EXPECT_EQ(plain->method, (*full)["method"].get<std::string>());
    // Confirms that a line read as plain carried no params, since only its id and method have been
    // compared.
    EXPECT_FALSE(full->contains("params"));
  }
}

TEST(Protocol, ConnectionIdsAreVersionFourUuids) {
  // The fixed 4 is the UUID version digit, and the [89ab] group start holds the standard variant
  // bits. Only lower-case hex matches.
  std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A set drops repeats, so its final size equals the number of ids made only if they all differ.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_connection_id();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velto::daemon
