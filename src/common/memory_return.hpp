#pragma once
// Memory freed by the daemon's threads goes back to the system once the
// daemon is quiet.

#include "common/awaitable.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>

namespace velto {

// Call once at start-up, before other threads run. The C library's allocator
// otherwise changes its thresholds as large blocks are freed. They are fixed
// instead: blocks of up to 32 MiB come from the heaps of the threads that ask
// for them, and the free end of each heap is kept (up to 64 MiB), so that a
// run of large replies reuses that memory instead of faulting it in again.
// The threads share one heap.
void make_freed_memory_returnable();

// Called by a blocking-pool thread before each job: makes sure the thread
// holds a small block of its own heap, by whose release return_free_memory
// reaches the free end of that heap (the allocator's trim reaches that end
// only in the main thread's heap).
void note_pool_thread_heap();

// Notes that work which freed much memory just ended (a scan of many session
// files): the connection that answers next hands free memory back once the
// daemon is quiet, as it does after a large reply. While the daemon stays
// busy, such work also hands it back at once, at most twice a second.
void note_memory_to_return();
// Whether such work ended since the last call (clears the note).
bool take_memory_to_return();

// Hands the free memory of every heap back to the system: the free end of
// the main heap and of each pool thread's heap, and the free blocks inside
// every heap. Takes milliseconds: call it off the runtime thread.
void return_free_memory();
// How many times return_free_memory ran since the start (tests).
uint64_t free_memory_returns();

// Hands the free memory back now, on the blocking pool (at most one hand-back
// is pending at a time): for work whose end is the right moment, such as a
// turn that read a long conversation.
void return_free_memory_soon();

// After large blocks were freed (a large reply written, a long request
// released): hands the free memory back to the system once nothing of the
// kind has happened for a couple of seconds, on the blocking pool. A client
// that loads large sessions one after another keeps that memory between them
// instead of faulting it in again for every load. Runtime thread only.
void return_free_memory_once_quiet(const asio::any_io_executor& ex);

}  // namespace velto
