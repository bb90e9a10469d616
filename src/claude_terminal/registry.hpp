#pragma once
// Interactive Claude terminals: `claude` running in a pseudo terminal on the
// daemon's host, its screen output numbered, kept for replay (4 MiB per
// session) and sent to the one connection attached to it, its input written
// from that connection's keystrokes.
//
// Every operation below blocks briefly (locks, a process start or kill): call
// them from the blocking pool, never from the runtime thread. The output of
// each session is read through Asio on the runtime executor given at creation
// and its exit is awaited there too; a reaper on the same executor finishes
// sessions left detached too long and removes finished ones after a while.
//
// A session is live until it finishes ("eof" when its process ended, "closed",
// "detached_timeout", "workspace_removed"); a finished session stays in the
// registry for a while so that a client can still fetch its last output.

#include "common/awaitable.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude_terminal {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- records

struct OutputEvent {
  std::string_view workspace_id;
  std::string_view terminal_id;
  std::string_view session_id;
  std::string_view data_b64;
  uint64_t seq = 0;
};

struct ExitEvent {
  std::string workspace_id;
  std::string terminal_id;
  std::string session_id;
  std::string reason;
  std::optional<uint32_t> exit_code;
};

// Where output and exits go. Neither call may block; both may come from any
// thread, and `on_output` comes while the session's state lock is held (so the
// notifications of one session are handed over in sequence order).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_output(const std::string& connection_id, const OutputEvent& event) = 0;
  // Without a connection the exit goes nowhere.
  virtual void on_exit(const std::optional<std::string>& connection_id, const ExitEvent& event) = 0;
  // True while that connection has so much output waiting that the session's
  // reader should wait before reading more (the program's writes then wait,
  // as on any terminal whose reader is slow). Asked while the session's
  // state lock is held, like `on_output`.
  virtual bool backlogged(const std::string& connection_id) { return false; }
};

struct ReplayChunk {
  std::string data_b64;
  uint64_t seq = 0;
  uint64_t bytes = 0;  // raw byte count
};

struct ExitInfo {
  std::optional<uint32_t> exit_code;
  std::string reason;
};

struct AttachResult {
  uint64_t current_seq = 0;
  std::optional<ExitInfo> exit;
  std::string lease_token;
  std::vector<ReplayChunk> replay;
  std::string session_id;
};

struct OpenRequest {
  std::string workspace_id;
  std::string terminal_id;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::optional<std::string> model;
  std::string workspace_path;            // the workspace's folder
  std::optional<std::string> claude_bin;  // the `claudeBin` setting
};

// ---------------------------------------------------------------- limits

inline constexpr uint64_t kReplayLimitBytes = 4u << 20;
inline constexpr size_t kMaxLiveSessions = 64;
inline constexpr size_t kMaxRegistrySessions = 256;
inline constexpr size_t kMaxWriteBase64 = 87384;
inline constexpr size_t kMaxWriteBytes = 65536;
inline constexpr size_t kMaxIdBytes = 256;
inline constexpr size_t kOutputReadBytes = 8192;

// The times and counts of the registry; tests shorten them.
struct RegistryLimits {
  size_t max_live_sessions = kMaxLiveSessions;
  size_t max_registry_sessions = kMaxRegistrySessions;
  std::chrono::milliseconds reaper_period{30000};
  std::chrono::milliseconds detached_limit{900000};
  std::chrono::milliseconds finished_retention{300000};
  // How long the exit watcher waits for the last output before finishing.
  std::chrono::milliseconds exit_output_wait{500};
  // How long one write may wait for room in the terminal's input.
  std::chrono::milliseconds write_limit{10000};
};

// ---------------------------------------------------------------- texts

inline constexpr std::string_view kStateUnavailable = "Claude terminal state is unavailable";
inline constexpr std::string_view kSessionNotFound = "Claude terminal session not found";
inline constexpr std::string_view kCapabilityRejected = "Claude terminal capability rejected";
inline constexpr std::string_view kAttachedElsewhere = "Claude terminal is attached elsewhere";
inline constexpr std::string_view kCloseFailed = "Failed to close Claude terminal";
inline constexpr std::string_view kCapacityReached = "Claude terminal session capacity reached";
inline constexpr std::string_view kWorkspaceUnavailable = "Claude terminal workspace is unavailable";
inline constexpr std::string_view kCliNotFound = "Claude CLI not found on daemon host";
inline constexpr std::string_view kNotDirectlyExecutable =
    "Interactive Claude requires a directly executable host binary";
inline constexpr std::string_view kUnsupportedModel = "Unsupported Claude terminal model";
inline constexpr std::string_view kOpenPtyFailed = "Failed to open Claude terminal PTY";
inline constexpr std::string_view kSpawnFailed = "Failed to spawn interactive Claude";
inline constexpr std::string_view kReaderFailed = "Failed to open Claude terminal reader";
inline constexpr std::string_view kWriterFailed = "Failed to open Claude terminal writer";
inline constexpr std::string_view kInputTooLarge = "Claude terminal input is too large";
inline constexpr std::string_view kInputNotBase64 = "Claude terminal input is not valid base64";
inline constexpr std::string_view kWriteFailed = "Failed to write to Claude terminal";
inline constexpr std::string_view kFlushFailed = "Failed to flush Claude terminal input";
inline constexpr std::string_view kResizeFailed = "Failed to resize Claude terminal";
inline constexpr std::string_view kInvalidIdPrefix = "Invalid Claude terminal ";

