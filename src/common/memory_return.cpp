#include "common/memory_return.hpp"

#include "common/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>  // names the C library (__GLIBC__)

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velto {

namespace {

// The most heaps the allocator keeps (threads share them). Each heap keeps
// the free memory a scan thread left in it, and a listing's threads free
// most of what they read: with more heaps, the next listing's threads take
// fresh pages from heaps where the last one's are still free. Two heaps keep
// the peak of 40,000 sessions listed over 50 workspaces some 35 MiB lower
// than eight, and one heap some 13 MiB lower than two (the resident memory
// between calls some 20 MiB lower), at the same CPU: the threads' own caches
// serve most small blocks.
constexpr int kHeaps = 1;
// The largest block served from the heaps. Larger ones (the entries of a
// global listing, a page being written) are mapped on their own and unmapped
// when freed: a client paging through a long listing gets a fresh block of
// that size each page, and from the heaps those blocks would leave their
// pages held between pages.
constexpr int kHeapBlockLimit = 4 << 20;
// The free end of a heap kept past a free while the daemon is busy (the
// allocator's own rule: twice the largest heap block), and while memory is
// handed back.
constexpr int kKeptHeapEnd = 8 << 20;
constexpr int kReturnedHeapEnd = 128 << 10;
// A block this large, when freed, makes the allocator look at the free end of
// its heap; it is still served from the heap.
constexpr size_t kHeapProbeBytes = 66u << 10;

// One per pool thread, for the life of the process.
struct PoolThreadProbe {
  std::atomic<void*> block{nullptr};
};

std::mutex probes_mutex;
// Never destroyed: pool threads may still hold their block while the process
// ends, and the blocks stay reachable from here until then.
std::deque<PoolThreadProbe>& pool_thread_probes() {
  static auto* probes = new std::deque<PoolThreadProbe>;
  return *probes;
}

// One hand-back at a time: replies written while one is pending share it.
std::atomic<bool> free_memory_return_pending{false};

// The trim runs on the blocking pool: it walks every heap and may take a few
// milliseconds. Nothing waits for it, so its end never comes back to an
// executor that may be gone by then.
void give_back_free_memory() {
  post_blocking([] {
    free_memory_return_pending = false;
    return_free_memory();
  });
}

// Runtime thread only.
constexpr auto kQuietBeforeReturningMemory = std::chrono::seconds(2);
std::chrono::steady_clock::time_point last_large_reply;
bool quiet_return_armed = false;

awaitable<void> give_back_free_memory_once_quiet() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto due = last_large_reply + kQuietBeforeReturningMemory;
    if (due <= std::chrono::steady_clock::now()) break;
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  quiet_return_armed = false;
  if (free_memory_return_pending.exchange(true)) co_return;
  give_back_free_memory();
}

}  // namespace

void make_freed_memory_returnable() {
#if defined(__GLIBC__)
  // Every thread that allocates while the others do gets a heap of its own,
  // up to eight per core: the listings' scan threads leave a few long-kept
  // answers in each, and those hold pages that a trim cannot hand back. One
  // heap shared by all threads keeps the answers together (see kHeaps). The
  // allocator's own settings, when given, stand.
  if (!std::getenv("MALLOC_ARENA_MAX") && !std::getenv("GLIBC_TUNABLES")) mallopt(M_ARENA_MAX, kHeaps);
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapEnd);
#endif
}

void note_pool_thread_heap() {
#if defined(__GLIBC__)
  thread_local PoolThreadProbe* probe = nullptr;
  if (!probe) {
    std::lock_guard lock(probes_mutex);
    probe = &pool_thread_probes().emplace_back();
  }
  if (probe->block.load(std::memory_order_relaxed)) return;
  void* block = std::malloc(kHeapProbeBytes);
  void* none = nullptr;
  if (block && !probe->block.compare_exchange_strong(none, block)) std::free(block);
#endif
}

namespace {
std::atomic<bool> memory_to_return{false};

// While the daemon stays busy (listings answered one after another, turns
// arriving), the memory freed by one listing's scans is handed back at most
// this often: the quiet that would hand it back never comes, and the free
// blocks left in the heaps by each rebuilt answer would otherwise add up to
// tens of megabytes held beside the kept answers. A hand-back takes a few
// milliseconds.
constexpr auto kBusyReturnInterval = std::chrono::milliseconds(500);
// The steady clock's times of the latest hand-back begun and of the latest
// note (0: none yet).
std::atomic<int64_t> last_return_begun{0};
std::atomic<int64_t> last_note{0};

int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

void note_memory_to_return() {
  memory_to_return.store(true, std::memory_order_relaxed);
  using Ticks = std::chrono::steady_clock::duration;
  const int64_t now = steady_now();
  // Busy: the note before this one came within the quiet the connections
  // wait for (else they hand the memory back once it has passed).
  const int64_t previous_note = last_note.exchange(now);
  if (previous_note == 0 || now - previous_note >= std::chrono::duration_cast<Ticks>(kQuietBeforeReturningMemory).count())
    return;
  int64_t last = last_return_begun.load(std::memory_order_relaxed);
  if (now - last < std::chrono::duration_cast<Ticks>(kBusyReturnInterval).count()) return;
  if (last_return_begun.compare_exchange_strong(last, now)) return_free_memory_soon();
}

bool take_memory_to_return() {
  return memory_to_return.load(std::memory_order_relaxed) && memory_to_return.exchange(false);
}

namespace {
std::atomic<uint64_t> free_memory_returns_done{0};
}  // namespace

uint64_t free_memory_returns() { return free_memory_returns_done.load(); }

void return_free_memory() {
  free_memory_returns_done.fetch_add(1);
  last_return_begun.store(steady_now(), std::memory_order_relaxed);
#if defined(__GLIBC__)
  static std::mutex returning;
  std::lock_guard lock(returning);
  // Freeing a probe block trims the free end of its heap past the lowered
  // threshold; the trim then hands back the free blocks inside every heap and
  // the free end of the main one.
  mallopt(M_TRIM_THRESHOLD, kReturnedHeapEnd);
  {
    std::lock_guard probes_lock(probes_mutex);
    for (auto& probe : pool_thread_probes()) std::free(probe.block.exchange(nullptr));
  }
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapEnd);
#endif
}

void return_free_memory_soon() {
  if (free_memory_return_pending.exchange(true)) return;
  give_back_free_memory();
}

void return_free_memory_once_quiet(const asio::any_io_executor& ex) {
  last_large_reply = std::chrono::steady_clock::now();
  if (quiet_return_armed) return;
  quiet_return_armed = true;
  asio::co_spawn(ex, give_back_free_memory_once_quiet(), asio::detached);
}

}  // namespace velto
