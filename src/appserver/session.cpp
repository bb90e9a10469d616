/*
 * Carries the daemon's side of the JSON line dialogue with one app-server child and keeps the
 * per-thread tables that go with it. A request registers a reply slot under a fresh id, writes its
 * line under the stdin lock, then sleeps on the slot's timer until a sender fills the slot, the
 * sender is dropped or the deadline passes. Reply slots and thread listeners both use a timer as a
 * wake-up signal: state is changed first, then the timer is cancelled. Events leave through sinks
 * that a launch can hold back, release or drop. Stopping records its reason before the process
 * tree is killed.
 */
#include "appserver/session.hpp"

#include "platform/child_groups.hpp"

#include "common/text.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"
#include "platform/os_error.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <signal.h>
#include <unistd.h>

namespace velto::appserver {

namespace {

std::string trimmed_text(const std::string& s) { return std::string(trim_white_space(s)); }

// "plan" or "code" for the modes a thread may record ("default" is code).
std::optional<std::string> normal_collaboration_mode(const std::optional<std::string>& mode) {
  // The text is trimmed and lowercased first, so " Default " becomes "code". A missing or unknown
  // mode gives none, which set_thread_collaboration_mode takes as an order to erase the thread's
  // entry.
  if (!mode) return std::nullopt;
  std::string m = ascii_lower(trim_white_space(*mode));
  if (m == "plan") return std::string("plan");
  if (m == "code" || m == "default") return std::string("code");
  return std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ sinks

void push_session_event(const BufferedEventSink& s, const std::string& workspace_id, Json message) {
  {
    // The mode is tested and the queue extended under one lock, so no event can be queued after a
    // flush has already taken the queue away.
    std::lock_guard lock(s.gate->mu);
    if (s.gate->mode == BufferedEventGate::buffering) {
      s.gate->queue.emplace_back(workspace_id, std::move(message));
      return;
    }
    if (s.gate->mode == BufferedEventGate::discarded) return;
  }
  // Emitted after the lock is released, so a sink that publishes another event through the same
  // gate does not deadlock.
  s.sink.emit(workspace_id, std::move(message));
}

void flush_buffered_events(const BufferedEventSink& s) {
  std::vector<std::pair<std::string, Json>> queued;
  {
    // Opening the gate and taking the queue happen in one locked step. The swap leaves the queue
    // empty, so a second flush emits nothing twice.
    std::lock_guard lock(s.gate->mu);
    s.gate->mode = BufferedEventGate::open;
    queued.swap(s.gate->queue);
  }
  for (auto& [ws, msg] : queued) s.sink.emit(ws, std::move(msg));
}

void discard_buffered_events(const BufferedEventSink& s) {
  std::lock_guard lock(s.gate->mu);
  // From here on push_session_event and emit_text drop what they are given, so tasks still running
  // after a failed launch publish nothing.
  s.gate->mode = BufferedEventGate::discarded;
  s.gate->queue.clear();
}

bool AppServerEventSink::emit_text(const std::string& workspace_id, std::string_view message) const {
  if (emit_text_) return emit_text_(workspace_id, message);
  if (!emit_) return false;
  // Text that does not parse is reported as not delivered, the same as having no receiver.
  auto parsed = json::parse(message);
  return parsed && emit_(workspace_id, std::move(*parsed));
}

void RuntimeEventSink::emit_text(const std::string& workspace_id, std::string_view message) const {
  if (gated_) {
    {
      // The lock covers only the look at the mode and the queueing. With the gate open the block
      // ends first, and the text then goes on unparsed.
      std::lock_guard lock(gated_->gate->mu);
      if (gated_->gate->mode == BufferedEventGate::discarded) return;
      if (gated_->gate->mode == BufferedEventGate::buffering) {
        // Held back as a value, like every other event of a launch.
        if (auto parsed = json::parse(message)) gated_->gate->queue.emplace_back(workspace_id, std::move(*parsed));
        return;
      }
    }
    gated_->sink.emit_text(workspace_id, message);
  } else {
    plain_.emit_text(workspace_id, message);
  }
}

void RuntimeEventSink::emit(const std::string& workspace_id, Json message) const {
  if (gated_) {
    push_session_event(*gated_, workspace_id, std::move(message));
  } else {
    plain_.emit(workspace_id, std::move(message));
  }
}

// ------------------------------------------------------------------ reply slots

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  // The slot held until now is cancelled before the new one is taken, so a request waiting on it
  // wakes instead of sleeping to its deadline. Without the self-check, a self-move would cancel
  // its own live slot.
  if (this != &o) {
    cancel();
    s_ = std::move(o.s_);
  }
  return *this;
}

ReplySender::~ReplySender() { cancel(); }

void ReplySender::cancel() {
  // A sender that was moved from or has already sent holds no slot, so destroying it changes
  // nothing. That is what makes erasing an entry of pending_requests harmless after its reply was
  // delivered.
  if (s_ && !s_->done()) {
    s_->cancelled = true;
    s_->timer.cancel();
  }
  s_.reset();
}

void ReplySender::send_reply(Json message) {
  if (!s_) return;
  // The value is stored before the timer is cancelled, because the woken waiter looks at done().
  // If the waiter is not asleep yet, cancelling wakes nobody, but its loop sees done() and never
  // starts to wait. Letting go of the slot afterwards keeps the destructor from cancelling it and
  // makes a second send do nothing.
  s_->reply = std::move(message);
  s_->timer.cancel();
  s_.reset();
}

void ReplySender::send_error(std::string text) {
  if (!s_) return;
  s_->error = std::move(text);
  s_->timer.cancel();
  s_.reset();
}

// ------------------------------------------------------------------ listeners

void ThreadListener::push(Json message) {
  // Messages that come after the close are dropped; those queued before it can still be read
  // through next().
  if (closed_) return;
  queue_.push_back(std::move(message));
  timer_.cancel();
}

void ThreadListener::close() {
  closed_ = true;
  timer_.cancel();
}

awaitable<std::optional<Json>> ThreadListener::next() {
  for (;;) {
    // The queue is looked at before closed_, so a closed listener still hands out its remaining
    // messages before it answers none.
    if (!queue_.empty()) {
      Json m = std::move(queue_.front());
      queue_.pop_front();
      co_return m;
    }
    if (closed_) co_return std::nullopt;
    // The timer never expires by itself; push and close wake the wait by cancelling it, and the
    // loop then looks again. Only one caller may wait at a time, since setting the expiry also
    // cancels a wait already pending on this timer.
    timer_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ------------------------------------------------------------------ session

AppServerSession::AppServerSession(asio::any_io_executor ex, workspaces::WorkspaceEntry ws, platform::Child child)
    : workspace(std::move(ws)), ex_(std::move(ex)), child_(std::make_unique<platform::Child>(std::move(child))) {
  // Read from child_, since the parameter has been moved from by now.
  process_id = static_cast<uint32_t>(child_->pid());
}

AppServerSession::~AppServerSession() = default;

awaitable<Status> AppServerSession::write_app_server_line(Json value, bool request) {
  // Held until the whole line is written: async_write may need several partial writes, and another
  // line starting between them would break the framing by newlines.
  auto guard = co_await stdin_lock_.lock();
  // Judged under the lock: a verdict that came while the line waited counts.
  if (request && (found_unanswering() || stopped_for(ShutdownSource::no_answer)))
    co_return err(request_not_sent_error());
  std::string line;
  try {
    // The line is built and checked in full before the first byte goes out, so a value that cannot
    // be written leaves the stream as it was.
    json::dump_compact_to(line, value);
  } catch (const std::exception& e) {
    co_return err(e.what());
  }
  if (!is_valid_utf8(line)) co_return err("text is not valid UTF-8");
  line += '\n';
  auto* pipe = child_->stdin_pipe();
  // A pipe that is missing or closed gives the same error text as a write to a broken pipe would.
  if (!pipe || !pipe->is_open()) co_return err(platform::os_error_text(EPIPE));
  boost::system::error_code ec;
  size_t n = co_await asio::async_write(*pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return err(ec.message());
  if (n != line.size()) co_return err("failed to write whole buffer");
  co_return Status{};
}

awaitable<void> AppServerSession::wait_for_takeover() {
  if (!takeover_lock_.locked()) co_return;
  // The lock serves only as a gate: the guard is released as soon as this returns, so the waiting
  // requests pass one after another.
  auto passed = co_await takeover_lock_.lock();
}

awaitable<Result<Json>> AppServerSession::send_request(std::string method, Json params,
                                                       std::chrono::milliseconds limit) {
  // Keeps the session alive across the waits below, even if every other owner lets go of it.
  auto self = shared_from_this();
  co_await wait_for_takeover();
  const uint64_t id = next_request_id.fetch_add(1);
  auto slot = std::make_shared<ReplySlotState>(ex_);
  // Registered before the line is written, since the reply may be handled while this coroutine is
  // still waiting for the write to finish.
  pending_requests[id] = ReplySender(slot);
  Json request = Json::object();
  request["id"] = id;
  // The method and params are copied, not moved: both are read again if the request times out.
  request["method"] = method;
  request["params"] = params;
  auto written = co_await write_app_server_line(std::move(request), true);
  if (!written) {
    pending_requests.erase(id);
    co_return std::move(written).take_error();
  }
  // A wait longer than a health check is watched: a runtime that stopped
  // answering ends it long before its own limit.
  if (limit > health_check_limit() || limit.count() < 0) watch_health();
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // A negative limit means no deadline. A very large one is treated alike, because adding it to
  // the present time would overflow; the hour is a margin. The default of 300000 ms gives a
  // deadline five minutes from now.
  auto deadline = (limit.count() < 0 || limit > Clock::time_point::max() - now - std::chrono::hours(1))
                      ? Clock::time_point::max()
                      : now + limit;
  while (!slot->done()) {
    if (Clock::now() >= deadline) break;
    slot->timer.expires_at(deadline);
    boost::system::error_code ec;
    co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The result is read before the timeout is considered, so a reply that arrives just as the time
  // runs out still counts.
  if (slot->reply) co_return std::move(*slot->reply);
  if (slot->error) co_return err(std::move(*slot->error));
  if (slot->cancelled) {
    pending_requests.erase(id);
    co_return err("request canceled");
  }
  // The time ran out: park the id so a late reply is still recognised.
  pending_requests.erase(id);
  // Nothing waits between removing the pending entry and parking the id, so on the single runtime
  // thread no reply can find the id in neither table. Old entries are pruned first, which keeps
  // the table from growing with each timeout.
  uint64_t at = now_epoch_ms();
  prune_abandoned_requests(abandoned_requests, at);
  abandoned_requests[id] = AbandonedRequest{method, extract_request_thread_id(params), at};
  co_return err("request timed out");
}

awaitable<Status> AppServerSession::send_app_server_message(std::string method, Json params) {
  auto self = shared_from_this();
  co_await wait_for_takeover();
  // The id is not entered in pending_requests, so a reply to it wakes nobody; the returned status
  // tells only whether the line was written.
  const uint64_t id = next_request_id.fetch_add(1);
  Json line = Json::object();
  line["id"] = id;
  line["method"] = std::move(method);
  line["params"] = std::move(params);
  co_return co_await write_app_server_line(std::move(line));
}

awaitable<Status> AppServerSession::send_notification(std::string method, std::optional<Json> params) {
  Json line = Json::object();
  line["method"] = std::move(method);
  // Without params the key is left out altogether, not written as null.
  if (params) line["params"] = std::move(*params);
  co_return co_await write_app_server_line(std::move(line));
}

awaitable<Status> AppServerSession::request_model_list(std::chrono::milliseconds limit) {
  auto r = co_await send_request("model/list", Json::object(), limit);
  if (!r) co_return std::move(r).take_error();
  co_return Status{};
}

awaitable<Status> AppServerSession::answer_server_request(const Json& request_id, Json result) {
  // Synthetic ids are strings, so an id of another type skips the lookup and goes straight to the
  // child.
  if (request_id.is_string()) {
    if (synthetic_requests.erase(request_id.get<std::string>()) > 0) co_return Status{};
  }
  Json line = Json::object();
  line["id"] = request_id;
  line["result"] = std::move(result);
  co_return co_await write_app_server_line(std::move(line));
}

// ---- turn-start bookkeeping

awaitable<void> AppServerSession::begin_turn_start(const std::string& thread_id, std::chrono::milliseconds limit) {
  std::string t = trimmed_text(thread_id);
  if (t.empty()) co_return;
  auto link = pool_link();
  if (!link) co_return;
  // A negative limit becomes 0 here; cast directly, -1 would turn into 18446744073709551615 ms.
  co_await link->begin_turn_start(*this, t, static_cast<uint64_t>(std::max<int64_t>(limit.count(), 0)));
}

void AppServerSession::track_pending_turn_start(const std::string& thread_id, uint64_t started_at_ms) {
  std::string t = trimmed_text(thread_id);
  if (t.empty()) return;
  TurnTiming fresh;
  fresh.request_started_at_ms = started_at_ms;
  // A marker left by an earlier turn must go, or it could swallow a later reply that finds no
  // timing record.
  turns_ended_before_start_reply.erase(t);
  turn_timings[t] = std::move(fresh);
}

void AppServerSession::record_turn_start_response(const std::string& thread_id, uint64_t at_ms) {
  std::string t = trimmed_text(thread_id);
  if (t.empty()) return;
  auto it = turn_timings.find(t);
  if (it == turn_timings.end()) {
    // The turn this reply started has already ended (its messages came first).
    if (turns_ended_before_start_reply.erase(t) > 0) return;
    // With neither a timing nor an ended marker, the reply's time stands in for the start too, so
    // both stamps are equal. For a turn tracked at 1000 whose reply comes at 1250, the start stays
    // 1000 and only the response time is set.
    TurnTiming fresh;
    fresh.request_started_at_ms = at_ms;
    it = turn_timings.emplace(t, std::move(fresh)).first;
  }
  it->second.response_received_at_ms = at_ms;
}

awaitable<void> AppServerSession::end_turn_start(const std::optional<std::string>& thread_id,
                                                 const std::optional<std::string>& turn_id) {
  auto link = pool_link();
  if (!link) co_return;
  co_await link->end_turn_start(*this, thread_id, turn_id);
}

void AppServerSession::set_thread_collaboration_mode(const std::string& thread_id,
                                                     const std::optional<std::string>& mode) {
  if (auto m = normal_collaboration_mode(mode)) {
    thread_modes[thread_id] = *m;
  } else {
    thread_modes.erase(thread_id);
  }
}

std::optional<std::string> AppServerSession::get_thread_collaboration_mode(const std::string& thread_id) const {
  auto it = thread_modes.find(thread_id);
  if (it == thread_modes.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AppServerSession::record_thread_collaboration_mode(const std::string& source,
                                                                              const std::string& target) {
  auto mode = get_thread_collaboration_mode(source);
  // A source without a mode leaves the target's own mode as it was.
  if (!mode) return std::nullopt;
  set_thread_collaboration_mode(target, mode);
  return mode;
}

void AppServerSession::record_thread_model(const Json& reply) {
  // Takes either the whole reply message or the bare result object.
  const Json* result = reply.is_object() && reply.contains("result") ? &reply["result"] : &reply;
  if (!result->is_object()) return;
  auto thread = result->find("thread");
  if (thread == result->end() || !thread->is_object()) return;
  auto id = thread->find("id");
  // Noted before the model is looked at, so a thread counts as loaded even when the reply names no
  // model.
  if (id != thread->end() && id->is_string()) note_thread_loaded(id->get<std::string>());
  auto model = thread->find("model");
  if (id == thread->end() || !id->is_string() || model == thread->end() || !model->is_string()) return;
  std::string_view m = trim_white_space(model->get_ref<const std::string&>());
  // A blank model name does not overwrite one recorded earlier.
  if (m.empty()) return;
  thread_models[id->get<std::string>()] = std::string(m);
}

std::optional<std::string> AppServerSession::get_thread_model(const std::string& thread_id) const {
  auto it = thread_models.find(thread_id);
  if (it == thread_models.end()) return std::nullopt;
  return it->second;
}

void AppServerSession::forget_thread_mode(const std::string& thread_id) {
  // The record of loaded threads stays: the runtime still has the thread open.
  thread_modes.erase(thread_id);
  thread_models.erase(thread_id);
  plan_states.erase(thread_id);
}

std::shared_ptr<ThreadListener> AppServerSession::register_thread_listener(const std::string& thread_id) {
  auto l = std::make_shared<ThreadListener>(ex_);
  auto& slot = thread_listeners[thread_id];
  // The replaced listener is closed so that whoever waits on it drains it and gets none, instead
  // of waiting forever.
  if (slot) slot->close();
  slot = l;
  return l;
}

void AppServerSession::unregister_thread_listener(const std::string& thread_id) {
  auto it = thread_listeners.find(thread_id);
  if (it == thread_listeners.end()) return;
  // Closed before it is erased, because the consumer may share ownership and still be waiting in
  // next().
  it->second->close();
  thread_listeners.erase(it);
}

// ---- stopping

std::optional<std::string> AppServerSession::stop_source_text() {
  // A runtime ended by the daemon's own graceful stop was stopped with it: no
  // stop of its own was asked, yet its end is no surprise.
  if (!stop_requested.load()) {
    if (platform::daemon_leaving()) return std::string(shutdown_source_text(ShutdownSource::app_exit));
    return std::nullopt;
  }
  std::lock_guard lock(shutdown_mu_);
  if (shutdown_source_ && *shutdown_source_) return std::string(shutdown_source_text(**shutdown_source_));
  return std::string(kNoShutdownSourceText);
}

std::optional<std::string> AppServerSession::recorded_shutdown_source_text() {
  std::lock_guard lock(shutdown_mu_);
  // Unlike stop_source_text, this gives none when a stop was requested but no record of it exists;
  // there the same state yields the text for a stop without a source.
  if (!shutdown_source_) {
    if (!stop_requested.load() && platform::daemon_leaving())
      return std::string(shutdown_source_text(ShutdownSource::app_exit));
    return std::nullopt;
  }
  if (*shutdown_source_) return std::string(shutdown_source_text(**shutdown_source_));
  return std::string(kNoShutdownSourceText);
}

bool AppServerSession::stopped_for(ShutdownSource source) {
  std::lock_guard lock(shutdown_mu_);
  // A stop recorded without a source matches no source, as an empty optional never equals a value.
  return shutdown_source_ && *shutdown_source_ == source;
}

awaitable<Status> AppServerSession::stop(std::optional<ShutdownSource> source, bool force_report) {
  auto self = shared_from_this();
  // The flag and the source are set before the kill, so whoever sees the child exit already finds
  // the stop recorded as asked for.
  stop_requested.exchange(true);
  {
    std::lock_guard lock(shutdown_mu_);
    // Only the first stop is recorded, even one without a source: stop(none) followed by
    // stop(no_answer) keeps none.
    if (!shutdown_source_) shutdown_source_ = source;
  }
  // The flag is only ever raised here, so a later stop without force does not take back an earlier
  // forced report.
  if (force_report) force_end_report.exchange(true);
  auto guard = co_await child_lock_.lock();
  co_return co_await child_->kill_tree_async();
}

awaitable<bool> AppServerSession::wait_end_recorded(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  const auto bound = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(ex_);
  // Polls every 10 ms. The flag is tested before the time, so a limit of zero still returns true
  // for an end already recorded.
  while (!end_recorded.load()) {
    if (std::chrono::steady_clock::now() >= bound) co_return false;
    pause.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

std::shared_ptr<RuntimePoolLink> AppServerSession::pool_link() {
  std::lock_guard lock(pool_mu_);
  // The copy shares ownership, so callers can wait on the link after the lock is released even if
  // set_pool_link replaces it meanwhile.
  return pool_;
}

void AppServerSession::set_pool_link(std::shared_ptr<RuntimePoolLink> link) {
  std::lock_guard lock(pool_mu_);
  pool_ = std::move(link);
}

awaitable<void> AppServerSession::end_process_tree() {
  auto self = shared_from_this();
  // The same lock as in stop(), so the two never kill or reap the child at the same time.
  auto guard = co_await child_lock_.lock();
  if (!child_->try_wait()) {
    (void)co_await child_->kill_tree_async();
  }
  // The child is gone; descendants still in its process group go with it.
  // The group id stays reserved while any member lives, so it names no other
  // process.
  const int pgid = child_->pid();
  // The bounds matter because kill() reads -1 as every process it may signal and 0 as the caller's
  // own group; the second test spares the daemon if the child shares its group. The result is
  // ignored, since an empty group is the usual case.
  if (pgid > 1 && pgid != ::getpgrp()) ::kill(-pgid, SIGKILL);
}

}  // namespace velto::appserver
