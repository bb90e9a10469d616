#pragma once
// The scan of Codex session files: each ".jsonl" file is read once, line by
// line, into one `LocalCodexSession` (which session, where it ran, model,
// provider and client, first user message, last activity, token usage with a
// cost estimate, changed lines). Reading is tolerant: lines, keys and values
// that do not fit are skipped; a file yields one record or none.
//
// Results are cached by path, size, times and inode: a file is read once per
// change whatever the workspace filters it is listed with, so repeated
// listings do not read unchanged files again, nor does a daemon started again
// (the cache is kept in record files of the daemon's data folder).

#include "common/text.hpp"
#include "local_codex/json_fields.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::local_codex {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultCodexModel = "gpt-5.1";

// The profile of the managed provider home that holds a session file.
struct ManagedHomeBinding {
  std::string profile_id;
  std::string profile_source = "managed";
  std::optional<std::string> profile_name;
  std::string availability = "unknown";
  friend bool operator==(const ManagedHomeBinding&, const ManagedHomeBinding&) = default;
};

struct LocalCodexSession {
  std::string session_id;
  std::vector<std::string> alias_ids;
  std::string file_path;
  std::optional<uint64_t> size_bytes;
  int64_t updated_at = 0;
  std::optional<std::string> cwd;
  std::string model;
  std::optional<std::string> provider_id;
  std::optional<ManagedHomeBinding> provider_binding;
  std::optional<std::string> client;
  std::optional<std::string> first_message;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t total_tokens = 0;
  double estimated_cost = 0;
  int64_t lines_changed = 0;
  friend bool operator==(const LocalCodexSession&, const LocalCodexSession&) = default;
};

// Lets the caller of a long scan abandon it: the scan stops at the next file
// (or within a file) once `cancelled` is set, and its result is incomplete.
struct ScanControl {
  std::atomic<bool> cancelled{false};
  bool use_cache = true;
};

// One file; none when it yields no session. A session whose lines carry no
// usable time gets the file's modification time.
std::optional<LocalCodexSession> scan_codex_session_file(const fs::path& path,
                                                         const std::optional<std::string>& workspace_path);

// Every session file below the roots (root by root, each file once), newest
// first (stable). Runs synchronously: call it on the blocking pool.
std::vector<LocalCodexSession> scan_codex_session_files_blocking(const std::optional<std::string>& workspace_path,
                                                                 const std::vector<fs::path>& roots,
                                                                 ScanControl* control = nullptr);

// The same, shared, and cut to the newest `limit` sessions: the answer is
// handed out again while no folder it was read from changed (a cancelled
// scan's is not kept).
using SharedCodexSessions = std::shared_ptr<const std::vector<LocalCodexSession>>;
SharedCodexSessions scan_codex_session_files_shared(const std::optional<std::string>& workspace_path,
                                                    const std::vector<fs::path>& roots, ScanControl* control = nullptr,
                                                    uint64_t limit = UINT64_MAX);

// Where the summaries of the rollouts read are kept across restarts: a few
// record files in this folder of the daemon's data (owner-only), loaded by the
// first scan and written again after a scan that changed them. None keeps
// them in memory only.
void use_rollout_summary_folder(std::optional<fs::path> folder);
// Empties the scan cache (tests and benchmarks). The records kept across
// restarts stay: the next scan loads them, as a daemon started again does.
void clear_session_scan_cache();
// How many times a session file was opened and read since the start: a file
// is read once per change, without a workspace filter, and that reading gives
// every filter's answer (tests of what a listing costs).
uint64_t codex_rollouts_read();

// ---- line readers (also used by deletion and rewind)

std::optional<std::string> read_session_meta_id(JsonElement line);
std::optional<std::string> read_session_meta_cwd(JsonElement line);
std::optional<std::string> extract_rollout_message_text(JsonObject payload);
// Whether a user item's text is context Codex injected (the workspace's
// AGENTS.md instructions, the environment context) rather than the user's words.
bool is_injected_user_context(std::string_view text);
// The opening of the instruction that starts the hidden thread of a thread
// title generation; a session whose first user words begin with it is that
// thread, never listed as a session.
inline constexpr std::string_view kTitleGenerationPromptStart =
    "Generate a concise title for a coding chat thread from the first user message.";
bool is_title_generation_prompt(std::string_view text);
// The first line of a message, at most 45 characters and "...".
std::optional<std::string> message_preview(std::string_view text);
// The managed-home binding of a file below "codex-provider-homes/<home>/sessions".
std::optional<ManagedHomeBinding> managed_home_binding_for(const fs::path& file);

}  // namespace velto::local_codex
