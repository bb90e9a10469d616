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
//
// The line names the folder of the thread's workspace as it is when the line
// is written (a worktree renamed since the start has moved), is written only
// inside the Codex home of the runtime that asks, and never over a file that
// is there. What is remembered is kept in a file of the daemon's own (see
// use_unwritten_thread_file), so a thread started before a restart of the
// daemon is opened the same way afterwards.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace velto::appserver {

using Json = nlohmann::json;

// Where the remembered threads are kept across restarts; reads what an
// earlier run kept there. Blocking: called once at start-up. Without a call
// they are kept in memory alone.
void use_unwritten_thread_file(const std::filesystem::path& file);
// Writes the remembered threads to that file (blocking: run it off the event
// loop). Writers follow one another, each with what is remembered then.
Status save_unwritten_threads();

// Keeps the thread of a "thread/start" reply that holds no turn yet and names
// the rollout it will be written to, started in the workspace `workspace_id`.
// Whether anything new is kept (then save_unwritten_threads() is due).
bool remember_unwritten_thread(const Json& start_reply, const std::string& workspace_id);
// Forgets a thread whose rollout now exists (resumed, or written by a turn).
// Whether it was remembered.
bool forget_unwritten_thread(const std::string& thread_id);
// Whether the thread was started here and never written.
bool is_unwritten_thread(const std::string& thread_id);

// The runtime that opens a thread: its workspace and the folder that
// workspace has now, and the Codex home the runtime runs with.
struct SeedPlace {
  std::string workspace_id;
  std::string folder;
  std::filesystem::path codex_home;
};
// Writes the thread's first rollout line where its runtime would have written
// it, unless a file is there already (then nothing is written). When the
// runtime is one of the thread's own workspace, the line names the folder it
// has now. An error when the thread is not a remembered one, when its rollout
// lies outside the runtime's Codex home, or when the file cannot be made.
Status write_unwritten_thread(const std::string& thread_id, const SeedPlace& place);
// Whether an app-server's error text says that it has no rollout for the thread.
bool is_no_rollout_error(std::string_view message);

}  // namespace velto::appserver
