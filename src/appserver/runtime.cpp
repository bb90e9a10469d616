#include "appserver/runtime.hpp"

#include "appserver/launch_args.hpp"
#include "appserver/line_scan.hpp"
#include "appserver/plan_enforcement.hpp"
#include "appserver/plan_rules.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "json/source.hpp"
#include "platform/environment.hpp"
#include "workspaces/codex_home.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstdio>
#include <cstring>
#include <limits>

namespace velto::appserver {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBufferSize = 65536;
// The longest app-server line kept: 64 MiB. Its largest answers (a thread
// read with every turn) stay far below; a longer line is dropped as it is
// read, and reported as a parse error.
constexpr size_t kAppServerLineCap = size_t{64} << 20;
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// Splits a pipe's bytes into lines of any length. The line feed and a carriage
// return before it are removed; a last line without a line feed is delivered
// at the end of the stream. A line is a view into the reader's own buffer,
// valid until the next call; the buffer is kept from read to read. A line
// longer than the cap (its bytes before the line feed) is not kept, however
// its bytes arrive: they are dropped as they are read, and the reader reports
// its length (`too_long`).
class PipeLineReader {
 public:
  explicit PipeLineReader(asio::posix::stream_descriptor* pipe, size_t cap = kAppServerLineCap)
      : pipe_(pipe), cap_(cap) {}

  enum class Kind { line, too_long, eof, error };
  struct Next {
    Kind kind;
    std::string_view line;
    std::string error;
    size_t dropped = 0;
  };

