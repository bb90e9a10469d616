#pragma once
// Lets a resumed `claude` run exactly the shell commands the user approved
// when no permission rule can say "this call and nothing else" (a command on
// a folder: `claude` reads a folder's rule as covering everything below it).
// The child gets a PreToolUse hook that runs this daemon's own executable as
// a helper; the helper allows a shell call only when its command is, byte for
// byte, one of the approved ones, and otherwise says nothing, so `claude`'s
// own permission checks decide as usual.
//
// The hook's command line carries the SHA-256 digests of the approved
// commands (hexadecimal), never the commands themselves: nothing a command
// holds can change what the hook runs.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::claude {

// The first argument that makes the daemon's executable act as the helper.
inline constexpr std::string_view kPermissionHookFlag = "--claude-permission-hook";

// The digest by which the helper knows an approved command.
std::string approved_command_digest(std::string_view command);

// The `--settings` JSON text that has `claude` ask `helper` (this daemon's
// executable) before each shell call, passing the digests of `commands`;
// none without commands.
std::optional<std::string> permission_hook_settings(const std::string& helper,
                                                    const std::vector<std::string>& commands);

// The helper: reads one PreToolUse event from `in` and writes the decision
// that allows it when it is a shell call whose command's digest is one of
// `digests`; otherwise writes nothing. Returns the exit status (always 0:
// a helper that fails must never decide).
int answer_permission_hook(std::istream& in, std::ostream& out, const std::vector<std::string>& digests);

}  // namespace velto::claude
