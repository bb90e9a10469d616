#pragma once
// Rewinding a Codex thread: picking the target user message from the
// app-server's thread, and rewriting the source session's file, cut at the
// start of that user turn, as the child thread's file.
//
// The rewrite never leaves the history lost: the cut is found before anything
// changes, the new file is written under a unique temporary name, synced and
// renamed over its target, older files of the child session are removed after
// that, and the source files are deleted last; when deleting a source fails the
// new file stays.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::local_codex {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------- the target message

struct ThreadUserMessage {
  std::string id;
  std::string text;
  friend bool operator==(const ThreadUserMessage&, const ThreadUserMessage&) = default;
};

std::vector<ThreadUserMessage> read_thread_turn_items(const Json& resume_reply);

Result<std::string> find_rewind_target_turn(const std::vector<ThreadUserMessage>& messages,
                                            const std::optional<std::string>& message_id, uint32_t target_index,
                                            const std::optional<std::string>& target_text,
                                            std::optional<uint32_t> occurrence,
                                            std::optional<uint32_t> local_message_count,
                                            std::string_view source_thread_id);

std::optional<std::string> read_rewind_child_thread_id(const Json& fork_reply);

// The app-server archives a thread by moving its rollout file; once the rewrite
// has deleted the source's file, it answers "no rollout found for thread id
// ...", and the source thread is gone as archiving would have left it.
bool is_missing_rollout_archive_error(std::string_view error);

// The reply. The rewrite is committed by then, so the rewind succeeds whatever
// the archive answered: a source whose rollout is already gone counts as
// archived; any other archive failure E gives `archivedBeforeDelete` false and
// `archiveError` E.
Result<Json> build_rewind_result(const std::string& child_thread_id, const std::string& message_id,
                                 uint64_t deleted_count, const Result<Json>& archive_outcome);

// ---------------------------------------------------------------- the file rewrite

std::string normalize_message_text(std::string_view text);
bool is_unsafe_session_id(std::string_view id);
std::string rewind_file_name_component(std::string_view target_session_id);
std::vector<std::string> read_rollout_message_id(const Json& entry);
std::string read_rollout_user_message_text(const Json& payload);
void collect_rollout_source_ids(const Json& entry, std::set<std::string>& ids);
void replace_source_id_field(Json& object, std::string_view key, const std::set<std::string>& ids,
                             const std::string& target);
void rewrite_rollout_session_ids(Json& value, const std::set<std::string>& ids, const std::string& target);

// The index of the first line not kept, or "target user turn <N+1> not found
// in codex session <source>".
Result<size_t> find_rewind_cut_line(const std::vector<std::string>& lines, uint32_t target_index,
                                    const std::optional<std::string>& target_message_id,
                                    std::optional<uint32_t> local_message_count, std::string_view source_session_id);

struct RewindRewriteRequest {
  std::string workspace_path;
  std::vector<fs::path> roots;
  std::string source_session_id;  // trimmed
  std::string target_session_id;  // trimmed
  uint32_t target_index = 0;
  std::optional<std::string> target_message_id;
  std::optional<uint32_t> local_message_count;
  // The app-server's id of the target turn: when the source file records it
  // (`turn_id`), the cut is at the start of that turn.
  std::optional<std::string> target_turn_id;
  // The app-server's fork that the child replaces: its files go with the
  // older files of the child.
  std::optional<std::string> fork_session_id;
  // Another thread's history still reads the source's rollout: it stays.
  bool keep_source_files = false;
};

// The steps at which a test can make the rewrite fail.
enum class RewindStep : uint8_t {
  CutFound,            // the source was read and the cut found; nothing changed yet
  TemporaryWritten,    // the new history is in the temporary file, not yet synced
  TemporarySynced,     // synced, not yet renamed
  TargetReplaced,      // renamed over the target; older child files and the sources remain
  OldTargetsRemoved,   // older files of the child session removed; the sources remain
  SourceDeleted,       // after each source file's deletion
};
std::string_view rewind_step_name(RewindStep step);
// Test seam: called at every step; returning true makes that step fail with
// "simulated failure at <step>". Null in normal operation.
void set_rewind_fault_hook(std::function<bool(RewindStep)> hook);

// The cut history is written, self-contained (no reference to the source's
// rollout), as the child's rollout: over the child's own `rollout-…<id>.jsonl`
// when it has one, else as a new one beside the source (below "sessions" when
// the source is archived); the fork's files go once it is in place. Returns
// the number of source files deleted.
Result<uint64_t> rewrite_codex_session_for_rewind(const RewindRewriteRequest& request);

// A rewind writes its target through ".rewind-<target name>.<uuid>.tmp" (and
// older versions wrote "rewind-<child>.jsonl"); true for "rewind-….jsonl".
bool is_rewind_target_name(std::string_view target);

// Removes what killed rewinds left (their temporary files, when no running
// writer holds them) in every real folder below the session roots. Each
// rewind also does it first in the folder it writes.
std::size_t remove_leftover_rewind_temporaries(const std::vector<std::filesystem::path>& roots);

// Earlier versions wrote a rewind's child as "rewind-<child>.jsonl", a name
// the app-server never looks for. Each such file whose child has no rollout
// yet is renamed "rollout-<its modification time>-<child>.jsonl" in its
// folder, so the thread opens again; the number renamed.
std::size_t adopt_legacy_rewind_files(const std::vector<std::filesystem::path>& roots);

}  // namespace velto::local_codex
