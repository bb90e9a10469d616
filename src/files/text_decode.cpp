/*
 * Turns the raw bytes of a file into UTF-8 text, or refuses them as binary or malformed.
 * decode_impl goes from the surest evidence to the weakest: a NUL byte, valid UTF-8, a byte order
 * mark, and last a guess by uchardet. decode_with then runs the decoder for the chosen encoding,
 * either one written here or an ICU converter. The flag allow_cut_tail is passed down to them and
 * says that the bytes were cut at a size limit, so an incomplete last character is dropped instead
 * of failing the text.
 */
#include "files/text_decode.hpp"

#include "common/text.hpp"

#include <uchardet/uchardet.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace velto::files {


namespace {

// ---------------------------------------------------------------- UTF-8

struct Utf8Step {
  enum Kind { Ok, Incomplete, Invalid } kind;
  size_t len;  // Ok: sequence length; Incomplete: bytes present; Invalid: maximal subpart (>= 1)
};

// One step of strict UTF-8 decoding at the start of `p` (n >= 1 bytes).
Utf8Step utf8_step(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  if (b < 0x80) return {Utf8Step::Ok, 1};
  size_t need;
  // These bounds apply to the second byte only. The branches narrow them to refuse overlong forms
  // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF cannot begin a sequence.
    return {Utf8Step::Invalid, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    // The bytes ran out while still well formed: E2 82 alone gives Incomplete with length 2. This
    // is what tells a cut character from a broken one.
    if (k >= n) return {Utf8Step::Incomplete, k};
    unsigned char c = p[k];
    unsigned char l = k == 1 ? lo : 0x80;
    unsigned char h = k == 1 ? hi : 0xBF;
    // The length leaves out the offending byte, which may begin a sequence of its own: E2 28 gives
    // Invalid with length 1.
    if (c < l || c > h) return {Utf8Step::Invalid, k};
  }
  return {Utf8Step::Ok, need + 1};
}


// UTF-16 code units to UTF-8; false on an unpaired surrogate.
template <class Units>
bool utf16_to_utf8(const Units& units, size_t count, std::string& out) {
  out.reserve(out.size() + count * 3 / 2);
  for (size_t i = 0; i < count; ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= count) return false;
      char32_t v = units[i + 1];
      if (v < 0xDC00 || v > 0xDFFF) return false;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of `i` passes
      // over the second half of the pair.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

// ---------------------------------------------------------------- encodings

struct Encoding {
  std::string_view whatwg;  // the WHATWG name
  const char* icu;          // ICU converter name; null: decoded here
};

// With a null converter name, decode_with picks the decoder by the WHATWG name, so these names
// must stay distinct.
constexpr Encoding kUtf8{"UTF-8", nullptr};
constexpr Encoding kUtf16Le{"UTF-16LE", nullptr};
constexpr Encoding kUtf16Be{"UTF-16BE", nullptr};
constexpr Encoding kWindows1252{"windows-1252", nullptr};

// Detector names (upper case) to the WHATWG encoding that decodes them. A name
// that is not listed (an encoding outside the WHATWG set, or no guess at all)
// falls back to windows-1252, as a WHATWG detector without a hint would.
struct DetectorName {
  std::string_view detector;
  Encoding encoding;
};
// Some detector names lead to a wider set: GB2312 is read as GBK, ISO-8859-9 as windows-1254, and
// EUC-KR through windows-949. A new row needs its detector name in upper case, because
// guess_encoding compares it with an upper-cased string.
constexpr std::array kDetectorNames{
    DetectorName{"UTF-8", kUtf8},
    DetectorName{"UTF-16LE", kUtf16Le},
    DetectorName{"UTF-16BE", kUtf16Be},
    DetectorName{"BIG5", {"Big5", "Big5-HKSCS"}},
    DetectorName{"GB18030", {"gb18030", "GB18030"}},
    DetectorName{"GB2312", {"GBK", "GBK"}},
    DetectorName{"GBK", {"GBK", "GBK"}},
    DetectorName{"ISO-2022-JP", {"ISO-2022-JP", "ISO-2022-JP"}},
    DetectorName{"SHIFT_JIS", {"Shift_JIS", "windows-31j"}},
    DetectorName{"EUC-JP", {"EUC-JP", "EUC-JP"}},
    DetectorName{"EUC-KR", {"EUC-KR", "windows-949"}},
    DetectorName{"UHC", {"EUC-KR", "windows-949"}},
    DetectorName{"CP949", {"EUC-KR", "windows-949"}},
    DetectorName{"IBM866", {"IBM866", "IBM866"}},
    DetectorName{"ISO-8859-1", kWindows1252},
    DetectorName{"ASCII", kWindows1252},
    DetectorName{"WINDOWS-1252", kWindows1252},
    DetectorName{"ISO-8859-2", {"ISO-8859-2", "ISO-8859-2"}},
    DetectorName{"ISO-8859-3", {"ISO-8859-3", "ISO-8859-3"}},
    DetectorName{"ISO-8859-4", {"ISO-8859-4", "ISO-8859-4"}},
    DetectorName{"ISO-8859-5", {"ISO-8859-5", "ISO-8859-5"}},
    DetectorName{"ISO-8859-6", {"ISO-8859-6", "ISO-8859-6"}},
    DetectorName{"ISO-8859-7", {"ISO-8859-7", "ISO-8859-7"}},
    DetectorName{"ISO-8859-8", {"ISO-8859-8", "ISO-8859-8"}},
    DetectorName{"ISO-8859-9", {"windows-1254", "windows-1254"}},
    DetectorName{"ISO-8859-10", {"ISO-8859-10", "ISO-8859-10"}},
    DetectorName{"ISO-8859-11", {"windows-874", "windows-874"}},
    DetectorName{"TIS-620", {"windows-874", "windows-874"}},
    DetectorName{"ISO-8859-13", {"ISO-8859-13", "ISO-8859-13"}},
    DetectorName{"ISO-8859-14", {"ISO-8859-14", "ISO-8859-14"}},
    DetectorName{"ISO-8859-15", {"ISO-8859-15", "ISO-8859-15"}},
    DetectorName{"ISO-8859-16", {"ISO-8859-16", "ISO-8859-16"}},
    DetectorName{"KOI8-R", {"KOI8-R", "KOI8-R"}},
    DetectorName{"KOI8-U", {"KOI8-U", "KOI8-U"}},
    DetectorName{"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-cyrillic"}},
    DetectorName{"WINDOWS-1250", {"windows-1250", "windows-1250"}},
    DetectorName{"WINDOWS-1251", {"windows-1251", "windows-1251"}},
    DetectorName{"WINDOWS-1253", {"windows-1253", "windows-1253"}},
    DetectorName{"WINDOWS-1254", {"windows-1254", "windows-1254"}},
    DetectorName{"WINDOWS-1255", {"windows-1255", "windows-1255"}},
    DetectorName{"WINDOWS-1256", {"windows-1256", "windows-1256"}},
    DetectorName{"WINDOWS-1257", {"windows-1257", "windows-1257"}},
    DetectorName{"WINDOWS-1258", {"windows-1258", "windows-1258"}},
};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Encoding guess_encoding(std::string_view bytes) {
  // The deleter frees the detector on every return path below.
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> det(uchardet_new(), uchardet_delete);
  if (!det) return kWindows1252;
  if (uchardet_handle_data(det.get(), bytes.data(), bytes.size()) != 0) return kWindows1252;
  // Ends the input so that the detector settles on an answer; the charset is asked for only after
  // this.
  uchardet_data_end(det.get());
  const char* name = uchardet_get_charset(det.get());
  // The name belongs to the detector, so it is copied. An empty name matches no row and ends as
  // windows-1252.
  std::string upper = upper_ascii(name ? name : "");
  for (const auto& d : kDetectorNames)
    if (d.detector == upper) return d.encoding;
  return kWindows1252;
}

// The upper half of windows-1252 that differs from Latin-1, as the WHATWG
// index gives it (every byte decodes).
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Only 80 to 9F need the table: 80 becomes U+20AC, while E9 is U+00E9 as it stands.
    if (b >= 0x80 && b < 0xA0)
      append_utf8(out, kWindows1252High[b - 0x80]);
    else
      append_utf8(out, b);
  }
  return out;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool big_endian, bool allow_cut_tail) {
  size_t n = bytes.size();
  // An odd count leaves half a unit at the end. Cut input drops that byte, so 5 bytes give 2
  // units; whole input is malformed.
  if (n % 2 != 0) {
    if (!allow_cut_tail) return std::nullopt;
    --n;
  }
  std::vector<char16_t> units(n / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    auto a = static_cast<unsigned char>(bytes[2 * i]);
    auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
    // The bytes 3D D8 give D83D in little endian and 3DD8 in big endian.
    units[i] = big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  }
  size_t count = units.size();
  // A cut may split a surrogate pair: drop a final lone high surrogate.
  if (allow_cut_tail && count > 0 && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) --count;
  std::string out;
  // A lone surrogate still left at this point makes the text malformed, even for cut input.
  if (!utf16_to_utf8(units, count, out)) return std::nullopt;
  return out;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Strict decoding through an ICU converter. Outer none: the converter is not
// available; inner none: the bytes are malformed.
std::optional<std::optional<std::string>> decode_icu(const char* name, std::string_view bytes,
                                                     bool allow_cut_tail) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(name, &st));
  if (U_FAILURE(st) || !cnv) return std::nullopt;
  st = U_ZERO_ERROR;
  // By default ICU puts a substitute character in place of malformed bytes. The stop callback
  // makes them an error, so damage is reported rather than hidden.
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  if (U_FAILURE(st)) return std::nullopt;

  std::u16string units;
  units.reserve(bytes.size());
  std::array<UChar, 8192> chunk;
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  for (;;) {
    UChar* target = chunk.data();
    // ICU functions return at once when the status already holds a failure, so the overflow of the
    // last round must be cleared.
    st = U_ZERO_ERROR;
    // Without a flush, an incomplete final character stays pending and is
    // dropped; with one it is an error.
    ucnv_toUnicode(cnv.get(), &target, chunk.data() + chunk.size(), &src, src_end, nullptr,
                   allow_cut_tail ? 0 : 1, &st);
    // Runs before the status is looked at, because a round that overflowed has still filled the
    // chunk.
    units.append(reinterpret_cast<const char16_t*>(chunk.data()), static_cast<size_t>(target - chunk.data()));
    // The chunk was full. `src` has moved past the bytes used, so the next round goes on from
    // there.
    if (st == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  // An outer value holding an inner none: the converter worked, but the bytes are malformed.
  if (U_FAILURE(st)) return std::optional<std::string>();
  std::string out;
  if (!utf16_to_utf8(units, units.size(), out)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

std::string not_valid_text(std::string_view label) {
  return std::string(label) + std::string(kNotValidTextSuffix);
}

Result<std::string> decode_with(const Encoding& enc, std::string_view bytes, std::string_view label,
                                bool allow_cut_tail) {
  // Encodings are told apart by WHATWG name; a null converter alone would not separate UTF-8,
  // UTF-16 and windows-1252.
  if (enc.whatwg == kUtf8.whatwg) {
    std::string_view body = allow_cut_tail ? drop_cut_utf8_tail(bytes) : bytes;
    if (!is_valid_utf8(body)) return err(not_valid_text(label));
    return std::string(body);
  }
  if (enc.whatwg == kUtf16Le.whatwg || enc.whatwg == kUtf16Be.whatwg) {
    auto text = decode_utf16(bytes, enc.whatwg == kUtf16Be.whatwg, allow_cut_tail);
    if (!text) return err(not_valid_text(label));
    return std::move(*text);
  }
  if (enc.icu) {
    auto decoded = decode_icu(enc.icu, bytes, allow_cut_tail);
    // Malformed bytes end in an error, but an unavailable converter falls through to windows-1252,
    // which decodes any byte and so cannot fail.
    if (decoded) {
      if (!*decoded) return err(not_valid_text(label));
      return std::move(**decoded);
    }
  }
  return decode_windows_1252(bytes);
}

Result<std::string> decode_impl(std::string_view bytes, std::string_view label, bool allow_cut_tail) {
  // Comes before any look at the encoding, so one NUL byte refuses the input whatever follows.
  if (bytes.find('\0') != std::string_view::npos) return err(std::string(label) + std::string(kAppearsBinarySuffix));
  // Valid UTF-8 is returned byte for byte, including a byte order mark at its start.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (allow_cut_tail) {
    std::string_view trimmed = drop_cut_utf8_tail(bytes);
    // A shorter view means that all but the cut last character was valid, so no guess is needed.
    // An equal size means that the bytes are broken elsewhere.
    if (trimmed.size() != bytes.size()) return std::string(trimmed);
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF)
    return decode_with(kUtf8, bytes.substr(3), label, allow_cut_tail);
  if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE)
    return decode_with(kUtf16Le, bytes.substr(2), label, allow_cut_tail);
  if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF)
    return decode_with(kUtf16Be, bytes.substr(2), label, allow_cut_tail);
  return decode_with(guess_encoding(bytes), bytes, label, allow_cut_tail);
}

}  // namespace


