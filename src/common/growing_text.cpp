/*
 * Appends to large strings within a byte limit and advises the kernel on their memory.
 */
#include "common/growing_text.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velto {

void advise_large_pages(const char* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLarge = 2 * 1024 * 1024;
  // Rounds inward to whole 2 MiB blocks: 4 MiB starting at address 3 MiB leaves only 4 to 6 MiB to
  // advise.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLarge - 1);
  // Only advice: without large pages the memory works as before.
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

bool append_capped(std::string& out, std::string_view piece, size_t cap) {
  const size_t room = out.size() < cap ? cap - out.size() : 0;
  if (piece.size() <= room) {
    append_growing(out, piece);
    return true;
  }
  // Steps back off UTF-8 continuation bytes: with room for 4 bytes, "abc€" is cut at 3.
  size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80) --cut;
  append_growing(out, piece.substr(0, cut));
  return false;
}

}  // namespace velto
