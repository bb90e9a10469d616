#pragma once
// The answers of `opencode session list`, shared and remembered per folder.
//
// Listing a folder's OpenCode sessions costs seconds (the command line starts
// and opens its database each time), while one sidebar refresh asks for the
// same folders several times (pages, the summary). So one run answers every
// caller that asks while it runs, and a successful answer is remembered for a
// short time. The daemon forgets a folder's answer at once when it changes
// that folder's sessions itself (an OpenCode turn starts or ends, a session is
// deleted); changes made outside the daemon show within the memory time. The
// state of OpenCode's database file is no signal: listing changes it.

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "opencode/opencode_sessions.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace velto::opencode {

using SessionListAnswer = Result<std::vector<daemon::OpenCodeSessionSummary>>;
using SessionListRunner = std::function<awaitable<SessionListAnswer>(platform::Command)>;

// One run of a command, under way or answered.
struct SessionListRun;
using SessionListTicket = std::shared_ptr<SessionListRun>;

// Starts listing with `cmd` (in its working folder) unless a run of the same
// command is under way or its answer is still remembered; returns at once
// with that run, whose answer `session_list_answer` waits for.
awaitable<SessionListTicket> start_session_list(platform::Command cmd, SessionListRunner run);
awaitable<SessionListAnswer> session_list_answer(SessionListTicket run);

// The answer for `cmd`: the remembered one, the one of the run under way, or
// that of a new run.
awaitable<SessionListAnswer> session_list(platform::Command cmd, SessionListRunner run);

// Forgets the answers for a folder; a run under way there is not remembered.
void forget_session_lists(const std::filesystem::path& folder);

// Marks a change of a folder's sessions that the daemon makes (a turn): the
// folder's answers are forgotten when it begins and again when it ends.
class SessionListChange {
 public:
  explicit SessionListChange(std::filesystem::path folder) : folder_(std::move(folder)) {
    forget_session_lists(folder_);
  }
  ~SessionListChange() { forget_session_lists(folder_); }
  SessionListChange(const SessionListChange&) = delete;
  SessionListChange& operator=(const SessionListChange&) = delete;

 private:
  std::filesystem::path folder_;
};

// How long an answer is remembered: 5 s (`VELTO_OPENCODE_LIST_MEMORY_MS`
// overrides it; 0 remembers nothing, yet callers still share a run).
std::chrono::milliseconds session_list_memory();

}  // namespace velto::opencode
