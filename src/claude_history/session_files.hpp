#pragma once
// Changing a workspace's Claude sessions on disk: forking a transcript (whole,
// or up to one user message) into a new session beside it, and deleting a
// session with its subagent files after ending the processes that hold it.
// Blocking: call on the blocking pool.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::claude_history {

// {"sessionId": id, "thread": {"id": "claude:" + id}}
nlohmann::json claude_fork_result(const std::string& new_id);

// Replaces, at any depth, every "sessionId"/"session_id" string equal to `old_id`.
void rewrite_session_id_values(nlohmann::json& value, std::string_view old_id, std::string_view new_id);

// True when the entry is a user message whose id (its "uuid", else its
// message's "id") equals `message_id`.
bool is_target_user_message(const nlohmann::json& entry, std::string_view message_id);

// Copies the transcript `source` (of session `old_id`) into a new session
// beside it: every line when `message_id` is none; otherwise the visible
// lines before that user message. The new file appears whole or not at all.
Result<nlohmann::json> fork_claude_transcript(const std::filesystem::path& source, const std::string& old_id,
                                              const std::optional<std::string>& message_id);

// A fork writes "<new session uuid>.jsonl" through ".<that name>.<uuid>.tmp";
// true for such a target name.
bool is_fork_target_name(std::string_view target);

// Removes what killed forks left (their temporary files, when no running
// writer holds them) in every real project folder below `projects`. Each fork
// also does it first in its own folder.
std::size_t remove_leftover_fork_temporaries(const std::filesystem::path& projects);

// Deletes the files of a session (id as given; validated here) in the
// workspace's project folders, after ending the processes that hold it.
// `claude_home` none fails with the no-home text after the process step.
Status delete_claude_session_files(std::string_view workspace_path, std::string_view session_id_text,
                                   const std::optional<std::filesystem::path>& claude_home);

// Test seam: called with each file's path before the delete removes it; true
// stops the delete there with an error, as a kill at that point would.
void set_claude_delete_interrupt_hook(std::function<bool(const std::filesystem::path&)> hook);

// Whether a process's command line holds the text.
bool process_command_line_mentions(int pid, std::string_view text);

}  // namespace velto::claude_history
