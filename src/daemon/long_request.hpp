#pragma once
// Request lines of this size or more are decoded, and what they were parsed
// into freed, on the blocking pool: parsing a line of megabytes into a value,
// and freeing that value, take the runtime thread seconds during which no
// other connection is served. TCP lines and web relay messages alike.

#include "daemon/json_io.hpp"

#include <cstddef>
#include <cstdint>
#include <thread>

namespace velto::daemon {

inline constexpr size_t kLongRequestLine = 256u << 10;

// For tests: the threads on which the last long request line was decoded, on
// which what it was parsed into was last freed, and on which the params of a
// long request were last freed (default ids until then), with how many lines
// were decoded and how many such values and params were freed.
struct LongRequestThreads {
  std::thread::id decoded;
  std::thread::id freed;
  std::thread::id params_freed;
  uint64_t decoded_lines = 0;
  uint64_t freed_values = 0;
  uint64_t freed_params = 0;
};
LongRequestThreads last_long_request_threads();

// Notes that a long request line was decoded on this thread.
void note_long_request_decoded();

// What a long request value is, for the notes above.
enum class LongRequestPart { Request, Params };

// Frees `value` (a long request, or its params) on the blocking pool; `value`
// is null afterwards. Nothing is posted for a null value.
void release_long_request_value(Json& value, LongRequestPart part);

}  // namespace velto::daemon
