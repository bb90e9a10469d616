#pragma once
// What one transcript line is: hidden (not conversation), ordinary, or a
// control notice (resume failure, model change, interruption, local command
// output) shown with its display text. Loading, summarising and forking all
// ask this one function, so they agree on what the conversation is.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace simdjson::dom {
class element;
}

namespace velto::claude_history {

enum class ClaudeControlEventKind { ResumeFailed, ModelChanged, Interrupted, LocalCommandOutput };

// The text that marks a compaction: what `/compact` prints, and what a
// compaction's summary record is shown as.
inline constexpr std::string_view kCompactionMarkerText = "Compacted";

struct HistoryEntryClass {
  enum class Kind { Hidden, Ordinary, ControlEvent };
  Kind kind = Kind::Ordinary;
  ClaudeControlEventKind event = ClaudeControlEventKind::LocalCommandOutput;
  std::string text;  // the display text of a control event

  bool hidden() const { return kind == Kind::Hidden; }
  bool ordinary() const { return kind == Kind::Ordinary; }
  bool control() const { return kind == Kind::ControlEvent; }
};

HistoryEntryClass classify_history_entry(const nlohmann::json& entry);
HistoryEntryClass classify_history_entry(const simdjson::dom::element& entry);

// The trimmed text of a message content: a string, or the first "text" block
// whose text is not blank.
std::optional<std::string> first_content_text(const nlohmann::json& content);
std::optional<std::string> first_content_text(const simdjson::dom::element& content);

// The display text of a local command line: one tag pair and terminal escape
// sequences removed, trimmed.
std::string local_command_tags(std::string_view text);
// The same as a view into `text`, or into `storage` when escapes went.
std::string_view local_command_tags_view(std::string_view text, std::string& storage);

bool is_codex_app_server_text(std::string_view text);

// The message with which the daemon resumes a session after the user decided
// on a refused call: "The user approved your <tool> call (<call>). Run exactly
// that call again now; it is allowed this time." or "The user declined your
// <tool> call (<call>). Do not run it again; go on without it, or ask the user
// what to do instead." An approved NotebookEdit asks for the notebook's read
// first (a read of an earlier run does not count for `claude`). Nobody typed
// it: transcripts never show it as a message.
std::string approval_resume_text(bool approved, std::string_view tool, std::string_view call);
bool is_approval_resume_text(std::string_view text);
bool is_internal_record_type(std::string_view text);

}  // namespace velto::claude_history
