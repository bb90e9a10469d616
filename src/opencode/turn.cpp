#include "opencode/turn.hpp"

#include "claude/line_reader.hpp"
#include "common/growing_text.hpp"
#include "common/text.hpp"
#include "common/timeout.hpp"
#include "engine/output_after_exit.hpp"
#include "json/source.hpp"
#include "opencode/command.hpp"
#include "opencode/events.hpp"
#include "opencode/session_list_memory.hpp"
#include "platform/child_groups.hpp"
#include "platform/environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>

namespace velto::opencode {

namespace {

using Clock = std::chrono::steady_clock;
using claude::StreamLineReader;
using namespace velto::engine;

constexpr std::string_view kPreflightTarget = "api.openai.com:443";
constexpr auto kPreflightLimit = std::chrono::seconds(3);
constexpr auto kPiecePause = std::chrono::milliseconds(24);
// How long the output's end may precede the child's exit, and the standard
// error stream's end the child's exit, before the turn stops waiting.
constexpr auto kStderrAfterExit = std::chrono::seconds(5);

uint64_t oc_now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string oc_whole_seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); }

std::string oc_total_limit_text(std::chrono::milliseconds total) {
  return "OpenCode timed out after " + oc_whole_seconds(total) + "s with no terminal event.";
}

asio::posix::stream_descriptor oc_take_pipe(const asio::any_io_executor& ex, asio::posix::stream_descriptor* pipe) {
  asio::posix::stream_descriptor out(ex);
  if (pipe && pipe->is_open()) out.assign(pipe->release());
  return out;
}

// Keeps the turn in the session's set of running turns from its start to its
// end. Whatever way the turn ends (also when its caller stops awaiting it),
// its stop mark and tool outputs go, and a child still registered under its
// id is ended with its group.
class OcTurnGuard {
 public:
  OcTurnGuard(std::shared_ptr<OpenCodeSession> s, std::string turn_id) : s_(std::move(s)), turn_id_(std::move(turn_id)) {
    s_->running_turns.insert(turn_id_);
  }
  OcTurnGuard(const OcTurnGuard&) = delete;
  OcTurnGuard& operator=(const OcTurnGuard&) = delete;
  ~OcTurnGuard() {
    s_->running_turns.erase(turn_id_);
    s_->stopped_turns.erase(turn_id_);
    auto& outputs = s_->tool_outputs;
    outputs.erase(outputs.lower_bound({turn_id_, std::string()}), outputs.lower_bound({turn_id_ + '\0', std::string()}));
    if (s_->processes_lock.locked()) return;
    auto it = s_->active_processes.find(turn_id_);
    if (it == s_->active_processes.end()) return;
    auto child = std::move(it->second.child);
    s_->active_processes.erase(it);
    if (child && !child->exited()) (void)platform::end_process_group(child->pid());
  }
  // Whether an interrupt stopped this turn.
  bool stopped() const { return s_->stopped_turns.count(turn_id_) > 0; }

 private:
  std::shared_ptr<OpenCodeSession> s_;
  std::string turn_id_;
};

// What the diagnostics say of an output line that was too long to keep.
std::string oc_left_out_line_text(size_t bytes) {
  return "[an output line of " + std::to_string(bytes) + " bytes was longer than the limit and was left out]";
}

// A line kept for the failure text, within the diagnostics' cap.
void oc_keep_diagnostic_line(std::string& diagnostics, std::string_view line) {
  if (append_capped(diagnostics, line, kTurnDiagnosticsCap))
    (void)append_capped(diagnostics, "\n", kTurnDiagnosticsCap);
}

// The standard-error reader of a turn: every line renews the activity time
// and goes to its own text.
struct OcStderrTask {
  std::unique_ptr<StreamLineReader> reader;
  std::shared_ptr<Clock::time_point> last_activity;
  std::string text;
  bool done = false;
  std::optional<asio::steady_timer> done_signal;
};

