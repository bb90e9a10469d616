/*
 * Works on texts as raw bytes, independent of the locale: white space, UTF-8, ASCII case,
 * timestamps and terminal escapes. One strict decoder serves both trimming and validation, so the
 * two agree on what a character is. Lossy conversion has its own scanner, because it must also
 * know how many bad bytes one replacement covers. The trim functions return views into the
 * caller's buffer, which must outlive them.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace velto {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one UTF-8 character at s[i]; returns its length, 0 when invalid.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop below
  // inside the view.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above 0x10FFFF are refused. For example, C0 A0 would
  // decode to 0x20 and pass for a blank if the length were not checked against the value.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = decode_at(s, i, cp);
    // Invalid bytes count as visible text, so trimming stops at them.
    if (len == 0 || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over at most three continuation bytes to find where the last character begins.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    size_t len = decode_at(s, start, cp);
    // The decoded character must end exactly at the end. In 20 80, the step back reaches the
    // blank, whose length of 1 leaves the stray 80 uncovered, so nothing is trimmed.
    if (len == 0 || start + len != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  // Most texts start and end with a visible ASCII character: nothing to trim.
  const auto visible = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return trim_white_space_end(trim_white_space_start(s));
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    // Decode one character to test it for white space.
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    std::string_view ch = text.substr(i, len);
    if (trim_white_space(ch).empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
    // May pass the size when the last character is cut off; substr has already shortened the
    // piece, and the loop then ends.
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ascii_lower(std::string_view text) {
  // Only A to Z change, so the length and every byte of a multi-byte character stay the same, and
  // offsets found in the result also fit the input.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Does not check its input: the caller must pass a valid code point, since a surrogate would be
// written as three bytes that is_valid_utf8 refuses. As an example, 0xE9 takes the second branch
// and gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case: check 32 bytes at a time, then eight.
    while (i + 32 <= s.size()) {
      uint64_t w[4];
      // Copying avoids a misaligned read, as the position can be any byte offset.
      std::memcpy(w, s.data() + i, 32);
      // Every ASCII byte has its top bit clear, so one mask over the combined words finds a
      // non-ASCII byte among all 32. The narrower steps below then locate it.
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decode_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when invalid; `sub` gets
// the length of the maximal invalid subpart to replace.
std::size_t lossy_utf8_sequence_length(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& sub) {
  unsigned char c = s[i];
  sub = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and anything above F4 can begin no valid sequence. The narrowed range for the second
  // byte rules out overlong forms (E0, F0), surrogates (ED) and values above 0x10FFFF (F4) before
  // the whole character is read.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return 0;
    unsigned char b = s[i + k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Counts the bytes accepted so far. For E2 82 41 the third byte fails with sub at 2, so one
    // replacement covers E2 82 and the 41 is read again as "A".
    sub = k + 1;
  }
  return need + 1;
}

}  // namespace

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Fast path: plain ASCII, the common case for file names.
  std::size_t i = 0;
  while (i < n && s[i] < 0x80) ++i;
  if (i == n) {
    out.append(bytes);
    return;
  }
  out.append(bytes.substr(0, i));
  while (i < n) {
    std::size_t sub = 1;
    std::size_t len = lossy_utf8_sequence_length(s, n, i, sub);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // One U+FFFD stands for the whole bad stretch; sub is at least 1, so the loop always
      // advances.
      out.append("\xEF\xBF\xBD");
      i += sub;
    }
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to three in the output.
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}


std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool constant_time_equal(std::string_view offered, std::string_view expected) {
  // A length mismatch is recorded instead of returned, so the loop below runs over the full
  // expected text whatever was offered.
  unsigned diff = offered.size() == expected.size() ? 0u : 1u;
  const size_t n = offered.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    // The offered text is repeated to fill the length: "ab" against "abab" matches at every byte
    // and fails only through the recorded length. The test on n avoids a modulo by zero. Two empty
    // texts compare equal.
    unsigned char a = n ? static_cast<unsigned char>(offered[i % n]) : 0;
    diff |= static_cast<unsigned>(a ^ static_cast<unsigned char>(expected[i]));
  }
  // Keep the compiler from short-cutting the loop.
  volatile unsigned sink = diff;
  return sink == 0;
}

namespace {

int64_t rfc3339_days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case; January and February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and the last constant moves day zero to 1970-01-01. For
  // 2000-03-01, era is 5 and doe is 0, giving 730485 - 719468 = 11017.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parse_rfc3339_ms(std::string_view t) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = t[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The size test comes before the direct indexing, so each fixed position up to 18 exists; digits
  // checks its own bounds.
  if (!digits(0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d))
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute. The
  // table allows 29 days in February; the leap year test follows.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int64_t frac_ms = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    int taken = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the third are read but dropped, not rounded: ".1239" gives 123, and ".5" is
      // padded to 500.
      if (taken < 3) {
        frac_ms = frac_ms * 10 + (t[pos] - '0');
        ++taken;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (taken < 3) {
      frac_ms *= 10;
      ++taken;
    }
  }
  // An offset is required; a time without one is refused, not taken as UTC.
  if (pos >= t.size()) return std::nullopt;
  int64_t offset_min = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_min = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text makes the whole value invalid.
  if (pos != t.size()) return std::nullopt;
  int64_t days = rfc3339_days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0. Times
  // before 1970 come out negative.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset_min * 60;
  return secs * 1000 + frac_ms;
}

std::string debug_some_text(std::string_view s) {
  std::string out = "Some(\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; other bytes, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::string strip_ansi_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Only sequences that begin with ESC and "[" are removed; any other ESC stays in the text.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Drop up to and including the final character; every byte of a
      // multi-byte character lies outside the final range, so bytes will do.
      size_t j = i + 2;
      // The scan starts after the "[", which itself lies in the final range and would end it at
      // once. A sequence that never finishes is dropped to the end of the text.
      while (j < text.size()) {
        auto c = static_cast<unsigned char>(text[j]);
        ++j;
        if (c >= 0x40 && c <= 0x7E) break;
        if (j == text.size()) break;
      }
      i = j;
      continue;
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace velto
