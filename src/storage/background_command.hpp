#pragma once
// The one console-window policy for every child process: windows stay hidden
// unless PRAVELIN_SHOW_CONSOLE is exactly "1" or "true" (read afresh at each
// call). On this platform there are no console windows, so the decision is
// recorded on the command (`creation_flags`) and nothing is applied at spawn.

#include "platform/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::storage {

inline constexpr std::string_view kShowConsoleVar = "PRAVELIN_SHOW_CONSOLE";
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// True when the variable's value is exactly "1" or "true".
bool console_windows_visible();

// True unless the variable is "1" or "true".
bool should_hide_console_window();

// True when `wrapper_kind` is "cmd-wrapper", "bat-wrapper" or "ps1-wrapper"
// and the variable is "1" or "true" (the variable is not read for other kinds).
bool script_wrapper_console_visible(std::optional<std::string_view> wrapper_kind);

// A command for `program` with the policy applied: no arguments, the
// daemon's environment (child_environment at spawn) and working folder,
// standard streams at the command's defaults, creation flags 0x08000000 when
// windows are hidden (else 0), kill-on-drop off. For use with Child::spawn /
// run_capture.
platform::Command background_command(std::string_view program);
platform::Command background_command_owned(std::string program);
// The same, for blocking use (run_capture_blocking).
platform::Command background_std_command(std::string_view program);

}  // namespace velto::storage
