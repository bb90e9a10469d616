/*
 * Walks UTF-8 text by whole characters to trim white space and to check well-formedness. decode_at
 * does the decoding for both jobs and signals a bad sequence with 0, which ends a trim and fails
 * the check. Trimming works on views into the caller's buffer, so a result is valid only as long
 * as that buffer.
 */
#include "daemon/text.hpp"

#include <cstdint>

namespace velto::daemon {

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one character starting at i; returns its length, 0 when invalid.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: C0 80 decodes to 0,
  // below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the white-space character that ends at `end` (exclusive), 0 if none.
size_t white_space_ending_at(std::string_view s, size_t end) {
  // Three bytes are enough, since the highest white-space character, U+3000, encodes as E3 80 80.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp;
    size_t start = end - len;
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The length must match as well, so a stray continuation byte after a space is not trimmed
    // together with it.
    if (decode_at(s, start, cp) == len && is_unicode_white_space(cp)) return len;
    return 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = decode_at(s, i, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_white_space_start(s);
  size_t end = s.size();
  while (end > 0) {
    size_t n = white_space_ending_at(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // A set high bit marks a non-ASCII byte somewhere in the word; the single steps below then
      // take over.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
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

}  // namespace velto::daemon
