#pragma once
// Loading one transcript into history messages (with large images left out
// and described by locators), and hydrating one left-out image. Blocking:
// call on the blocking pool.

#include "claude_history/entry_class.hpp"
#include "claude_history/history_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace velto::claude_history {

inline constexpr std::string_view kFailedOpenSessionFile = "Failed to open session file: ";

// The transcript of `session_id` (already validated) turned into messages:
// the compact text of its ClaudeHistoryLoadResult, written straight from the
// lines (the same text the record writer gives).
Result<std::string> load_claude_session_text(const std::filesystem::path& projects,
                                             const std::filesystem::path& workspace, std::string_view session_id);
// The same for the transcript at `file`, read as parts at once that start at
// `splits` (line starts, in order). (A large transcript is split in even
// parts; tests choose the splits.)
Result<std::string> load_claude_transcript_text(const std::filesystem::path& file, std::string_view session_id,
                                                std::vector<uint64_t> splits);

// The image a locator (in either JSON form) points at, as a payload value.
Result<Json> hydrate_claude_deferred_image_at(const std::filesystem::path& projects,
                                              const std::filesystem::path& workspace, const Json& locator_value);

// The checks of the locator that need no file, in order (steps before the
// Claude home lookup): the decoded locator, or the error text.
Result<ClaudeDeferredImageLocator> check_claude_deferred_image_locator(const Json& locator_value);

}  // namespace velto::claude_history
