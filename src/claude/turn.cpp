#include "claude/turn.hpp"

#include "claude/approval_decision.hpp"
#include "claude/command.hpp"
#include "claude/context.hpp"
#include "claude/grant_limits.hpp"
#include "claude/interrupt.hpp"
#include "claude/lifecycle.hpp"
#include "claude/line_reader.hpp"
#include "claude/stream_convert.hpp"
#include "claude/stream_helpers.hpp"
#include "claude/text_delta_line.hpp"
#include "claude/user_content.hpp"
#include "claude_history/claude_home.hpp"
#include "claude_history/workspace_folders.hpp"
#include "engine/engine_manager.hpp"
#include "engine/output_after_exit.hpp"
#include "common/growing_text.hpp"
#include "common/text.hpp"
#include "engine/turn_failure.hpp"
#include "platform/child_groups.hpp"
#include "platform/environment.hpp"
#include "storage/file_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace velto::claude {

namespace {

using Clock = std::chrono::steady_clock;
using engine::EngineEvent;
using engine::SessionStarted;
using engine::TextDelta;
using engine::TurnCompleted;
using engine::TurnError;
using engine::TurnStarted;
using engine::UserInputRequest;

constexpr size_t kDiagnosticLimit = 800;
constexpr auto kFlushInterval = std::chrono::milliseconds(32);
// Text gathered past this goes out at once, whatever the interval says. The
// session's event channel keeps the last few dozen delivered events for a
// moment: deltas of a quarter MiB keep that to a few MiB under a flood, where
// deltas of a MiB made it a hundred.
constexpr size_t kFlushBytes = size_t{256} << 10;
constexpr auto kStderrGrace = std::chrono::seconds(2);
// How long a refused call's child may take to leave after SIGTERM.
constexpr auto kRefusedChildLeaveLimit = std::chrono::seconds(5);
// After the child has exited and its group was ended, how long the end of the
// turn waits for a descendant outside the group to let go of standard error.
constexpr auto kStderrAfterExitLimit = std::chrono::seconds(5);

std::string tr_seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The eight phase times of a turn (fields 2 to 9 of its latency record).
struct PhaseTimes {
  std::optional<uint64_t> request_ms, process_ready_ms, stdin_ready_ms, prompt_written_ms, turn_started_ms,
      first_stdout_line_ms, first_valid_event_ms, first_text_ms;
};

Json tr_timing_json(std::optional<uint64_t> line_received, const std::optional<PhaseTimes>& p) {
  Json t = Json::object();
  auto put = [&](const char* k, const std::optional<uint64_t>& v) { t[k] = v ? Json(*v) : Json(nullptr); };
  put("lineReceivedMs", line_received);
  PhaseTimes none;
  const PhaseTimes& q = p ? *p : none;
  put("requestMs", q.request_ms);
  put("processReadyMs", q.process_ready_ms);
  put("stdinReadyMs", q.stdin_ready_ms);
  put("promptWrittenMs", q.prompt_written_ms);
  put("turnStartedMs", q.turn_started_ms);
  put("firstStdoutLineMs", q.first_stdout_line_ms);
  put("firstValidEventMs", q.first_valid_event_ms);
  put("firstTextMs", q.first_text_ms);
  put("emittedMs", now_unix_ms());
  return t;
}

struct PendingTextBuffer {
  std::optional<uint64_t> first_line_ms;
  std::optional<PhaseTimes> timings;
  std::string text;
  std::optional<Clock::time_point> pending_since;
};

void append_pending_text(PendingTextBuffer& b, const std::string& text, uint64_t received_ms) {
  if (text.empty()) return;
  if (!b.pending_since) b.pending_since = Clock::now();
  if (!b.first_line_ms) b.first_line_ms = received_ms;
  b.text += text;
}

void flush_claude_text_delta(ClaudeSession& s, const std::string& turn_id, PendingTextBuffer& b) {
  b.pending_since.reset();
  if (b.text.empty()) {
    b.first_line_ms.reset();
    return;
  }
  // The event gets a copy of its own size; the buffer keeps its room for the
  // next stretch instead of growing again from nothing.
  std::string text(b.text);
  b.text.clear();
  auto first = std::exchange(b.first_line_ms, std::nullopt);
  auto timings = std::exchange(b.timings, std::nullopt);
  emit_claude_event(s, turn_id, TextDelta{s.workspace_id, std::move(text)}, tr_timing_json(first, timings));
}

// What the diagnostics say of an output line that was too long to keep.
std::string tr_left_out_line_text(size_t bytes) {
  return "[an output line of " + std::to_string(bytes) + " bytes was longer than the limit and was left out]";
}

// The standard-error reader of a turn: every line goes to its own text and,
// within the limit, to the shared diagnostic sample.
struct StderrTask {
  std::unique_ptr<StreamLineReader> reader;
  std::shared_ptr<std::string> diagnostics;
  std::string text;
  bool done = false;
  std::optional<asio::steady_timer> done_signal;
};

awaitable<void> read_claude_stderr(std::shared_ptr<StderrTask> t) {
  for (;;) {
    auto item = co_await t->reader->next();
    if (item.kind == StreamLineReader::Kind::TooLong) item.text = tr_left_out_line_text(item.dropped);
    else if (item.kind != StreamLineReader::Kind::Line) break;
    // Colour codes of a terminal have no place in an error text.
    const std::string line = strip_ansi_escapes(item.text);
    append_capped(t->text, line, engine::kTurnDiagnosticsCap);
    append_capped(t->text, "\n", engine::kTurnDiagnosticsCap);
    append_diagnostic_text(*t->diagnostics, line);
    append_diagnostic_text(*t->diagnostics, "\n");
  }
  t->done = true;
  t->done_signal->cancel();
}

// Waits for the stderr task, at most `limit` (none: without limit); a task
// still running then is aborted. True when it finished by itself.
awaitable<bool> tr_await_stderr(std::shared_ptr<StderrTask> t, std::optional<Clock::duration> limit) {
  if (!t->done) {
    t->done_signal->expires_after(limit ? *limit : Clock::duration::max() / 2);
    boost::system::error_code ec;
    co_await t->done_signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!t->done) {
    t->reader->close();
    co_return false;
  }
  co_return true;
}

awaitable<std::unique_ptr<platform::Child>> tr_take_registered(ClaudeSession& s, const std::string& turn_id) {
  auto g = co_await s.processes_lock.lock();
  auto it = s.active_processes.find(turn_id);
  if (it == s.active_processes.end()) co_return nullptr;
  auto child = std::move(it->second);
  s.active_processes.erase(it);
  co_return child;
}

Result<std::string> tr_fail_with_event(ClaudeSession& s, const std::string& turn_id, std::string message,
                                       std::optional<std::string> code = std::nullopt) {
  emit_claude_event(s, turn_id, TurnError{s.workspace_id, message, std::move(code)});
  close_claude_turn(s, turn_id);
  return err(std::move(message));
}

awaitable<Result<std::string>> kill_failed_setup_child(ClaudeSession& s, const std::string& turn_id,
                                                       platform::Child& child, std::string message) {
  (void)co_await kill_claude_turn_process(child);
  close_claude_turn(s, turn_id);
  co_return err(std::move(message));
}

asio::posix::stream_descriptor tr_take_pipe(const asio::any_io_executor& ex, asio::posix::stream_descriptor* pipe) {
  asio::posix::stream_descriptor out(ex);
  if (pipe && pipe->is_open()) out.assign(pipe->release());
  return out;
}

bool tr_is_model_switch_candidate(const std::optional<std::string>& model) {
  return model && model->size() >= 7 && model->rfind("claude-", 0) == 0;
}

struct ClaudeTurnState {
  bool stream_json_input = false;
  bool include_hook_events = false;
  std::optional<std::string> reported_session_id;
  std::string non_json_text;
  std::optional<std::string> stream_error;
  // The errors a "result" line listed (its "errors"), joined by line feeds.
  std::optional<std::string> result_errors;
  Clock::time_point startup_deadline{};
  // The workspace's folder when the turn started.
  std::filesystem::path started_in;
  PendingTextBuffer pending;
  PhaseTimes timings;
  bool valid_event_seen = false, text_seen = false, tool_in_flight = false, model_switch_reported = false,
       session_id_stored = false, stream_turn_error_emitted = false, user_input_requested = false;
};

void tr_add_pending(ClaudeTurnState& st, const std::string& text, uint64_t received_ms) {
  if (text.empty()) return;
  append_pending_text(st.pending, text, received_ms);
  if (!st.pending.timings) st.pending.timings = st.timings;
}

// The turn's answer lives in the session's text table (see ClaudeTurnText).
engine::ClaudeTurnText& tr_text(ClaudeSession& s, const std::string& turn_id) { return s.tables.turn_text[turn_id]; }

// Whether a tool call is running, from the markers of a raw line.
void tr_note_tool_markers(ClaudeTurnState& st, const ToolMarkers& m) {
  if (m.settles)
    st.tool_in_flight = false;
  else if (m.starts)
    st.tool_in_flight = true;
}

struct QuickLine {
  TextDeltaLineParser parser;
  TextDeltaLine line;
};

// A text delta of the common shape, handled as the full path below handles
// it (the line is valid, names no model or usage, sends nothing before its
// text, and its text goes to the answer and the pending buffer); false, with
// nothing changed, for any other line, which the full path then takes: also
// the first line that brings the session id, and text of a tool's block.
bool tr_take_quick_text_delta(ClaudeSession& s, const std::string& turn_id, ClaudeTurnState& st, QuickLine& q,
                              std::string_view raw) {
  if (!q.parser.read(raw, q.line)) return false;
  if (q.line.has_session_id && !st.session_id_stored) return false;
  if (q.line.index && !s.tables.tool_blocks.empty() &&
      s.tables.tool_blocks.count(std::pair<std::string, int64_t>(turn_id, *q.line.index)))
    return false;
  tr_note_tool_markers(st, q.line.markers);
  std::optional<uint64_t> received_ms;
  auto received = [&] {
    if (!received_ms) received_ms = now_unix_ms();
    return *received_ms;
  };
  if (!st.timings.first_stdout_line_ms) st.timings.first_stdout_line_ms = received();
  if (!st.timings.first_valid_event_ms) st.timings.first_valid_event_ms = received();
  st.valid_event_seen = true;
  const std::string& text = q.line.text;
  merge_streamed_turn_text(s, turn_id, text);
  st.text_seen = true;
  if (!st.timings.first_text_ms) st.timings.first_text_ms = received();
  if (!text.empty()) {
    PendingTextBuffer& b = st.pending;
    if (!b.pending_since) b.pending_since = Clock::now();
    if (!b.first_line_ms) b.first_line_ms = received();
    b.text += text;
    if (!b.timings) b.timings = st.timings;
  }
  return true;
}

// Whether an interrupt, a removal or the daemon's stop ended this turn's child.
bool tr_was_stopped(ClaudeSession& s, const std::string& turn_id) {
  return take_interrupted_turn(s, turn_id) || platform::daemon_leaving();
}

awaitable<Result<std::unique_ptr<StreamLineReader>>> wait_and_resume_after_approval(
    std::shared_ptr<ClaudeSession> session_ptr, const SendMessageParams& params, const ClaudeTurnState& st,
    const std::string& turn_id, int& child_pid);

}  // namespace

