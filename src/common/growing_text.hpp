#pragma once
// Appending to a text that may grow large (a streamed answer kept whole).
// Plain doubling writes every byte about twice, each time into new memory;
// once the text passes 256 KiB it gets room for 4 MiB (or twice what it
// needs) at once. Room that is never written costs no memory, except that
// the 2 MiB blocks inside a large room are asked to be backed by large pages:
// one fault per block instead of one per 4 KiB page (a fresh page is
// expensive on some machines), at the cost of up to one partly used block.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

inline constexpr size_t kGrowingTextLargeFrom = 256 * 1024;
inline constexpr size_t kGrowingTextLargeStep = 4 * 1024 * 1024;

// Asks the system to back the whole large pages inside [p, p + n) with large
// pages, where it can (one fault per 2 MiB instead of one per 4 KiB).
void advise_large_pages(const char* p, size_t n);

inline void append_growing(std::string& out, std::string_view piece) {
  const size_t need = out.size() + piece.size();
  if (need > out.capacity() && need >= kGrowingTextLargeFrom) {
    out.reserve(need < kGrowingTextLargeStep / 2 ? kGrowingTextLargeStep : 2 * need);
    advise_large_pages(out.data(), out.capacity());
  }
  out.append(piece);
}

// Appends as much of `piece` as keeps `out` within `cap` bytes, never cutting
// a UTF-8 character in two. False when part of `piece` was left out (also
// when `out` was already full).
bool append_capped(std::string& out, std::string_view piece, size_t cap);

// Room for at least `n` bytes; a large room is advised as above.
inline void reserve_for_writing(std::string& out, size_t n) {
  out.reserve(n);
  if (n >= kGrowingTextLargeStep / 2) advise_large_pages(out.data(), out.capacity());
}

}  // namespace velto
