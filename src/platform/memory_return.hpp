#pragma once
// Memory freed by the daemon's worker threads goes back to the system.

namespace velto::platform {

// Call once at start-up, before other threads run. The C library's allocator
// otherwise raises its thresholds as large blocks are freed: blocks of up to
// 32 MiB then come from the heaps of the threads that asked for them, and each
// thread's heap keeps up to twice that much freed memory at its end for good
// (the allocator's trim reaches that end only in the main thread's heap). With
// the thresholds fixed, the freed end of every heap goes back at once, and
// the free blocks inside a heap go back when the allocator is trimmed.
void make_freed_memory_returnable();

}  // namespace velto::platform
