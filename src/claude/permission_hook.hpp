#pragma once
// Lets a resumed `claude` run exactly the calls the user approved when no
// permission rule can say "this call and nothing else": `claude` reads a
// path's rule as covering everything below it once the path is a folder (and
// reads "?", "*" and "[" in it as wildcards), and in acceptEdits it lets a
// removal of the path through as well. The child gets a PreToolUse hook that
// runs this daemon's own executable as a helper; the helper allows a shell
// call only when its command is, byte for byte, one of the approved ones, and
// a file tool only when its tool and the absolute path it names are those of
// an approved call; otherwise it says nothing, so `claude`'s own permission
// checks decide as usual.
//
// The approved calls are in a file the daemon writes (0600, in a folder of
// its own data folder) and names on the hook's command line: the line stays
// short whatever number of calls is approved, and nothing a call holds can
// change what the hook runs.

#include "engine/engine_sessions.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

// The first argument that makes the daemon's executable act as the helper.
inline constexpr std::string_view kPermissionHookFlag = "--claude-permission-hook";

// A digest by which an approved call is known (its tool, its command or
// path, and what the hook makes of it), for the identity of a warm child.
std::string approved_call_digest(const engine::HookedCall& call);

// A file tool's path as `claude` reads it: "~" and "~/…" are `home`, a
// relative path is taken from `cwd`; "." and ".." folded.
std::filesystem::path claude_tool_path(const std::string& given, const std::optional<std::filesystem::path>& home,
                                       const std::filesystem::path& cwd);

// The folder that holds the hook's files of approved calls (made 0700, what
// an earlier run left removed); none set, no call runs through the hook.
void set_permission_hook_folder(const std::filesystem::path& folder);

// Writes the approved calls into the hook's file `name` (a plain file name)
// of the folder, replacing it at once; the file's path, or none when there
// is nothing to write or it could not be written.
std::optional<std::filesystem::path> write_permission_hook_calls(const std::string& name,
                                                                 const std::vector<engine::HookedCall>& calls);
// The same into a given folder (tests).
std::optional<std::filesystem::path> write_permission_hook_calls_in(const std::filesystem::path& folder,
                                                                    const std::string& name,
                                                                    const std::vector<engine::HookedCall>& calls);

// The `--settings` JSON text that has `claude` ask `helper` (this daemon's
// executable) before each call of a tool named in `calls`, with the file of
// the approved calls; none without calls.
std::optional<std::string> permission_hook_settings(const std::string& helper, const std::filesystem::path& calls_file,
                                                    const std::vector<engine::HookedCall>& calls);

// The helper: reads one PreToolUse event from `in` and writes the decision
// that allows it when it is one of the calls of `calls_file`: a shell call by
// its command, a file tool by the path it names (taken as `claude` takes it,
// from the event's folder and this user's home), with the input that call's
// update gives; otherwise writes nothing. Returns the exit status (always 0:
// a helper that fails must never decide).
int answer_permission_hook(std::istream& in, std::ostream& out, const std::filesystem::path& calls_file);

}  // namespace velto::claude
