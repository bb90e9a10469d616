#pragma once
// Finding, eight bytes at a time, the bytes a JSON string cannot hold as they
// are: control bytes, quotes and backslashes.

#include <cstdint>

namespace velto::json {

// For eight bytes read into `w` (little-endian: the first byte is the lowest),
// a mask with the high bit set for each byte below 0x20, each quote and each
// backslash. Exact for the lowest such byte, and zero exactly when there is
// none; bits above the lowest hit may be spurious.
inline uint64_t json_special_bytes(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  const uint64_t q = w ^ (ones * '"');
  const uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
}

}  // namespace velto::json
