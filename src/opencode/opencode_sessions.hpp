#pragma once
// Reading the sessions that `opencode session list` prints: the table for a
// terminal, or the JSON list of `--format json`.

#include "common/result.hpp"
#include "common/text.hpp"
#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::daemon {

struct OpenCodeSessionSummary {
  std::string session_id;
  std::string title;
  std::string updated_label;
  std::optional<int64_t> updated_at;  // only the JSON list has it (milliseconds since the epoch)
  std::optional<std::string> directory;  // the folder the session ran in; only the JSON list has it, never answered
};

// The table rows ("ses_..." ids) in input order; header, rule and other lines skipped.
std::vector<OpenCodeSessionSummary> parse_opencode_session_list(std::string_view text);

// The rows of `opencode session list --format json`, in input order: an array
// of {"id", "title", "updated", "created", ...} (times in milliseconds), or no
// output at all when there are no sessions. Entries without a text id are
// skipped; a blank title reads "Untitled" as in the table; `updated_at` is the
// positive integer "updated" time. Output that is not such an array is an error.
Result<std::vector<OpenCodeSessionSummary>> parse_opencode_session_json(std::string_view text);

// The rows of sessions that ran in workspace `owner_id`'s folder. The command
// line lists a whole OpenCode project (every folder outside git is one, the
// linked worktrees of a repository share one), so each row goes to the
// workspace whose folder is its directory or, for a session that ran in a
// subfolder, the nearest one holding it (`workspaces` is every workspace as
// {id, path}; paths compare as given and as resolved). A row without a
// directory cannot be placed and stays. Reads the file system: run it on the
// blocking pool.
std::vector<OpenCodeSessionSummary> opencode_sessions_of_workspace(
    std::vector<OpenCodeSessionSummary> rows, std::string_view owner_id,
    const std::vector<std::pair<std::string, std::string>>& workspaces);

}  // namespace velto::daemon

template <>
struct velto::json::RecordDesc<velto::daemon::OpenCodeSessionSummary> {
  using R = velto::daemon::OpenCodeSessionSummary;
  static constexpr std::string_view name = "OpenCodeSessionSummary";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::title>("title").required(),
                                field<&R::updated_label>("updatedLabel").required(),
                                field<&R::updated_at>("updatedAt").optional().omit_if_none()};
    return f;
  }
};
