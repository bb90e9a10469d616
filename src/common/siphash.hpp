#pragma once
// SipHash-1-3 with both key halves zero: stable short digests for request ids.

#include <cstdint>
#include <string_view>

namespace velto {

uint64_t siphash13_zero_key(std::string_view data);

}  // namespace velto
