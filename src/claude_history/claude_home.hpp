#pragma once
// The Claude home: the folder where the Claude command line keeps its
// projects, skills and plugins; the project folders of a workspace under its
// "projects" folder; session ids and the transcript files they name.
//
// Nothing here keeps state or caches: every call reads the environment and the
// file system afresh, and nothing is created or changed.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::claude_history {

inline constexpr std::string_view kNoClaudeHome = "Cannot determine Claude home directory";
inline constexpr std::string_view kInvalidClaudeSessionId = "[SESSION_NOT_FOUND] Invalid Claude session id";
inline constexpr std::string_view kSessionFileNotFoundPrefix = "Session file not found: ";
inline constexpr std::string_view kSubagentPrefix = "subagent:";

// The configured path expanded with platform::expand_home_path when that gives
// a path; else `CLAUDE_HOME` (when set and valid UTF-8) expanded the same way
// when that gives a path; else `<home>/.claude`; none without any of these.
std::optional<std::filesystem::path> resolve_claude_home(std::optional<std::string_view> configured = std::nullopt);

// "sessions" under the Claude home (the marker files of running processes).
std::optional<std::filesystem::path> claude_sessions_dir(std::optional<std::string_view> configured = std::nullopt);

// The project folder name of a folder path: every character that is not an
// ASCII letter or digit becomes one "-" (invalid UTF-8 counts as one character
// per replacement character).
std::string encode_claude_project_dir(std::string_view text);

// The workspace's own project folders: the direct candidates (existing or
// not) of the path's forms, then every real folder of `projects` whose name
// equals a candidate name or extends one with "-". Never fails.
std::vector<std::filesystem::path> find_claude_project_dirs(const std::filesystem::path& projects,
                                                            const std::filesystem::path& workspace);

// Every real folder (links excluded) of `folder`, sorted; empty when it
// cannot be read.
std::vector<std::filesystem::path> list_claude_project_dirs(const std::filesystem::path& folder);

// The transcript copies the context probe resumes: ordinary version-4 session
// ids (the command line resumes nothing else) whose last group is a fixed mark,
// so listings can tell a short-lived probe copy from a user's session.
inline constexpr std::string_view kContextProbeCopyMark = "0000c0de7e57";
// A fresh id of that form.
std::string new_context_probe_copy_id();
// Whether a transcript file name or session id is such a copy's.
bool is_context_probe_copy(std::string_view name_or_id);

// The trimmed id, or kInvalidClaudeSessionId.
Result<std::string> parse_claude_session_id(std::string_view text);

// True when the text is not a valid id part.
bool is_invalid_session_id_text(std::string_view text);

// Both parts copied when both are valid id parts.
std::optional<std::pair<std::string, std::string>> validate_agent_id(std::string_view parent, std::string_view agent);

// A subagent id split into parent and agent ids, when it is one.
std::optional<std::pair<std::string, std::string>> split_subagent_id(std::string_view id);

std::filesystem::path subagent_transcript_path(const std::filesystem::path& project_dir, std::string_view parent,
                                               std::string_view agent);
std::filesystem::path subagent_meta_path(const std::filesystem::path& project_dir, std::string_view parent,
                                         std::string_view agent);

// The transcript of an already validated id: the workspace's project folders
// first, then every other project folder.
Result<std::filesystem::path> find_claude_session_file(const std::filesystem::path& projects,
                                                       const std::filesystem::path& workspace,
                                                       std::string_view session_id);

// A main transcript in the workspace's own project folders (validates the id).
Result<std::filesystem::path> resolve_claude_session_file(const std::filesystem::path& projects,
                                                          const std::filesystem::path& workspace,
                                                          std::string_view session_id);

// The first of `keys` whose value is a string that is not blank, trimmed.
std::optional<std::string> first_text_field(const nlohmann::json& value, const std::vector<std::string_view>& keys);

// As first_text_field, but a generic "Agent <digits>" name gives none (and the
// remaining keys are not tried).
std::optional<std::string> subagent_label_field(const nlohmann::json& value,
                                                const std::vector<std::string_view>& keys);

}  // namespace velto::claude_history
