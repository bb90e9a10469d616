/*
 * Checks how text and JSON become typed values and go back: engine names, daemon request structs
 * and a launch preview. The request tests go through decode_error, which parses a text, decodes it
 * and hands back the decoder's message, with "" for success, so a table can compare exact wording.
 * Requests are read in both JSON forms, an object by key and an array by position.
 */
#include "daemon/request_records.hpp"
#include "records/engine_type.hpp"
#include "records/launch_profile_preview.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

using json::decode_value;
using json::parse;

TEST(EngineTypeParse, TrimsAndIgnoresAsciiCase) {
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed like ASCII blanks, but
  // a blank or dash inside the word makes the name unknown.
  const std::pair<const char*, std::optional<EngineType>> cases[] = {
      {" OpenCode \n", EngineType::OpenCode},
      {"\u3000GEMINI\u00a0", EngineType::Gemini},
      {"claude", EngineType::Claude},
      {"Codex", EngineType::Codex},
      {"Open Code", std::nullopt},
      {"claude-code", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ＣＬＡＵＤＥ", std::nullopt},  // only ASCII letters fold
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_engine_type(text), want) << text;
  EXPECT_EQ(engine_type_name(EngineType::OpenCode), "opencode");
  EXPECT_EQ(engine_display_name(EngineType::OpenCode), "OpenCode");
  EXPECT_EQ(json::dump_compact(json::to_value(EngineType::Gemini)), "\"gemini\"");
}

template <class T>
std::string decode_error(const char* text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  auto r = decode_value<T>(*v);
  return r.ok() ? "" : r.error();
}

TEST(RequestRecords, RpcRequestShapes) {
  using daemon::RpcRequest;
  // Two elements are enough although the messages below speak of three: params comes last and
  // reads as null when it is absent.
  auto r = decode_value<RpcRequest>(*parse(R"(["x","ping"])"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, json::Value("x"));
  EXPECT_TRUE(r->params.is_null());
  // An explicit null id counts as no id at all.
  EXPECT_FALSE(decode_value<RpcRequest>(*parse(R"({"id":null,"method":"ping"})"))->id.has_value());
  const std::pair<const char*, const char*> errors[] = {
      {R"(["x"])", "invalid length 1, expected struct RpcRequest with 3 elements"},
      {"[]", "invalid length 0, expected struct RpcRequest with 3 elements"},
      {R"(["x","ping",{},1])", "invalid length 4, expected fewer elements in array"},
      {R"({"id":1})", "missing field `method`"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string"},
      {R"("ping")", "invalid type: string \"ping\", expected struct RpcRequest"},
  };
  for (auto [in, want] : errors) EXPECT_EQ(decode_error<RpcRequest>(in), want) << in;
}

TEST(RequestRecords, ClaudeTerminalRequestsAreStrict) {
  using namespace daemon;
  EXPECT_EQ(decode_error<ClaudePtyCloseRequest>(R"({"sessionId":"s","leaseToken":"t"})"), "");
  EXPECT_NE(decode_error<ClaudePtyCloseRequest>(R"({"sessionId":"s","leaseToken":"t","note":1})"), "");
  const char* open = R"({"workspaceId":"w","terminalId":"t","cols":%s,"rows":24})";
  // Each text is pasted into the JSON unquoted, so only "\"80\"" arrives as a string. 65535 is the
  // largest u16, and 80.0 is refused although it is a whole number.
  const std::pair<const char*, const char*> cols[] = {
      {"65535", ""},
      {"65536", "invalid value: integer `65536`, expected u16"},
      {"-1", "invalid value: integer `-1`, expected u16"},
      {"80.0", "invalid type: floating point `80.0`, expected u16"},
      {"\"80\"", "invalid type: string \"80\", expected u16"},
  };
  for (auto [c, want] : cols) {
    char buf[256];
    std::snprintf(buf, sizeof buf, open, c);
    EXPECT_EQ(decode_error<ClaudePtyOpenRequest>(buf), want) << c;
  }
  EXPECT_EQ(decode_error<ClaudePtyOpenRequest>(R"(["w","t",80,24])"),
            "invalid length 4, expected struct ClaudePtyOpenRequest with 5 elements");
  // In array form the nullable last element must be written out, unlike params of RpcRequest.
  EXPECT_EQ(decode_error<ClaudePtyOpenRequest>(R"(["w","t",80,24,null])"), "");
  EXPECT_EQ(decode_error<ClaudePtyAttachRequest>(R"({"sessionId":"s","leaseToken":"t","afterSeq":0})"), "");
  // Zero is a real position for afterSeq, so leaving the key out is an error and not a default.
  EXPECT_EQ(decode_error<ClaudePtyAttachRequest>(R"({"sessionId":"s","leaseToken":"t"})"), "missing field `afterSeq`");
}

TEST(ResultRecords, LaunchProfilePreviewWritesEveryKey) {
  CodexLaunchProfilePreview p;
  // Only scope is set, so the other values show the defaults: "" for text, [] for lists, false for
  // flags and null for unset optionals, with the keys in alphabetical order.
  p.scope = "global";
  auto text = json::dump_compact(json::to_value(p));
  EXPECT_EQ(text,
            "{\"argumentsSource\":\"\",\"codexArgs\":null,\"codexBin\":null,\"details\":null,\"executableSource\":\"\","
            "\"injectedArguments\":[],\"launchArguments\":[],\"nextLaunchOnly\":false,\"ok\":false,\"pathEnvUsed\":null,"
            "\"resolvedExecutable\":\"\",\"scope\":\"global\",\"userArguments\":[],\"warnings\":[],\"workspaceId\":null,"
            "\"wrapperKind\":\"\"}");
}

}  // namespace
}  // namespace velto