awaitable<void> oc_read_stderr(std::shared_ptr<OcStderrTask> t) {
  for (;;) {
    auto item = co_await t->reader->next();
    if (item.kind == StreamLineReader::Kind::TooLong) item.text = oc_left_out_line_text(item.dropped);
    else if (item.kind != StreamLineReader::Kind::Line) break;
    *t->last_activity = Clock::now();
    // The command line colours its errors even when nobody reads them on a terminal.
    oc_keep_diagnostic_line(t->text, strip_ansi_escapes(item.text));
  }
  t->done = true;
  t->done_signal->cancel();
}

awaitable<void> oc_await_stderr(std::shared_ptr<OcStderrTask> t, Clock::duration limit) {
  if (!t->done) {
    t->done_signal->expires_after(limit);
    boost::system::error_code ec;
    co_await t->done_signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Descendants that keep the stream open do not hold the turn.
  if (!t->done) t->reader->close();
}

struct OcPromptWrite {
  std::optional<std::string> error;
};

awaitable<void> oc_write_prompt(asio::posix::stream_descriptor in, std::string prompt,
                                std::shared_ptr<OcPromptWrite> state) {
  boost::system::error_code ec;
  co_await asio::async_write(in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) state->error = "Failed to write OpenCode prompt to stdin: " + ec.message();
  in.close(ec);
}

awaitable<void> oc_pause(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct OcPreflight {
  explicit OcPreflight(const asio::any_io_executor& ex) : resolver(ex), socket(ex), done(ex) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer done;
  bool finished = false;
  boost::system::error_code ec;
};

awaitable<void> oc_preflight_attempt(std::shared_ptr<OcPreflight> p, std::string host, std::string port) {
  boost::system::error_code ec;
  auto endpoints = co_await p->resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !p->finished) co_await asio::async_connect(p->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  p->ec = ec;
  p->finished = true;
  p->socket.close(ec);
  p->done.cancel();
}

void oc_preflight_warning(const std::string& cause) {
  std::fprintf(stderr,
               "OpenCode connectivity preflight warning: Error: Unable to connect. Is the computer able to access the "
               "url? (%s)\n",
               cause.c_str());
}

}  // namespace

OpenCodeTurnLimits opencode_turn_limits() {
  using std::chrono::seconds;
  static const OpenCodeTurnLimits limits{platform::env_duration_ms("VELTO_OPENCODE_IDLE_LIMIT_MS", seconds(300)),
                                         platform::env_duration_ms("VELTO_OPENCODE_QUIET_LIMIT_MS", seconds(15)),
                                         platform::env_duration_ms("VELTO_OPENCODE_TOTAL_LIMIT_MS", seconds(1200)),
                                         platform::env_duration_ms("VELTO_OPENCODE_WAKE_MS", seconds(5))};
  return limits;
}

awaitable<void> opencode_connectivity_preflight() {
  if (has_proxy_env()) co_return;
  std::string target(kPreflightTarget);
  if (const char* v = std::getenv("VELTO_OPENCODE_PREFLIGHT"); v && *v) target = v;
  if (target == "off") co_return;
  auto colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  std::string port = colon == std::string::npos ? std::string("443") : target.substr(colon + 1);
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<OcPreflight>(ex);
  asio::co_spawn(ex, oc_preflight_attempt(p, std::move(host), std::move(port)), asio::detached);
  if (!p->finished) {
    p->done.expires_after(kPreflightLimit);
    boost::system::error_code ec;
    co_await p->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!p->finished) {
    // The attempt ends by itself once the lookup returns; nothing waits for it.
    p->finished = true;  // the attempt connects nowhere once its lookup returns
    p->resolver.cancel();
    boost::system::error_code ignored;
    p->socket.close(ignored);
    oc_preflight_warning("preflight timeout");
  } else if (p->ec) {
    oc_preflight_warning(p->ec.message());
  }
}

awaitable<std::optional<std::string>> get_opencode_session_id(OpenCodeSession& session) {
  auto g = co_await session.session_id_lock.read();
  co_return session.opencode_session_id;
}

Json opencode_skipped_images(const SendMessageParams& params) {
  Json out = Json::array();
  if (!params.images) return out;
  for (size_t i = 0; i < params.images->size(); ++i) {
    std::string entry(trim_white_space((*params.images)[i]));
    if (entry.empty()) continue;
    if (entry.starts_with("data:")) {
      auto comma = entry.find(',');
      entry = comma == std::string::npos ? std::string("data:") : entry.substr(0, comma + 1) + "…";
    }
    out.push_back(Json{{"index", i}, {"image", std::move(entry)}, {"reason", kOpenCodeImageLeftOut}});
  }
  return out;
}

void emit_opencode_event(OpenCodeSession& session, const std::string& turn_id, EngineEvent event) {
  engine::note_session_started(*session.turn_line, turn_id, event);
  (void)session.events->send(std::string(turn_id), std::move(event));
}

void emit_opencode_turn_error(OpenCodeSession& session, const std::string& turn_id, std::string message) {
  emit_opencode_event(session, turn_id, TurnError{session.workspace_id, std::move(message), std::nullopt});
}

awaitable<Status> kill_opencode_process_tree(const std::string& turn_id, platform::Child& child) {
  if (child.try_wait()) co_return Status{};
  auto tree = co_await child.kill_tree_async();
  if (tree) {
    (void)co_await child.wait();
    co_return Status{};
  }
  if (child.try_wait()) co_return Status{};
  // The tree could not be ended: the child alone.
  auto alone = child.kill();
  if (alone) {
    (void)co_await child.wait();
    co_return Status{};
  }
  if (child.try_wait()) co_return Status{};
  co_return err("Failed to terminate OpenCode process for turn " + turn_id + ": Failed to kill process: " +
                alone.error());
}

awaitable<Status> interrupt_opencode_session(std::shared_ptr<OpenCodeSession> session) {
  OpenCodeSession& s = *session;
  // Every running turn learns of its own stop before any child is touched.
  s.stopped_turns.insert(s.running_turns.begin(), s.running_turns.end());
  std::map<std::string, OpenCodeActiveProcess> taken;
  {
    // A turn past its completion only winds down: its child is left to it.
    auto g = co_await s.processes_lock.lock();
    for (auto it = s.active_processes.begin(); it != s.active_processes.end();) {
      if (!s.running_turns.count(it->first)) {
        ++it;
        continue;
      }
      taken.insert(s.active_processes.extract(it++));
    }
  }
  {
    auto g = co_await s.tool_outputs_lock.lock();
    s.tool_outputs.clear();
  }
  std::optional<std::string> first_failure;
  for (auto& [turn_id, entry] : taken) {
    if (!entry.child) continue;
    auto ended = co_await kill_opencode_process_tree(turn_id, *entry.child);
    if (!ended) {
      std::fprintf(stderr, "[opencode] interrupt failed to terminate child for turn=%s: %s\n", turn_id.c_str(),
                   ended.error().c_str());
      if (!first_failure) first_failure = ended.error();
    }
    entry.child.reset();
  }
  if (first_failure) co_return err(std::move(*first_failure));
  co_return Status{};
}

awaitable<Status> interrupt_opencode_turn(std::shared_ptr<OpenCodeSession> session, std::string turn_id) {
  OpenCodeSession& s = *session;
  // A turn past its completion (or unknown) is not stopped.
  if (!s.running_turns.count(turn_id)) co_return Status{};
  s.stopped_turns.insert(turn_id);
  std::unique_ptr<platform::Child> child;
  {
    auto g = co_await s.processes_lock.lock();
    auto it = s.active_processes.find(turn_id);
    if (it != s.active_processes.end()) {
      child = std::move(it->second.child);
      s.active_processes.erase(it);
    }
  }
  if (!child) co_return Status{};
  co_return co_await kill_opencode_process_tree(turn_id, *child);
}

awaitable<Result<std::string>> run_opencode_turn(std::shared_ptr<OpenCodeSession> session_ptr,
                                                 SendMessageParams params, std::string turn_id) {
  OpenCodeSession& s = *session_ptr;
  auto ex = co_await asio::this_coro::executor;
  OcTurnGuard guard(session_ptr, turn_id);
  const OpenCodeTurnLimits limits = opencode_turn_limits();
  const std::string& ws = s.workspace_id;

  std::optional<std::string> effective_model;
  if (params.model) {
    auto t = trim_white_space(*params.model);
    if (!t.empty()) effective_model = std::string(t);
  }

  // A continued session whose model changes starts a new OpenCode session.
  bool continue_session = params.continue_session;
  std::optional<std::string> resume_session_id = params.session_id;
  if (continue_session && resume_session_id && effective_model) {
    std::optional<std::string> stored;
    {
      auto g = co_await s.session_models_lock.lock();
      if (auto it = s.session_models.find(*resume_session_id); it != s.session_models.end()) stored = it->second;
    }
    if (stored && *stored != *effective_model) {
      std::fprintf(stderr, "OpenCode model switched for session %s (%s -> %s), forcing new session\n",
                   resume_session_id->c_str(), stored->c_str(), effective_model->c_str());
      continue_session = false;
      resume_session_id.reset();
    }
  }

  co_await opencode_connectivity_preflight();

  SendMessageParams command_params = params;
  command_params.continue_session = continue_session;
  command_params.session_id = resume_session_id;
  auto cmd = build_opencode_command(OpenCodeLaunch{s.workspace_path, s.config}, command_params);
  if (!cmd) co_return err(cmd.error());
  if (guard.stopped()) co_return err(std::string(kSessionStopped));
  // Listed in the engine process ledger while it runs, so a crashed daemon's
  // turn is ended at the next start.
  cmd->record_kind = "opencode-turn";
  // What its tools leave running ends with the workspace.
  cmd->record_owner = s.workspace_id;
  // The turn adds or changes a session of this folder: remembered session
  // lists of it are stale from now until the turn ends.
  SessionListChange sessions_change(s.workspace_path);
  auto spawned = platform::Child::spawn(ex, *cmd);
  if (!spawned && platform::daemon_leaving()) co_return err(std::string(kSessionStopped));
  if (!spawned) co_return err("Failed to spawn opencode: " + spawned.error());
  auto child = std::make_unique<platform::Child>(std::move(spawned).value());
  const int child_pid = child->pid();
  platform::Child& child_handle = *child;

  auto out_fd = oc_take_pipe(ex, child->stdout_pipe());
  if (!out_fd.is_open()) {
    (void)co_await kill_opencode_process_tree(turn_id, *child);
    co_return err(std::string("Failed to capture stdout"));
  }
  auto err_fd = oc_take_pipe(ex, child->stderr_pipe());
  if (!err_fd.is_open()) {
    (void)co_await kill_opencode_process_tree(turn_id, *child);
    co_return err(std::string("Failed to capture stderr"));
  }
  if (guard.stopped()) {
    (void)co_await kill_opencode_process_tree(turn_id, *child);
    co_return err(std::string(kSessionStopped));
  }
  // The prompt is written to standard input, beside the reading of the
  // output, and the pipe is closed.
  auto prompt_write = std::make_shared<OcPromptWrite>();
  if (cmd->input) {
    auto in = oc_take_pipe(ex, child->stdin_pipe());
    if (!in.is_open()) {
      (void)co_await kill_opencode_process_tree(turn_id, *child);
      co_return err(std::string("Failed to capture stdin for OpenCode long prompt"));
    }
    asio::co_spawn(ex, oc_write_prompt(std::move(in), std::move(*cmd->input), prompt_write), asio::detached);
  }

  {
    auto g = co_await s.processes_lock.lock();
    s.active_processes[turn_id] = OpenCodeActiveProcess{std::move(child), oc_now_unix_ms()};
  }
  emit_opencode_event(s, turn_id, SessionStarted{ws, "pending", turn_id, EngineType::OpenCode});
  emit_opencode_event(s, turn_id, TurnStarted{ws, turn_id});
  // An attached image does not reach the command line: the client is told.
  for (auto& skipped : opencode_skipped_images(params)) {
    skipped["type"] = "image_skipped";
    emit_opencode_event(s, turn_id, RawEngineEvent{ws, std::move(skipped), EngineType::OpenCode});
  }

  auto last_activity = std::make_shared<Clock::time_point>(Clock::now());
  auto stderr_task = std::make_shared<OcStderrTask>();
  stderr_task->reader = std::make_unique<StreamLineReader>(std::move(err_fd));
  stderr_task->last_activity = last_activity;
  stderr_task->done_signal.emplace(ex);
  asio::co_spawn(ex, oc_read_stderr(stderr_task), asio::detached);

  StreamLineReader reader(std::move(out_fd));
  // A child that exited while a grandchild holds its output: what is left is
  // read for a short grace, then the output is closed.
  auto close_output = [&reader, stderr_task] {
    reader.close();
    stderr_task->reader->close();
  };
  engine::OutputAfterExit after_exit(ex, child_handle, std::move(close_output));
  std::string answer;
  std::string diagnostics;
  std::optional<std::string> learned_session_id;
  int32_t active_tool_calls = 0;
  bool saw_turn_completed = false;
  // The first error the command line reported in its output: the turn's end
  // for the client that watches it, so the turn fails with it.
  std::optional<std::string> reported_error;
  // A step that began and has not finished, or one that ran a tool (or ended
  // for tool calls) and waits for the next: the command line prints nothing
  // while a step runs a tool or the model is slow to answer (a retry after a
  // refusal, a slow provider), so the turn counts as busy and only the idle
  // and total limits end it there.
  OpenCodeSteps steps;
  uint64_t text_pieces_emitted = 0;
  uint64_t heartbeat_pulse = 0;
  bool timed_out = false;
  bool quiet_finish = false;
  const auto turn_start = Clock::now();

  for (;;) {
    if (Clock::now() - turn_start >= limits.total) {
      timed_out = true;
      diagnostics += oc_total_limit_text(limits.total) + "\n";
      break;
    }
    const bool may_finish_quietly = !saw_turn_completed && !answer.empty() && active_tool_calls < 1 && !steps.open();
    const auto idle_limit = may_finish_quietly ? limits.quiet : limits.idle;
    auto item = co_await reader.next(Clock::now() + limits.wake);
    if (item.kind == StreamLineReader::Kind::Eof) break;
    if (item.kind == StreamLineReader::Kind::Error) {
      if (!after_exit.cut()) diagnostics += "Failed reading OpenCode output: " + item.text + "\n";
      break;
    }
    if (item.kind == StreamLineReader::Kind::TooLong) {
      *last_activity = Clock::now();
      oc_keep_diagnostic_line(diagnostics, oc_left_out_line_text(item.dropped));
      continue;
    }
    if (item.kind == StreamLineReader::Kind::Timeout) {
      if (Clock::now() - *last_activity >= idle_limit) {
        if (may_finish_quietly) {
          quiet_finish = true;
          break;
        }
        timed_out = true;
        diagnostics += "OpenCode output idle timeout (" + oc_whole_seconds(idle_limit) +
                       "s). No stdout/stderr activity; activeToolCalls=" + std::to_string(active_tool_calls) +
                       ", sawTurnCompleted=" + (saw_turn_completed ? "true" : "false") +
                       ", responseChars=" + std::to_string(answer.size()) + ".\n";
        break;
      }
      if (answer.empty() && !saw_turn_completed) emit_opencode_event(s, turn_id, Heartbeat{ws, ++heartbeat_pulse});
      continue;
    }

    // One output line.
    *last_activity = Clock::now();
    if (trim_white_space(item.text).empty()) continue;
    auto parsed = velto::json::parse(item.text);
    if (!parsed) {
      oc_keep_diagnostic_line(diagnostics, item.text);
      continue;
    }
    const Json& value = *parsed;
    // The end of a step that ran a tool is never the turn's end, whatever
    // reason the provider gave: only its token counts are told.
    const bool tool_step_finished = steps.see(value);
    if (!learned_session_id)
      if (auto id = extract_opencode_session_id(value)) {
        learned_session_id = *id;
        emit_opencode_event(s, turn_id, SessionStarted{ws, *id, turn_id, EngineType::OpenCode});
      }
    std::optional<ToolOutputDelta> held;
    if (auto tool = parse_opencode_tool_event(value)) {
      auto g = co_await s.tool_outputs_lock.lock();
      std::string& stored = s.tool_outputs[{turn_id, tool->tool_id}];
      std::string merged = merge_stream_text(stored, tool->output);
      if (merged != stored) {
        // A newer snapshot that does not begin with what was held goes out whole.
        std::string delta = merged.compare(0, stored.size(), stored) == 0 ? merged.substr(stored.size()) : merged;
        stored = std::move(merged);
        if (!trim_white_space(delta).empty())
          held = ToolOutputDelta{ws, tool->tool_id, std::move(delta), tool->tool_name};
      }
    }
    auto parsed_event = tool_step_finished ? opencode_step_usage(ws, value) : parse_opencode_event_line(ws, value);
    if (auto& event = parsed_event) {
      if (std::holds_alternative<ToolStarted>(*event)) {
        ++active_tool_calls;
        emit_opencode_event(s, turn_id, std::move(*event));
      } else if (auto* done = std::get_if<ToolCompleted>(&*event)) {
        active_tool_calls = active_tool_calls > 0 ? active_tool_calls - 1 : 0;
        if (!done->tool_id.empty()) {
          auto g = co_await s.tool_outputs_lock.lock();
          s.tool_outputs.erase({turn_id, done->tool_id});
        }
        emit_opencode_event(s, turn_id, std::move(*event));
      } else if (std::holds_alternative<TurnCompleted>(*event)) {
        saw_turn_completed = true;
        // The turn is finished here: from now on no interrupt stops it.
        s.running_turns.erase(turn_id);
        emit_opencode_event(s, turn_id, std::move(*event));
        // The child gets a short wind-down, then its group is ended: nothing
        // waits on a child that stays after its completion.
        after_exit.wind_down();
      } else if (auto* delta = std::get_if<TextDelta>(&*event)) {
        std::vector<std::string> pieces;
        if (text_pieces_emitted == 0)
          pieces = split_opencode_text_chunks(delta->text);
        else
          pieces.push_back(std::move(delta->text));
        const std::string delta_ws = delta->workspace_id;
        for (size_t i = 0; i < pieces.size(); ++i) {
          // A long first text is paced out piece by piece: an interrupt or
          // the turn's total limit stops the pacing too.
          if (guard.stopped()) break;
          if (Clock::now() - turn_start >= limits.total) {
            timed_out = true;
            diagnostics += oc_total_limit_text(limits.total) + "\n";
            break;
          }
          // Past the cap the pieces still go out; the answer keeps no more.
          (void)append_capped(answer, pieces[i], kTurnAnswerCap);
          ++text_pieces_emitted;
          emit_opencode_event(s, turn_id, TextDelta{delta_ws, std::move(pieces[i])});
          if (i > 0) co_await oc_pause(kPiecePause);
        }
      } else {
        if (auto* failed = std::get_if<TurnError>(&*event); failed && !reported_error)
          reported_error = failed->message;
        emit_opencode_event(s, turn_id, std::move(*event));
      }
    }
    if (held) emit_opencode_event(s, turn_id, std::move(*held));
    if (timed_out || guard.stopped()) break;
  }

  after_exit.stop();
  // The child: gone when an interrupt took it; ended here after a limit or the
  // quiet finish; otherwise awaited.
  std::unique_ptr<platform::Child> own;
  {
    auto g = co_await s.processes_lock.lock();
    if (auto it = s.active_processes.find(turn_id); it != s.active_processes.end()) {
      own = std::move(it->second.child);
      s.active_processes.erase(it);
    }
  }
  std::optional<platform::ExitStatus> exit_status;
  if (own) {
    if (timed_out || quiet_finish || guard.stopped()) {
      auto ended = co_await kill_opencode_process_tree(turn_id, *own);
      if (!ended) diagnostics += ended.error() + "\n";
    } else {
      auto exit_wait = own->wait();
      auto waited = co_await with_timeout(std::move(exit_wait), limits.quiet);
      if (waited) {
        exit_status = *waited;
      } else {
        auto ended = co_await kill_opencode_process_tree(turn_id, *own);
        diagnostics += "OpenCode did not exit after its output ended.\n";
        if (!ended) diagnostics += ended.error() + "\n";
      }
    }
    // What the child left running in its group goes with it.
    (void)platform::end_process_group(child_pid);
  }
  co_await oc_await_stderr(stderr_task, kStderrAfterExit);
  if (!trim_white_space(stderr_task->text).empty())
    (void)append_capped(diagnostics, stderr_task->text, kTurnDiagnosticsCap);

  // The daemon's stop ends the child too: the turn was stopped, whatever the
  // child printed on its way out.
  const bool stopped = guard.stopped() || (platform::daemon_leaving() && !quiet_finish && !saw_turn_completed &&
                                           !(exit_status && exit_status->success()));
  const std::string trimmed_diagnostics(trim_white_space(diagnostics));
  auto fail = [&](std::string fallback) -> Result<std::string> {
    std::string m = stopped ? std::string(kSessionStopped)
                            : !trimmed_diagnostics.empty() ? trimmed_diagnostics : std::move(fallback);
    emit_opencode_turn_error(s, turn_id, m);
    return err(std::move(m));
  };
  // A turn is finished at its completion: what its child does after it (an
  // exit status, a signal, the end of its wind-down or of the daemon, its
  // standard error) gives it no second end.
  if (!saw_turn_completed) {
    if (timed_out) co_return fail(oc_total_limit_text(limits.total));
    if (!quiet_finish) {
      // A child without an exit status has failed, unless an interrupt ended it.
      if (!own) co_return fail("OpenCode process ended without an exit status");
      if (!exit_status) co_return fail("OpenCode did not exit after its output ended.");
      if (!exit_status->success()) co_return fail("OpenCode exited with status: " + exit_status->to_string());
    }
    // A prompt that did not reach the child whole: its answer is not the answer.
    if (prompt_write->error) co_return fail(*prompt_write->error);
    // An error line ended the turn for the client that watches it; a child
    // that then exits 0 (or goes quiet) does not make it a success with the
    // text before the error.
    if (reported_error) {
      std::string m = stopped ? std::string(kSessionStopped) : *reported_error;
      emit_opencode_turn_error(s, turn_id, m);
      co_return err(std::move(m));
    }
  }

  if (learned_session_id) {
    auto g = co_await s.session_id_lock.write();
    s.opencode_session_id = learned_session_id;
  }
  if (effective_model) {
    const std::optional<std::string>& key = learned_session_id ? learned_session_id : resume_session_id;
    if (key) {
      auto g = co_await s.session_models_lock.lock();
      s.session_models[*key] = *effective_model;
    }
  }
  if (!saw_turn_completed) emit_opencode_event(s, turn_id, TurnCompleted{ws, Json{{"text", answer}}});
  co_return answer;
}

awaitable<void> run_opencode_turn_task(std::shared_ptr<OpenCodeSession> session, SendMessageParams params,
                                       std::string turn_id) {
  auto result = co_await run_opencode_turn(session, std::move(params), turn_id);
  if (result) co_return;
  std::fprintf(stderr, "OpenCode send_message failed: %s\n", result.error().c_str());
  emit_opencode_turn_error(*session, turn_id, result.error());
}

}  // namespace velto::opencode
