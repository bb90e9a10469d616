#pragma once
// Reply lines written where they hold up only their own connection: a large
// result is turned into text, and its value freed, on the blocking pool, while
// the runtime thread goes on serving the other connections. Every door (the
// TCP line protocol, the web service's calls and relays) writes its replies
// through here, so the bytes are those of the plain writers.

#include "common/async.hpp"
#include "common/awaitable.hpp"
#include "daemon/replies.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velto::daemon {

using Json = nlohmann::json;

// A result whose text is estimated past this is written on the blocking pool.
inline constexpr size_t kLargeReplyBytes = 64u << 10;

// Whether the compact text of `v` would be longer than `limit` bytes (an
// estimate that stops walking as soon as it knows).
bool reply_value_is_large(const Json& v, size_t limit);

// The reply line (without its line feed) to request `id`. `outcome` is taken;
// when its result is large, the line is written and the value freed on the
// blocking pool.
awaitable<std::string> reply_line_for(uint64_t id, Result<Json> outcome, size_t large_bytes = kLargeReplyBytes);
// The same for an id that may be any JSON value (the web service's calls).
awaitable<std::string> reply_line_for(Json id, Result<Json> outcome, size_t large_bytes = kLargeReplyBytes);

// Run on the blocking pool before a large reply is written as text; none by
// default (tests). Returns the previous hook.
std::function<void()> set_large_reply_text_hook(std::function<void()> hook);

// A record that can be large (a diff, a log, a file's text) as the reply
// value, built on the blocking pool; an encoder failure is the error.
template <class R>
awaitable<Result<Json>> record_result_on_pool(R record) {
  auto build = [r = std::move(record)] { return record_result(r); };
  co_return co_await run_blocking(std::move(build));
}

}  // namespace velto::daemon