  // The next whole line already read, without waiting.
  std::optional<std::string_view> take_line() {
    if (dropping_) return std::nullopt;
    const char* base = buf_.data();
    const void* nl = end_ > scan_from_ ? std::memchr(base + scan_from_, '\n', end_ - scan_from_) : nullptr;
    if (!nl) {
      scan_from_ = end_;
      return std::nullopt;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
    if (at - start_ > cap_) {
      // Over the cap, though its end came within the bytes of one read (the
      // unfinished line stayed under the cap until then): dropped and
      // reported as any longer line is, by next().
      dropping_ = true;
      return std::nullopt;
    }
    size_t stop = at;
    if (stop > start_ && base[stop - 1] == '\r') --stop;
    std::string_view line(base + start_, stop - start_);
    start_ = scan_from_ = at + 1;
    return line;
  }

  awaitable<Next> next() {
    for (;;) {
      if (dropping_) {
        if (auto dropped = skip_long_line()) co_return Next{Kind::too_long, {}, {}, *dropped};
      } else if (auto line = take_line()) {
        co_return Next{Kind::line, *line, {}};
      } else if (end_ - start_ > cap_) {
        // An unfinished line past the cap: dropped from here on.
        dropping_ = true;
        continue;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_from_ -= start_;
        start_ = 0;
      }
      if (eof_ || !pipe_ || !pipe_->is_open()) {
        if (end_ == 0) co_return Next{Kind::eof, {}, {}};
        size_t stop = end_;
        if (buf_[stop - 1] == '\r') --stop;
        // The bytes stay in place until the next call, which finds none left.
        end_ = scan_from_ = 0;
        co_return Next{Kind::line, std::string_view(buf_.data(), stop), {}};
      }
      if (buf_.size() - end_ < kReadBufferSize / 2) buf_.resize(end_ + kReadBufferSize);
      boost::system::error_code ec;
      size_t n = co_await pipe_->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      end_ += n;
      if (ec == asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        co_return Next{Kind::error, {}, ec.message()};
      }
    }
  }

 private:
  // Drops the bytes of an over-long line up to its line feed; its length once
  // the end is found (or the stream ended).
  std::optional<size_t> skip_long_line() {
    const char* base = buf_.data();
    const void* nl = end_ > start_ ? std::memchr(base + start_, '\n', end_ - start_) : nullptr;
    if (!nl && !eof_ && pipe_ && pipe_->is_open()) {
      dropped_ += end_ - start_;
      start_ = scan_from_ = end_ = 0;
      if (buf_.size() > 4 * kReadBufferSize) {
        buf_.clear();
        buf_.shrink_to_fit();
      }
      return std::nullopt;
    }
    const size_t at = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : end_;
    dropped_ += at - start_;
    start_ = scan_from_ = nl ? at + 1 : end_;
    dropping_ = false;
    return std::exchange(dropped_, 0);
  }

  asio::posix::stream_descriptor* pipe_;
  size_t cap_;
  bool dropping_ = false;
  size_t dropped_ = 0;
  std::vector<char> buf_;
  size_t start_ = 0;      // first byte of the next line
  size_t scan_from_ = 0;  // where the search for a line feed goes on
  size_t end_ = 0;        // end of the bytes read
  bool eof_ = false;
};

int32_t as_signed32(int code) { return static_cast<int32_t>(static_cast<uint32_t>(code)); }

void emit_parse_error(const RuntimeEventSink& sink, const std::string& ws, const std::string& error,
                      const std::string& raw) {
  // The child's own text may hold secrets: redacted before any client sees it.
  sink.emit(ws, Json{{"method", "codex/parseError"}, {"params", {{"error", error}, {"raw", redact_captured_line(raw)}}}});
}

// ---- the tasks

awaitable<void> run_stdout_reader_task(std::shared_ptr<AppServerSession> session, RuntimeEventSink sink) {
  const std::string ws = session->workspace_id();
  PipeLineReader reader(session->child().stdout_pipe());
  LineScanner scanner;
  LineScan scan;
  std::string reordered;
  std::optional<RuntimeEndReason> reason;
  for (;;) {
    std::string_view line;
    if (auto buffered = reader.take_line()) {
      line = *buffered;
    } else {
      auto next = co_await reader.next();
      if (next.kind == PipeLineReader::Kind::error) {
        reason = stdout_read_failed_reason(next.error);
        break;
      }
      if (next.kind == PipeLineReader::Kind::eof) break;
      if (next.kind == PipeLineReader::Kind::too_long) {
        emit_parse_error(sink, ws, "line of " + std::to_string(next.dropped) + " bytes is longer than the limit", "");
        continue;
      }
      line = next.line;
    }
    session->last_output_at = std::chrono::steady_clock::now();
    if (!is_valid_utf8(line)) {
      reason = stdout_read_failed_reason(kNotUtf8);
      break;
    }
    if (trim_white_space(line).empty()) continue;
    // A line in the daemon's own form goes out as it came; one that differs
    // only in its key order goes out in that order; anything else is parsed.
    std::string_view text = line;
    bool scanned = scanner.scan(line, scan);
    if (!scanned && scanner.reorder(line, reordered)) {
      text = reordered;
      scanned = scanner.scan(text, scan);
    }
    if (scanned && forward_scanned_notification(scan, text, *session, sink)) continue;
    auto parsed = json::parse(line);
    if (!parsed) {
      emit_parse_error(sink, ws, parsed.error(), std::string(line));
      continue;
    }
    co_await handle_app_server_message(std::move(*parsed), session, sink);
  }
  if (!reason) reason = co_await runtime_stop_reason(session);
  co_await handle_runtime_ended(std::move(*reason), session, sink);
}

awaitable<void> run_stderr_reader_task(std::shared_ptr<AppServerSession> session, RuntimeEventSink sink) {
  const std::string ws = session->workspace_id();
  PipeLineReader reader(session->child().stderr_pipe());
  bool forwarding = true;
  for (;;) {
    auto next = co_await reader.next();
    if (next.kind == PipeLineReader::Kind::too_long) continue;
    if (next.kind != PipeLineReader::Kind::line) break;
    // After a line that is not UTF-8 the stream is still drained, so the
    // child never stalls on a full pipe, but nothing more is forwarded.
    if (forwarding && !is_valid_utf8(next.line)) forwarding = false;
    if (!forwarding || is_ignorable_stderr_line(next.line)) continue;
    sink.emit(ws, Json{{"method", "codex/stderr"},
                       {"params", {{"message", redact_captured_line(next.line)}}}});
  }
}

awaitable<void> run_process_wait_task(std::shared_ptr<AppServerSession> session, RuntimeEventSink sink) {
  platform::ExitStatus status;
  std::optional<std::string> failure;
  try {
    status = co_await session->child().wait();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  RuntimeEndReason reason =
      failure ? process_wait_failed_reason(*failure) : runtime_exit_reason(*session, status);
  co_await handle_runtime_ended(std::move(reason), session, sink);
}

}  // namespace

// ------------------------------------------------------------------ end reasons

RuntimeEndReason runtime_exit_reason(AppServerSession& session, const platform::ExitStatus& status) {
  std::optional<int32_t> code;
  if (status.code) code = as_signed32(*status.code);
  std::optional<std::string> signal;
  if (status.signal) signal = platform::signal_name(*status.signal);
  return process_exit_reason(session.stop_source_text(), code, std::move(signal));
}

RuntimeEndReason runtime_eof_reason(AppServerSession& session) { return stdout_eof_reason(session.stop_source_text()); }

awaitable<RuntimeEndReason> runtime_stop_reason(std::shared_ptr<AppServerSession> session) {
  using Clock = std::chrono::steady_clock;
  // A runtime that closed its output and still runs a moment later is
  // reported as such. One that has ended, or that the daemon is ending, has
  // its exit told soon (its keeper tells it once it has reaped it, which on a
  // loaded machine may take a while): that is waited for, so the report
  // carries the exit, within a bound that only a lost keeper reaches.
  const auto start = Clock::now();
  const auto running_grace = start + 150ms;
  const auto exit_bound = start + 15s;
  const int pid = session->child().pid();
  asio::steady_timer timer(session->executor());
  for (;;) {
    std::optional<platform::ExitStatus> st;
    {
      auto guard = co_await session->child_lock().lock();
      st = session->child().try_wait();
    }
    if (st) co_return runtime_exit_reason(*session, *st);
    const auto now = Clock::now();
    if (now >= exit_bound) co_return runtime_eof_reason(*session);
    if (now >= running_grace && !session->stop_requested.load() && platform::process_alive(pid)) {
      co_return runtime_eof_reason(*session);
    }
    timer.expires_after(25ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ------------------------------------------------------------------ runtime end

RuntimeEndScope collect_runtime_end_scope(AppServerSession& session) {
  std::vector<std::string> listeners;
  for (const auto& [thread, l] : session.thread_listeners) listeners.push_back(thread);
  return build_runtime_end_scope(session.active_turns, session.abandoned_requests, listeners);
}

namespace {

// Every turn the runtime was running ends with it, once: its clients get a
// "turn/error" with the end's reason, and the pool lets go of the turn's
// lease at once, also when a replacement runtime already holds the
// workspace's entry. A turn end the old runtime still wrote afterwards is
// dropped (see handle_app_server_message).
awaitable<void> end_turns_of_ended_runtime(AppServerSession& session, const RuntimeEndReason& reason,
                                           const RuntimeEventSink& sink) {
  ActiveTurns turns = std::move(session.active_turns);
  session.active_turns.clear();
  for (const auto& [thread, turn] : turns) {
    Json message = build_runtime_ended_turn_error(thread, turn, reason);
    session.turn_timings.erase(thread);
    if (auto link = session.pool_link()) co_await link->record_runtime_notification(session, message);
    sink.emit(session.workspace_id(), std::move(message));
  }
}

// A turn end that arrives after its runtime's end ended the turn.
bool is_turn_end_after_runtime_end(const AppServerSession& session, const Json& message) {
  if (!session.end_handled.load()) return false;
  auto method = message_method(message);
  if (!method || (*method != "turn/completed" && *method != "turn/error")) return false;
  auto thread = extract_thread_id(message);
  return !thread || session.active_turns.find(*thread) == session.active_turns.end();
}

}  // namespace

awaitable<void> handle_runtime_ended(RuntimeEndReason reason, std::shared_ptr<AppServerSession> session,
                                     RuntimeEventSink sink) {
  bool expected = false;
  if (!session->end_handled.compare_exchange_strong(expected, true)) co_return;
  RuntimeEndScope scope = collect_runtime_end_scope(*session);

  auto pending = std::move(session->pending_requests);
  session->pending_requests.clear();
  const uint64_t pending_count = pending.size();
  for (auto& [id, sender] : pending) sender.send_error(reason.message);
  pending.clear();

  const uint64_t abandoned_count = session->abandoned_requests.size();
  session->abandoned_requests.clear();
  auto listeners = std::move(session->thread_listeners);
  session->thread_listeners.clear();
  for (auto& [thread, l] : listeners) l->close();

  const uint64_t total = pending_count + abandoned_count;
  const uint32_t pending_request_count =
      total > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(total);

  bool had_active_work = false;
  if (auto link = session->pool_link()) had_active_work = co_await link->runtime_had_active_work(*session);
  if (!had_active_work) had_active_work = session->had_active_work.load();
  if (auto link = session->pool_link()) co_await link->record_runtime_end(*session, reason, pending_request_count);
  co_await end_turns_of_ended_runtime(*session, reason, sink);

  // An end nobody asked for (a crash, a kill) is told even of an idle
  // runtime: the clients learn that the workspace is no longer connected.
  const bool unasked = !session->stop_requested.load();
  const bool affected = !scope.affected_thread_ids.empty() || !scope.affected_turn_ids.empty() ||
                        !scope.affected_active_turns.empty() || scope.had_active_lease || pending_request_count > 0 ||
                        had_active_work || unasked || session->force_end_report.load();
  if (affected) {
    RuntimeEndedReport report{session->workspace_id(),
                              reason,
                              session->recorded_shutdown_source_text(),
                              session->process_id,
                              session->started_at_ms,
                              std::move(scope),
                              pending_request_count};
    sink.emit(session->workspace_id(), build_runtime_ended_event(report));
  }
  session->end_recorded.store(true);
  session->end_report_hold.release();
  // Whatever the reason, nothing of the runtime's process tree stays behind.
  co_await session->end_process_tree();
}

// ------------------------------------------------------------------ message handling

std::optional<AbandonedRequest> take_abandoned_request(AppServerSession& session, uint64_t id) {
  prune_abandoned_requests(session.abandoned_requests, now_epoch_ms());
  auto it = session.abandoned_requests.find(id);
  if (it == session.abandoned_requests.end()) return std::nullopt;
  AbandonedRequest r = std::move(it->second);
  session.abandoned_requests.erase(it);
  return r;
}

void route_thread_notification(Json message, AppServerSession& session, const RuntimeEventSink& sink) {
  if (!session.thread_listeners.empty()) {
    if (auto thread = extract_thread_id(message)) {
      auto it = session.thread_listeners.find(*thread);
      if (it != session.thread_listeners.end()) {
        it->second->push(std::move(message));
        return;
      }
    }
  }
  sink.emit(session.workspace_id(), std::move(message));
}

namespace {

// Methods whose messages the handler reads or changes beyond their method and
// thread: turn lifecycle, context usage and compaction state.
bool method_needs_parsed_message(std::string_view method) {
  // A command item that starts is noted under its turn (turn_commands.hpp).
  return method == "turn/started" || method == "item/started" || method == "turn/completed" || method == "turn/error" ||
         method == "thread/tokenUsage/updated" || method == "token_count" || method == "thread/compacted" ||
         method == "thread/compactionFailed";
}

}  // namespace

bool forward_scanned_notification(const LineScan& scan, std::string_view line, AppServerSession& s,
                                  const RuntimeEventSink& sink) {
  if (!scan.canonical || !scan.is_object || scan.escaped_member) return false;
  // Replies and server requests go their own ways.
  if (!scan.id.empty() || !scan.result.empty() || !scan.error.empty()) return false;
  const auto method = scanned_method(scan);
  if (!method || method_needs_parsed_message(*method)) return false;
  // The plan-mode steps look at every message.
  if (collaboration_profile_is_strict_local()) return false;
  const auto thread = scanned_thread_id(scan);
  // An item message of a turn that has ended is not passed on as that turn's.
  if (thread) {
    if (const auto turn = scanned_turn_id(scan); turn && s.turn_commands.is_item_of_ended_turn(*method, *thread, *turn)) {
      return true;
    }
  }
  if (thread) {
    // A thread with a listener takes its messages as values; a timed turn
    // gets its timing written into them.
    if (!s.thread_listeners.empty() && s.thread_listeners.find(*thread) != s.thread_listeners.end()) return false;
    if (!s.turn_timings.empty()) {
      std::string_view key = trim_white_space(*thread);
      if (!key.empty() && s.turn_timings.find(key) != s.turn_timings.end()) return false;
    }
  }
  if (auto link = s.pool_link()) {
    link->record_runtime_notification_ids(s, *method, scanned_pool_thread_id(scan), scanned_pool_turn_id(scan));
  }
  sink.emit_text(s.workspace_id(), line);
  // Compaction keeps a state per thread; none of these methods moves it.
  if (thread && is_codex_thread_id(*thread) && s.compaction_states.find(*thread) == s.compaction_states.end()) {
    s.compaction_states.emplace(std::string(*thread), AutoCompactionState{});
  }
  return true;
}

namespace {

void track_turn_timing(AppServerSession& session, Json& message, uint64_t at) {
  if (session.turn_timings.empty()) return;
  auto thread = extract_thread_id(message);
  if (!thread) return;
  std::string key(trim_white_space(*thread));
  if (key.empty()) return;
  auto it = session.turn_timings.find(key);
  if (it == session.turn_timings.end()) return;
  apply_turn_timing_milestones(it->second, message, at);
  TurnTiming copy = it->second;
  record_turn_timing(message, copy, at);
  auto method = message_method(message);
  if (method && (*method == "turn/completed" || *method == "turn/error")) {
    if (!it->second.response_received_at_ms) session.turns_ended_before_start_reply.insert(key);
    session.turn_timings.erase(it);
  }
}

void match_reply(Json message, uint64_t id, bool is_reply, AppServerSession& session, const RuntimeEventSink& sink) {
  auto it = session.pending_requests.find(id);
  if (it != session.pending_requests.end()) {
    ReplySender sender = std::move(it->second);
    session.pending_requests.erase(it);
    sender.send_reply(std::move(message));
    return;
  }
  if (!is_reply) return;
  auto abandoned = take_abandoned_request(session, id);
  if (!abandoned || abandoned->method != "turn/start") return;
  std::optional<Json> late = reply_error_message(message) ? build_turn_start_failed_event(message, *abandoned)
                                                           : build_late_turn_started_event(message);
  if (late) route_thread_notification(std::move(*late), session, sink);
}

}  // namespace

namespace {

// Ends the commands of a turn that has ended, off the runtime thread.
awaitable<void> end_ended_turn_commands(int app_server_pid, EndedTurnCommands ended) {
  auto job = [app_server_pid, ended = std::move(ended)] { return end_turn_command_processes(app_server_pid, ended); };
  (void)co_await run_blocking(std::move(job));
}

// Notes the turn's command items; once the turn has ended, its commands are
// ended too (the app-server leaves them running). True when the message is an
// item message of a turn that has already ended: it is not passed on.
bool follow_turn_commands(const std::shared_ptr<AppServerSession>& session, const Json& message) {
  AppServerSession& s = *session;
  const auto method = message_method(message);
  if (!method) return false;
  if (method->rfind("item/", 0) == 0 && !message.contains("id")) {
    const auto thread = extract_thread_id(message);
    const auto turn = extract_turn_id(message);
    if (thread && turn && s.turn_commands.is_item_of_ended_turn(*method, *thread, *turn)) return true;
  }
  if (auto ended = s.turn_commands.observe(*method, message)) {
    asio::co_spawn(s.executor(), end_ended_turn_commands(s.child().pid(), std::move(*ended)), asio::detached);
  }
  return false;
}

}  // namespace

awaitable<void> handle_app_server_message(Json message, std::shared_ptr<AppServerSession> session,
                                          RuntimeEventSink sink) {
  AppServerSession& s = *session;
  const uint64_t received_at = now_epoch_ms();
  if (is_turn_end_after_runtime_end(s, message)) co_return;
  if (follow_turn_commands(session, message)) co_return;

  // The plan-mode steps do nothing outside the strict-local profile, which is
  // read once per message.
  const bool strict = collaboration_profile_is_strict_local();
  if (strict) {
    if (auto replaced = co_await auto_respond_blocked_user_input(s, message)) message = std::move(*replaced);
    if (auto replaced = block_plan_mode_write(s, message)) message = std::move(*replaced);
    observe_plan_turn_activity(s, message);
  }
  apply_turn_lifecycle(s.active_turns, message);
  // A running turn is watched: it could never end on a runtime that stopped answering.
  if (!s.active_turns.empty()) s.watch_health();
  if (auto link = s.pool_link()) co_await link->record_runtime_notification(s, message);
  track_turn_timing(s, message, received_at);
  std::optional<Json> blocker_request;
  std::optional<Json> apply_request;
  if (strict) {
    blocker_request = co_await enforce_plan_blocker(s, message);
    apply_request = prompt_plan_apply(s, message);
  }

  auto method = message_method(message);
  auto thread = extract_thread_id(message);
  if (strict && withhold_after_plan_block(s, message)) {
    clear_thread_turn_entry(s, thread, method);
    // The message that revealed a blocker is withheld with the rest of the
    // turn, but the question it raised must still reach the user.
    if (blocker_request) route_thread_notification(std::move(*blocker_request), s, sink);
    co_return;
  }
  const auto usage = context_usage_percent(message);

  // Replies go to their waiter; notifications and server requests to the clients.
  const bool is_object = message.is_object();
  const auto id = extract_message_id(message);
  const bool has_result = is_object && (message.contains("result") || message.contains("error"));
  const bool has_method = is_object && message.contains("method");
  if (id && (has_result || !has_method)) {
    match_reply(std::move(message), *id, has_result, s, sink);
  } else if (has_method) {
    route_thread_notification(std::move(message), s, sink);
  }

  if (method && thread && is_codex_thread_id(*thread)) {
    auto& state = s.compaction_states[*thread];
    if (should_trigger_auto_compaction(state, *method, usage, s.auto_compaction_threshold_percent,
                                       s.auto_compaction_enabled, now_epoch_ms())) {
      Json compact_params = Json::object();
      compact_params["threadId"] = *thread;
      auto sent = co_await s.send_app_server_message("thread/compact/start", std::move(compact_params));
      if (!sent) {
        auto cs = s.compaction_states.find(*thread);
        if (cs != s.compaction_states.end()) cs->second.in_flight = false;
        std::fprintf(stderr, "[codex] auto compaction dispatch failed workspace=%s thread=%s: %s\n",
                     s.workspace_id().c_str(), thread->c_str(), sent.error().c_str());
      } else {
        const double p = s.auto_compaction_threshold_percent;
        route_thread_notification(Json{{"method", "thread/compacting"},
                                       {"params",
                                        {{"threadId", *thread},
                                         {"thread_id", *thread},
                                         {"thresholdPercent", p},
                                         {"threshold_percent", p},
                                         {"auto", true},
                                         {"manual", false}}}},
                                  s, sink);
      }
    }
  }
  if (blocker_request) route_thread_notification(std::move(*blocker_request), s, sink);
  if (apply_request) route_thread_notification(std::move(*apply_request), s, sink);
  clear_thread_turn_entry(s, thread, method);
}

// ------------------------------------------------------------------ tasks and launch

std::chrono::milliseconds initialize_time_limit() {
  static const auto limit = platform::env_duration_ms("VELTO_CODEX_INITIALIZE_TIMEOUT_MS", kInitializeTimeout);
  return limit;
}

void spawn_runtime_tasks(const std::shared_ptr<AppServerSession>& session, RuntimeEventSink sink) {
  const auto& ex = session->executor();
  session->end_report_hold = platform::StopReportHold::take();
  asio::co_spawn(ex, run_stdout_reader_task(session, sink), asio::detached);
  asio::co_spawn(ex, run_process_wait_task(session, sink), asio::detached);
  asio::co_spawn(ex, run_stderr_reader_task(session, sink), asio::detached);
}

std::optional<std::string> read_trimmed_env_var(std::string_view name) {
  auto v = platform::env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  std::string t(trim_white_space(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

void terminal_program_env(platform::Command& cmd) {
  cmd.set_env("TERM_PROGRAM", read_trimmed_env_var("TERM_PROGRAM").value_or("Apple_Terminal"));
  cmd.set_env("TERM_PROGRAM_VERSION", read_trimmed_env_var("TERM_PROGRAM_VERSION").value_or("470.2"));
}

awaitable<Result<std::shared_ptr<AppServerSession>>> spawn_app_server_session(AppServerLaunch launch,
                                                                              RuntimeEventSink sink) {
  auto ex = co_await asio::this_coro::executor;
  // Every launcher on this platform is run directly (scripts through their own shebang).
  platform::Command cmd;
  cmd.program = launch.resolved.path;
  if (launch.resolved.path_env) cmd.set_env("PATH", *launch.resolved.path_env);
  terminal_program_env(cmd);
  auto args = build_codex_launch_args(launch.codex_args, launch.options.include_spec_hint);
  if (!args) co_return std::move(args).take_error();
  cmd.args = std::move(*args);
  cmd.cwd = std::filesystem::path(launch.entry.path);
  if (launch.codex_home) cmd.set_env("CODEX_HOME", launch.codex_home->string());
  cmd.stdin_mode = platform::Stdio::pipe;
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  cmd.creation_flags = launch.options.hide_console_window ? 0x08000000u : 0u;
  // Listed in the engine-process ledger while it runs, so that what is left of
  // its process group after a crash of the daemon (its own tools, started in
  // that group, may outlive it) is ended at the next start.
  cmd.record_kind = "codex-app-server";
  // What its commands leave to the daemon is told apart by its workspace.
  cmd.record_owner = launch.entry.id;
  const uint64_t started_at = now_epoch_ms();
  auto child = platform::Child::spawn(ex, cmd);
  if (!child) co_return std::move(child).take_error();
  if (!child->stdin_pipe()) co_return err("missing stdin");
  if (!child->stdout_pipe()) co_return err("missing stdout");
  if (!child->stderr_pipe()) co_return err("missing stderr");

  auto session = std::make_shared<AppServerSession>(ex, launch.entry, std::move(*child));
  if (launch.codex_home)
    session->codex_home = *launch.codex_home;
  else if (auto home = codex::resolve_default_codex_home())
    session->codex_home = *home;
  session->wrapper_kind = launch.resolved.kind;
  session->resolved_bin = launch.resolved.path;
  session->started_at_ms = started_at;
  session->auto_compaction_threshold_percent = launch.compaction_threshold_percent;
  session->auto_compaction_enabled = launch.compaction_enabled;
  spawn_runtime_tasks(session, sink);

  Json params{{"clientInfo", {{"name", "codex-tui"}, {"title", "codex-tui"}, {"version", launch.client_version}}},
              {"capabilities", {{"experimentalApi", true}}}};
  auto reply = co_await session->send_request("initialize", std::move(params), launch.initialize_timeout);
  if (!reply) {
    // An abandoned launch leaves no process behind: the whole tree goes.
    co_await session->end_process_tree();
    if (reply.error() == "request timed out") co_return err(std::string(kInitializeTimeoutText));
    co_return std::move(reply).take_error();
  }
  auto initialized = co_await session->send_notification("initialized", std::nullopt);
  if (!initialized) co_return std::move(initialized).take_error();
  session->health_watch_enabled = true;
  sink.emit(launch.entry.id, Json{{"method", "codex/connected"}, {"params", {{"workspaceId", launch.entry.id}}}});
  co_return session;
}

}  // namespace velto::appserver
