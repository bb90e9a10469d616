#include "gemini/turn.hpp"

#include "common/growing_text.hpp"
#include "common/memory_return.hpp"
#include "common/text.hpp"
#include "engine/output_after_exit.hpp"
#include "engine/output_limits.hpp"
#include "gemini/command.hpp"
#include "gemini/json_text.hpp"
#include "gemini/line_reader.hpp"
#include "gemini/session_files.hpp"
#include "gemini/stream_events.hpp"
#include "platform/child_groups.hpp"
#include "json/source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace velto::gemini {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using engine::GeminiTurnEntry;
using engine::ReasoningDelta;
using engine::SessionStarted;
using engine::TextDelta;
using engine::ToolCompleted;
using engine::ToolStarted;
using engine::TurnCompleted;
using engine::TurnError;
using engine::TurnStarted;

// The event types named when a turn ends without output: the first ones seen.
constexpr size_t kObservedTypesKept = 64;
constexpr auto kSessionFilePollInterval = std::chrono::milliseconds(900);
// What a continued turn reads at most of what was added to one chat file.
constexpr uint64_t kAddedChatReadLimit = 64ull << 20;
// After the child has ended, how long the turn waits for its standard error to close.
constexpr auto kStderrAfterExitLimit = std::chrono::seconds(5);
// How long a start waits at most for the first moments of another child of its folder.
constexpr auto kFolderStartWaitLimit = std::chrono::seconds(30);
constexpr auto kFolderStartPollInterval = std::chrono::milliseconds(20);

// Starts of `gemini` in one folder, one at a time through their first moments.
// At its start the command line's session clean-up removes every chat of the
// folder that holds nothing it would resume, with every file of the same
// session. A child's own chat looks that way for a moment: a new session's
// file holds only a header and the context block until the prompt is
// recorded, and a session continued in a later minute gets a further file
// with just these before the child goes on in the session's own file. So no
// other child of the folder starts until the child before it has recorded its
// prompt (a new session) or reported the session it continued (its further
// file is removed then), or has ended.
class FolderStarts {
 public:
  // Takes the last place among the starts of `folder`, at once (so the starts
  // go in the order of the turns).
  uint64_t enter(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_[folder].push_back(++last_);
    return last_;
  }
  // Waits until the place is the first of its folder (or the wait limit
  // passed, or `stopped` holds: the start then fails on its own).
  awaitable<void> wait_first(const std::string& folder, uint64_t place, const std::function<bool()>& stopped) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto deadline = Clock::now() + kFolderStartWaitLimit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        auto it = folders_.find(folder);
        if (it == folders_.end() || it->second.empty() || it->second.front() == place ||
            Clock::now() >= deadline || stopped())
          co_return;
      }
      timer.expires_after(kFolderStartPollInterval);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  void leave(const std::string& folder, uint64_t place) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    std::erase(it->second, place);
    if (it->second.empty()) folders_.erase(it);
  }

 private:
  std::mutex mutex_;
  uint64_t last_ = 0;
  std::map<std::string, std::deque<uint64_t>> folders_;
};

FolderStarts& folder_starts() {
  static FolderStarts* starts = new FolderStarts();
  return *starts;
}

// One child's place among its folder's starts, from the turn's beginning
// until it is given up (at the latest when the turn ends).
class FolderStartWindow {
 public:
  explicit FolderStartWindow(std::string folder)
      : folder_(std::move(folder)), place_(folder_starts().enter(*folder_)) {}
  FolderStartWindow(const FolderStartWindow&) = delete;
  FolderStartWindow& operator=(const FolderStartWindow&) = delete;
  ~FolderStartWindow() { close(); }
  awaitable<void> wait_first(std::function<bool()> stopped) {
    if (folder_) co_await folder_starts().wait_first(*folder_, place_, stopped);
  }
  void close() {
    if (folder_) folder_starts().leave(*std::exchange(folder_, std::nullopt), place_);
  }
  bool is_open() const { return folder_.has_value(); }

 private:
  std::optional<std::string> folder_;
  uint64_t place_ = 0;
};

