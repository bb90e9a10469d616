#pragma once
// Pure text checks of the Claude permission bridge: whether an error text is a
// permission refusal, the class of a refused tool, and whether a refused shell
// command only creates or deletes one file or folder.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

enum class ApprovalToolClass { UserInput, FileChange, CommandExecution };
enum class RefusedToolClass { Neither, FileChange, CommandExecution };

bool is_permission_denied_text(std::string_view text);
std::optional<ApprovalToolClass> classify_approval_tool(std::string_view tool_name);
// Shell-like split into words; none when a quote is left open.
std::optional<std::vector<std::string>> split_shell_words(std::string_view command);
bool is_single_path_file_command(std::string_view command);
// The command text of a tool input: its "command" or "cmd" (a text, or an
// array of texts joined by spaces).
std::optional<std::string> extract_command_text(const nlohmann::json& input);
// One tool call as a key (its tool and input): the same call made again has
// the same key.
std::string approval_call_key(std::string_view tool_name, const std::optional<nlohmann::json>& input);

// What a refused tool call can become for the client.
RefusedToolClass is_command_execution_tool(const std::optional<nlohmann::json>& input, std::string_view tool_name,
                                           std::string_view raw_error);

}  // namespace velto::claude