// Cuts only when everything before the incomplete end is valid: "a" E2 82 gives "a". Bytes with an
// invalid sequence come back unchanged, so that the caller's own validity check still sees the
// damage.
std::string_view drop_cut_utf8_tail(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    Utf8Step s = utf8_step(p + i, n - i);
    if (s.kind == Utf8Step::Invalid) return bytes;
    if (s.kind == Utf8Step::Incomplete) return bytes.substr(0, i);
    i += s.len;
  }
  return bytes;
}

// Skips at most three bytes, the most continuation bytes a UTF-8 character can have: 82 AC "x"
// gives "x". The shorter view is used only if it is valid UTF-8. Otherwise the bytes may belong to
// another encoding, where the leading ones are real characters, and all are kept.
std::string_view drop_cut_utf8_head(std::string_view bytes) {
  size_t k = 0;
  while (k < 3 && k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80) ++k;
  if (k == 0 || is_valid_utf8(bytes)) return bytes;
  std::string_view rest = bytes.substr(k);
  return is_valid_utf8(rest) ? rest : bytes;
}

// For whole input: an incomplete last character is an error here.
Result<std::string> decode_text_file_bytes(std::string_view bytes, std::string_view label) {
  return decode_impl(bytes, label, false);
}

// For input cut at a size limit; the text returned may be a few bytes shorter than the input.
Result<std::string> decode_cut_text_file_bytes(std::string_view bytes, std::string_view label) {
  return decode_impl(bytes, label, true);
}

// Gives the detector's guess alone, without the UTF-8 and byte order mark checks that decode_impl
// makes first, so the two can differ for the same bytes.
std::string detect_whatwg_encoding(std::string_view bytes) { return std::string(guess_encoding(bytes).whatwg); }

}  // namespace velto::files
