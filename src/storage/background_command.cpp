/*
 * Builds child-process commands that carry the console-window choice. The public builders share
 * one helper, which reads the variable at that moment and stores the flag, so a later change to
 * the environment does not alter a command already made.
 */
#include "storage/background_command.hpp"

#include "platform/environment.hpp"

namespace velto::storage {

bool console_windows_visible() {
  auto v = platform::env_get(kShowConsoleVar);
  // The match is exact: "TRUE", "yes" or "1 " leave windows hidden, as does an unset variable.
  return v && (*v == "1" || *v == "true");
}

bool should_hide_console_window() { return !console_windows_visible(); }

bool script_wrapper_console_visible(std::optional<std::string_view> wrapper_kind) {
  if (!wrapper_kind) return false;
  if (*wrapper_kind != "cmd-wrapper" && *wrapper_kind != "bat-wrapper" && *wrapper_kind != "ps1-wrapper") {
    return false;
  }
  return console_windows_visible();
}

namespace {

platform::Command make_command(std::string program) {
  platform::Command cmd;
  cmd.program = std::move(program);
  cmd.creation_flags = should_hide_console_window() ? kCreateNoWindow : 0;
  cmd.kill_on_drop = false;
  return cmd;
}

}  // namespace

platform::Command background_command(std::string_view program) { return make_command(std::string(program)); }

platform::Command background_command_owned(std::string program) { return make_command(std::move(program)); }

platform::Command background_std_command(std::string_view program) { return make_command(std::string(program)); }

}  // namespace velto::storage