// Non-JSON output and standard error are kept for the failure text, up to the cap.
void gt_append_limited(std::string& out, std::string_view piece) {
  (void)append_capped(out, piece, engine::kTurnDiagnosticsCap);
}

struct StderrCollector {
  std::unique_ptr<GeminiLineReader> reader;
  std::string text;
  bool done = false;
  std::optional<asio::steady_timer> done_signal;
};

awaitable<void> gemini_stderr_task(std::shared_ptr<StderrCollector> c) {
  for (;;) {
    auto item = co_await c->reader->next();
    if (item.kind == GeminiLineReader::Item::Kind::End) break;
    if (item.kind == GeminiLineReader::Item::Kind::TooLong) {
      gt_append_limited(c->text, "[a line of " + std::to_string(item.dropped) + " bytes was left out]\n");
      continue;
    }
    // The command line colours its messages even when nobody reads them on a terminal.
    gt_append_limited(c->text, strip_ansi_escapes(item.text));
    gt_append_limited(c->text, "\n");
  }
  c->done = true;
  c->done_signal->cancel();
}

awaitable<std::string> gt_await_stderr(std::shared_ptr<StderrCollector> c) {
  if (!c->done) {
    c->done_signal->expires_after(kStderrAfterExitLimit);
    boost::system::error_code ec;
    co_await c->done_signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!c->done) c->reader->close();
  co_return c->text;
}

struct PromptWrite {
  std::optional<std::string> error;
};

// Writes a long prompt to the child's standard input and closes it. It runs
// beside the reading of the output, so a child that writes before it reads
// cannot stall the turn; a failed write ends the child's process group.
awaitable<void> gemini_write_prompt(asio::posix::stream_descriptor in, std::string prompt,
                                    std::shared_ptr<PromptWrite> state, int pid) {
  boost::system::error_code ec;
  co_await asio::async_write(in, asio::buffer(prompt), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    state->error = "Failed to write Gemini prompt to stdin: " + ec.message();
  } else {
    in.close(ec);
    if (ec) state->error = "Failed to flush Gemini prompt stdin: " + ec.message();
  }
  if (state->error) (void)platform::end_process_group(pid);
}

asio::posix::stream_descriptor gt_take_pipe(const asio::any_io_executor& ex, asio::posix::stream_descriptor* pipe) {
  asio::posix::stream_descriptor out(ex);
  if (pipe && pipe->is_open()) out.assign(pipe->release());
  return out;
}

// How often a new session's chat is read until it holds the prompt: at first
// often (the command line records it a moment after its first line), then
// less and less.
constexpr auto kRecordedPollFirst = std::chrono::milliseconds(20);
constexpr auto kRecordedPollLongest = std::chrono::milliseconds(500);

// A new session's child: its window closes once its chat holds the prompt
// (or the turn has closed it).
awaitable<void> gt_close_once_recorded(std::shared_ptr<GeminiSession> session, std::string session_id,
                                       std::shared_ptr<FolderStartWindow> window) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto wait = kRecordedPollFirst;
  std::optional<std::string> home = session->config ? session->config->home_dir : std::nullopt;
  while (window->is_open()) {
    auto deadline = Clock::now() + gemini_scan_limit();
    auto job = [workspace = session->workspace_path, id = session_id, home, deadline]() {
      auto recorded = gemini_session_recorded(workspace, id, home, deadline);
      return recorded && *recorded;
    };
    if (co_await run_blocking(std::move(job))) {
      window->close();
      co_return;
    }
    timer.expires_after(wait);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    wait = std::min<std::chrono::milliseconds>(wait * 2, kRecordedPollLongest);
  }
}

// The first lines of a turn, before anything of the model: its init line and
// the echo of the prompt.
bool gt_is_prompt_echo(const Json& v) {
  const std::string_view type = gj_string_or_empty(gj_member(v, "type"));
  return type == "init" || (type == "message" && gj_string_or_empty(gj_member(v, "role")) == "user");
}

// An id that may go after "--resume": not blank, no option, no path.
bool gt_safe_session_id(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id.find("..") == std::string_view::npos;
}

