#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace velto {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> base64_reverse_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kBase64Reverse = base64_reverse_table();

// The two characters of every 12-bit value.
constexpr std::array<char, 8192> base64_pair_table() {
  std::array<char, 8192> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kBase64Alphabet[v >> 6];
    t[2 * v + 1] = kBase64Alphabet[v & 63];
  }
  return t;
}
constexpr auto kBase64Pairs = base64_pair_table();

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + base64_encoded_size(bytes.size()));
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  const size_t n = bytes.size();
  // Two characters per lookup: a busy terminal's output is encoded here.
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, &kBase64Pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kBase64Pairs[2 * (v & 0xFFF)], 2);
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last: four alphabet characters, no padding. A
  // character outside the alphabet (padding included) maps to -1, which the
  // OR of the four values shows.
  const size_t body = text.size() - 4;
  for (size_t i = 0; i < body; i += 4) {
    const int32_t a = kBase64Reverse[t[i]], b = kBase64Reverse[t[i + 1]], c = kBase64Reverse[t[i + 2]],
                  d = kBase64Reverse[t[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(bits >> 16);
    o[1] = static_cast<char>((bits >> 8) & 0xFF);
    o[2] = static_cast<char>(bits & 0xFF);
    o += 3;
  }
  // The last group: padding only in its last two places, and nothing but
  // padding after it; the bits left over must be zero.
  int v[4];
  int pad = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text[body + k];
    if (c == '=') {
      if (k < 2) return std::nullopt;
      ++pad;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return std::nullopt;
    v[k] = kBase64Reverse[static_cast<unsigned char>(c)];
    if (v[k] < 0) return std::nullopt;
  }
  const uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
  if (pad == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
  if (pad == 1 && (bits & 0xFF) != 0) return std::nullopt;
  o[0] = static_cast<char>(bits >> 16);
  o[1] = static_cast<char>((bits >> 8) & 0xFF);
  o[2] = static_cast<char>(bits & 0xFF);
  out.resize(out.size() - pad);
  return out;
}

}  // namespace velto