awaitable<Status> kill_claude_turn_process(platform::Child& child) {
  if (child.try_wait()) co_return Status{};
  auto killed = co_await child.kill_tree_async();
  if (killed) {
    (void)co_await child.wait();
    co_return Status{};
  }
  if (child.try_wait()) co_return Status{};
  // The tree could not be ended: the child alone.
  auto alone = child.kill();
  if (!alone) {
    if (child.try_wait()) co_return Status{};
    co_return err("Failed to kill process: " + alone.error());
  }
  (void)co_await child.wait();
  co_return Status{};
}

awaitable<Status> end_refused_child(platform::Child& child) {
  // `claude` writes its conversation out as it leaves on SIGTERM (killed
  // outright it may leave the file without the refused call, or without any
  // message, and the resume would find no conversation). Its input is closed
  // already; it is given a moment, then its tree is ended, what it started
  // included.
  if (!child.try_wait() && child.pid() > 0) {
    (void)::kill(child.pid(), SIGTERM);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    const auto give_up_at = Clock::now() + kRefusedChildLeaveLimit;
    while (!child.ended() && Clock::now() < give_up_at) {
      pause.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // What it started (found by its mark also once it has gone), and the child
  // itself if it is still there.
  if (co_await child.kill_tree_async()) {
    if (!child.try_wait()) (void)co_await child.wait();
    co_return Status{};
  }
  co_return co_await kill_claude_turn_process(child);
}

awaitable<std::string> terminate_resume_child(std::unique_ptr<platform::Child> child, ClaudeSession& session,
                                              const std::string& turn_id, std::string error) {
  (void)session;
  (void)turn_id;
  if (child) {
    // A failure to end it changes nothing for the caller, which ends the turn
    // with its own text.
    (void)co_await kill_claude_turn_process(*child);
    // Whatever the child started in its group goes with it.
    (void)platform::end_process_group(child->pid());
  }
  co_return error;
}

// ---------------------------------------------------------------- approval wait

namespace {

awaitable<void> drain_resume_stderr(std::shared_ptr<StreamLineReader> reader) {
  for (;;) {
    auto item = co_await reader->next();
    if (item.kind != StreamLineReader::Kind::Line && item.kind != StreamLineReader::Kind::TooLong) break;
  }
}

void clear_turn_approvals(ClaudeSession& s, const std::string& turn_id) {
  settle_claude_requests(s, pending_claude_requests(s, &turn_id));
  std::erase_if(s.tables.pending_file_approvals, [&](const auto& e) { return e.second == turn_id; });
  s.tables.approval_resolutions.erase(turn_id);
  s.tables.approval_waiters.erase(turn_id);
  s.tables.approval_grants.erase(turn_id);
  s.tables.turn_session_grants.erase(turn_id);
  std::erase_if(s.tables.answered_approvals, [&](const auto& e) { return e.second == turn_id; });
  s.tables.user_answers.erase(turn_id);
}

struct ResumeTexts {
  std::string spawn, build, serialize, write, newline, missing_stdout, disposed;
};

awaitable<void> drain_resume_stderr(std::shared_ptr<StreamLineReader> reader);

// Starts the child that resumes the session with one message, writes the
// message and registers the child under the turn id; its output reader.
awaitable<Result<std::unique_ptr<StreamLineReader>>> spawn_resume_child(std::shared_ptr<ClaudeSession> session_ptr,
                                                                        SendMessageParams resume,
                                                                        bool include_hook_events,
                                                                        const std::string& turn_id,
                                                                        const ResumeTexts& texts, int& child_pid,
                                                                        engine::ClaudeGrants granted = {}) {
  ClaudeSession& s = *session_ptr;
  const bool stream_input = uses_stream_json_input(resume);
  auto ex = co_await asio::this_coro::executor;
  std::string program = co_await resolve_claude_cli(s);
  // The calls the user approved: exactly those run without a new refusal.
  auto cmd = build_claude_command(s, resume, stream_input, include_hook_events, program, granted);
  auto spawned = platform::Child::spawn(ex, cmd);
  if (!spawned && platform::daemon_leaving()) co_return err(std::string(kSessionStopped));
  if (!spawned) co_return err(texts.spawn + spawned.error());
  auto child = std::make_unique<platform::Child>(std::move(spawned).value());
  auto fail_resume = [&](std::string message) -> awaitable<Result<std::unique_ptr<StreamLineReader>>> {
    co_return err(co_await terminate_resume_child(std::move(child), s, turn_id, std::move(message)));
  };
  if (stream_input) {
    auto in = tr_take_pipe(ex, child->stdin_pipe());
    if (!in.is_open()) co_return co_await fail_resume("Resume process missing stdin in stream-json mode");
    auto message = build_claude_user_content(resume.text, resume.images, s.workspace_path);
    if (!message) co_return co_await fail_resume(texts.build + message.error());
    std::string line;
    std::optional<std::string> serialize_error;
    try {
      line = message->dump();
    } catch (const std::exception& e) {
      serialize_error = e.what();
    }
    if (serialize_error) co_return co_await fail_resume(texts.serialize + *serialize_error);
    boost::system::error_code ec;
    co_await asio::async_write(in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return co_await fail_resume(texts.write + ec.message());
    co_await asio::async_write(in, asio::buffer("\n", 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return co_await fail_resume(texts.newline + ec.message());
    in.close(ec);
  } else {
    child->close_stdin();
  }
  auto out = tr_take_pipe(ex, child->stdout_pipe());
  if (!out.is_open()) co_return co_await fail_resume(texts.missing_stdout);
  auto reader = std::make_unique<StreamLineReader>(std::move(out));
  auto errs = std::make_shared<StreamLineReader>(tr_take_pipe(ex, child->stderr_pipe()));
  asio::co_spawn(ex, drain_resume_stderr(errs), asio::detached);
  const int pid = child->pid();
  bool stopped = false;
  {
    auto g = co_await s.processes_lock.lock();
    // A turn stopped while it had no child (waiting or starting this one)
    // does not go on.
    stopped = take_turn_stop(s, turn_id);
    if (!s.disposed.load() && !stopped) s.active_processes[turn_id] = std::move(child);
    s.tables.childless_turns.erase(turn_id);
  }
  if (child) {
    (void)co_await kill_claude_turn_process(*child);
    co_return err(std::string(stopped ? kSessionStopped : texts.disposed));
  }
  child_pid = pid;
  co_return std::move(reader);
}

// The turn's child is stopped, a decision awaited, and the session resumed in
// a new child whose output reader is given back (the child is registered).
awaitable<Result<std::unique_ptr<StreamLineReader>>> wait_and_resume_after_approval(
    std::shared_ptr<ClaudeSession> session_ptr, const SendMessageParams& params, const ClaudeTurnState& st,
    const std::string& turn_id, int& child_pid) {
  ClaudeSession& s = *session_ptr;
  auto ex = co_await asio::this_coro::executor;
  auto woken = std::make_shared<asio::steady_timer>(ex);
  const auto give_up_at = Clock::now() + claude_approval_wait_limit();
  // The refused calls the decision is for: a stop completes their items.
  std::vector<std::pair<std::string, std::optional<std::string>>> refused;
  for (const auto& key : pending_claude_requests(s, &turn_id)) refused.emplace_back(key, lookup_tool_name(s, key));
  // From here until the resumed child is registered the turn has no child:
  // a stop of the turn finds it here.
  s.tables.childless_turns.insert(turn_id);
  bool notified = s.tables.approval_resolutions.count(turn_id) > 0;
  std::weak_ptr<asio::steady_timer> weak = woken;
  auto flag = std::make_shared<bool>(notified);
  s.tables.approval_waiters[turn_id] = [weak, flag] {
    *flag = true;
    if (auto t = weak.lock()) t->cancel();
  };
  std::fprintf(stderr, "File approval detected, waiting for approval resolution (up to 5 min)...\n");
  if (auto blocked = co_await tr_take_registered(s, turn_id)) {
    auto killed = co_await end_refused_child(*blocked);
    if (!killed)
      std::fprintf(stderr, "[claude] Failed to terminate approval-blocked process (turn=%s): %s\n", turn_id.c_str(),
                   killed.error().c_str());
    (void)platform::end_process_group(child_pid);
  }
  // The daemon's stop ends no child of this turn: the wait looks for it.
  while (!*flag && !platform::daemon_leaving() && Clock::now() < give_up_at) {
    woken->expires_at(std::min(give_up_at, Clock::now() + std::chrono::milliseconds(250)));
    boost::system::error_code ec;
    co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s.tables.approval_waiters.erase(turn_id);
  const bool decided = s.tables.approval_resolutions.count(turn_id) > 0;
  // Only a decision or a stop wakes the wait before its time: a stop of the
  // session, of this turn, of the workspace or of the daemon.
  bool stopped = take_interrupted_turn(s, turn_id) || platform::daemon_leaving() || s.disposed.load();
  if (!decided) stopped = stopped || *flag;
  if (stopped || !*flag) {
    s.tables.childless_turns.erase(turn_id);
    // The refused calls still waiting for an answer end declined, before the
    // turn's end.
    const std::string_view why = stopped ? kStoppedCallError : kTimedOutCallError;
    for (const auto& [key, name] : refused)
      if (!s.tables.answered_approvals.count(key))
        emit_claude_event(s, turn_id, engine::ToolCompleted{s.workspace_id, key, name, std::string(why), std::nullopt});
    clear_turn_approvals(s, turn_id);
    co_return err(std::string(stopped ? kSessionStopped : kApprovalTimedOut));
  }
  std::optional<std::string> resolution;
  if (auto it = s.tables.approval_resolutions.find(turn_id); it != s.tables.approval_resolutions.end()) {
    resolution = std::move(it->second);
    s.tables.approval_resolutions.erase(it);
  }
  // Every call approved in the turn so far, not only the one just decided:
  // the resumed child may make any of them again.
  engine::ClaudeGrants granted;
  if (auto it = s.tables.approval_grants.find(turn_id); it != s.tables.approval_grants.end()) {
    for (const auto& line : keep_grants_within(it->second, command_line_room())) std::fprintf(stderr, "%s\n", line.c_str());
    granted = it->second;
  }
  // The decision settles the turn's pending approvals: the resumed child's
  // output would otherwise find them again and wait once more.
  std::erase_if(s.tables.pending_file_approvals, [&](const auto& e) { return e.second == turn_id; });
  if (!resolution || trim_white_space(*resolution).empty()) {
    s.tables.childless_turns.erase(turn_id);
    co_return err(std::string("Approval resolved but missing Claude resume context."));
  }
  if (!st.reported_session_id) {
    s.tables.childless_turns.erase(turn_id);
    co_return err(std::string("No session_id available for Claude approval resume."));
  }
  // Approved for the session: its later turns are allowed the call as well
  // (a new session is not).
  if (auto it = s.tables.turn_session_grants.find(turn_id); it != s.tables.turn_session_grants.end()) {
    auto& kept = s.tables.session_grants[*st.reported_session_id];
    kept.add(it->second);
    s.tables.turn_session_grants.erase(it);
    // Past what one command line can carry the oldest are left out for good
    // (told once).
    for (const auto& line : keep_grants_within(kept, command_line_room())) std::fprintf(stderr, "%s\n", line.c_str());
  }
  SendMessageParams resume = params;
  resume.text = std::move(*resolution);
  resume.images.reset();
  resume.fork_session_id.reset();
  resume.continue_session = true;
  resume.session_id = st.reported_session_id;
  if (s.disposed.load()) {
    s.tables.childless_turns.erase(turn_id);
    co_return err(std::string(kSessionStopped));
  }
  static const ResumeTexts kApprovalTexts{"Failed to spawn Claude approval resume process: ",
                                          "Failed to build approval resume message: ",
                                          "Failed to serialize approval resume message: ",
                                          "Failed to write approval resume message to stdin: ",
                                          "Failed to write approval resume newline to stdin: ",
                                          "Approval resume process missing stdout",
                                          "Claude session disposed during approval resume; terminated pending child process"};
  auto resumed = co_await spawn_resume_child(session_ptr, std::move(resume), st.include_hook_events, turn_id,
                                             kApprovalTexts, child_pid, std::move(granted));
  s.tables.childless_turns.erase(turn_id);
  if (!resumed) co_return err(resumed.error());
  std::fprintf(stderr, "Resumed Claude after approval resolution\n");
  co_return std::move(*resumed);
}

enum class QuestionOutcome { NoAnswer, Resumed, Failed };

// A question of the turn: the asking child keeps running while the answer is
// awaited; an answer ends it and resumes the session with the answer.
awaitable<std::pair<QuestionOutcome, Result<std::unique_ptr<StreamLineReader>>>> handle_ask_user_question(
    std::shared_ptr<ClaudeSession> session_ptr, const SendMessageParams& params, const ClaudeTurnState& st,
    const std::string& turn_id, int& child_pid) {
  using Out = std::pair<QuestionOutcome, Result<std::unique_ptr<StreamLineReader>>>;
  ClaudeSession& s = *session_ptr;
  auto ex = co_await asio::this_coro::executor;
  auto woken = std::make_shared<asio::steady_timer>(ex);
  woken->expires_after(claude_question_wait_limit());
  auto flag = std::make_shared<bool>(s.tables.user_answers.count(turn_id) > 0);
  std::weak_ptr<asio::steady_timer> weak = woken;
  s.tables.question_waiters[turn_id] = [weak, flag] {
    *flag = true;
    if (auto t = weak.lock()) t->cancel();
  };
  std::fprintf(stderr, "AskUserQuestion detected, waiting for user (up to 5 min)\u2026\n");
  // A turn no client follows has nobody to answer: it goes on unanswered.
  if (!*flag && !params.unattended) {
    boost::system::error_code ec;
    co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  s.tables.question_waiters.erase(turn_id);
  if (!*flag) {
    std::fprintf(stderr, "AskUserQuestion timed out (5 min), resuming original\n");
    clear_turn_approvals(s, turn_id);
    co_return Out{QuestionOutcome::NoAnswer, err(std::string())};
  }
  auto it = s.tables.user_answers.find(turn_id);
  if (it == s.tables.user_answers.end()) co_return Out{QuestionOutcome::NoAnswer, err(std::string())};
  std::string answer = std::move(it->second);
  s.tables.user_answers.erase(it);
  const std::string where = "turn_id=" + turn_id + ", wrapper_kind=direct, bin=" + co_await resolve_claude_cli(s);
  if (!st.reported_session_id) {
    std::string message =
        "AskUserQuestion answer accepted but no Claude session_id is available for --resume (" + where + ")";
    if (auto c = co_await tr_take_registered(s, turn_id)) {
      auto killed = co_await kill_claude_turn_process(*c);
      if (!killed) message += "; additionally failed to terminate active Claude process: " + killed.error();
    }
    co_return Out{QuestionOutcome::Failed, err(std::move(message))};
  }
  if (auto c = co_await tr_take_registered(s, turn_id)) {
    const int parent = c->pid();
    auto killed = co_await end_refused_child(*c);
    if (!killed)
      co_return Out{QuestionOutcome::Failed,
                    err("Failed to terminate AskUserQuestion parent process before resume (turn_id=" + turn_id +
                        ", parent_pid=" + std::to_string(parent) + ", wrapper_kind=direct, bin=" +
                        where.substr(where.rfind("bin=") + 4) + "): " + killed.error())};
    (void)platform::end_process_group(child_pid);
  }
  SendMessageParams resume = params;
  resume.text = std::move(answer);
  resume.images.reset();
  resume.fork_session_id.reset();
  resume.continue_session = true;
  resume.session_id = st.reported_session_id;
  if (s.disposed.load())
    co_return Out{QuestionOutcome::Failed, err(std::string("Claude session disposed; refusing AskUserQuestion resume spawn"))};
  const ResumeTexts texts{"Failed to spawn AskUserQuestion resume process (" + where + "): ",
                          "Failed to build AskUserQuestion resume message: ",
                          "Failed to serialize AskUserQuestion resume message: ",
                          "Failed to write AskUserQuestion resume message to stdin: ",
                          "Failed to write AskUserQuestion resume newline to stdin: ",
                          "AskUserQuestion resume process missing stdout",
                          "Claude session disposed during AskUserQuestion resume; terminated pending child process"};
  auto resumed = co_await spawn_resume_child(session_ptr, std::move(resume), st.include_hook_events, turn_id, texts,
                                             child_pid);
  if (!resumed) co_return Out{QuestionOutcome::Failed, err(resumed.error())};
  std::fprintf(stderr, "Resumed Claude with AskUserQuestion answer (%s)\n", where.c_str());
  co_return Out{QuestionOutcome::Resumed, std::move(resumed)};
}

}  // namespace

std::chrono::milliseconds claude_question_wait_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_QUESTION_WAIT_MS", std::chrono::seconds(300));
  return limit;
}

void answer_claude_question(ClaudeSession& s, const std::string& turn_id, std::string answer) {
  s.tables.user_answers[turn_id] = std::move(answer);
  if (auto it = s.tables.question_waiters.find(turn_id); it != s.tables.question_waiters.end()) {
    auto wake = it->second;
    if (wake) wake();
  }
}

std::chrono::milliseconds claude_approval_wait_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_APPROVAL_WAIT_MS", std::chrono::seconds(300));
  return limit;
}

void resolve_claude_approval(ClaudeSession& s, const std::string& turn_id, std::string resolution) {
  s.tables.approval_resolutions[turn_id] = std::move(resolution);
  if (auto it = s.tables.approval_waiters.find(turn_id); it != s.tables.approval_waiters.end()) {
    auto wake = it->second;
    if (wake) wake();
  }
}

// ---------------------------------------------------------------- limits and texts

std::chrono::milliseconds claude_startup_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_STARTUP_TIMEOUT_MS", std::chrono::seconds(90));
  return limit;
}

std::chrono::milliseconds claude_stall_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CLAUDE_STALL_TIMEOUT_MS", std::chrono::seconds(600));
  return limit;
}

void append_diagnostic_text(std::string& sample, std::string_view piece) {
  (void)append_capped(sample, piece, kDiagnosticLimit);
}

std::string claude_exit_diagnostics(int code, const std::string& non_json_text, const std::string& sample,
                                    bool stream_input, bool include_hook_events,
                                    const std::optional<std::string>& access_mode) {
  auto trimmed = trim_white_space(non_json_text);
  if (!trimmed.empty()) return std::string(trimmed);
  std::string status;
  if (code < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
    status = std::string("exit code: ") + hex;
  } else {
    status = "exit code: " + std::to_string(code);
  }
  auto s = trim_white_space(sample);
  return "Claude exited with status: " + status + ". Diagnostics: input_format=" +
         (stream_input ? "stream-json" : "argv") + ", include_hook_events=" + (include_hook_events ? "true" : "false") +
         ", permission_mode=" + access_mode.value_or("current") + ". " +
         (s.empty() ? std::string("No stdout/stderr diagnostics were observed.")
                    : "Diagnostic sample:\n" + std::string(s));
}

std::string claude_no_event_timeout_message(const std::string& sample) {
  auto s = trim_white_space(sample);
  return "Claude stream-json startup timed out after " + tr_seconds_text(claude_startup_limit()) +
         "s without a valid stream event" +
         (s.empty() ? std::string(". No stdout/stderr diagnostics were observed.")
                    : ". Diagnostic sample:\n" + std::string(s));
}

std::string claude_no_valid_event_message(const std::string& sample) {
  auto s = trim_white_space(sample);
  if (s.empty()) return "Claude stream-json ended without a valid stream event.";
  return "Claude stream-json ended without a valid stream event. Diagnostic sample:\n" + std::string(s);
}

std::string claude_stall_message() {
  return "No output from the model for " + tr_seconds_text(claude_stall_limit()) +
         "s \u2014 the turn looks stalled and was stopped. Retry the message; if the conversation is very long, run "
         "/compact first to shrink it.";
}

bool is_prompt_too_long(std::string_view text) {
  std::string t = ascii_lower(text);
  for (std::string_view w : {"prompt is too long", "prompt too long", "maximum context length", "max context length",
                             "context length exceeded", "token limit exceeded"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

std::string prompt_too_long_marker(std::string_view text) {
  if (text.substr(0, kPromptTooLongMarker.size()) == kPromptTooLongMarker) return std::string(text);
  return std::string(kPromptTooLongMarker) + std::string(text);
}

std::string strip_prompt_too_long_marker(std::string_view text) {
  if (text.substr(0, kPromptTooLongMarker.size()) == kPromptTooLongMarker)
    return std::string(text.substr(kPromptTooLongMarker.size()));
  return std::string(text);
}

bool is_hook_events_unsupported(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t.find("include-hook-events") == std::string::npos) return false;
  for (std::string_view w : {"unknown", "unrecognized", "unexpected", "invalid option", "not supported"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------- turn steps

// A warm child that fits the turn, else a new one.
awaitable<Result<std::unique_ptr<platform::Child>>> tr_obtain_child(ClaudeSession& s, const SendMessageParams& params,
                                                                     bool stream_json_input, bool include_hook_events) {
  std::unique_ptr<platform::Child> child =
      take_prewarmed_claude_child(s, params, stream_json_input, include_hook_events);
  if (child) co_return child;
  auto ex = co_await asio::this_coro::executor;
  std::string program = co_await resolve_claude_cli(s);
  auto cmd = build_claude_command(s, params, stream_json_input, include_hook_events, program);
  auto spawned = platform::Child::spawn(ex, cmd);
  // A start the daemon's stop refused is that stop's end of the turn.
  if (!spawned && platform::daemon_leaving()) co_return err(std::string(kSessionStopped));
  if (!spawned) co_return err("Failed to spawn claude: " + spawned.error());
  co_return std::make_unique<platform::Child>(std::move(spawned).value());
}

// The prompt of a turn, ready for the child: in the arguments already (its
// input is just closed), or one stream-json line for its input, which is
// taken here so the line can be written once the child is registered.
struct PreparedPrompt {
  std::optional<asio::posix::stream_descriptor> in;
  std::string line;
};

Result<PreparedPrompt> tr_prepare_prompt(const asio::any_io_executor& ex, platform::Child& child,
                                         const SendMessageParams& params, ClaudeTurnState& st,
                                         const std::filesystem::path& workspace) {
  PreparedPrompt out;
  if (!st.stream_json_input) {
    child.close_stdin();
    st.timings.prompt_written_ms = now_unix_ms();
    return out;
  }
  out.in.emplace(tr_take_pipe(ex, child.stdin_pipe()));
  if (!out.in->is_open()) return err(std::string("Failed to capture stdin for stream-json mode"));
  st.timings.stdin_ready_ms = now_unix_ms();
  auto message = build_claude_user_content(params.text, params.images, workspace);
  if (!message) return err("Failed to build message: " + message.error());
  try {
    out.line = message->dump();
  } catch (const std::exception& e) {
    return err("Failed to serialize message: " + std::string(e.what()));
  }
  return out;
}

// Writes the prepared line on the child's input and closes it. Gives the
// failure text, if any.
awaitable<std::optional<std::string>> tr_send_prompt(PreparedPrompt& prompt, ClaudeTurnState& st) {
  if (!prompt.in) co_return std::nullopt;
  boost::system::error_code ec;
  co_await asio::async_write(*prompt.in, asio::buffer(prompt.line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "Failed to write to stdin: " + ec.message();
  co_await asio::async_write(*prompt.in, asio::buffer("\n", 1), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "Failed to write newline: " + ec.message();
  prompt.in->close(ec);
  st.timings.prompt_written_ms = now_unix_ms();
  co_return std::nullopt;
}

// An output line that is not JSON: kept for the diagnostics, and an error
// line becomes the turn's error unless one is known already.
void tr_note_non_json_line(ClaudeTurnState& st, const std::string& raw, std::string_view trimmed,
                           std::string& diagnostics) {
  if (is_stream_marker_line(trimmed)) return;
  append_capped(st.non_json_text, raw, engine::kTurnDiagnosticsCap);
  append_capped(st.non_json_text, "\n", engine::kTurnDiagnosticsCap);
  append_diagnostic_text(diagnostics, raw);
  append_diagnostic_text(diagnostics, "\n");
  if (!st.stream_error && is_error_output_line(trimmed)) st.stream_error = std::string(trimmed);
}

// What a parsed line tells before it is converted: the first valid event, a
// model the service switched to, and the text of a "result" line.
void tr_note_parsed_line(ClaudeSession& s, const std::string& turn_id, const SendMessageParams& params,
                         ClaudeTurnState& st, const Json& v, const std::string& raw, uint64_t received,
                         std::string& diagnostics) {
  if (is_valid_claude_stream_event(v)) {
    if (!st.timings.first_valid_event_ms) st.timings.first_valid_event_ms = received;
    st.valid_event_seen = true;
    if (!st.model_switch_reported && tr_is_model_switch_candidate(params.model)) {
      if (auto served = claude_served_model(v)) {
        if (ascii_lower(*served).find("haiku") == std::string::npos &&
            !equals_ascii_ignore_case(*served, *params.model)) {
          st.model_switch_reported = true;
          emit_claude_event(s, turn_id, engine::ModelSwitched{s.workspace_id, *params.model, *served});
        }
      }
    }
  } else if (!st.valid_event_seen) {
    append_diagnostic_text(diagnostics, raw);
    append_diagnostic_text(diagnostics, "\n");
  }

  if (const Json* type = json_member(v, "type"); type && type->is_string() && *type == "result") {
    if (const Json* errors = json_member(v, "errors"); errors && errors->is_array()) {
      std::string joined;
      for (const auto& e : *errors) {
        if (!e.is_string() || trim_white_space(e.get_ref<const std::string&>()).empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += trim_white_space(e.get_ref<const std::string&>());
      }
      if (!joined.empty()) st.result_errors = std::move(joined);
    }
  }
  if (!st.text_seen) {
    const Json* type = json_member(v, "type");
    if (type && type->is_string() && *type == "result") {
      if (auto t = extract_message_text(v)) {
        st.text_seen = true;
        if (!st.timings.first_text_ms) st.timings.first_text_ms = received;
        // Part of the answer, not of the streamed text (nothing was streamed yet).
        engine::ClaudeTurnText& text = tr_text(s, turn_id);
        text.append(*t);
        text.start_stretch();
        tr_add_pending(st, *t, received);
      }
    }
  }
}

// How long the next read may wait: until the pending text's flush is due,
// the start-up limit (before the first valid event) or the stall limit (no
// limit while a tool runs). The flag says the limit is the flush.
std::pair<std::optional<Clock::time_point>, bool> tr_read_deadline(const ClaudeTurnState& st) {
  if (st.pending.text.empty()) {
    if (!st.valid_event_seen) return {st.startup_deadline, false};
    if (!st.tool_in_flight) return {Clock::now() + claude_stall_limit(), false};
    return {std::nullopt, false};
  }
  Clock::time_point flush_at = *st.pending.pending_since + kFlushInterval;
  if (!st.valid_event_seen && st.startup_deadline < flush_at) return {st.startup_deadline, false};
  return {flush_at, true};
}

namespace {

// A turn that ran while its workspace's folder moved: Claude kept writing the
// session under the project of the folder the turn started in. Once the turn
// has ended, however it ended, those lines join the session under the new
// folder, so that it goes on and is listed there.
awaitable<void> tr_follow_moved_folder(ClaudeSession& s, const std::filesystem::path& started_in) {
  if (s.workspace_path == started_in) co_return;
  std::optional<std::string> id = co_await engine::get_claude_session_id(s);
  if (!id || !is_safe_session_id(*id)) co_return;
  auto job = [home = s.config.home_dir, before = started_in.string(), after = s.workspace_path.string(), id = *id] {
    auto move = claude_history::resolve_folder_move(before, after);
    if (!move) return Status(err(move.error()));
    std::optional<std::string_view> configured;
    if (home) configured = *home;
    auto claude_home = claude_history::resolve_claude_home(configured);
    if (!claude_home) return Status{};
    return claude_history::follow_moved_claude_session(*claude_home / "projects", *move, id);
  };
  if (auto st = co_await run_blocking(std::move(job)); !st)
    std::fprintf(stderr, "Claude session %s did not follow its moved folder: %s\n", id->c_str(), st.error().c_str());
}

}  // namespace

// The output stalled, or no valid event came in time: the child's tree ends
// and the turn fails with the limit's text.
awaitable<Result<std::string>> tr_end_at_time_limit(ClaudeSession& s, const std::string& turn_id, int child_pid,
                                                    std::shared_ptr<StderrTask> stderr_task, bool stalled,
                                                    const std::string& diagnostics,
                                                    const std::filesystem::path& started_in) {
  if (auto c = co_await tr_take_registered(s, turn_id)) {
    (void)co_await kill_claude_turn_process(*c);
    (void)platform::end_process_group(child_pid);
  }
  co_await tr_await_stderr(stderr_task, kStderrGrace);
  co_await tr_follow_moved_folder(s, started_in);
  if (stalled) co_return tr_fail_with_event(s, turn_id, claude_stall_message(), "claude_stream_stalled");
  co_return tr_fail_with_event(s, turn_id, claude_no_event_timeout_message(diagnostics),
                               "claude_stream_no_event_timeout");
}

// The output has ended: wait for the child, then turn its exit, the stream's
// errors and the text into the turn's outcome (and its closing notifications).
awaitable<Result<std::string>> tr_finish_turn(std::shared_ptr<ClaudeSession> session_ptr,
                                              const SendMessageParams& params, ClaudeTurnState& st,
                                              const std::string& turn_id, int child_pid,
                                              std::shared_ptr<StderrTask> stderr_task, const std::string& diagnostics,
                                              bool read_failed) {
  ClaudeSession& s = *session_ptr;
  // End of the output.
  flush_claude_text_delta(s, turn_id, st.pending);
  std::optional<platform::ExitStatus> status;
  if (auto c = co_await tr_take_registered(s, turn_id)) {
    status = co_await c->wait();
    // Whatever the child left behind in its group goes with it.
    (void)platform::end_process_group(child_pid);
  }
  co_await tr_await_stderr(stderr_task, kStderrAfterExitLimit);
  if (!trim_white_space(stderr_task->text).empty())
    append_capped(st.non_json_text, stderr_task->text, engine::kTurnDiagnosticsCap);
  if (st.reported_session_id) co_await engine::set_claude_session_id(s, st.reported_session_id);
  // Before the turn is told ended: the next one may go on with the session.
  co_await tr_follow_moved_folder(s, st.started_in);

  std::optional<int> exit_code = status ? status->code : std::nullopt;
  // A child that a signal ended has failed, unless the signal came from the
  // pipe this turn stopped reading after a read error (that error is the outcome).
  const bool by_signal = status && status->signal && !read_failed;
  if (exit_code && *exit_code != 0) {
    // A failure that `claude` explained in its result line is told in its words.
    std::string message = st.result_errors ? *st.result_errors
                                           : claude_exit_diagnostics(*exit_code, st.non_json_text, diagnostics,
                                                                     st.stream_json_input, st.include_hook_events,
                                                                     params.access_mode);
    if (st.include_hook_events && is_hook_events_unsupported(message)) {
      close_claude_turn(s, turn_id);
      co_return err(std::move(message));
    }
    if (is_prompt_too_long(message)) {
      close_claude_turn(s, turn_id);
      co_return err(prompt_too_long_marker(message));
    }
    if (auto gated = gate_ask_user_question(s, turn_id, message)) emit_claude_event(s, turn_id, std::move(*gated));
    co_return tr_fail_with_event(s, turn_id, std::move(message));
  }
  if (!exit_code) {
    if (tr_was_stopped(s, turn_id)) co_return tr_fail_with_event(s, turn_id, std::string(kSessionStopped));
    if (by_signal || tr_text(s, turn_id).answer.empty())
      co_return tr_fail_with_event(s, turn_id, std::string(kTerminatedUnexpectedly));
  }
  if (!st.stream_error && st.valid_event_seen) {
    const std::string& kept = tr_text(s, turn_id).answer;
    std::string text;
    reserve_for_writing(text, kept.size());
    text = kept;
    Json result = Json::object();
    result["text"] = std::move(text);
    // Told ended, the turn waits on nothing more: a late answer to what it
    // asked is no longer pending, also while the context probe below runs.
    std::vector<std::string> settled = pending_claude_requests(s, &turn_id);
    for (const auto& [key, turn] : s.tables.answered_approvals)
      if (turn == turn_id) settled.push_back(key);
    settle_claude_requests(s, settled);
    std::erase_if(s.tables.answered_approvals, [&](const auto& e) { return e.second == turn_id; });
    emit_claude_event(s, turn_id, TurnCompleted{s.workspace_id, std::move(result)});
    // How full the context is now, at most once per cooldown and session id.
    std::optional<std::string> probe_id = co_await engine::get_claude_session_id(s);
    if (probe_id && should_skip_context_probe(s, *probe_id) == ContextProbeDecision::Run) {
      std::optional<ContextReport> report = co_await probe_claude_context(session_ptr, *probe_id);
      if (report) {
        record_context_tokens(s, report->used_tokens);
        emit_claude_event(s, turn_id, context_report_usage(s.workspace_id, *report));
      }
    }
    std::string answer = std::move(tr_text(s, turn_id).answer);
    close_claude_turn(s, turn_id);
    co_return answer;
  }
  if (!st.stream_error)
    co_return tr_fail_with_event(s, turn_id, claude_no_valid_event_message(diagnostics),
                                 "claude_stream_no_valid_event");
  std::string message = *st.stream_error;
  if (auto nj = trim_white_space(st.non_json_text); !nj.empty()) message += "\n" + std::string(nj);
  if (is_prompt_too_long(message)) {
    close_claude_turn(s, turn_id);
    co_return err(prompt_too_long_marker(message));
  }
  if (!st.stream_turn_error_emitted) co_return tr_fail_with_event(s, turn_id, std::move(message));
  close_claude_turn(s, turn_id);
  co_return err(std::move(message));
}

// ---------------------------------------------------------------- the turn

awaitable<Result<std::string>> run_claude_turn(std::shared_ptr<ClaudeSession> session_ptr, SendMessageParams params,
                                               std::string turn_id, bool include_hook_events) {
  ClaudeSession& s = *session_ptr;
  auto ex = co_await asio::this_coro::executor;

  // Start checks.
  if (s.disposed.load()) co_return tr_fail_with_event(s, turn_id, std::string(kSessionDisposed));
  s.tables.turn_text.erase(turn_id);
  s.tables.turn_reasoning.erase(turn_id);
  if (auto fork = validate_fork_session_id(params); !fork) co_return tr_fail_with_event(s, turn_id, fork.error());
  if (params.session_id && !params.fork_session_id && !is_safe_session_id(*params.session_id))
    co_return tr_fail_with_event(s, turn_id, std::string(kSessionIdInvalid));

  // The remembered approvals as the rules file holds them now.
  co_await refresh_file_tool_rules(s);

  ClaudeTurnState st;
  st.started_in = s.workspace_path;
  st.include_hook_events = include_hook_events;
  st.stream_json_input = uses_stream_json_input(params);
  st.timings.request_ms = now_unix_ms();

  // Stopped before its child started: nothing runs.
  if (take_turn_stop(s, turn_id)) co_return tr_fail_with_event(s, turn_id, std::string(kSessionStopped));
  auto obtained = co_await tr_obtain_child(s, params, st.stream_json_input, include_hook_events);
  if (!obtained) co_return tr_fail_with_event(s, turn_id, obtained.error());
  std::unique_ptr<platform::Child> child = std::move(*obtained);
  st.timings.process_ready_ms = now_unix_ms();
  int child_pid = child->pid();

  // The prompt is made ready and the child's pipes taken; the child hears the
  // prompt only once it is registered, so a stop that comes before then ends
  // it before it has been told anything.
  auto prompt = tr_prepare_prompt(ex, *child, params, st, s.workspace_path);
  if (!prompt) co_return co_await kill_failed_setup_child(s, turn_id, *child, prompt.error());
  auto out_fd = tr_take_pipe(ex, child->stdout_pipe());
  if (!out_fd.is_open()) co_return co_await kill_failed_setup_child(s, turn_id, *child, "Failed to capture stdout");
  auto err_fd = tr_take_pipe(ex, child->stderr_pipe());
  if (!err_fd.is_open()) co_return co_await kill_failed_setup_child(s, turn_id, *child, "Failed to capture stderr");

  // Register the child.
  bool stopped_at_start = false;
  {
    auto g = co_await s.processes_lock.lock();
    // A stop that came while the child started ends it before it runs
    // anything.
    stopped_at_start = take_turn_stop(s, turn_id);
    if (!s.disposed.load() && !stopped_at_start) s.active_processes[turn_id] = std::move(child);
  }
  if (child) {
    (void)co_await kill_claude_turn_process(*child);
    co_return tr_fail_with_event(s, turn_id,
                                 std::string(stopped_at_start ? kSessionStopped : kSessionDisposedStartup));
  }
  // The prompt. A stop while it is written ends the registered child (the
  // write then fails): the turn ends stopped.
  if (auto failed = co_await tr_send_prompt(*prompt, st)) {
    auto registered = co_await tr_take_registered(s, turn_id);
    const bool stopped = take_turn_stop(s, turn_id);
    if (!registered || stopped) {
      if (registered) (void)co_await kill_claude_turn_process(*registered);
      co_return tr_fail_with_event(s, turn_id, std::string(stopped ? kSessionStopped : kSessionDisposedStartup));
    }
    co_return co_await kill_failed_setup_child(s, turn_id, *registered, std::move(*failed));
  }
  // A stop while the prompt was written may have taken the child (and ended
  // it) although the write went through: the turn ends stopped.
  platform::Child* registered_child = nullptr;
  {
    auto g = co_await s.processes_lock.lock();
    if (auto it = s.active_processes.find(turn_id); it != s.active_processes.end()) registered_child = it->second.get();
  }
  if (!registered_child)
    co_return tr_fail_with_event(s, turn_id,
                                 std::string(take_turn_stop(s, turn_id) ? kSessionStopped : kSessionDisposedStartup));
  platform::Child& first_child = *registered_child;

  // Announce.
  emit_claude_event(s, turn_id, SessionStarted{s.workspace_id, "pending", turn_id, velto::EngineType::Claude});
  st.timings.turn_started_ms = now_unix_ms();
  emit_claude_event(s, turn_id, TurnStarted{s.workspace_id, turn_id});
  // Nobody is asked about this turn's refused calls: each is declined as it
  // comes, and the child, which has the refusal already, goes on.
  if (params.unattended) s.tables.unattended_turns.insert(turn_id);

  // Reading.
  auto stdout_reader = std::make_unique<StreamLineReader>(std::move(out_fd));
  auto diagnostics = std::make_shared<std::string>();
  auto stderr_task = std::make_shared<StderrTask>();
  stderr_task->reader = std::make_unique<StreamLineReader>(std::move(err_fd));
  stderr_task->diagnostics = diagnostics;
  stderr_task->done_signal.emplace(ex);
  asio::co_spawn(ex, read_claude_stderr(stderr_task), asio::detached);
  st.startup_deadline = Clock::now() + claude_startup_limit();
  // A child that exited while a grandchild holds its output: what is left is
  // read for a short grace, then the output is closed. A resumed child gets a
  // watch of its own.
  std::optional<engine::OutputAfterExit> after_exit;
  auto watch_child = [&](platform::Child& c) {
    auto close_output = [&stdout_reader, stderr_task] {
      stdout_reader->close();
      stderr_task->reader->close();
    };
    after_exit.reset();
    after_exit.emplace(ex, c, std::move(close_output));
  };
  auto watch_resumed_child = [&]() -> awaitable<void> {
    platform::Child* resumed_child = nullptr;
    {
      auto g = co_await s.processes_lock.lock();
      if (auto it = s.active_processes.find(turn_id); it != s.active_processes.end()) resumed_child = it->second.get();
    }
    if (resumed_child) watch_child(*resumed_child);
  };
  watch_child(first_child);

  enum class LoopEnd { Eof, StartupTimeout, Stalled };
  LoopEnd loop_end = LoopEnd::Eof;
  bool read_failed = false;
  QuickLine quick;
  for (;;) {
    // Due flushes, then the limit of this read.
    while ((st.pending.pending_since && Clock::now() - *st.pending.pending_since >= kFlushInterval) ||
           st.pending.text.size() >= kFlushBytes)
      flush_claude_text_delta(s, turn_id, st.pending);
    if (!st.pending.text.empty() && !st.pending.pending_since) {
      flush_claude_text_delta(s, turn_id, st.pending);
      continue;
    }
    auto [deadline, flush_limit] = tr_read_deadline(st);
    // A line already buffered needs no read (and no wait); the common text
    // delta goes the quick way.
    std::string raw_line;
    if (auto buffered = stdout_reader->next_buffered()) {
      if (tr_take_quick_text_delta(s, turn_id, st, quick, *buffered)) continue;
      raw_line.assign(*buffered);
    } else {
      auto item = co_await stdout_reader->next(deadline);
      if (item.kind == StreamLineReader::Kind::Timeout) {
        if (flush_limit && st.valid_event_seen) {
          flush_claude_text_delta(s, turn_id, st.pending);
          continue;
        }
        loop_end = st.valid_event_seen ? LoopEnd::Stalled : LoopEnd::StartupTimeout;
        break;
      }
      if (item.kind == StreamLineReader::Kind::Eof) break;
      if (item.kind == StreamLineReader::Kind::TooLong) {
        tr_note_non_json_line(st, tr_left_out_line_text(item.dropped), "", *diagnostics);
        continue;
      }
      if (item.kind == StreamLineReader::Kind::Error) {
        flush_claude_text_delta(s, turn_id, st.pending);
        // Closed after the child's exit: the end of its output.
        if (after_exit->cut()) break;
        if (!st.stream_error) st.stream_error = "Failed to read Claude stream output: " + item.text;
        read_failed = true;
        break;
      }

      if (tr_take_quick_text_delta(s, turn_id, st, quick, item.text)) continue;
      raw_line = std::move(item.text);
    }
    const std::string& raw = raw_line;
    tr_note_tool_markers(st, scan_tool_markers(raw));

    std::string_view trimmed = trim_white_space(raw);
    if (trimmed.empty()) continue;
    const uint64_t received = now_unix_ms();
    if (!st.timings.first_stdout_line_ms) st.timings.first_stdout_line_ms = received;
    std::string_view json_text = trimmed;
    if (json_text.size() >= 5 && json_text.substr(0, 5) == "data:") json_text = trim_white_space(json_text.substr(5));
    Json v = Json::parse(json_text, nullptr, false);
    if (v.is_discarded()) {
      tr_note_non_json_line(st, raw, trimmed, *diagnostics);
      continue;
    }

    tr_note_parsed_line(s, turn_id, params, st, v, raw, received, *diagnostics);

    if (!st.session_id_stored) {
      const Json* sid = json_member(v, "session_id");
      if (!sid) sid = json_member(v, "sessionId");
      if (sid && sid->is_string() && !sid->get_ref<const std::string&>().empty() && *sid != "pending") {
        st.reported_session_id = sid->get<std::string>();
        co_await engine::set_claude_session_id(s, st.reported_session_id);
        st.session_id_stored = true;
        emit_claude_event(s, turn_id,
                          SessionStarted{s.workspace_id, *st.reported_session_id, turn_id, velto::EngineType::Claude});
      }
    }

    // Text gathered so far goes out before anything the conversion sends itself.
    if (!st.pending.text.empty() && line_may_emit_first(v)) flush_claude_text_delta(s, turn_id, st.pending);
    auto event = convert_claude_stream_event(s, turn_id, v);
    if (!event) {
      // A refused file change sends its approval request from the conversion.
      if (has_pending_file_approval(s, turn_id)) {
        flush_claude_text_delta(s, turn_id, st.pending);
        auto resumed = co_await wait_and_resume_after_approval(session_ptr, params, st, turn_id, child_pid);
        if (!resumed) co_return tr_fail_with_event(s, turn_id, resumed.error());
        stdout_reader->close();
        stdout_reader = std::move(*resumed);
        co_await watch_resumed_child();
      }
      continue;
    }
    if (auto* te = std::get_if<TurnError>(&*event)) {
      if (!st.stream_error) st.stream_error = te->message;
      if (is_prompt_too_long(te->message)) {
        flush_claude_text_delta(s, turn_id, st.pending);
        continue;
      }
      st.stream_turn_error_emitted = true;
    } else if (auto* td = std::get_if<TextDelta>(&*event)) {
      // The conversion added the text to the answer.
      st.text_seen = true;
      if (!st.timings.first_text_ms) st.timings.first_text_ms = received;
      tr_add_pending(st, td->text, received);
      continue;
    }
    flush_claude_text_delta(s, turn_id, st.pending);
    st.user_input_requested = std::holds_alternative<UserInputRequest>(*event);
    emit_claude_event(s, turn_id, std::move(*event), tr_timing_json(received, st.timings));
    if (st.user_input_requested) {
      st.user_input_requested = false;
      auto [outcome, resumed] = co_await handle_ask_user_question(session_ptr, params, st, turn_id, child_pid);
      if (outcome == QuestionOutcome::Failed) co_return tr_fail_with_event(s, turn_id, resumed.error());
      if (outcome == QuestionOutcome::Resumed) {
        stdout_reader->close();
        stdout_reader = std::move(*resumed);
        co_await watch_resumed_child();
        continue;
      }
    }
    if (has_pending_file_approval(s, turn_id)) {
      auto resumed = co_await wait_and_resume_after_approval(session_ptr, params, st, turn_id, child_pid);
      if (!resumed) co_return tr_fail_with_event(s, turn_id, resumed.error());
      stdout_reader->close();
      stdout_reader = std::move(*resumed);
      co_await watch_resumed_child();
    }
  }
  after_exit.reset();

  // Nothing more is read: a child still writing (after a read error) gets a
  // broken pipe instead of blocking on a full one.
  stdout_reader->close();

  // Time limits.
  if (loop_end != LoopEnd::Eof)
    co_return co_await tr_end_at_time_limit(s, turn_id, child_pid, stderr_task, loop_end == LoopEnd::Stalled,
                                            *diagnostics, st.started_in);

  co_return co_await tr_finish_turn(session_ptr, params, st, turn_id, child_pid, stderr_task, *diagnostics,
                                    read_failed);
}

awaitable<Result<std::string>> send_claude_message(std::shared_ptr<ClaudeSession> session, SendMessageParams params,
                                                   std::string turn_id) {
  const std::filesystem::path started_in = session->workspace_path;
  SendMessageParams copy = params;
  auto first = co_await run_claude_turn(session, std::move(copy), turn_id, true);
  if (!first && is_hook_events_unsupported(first.error()))
    first = co_await run_claude_turn(session, std::move(params), std::move(turn_id), false);
  // A turn that failed before its child's output ended.
  co_await tr_follow_moved_folder(*session, started_in);
  co_return first;
}

awaitable<void> claude_turn_task(std::shared_ptr<ClaudeSession> session, SendMessageParams params,
                                 std::string turn_id, bool has_images) {
  SendMessageParams copy = params;
  const std::string id = turn_id;
  // A message with images gets neither the proactive /compact nor the
  // recovery from an over-long prompt.
  Result<std::string> result = err(std::string());
  if (has_images)
    result = co_await send_claude_message(session, std::move(params), std::move(turn_id));
  else
    result = co_await run_claude_turn_lifecycle(session, std::move(params), std::move(turn_id));
  forget_turn_stops(*session, id);
  if (!result) {
    std::fprintf(stderr, "Claude send_message failed: %s\n", result.error().c_str());
    // A failure the turn did not report itself (one in its set-up) still
    // reaches the clients as the turn's error.
    engine::report_turn_failure(*session->events, session->workspace_id, id,
                                strip_prompt_too_long_marker(result.error()));
    co_return;
  }
  copy.text.clear();
  copy.images.reset();
  copy.fork_session_id.reset();
  copy.continue_session = true;
  copy.session_id = co_await engine::get_claude_session_id(*session);
  copy.custom_spec_root.reset();
  auto warmed = co_await prewarm_claude_process(session, std::move(copy));
  if (!warmed) std::fprintf(stderr, "Claude prewarm (next turn) failed: %s\n", warmed.error().c_str());
}

awaitable<Result<std::optional<std::string>>> prewarm_claude_process(std::shared_ptr<ClaudeSession> session,
                                                                     SendMessageParams params) {
  ClaudeSession& s = *session;
  if (s.disposed.load()) co_return err(std::string(kPrewarmDisposed));
  SendMessageParams c = std::move(params);
  c.fork_session_id.reset();
  c.images.reset();
  c.text.clear();
  if (!c.continue_session) {
    c.session_id = storage::fresh_uuid();
  } else if (!c.session_id) {
    co_return std::optional<std::string>();
  } else if (!is_safe_session_id(*c.session_id)) {
    co_return std::optional<std::string>();
  }
  PrewarmKey key = build_prewarm_key(s, c, true);
  std::string id = *c.session_id;
  // What the child starts from, kept with it: a later change to either
  // makes it unusable.
  engine::EngineConfig config = s.config;
  platform::EnvMap environment = platform::child_environment();
  std::filesystem::path folder = s.workspace_path;
  {
    std::unique_ptr<platform::Child> discard;
    {
      std::lock_guard<std::mutex> g(s.prewarm_slot.mutex);
      auto& slot = s.prewarm_slot;
      if (!slot.poisoned && slot.warm) {
        auto& w = *slot.warm;
        bool exited = !w.child || w.child->ended();
        auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - w.created_at);
        if (!exited && w.key == key && age < kPrewarmMaxAge && warm_child_is_current(s, w, environment))
          co_return std::optional<std::string>(w.session_id);
        discard = std::move(w.child);
        slot.warm.reset();
      }
    }
    if (discard && !discard->exited()) (void)platform::end_process_group(discard->pid());
  }
  std::string program = co_await resolve_claude_cli(s);
  auto cmd = build_claude_command(s, c, true, true, program);
  cmd.record_kind = "claude-prewarm";
  auto ex = co_await asio::this_coro::executor;
  auto spawned = platform::Child::spawn(ex, cmd);
  if (!spawned) co_return err("Failed to prewarm claude: " + spawned.error());
  auto child = std::make_unique<platform::Child>(std::move(spawned).value());
  std::unique_ptr<platform::Child> replaced, stale;
  {
    std::lock_guard<std::mutex> g(s.prewarm_slot.mutex);
    auto& slot = s.prewarm_slot;
    if (slot.poisoned) {
      (void)platform::end_process_group(child->pid());
      co_return err(std::string(kPrewarmPoisoned));
    }
    if (s.disposed.load()) {
      (void)platform::end_process_group(child->pid());
      co_return err(std::string(kPrewarmDisposed));
    }
    if (slot.warm) replaced = std::move(slot.warm->child);
    slot.warm = engine::WarmClaudeChild{std::move(child), key, id, Clock::now(), std::move(config),
                                        std::move(environment), std::move(folder)};
    // The settings or the folder changed while it started (their change ended
    // the warm children there were then): it is not kept.
    if (!warm_child_is_current(s, *slot.warm, platform::child_environment())) {
      stale = std::move(slot.warm->child);
      slot.warm.reset();
    }
  }
  if (stale) {
    (void)platform::end_process_group(stale->pid());
    if (replaced && !replaced->exited()) (void)platform::end_process_group(replaced->pid());
    co_return std::optional<std::string>();
  }
  // A child that another caller stored meanwhile is ended rather than left behind.
  if (replaced && !replaced->exited()) (void)platform::end_process_group(replaced->pid());
  co_return std::optional<std::string>(id);
}

}  // namespace velto::claude
