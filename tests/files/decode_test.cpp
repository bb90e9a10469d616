/*
 * Feeds raw bytes to the text decoders and compares the resulting UTF-8 text or the error. One
 * table covers whole files, the other covers bytes cut off at a read limit, where a character
 * split by the cut is dropped first. The legacy samples are paired with the same text in UTF-8, so
 * samples in different encodings can share one expected value. The last test checks the helpers
 * that trim a split character from either end.
 */
#include "files/text_decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::files {
namespace {

using namespace std::string_literals;

// Legacy-encoded sample texts (long enough for the detector).
const std::string kShiftJis =
    "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\x82\xb1\x82\xea\x82\xcd"
    "\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42\x82\xd0\x82\xe7\x82\xaa\x82\xc8\x82\xc6\x83\x4a\x83\x5e\x83\x4a"
    "\x83\x69";
// The expected text for both the Shift_JIS and the EUC-JP sample. It is compared byte for byte, so
// this source has to stay UTF-8.
const std::string kJapanese = "日本語のテキストです。これはテストです。ひらがなとカタカナ";
const std::string kEucJp =
    "\xc6\xfc\xcb\xdc\xb8\xec\xa4\xce\xa5\xc6\xa5\xad\xa5\xb9\xa5\xc8\xa4\xc7\xa4\xb9\xa1\xa3\xa4\xb3\xa4\xec\xa4\xcf"
    "\xa5\xc6\xa5\xb9\xa5\xc8\xa4\xc7\xa4\xb9\xa1\xa3\xa4\xd2\xa4\xe9\xa4\xac\xa4\xca\xa4\xc8\xa5\xab\xa5\xbf\xa5\xab"
    "\xa5\xca";
const std::string kGbk =
    "\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4\xce\xc4\xb1\xbe\xa3\xac\xd3\xc3\xd3\xda\xbc\xec"
    "\xb2\xe2\xb1\xe0\xc2\xeb\xa1\xa3\xce\xd2\xc3\xc7\xd0\xe8\xd2\xaa\xd7\xe3\xb9\xbb\xb5\xc4\xce\xc4\xd7\xd6";
const std::string kChinese = "这是一个中文测试文本，用于检测编码。我们需要足够的文字";
const std::string kEucKr =
    "\xc7\xd1\xb1\xb9\xbe\xee\x20\xc5\xd8\xbd\xba\xc6\xae\xc0\xd4\xb4\xcf\xb4\xd9\x2e\x20\xc0\xce\xc4\xda\xb5\xf9\x20"
    "\xb0\xa8\xc1\xf6\x20\xc5\xd7\xbd\xba\xc6\xae";
const std::string kKorean = "한국어 텍스트입니다. 인코딩 감지 테스트";
const std::string kCp1251 =
    "\xdd\xf2\xee\x20\xf0\xf3\xf1\xf1\xea\xe8\xe9\x20\xf2\xe5\xea\xf1\xf2\x20\xe4\xeb\xff\x20\xef\xf0\xee\xe2\xe5\xf0"
    "\xea\xe8\x20\xea\xee\xe4\xe8\xf0\xee\xe2\xea\xe8\x20\xf4\xe0\xe9\xeb\xe0";
const std::string kKoi8 =
    "\xfc\xd4\xcf\x20\xd2\xd5\xd3\xd3\xcb\xc9\xca\x20\xd4\xc5\xcb\xd3\xd4\x20\xc4\xcc\xd1\x20\xd0\xd2\xcf\xd7\xc5\xd2"
    "\xcb\xc9\x20\xcb\xcf\xc4\xc9\xd2\xcf\xd7\xcb\xc9\x20\xc6\xc1\xca\xcc\xc1";
const std::string kRussian = "Это русский текст для проверки кодировки файла";
// The literal is split after \xe9 and \xe7 because a hex escape swallows each hex digit that
// follows it, here the "e" and "ade". Bytes 0x93 and 0x94 are curly quotes in windows-1252 but
// control codes in Latin-1, so the expected text tells the two apart.
const std::string kCp1252 =
    "caf\xe9 cr\xe8me br\xfbl\xe9" "e na\xefve \x93quoted\x94 r\xe9sum\xe9 fa\xe7" "ade";
const std::string kFrench = "café crème brûlée naïve “quoted” résumé façade";

struct DecodeCase {
  // Becomes part of the test name, so it must be unique in its table and hold only letters, digits
  // and underscores.
  const char* name;
  std::string bytes;
  // The start of the error message, such as "Task output artifact" in "Task output artifact
  // appears to be binary".
  std::string label;
  bool ok;
  std::string expected;  // the text, or the error
  // GoogleTest finds this by argument lookup and prints the case name in place of a dump of the
  // raw bytes.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  auto r = decode_text_file_bytes(c.bytes, c.label);
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  } else {
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error(), c.expected);
  }
}

