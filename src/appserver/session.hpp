#pragma once
// One running `codex app-server` child and the daemon's side of its
// newline-delimited JSON dialogue: requests with ids and time limits, replies,
// notifications, answers to server requests, and the per-thread bookkeeping
// that the message handler keeps (active turns, turn timing, collaboration
// modes, plan-mode state, automatic compaction).
//
// Everything here runs on the daemon's single runtime thread. The tables are
// touched only from that thread and never across a wait, so they need no lock
// of their own; the writer of the child's standard input is serialised by an
// async mutex, since a write may wait.

#include "appserver/messages.hpp"
#include "appserver/turn_commands.hpp"
#include "appserver/turn_timing.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "workspaces/workspace_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::appserver {

using Json = nlohmann::json;

// ------------------------------------------------------------------ event sinks

// Where a runtime's app-server events go: the daemon turns each into an
// "app-server-event" for every control connection. `emit` never fails from the
// caller's point of view; it reports whether anybody received the event.
class AppServerEventSink {
 public:
  using Emit = std::function<bool(const std::string& workspace_id, Json message)>;
  // A message given as its compact text, already in the form the daemon
  // writes (see LineScanner), so it can be passed on without a parse.
  using EmitText = std::function<bool(const std::string& workspace_id, std::string_view message)>;
  AppServerEventSink() = default;
  explicit AppServerEventSink(Emit emit, EmitText emit_text = {})
      : emit_(std::move(emit)), emit_text_(std::move(emit_text)) {}
  bool emit(const std::string& workspace_id, Json message) const {
    return emit_ ? emit_(workspace_id, std::move(message)) : false;
  }
  // Without a text path of its own the sink gets the parsed message.
  bool emit_text(const std::string& workspace_id, std::string_view message) const;

 private:
  Emit emit_;
  EmitText emit_text_;
};

// A sink that holds events back until a launch knows whether it succeeded.
struct BufferedEventGate {
  enum Mode : uint8_t { buffering = 0, open = 1, discarded = 2 };
  std::mutex mu;
  Mode mode = buffering;
  std::vector<std::pair<std::string, Json>> queue;
};
struct BufferedEventSink {
  AppServerEventSink sink;
  std::shared_ptr<BufferedEventGate> gate = std::make_shared<BufferedEventGate>();
};
void push_session_event(const BufferedEventSink& s, const std::string& workspace_id, Json message);
void flush_buffered_events(const BufferedEventSink& s);
void discard_buffered_events(const BufferedEventSink& s);

// What the runtime tasks publish through: plain, or gated by a launch.
class RuntimeEventSink {
 public:
  RuntimeEventSink() = default;
  RuntimeEventSink(AppServerEventSink plain) : plain_(std::move(plain)) {}  // NOLINT: implicit on purpose
  RuntimeEventSink(BufferedEventSink gated) : gated_(std::move(gated)) {}   // NOLINT
  void emit(const std::string& workspace_id, Json message) const;
  void emit_text(const std::string& workspace_id, std::string_view message) const;

 private:
  AppServerEventSink plain_;
  std::optional<BufferedEventSink> gated_;
};

// ------------------------------------------------------------------ reply slots

// A one-shot channel between a waiting request and whoever completes it.
struct ReplySlotState {
  explicit ReplySlotState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::optional<Json> reply;
  std::optional<std::string> error;
  bool cancelled = false;  // the sending side was dropped without a value
  bool done() const { return reply || error || cancelled; }
};

// The sending side; dropping it unsent cancels the slot.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlotState> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&& o) noexcept : s_(std::move(o.s_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept;
  ~ReplySender();
  void send_reply(Json message);
  void send_error(std::string text);

 private:
  void cancel();
  std::shared_ptr<ReplySlotState> s_;
};

// ------------------------------------------------------------------ per-thread listeners

// An unbounded queue of one thread's messages for an operation that follows
// that thread itself. Closed when the runtime ends.
class ThreadListener {
 public:
  explicit ThreadListener(const asio::any_io_executor& ex) : timer_(ex) {}
  void push(Json message);
  void close();
  bool closed() const { return closed_; }
  // The next message, or none once closed and drained.
  awaitable<std::optional<Json>> next();

 private:
  asio::steady_timer timer_;
  std::deque<Json> queue_;
  bool closed_ = false;
};

// ------------------------------------------------------------------ plan-mode state