std::string gt_exit_status_text(const platform::ExitStatus& status) {
  if (!status.code) return status.to_string();
  int code = *status.code;
  if (static_cast<uint32_t>(code) & 0x80000000u) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

struct GeminiTurnState {
  std::string reply;
  std::string diagnostics;
  std::set<std::string> observed_types;
  std::optional<std::string> captured_session_id;
  bool completion_seen = false, error_event_seen = false, tool_event_seen = false, reasoning_seen = false;
  // A result line that reported a failure (its error is the turn's end).
  bool failed_result_seen = false;
  std::string result_error;
  std::optional<std::string> last_reasoning;
  std::set<std::string> recorded_reasoning;
  size_t recorded_reasoning_bytes = 0;
  // The continued session's chat files as the child started: the turn reads
  // only what is added to them.
  std::shared_ptr<GeminiChatFollow> follow;
  GeminiToolCallStates tool_states;
  // The name each tool id was started with: the command line names a tool
  // only where the call starts, not where its result comes back.
  std::map<std::string, std::string> tool_names;
  Clock::time_point last_poll{};
};

// Remembers a reasoning text, so it is not sent twice; past the answer's cap
// nothing more is remembered.
void gt_record_reasoning(GeminiTurnState& st, const std::string& text) {
  if (st.recorded_reasoning_bytes + text.size() > engine::kTurnAnswerCap) return;
  if (st.recorded_reasoning.insert(text).second) st.recorded_reasoning_bytes += text.size();
}

// Emits a reasoning text unless it is blank, the last one, or already recorded.
void gt_offer_reasoning(GeminiSession& s, const std::string& turn_id, GeminiTurnState& st, std::string_view text) {
  auto t = trim_white_space(text);
  if (t.empty()) return;
  std::string trimmed(t);
  if (st.last_reasoning == trimmed || st.recorded_reasoning.count(trimmed)) return;
  st.last_reasoning = trimmed;
  gt_record_reasoning(st, trimmed);
  st.reasoning_seen = true;
  emit_gemini_event(s, turn_id, ReasoningDelta{s.workspace_id, trimmed});
}

// The reasoning that the command line wrote only into its chat file.
awaitable<void> gt_reasoning_from_chat(GeminiSession& s, const std::string& turn_id, GeminiTurnState& st) {
  std::optional<std::string> id = st.captured_session_id;
  if (!id) id = co_await get_gemini_session_id(s);
  if (!id) co_return;
  if (st.follow && st.follow->found()) {
    // A continued session: only what the child added to its chat.
    auto job = [follow = st.follow]() { return follow->added_messages(); };
    auto added = co_await run_blocking(std::move(job));
    for (const auto& text : collect_gemini_turn_reasoning(added.messages, 0)) gt_offer_reasoning(s, turn_id, st, text);
    co_return;
  }
  std::optional<std::string> home = s.config ? s.config->home_dir : std::nullopt;
  auto deadline = Clock::now() + gemini_scan_limit();
  auto job = [workspace = s.workspace_path, id = *id, home, deadline]() {
    return load_gemini_session_messages(workspace, id, home, deadline);
  };
  auto loaded = co_await run_blocking(std::move(job));
  if (!loaded) co_return;
  for (const auto& text : collect_gemini_turn_reasoning(loaded->messages, 0)) gt_offer_reasoning(s, turn_id, st, text);
}

// A continued session before its child starts: its chat files and where they
// end, from what the session's last turn left known where the files did not
// change since.
awaitable<void> gt_follow_session(GeminiSession& s, std::string session_id, GeminiTurnState& st) {
  std::optional<std::string> home = s.config ? s.config->home_dir : std::nullopt;
  auto deadline = Clock::now() + gemini_scan_limit();
  auto job = [workspace = s.workspace_path, id = std::move(session_id), home, deadline]() {
    return GeminiChatFollow::begin(workspace, id, home, kAddedChatReadLimit, deadline);
  };
  auto begun = co_await run_blocking(std::move(job));
  if (begun) st.follow = std::move(*begun);
}

std::string gt_folder_key(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(folder, ec);
  return (ec ? folder : canonical).lexically_normal().string();
}

// A continued session: the further chat file the command line began for it
// before going on in the session's own file is removed, so that its next
// start does not take it for a broken chat and remove the whole session with
// it. The turn's own reading of its chat tells which file that is.
awaitable<void> gt_drop_stray_chats(GeminiSession& s, std::string session_id, const GeminiTurnState& st) {
  std::optional<std::string> home = s.config ? s.config->home_dir : std::nullopt;
  auto deadline = Clock::now() + gemini_scan_limit();
  auto job = [workspace = s.workspace_path, id = std::string(trim_white_space(session_id)), home, deadline,
              follow = st.follow]() {
    return follow ? follow->remove_strays(deadline) : remove_stray_gemini_chat_files(workspace, id, home, deadline);
  };
  auto removed = co_await run_blocking(std::move(job));
  if (!removed)
    std::fprintf(stderr, "Gemini chat clean-up after a continued turn failed: %s\n", removed.error().c_str());
}

awaitable<std::shared_ptr<platform::Child>> gt_unregister(GeminiSession& s, const std::string& turn_id, bool* stopped) {
  auto g = co_await s.processes_lock.lock();
  auto it = s.active_turns.find(turn_id);
  if (it == s.active_turns.end()) {
    if (stopped) *stopped = false;
    co_return nullptr;
  }
  if (stopped) *stopped = it->second.stop_requested;
  auto child = std::move(it->second.child);
  s.active_turns.erase(it);
  co_return child;
}

// The turn has its result line: from now on its child only winds down, and
// nothing that stops turns reaches it.
awaitable<void> gt_mark_finished(GeminiSession& s, const std::string& turn_id) {
  auto g = co_await s.processes_lock.lock();
  if (auto it = s.active_turns.find(turn_id); it != s.active_turns.end()) it->second.finished = true;
}

// Removes the turn's folder of image copies when the turn ends.
struct ImageFolderGuard {
  explicit ImageFolderGuard(std::optional<fs::path> f) : folder(std::move(f)) {}
  std::optional<fs::path> folder;
  ImageFolderGuard(const ImageFolderGuard&) = delete;
  ImageFolderGuard& operator=(const ImageFolderGuard&) = delete;
  ~ImageFolderGuard() {
    if (folder) remove_gemini_turn_images(*folder);
  }
};

// {"type": "image_skipped", "index", "image", "reason"}, as "gemini/raw" (the
// notification adds the turn's "threadId" and "turnId").
EngineEvent gt_skipped_image_event(const std::string& workspace_id, const GeminiSkippedImage& skipped) {
  Json params{{"type", "image_skipped"}, {"index", skipped.index}, {"image", skipped.image}, {"reason", skipped.reason}};
  return engine::RawEngineEvent{workspace_id, std::move(params), EngineType::Gemini};
}

// A child the turn gives up on before reading it is ended with its group.
awaitable<void> gt_end_child(std::shared_ptr<platform::Child> child) {
  if (!child) co_return;
  (void)co_await child->kill_tree_async();
  (void)co_await child->wait();
}

}  // namespace

