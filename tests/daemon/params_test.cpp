// The shared parameter getters: acceptance rules and error texts.

#include "daemon/params.hpp"

#include <gtest/gtest.h>

namespace velto::daemon {
namespace {

// Feeds small JSON texts to the required and optional getters and checks the value or the exact
// error text that comes back. Each test parses its text through this helper, hands the result to a
// getter as the whole params value, and names the key to look up. Required getters answer with a
// result that holds either a value or an error. Optional ones answer with an empty optional for
// absent or unusable input, except the u16 getter, which can also fail. Error texts are compared
// in full, so rewording one in the getters breaks these tests.
Json param_json(const char* text) { return Json::parse(text); }

// A row with a value expects success and its error column is not looked at; a row without one
// expects exactly that error.
struct StringCase {
  const char* params;
  std::optional<std::string> value;
  std::string error;
};

// Two failures are kept apart: params that are not an object give "missing `k`", while an object
// whose key is absent, null or not a string gives "missing or invalid `k`". Text is returned
// untouched, so "a b " keeps its trailing space and "" counts as present. Keys are case-sensitive:
// "K" does not satisfy "k".
TEST(ParamGetters, RequiredString) {
  const StringCase cases[] = {
      {R"({"k":"a b "})", "a b ", ""},
      {R"({"k":""})", "", ""},
      {R"({"k":null})", std::nullopt, "missing or invalid `k`"},
      {R"({"k":5})", std::nullopt, "missing or invalid `k`"},
      {R"({"k":{}})", std::nullopt, "missing or invalid `k`"},
      {R"({"K":"x"})", std::nullopt, "missing or invalid `k`"},
      {R"({})", std::nullopt, "missing or invalid `k`"},
      {R"(["k"])", std::nullopt, "missing `k`"},
      {R"("k")", std::nullopt, "missing `k`"},
      {R"(null)", std::nullopt, "missing `k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = required_string_param(param_json(c.params), "k");
    if (c.value) {
      // The assertion comes before the dereference, because a failed result has no value to read.
      // A failed ASSERT also leaves the whole test, so later rows are not run.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Only JSON true and false are accepted; the text "true" and the number 1 are refused rather than
// converted.
TEST(ParamGetters, RequiredBool) {
  EXPECT_EQ(*required_bool_param(param_json(R"({"enabled":true})"), "enabled"), true);
  EXPECT_EQ(*required_bool_param(param_json(R"({"enabled":false})"), "enabled"), false);
  EXPECT_EQ(required_bool_param(param_json(R"({"enabled":"true"})"), "enabled").error(), "missing or invalid `enabled`");
  EXPECT_EQ(required_bool_param(param_json(R"({"enabled":1})"), "enabled").error(), "missing or invalid `enabled`");
  EXPECT_EQ(required_bool_param(param_json(R"({})"), "enabled").error(), "missing or invalid `enabled`");
  EXPECT_EQ(required_bool_param(param_json(R"(true)"), "enabled").error(), "missing `enabled`");
}

TEST(ParamGetters, RequiredArray) {
  using V = std::vector<std::string>;
  // Elements that are not strings are dropped and the rest keep their order, so five elements
  // become two. The parentheses around V{"a", "b"} stop the preprocessor from splitting the macro
  // argument at the comma.
  EXPECT_EQ(*required_array_param(param_json(R"({"sessionIds":["a",1,null,"b",{}]})"), "sessionIds"), (V{"a", "b"}));
  EXPECT_EQ(*required_array_param(param_json(R"({"sessionIds":[]})"), "sessionIds"), V{});
  // Filtering can leave nothing, and that is still a success: [1,2] gives the same empty list as
  // [].
  EXPECT_EQ(*required_array_param(param_json(R"({"sessionIds":[1,2]})"), "sessionIds"), V{});
  // Unlike the string and bool getters, a wrong type here shares the plain "missing" text with an
  // absent key.
  EXPECT_EQ(required_array_param(param_json(R"({"sessionIds":"a"})"), "sessionIds").error(), "missing `sessionIds`");
  EXPECT_EQ(required_array_param(param_json(R"({"sessionIds":null})"), "sessionIds").error(), "missing `sessionIds`");
  EXPECT_EQ(required_array_param(param_json(R"({})"), "sessionIds").error(), "missing `sessionIds`");
  EXPECT_EQ(required_array_param(param_json(R"([["a"]])"), "sessionIds").error(), "missing `sessionIds`");
}

TEST(ParamGetters, RequiredEngineType) {
  // Surrounding spaces and letter case are ignored, so " GeMiNi " is read as Gemini.
  EXPECT_EQ(*required_engine_type_param(param_json(R"({"engineType":" GeMiNi "})"), "engineType"), EngineType::Gemini);
  EXPECT_EQ(*required_engine_type_param(param_json(R"({"engineType":"opencode"})"), "engineType"), EngineType::OpenCode);
  // Three errors tell the causes apart: text that names no engine is "invalid", a value that is
  // not text is "missing or invalid", and params that are not an object are "missing".
  EXPECT_EQ(required_engine_type_param(param_json(R"({"engineType":"gpt"})"), "engineType").error(), "invalid `engineType`");
  EXPECT_EQ(required_engine_type_param(param_json(R"({"engineType":""})"), "engineType").error(), "invalid `engineType`");
  EXPECT_EQ(required_engine_type_param(param_json(R"({"engineType":3})"), "engineType").error(),
            "missing or invalid `engineType`");
  EXPECT_EQ(required_engine_type_param(param_json(R"(null)"), "engineType").error(), "missing `engineType`");
}

TEST(ParamGetters, OptionalStringBoolValueArray) {
  // An empty string is a present value and must not collapse into "absent"; the same holds for
  // false below.
  EXPECT_EQ(optional_string_param(param_json(R"({"k":""})"), "k"), std::optional<std::string>(""));
  EXPECT_EQ(optional_string_param(param_json(R"({"k":1})"), "k"), std::nullopt);
  EXPECT_EQ(optional_string_param(param_json(R"("k")"), "k"), std::nullopt);
  EXPECT_EQ(optional_bool_param(param_json(R"({"k":false})"), "k"), std::optional<bool>(false));
  EXPECT_EQ(optional_bool_param(param_json(R"({"k":"true"})"), "k"), std::nullopt);

  // An explicit null is handed on as a value, so a caller can tell {"query":null} from {}. The
  // optional number getters, by contrast, treat null as absent.
  auto v = optional_value_param(param_json(R"({"query":null})"), "query");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
  EXPECT_EQ(*optional_value_param(param_json(R"({"query":[1,{"a":2}]})"), "query"), param_json(R"([1,{"a":2}])"));
  EXPECT_FALSE(optional_value_param(param_json(R"({})"), "query").has_value());
  EXPECT_FALSE(optional_value_param(param_json(R"([1])"), "query").has_value());

  using V = std::vector<std::string>;
  EXPECT_EQ(optional_array_param(param_json(R"({"images":["x",2,"y"]})"), "images"), std::optional<V>(V{"x", "y"}));
  // A value that is not an array reads as absent here, where the required getter reports an error.
  EXPECT_EQ(optional_array_param(param_json(R"({"images":"x"})"), "images"), std::nullopt);
  EXPECT_EQ(optional_array_param(param_json(R"({})"), "images"), std::nullopt);
}

// One JSON value and what each number getter makes of it. An empty optional means the getter
// yields no number; for u16, the flag then says whether that is an error or plain absence.
struct NumberCase {
  const char* value;
  std::optional<int64_t> i64;
  std::optional<uint32_t> u32;
  std::optional<uint64_t> u64;
  std::optional<uint16_t> u16;
  bool u16_error;
};

// Numbers must be written as integers: 5.0 and 1e3 are refused although their values are whole.
// The rows sit on both sides of each limit, so 65535 fits u16 and 65536 does not, and
// 9223372036854775808 is one too large for i64 but fits u64.
TEST(ParamGetters, NumberKinds) {
  const NumberCase cases[] = {
      {"5", 5, 5, 5, 5, false},
      {"0", 0, 0, 0, 0, false},
      {"5.0", {}, {}, {}, {}, true},
      {"1e3", {}, {}, {}, {}, true},
      {"80.5", {}, {}, {}, {}, true},
      {"\"5\"", {}, {}, {}, {}, true},
      {"true", {}, {}, {}, {}, true},
      {"false", {}, {}, {}, {}, true},
      {"[5]", {}, {}, {}, {}, true},
      {"{}", {}, {}, {}, {}, true},
      {"null", {}, {}, {}, {}, false},
      {"-1", -1, {}, {}, {}, true},
      {"-5", -5, {}, {}, {}, true},
      {"65535", 65535, 65535, 65535, 65535, false},
      {"65536", 65536, 65536, 65536, {}, true},
      {"70000", 70000, 70000, 70000, {}, true},
      {"4294967295", 4294967295, 4294967295u, 4294967295u, {}, true},
      {"4294967296", 4294967296, {}, 4294967296u, {}, true},
      {"5000000000", 5000000000, {}, 5000000000u, {}, true},
      {"9223372036854775807", INT64_MAX, {}, 9223372036854775807u, {}, true},
      {"9223372036854775808", {}, {}, 9223372036854775808u, {}, true},
      {"18446744073709551615", {}, {}, UINT64_MAX, {}, true},
      {"1e30", {}, {}, {}, {}, true},
      {"-9223372036854775808", INT64_MIN, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Json p = Json::object();
    p["n"] = Json::parse(c.value);
    EXPECT_EQ(optional_i64_param(p, "n"), c.i64);
    EXPECT_EQ(optional_u32_param(p, "n"), c.u32);
    EXPECT_EQ(optional_u64_param(p, "n"), c.u64);
    auto u16 = optional_u16_param(p, "n");
    // Only u16 reports unusable input as an error; the wider getters quietly return nothing for
    // the same value. Null is the exception, a success that holds no number.
    if (c.u16_error) {
      ASSERT_FALSE(u16.ok());
      EXPECT_EQ(u16.error(), "invalid `n`");
    } else {
      ASSERT_TRUE(u16.ok());
      EXPECT_EQ(*u16, c.u16);
    }
  }
  // Missing key and params that are not an object: absent, never an error.
  for (const char* params : {"{}", "[5]", "5", "null"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(optional_u64_param(param_json(params), "n"), std::nullopt);
    auto u16 = optional_u16_param(param_json(params), "n");
    ASSERT_TRUE(u16.ok());
    EXPECT_EQ(*u16, std::nullopt);
  }
}

}  // namespace
}  // namespace velto::daemon
