#include "claude/grant_limits.hpp"

#include <unistd.h>


namespace velto::claude {

namespace {

constexpr std::string_view kAllowedToolsFlag = "--allowedTools";
constexpr std::string_view kAddDirFlag = "--add-dir";
// How much of a left-out grant its warning shows.
constexpr size_t kGrantShownBytes = 80;

// The bytes one argument takes of the total: its text, its NUL, its pointer.
size_t gl_argument_cost(size_t length) { return length + 1 + sizeof(char*); }

std::string gl_shown(const std::string& grant) {
  if (grant.size() <= kGrantShownBytes) return grant;
  size_t cut = kGrantShownBytes;
  // Never in the middle of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(grant[cut]) & 0xC0) == 0x80) --cut;
  return grant.substr(0, cut) + "...";
}

// Keeps the entries of `list` that fit; `used` is what the kept grants take.
void gl_keep(std::vector<std::string>& list, std::string_view flag, const CommandLineRoom& room, size_t& used,
             std::vector<std::string>& warnings) {
  std::vector<std::string> kept;
  kept.reserve(list.size());
  for (auto& grant : list) {
    const char* reason = nullptr;
    const size_t cost = gl_argument_cost(flag.size()) + gl_argument_cost(grant.size());
    if (grant.size() + 1 > room.argument_bytes)
      reason = "longer than one command-line argument may be";
    else if (used + cost > room.grants_bytes)
      reason = "past what one command line can carry of grants";
    if (reason) {
      warnings.push_back("[claude] grant left out of the turn's command line (" + std::to_string(grant.size()) +
                         " bytes, " + reason + "): " + gl_shown(grant));
      continue;
    }
    used += cost;
    kept.push_back(std::move(grant));
  }
  list = std::move(kept);
}

// Keeps the calls of the permission hook that fit in what the rules and
// folders left of the room, the latest approved first: past the room the
// oldest are left out. Each costs what it would as an argument.
void gl_keep_hooked(std::vector<engine::HookedCall>& calls, const CommandLineRoom& room, size_t& used,
                    std::vector<std::string>& warnings) {
  std::vector<bool> keep(calls.size(), false);
  std::vector<std::string> left_out;
  for (size_t i = calls.size(); i-- > 0;) {
    const auto& c = calls[i];
    const size_t length = c.tool.size() + 1 + c.subject.size() + c.update_key.size() + c.update_value.size();
    const size_t cost = gl_argument_cost(length);
    const std::string shown = c.tool + "(" + c.subject + ")";
    if (length + 1 > room.argument_bytes || used + cost > room.grants_bytes) {
      left_out.push_back("[claude] grant left out of the turn's command line (" + std::to_string(length) + " bytes, " +
                         (length + 1 > room.argument_bytes ? "longer than one command-line argument may be"
                                                           : "past what one command line can carry of grants") +
                         "): " + gl_shown(shown));
      continue;
    }
    used += cost;
    keep[i] = true;
  }
  // The warnings in the order the calls were approved.
  warnings.insert(warnings.end(), left_out.rbegin(), left_out.rend());
  std::vector<engine::HookedCall> kept;
  for (size_t i = 0; i < calls.size(); ++i)
    if (keep[i]) kept.push_back(std::move(calls[i]));
  calls = std::move(kept);
}

}  // namespace

CommandLineRoom command_line_room() {
  CommandLineRoom room;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  room.argument_bytes = static_cast<size_t>(page) * 32;
  long total = ::sysconf(_SC_ARG_MAX);
  // The smallest total the system gives: 32 pages.
  if (total <= 0) total = page * 32;
  room.grants_bytes = static_cast<size_t>(total) / 4;
  return room;
}

std::vector<std::string> keep_grants_within(engine::ClaudeGrants& grants, const CommandLineRoom& room) {
  std::vector<std::string> warnings;
  size_t used = 0;
  gl_keep(grants.rules, kAllowedToolsFlag, room, used, warnings);
  gl_keep(grants.dirs, kAddDirFlag, room, used, warnings);
  gl_keep_hooked(grants.hooked, room, used, warnings);
  return warnings;
}

std::vector<std::string> keep_rules_within(std::vector<std::string>& rules, const CommandLineRoom& room) {
  std::vector<std::string> warnings;
  size_t used = 0;
  gl_keep(rules, kAllowedToolsFlag, room, used, warnings);
  return warnings;
}

}  // namespace velto::claude