inline constexpr std::string_view kReasonEof = "eof";
inline constexpr std::string_view kReasonClosed = "closed";
inline constexpr std::string_view kReasonDetachedTimeout = "detached_timeout";
inline constexpr std::string_view kReasonWorkspaceRemoved = "workspace_removed";

// ---------------------------------------------------------------- helpers

// Success, or "Invalid Claude terminal <field>" when the trimmed value is
// empty, longer than 256 bytes, or holds a control character.
Status validate_claude_terminal_id(std::string_view field, std::string_view value);
// A window dimension clamped to 2..1000.
uint16_t clamp_terminal_dimension(uint16_t value);
// The arguments for the model choice: none for an absent or blank model,
// "--model <id>" for an accepted id, else the "Unsupported" error.
Result<std::vector<std::string>> claude_terminal_model_args(const std::optional<std::string>& model);
// 64 lower-case hexadecimal digits.
std::string new_claude_terminal_lease_token();
// Whether keystrokes hold a Ctrl-Z: the byte 0x1a, or the key as a terminal
// reports it with extended keys on ("ESC [ 122 ; 5 u", its forms with an
// event type, and "ESC [ 27 ; 5 ; 122 ~").
bool holds_suspend_key(std::string_view bytes);
// How long after a Ctrl-Z each write first continues the program: it may
// suspend itself only once it has read the key.
inline constexpr std::chrono::seconds kSuspendSettle{5};

// The held output of one session, oldest first, at most `limit` raw bytes.
class ReplayBuffer {
 public:
  explicit ReplayBuffer(uint64_t limit = kReplayLimitBytes) : limit_(limit) {}
  void push(std::string data_b64, uint64_t seq, uint64_t bytes);
  // The chunks whose seq is greater than `after_seq`.
  std::vector<ReplayChunk> after(uint64_t after_seq) const;
  uint64_t bytes() const { return bytes_; }
  size_t size() const { return chunks_.size(); }
  const ReplayChunk* front() const { return chunks_.empty() ? nullptr : &chunks_.front(); }

 private:
  std::deque<ReplayChunk> chunks_;
  uint64_t limit_;
  uint64_t bytes_ = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b);

// ---------------------------------------------------------------- registry

struct Session;

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Creates the registry and starts its reaper on `ex`.
  static std::shared_ptr<Registry> create(asio::any_io_executor ex, std::shared_ptr<EventSink> sink,
                                          RegistryLimits limits = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<AttachResult> open(const OpenRequest& request, const std::string& connection_id);
  Result<AttachResult> attach(const std::string& session_id, const std::string& lease_token, uint64_t after_seq,
                              const std::string& connection_id);
  Status write(const std::string& session_id, const std::string& lease_token, std::string_view data_b64,
               const std::string& connection_id);
  Status resize(const std::string& session_id, const std::string& lease_token, uint16_t cols, uint16_t rows,
                const std::string& connection_id);
  Status close(const std::string& session_id, const std::string& lease_token, const std::string& connection_id);
  // Finishes every live session of the workspace (the id compared exactly)
  // with reason "workspace_removed", ending its process tree.
  void drop_workspace_terminals(const std::string& workspace_id);
  // The connection went away: its sessions stay live, detached.
  void detach_connection(const std::string& connection_id);

  // Ends one session (see the reasons above). With a connection id, that
  // connection must be the attached one; with an expiry instant, the session
  // is finished only when it is live and has been detached at least the
  // detached limit before that instant. Finishing a finished or unknown
  // session succeeds without effect.
  Status finish(const std::string& session_id, std::string_view reason, std::optional<uint32_t> exit_code, bool kill,
                const std::optional<std::string>& connection_id, std::optional<Clock::time_point> expiry);
  // One pass of the reaper at `now`.
  void reap(Clock::time_point now);

  size_t session_count() const;
  size_t live_count() const;
  const RegistryLimits& limits() const { return limits_; }

 private:
  Registry(asio::any_io_executor ex, std::shared_ptr<EventSink> sink, RegistryLimits limits);
  friend struct RegistryAccess;
  Result<std::shared_ptr<Session>> find(const std::string& session_id, const std::string& lease_token) const;
  std::shared_ptr<Session> lookup(const std::string& session_id) const;
  void trim();
  void record_output(const std::string& session_id, std::string_view bytes);
  bool output_backlogged(const std::string& session_id);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  asio::any_io_executor ex_;
  std::shared_ptr<EventSink> sink_;
  RegistryLimits limits_;
};

}  // namespace velto::claude_terminal
