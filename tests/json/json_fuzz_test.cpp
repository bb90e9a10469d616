// Random mutations of valid documents must only ever give a value or an error
// text: never a crash, a hang or a sanitizer report.

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace velto::json {
namespace {

// The members take different decode paths: plain and optional strings, a bounded integer, a float,
// a list, a map and a free-form value. A mutated seed can therefore reach several decoders.
struct Item {
  std::string id;
  std::optional<std::string> label;
  uint16_t port = 0;
  double scale = 1.0;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  Value extra;
};

}  // namespace
}  // namespace velto::json

// A specialization cannot sit in an unnamed namespace, so both namespaces close before it and
// reopen after it. It has to come before the first decode of the record.
template <>
struct velto::json::RecordDesc<velto::json::Item> {
  using R = velto::json::Item;
  static constexpr std::string_view name = "Item";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::id>("id").required(), field<&R::label>("label"),
                                field<&R::port>("port"),       field<&R::scale>("scale"),
                                field<&R::tags>("tags"),       field<&R::counts>("counts"),
                                field<&R::extra>("extra")};
    return f;
  }
};

namespace velto::json {
namespace {

TEST(JsonFuzz, RandomMutationsGiveAValueOrAnError) {
  const std::vector<std::string> seeds = {
      R"({"id":"a","label":null,"port":80,"scale":1.5,"tags":["x","y"],"counts":{"a":-1},"extra":[1,{"b":[true,null]}]})",
      R"(["a","l",65535,-0,[],{},"\u00e9\ud83d\ude00"])",
      R"([{"id":"a"},{"id":"b","unknown":[[[{"z":1e308}]]]}])",
      R"({"id":"\"\\\/\b\f\n\r\t","extra":-9223372036854775808,"port":0})",
  };
  // Holds structural bytes, number characters and the letters of the literals, then a control
  // byte, the two bytes of é and 0xff, which UTF-8 never uses.
  const std::string alphabet = "{}[],:\"\\ -+.0123456789eEtrufalsn\x01\xc3\xa9\xff/u";
  // VELTO_FUZZ_SECONDS and VELTO_FUZZ_SEED run it longer or differently by hand.
  const char* secs = std::getenv("VELTO_FUZZ_SECONDS");
  const char* seed = std::getenv("VELTO_FUZZ_SEED");
  std::mt19937 rng(seed ? static_cast<unsigned>(std::atoi(seed)) : 12345u);
  // With VELTO_FUZZ_SECONDS at 2 the limit is 2000 ms. Text that atoi reads as 0 leaves no time at
  // all, and the count check at the end fails.
  auto limit = std::chrono::milliseconds(secs ? std::atoi(secs) * 1000 : 1500);
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string doc = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or cutting can empty the document; the size check then ends the edits, since a
    // remainder by zero is undefined.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), alphabet[rng() % alphabet.size()]); break;
        case 2: doc.erase(at, 1 + rng() % 3); break;
        case 3: doc = doc.substr(0, at); break;
      }
    }
    auto one = decode_text<Item>(doc);
    auto many = decode_text<std::vector<Item>>(doc);
    auto value = parse(doc);
    if (value.ok()) {
      auto from_value = decode_value<Item>(*value);
      // Whatever decodes must write out and read back the same way.
      if (from_value.ok()) {
        auto again = decode_text<Item>(to_pretty_text(*from_value));
        EXPECT_TRUE(again.ok()) << doc;
      }
      // The comparison is between two dumps, not with the input, whose spacing, escapes or
      // repeated keys need not survive a parse.
      auto text = dump_compact(*value);
      auto reparsed = parse(text);
      ASSERT_TRUE(reparsed.ok()) << doc;
      EXPECT_EQ(dump_compact(*reparsed), text);
    }
    if (!one.ok()) {
      EXPECT_FALSE(one.error().empty());
    }
    if (!many.ok()) {
      EXPECT_FALSE(many.error().empty());
    }
    ++runs;
  }
  // A loop that hardly ran would otherwise pass with next to nothing tested.
  EXPECT_GT(runs, 100u);
}

}  // namespace
}  // namespace velto::json
