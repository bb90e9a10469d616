/*
 * Runs the `claude` program on pseudo-terminals and keeps each one as a session that outlives the
 * connection that opened it. `open` starts the process and posts a reader and an exit watcher to
 * the runtime executor; the reader hands chunks to `record_output`, which numbers them, sends them
 * to the attached connection through the sink and keeps recent ones for a later `attach`. Client
 * calls name a session by id and lease token, and writing, resizing and closing also need the
 * caller to be the attached connection. Every ending goes through `finish`, which takes effect
 * once per session. Where the registry's lock and a session's state lock are both held, the
 * registry's is taken first.
 */
#include "claude_terminal/registry.hpp"

#include "appserver/cli.hpp"
#include "common/base64.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"
#include "platform/pty.hpp"
#include "storage/file_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

namespace velto::claude_terminal {

namespace fs = std::filesystem;

// The reading end of a session's output and the signal that the output has
// ended. Lives on the runtime executor; touched only there.
struct TerminalOutput {
  // The descriptor owns `fd` from here on and closes it. The timer serves as a signal: the exit
  // watcher waits on it, and the reader cancels it to wake the watcher early.
  TerminalOutput(asio::any_io_executor ex, int fd) : descriptor(ex, fd), end_timer(ex) {}
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer end_timer;
  bool ended = false;
};

// Guarded by the session's `state_mu`. `detached_at` is set only while `attached` is empty, and
// `finish` sets `exit_reason` and `finished_at` together, after which neither changes and no
// connection is attached again.
struct SessionState {
  ReplayBuffer replay;
  uint64_t seq = 0;
  std::optional<std::string> attached;
  std::optional<std::string> exit_reason;
  std::optional<uint32_t> exit_code;
  std::optional<Clock::time_point> detached_at;
  std::optional<Clock::time_point> finished_at;
};

// The ids and the token are fixed before the session enters the map and are read without a lock.
// Each resource has its own mutex, so a write that waits on the terminal does not hold up the
// recording of output.
struct Session {
  std::string workspace_id;
  std::string terminal_id;
  std::string session_id;
  std::string lease_token;

