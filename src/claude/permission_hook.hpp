#pragma once
// Lets a resumed `claude` run exactly the calls the user approved when no
// permission rule can say "this call and nothing else": `claude` reads a
// path's rule as covering everything below it once the path is a folder, and
// in acceptEdits it lets a removal of the path through as well. The child
// gets a PreToolUse hook that runs this daemon's own executable as a helper;
// the helper allows a shell call only when its command is, byte for byte, one
// of the approved ones, and a file tool only when its tool and the absolute
// path it names are those of an approved call; otherwise it says nothing, so
// `claude`'s own permission checks decide as usual.
//
// The hook's command line carries the SHA-256 digests of the approved calls
// (hexadecimal), never their commands or paths: nothing a call holds can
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

// The digest by which the helper knows an approved call: of its tool and its
// command or path, kept apart so that no call of one tool matches another's.
std::string approved_call_digest(const engine::HookedCall& call);

// A file tool's path as `claude` reads it: "~" and "~/…" are `home`, a
// relative path is taken from `cwd`; "." and ".." folded.
std::filesystem::path claude_tool_path(const std::string& given, const std::optional<std::filesystem::path>& home,
                                       const std::filesystem::path& cwd);

// The `--settings` JSON text that has `claude` ask `helper` (this daemon's
// executable) before each call of a tool named in `calls`, passing their
// digests; none without calls.
std::optional<std::string> permission_hook_settings(const std::string& helper,
                                                    const std::vector<engine::HookedCall>& calls);

// The helper: reads one PreToolUse event from `in` and writes the decision
// that allows it when its digest is one of `digests`: a shell call by its
// command, a file tool by the path it names (taken as `claude` takes it, from
// the event's folder and this user's home); otherwise writes nothing.
// Returns the exit status (always 0: a helper that fails must never decide).
int answer_permission_hook(std::istream& in, std::ostream& out, const std::vector<std::string>& digests);

}  // namespace velto::claude
