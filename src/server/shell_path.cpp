#include "server/shell_path.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>

namespace velto::daemon {

namespace {
constexpr std::string_view kMarker = "__VELTO_LOGIN_PATH__";
constexpr auto kShellLimit = std::chrono::milliseconds(5000);
}  // namespace

Result<std::string> extract_shell_path(std::string_view output) {
  auto first = output.find(kMarker);
  if (first != std::string_view::npos) {
    auto begin = first + kMarker.size();
    auto second = output.find(kMarker, begin);
    if (second != std::string_view::npos) {
      auto value = trim_white_space(output.substr(begin, second - begin));
      if (value.empty()) return err("login shell printed an empty PATH");
      return std::string(value);
    }
  }
  // No markers (a shell that ignores its command): the last non-empty line.
  std::string_view last;
  size_t pos = 0;
  while (pos <= output.size()) {
    auto nl = output.find('\n', pos);
    auto line = trim_white_space(output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (last.empty()) return err("login shell printed no PATH");
  return std::string(last);
}

Result<std::string> read_login_shell_path() {
  std::string shell = "/bin/sh";
  if (auto s = platform::env_get_non_empty("SHELL")) shell = *s;
  platform::Command cmd;
  cmd.program = shell;
  // A fixed command: nothing from outside goes through the shell.
  cmd.args = {"-lc", "printf '" + std::string(kMarker) + "%s" + std::string(kMarker) + "' \"$PATH\""};
  cmd.stdin_mode = platform::Stdio::null;
  auto out = platform::run_capture_blocking(cmd, kShellLimit);
  if (!out) return err(out.error());
  if (out->timed_out) return err("login shell timed out after 5 s");
  if (!out->success()) return err("login shell failed (" + out->status_text() + ")");
  return extract_shell_path(out->out);
}

std::string merge_login_shell_path(std::string_view login, std::string_view inherited) {
  std::string out;
  std::set<std::string_view> seen;
  auto add_entries = [&](std::string_view list) {
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string_view entry = list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
      if (!entry.empty() && seen.insert(entry).second) {
        if (!out.empty()) out += ':';
        out += entry;
      }
      if (colon == std::string_view::npos) break;
      pos = colon + 1;
    }
  };
  add_entries(login);
  add_entries(inherited);
  return out;
}

void import_login_shell_path() {
  auto path = read_login_shell_path();
  if (!path) {
    std::cerr << kPathSyncFailedPrefix << path.error() << std::endl;
    return;
  }
  std::string inherited = platform::env_get("PATH").value_or("");
  platform::env_set("PATH", merge_login_shell_path(*path, inherited));
}

void start_login_shell_path_import() {
  // The shell's own limit, plus room to end it and collect its output.
  platform::import_search_path_in_background(import_login_shell_path, kShellLimit + std::chrono::milliseconds(1000));
}

}  // namespace velto::daemon