// ---------------------------------------------------------------- session

awaitable<std::optional<std::string>> get_gemini_session_id(GeminiSession& session) {
  auto g = co_await session.session_id_lock.read();
  co_return session.gemini_session_id;
}

awaitable<void> set_gemini_session_id(GeminiSession& session, std::string id) {
  auto g = co_await session.session_id_lock.write();
  session.gemini_session_id = std::move(id);
}

void emit_gemini_event(GeminiSession& session, const std::string& turn_id, EngineEvent event) {
  engine::note_session_started(*session.turn_line, turn_id, event);
  session.events->send(turn_id, std::move(event));
}

void emit_gemini_turn_error(GeminiSession& session, const std::string& turn_id, std::string message) {
  emit_gemini_event(session, turn_id, TurnError{session.workspace_id, std::move(message), std::nullopt});
}

awaitable<Status> interrupt_gemini_session(std::shared_ptr<GeminiSession> session) {
  std::vector<std::shared_ptr<platform::Child>> children;
  {
    auto g = co_await session->processes_lock.lock();
    for (auto& [turn, entry] : session->active_turns) {
      if (entry.finished) continue;
      entry.stop_requested = true;
      if (entry.child) children.push_back(entry.child);
    }
  }
  std::optional<std::string> first_failure;
  for (auto& child : children) {
    auto killed = co_await child->kill_tree_async();
    if (!killed && !first_failure) first_failure = std::string(kGeminiKillFailedPrefix) + killed.error();
  }
  if (first_failure) co_return err(std::move(*first_failure));
  co_return Status{};
}