struct PlanTurnState {
  std::optional<std::string> turn_id;
  std::string buffered_text;
  size_t last_plan_step_count = 0;
  bool user_input_requested = false;
  bool turn_blocked = false;
  bool plan_update_seen = false;
  bool has_tool_activity = false;
  bool has_failed_tool_activity = false;
};

// ------------------------------------------------------------------ runtime pool link

class AppServerSession;

// What the runtime pool does for a session. The session works without one;
// the pool installs its own when it takes the session over.
class RuntimePoolLink {
 public:
  virtual ~RuntimePoolLink() = default;
  // Foreground work of a "turn/start" on the way (limit in ms).
  virtual awaitable<void> begin_turn_start(AppServerSession& session, const std::string& thread_id,
                                           uint64_t limit_ms) = 0;
  virtual awaitable<void> end_turn_start(AppServerSession& session, const std::optional<std::string>& thread_id,
                                         const std::optional<std::string>& turn_id) = 0;
  // Every message the handler takes up (lease tracking).
  virtual awaitable<void> record_runtime_notification(AppServerSession& session, const Json& message) = 0;
  // The same for a message passed on unparsed: its method, and its thread and
  // turn ids as the pool reads them (see scanned_pool_thread_id).
  virtual void record_runtime_notification_ids(AppServerSession& session, std::string_view method,
                                               std::optional<std::string_view> thread_id,
                                               std::optional<std::string_view> turn_id) = 0;
  virtual awaitable<bool> runtime_had_active_work(AppServerSession& session) = 0;
  virtual awaitable<void> record_runtime_end(AppServerSession& session, const RuntimeEndReason& reason,
                                             uint32_t pending_request_count) = 0;
};

// ------------------------------------------------------------------ the session

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{300000};

// The limit of a running app-server's health check ("model/list"): 3 s,
// unless `VELTO_CODEX_HEALTH_PROBE_TIMEOUT_MS` sets another (the tests'
// harness gives its daemons a generous one). A runtime that answers within it
// is healthy; one that does not is looked at more closely (see
// check_liveness), not yet taken for hung.
std::chrono::milliseconds health_check_limit();
// How long a health check may stay unanswered, with no output and no work of
// the runtime meanwhile, before the runtime counts as hung: 30 s (well past
// the seconds a slow answer takes, such as a catalog read behind
// "model/list"), unless `VELTO_CODEX_HUNG_LIMIT_MS` sets another; never less
// than the health check's limit.
std::chrono::milliseconds hung_runtime_limit();

// What a health check found.
enum class RuntimeLiveness {
  alive,    // it answered (late or not), wrote something meanwhile, or worked
  ended,    // its process ended, or it takes no request any more
  stopped,  // the system shows its process stopped (a signal, a debugger)
  hung,     // it answered nothing for the hung limit, wrote nothing and did no work
};
const char* runtime_liveness_name(RuntimeLiveness l);

class AppServerSession : public std::enable_shared_from_this<AppServerSession> {
 public:
  AppServerSession(asio::any_io_executor ex, workspaces::WorkspaceEntry workspace, platform::Child child);
  AppServerSession(const AppServerSession&) = delete;
  AppServerSession& operator=(const AppServerSession&) = delete;
  ~AppServerSession();

  const asio::any_io_executor& executor() const { return ex_; }
  const std::string& workspace_id() const { return workspace.id; }

  // ---- the dialogue

  // Writes a request with a fresh id and waits for its reply (the whole reply
  // message, "error" replies included) for at most `limit`. Errors: the write's
  // error, "request timed out" (the id is parked for a late reply), "request
  // canceled", the runtime's end message, or request_not_sent_error() when
  // the runtime was found stopped or hung before the request was written.
  awaitable<Result<Json>> send_request(std::string method, Json params,
                                       std::chrono::milliseconds limit = kDefaultRequestTimeout);
  // A request with a fresh id whose reply nobody waits for.
  awaitable<Status> send_app_server_message(std::string method, Json params);
  awaitable<Status> send_notification(std::string method, std::optional<Json> params);
  // One compact JSON line, keys in byte order, "\n" at the end. A request
  // (`request`) is not written to a runtime found stopped or hung, nor to
  // one stopped for that: the error is then request_not_sent_error().
  awaitable<Status> write_app_server_line(Json value, bool request = false);
  // "model/list" with {}; any reply counts as success.
  awaitable<Status> request_model_list(std::chrono::milliseconds limit);
  // The answer to a server request: a synthetic request id is consumed here and
  // nothing is written; any other id is written back as it came.
  awaitable<Status> answer_server_request(const Json& request_id, Json result);

