#pragma once
// Making room in a bounded hash table one entry at a time: a table that is
// full drops one entry picked at random (an entry dropped is only looked up
// again), never all of them at once, so a working set larger than the bound
// loses a share of its lookups instead of every one of them.

#include <cstddef>
#include <cstdint>

namespace velto {

// Erases one entry of the unordered map or set `table` (none when empty).
// `state` is the caller's own generator state (any start value).
template <class Table>
void evict_one(Table& table, uint64_t& state) {
  if (table.empty()) return;
  // splitmix64
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const size_t buckets = table.bucket_count();
  for (size_t b = size_t(z % buckets), n = 0; n < buckets; ++n, b = (b + 1) % buckets) {
    if (table.bucket_size(b) == 0) continue;
    table.erase(table.find(table.begin(b)->first));
    return;
  }
}

}  // namespace velto
