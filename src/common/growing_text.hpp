#pragma once
// Appending to a text that may grow large (a streamed answer kept whole).
// Plain doubling writes every byte about twice, each time into new memory;
// once the text passes 256 KiB it gets room for 4 MiB (or twice what it
// needs) at once. Room that is never written costs no memory.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

inline constexpr size_t kGrowingTextLargeFrom = 256 * 1024;
inline constexpr size_t kGrowingTextLargeStep = 4 * 1024 * 1024;

inline void append_growing(std::string& out, std::string_view piece) {
  const size_t need = out.size() + piece.size();
  if (need > out.capacity() && need >= kGrowingTextLargeFrom)
    out.reserve(need < kGrowingTextLargeStep / 2 ? kGrowingTextLargeStep : 2 * need);
  out.append(piece);
}

}  // namespace velto
