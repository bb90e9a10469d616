/*
 * Checks the JSON layer in both directions: text or parsed values decoded into records and enums,
 * with exact error wording, and the bytes the writers produce. Sample records and enums come
 * first, then the descriptions that tie their members to JSON names; these must stand before the
 * tests that decode them. One helper decodes straight from text, where errors usually end in a
 * line and column; the other parses first and decodes the tree, where errors have no position.
 * Many tests are tables run through these helpers, while the writer tests compare with golden
 * files, literal text or nlohmann's own dump.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>

namespace velto::json {

enum class Mode { Local, Remote };
template <>
struct EnumDesc<Mode> {
  static constexpr std::string_view name = "Mode";
  // The order here is the order in which an error lists the names: two names read "`local` or
  // `remote`". Matching is exact, so "Local" is an unknown variant.
  static constexpr std::array<std::pair<Mode, std::string_view>, 2> values{
      {{Mode::Local, "local"}, {Mode::Remote, "remote"}}};
};
enum class Policy { Inherit, On, Off };
template <>
struct EnumDesc<Policy> {
  static constexpr std::string_view name = "Policy";
  // The JSON names differ from the enumerators, so On is written "forceEnabled". With three names
  // the error wording changes to "expected one of".
  static constexpr std::array<std::pair<Policy, std::string_view>, 3> values{
      {{Policy::Inherit, "inherit"}, {Policy::On, "forceEnabled"}, {Policy::Off, "forceDisabled"}}};
};

struct Inner {
  std::string id;
  std::optional<std::string> label;
  // A default other than zero shows whether a missing port was left alone: the array ["b","l"]
  // must decode to port 7, not 0.
  uint16_t port = 7;
};

struct Outer {
  std::string name;
  std::optional<std::string> note;
  bool flag = true;
  // An eight-bit field separates two kinds of refusal: 256 and -1 are integers out of range
  // (invalid value), while 1.5 and "12" are of the wrong type.
  uint8_t small = 1;
  double scale = 1.0;
  Mode mode = Mode::Local;
  std::vector<Inner> items;
  std::optional<Inner> inner;
};

struct Call {
  // Holding a raw value keeps the id's JSON kind, so -1, 1.0 and "7" stay an integer, a float and
  // a string.
  std::optional<Value> id;
  std::string method;
  Value params;
};

struct Strict {
  uint32_t cols = 0;
  uint32_t rows = 0;
};

}  // namespace velto::json

template <>
struct velto::json::RecordDesc<velto::json::Inner> {
  static constexpr std::string_view name = "Inner";
  static const FieldList<Inner>& fields() {
    // The list order is also the position in the array form, so ["a",null,1] fills id, label and
    // port. An object may leave out both label and port, but an array may only leave out port:
    // ["a"] fails with "invalid length 1", whereas ["b","l"] decodes.
    static const FieldList<Inner> f{field<&Inner::id>("id").required(), field<&Inner::label>("label").optional(),
                                    field<&Inner::port>("port").defaulted()};
    return f;
  }
};
template <>
struct velto::json::RecordDesc<velto::json::Outer> {
  static constexpr std::string_view name = "Outer";
  static const FieldList<Outer>& fields() {
    static const FieldList<Outer> f{
        field<&Outer::name>("name"),          field<&Outer::note>("note").optional_defaulted(),
        field<&Outer::flag>("flag"),          field<&Outer::small>("small"),
        field<&Outer::scale>("scale"),        field<&Outer::mode>("mode"),
        field<&Outer::items>("items"),        field<&Outer::inner>("inner").optional_defaulted()};
    return f;
  }
};
template <>
struct velto::json::RecordDesc<velto::json::Call> {
  static constexpr std::string_view name = "Call";
  static const FieldList<Call>& fields() {
    // Only method must be given. In the array form [1] therefore fails, as method is the second
    // element, while [1,"m"] succeeds and leaves params null.
    static const FieldList<Call> f{field<&Call::id>("id").optional(), field<&Call::method>("method").required(),
                                   field<&Call::params>("params").defaulted()};
    return f;
  }
};
template <>
struct velto::json::RecordDesc<velto::json::Strict> {
  static constexpr std::string_view name = "Strict";
  // Turns a member that matches no field from something skipped into the error "unknown field",
  // which lists the accepted names.
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<Strict> & fields() {
    static const FieldList<Strict> f{field<&Strict::cols>("cols").required(), field<&Strict::rows>("rows").required(),
                                     };
    return f;
  }
};

namespace velto::json {
namespace {

// The exact bytes of a golden file (no final line feed is added or removed).
std::string golden(const char* name) {
  // Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty string,
  // so the comparison with it fails rather than being skipped.
  std::ifstream in(std::string(VELTO_SOURCE_DIR) + "/tests/json/golden/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
  const char* input;
  const char* expected;  // error text, or "" for success
};

// Gives the error text, or an empty string on success, so one table can mix inputs that must fail
// with inputs that must decode.
template <class T>
std::string text_error(const char* in) {
  auto r = decode_text<T>(in);
  return r.ok() ? "" : r.error();
}
// Parses into a tree first and decodes that. The input has to be well-formed JSON, because the
// tree is used right after the check; only errors of the decoding step can be tested this way.
template <class T>
std::string value_error(const char* in) {
  auto v = parse(in);
  EXPECT_TRUE(v.ok()) << in;
  auto r = decode_value<T>(*v);
  return r.ok() ? "" : r.error();
}

// Columns count bytes from 1. A wrong scalar is reported at its last byte: in {"small":256} the
// digits fill columns 10 to 12, hence 12. A wrong container is reported before its bracket is
// taken: in {"items":{}} the brace is column 10, but the error says 9. Empty input gives column 0.
TEST(JsonText, RecordErrorsCarryPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"name\":1}", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"small\":256}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"{\"small\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"{\"small\":1.5}", "invalid type: floating point `1.5`, expected u8 at line 1 column 12"},
      {"{\"small\":\"12\"}", "invalid type: string \"12\", expected u8 at line 1 column 13"},
      {"{\"flag\":nul}", "expected ident at line 1 column 12"},
      {"{\"mode\":\"Local\"}", "unknown variant `Local`, expected `local` or `remote` at line 1 column 15"},
      {"{\"mode\":3}", "expected value at line 1 column 9"},
      {"{\"mode\":{\"remote\":1}}", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {"{\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"items\":[{}]}", "missing field `id` at line 1 column 12"},
      {"{\"items\":[[]]}", "invalid length 0, expected struct Inner with 3 elements at line 1 column 12"},
      {"{\"items\":[[\"a\",null,1,2]]}", "trailing characters at line 1 column 23"},
      {"{\"items\":[[\"a\",null,1,]]}", "trailing comma at line 1 column 23"},
      {"{\"name\":\"x\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"x\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"name\" \"x\"}", "expected `:` at line 1 column 9"},
      {"{\"name\":\"x\" \"y\"}", "expected `,` or `}` at line 1 column 13"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"name\":\"x\",}", "trailing comma at line 1 column 13"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"name\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 16"},
      {"{\"name\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"scale\":1e999}", "number out of range at line 1 column 14"},
      {"{\"scale\":01}", "invalid number at line 1 column 11"},
      {"{\n  \"flag\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 11"},
      {"{\"name\":\"ok\"}", ""},
      {"[\"ok\"]", ""},
      {"[]", ""},
      {"{\"unknown\":[1,{\"a\":[true,null]}],\"name\":\"x\"}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.input), c.expected) << c.input;
  // Bytes that are not UTF-8 are refused with a message that has no line or column, unlike the
  // table above.
  EXPECT_EQ(decode_text<Outer>("\xff").error(), "stream did not contain valid UTF-8");
}

TEST(JsonText, KeysInAnyOrderEscapedOrSpaced) {
  // Field names are matched however the key is written: in any order, with
  // escapes, after long runs of white space.
  auto o = decode_text<Outer>("{\"items\":[{\"port\":3,\"id\":\"a\"},[\"b\",\"l\"]],\"mode\":\"remote\",\"name\":\"n\"}");
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->name, "n");
  EXPECT_EQ(o->mode, Mode::Remote);
  ASSERT_EQ(o->items.size(), 2u);
  EXPECT_EQ(o->items[0].id, "a");
  EXPECT_EQ(o->items[0].port, 3);
  EXPECT_FALSE(o->items[0].label.has_value());
  EXPECT_EQ(o->items[1].label, "l");
  EXPECT_EQ(o->items[1].port, 7);

  const std::string_view names[] = {"name", "note", "flag", "small", "scale", "mode", "items", "inner"};
  for (std::string_view name : names) {
    for (size_t k = 0; k < name.size(); ++k) {
      // The k-th letter as a \u escape.
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(name[k]));
      std::string key = std::string(name.substr(0, k)) + escaped + std::string(name.substr(k + 1));
      // Null is accepted by optional fields such as note and refused by others such as flag, so
      // the comparison below covers both outcomes.
      std::string doc = "{\"" + key + "\":null}";
      std::string plain = "{\"" + std::string(name) + "\":null}";
      // The same outcome as with the plain key; positions lie further on.
      auto r = decode_text<Outer>(doc), p = decode_text<Outer>(plain);
      EXPECT_EQ(r.ok(), p.ok()) << doc;
      if (!r.ok() && !p.ok()) {
        // Cutting at " at " drops the position, which must differ: the six-byte escape replaces
        // one letter and moves what follows five columns on.
        EXPECT_EQ(r.error().substr(0, r.error().find(" at ")), p.error().substr(0, p.error().find(" at "))) << doc;
      }
    }
  }
  EXPECT_TRUE(decode_text<Outer>("{\"n\\u006fte\":null}").ok());
  // With the plain key the null would end at column 12; the escape adds five bytes, which gives
  // 17.
  EXPECT_EQ(text_error<Outer>("{\"fl\\u0061g\":null}"), "invalid type: null, expected a boolean at line 1 column 17");

  // Blanks in runs of 8 to 24, a tab and a CRLF surround the tokens. The run after the last brace
  // must not count as trailing characters.
  const std::string spaced = "{\n" + std::string(17, ' ') + "\"name\"" + std::string(9, ' ') + ":\t\"x\"" +
                             std::string(8, ' ') + ",\r\n" + std::string(24, ' ') + "\"small\" :  3" +
                             std::string(16, ' ') + "}" + std::string(11, ' ');
  auto sp = decode_text<Outer>(spaced);
  ASSERT_TRUE(sp.ok()) << sp.error();
  EXPECT_EQ(sp->name, "x");
  EXPECT_EQ(sp->small, 3);

  // Duplicates are found by the decoded name, so an escaped and a plain spelling of one field
  // clash in either order. Near misses such as nam and names are just unknown members and are
  // dropped.
  const Case cases[] = {
      {"{\"name\":\"a\",\"n\\u0061me\":\"b\"}", "duplicate field `name` at line 1 column 23"},
      {"{\"n\\u0061me\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 23"},
      {"{\"nam\":1,\"names\":2,\"name\":\"x\"}", ""},
      {"{\"na", "EOF while parsing a string at line 1 column 4"},
      {"{\"name\":\"x\",\"na", "EOF while parsing a string at line 1 column 15"},
      {"{\"na\tme\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"{\"name\":\"x\",\"na\\qme\":1}", "invalid escape at line 1 column 17"},
      {"{\"name\":\"x\"   ,   \"small\":300}", "invalid value: integer `300`, expected u8 at line 1 column 29"},
      {"{\"name\":\"x\"   ,   }", "trailing comma at line 1 column 19"},
      {"{\"name\":\"x\"   ,   5}", "key must be a string at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Outer>(c.input), c.expected) << c.input;
  EXPECT_EQ(text_error<Strict>("{\"cols\":1,\"r\\u006fws\":2,\"x\ty\":1}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27");
  EXPECT_EQ(text_error<Strict>("{\"cols\":1,\"r\\u006fws\":2,\"\\u0078\":1}"),
            "unknown field `x`, expected `cols` or `rows` at line 1 column 32");
}

TEST(JsonText, StringsWithSpecialBytesAtEveryOffset) {
  // Quotes, backslashes, control characters and multi-byte letters at every
  // place within and around an eight-byte step.
  const std::pair<std::string, std::string> specials[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u0001", "\x01"}, {"é", "é"}, {"\x7f", "\x7f"}, {" ", " "}};
  for (size_t k = 0; k < 20; ++k) {
    for (const auto& [written, meant] : specials) {
      // The two runs add up to 19 letters, so only the place of the special part moves. The loop
      // must stop at k = 19, since 19 - k is unsigned and would wrap beyond that.
      const std::string before(k, 'a'), after(19 - k, 'b');
      const std::string doc = "\"" + before + written + after + "\"";
      auto r = decode_text<std::string>(doc);
      ASSERT_TRUE(r.ok()) << doc << ": " << r.error();
      EXPECT_EQ(*r, before + meant + after) << doc;
      // Repeats the check for an object key. The map has a single entry, so its first element is
      // the one just read.
      auto key = decode_text<std::map<std::string, int>>("{" + doc + ":1}");
      ASSERT_TRUE(key.ok()) << doc << ": " << key.error();
      EXPECT_EQ(key->begin()->first, before + meant + after) << doc;
    }
    for (char control : {'\x00', '\x01', '\x1f', '\t', '\n'}) {
      // Built as a std::string rather than a C string, so the NUL case keeps its full length.
      const std::string doc = "\"" + std::string(k, 'a') + control + "b\"";
      // The opening quote is column 1 and k letters follow, so the control byte is at k + 2: for k
      // = 3, column 5. A line feed itself moves the position to the start of the next line, hence
      // column 0 there.
      const std::string where = control == '\n' ? "line 2 column 0" : "line 1 column " + std::to_string(k + 2);
      EXPECT_EQ(decode_text<std::string>(doc).error(),
                "control character (\\u0000-\\u001F) found while parsing a string at " + where)
          << k << " " << int(control);
    }
  }
}

// The same records decoded from a tree word some failures differently. An array of four elements
// for Inner has a known length, so it gives "invalid length 4" where the text path stops at the
// extra element with "trailing characters". A -0 was parsed as a float, so an integer field
// refuses it by type.
TEST(JsonValue, RecordErrorsHaveNoPosition) {
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct Outer"},
      {"{\"name\":\"a\",\"name\":\"b\"}", ""},  // parsing kept the last value
      {"{\"small\":70000}", "invalid value: integer `70000`, expected u8"},
      {"{\"mode\":3}", "invalid type: integer `3`, expected string or map"},
      {"{\"mode\":null}", "invalid type: null, expected string or map"},
      {"{\"mode\":{}}", "invalid value: map, expected map with a single key"},
      {"{\"mode\":{\"local\":null,\"remote\":null}}", "invalid value: map, expected map with a single key"},
      {"{\"mode\":{\"remote\":1}}", "invalid type: integer `1`, expected unit"},
      {"{\"mode\":{\"remote\":null}}", ""},
      {"{\"mode\":\"\\u006cocal\"}", ""},
      {"{\"items\":[[\"a\",null,1,2]]}", "invalid length 4, expected fewer elements in array"},
      {"{\"items\":[[\"a\"]]}", "invalid length 1, expected struct Inner with 3 elements"},
      {"{\"scale\":\"x\\\"\\n\"}", "invalid type: string \"x\\\"\\n\", expected f64"},
      {"{\"small\":1e300}", "invalid type: floating point `1e+300`, expected u8"},
      {"{\"small\":-0}", "invalid type: floating point `-0.0`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Outer>(c.input), c.expected) << c.input;
}

TEST(JsonRecords, CallShapesAndIds) {
  // Inputs must be well formed, as the parse result is used without a check.
  auto call = [](const char* in) { return decode_value<Call>(*parse(in)); };
  auto r = call("{\"method\":\"m\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->id.has_value());
  EXPECT_TRUE(r->params.is_null());
  // A null id and an absent id decode alike, so a reader of the record cannot tell them apart.
  EXPECT_FALSE(call("{\"id\":null,\"method\":\"m\"}")->id.has_value());
  EXPECT_TRUE(call("{\"id\":-1,\"method\":\"m\"}")->id->is_number_integer());
  EXPECT_TRUE(call("{\"id\":1.0,\"method\":\"m\"}")->id->is_number_float());
  EXPECT_EQ(call("{\"id\":\"7\",\"method\":\"m\"}")->id->get<std::string>(), "7");
  EXPECT_EQ(call("{\"id\":1}").error(), "missing field `method`");
  EXPECT_EQ(call("[1]").error(), "invalid length 1, expected struct Call with 3 elements");
  EXPECT_TRUE(call("[1,\"m\"]")->params.is_null());
  EXPECT_EQ(call("[1,\"m\",null,4]").error(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(decode_value<Strict>(*parse("{\"cols\":1,\"rows\":2,\"x\":1}")).error(),
            "unknown field `x`, expected `cols` or `rows`");
}

TEST(JsonRecords, EnumAlternatives) {
  struct P {
    Policy p;
  };
  // The column is the closing quote of the name: twelve letters and two quotes make 14.
  EXPECT_EQ(decode_text<Policy>("\"forceenabled\"").error(),
            "unknown variant `forceenabled`, expected one of `inherit`, `forceEnabled`, `forceDisabled` at line 1 column "
            "14");
  // A variant may also be written as an object with one member, whose key is the name and whose
  // value is null.
  EXPECT_EQ(*decode_text<Policy>("{\"forceDisabled\":null}"), Policy::Off);
  // A second member breaks that form. The first fifteen bytes end with its null, and the error
  // points there, not at the comma.
  EXPECT_EQ(decode_text<Policy>("{\"inherit\":null,\"x\":null}").error(), "expected value at line 1 column 15");
}

TEST(JsonParse, NumbersKindsAndLimits) {
  // This is the largest unsigned 64-bit number. Two lines below, one more than it no longer fits
  // and turns into a float instead of an error.
  EXPECT_TRUE(parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  // An integer could not hold the sign of -0, so it is kept as a float.
  auto z = *parse("-0");
  EXPECT_TRUE(z.is_number_float());
  EXPECT_TRUE(std::signbit(z.get<double>()));
  // Beyond the float range in either direction, however the digits are spread
  // between the mantissa and the exponent: too large fails, too small is zero.
  const std::string zeros(400, '0');
  // The last two forms both amount to 1e399: a 1 with 400 zeros times 1e-1, and 1e-401 times
  // 1e800. Neither the digits nor the exponent alone decides. The column equals the length, as the
  // whole number is read before it is refused.
  for (const std::string& big : std::vector<std::string>{"1e400", "-1e400", "1" + zeros, "1" + zeros + "e-1",
                                                         "0." + zeros + "1e800"}) {
    auto v = parse(big);
    ASSERT_FALSE(v.ok()) << big;
    EXPECT_EQ(v.error(), "number out of range at line 1 column " + std::to_string(big.size())) << big;
  }
  // Here 1e-401 times 1e5 is 1e-396, still below the smallest double. The exponent of 401 digits
  // fits no machine integer, and 0e999 is zero because its mantissa is.
  for (const std::string& tiny :
       std::vector<std::string>{"1e-400", "0." + zeros + "1", "0." + zeros + "1e5", "1e-1" + zeros, "0e999"}) {
    auto v = parse(tiny);
    ASSERT_TRUE(v.ok()) << tiny << ": " << v.error();
    EXPECT_EQ(v->get<double>(), 0.0) << tiny;
  }
  // Rounding down to zero must not lose the minus sign.
  EXPECT_TRUE(std::signbit(parse("-0." + zeros + "1")->get<double>()));
  // The last of two equal keys wins, and the keys come out sorted rather than in input order.
  EXPECT_EQ(dump_compact(*parse("{\"b\":1,\"a\":2,\"b\":3}")), "{\"a\":2,\"b\":3}");
  std::string deep127(127, '['), deep128(128, '[');
  deep127 += std::string(127, ']');
  deep128 += std::string(128, ']');
  // The limit lies between these two: 127 open brackets parse, and the 128th is refused at its own
  // column.
  EXPECT_TRUE(parse(deep127).ok());
  EXPECT_EQ(parse(deep128).error(), "recursion limit exceeded at line 1 column 128");
  // Skipping an unknown member has no depth limit and no recursion.
  std::string deep = "{\"zz\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(decode_text<Outer>(deep).ok());
}

TEST(JsonText, AnIgnoredMemberOnlyHasToBeWellFormed) {
  // Numbers out of range and lone surrogate escapes are valid JSON syntax: a
  // member that is dropped is not refused for them.
  const Case cases[] = {
      {"1e400", ""},
      {"-1e999", ""},
      {"[1e400, {\"k\": -2E+500}]", ""},
      {"\"\\udc00\"", ""},
      {"\"\\ud800\"", ""},
      {"\"\\ud800x\\ud800\\u0041\"", ""},
      {"{\"\\udfff\": 1}", ""},
      // Syntax errors still fail, pointing just past the offending byte.
      {"\"\\u00zz\"", "invalid escape at line 1 column 17"},
      {"1.e5", "invalid number at line 1 column 14"},
      {"1e+", "invalid number at line 1 column 15"},
      {"01", "invalid number at line 1 column 13"},
      {"-x", "invalid number at line 1 column 13"},
  };
  for (const auto& c : cases) {
    std::string doc = std::string("{\"unknown\":") + c.input + ",\"name\":\"x\"}";
    EXPECT_EQ(text_error<Outer>(doc.c_str()), c.expected) << doc;
  }
  // A value that is read, not dropped, is still checked.
  EXPECT_EQ(text_error<Outer>("{\"name\":\"\\udc00\"}"), "lone leading surrogate in hex escape at line 1 column 15");
  EXPECT_EQ(text_error<Outer>("{\"name\":\"\\u00zz\"}"), "invalid escape at line 1 column 14");
}

TEST(JsonDescribe, FloatsAndStrings) {
  // The notation changes at both ends: 1e15 and 0.00001 are written out, 1e16 and 1e-6 use an
  // exponent. Whole numbers keep a ".0", and positive exponents show their plus sign.
  const std::pair<double, const char*> floats[] = {
      {1.0, "1.0"},       {100.0, "100.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5e300, "1.5e+300"}, {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {0.5, "0.5"},     {0.001, "0.001"},
      {0.00001, "0.00001"}, {123.456, "123.456"}, {-0.0, "-0.0"},
      {0.0, "0.0"},       {2.5, "2.5"}};
  for (auto [d, s] : floats) EXPECT_EQ(format_float(d), s) << d;
  EXPECT_EQ(describe_string("a\"b\\\t\n\r"), "string \"a\\\"b\\\\\\t\\n\\r\"");
  // The explicit length keeps the NUL, at which a plain C string would end.
  EXPECT_EQ(describe_string(std::string("x\0y", 3)), "string \"x\\0y\"");
  EXPECT_EQ(describe_string("\x07\x7f"), "string \"\\u{7}\\u{7f}\"");
  // Special spaces, invisible characters and a lone combining accent are shown as code points
  // without leading zeros, so that the message reveals them. Ordinary letters and emoji, tested
  // next, stay as they are.
  EXPECT_EQ(describe_string("\u00a0\u200b\ufeff\u3000e\u0301"), "string \"\\u{a0}\\u{200b}\\u{feff}\\u{3000}e\\u{301}\"");
  EXPECT_EQ(describe_string("é 漢 😀 '"), "string \"é 漢 😀 '\"");
}

TEST(JsonWrite, PrettyAndCompactBytes) {
  Outer o;
  o.name = "a\"\t\x01é";
  o.items.push_back(Inner{"i", std::nullopt, 9});
  EXPECT_EQ(to_pretty_text(o), golden("outer.pretty.json"));
  EXPECT_EQ(to_compact_text(o), golden("outer.compact.json"));
  // Going through a tree sorts the keys, so inner comes before items. Writing the record directly
  // follows the field list, where items comes first, as the check on the empty record below shows.
  EXPECT_EQ(dump_compact(to_value(o)),
            "{\"flag\":true,\"inner\":null,\"items\":[{\"id\":\"i\",\"label\":null,\"port\":9}],\"mode\":\"local\","
            "\"name\":\"a\\\"\\t\\u0001é\",\"note\":null,\"scale\":1.0,\"small\":1}");
  Outer empty;
  // JSON has no way to write NaN; it must come out as null.
  empty.scale = std::nan("");
  EXPECT_NE(to_pretty_text(empty).find("\"items\": [],\n  \"inner\": null"), std::string::npos);
  EXPECT_NE(to_pretty_text(empty).find("\"scale\": null"), std::string::npos);
  // Round trip through both sources.
  auto back = decode_text<Outer>(to_pretty_text(o));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->name, o.name);
  EXPECT_EQ(back->items.at(0).port, 9);
  EXPECT_EQ(decode_value<Outer>(to_value(o))->items.at(0).id, "i");
  EXPECT_EQ(dump_pretty(*parse("{\"a\":[],\"b\":{}}")), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(JsonWrite, EscapingMatchesNlohmannAtEveryOffset) {
  // Each ASCII byte at each position of strings long enough to cross the
  // word-at-a-time scan, plus a multi-byte character next to an escape.
  for (int c = 0; c < 0x80; ++c) {
    for (size_t len = 1; len <= 19; ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string s(len, 'x');
        s[at] = static_cast<char>(c);
        // Puts a quote at the end whenever the tested byte is not there itself, so the writer has
        // to find a second escape after handling the first.
        if (at + 1 < len) s[len - 1] = '"';
        std::string ours;
        // The surrounding quotes are part of what is written, which is why the result can be
        // compared with a full dump.
        write_escaped(ours, s);
        ASSERT_EQ(ours, Value(s).dump()) << "byte " << c << " at " << at << " of " << len;
      }
    }
  }
  for (const char* s : {"é\n", "\x1f" "漢字かな\\", "😀😀😀😀\"", "abcdefgh\x7f" "\x01"}) {
    std::string ours;
    write_escaped(ours, s);
    EXPECT_EQ(ours, Value(s).dump()) << s;
  }
}

TEST(JsonWrite, ParsedValuesMatchNlohmannBytes) {
  // Parsed values (keys in byte order) come out as nlohmann writes them,
  // including nesting deeper than the common indents.
  Value deep = "leaf";
  // Objects and arrays alternate over 45 levels, so at two spaces a level the innermost text is
  // indented by 90.
  for (int i = 0; i < 45; ++i) deep = i % 2 ? Value::array({deep, 1}) : Value::object({{"k", deep}, {"e", {}}});
  const Value values[] = {
      deep,
      Value::parse(R"({"b":[true,false,null,{}],"a":{"x":[],"y":-9223372036854775808,"z":18446744073709551615}})"),
      Value::parse(R"([[[[]]],"\b\f\r\t\n\\\"\u0000\u007f"])"),
  };
  for (const auto& v : values) {
    EXPECT_EQ(dump_pretty(v), v.dump(2));
    EXPECT_EQ(dump_compact(v), v.dump());
  }
}

TEST(JsonWrite, LongListsWithAnOutsizedFirstItem) {
  // The writer sizes its buffer from a list's first item; a first item far
  // larger than the rest must neither change the bytes nor reserve without bound.
  std::vector<std::string> list(200000);
  list[0] = std::string(1 << 20, 'a');
  list[1] = "b";
  // The writer is driven directly here so that the capacity of its buffer can be checked as well
  // as its text.
  Writer w(Writer::Style::Pretty);
  Codec<std::vector<std::string>>::write(w, list);
  EXPECT_EQ(w.text(), Value(list).dump(2));
  // Scaling the first item's 1 MiB by 200000 items would ask for about 195 GiB; the bound is 256
  // MiB.
  EXPECT_LT(w.text().capacity(), size_t{256} << 20);
  EXPECT_EQ(to_compact_text(list), Value(list).dump());
}

TEST(JsonWrite, WrittenTextIsCopiedAsItStands) {
  // Text written ahead goes out unchanged wherever it sits, and moves out
  // whole; no parsed value passes for it.
  const std::string text = R"({"b":1,"a":["x"]})";
  // The binary value has no JSON form and must come out as null, without being taken for text
  // written ahead.
  Value v = {{"result", written_value(text)}, {"other", Value::binary({1, 2})}};
  EXPECT_EQ(dump_compact(v), R"({"other":null,"result":{"b":1,"a":["x"]}})");
  // The inserted text is neither indented nor sorted: it stays on one line with b before a,
  // although the object around it is laid out.
  EXPECT_EQ(dump_pretty(v), "{\n  \"other\": null,\n  \"result\": " + text + "\n}");
  // The size hint has to count the inserted text, so it can be no smaller than that text.
  EXPECT_GE(compact_size_hint(v), text.size());
  for (const char* parsed : {R"(["x","y"])", R"([[],"y"])", R"([{},"y"])", R"("x")"})
    EXPECT_FALSE(written_text(*parse(parsed))) << parsed;
  // Taking the text moves it out of the value, so this has to follow the dumps and the hint above,
  // which still need it.
  EXPECT_EQ(take_written_text(v["result"]), std::optional<std::string>(text));
  EXPECT_FALSE(take_written_text(v["other"]));
}

}  // namespace
}  // namespace velto::json
