#pragma once
// A thread that the app-server started but has not yet written to disk.
//
// Today's codex writes a thread's rollout only with its first turn: a thread
// started on a runtime that ends before that turn (a crash, a restart for no
// answer) is unknown to the runtime that follows ("no rollout found for
// thread id"). The daemon keeps what "thread/start" answered about such a
// thread, so that the next runtime can open it: the rollout's first line (its
// session_meta) is written where the former runtime would have written it,
// and the thread is resumed from it under its own id.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velto::appserver {

using Json = nlohmann::json;

// Keeps the thread of a "thread/start" reply that holds no turn yet and names
// the rollout it will be written to.
void remember_unwritten_thread(const Json& start_reply);
// Forgets a thread whose rollout now exists (resumed, or written by a turn).
void forget_unwritten_thread(const std::string& thread_id);
// Whether the thread was started here and never written.
bool is_unwritten_thread(const std::string& thread_id);
// Writes the thread's first rollout line where its runtime would have written
// it, unless a file is there already (then nothing is written). An error when
// the thread is not a remembered one or the file cannot be made.
Status write_unwritten_thread(const std::string& thread_id);
// Whether an app-server's error text says that it has no rollout for the thread.
bool is_no_rollout_error(std::string_view message);

}  // namespace velto::appserver
