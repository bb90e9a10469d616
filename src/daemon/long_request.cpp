/*
 * Moves the freeing of long request values to the blocking pool and keeps one process-wide record,
 * under a mutex, of the threads that decoded and freed them.
 */
#include "daemon/long_request.hpp"

#include "common/async.hpp"

#include <memory>
#include <mutex>

namespace velto::daemon {

namespace {

std::mutex long_request_notes_mutex;
LongRequestThreads long_request_notes;

void note_long_request_freed(LongRequestPart part) {
  std::lock_guard lock(long_request_notes_mutex);
  // Freed params count in both tallies: they raise freed_params and freed_values by 1 each, a
  // whole request only freed_values.
  if (part == LongRequestPart::Params) {
    long_request_notes.params_freed = std::this_thread::get_id();
    ++long_request_notes.freed_params;
  }
  long_request_notes.freed = std::this_thread::get_id();
  ++long_request_notes.freed_values;
}

}  // namespace

LongRequestThreads last_long_request_threads() {
  std::lock_guard lock(long_request_notes_mutex);
  return long_request_notes;
}

void note_long_request_decoded() {
  std::lock_guard lock(long_request_notes_mutex);
  long_request_notes.decoded = std::this_thread::get_id();
  ++long_request_notes.decoded_lines;
}

void release_long_request_value(Json& value, LongRequestPart part) {
  if (value.is_null()) return;
  auto spent = std::make_shared<Json>(std::move(value));
  value = Json();
  post_blocking([spent = std::move(spent), part] {
    release_value(*spent);
    // Noted after the release, so a raised count means that value is already freed.
    note_long_request_freed(part);
  });
}

}  // namespace velto::daemon