  // ---- turn-start bookkeeping and thread modes

  awaitable<void> begin_turn_start(const std::string& thread_id, std::chrono::milliseconds limit);
  void track_pending_turn_start(const std::string& thread_id, uint64_t started_at_ms);
  void record_turn_start_response(const std::string& thread_id, uint64_t at_ms);
  awaitable<void> end_turn_start(const std::optional<std::string>& thread_id,
                                 const std::optional<std::string>& turn_id);
  void set_thread_collaboration_mode(const std::string& thread_id, const std::optional<std::string>& mode);
  std::optional<std::string> get_thread_collaboration_mode(const std::string& thread_id) const;
  std::optional<std::string> record_thread_collaboration_mode(const std::string& source_thread_id,
                                                              const std::string& target_thread_id);
  void forget_thread_mode(const std::string& thread_id);
  // The model the app-server reported for a thread (thread/start, resume and
  // fork replies), so a turn without one can still name it.
  void record_thread_model(const Json& reply);
  std::optional<std::string> get_thread_model(const std::string& thread_id) const;

  // The threads this runtime has opened (thread/start, resume and fork
  // replies, and its turns). A runtime that took over from another resumes a
  // thread it has not opened before that thread's turn: the thread was open in
  // the former runtime only.
  void note_thread_loaded(const std::string& thread_id) { loaded_threads_.insert(thread_id); }
  bool thread_loaded(const std::string& thread_id) const { return loaded_threads_.count(thread_id) > 0; }
  std::atomic<bool> took_over{false};

  // Held while the runtime this one replaces is being stopped: requests wait
  // for it, so no thread is taken while the former runtime's processes still
  // hold its writer locks.
  awaitable<AsyncMutex::Guard> hold_requests() { co_return co_await takeover_lock_.lock(); }

  // Registers a listener that receives the thread's messages instead of the clients.
  std::shared_ptr<ThreadListener> register_thread_listener(const std::string& thread_id);
  void unregister_thread_listener(const std::string& thread_id);

  // ---- stopping

  // Marks a stop asked for by the daemon (the first recorded source stays) and
  // ends the child's whole process tree. The runtime tasks then report the end.
  awaitable<Status> stop(std::optional<ShutdownSource> source, bool force_end_report = true);
  // Waits until the runtime's end has been handled whole (see end_recorded),
  // for at most `limit`; true when it has.
  awaitable<bool> wait_end_recorded(std::chrono::milliseconds limit);
  // The recorded source's text, or "manual_shutdown"; none unless a stop was requested.
  std::optional<std::string> stop_source_text();
  // The recorded source for the report: none while no stop recorded one.
  std::optional<std::string> recorded_shutdown_source_text();
  // Whether a stop recorded this source (the first recorded one).
  bool stopped_for(ShutdownSource source);

  // ---- the health watch
  //
  // While work waits on the runtime (a request that waits for its answer
  // longer than a health check, or a running turn), a runtime that writes
  // nothing for the health check's limit is asked "model/list" (see
  // check_liveness). One that answers, however late, is left alone; one the
  // system shows stopped, or that answers nothing for the hung limit while it
  // writes nothing and uses next to no processor time (stuck), has stopped
  // answering: it is stopped with the source `no_answer`, so its waiting
  // requests and its turns end at once with a message that says so.

  // Starts the watch unless it runs (or the runtime has not yet answered
  // "initialize", or has ended).
  void watch_health();
  // Asks "model/list" and waits for the answer as long as the runtime shows
  // life: an answer, however late, or any output proves it; past the health
  // check's limit the process is looked at (ended, or stopped by the system,
  // ends the wait at once); unanswered for the hung limit, with no output and
  // next to no processor time used, it is hung.
  // One check runs at a time: a caller that comes while one runs takes its
  // verdict, so two callers never judge the same runtime differently. A
  // runtime found stopped or hung keeps that verdict: it takes no request
  // from then on (see send_request) and every later check answers the same.
  awaitable<RuntimeLiveness> check_liveness();
  // Whether the runtime ended without a stop the daemon asked for (its
  // process exited or was killed), or was found answering nothing (stopped
  // or hung, whether or not its stop has begun): the next call that needs it
  // starts a new one.
  bool needs_restart();
  // Whether a check found the runtime stopped or hung.
  bool found_unanswering() const { return unanswering_.has_value(); }
  // Whether the system shows the runtime's process stopped now (a signal, a
  // debugger), looked at without asking it anything; one found so keeps that
  // verdict, as a check's (see check_liveness).
  awaitable<bool> shows_stopped();
  // Whether its process runs and no stop was asked for.
  bool running() { return !end_handled.load() && !stop_requested.load() && !child().exited(); }
  // When the child last wrote a line on its standard output.
  std::chrono::steady_clock::time_point last_output_at = std::chrono::steady_clock::now();
  // Set once the handshake succeeded: a launch has its own limit.
  bool health_watch_enabled = false;
  bool health_watch_running = false;
  size_t health_checks_in_flight = 0;

