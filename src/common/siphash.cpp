/*
 * Computes a 64-bit digest by mixing eight-byte blocks into four state words, then a closing block
 * and three final rounds.
 */
#include "common/siphash.hpp"

namespace velto {

namespace {
uint64_t sh_rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

uint64_t siphash13_zero_key(std::string_view data) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = sh_rotl(v1, 13); v1 ^= v0; v0 = sh_rotl(v0, 32);
    v2 += v3; v3 = sh_rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = sh_rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = sh_rotl(v1, 17); v1 ^= v2; v2 = sh_rotl(v2, 32);
  };
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Bytes are combined lowest first by shifting, so the digest does not depend on the host's
    // byte order.
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and the zero to seven leftover
  // bytes below it.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace velto