  std::mutex state_mu;
  SessionState state;
  std::mutex console_mu;
  std::shared_ptr<platform::PtyMaster> console;
  std::mutex writer_mu;
  std::shared_ptr<platform::PtyMaster> writer;
  // When the last write holding a Ctrl-Z was handed on (under `writer_mu`),
  // while the program may wait to be continued.
  std::optional<Clock::time_point> suspend_key_at;
  std::mutex killer_mu;
  std::shared_ptr<platform::PtyChild> killer;
  // Serialises `attach`, `write`, `resize` and `close` on one session. `finish` must not take it,
  // since `close` calls `finish` while holding it and the mutex is not recursive.
  std::mutex op_mu;
  // Changed once, from false to true, by `finish` under `state_mu`. It is atomic so that the live
  // counts and the early exits can read it without that lock.
  std::atomic<bool> closed{false};
  // Set once the reader runs; closed by the finish (on the runtime executor).
  std::mutex output_mu;
  std::shared_ptr<TerminalOutput> output;
};

struct Registry::Impl {
  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
};

// ---------------------------------------------------------------- helpers

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares before adding, so the sum never wraps: with a = max - 1 and b = 2, a exceeds max - 2
  // and the result is max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Drops the oldest chunks until the total fits. `bytes` is the size before base64, so the text
// held is about a third larger than the limit counts. With a limit of 10 and chunks of 4, 4 and 4,
// the third makes 12 and the first goes, leaving 8. A single chunk above the limit would drop
// itself too.
void ReplayBuffer::push(std::string data_b64, uint64_t seq, uint64_t bytes) {
  chunks_.push_back(ReplayChunk{std::move(data_b64), seq, bytes});
  bytes_ = saturating_add(bytes_, bytes);
  while (bytes_ > limit_ && !chunks_.empty()) {
    bytes_ -= std::min(bytes_, chunks_.front().bytes);
    chunks_.pop_front();
  }
  if (chunks_.empty()) bytes_ = 0;
}

// Strictly later than `after_seq`: numbering starts at 1, so 0 asks for everything kept. Chunks
// already dropped are simply absent, so the first one returned may be numbered higher than
// `after_seq` + 1.
std::vector<ReplayChunk> ReplayBuffer::after(uint64_t after_seq) const {
  std::vector<ReplayChunk> out;
  for (const auto& c : chunks_) {
    if (c.seq > after_seq) out.push_back(c);
  }
  return out;
}

namespace {

// U+0000..U+001F, U+007F..U+009F.
bool holds_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are the two bytes C2 80..C2 9F in UTF-8. The lead byte has to be checked,
    // because 80..9F also occur as later bytes of ordinary characters, such as C3 80 for "À".
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

std::string lease_hex_part() {
  std::string id = storage::fresh_uuid();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

bool has_launcher_extension(const fs::path& program) {
  const std::string ext = ascii_lower(program.extension().string());
  return ext == ".cmd" || ext == ".bat" || ext == ".ps1";
}

}  // namespace

// The length limit counts bytes, not characters, and applies after trimming. The value itself is
// not altered, and the error names `field` so the caller knows which id was refused.
Status validate_claude_terminal_id(std::string_view field, std::string_view value) {
  const auto trimmed = trim_white_space(value);
  if (trimmed.empty() || trimmed.size() > kMaxIdBytes || holds_control_character(trimmed))
    return err(std::string(kInvalidIdPrefix) + std::string(field));
  return {};
}

// Used by both `open` and `resize`: 0 becomes 2 and 5000 becomes 1000, so an odd size is adjusted,
// not refused.
uint16_t clamp_terminal_dimension(uint16_t value) { return std::clamp<uint16_t>(value, 2, 1000); }

// A missing or blank model yields no arguments, which leaves the choice to the program. Other text
// must equal a listed name after trimming, so no free text from the request reaches the command
// line here.
Result<std::vector<std::string>> claude_terminal_model_args(const std::optional<std::string>& model) {
  if (!model) return std::vector<std::string>{};
  const auto trimmed = trim_white_space(*model);
  if (trimmed.empty()) return std::vector<std::string>{};
  if (trimmed != "claude-opus-5" && trimmed != "claude-fable-5") return err(std::string(kUnsupportedModel));
  return std::vector<std::string>{"--model", std::string(trimmed)};
}

std::string new_claude_terminal_lease_token() { return lease_hex_part() + lease_hex_part(); }

// Looks for the plain 0x1A byte and for the escape sequences that terminals with extended key
// reporting send instead. A match only makes `write` continue the process group before the writes
// that follow.
bool holds_suspend_key(std::string_view bytes) {
  if (bytes.find('\x1a') != std::string_view::npos) return true;
  // "z" (122) with Ctrl (modifier 5), with or without an event type after a ":".
  for (std::string_view key : {"\x1b[122;5u", "\x1b[122;5:", "\x1b[27;5;122~"})
    if (bytes.find(key) != std::string_view::npos) return true;
  return false;
}

// ---------------------------------------------------------------- session tasks

namespace {

// Reads the session's output until it ends, numbering each chunk. Reads
// what is there at once, a few chunks in a row, and waits for readiness only
// when the terminal has nothing more; then other work on the runtime gets its
// turn. Each chunk is recorded before the next read: the terminal refills its
// buffer meanwhile, where a read straight after a read would wait for it.
awaitable<void> read_terminal_output(std::shared_ptr<Registry> registry, std::string session_id,
                                     std::shared_ptr<TerminalOutput> output,
                                     std::function<void(const std::string&, std::string_view)> record,
                                     std::function<bool(const std::string&)> backlogged) {
  constexpr int kReadsPerTurn = 16;
  std::array<char, kOutputReadBytes> buf;
  boost::system::error_code ec;
  // Without this, `read_some` would block the runtime thread once the terminal is empty. If it
  // fails, for instance on a descriptor already closed, the loop is skipped but the end is still
  // signalled below.
  output->descriptor.non_blocking(true, ec);
  asio::steady_timer pause(output->descriptor.get_executor());
  for (bool open = !ec; open;) {
    // While the attached connection has much output waiting, let it drain.
    while (backlogged(session_id) && output->descriptor.is_open()) {
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await output->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed by the finish
    for (int i = 0; i < kReadsPerTurn; ++i) {
      size_t n = output->descriptor.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::interrupted) continue;
      if (ec || n == 0) {
        open = false;  // EIO once the terminal has no writer left
        break;
      }
      record(session_id, std::string_view(buf.data(), n));
      // Asked again after every chunk, so a burst stops as soon as the connection falls behind
      // instead of running to 16 reads.
      if (backlogged(session_id)) break;
    }
  }
  // Set before the cancel, because a cancel only wakes a wait already begun; a watcher that
  // arrives later sees `ended` and does not wait at all.
  output->ended = true;
  output->end_timer.cancel();
  boost::system::error_code ignored;
  output->descriptor.close(ignored);
}

// Waits for the process to end, lets the last output in, and finishes the session.
awaitable<void> watch_terminal_exit(std::shared_ptr<Registry> registry, std::string session_id,
                                    std::shared_ptr<platform::PtyChild> child, std::shared_ptr<TerminalOutput> output) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<uint32_t> code;
  try {
    auto status = co_await child->wait(ex);
    // A status without a code leaves `code` empty, so the exit event reports none.
    if (status.code) code = static_cast<uint32_t>(*status.code);
  } catch (const std::exception&) {
    // A failed wait finishes the session without an exit code.
  }
  // The process can be gone while its last output still sits in the terminal, and finishing now
  // would close the reader on it. The wait is bounded because another process may keep the
  // terminal open.
  if (!output->ended) {
    output->end_timer.expires_after(registry->limits().exit_output_wait);
    boost::system::error_code ec;
    co_await output->end_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  auto finish_job = [registry, session_id, code] {
    (void)registry->finish(session_id, kReasonEof, code, false, std::nullopt, std::nullopt);
  };
  try {
    co_await run_blocking(std::move(finish_job));
  } catch (const std::exception&) {
  }
}

// Holds only a weak pointer while it sleeps, so the timer does not keep the registry alive; the
// loop ends at the first tick after the registry is gone.
awaitable<void> reap_terminals(std::weak_ptr<Registry> weak, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(period);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    auto registry = weak.lock();
    if (!registry) co_return;
    auto pass = [registry] { registry->reap(Clock::now()); };
    try {
      // An exception from one pass is swallowed so that later passes still run.
      co_await run_blocking(std::move(pass));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- registry

Registry::Registry(asio::any_io_executor ex, std::shared_ptr<EventSink> sink, RegistryLimits limits)
    : impl_(std::make_unique<Impl>()), ex_(std::move(ex)), sink_(std::move(sink)), limits_(limits) {}

// Defined here, where `Impl` is complete, as `unique_ptr` needs in order to delete it.
Registry::~Registry() = default;

// The registry must be owned by a `shared_ptr` before the reaper starts and before `open` uses
// `weak_from_this`.
std::shared_ptr<Registry> Registry::create(asio::any_io_executor ex, std::shared_ptr<EventSink> sink,
                                           RegistryLimits limits) {
  std::shared_ptr<Registry> r(new Registry(ex, std::move(sink), limits));
  std::weak_ptr<Registry> weak = r;
  asio::co_spawn(ex, reap_terminals(std::move(weak), limits.reaper_period), asio::detached);
  return r;
}

// Returns a shared owner, so a session stays valid for the caller even if `trim` or `reap` erases
// it meanwhile. The registry's lock is released on return, so callers can go on to take session
// locks.
std::shared_ptr<Session> Registry::lookup(const std::string& session_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(session_id);
  return it == impl_->sessions.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Session>> Registry::find(const std::string& session_id, const std::string& lease_token) const {
  auto s = lookup(session_id);
  if (!s) return err(std::string(kSessionNotFound));
  // Compared in constant time, so the duration does not tell how much of the token matched.
  if (!constant_time_equal(lease_token, s->lease_token)) return err(std::string(kCapabilityRejected));
  return s;
}

size_t Registry::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

// Finished sessions stay in the map for later replay but do not count towards the limit on live
// ones.
size_t Registry::live_count() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [id, s] : impl_->sessions) n += s->closed.load() ? 0 : 1;
  return n;
}

namespace {

// The caller holds `state_mu`, so the number, the exit and the replay belong to the same moment.
AttachResult attach_result_of(const Session& s, const SessionState& st, std::vector<ReplayChunk> replay) {
  AttachResult r;
  r.current_seq = st.seq;
  if (st.exit_reason) r.exit = ExitInfo{st.exit_code, *st.exit_reason};
  r.lease_token = s.lease_token;
  r.replay = std::move(replay);
  r.session_id = s.session_id;
  return r;
}

// Ends a process that was started but will not be registered, and reaps it.
void abandon_terminal_child(platform::PtyChild& child) {
  (void)child.kill_tree();
  child.wait_blocking();
}

}  // namespace

Result<AttachResult> Registry::open(const OpenRequest& request, const std::string& connection_id) {
  if (auto v = validate_claude_terminal_id("workspaceId", request.workspace_id); !v) return std::move(v).take_error();
  if (auto v = validate_claude_terminal_id("terminalId", request.terminal_id); !v) return std::move(v).take_error();
  // A cheap early refusal before a process is started; the count that decides is taken again under
  // the lock below.
  if (live_count() >= limits_.max_live_sessions) return err(std::string(kCapacityReached));

  std::error_code ec;
  if (request.workspace_path.empty() || !fs::is_directory(request.workspace_path, ec))
    return err(std::string(kWorkspaceUnavailable));

  auto program = appserver::resolve_cli_launch_command("claude", request.claude_bin);
  if (!program || !fs::is_regular_file(*program, ec)) return err(std::string(kCliNotFound));
  // Launcher scripts of other systems are refused; any file this system can
  // run directly (a binary, or a script with its own interpreter line) is fine.
  if (has_launcher_extension(*program) || !platform::is_executable_file(*program))
    return err(std::string(kNotDirectlyExecutable));

  auto model_args = claude_terminal_model_args(request.model);
  if (!model_args) return std::move(model_args).take_error();

  platform::Command cmd;
  cmd.program = program->string();
  cmd.args = std::move(*model_args);
  cmd.cwd = fs::path(request.workspace_path);
  cmd.set_env("TERM", "xterm-256color");
  cmd.record_kind = "claude-terminal";
  auto spawned = platform::PtyChild::spawn(cmd, clamp_terminal_dimension(request.rows),
                                           clamp_terminal_dimension(request.cols));
  if (!spawned) {
    // A message that begins with "pty: " means the terminal could not be opened; other failures
    // are reported as a failed start.
    if (spawned.error().rfind("pty: ", 0) == 0) return err(std::string(kOpenPtyFailed));
    return err(std::string(kSpawnFailed));
  }
  auto child = std::make_shared<platform::PtyChild>(std::move(*spawned));
  // The reader gets a descriptor of its own. Until `TerminalOutput` takes it over, each path that
  // gives up has to close it.
  const int reader_fd = child->duplicate_master();
  if (reader_fd < 0) {
    abandon_terminal_child(*child);
    return err(std::string(kReaderFailed));
  }
  if (!child->master()) {
    ::close(reader_fd);
    abandon_terminal_child(*child);
    return err(std::string(kWriterFailed));
  }

  auto s = std::make_shared<Session>();
  s->workspace_id = request.workspace_id;
  s->terminal_id = request.terminal_id;
  s->session_id = storage::fresh_uuid();
  s->lease_token = new_claude_terminal_lease_token();
  // Attached before the session is in the map, so its very first output already has a receiver.
  s->state.attached = connection_id;
  s->console = child->master();
  s->writer = child->master();
  s->killer = child;

  {
    std::unique_lock lock(impl_->mu);
    // Counted again because other opens may have passed the first check during the spawn. With a
    // limit of 4 and 3 live, two opens can both get this far; the second to take the lock counts 4
    // and gives its process up.
    size_t live = 0;
    for (const auto& [id, other] : impl_->sessions) live += other->closed.load() ? 0 : 1;
    if (live >= limits_.max_live_sessions) {
      // Released first, since waiting for the child to end would hold up every other user of the
      // registry.
      lock.unlock();
      ::close(reader_fd);
      abandon_terminal_child(*child);
      return err(std::string(kCapacityReached));
    }
    impl_->sessions.emplace(s->session_id, s);
  }

  // The reader and the exit watcher run on the runtime executor.
  std::weak_ptr<Registry> weak = weak_from_this();
  auto start = [weak, s, child, reader_fd, ex = ex_] {
    auto registry = weak.lock();
    if (!registry) {
      ::close(reader_fd);
      return;
    }
    auto output = std::make_shared<TerminalOutput>(ex, reader_fd);
    {
      // Published before `closed` is tested, while `finish` sets `closed` before it looks for
      // `output`. So whichever comes second sees the other and the descriptor gets closed; testing
      // first would leave a gap in which neither does.
      std::lock_guard lock(s->output_mu);
      s->output = output;
    }
    if (s->closed.load()) {
      // Finished before the reader started: nothing to read.
      boost::system::error_code ignored;
      output->descriptor.close(ignored);
    }
    std::function<void(const std::string&, std::string_view)> record =
        [weak](const std::string& id, std::string_view bytes) {
          if (auto r = weak.lock()) r->record_output(id, bytes);
        };
    std::function<bool(const std::string&)> backlogged = [weak](const std::string& id) {
      auto r = weak.lock();
      return r && r->output_backlogged(id);
    };
    asio::co_spawn(ex, read_terminal_output(registry, s->session_id, output, std::move(record), std::move(backlogged)),
                   asio::detached);
    // Started even when the session is already closed: the reader then ends at once, and the
    // watcher still waits for the child, which it keeps alive through its own pointer.
    asio::co_spawn(ex, watch_terminal_exit(registry, s->session_id, child, output), asio::detached);
  };
  asio::post(ex_, std::move(start));

  // Output may already have been recorded by now, hence the lock. The replay is left empty because
  // such chunks go to this connection through the sink.
  std::lock_guard lock(s->state_mu);
  return attach_result_of(*s, s->state, {});
}

void Registry::record_output(const std::string& session_id, std::string_view bytes) {
  auto s = lookup(session_id);
  if (!s || s->closed.load()) return;
  std::lock_guard lock(s->state_mu);
  // Tested again under the lock, where `finish` sets it. Once a session is finished, no chunk is
  // numbered or sent, so the sequence number in its exit state is final.
  if (s->closed.load()) return;
  auto& st = s->state;
  st.seq = saturating_add(st.seq, 1);
  // Chunks are smaller than the replay limit, so the whole chunk is kept.
  std::string text = base64_encode(bytes);
  // Sending and storing share one hold of the lock that `attach` also takes, so a chunk reaches a
  // new connection either by replay or by the sink, not both. Attaching after 7 when the number
  // stands at 9 returns 8 and 9, and 10 arrives as an event. The sink runs under this lock and
  // must not call back into the session.
  if (st.attached) {
    sink_->on_output(*st.attached, OutputEvent{s->workspace_id, s->terminal_id, s->session_id, text, st.seq});
  }
  st.replay.push(std::move(text), st.seq, bytes.size());
}

bool Registry::output_backlogged(const std::string& session_id) {
  auto s = lookup(session_id);
  if (!s || s->closed.load()) return false;
  // Asked under the state lock, as the output itself is handed over: no copy
  // of the connection id for every read.
  std::lock_guard lock(s->state_mu);
  // A detached session is never backlogged: its program keeps running, and its output goes only to
  // the replay buffer.
  return s->state.attached && sink_->backlogged(*s->state.attached);
}

Result<AttachResult> Registry::attach(const std::string& session_id, const std::string& lease_token,
                                      uint64_t after_seq, const std::string& connection_id) {
  auto found = find(session_id, lease_token);
  if (!found) return std::move(found).take_error();
  auto& s = *found;
  std::lock_guard op(s->op_mu);
  std::lock_guard lock(s->state_mu);
  auto& st = s->state;
  // A live session passes to the caller even when another connection holds it, and its detached
  // time stops counting. A finished one still returns its replay and exit but is not attached.
  if (!st.exit_reason) {
    st.attached = connection_id;
    st.detached_at.reset();
  }
  return attach_result_of(*s, st, st.replay.after(after_seq));
}

namespace {

// The answer holds only for the moment of the check. `op_mu`, held by the callers, keeps another
// `attach` out, but `finish` can still run, so they test the writer or console for null
// afterwards.
Status ensure_claude_terminal_attached(Session& s, const std::string& connection_id) {
  std::lock_guard lock(s.state_mu);
  if (s.state.exit_reason) return err(std::string(kSessionNotFound));
  if (!s.state.attached || *s.state.attached != connection_id) return err(std::string(kAttachedElsewhere));
  return {};
}

}  // namespace

Status Registry::write(const std::string& session_id, const std::string& lease_token, std::string_view data_b64,
                       const std::string& connection_id) {
  auto found = find(session_id, lease_token);
  if (!found) return std::move(found).take_error();
  auto& s = *found;
  std::lock_guard op(s->op_mu);
  if (auto a = ensure_claude_terminal_attached(*s, connection_id); !a) return a;
  // The encoded size is checked first so that oversized input is not decoded at all; the decoded
  // size has its own limit below.
  if (data_b64.size() > kMaxWriteBase64) return err(std::string(kInputTooLarge));
  auto bytes = base64_decode_canonical(data_b64);
  if (!bytes) return err(std::string(kInputNotBase64));
  if (bytes->size() > kMaxWriteBytes) return err(std::string(kInputTooLarge));
  std::lock_guard lock(s->writer_mu);
  if (!s->writer) return err(std::string(kSessionNotFound));
  if (s->suspend_key_at) {
    // `claude` answers Ctrl-Z by sending itself SIGTSTP, which the system
    // discards for its orphaned group, and then waits for a SIGCONT that no
    // shell will send: it is continued, so the keys reach a running program.
    // Only after a Ctrl-Z: `claude` draws its whole screen again on every
    // SIGCONT.
    {
      std::lock_guard killer(s->killer_mu);
      if (s->killer) s->killer->continue_group();
    }
    // Each write within the settle time continues the group, and so does the first write after it,
    // which then clears the mark. Later writes skip the signal until another Ctrl-Z.
    if (Clock::now() - *s->suspend_key_at >= kSuspendSettle) s->suspend_key_at.reset();
  }
  if (!s->writer->write_all(*bytes, limits_.write_limit)) return err(std::string(kWriteFailed));
  // Marked only after the write succeeded; a further Ctrl-Z starts the settle time anew.
  if (holds_suspend_key(*bytes)) s->suspend_key_at = Clock::now();
  // A terminal's input has nothing to flush: written bytes are with the terminal.
  return {};
}

Status Registry::resize(const std::string& session_id, const std::string& lease_token, uint16_t cols, uint16_t rows,
                        const std::string& connection_id) {
  auto found = find(session_id, lease_token);
  if (!found) return std::move(found).take_error();
  auto& s = *found;
  std::lock_guard op(s->op_mu);
  if (auto a = ensure_claude_terminal_attached(*s, connection_id); !a) return a;
  std::lock_guard lock(s->console_mu);
  if (!s->console) return err(std::string(kSessionNotFound));
  // The terminal takes rows first, while this method takes columns first.
  if (!s->console->resize(clamp_terminal_dimension(rows), clamp_terminal_dimension(cols)))
    return err(std::string(kResizeFailed));
  return {};
}

Status Registry::close(const std::string& session_id, const std::string& lease_token,
                       const std::string& connection_id) {
  auto found = find(session_id, lease_token);
  if (!found) return std::move(found).take_error();
  auto& s = *found;
  std::lock_guard op(s->op_mu);
  {
    std::lock_guard lock(s->state_mu);
    // Closing a session that has already ended succeeds, whichever connection asks.
    if (s->state.exit_reason) return {};
    if (!s->state.attached || *s->state.attached != connection_id) return err(std::string(kAttachedElsewhere));
  }
  // The connection is passed on because the state lock was released above; `finish` checks again
  // that it is still the attached one.
  return finish(session_id, kReasonClosed, std::nullopt, true, connection_id, std::nullopt);
}

// Under the state lock one caller claims the ending, and the rest return success without effect. A
// given `connection_id` must still be attached, and a given `expiry` is the time at which the
// session must have been detached long enough. The resources are then released one lock at a time,
// so no lock order arises among them.
Status Registry::finish(const std::string& session_id, std::string_view reason, std::optional<uint32_t> exit_code,
                        bool kill, const std::optional<std::string>& connection_id,
                        std::optional<Clock::time_point> expiry) {
  auto s = lookup(session_id);
  if (!s) return {};
  std::optional<std::string> target;
  {
    std::lock_guard lock(s->state_mu);
    auto& st = s->state;
    if (connection_id && (!st.attached || *st.attached != *connection_id)) return err(std::string(kAttachedElsewhere));
    if (expiry) {
      // `reap` chose the session under a lock it has since released, so a connection may have
      // attached in between; the session is then left running.
      const bool expired = !st.exit_reason && !st.attached && st.detached_at && *expiry >= *st.detached_at &&
                           *expiry - *st.detached_at >= limits_.detached_limit;
      if (!expired) return {};
    }
    if (st.exit_reason) return {};
    bool was_closed = false;
    if (!s->closed.compare_exchange_strong(was_closed, true)) return {};
    target = std::move(st.attached);
    // Moving from an optional leaves it engaged with a moved-from string, so it has to be reset to
    // count as detached.
    st.attached.reset();
    st.detached_at.reset();
    st.finished_at = Clock::now();
    st.exit_reason = std::string(reason);
    st.exit_code = exit_code;
  }
  bool kill_failed = false;
  {
    // The kill comes before the writer is released: a `write` may hold `writer_mu` up to its time
    // limit, and the process should not live on until then. A failed kill is remembered and
    // reported only after the rest is torn down.
    std::lock_guard lock(s->killer_mu);
    if (kill && s->killer && !s->killer->kill_tree()) kill_failed = true;
    s->killer.reset();
  }
  {
    std::lock_guard lock(s->writer_mu);
    s->writer.reset();
  }
  {
    std::lock_guard lock(s->console_mu);
    s->console.reset();
  }
  // The reader's own descriptor is closed on the runtime, where it lives; the
  // terminal is hung up once no descriptor of its master side is left.
  std::shared_ptr<TerminalOutput> output;
  {
    std::lock_guard lock(s->output_mu);
    output = s->output;
  }
  // Empty when the posted start has not run yet; it will then find `closed` set and close the
  // descriptor itself.
  if (output) {
    asio::post(ex_, [output] {
      boost::system::error_code ignored;
      output->descriptor.close(ignored);
    });
  }
  // Called without the state lock. `target` is the connection attached at the end, or empty when
  // there was none.
  sink_->on_exit(target, ExitEvent{s->workspace_id, s->terminal_id, s->session_id, std::string(reason), exit_code});
  trim();
  if (kill_failed) return err(std::string(kCloseFailed));
  return {};
}

void Registry::drop_workspace_terminals(const std::string& workspace_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, s] : impl_->sessions) {
      if (!s->closed.load() && s->workspace_id == workspace_id) ids.push_back(id);
    }
  }
  // The ids are collected first because `finish` takes the registry's lock itself and would
  // deadlock inside the loop above.
  for (const auto& id : ids) (void)finish(id, kReasonWorkspaceRemoved, std::nullopt, true, std::nullopt, std::nullopt);
}

// Ends nothing: it only starts the detached time, after which `reap` ends the session unless a
// connection attaches again.
void Registry::detach_connection(const std::string& connection_id) {
  std::lock_guard lock(impl_->mu);
  const auto now = Clock::now();
  for (const auto& [id, s] : impl_->sessions) {
    std::lock_guard state_lock(s->state_mu);
    if (s->state.attached && *s->state.attached == connection_id) {
      s->state.attached.reset();
      s->state.detached_at = now;
    }
  }
}

// Only finished sessions are erased, the oldest first, so the map can stay above its limit. With a
// limit of 100 and 103 sessions of which 2 are finished, both go and 101 remain.
void Registry::trim() {
  std::lock_guard lock(impl_->mu);
  auto& map = impl_->sessions;
  if (map.size() <= limits_.max_registry_sessions) return;
  std::vector<std::pair<Clock::time_point, std::string>> finished;
  for (const auto& [id, s] : map) {
    std::lock_guard state_lock(s->state_mu);
    if (s->state.finished_at) finished.emplace_back(*s->state.finished_at, id);
  }
  std::stable_sort(finished.begin(), finished.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t excess = map.size() - limits_.max_registry_sessions;
  for (size_t i = 0; i < finished.size() && i < excess; ++i) map.erase(finished[i].second);
}

void Registry::reap(Clock::time_point now) {
  std::vector<std::string> expire, remove;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [id, s] : impl_->sessions) {
      std::lock_guard state_lock(s->state_mu);
      const auto& st = s->state;
      if (st.finished_at) {
        // A session may finish after `now` was taken, so the order is tested before the difference
        // is used.
        if (now >= *st.finished_at && now - *st.finished_at >= limits_.finished_retention) remove.push_back(id);
      } else if (!st.exit_reason && !st.attached && st.detached_at && now >= *st.detached_at &&
                 now - *st.detached_at >= limits_.detached_limit) {
        expire.push_back(id);
      }
    }
  }
  // `now` goes along as the expiry, which makes `finish` repeat the detached test. Sessions ended
  // here stay in the map for their retention time, unless `trim` needs the room.
  for (const auto& id : expire) (void)finish(id, kReasonDetachedTimeout, std::nullopt, true, std::nullopt, now);
  std::lock_guard lock(impl_->mu);
  // Erasing by id is enough after the lock was released: a finished session never becomes live
  // again, and an id already gone is ignored.
  for (const auto& id : remove) impl_->sessions.erase(id);
}

}  // namespace velto::claude_terminal