  // The pool link (short blocking lock).
  std::shared_ptr<RuntimePoolLink> pool_link();
  void set_pool_link(std::shared_ptr<RuntimePoolLink> link);

  // ---- the child (runtime thread only)

  platform::Child& child() { return *child_; }
  AsyncMutex& child_lock() { return child_lock_; }
  // Ends whatever is left of the child's process tree: the tree while the
  // child runs, else the rest of its process group.
  awaitable<void> end_process_tree();

  // ---- fields

  workspaces::WorkspaceEntry workspace;
  // The Codex home the app-server runs with (its `CODEX_HOME`, else the
  // default one); empty when none could be found.
  std::filesystem::path codex_home;
  std::string wrapper_kind;
  std::string resolved_bin;
  std::optional<uint32_t> process_id;
  uint64_t started_at_ms = 0;

  std::map<uint64_t, ReplySender> pending_requests;
  AbandonedRequests abandoned_requests;
  std::atomic<uint64_t> next_request_id{1};
  std::map<std::string, std::shared_ptr<ThreadListener>, std::less<>> thread_listeners;
  std::map<std::string, std::string> thread_modes;
  std::map<std::string, std::string> thread_models;
  double auto_compaction_threshold_percent = 92.0;
  std::map<std::string, AutoCompactionState, std::less<>> compaction_states;
  std::map<std::string, PlanTurnState> plan_states;
  std::map<std::string, std::string> synthetic_requests;  // request id -> thread id
  std::atomic<uint64_t> next_synthetic_request_id{1};
  std::map<std::string, TurnTiming, std::less<>> turn_timings;  // trimmed thread id
  // Threads whose turn ended before the reply to its start was handled: that
  // late reply records nothing, so no record outlives the turn and stamps the
  // thread's later messages.
  std::set<std::string, std::less<>> turns_ended_before_start_reply;
  ActiveTurns active_turns;
  // The command items of each running turn, and the turns that ended.
  TurnCommandTracker turn_commands;
  bool auto_compaction_enabled = true;
  bool mode_enforcement_enabled = true;
  bool collaboration_mode_supported = true;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> force_end_report{false};
  std::atomic<bool> end_handled{false};
  // Set once the end has been handled whole: waiting requests failed, the
  // pool and the clients told.
  std::atomic<bool> end_recorded{false};
  std::atomic<bool> had_active_work{false};
  // From the runtime's start until its end (its turns' included) has been
  // reported: a stopping daemon waits for that before it goes.
  platform::StopReportHold end_report_hold;

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<platform::Child> child_;
  AsyncMutex child_lock_;
  AsyncMutex stdin_lock_;
  AsyncMutex takeover_lock_;
  std::set<std::string, std::less<>> loaded_threads_;
  awaitable<void> wait_for_takeover();
  std::mutex pool_mu_;
  std::shared_ptr<RuntimePoolLink> pool_;
  // The check that runs now (shared by every caller that comes meanwhile),
  // and the verdict of one that found the runtime stopped or hung.
  struct LivenessCheck;
  std::shared_ptr<LivenessCheck> liveness_check_;
  std::optional<RuntimeLiveness> unanswering_;
  awaitable<RuntimeLiveness> run_liveness_check();
  std::mutex shutdown_mu_;
  // Unset: no stop recorded; set to none: a stop without a source.
  std::optional<std::optional<ShutdownSource>> shutdown_source_;
};

// Time limit of the "initialize" handshake.
inline constexpr std::chrono::milliseconds kInitializeTimeout{15000};

}  // namespace velto::appserver