// A zero byte is refused before a byte order mark is honoured, so UTF-16 "ab", stored as 61 00 62
// 00, counts as binary while "日本語" has no zero byte and decodes. A mark also settles the encoding:
// bad bytes after it are an error, whereas the same kind of bytes without a mark go through
// detection. Literals holding a NUL need the s suffix, or the string would end there.
INSTANTIATE_TEST_SUITE_P(
    Files, DecodeTable,
    ::testing::Values(
        DecodeCase{"empty", "", "File", true, ""},
        DecodeCase{"utf8_plain", "hello wörld\n", "File", true, "hello wörld\n"},
        DecodeCase{"utf8_bom_kept", "\xEF\xBB\xBF" "abc", "File", true, "\xEF\xBB\xBF" "abc"},
        DecodeCase{"nul_is_binary", "ab\0cd"s, "File", false, "File appears to be binary"},
        DecodeCase{"nul_label", "\0"s, "Task output artifact", false, "Task output artifact appears to be binary"},
        DecodeCase{"utf16le_bom", "\xFF\xFE\xE5\x65\x2C\x67\x9E\x8A", "File", true, "日本語"},
        DecodeCase{"utf16be_bom", "\xFE\xFF\x65\xE5\x67\x2C\x8A\x9E", "File", true, "日本語"},
        DecodeCase{"utf16le_surrogate_pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "File", false, "File appears to be binary"},
        DecodeCase{"utf16le_ascii_has_zero", "\xFF\xFE" "a\0b\0"s, "File", false, "File appears to be binary"},
        DecodeCase{"utf16le_odd_length", "\xFF\xFE\xE5\x65\x2C", "File", false, "File is not valid text"},
        DecodeCase{"utf16le_lone_surrogate", "\xFF\xFE\x01\xD8\xE5\x65", "File", false, "File is not valid text"},
        DecodeCase{"utf16be_lone_low_surrogate", "\xFE\xFF\xDC\x01\x65\xE5", "File", false,
                   "File is not valid text"},
        DecodeCase{"utf8_bom_then_invalid", "\xEF\xBB\xBF\x80" "abc", "External spec file", false,
                   "External spec file is not valid text"},
        DecodeCase{"shift_jis", kShiftJis, "File", true, kJapanese},
        DecodeCase{"euc_jp", kEucJp, "File", true, kJapanese},
        DecodeCase{"gbk", kGbk, "File", true, kChinese},
        DecodeCase{"euc_kr", kEucKr, "File", true, kKorean},
        DecodeCase{"windows_1251", kCp1251, "File", true, kRussian},
        DecodeCase{"koi8_r", kKoi8, "File", true, kRussian},
        DecodeCase{"windows_1252", kCp1252, "File", true, kFrench},
        DecodeCase{"latin1_single_byte", "\xE9", "File", true, "é"},
        DecodeCase{"windows_1252_undefined_bytes", "a\x81\x8D\x9D" "b", "File", true, "a\xC2\x81\xC2\x8D\xC2\x9D" "b"},
        // A UTF-8 text cut inside a character is no longer UTF-8; without the
        // cut allowance it goes through detection like any other bytes.
        DecodeCase{"utf8_with_latin1_byte", "na\xEFve", "File", true, "naïve"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilesDecode, DetectsTheWhatwgEncoding) {
  // The names are compared by exact spelling, including case and the underscore.
  EXPECT_EQ(detect_whatwg_encoding(kShiftJis), "Shift_JIS");
  EXPECT_EQ(detect_whatwg_encoding(kCp1252), "windows-1252");
  EXPECT_EQ(detect_whatwg_encoding(kCp1251), "windows-1251");
  EXPECT_EQ(detect_whatwg_encoding(kEucKr), "EUC-KR");
}

struct CutCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::string expected;
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class CutDecodeTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutDecodeTable, DropsTheCharacterTheCutSplit) {
  const CutCase& c = GetParam();
  // For "h\xC3" the last byte opens a two-byte character whose second byte is gone, so only "h" is
  // left to decode.
  auto r = decode_cut_text_file_bytes(c.bytes, "File");
  if (c.ok) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The Shift_JIS case loses one byte of a two-byte character, which costs three bytes of the
// expected text because that character takes three in UTF-8. For UTF-16 a high surrogate left
// without its partner goes too. In the last case an earlier byte already rules out UTF-8, so the
// final 0xC3 is not taken for a cut character and decodes as "Ã".
INSTANTIATE_TEST_SUITE_P(
    Files, CutDecodeTable,
    ::testing::Values(CutCase{"whole_text", "abc", true, "abc"},
                      CutCase{"utf8_two_byte_cut", "h\xC3", true, "h"},
                      CutCase{"utf8_three_byte_cut_after_one", "a\xE6", true, "a"},
                      CutCase{"utf8_three_byte_cut_after_two", "a\xE6\x97", true, "a"},
                      CutCase{"utf8_four_byte_cut_after_three", "a\xF0\x9F\x98", true, "a"},
                      CutCase{"utf8_bom_kept_before_cut", "\xEF\xBB\xBF" "ab\xC3", true, "\xEF\xBB\xBF" "ab"},
                      CutCase{"shift_jis_cut_inside_last_character", kShiftJis.substr(0, kShiftJis.size() - 1), true,
                              kJapanese.substr(0, kJapanese.size() - 3)},
                      CutCase{"utf16le_cut_odd", "\xFF\xFE\xE5\x65\x2C", true, "日"},
                      CutCase{"utf16le_cut_inside_pair", "\xFF\xFE\xE5\x65\x3D\xD8", true, "日"},
                      CutCase{"still_binary", "a\0\xC3"s, false, "File appears to be binary"},
                      CutCase{"invalid_before_the_cut_is_detected", "na\xEFve \xC3", true, "naïve Ã"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FilesDecode, DropCutUtf8HeadAndTail) {
  EXPECT_EQ(drop_cut_utf8_head("\x97\xA5" "abc"), "abc");
  // A UTF-8 character has at most three continuation bytes, so four in a row cannot be the rest of
  // one split character and nothing is removed.
  EXPECT_EQ(drop_cut_utf8_head("\x80\x80\x80\x80" "abc"), "\x80\x80\x80\x80" "abc");
  EXPECT_EQ(drop_cut_utf8_head("abc"), "abc");
  EXPECT_EQ(drop_cut_utf8_head("\x97" "a\xFF"), "\x97" "a\xFF");  // invalid elsewhere: untouched
  EXPECT_EQ(drop_cut_utf8_tail("ab\xE6\x97"), "ab");
  // The 0xFF shows that the text is not UTF-8, so the open 0xE6 at the end stays.
  EXPECT_EQ(drop_cut_utf8_tail("\xFF" "ab\xE6"), "\xFF" "ab\xE6");
  EXPECT_EQ(drop_cut_utf8_tail("abc"), "abc");
}

}  // namespace
}  // namespace velto::files
