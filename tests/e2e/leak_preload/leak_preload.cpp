// Loaded into a daemon by a test (LD_PRELOAD) to leave it a leak: blocks
// allocated when the library is loaded and never referenced again, which the
// checked daemon's leak check must report. A process without the checks just
// carries them.

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The blocks' addresses folded together, so that the allocations are kept
// while no pointer to any of them is.
volatile std::uintptr_t g_folded = 0;

__attribute__((noinline)) void leak_blocks() {
  for (std::size_t i = 0; i < 8; ++i) {
    void* block = std::malloc(1000 + i);
    if (!block) continue;
    std::memset(block, 0x5a, 1000 + i);
    g_folded = g_folded ^ reinterpret_cast<std::uintptr_t>(block);
  }
}

// Overwrites the stack the allocations used, where their addresses linger.
__attribute__((noinline)) void scrub_stack() {
  volatile char bytes[16384];
  for (auto& b : bytes) b = 0;
}

__attribute__((constructor)) void leak_at_load() {
  leak_blocks();
  scrub_stack();
}

}  // namespace
