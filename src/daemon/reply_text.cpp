/*
 * Chooses where a reply is written: errors and small results on the spot, large results in a task
 * for the blocking pool. A size estimate makes the choice, and both paths end in the same line
 * writers. After a large line comes back, the value it was written from goes to the pool a second
 * time to be freed, so the line does not wait for that. The hook slot is shared by the whole
 * process.
 */
#include "daemon/reply_text.hpp"

#include "common/async.hpp"
#include "daemon/hook_slot.hpp"
#include "daemon/protocol.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velto::daemon {

namespace {

// The line and the value it was written from, handed back so the value is
// freed once the line is on its way, not before.
struct WrittenReply {
  std::string line;
  Json spent;
};

HookSlot& text_hook() {
  static HookSlot slot;
  return slot;
}
void run_text_hook() { text_hook().run(); }

void free_spent_value(Json value) {
  if (value.is_null()) return;
  // Freeing a large value takes milliseconds.
  auto spent = std::make_shared<Json>(std::move(value));
  // The closure holds the only reference, so reset() frees the value inside the pool task.
  post_blocking([spent = std::move(spent)]() mutable { spent.reset(); });
}

}  // namespace

std::function<void()> set_large_reply_text_hook(std::function<void()> hook) {
  return text_hook().exchange(std::move(hook));
}

bool reply_value_is_large(const Json& v, size_t limit) {
  size_t total = 0;
  // An explicit stack instead of recursion, so deeply nested values do not use up the call stack.
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* j = stack.back();
    stack.pop_back();
    switch (j->type()) {
      case Json::value_t::object:
        total += 2;
        for (const auto& [key, member] : j->get_ref<const Json::object_t&>()) {
          // The 4 stands for two quotes, a colon and a comma. {"ok":true} counts 2 + (2 + 4) + 4 =
          // 12 for 11 real bytes; escapes in strings are not counted.
          total += key.size() + 4;
          if (total > limit) return true;
          stack.push_back(&member);
        }
        break;
      case Json::value_t::array:
        total += 2;
        for (const auto& item : j->get_ref<const Json::array_t&>()) {
          total += 1;
          // Checking inside the loop ends the walk early in a wide array, before the rest of its
          // items are stacked. A total equal to the limit is not large.
          if (total > limit) return true;
          stack.push_back(&item);
        }
        break;
      case Json::value_t::string:
        total += j->get_ref<const std::string&>().size() + 2;
        break;
      default:
        total += 4;
        break;
    }
    if (total > limit) return true;
  }
  return false;
}

awaitable<std::string> reply_line_for(uint64_t id, Result<Json> outcome, size_t large_bytes) {
  if (!outcome) co_return rpc_error_line(id, outcome.error());
  if (!reply_value_is_large(*outcome, large_bytes)) {
    try {
      co_return rpc_result_line(id, *outcome);
    } catch (const std::exception&) {
      co_return serialization_failed_line(id);
    }
  }
  // The value moves into the closure and out again through `spent`; left in the closure, it would
  // be freed wherever the closure is destroyed.
  auto write_text = [id, value = std::move(*outcome)]() mutable {
    run_text_hook();
    WrittenReply written;
    try {
      written.line = rpc_result_line(id, std::move(value));
    } catch (const std::exception&) {
      written.line = serialization_failed_line(id);
    }
    written.spent = std::move(value);
    return written;
  };
  auto written = co_await run_blocking(std::move(write_text));
  free_spent_value(std::move(written.spent));
  co_return std::move(written.line);
}

awaitable<std::string> reply_line_for(Json id, Result<Json> outcome, size_t large_bytes) {
  // No try is needed here, because rpc_reply_line() turns a failed encoding into its own error
  // line. `outcome` stays whole on this path and is moved only below.
  if (!outcome || !reply_value_is_large(*outcome, large_bytes)) co_return rpc_reply_line(id, outcome);
  auto write_text = [id = std::move(id), outcome = std::move(outcome)]() mutable {
    run_text_hook();
    WrittenReply written;
    written.line = rpc_reply_line(id, outcome);
    written.spent = std::move(*outcome);
    return written;
  };
  auto written = co_await run_blocking(std::move(write_text));
  free_spent_value(std::move(written.spent));
  co_return std::move(written.line);
}

}  // namespace velto::daemon