awaitable<Status> interrupt_gemini_turn(std::shared_ptr<GeminiSession> session, std::string turn_id) {
  std::shared_ptr<platform::Child> child;
  {
    auto g = co_await session->processes_lock.lock();
    auto it = session->active_turns.find(turn_id);
    if (it == session->active_turns.end() || it->second.finished) co_return Status{};
    it->second.stop_requested = true;
    child = it->second.child;
  }
  if (!child) co_return Status{};
  auto killed = co_await child->kill_tree_async();
  if (!killed) co_return err(std::string(kGeminiKillFailedPrefix) + killed.error());
  co_return Status{};
}

// ---------------------------------------------------------------- the turn

namespace {

awaitable<Result<std::string>> gt_run_turn(std::shared_ptr<GeminiSession> session_ptr, SendMessageParams params,
                                           std::string turn_id, GeminiAnswerHook on_answer,
                                           GeminiSkippedImagesHook on_skipped) {
  GeminiSession& s = *session_ptr;
  auto ex = co_await asio::this_coro::executor;
  // The turn's place among the starts in its folder is taken first of all.
  auto window = std::make_shared<FolderStartWindow>(gt_folder_key(s.workspace_path));
  const auto started = Clock::now();
  auto fail = [&](std::string message) -> Result<std::string> {
    emit_gemini_turn_error(s, turn_id, message);
    return err(std::move(message));
  };

  // The turn is registered from its start, so an interrupt that comes while
  // the command line is still being built stops it too.
  {
    auto g = co_await s.processes_lock.lock();
    s.active_turns[turn_id] = GeminiTurnEntry{};
  }

  if (params.continue_session && params.session_id) {
    auto id = trim_white_space(*params.session_id);
    if (!id.empty() && !gt_safe_session_id(id)) {
      (void)co_await gt_unregister(s, turn_id, nullptr);
      co_return fail(std::string(kGeminiInvalidSessionId));
    }
  }

  GeminiSessionConfig config;
  config.workspace_path = s.workspace_path;
  if (s.config) {
    config.bin_path = s.config->executable_path;
    config.gemini_home = s.config->home_dir;
    config.custom_args = s.config->extra_args;
  }
  auto build = [config, params]() -> Result<GeminiCommand> {
    try {
      return build_gemini_command(config, params);
    } catch (const std::exception& e) {
      return err(std::string("Failed to build gemini command: ") + e.what());
    }
  };
  auto built = co_await run_blocking(std::move(build));
  if (!built) {
    (void)co_await gt_unregister(s, turn_id, nullptr);
    co_return fail(built.error());
  }
  GeminiCommand command = std::move(*built);
  // The turn's image copies go when it ends, however it ends.
  ImageFolderGuard images_guard(command.image_folder);
  // Listed in the engine process ledger while it runs.
  command.command.record_kind = "gemini-turn";
  // What its tools leave running ends with the workspace.
  command.command.record_owner = s.workspace_id;

  std::optional<std::string> resumed;
  if (params.continue_session && params.session_id) {
    std::string id(trim_white_space(*params.session_id));
    if (!id.empty()) resumed = std::move(id);
  }
  GeminiTurnState st;
  if (resumed) co_await gt_follow_session(s, *resumed, st);
  // An interrupt while the turn waits for its start ends the wait.
  std::function<bool()> stop_asked = [&s, &turn_id] {
    auto it = s.active_turns.find(turn_id);
    return it == s.active_turns.end() || it->second.stop_requested;
  };
  co_await window->wait_first(std::move(stop_asked));

  std::shared_ptr<platform::Child> child;
  std::optional<std::string> start_failure;
  {
    auto g = co_await s.processes_lock.lock();
    auto& entry = s.active_turns[turn_id];
    if (entry.stop_requested) {
      start_failure = std::string(kGeminiSessionStopped);
    } else {
      auto spawned = platform::Child::spawn(ex, command.command);
      if (!spawned && platform::daemon_leaving())
        start_failure = std::string(kGeminiSessionStopped);
      else if (!spawned)
        start_failure = std::string(kGeminiSpawnFailedPrefix) + spawned.error();
      else
        entry.child = child = std::make_shared<platform::Child>(std::move(spawned).value());
    }
    if (start_failure) s.active_turns.erase(turn_id);
  }
  if (start_failure) co_return fail(std::move(*start_failure));

  auto prompt_state = std::make_shared<PromptWrite>();
  if (command.stdin_prompt) {
    auto in = gt_take_pipe(ex, child->stdin_pipe());
    if (!in.is_open()) {
      auto registered = co_await gt_unregister(s, turn_id, nullptr);
      co_await gt_end_child(std::move(registered));
      co_return fail("Failed to capture stdin for Gemini long prompt");
    }
    asio::co_spawn(ex, gemini_write_prompt(std::move(in), std::move(*command.stdin_prompt), prompt_state, child->pid()),
                   asio::detached);
  }
  auto out_fd = gt_take_pipe(ex, child->stdout_pipe());
  auto err_fd = gt_take_pipe(ex, child->stderr_pipe());
  if (!out_fd.is_open() || !err_fd.is_open()) {
    auto registered = co_await gt_unregister(s, turn_id, nullptr);
    co_await gt_end_child(std::move(registered));
    co_return fail(out_fd.is_open() ? "Failed to capture stderr" : "Failed to capture stdout");
  }

  emit_gemini_event(s, turn_id, SessionStarted{s.workspace_id, "pending", turn_id, EngineType::Gemini});
  emit_gemini_event(s, turn_id, TurnStarted{s.workspace_id, turn_id});
  // An attached image that does not reach the command line is told to the client.
  for (const auto& skipped : command.skipped_images)
    emit_gemini_event(s, turn_id, gt_skipped_image_event(s.workspace_id, skipped));
  if (on_skipped && !command.skipped_images.empty()) on_skipped(command.skipped_images);

  auto errs = std::make_shared<StderrCollector>();
  errs->reader = std::make_unique<GeminiLineReader>(std::move(err_fd), gemini_max_line_bytes());
  errs->done_signal.emplace(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, gemini_stderr_task(errs), asio::detached);

  st.last_poll = started - kSessionFilePollInterval;
  bool strays_dropped = false;
  GeminiLineReader out(std::move(out_fd), gemini_max_line_bytes());
  // A child that exited while a grandchild holds its output: what is left is
  // read for a short grace, then the output is closed.
  auto close_output = [&out, errs] {
    out.close();
    errs->reader->close();
  };
  engine::OutputAfterExit after_exit(ex, *child, std::move(close_output));
  for (;;) {
    auto item = co_await out.next();
    if (item.kind == GeminiLineReader::Item::Kind::End) break;
    if (item.kind == GeminiLineReader::Item::Kind::TooLong) {
      gt_append_limited(st.diagnostics, "[an output line of " + std::to_string(item.dropped) +
                                            " bytes was longer than the limit and was left out]\n");
      continue;
    }
    auto trimmed = trim_white_space(item.text);
    if (trimmed.empty()) continue;
    auto parsed = json::parse(trimmed);
    if (!parsed) {
      gt_append_limited(st.diagnostics, trimmed);
      gt_append_limited(st.diagnostics, "\n");
      continue;
    }
    const Json& v = *parsed;
    if (const Json* type = gj_member(v, "type");
        type && type->is_string() && st.observed_types.size() < kObservedTypesKept)
      st.observed_types.insert(type->get<std::string>());

    if (!st.captured_session_id) {
      if (auto id = extract_gemini_session_id(v, 0)) {
        st.captured_session_id = *id;
        co_await set_gemini_session_id(s, *id);
        emit_gemini_event(s, turn_id, SessionStarted{s.workspace_id, *id, turn_id, EngineType::Gemini});
        // A continued child reports its session once it goes on in the
        // session's own chat file: the further file it began is left behind
        // and goes now, before the next start in the folder.
        if (window->is_open() && resumed && trim_white_space(*id) == *resumed) {
          co_await gt_drop_stray_chats(s, *resumed, st);
          strays_dropped = true;
          window->close();
        } else if (window->is_open() && !resumed) {
          asio::co_spawn(ex, gt_close_once_recorded(session_ptr, *id, window), asio::detached);
        }
      }
    } else if (window->is_open() && !resumed && !gt_is_prompt_echo(v)) {
      // Model output: the command line recorded the prompt before it asked
      // the model (whether or not its chat is where the daemon looks).
      window->close();
    }

    auto tool_events = parse_gemini_tool_call_event(s.workspace_id, v, st.tool_states);
    if (!tool_events.empty()) st.tool_event_seen = true;
    for (auto& e : tool_events) emit_gemini_event(s, turn_id, std::move(e));

    auto event = parse_gemini_stream_event(s.workspace_id, v);
    if (!event || !std::holds_alternative<ReasoningDelta>(*event))
      if (auto thought = extract_gemini_thoughts(v, 0)) gt_offer_reasoning(s, turn_id, st, *thought);

    if (event) {
      if (auto* text = std::get_if<TextDelta>(&*event)) {
        // Past the cap the deltas still go out; the reply keeps no more of them.
        (void)append_capped(st.reply, text->text, engine::kTurnAnswerCap);
      } else if (auto* reasoning = std::get_if<ReasoningDelta>(&*event)) {
        st.reasoning_seen = true;
        auto t = trim_white_space(reasoning->text);
        if (!t.empty()) {
          st.last_reasoning = std::string(t);
          gt_record_reasoning(st, *st.last_reasoning);
        }
      } else if (auto* started = std::get_if<ToolStarted>(&*event)) {
        st.tool_event_seen = true;
        st.tool_names[started->tool_id] = started->tool_name;
      } else if (auto* finished = std::get_if<ToolCompleted>(&*event)) {
        st.tool_event_seen = true;
        if (!finished->tool_name)
          if (auto it = st.tool_names.find(finished->tool_id); it != st.tool_names.end())
            finished->tool_name = it->second;
      } else if (auto* done = std::get_if<TurnCompleted>(&*event)) {
        st.completion_seen = true;
        co_await gt_mark_finished(s, turn_id);
        // The command line has written the turn's answer, with its thoughts,
        // into its chat before its result line: they go out before the completion.
        if (!st.reasoning_seen) co_await gt_reasoning_from_chat(s, turn_id, st);
        if (trim_white_space(st.reply).empty() && done->result)
          if (auto t = extract_gemini_text_delta(*done->result, 0)) st.reply = *t;
        // The answer is whole: who waits for it need not wait for the child.
        if (on_answer && !trim_white_space(st.reply).empty()) std::exchange(on_answer, nullptr)(st.reply);
      } else if (auto* failed = std::get_if<TurnError>(&*event)) {
        st.error_event_seen = true;
        if (gj_string_or_empty(gj_member(v, "type")) == "result") {
          st.failed_result_seen = true;
          st.result_error = failed->message;
          co_await gt_mark_finished(s, turn_id);
        }
      }
      emit_gemini_event(s, turn_id, std::move(*event));
      // The turn ends at its result line: the child gets a short wind-down,
      // then its group is ended, so nothing waits on a child that stays.
      if (st.completion_seen || st.failed_result_seen) after_exit.wind_down();
    }

    if (!st.reasoning_seen && Clock::now() - st.last_poll >= kSessionFilePollInterval) {
      st.last_poll = Clock::now();
      co_await gt_reasoning_from_chat(s, turn_id, st);
    }
  }
  after_exit.stop();
  window->close();
  if (!st.reasoning_seen && !st.completion_seen) co_await gt_reasoning_from_chat(s, turn_id, st);

  // The child stays registered until it has ended, so an interrupt can still reach it.
  const platform::ExitStatus status = co_await child->wait();
  bool stopped = false;
  (void)co_await gt_unregister(s, turn_id, &stopped);
  // Whatever the child left running in its group goes with it.
  (void)platform::end_process_group(child->pid());
  // The further file goes once: when the child reported its session, else now.
  if (params.continue_session && params.session_id && !strays_dropped)
    co_await gt_drop_stray_chats(s, *params.session_id, st);
  // What the turn learnt of its chat serves the session's next turn.
  if (st.follow) {
    auto finish = [follow = st.follow] { follow->finish(); };
    co_await run_blocking(std::move(finish));
  }

  // A turn is finished at its result line: what its child does after it (an
  // exit status, a signal, the end of its wind-down or of the daemon, its
  // standard error) gives it no second end.
  const bool ended_at_result = st.completion_seen || st.failed_result_seen;
  std::string stderr_text = co_await gt_await_stderr(errs);
  if (!ended_at_result && !trim_white_space(stderr_text).empty()) gt_append_limited(st.diagnostics, stderr_text);
  const std::string diagnostics(trim_white_space(st.diagnostics));

  // A child that failed, or that a signal ended, fails the turn; when this
  // turn was interrupted, the interrupt says why.
  if (!status.success() && !ended_at_result) {
    // The daemon's stop ends the child too: the turn was stopped, whatever
    // the child printed on its way out.
    if (stopped || platform::daemon_leaving()) co_return fail(std::string(kGeminiSessionStopped));
    if (prompt_state->error) co_return fail(*prompt_state->error);
    if (!diagnostics.empty()) co_return fail(diagnostics);
    co_return fail("Gemini exited with status: " + gt_exit_status_text(status));
  }
  if (prompt_state->error && !ended_at_result) co_return fail(*prompt_state->error);
  // A result line that reports a failure ends the turn failed, whatever text
  // came before it (a provider that fails after a tool call): its error went
  // out as the turn's end, and a caller of the sync call gets the same.
  if (st.failed_result_seen) co_return err(std::move(st.result_error));
  if (trim_white_space(st.reply).empty()) {
    if (!diagnostics.empty()) co_return fail(diagnostics);
    if (st.error_event_seen) co_return err(std::string("Gemini returned an error event."));
    if (!st.tool_event_seen) {
      std::string types;
      for (const auto& t : st.observed_types) types += (types.empty() ? "" : ", ") + t;
      std::string head = st.completion_seen ? "Gemini completed but produced no assistant output."
                                            : "Gemini exited without a completion event or assistant output.";
      co_return fail(head + " Observed event types: " + (types.empty() ? std::string("none") : types) + ".");
    }
  }
  if (st.captured_session_id) co_await set_gemini_session_id(s, *st.captured_session_id);
  if (!st.completion_seen && !st.error_event_seen)
    emit_gemini_event(s, turn_id, TurnCompleted{s.workspace_id, Json{{"text", st.reply}}});
  co_return st.reply;
}

}  // namespace

awaitable<Result<std::string>> run_gemini_turn(std::shared_ptr<GeminiSession> session, SendMessageParams params,
                                               std::string turn_id, GeminiAnswerHook on_answer,
                                               GeminiSkippedImagesHook on_skipped) {
  auto outcome = co_await gt_run_turn(std::move(session), std::move(params), std::move(turn_id), std::move(on_answer),
                                      std::move(on_skipped));
  // What the turn's readings of its chat used goes back to the system now
  // that it has ended, whether or not the daemon is quiet.
  return_free_memory_soon();
  co_return outcome;
}

awaitable<void> run_gemini_turn_task(std::shared_ptr<GeminiSession> session, SendMessageParams params,
                                     std::string turn_id) {
  auto outcome = co_await run_gemini_turn(std::move(session), std::move(params), std::move(turn_id));
  if (!outcome) std::fprintf(stderr, "Gemini send_message failed: %s\n", outcome.error().c_str());
}

}  // namespace velto::gemini
