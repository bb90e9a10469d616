#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"hello", "aGVsbG8="},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text) << raw;
    EXPECT_EQ(base64_decode_canonical(text), std::string(raw)) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 6; ++n) {
    const std::string bytes = all.substr(0, 250) + all.substr(250, n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), base64_encoded_size(bytes.size()));
    EXPECT_EQ(base64_decode_canonical(text), bytes) << n;
  }
  EXPECT_EQ(base64_encoded_size(65536), 87384u);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  for (const char* text : {
           "Zg",        // no padding
           "Zg=",       // short padding
           "Zh==",      // leftover bits not zero
           "Zm9=",      // leftover bits not zero
           "Z===",      // three padding characters
           "=Zg=",      // padding first
           "Zg==Zm9v",  // padding before the end
           "Zm=v",      // padding inside a group
           "Zm9v\n",    // a line break
           "Zm-v",      // URL-safe alphabet
           "Zm9 v===",  // a blank
           "aGVsbG9=",  // leftover bits not zero
           "aG=s",      // padding inside a group
           "a===",      // three padding characters
           "aGVs*G8=",  // outside the alphabet
       }) {
    EXPECT_FALSE(base64_decode_canonical(text).has_value()) << text;
  }
}

TEST(Base64, RefusesABadCharacterAnywhereInALongText) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37));
  const std::string text = base64_encode(bytes);
  ASSERT_EQ(base64_decode_canonical(text), bytes);
  for (size_t at = 0; at + 4 < text.size(); ++at) {
    for (char bad : {'=', '*', '\0', '\x80'}) {
      std::string broken = text;
      broken[at] = bad;
      EXPECT_FALSE(base64_decode_canonical(broken).has_value()) << at << " " << int(bad);
    }
  }
}

}  // namespace
}  // namespace velto
