#pragma once
// What of Claude's grants one command line can carry. Each grant is one
// argument of `claude` ("--allowedTools <rule>", "--add-dir <folder>"); the
// system refuses to start a program with an argument longer than a page
// count allows, or with arguments and environment past one total, and a
// refused start would fail every turn the grant is given to.

#include "engine/engine_sessions.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace velto::claude {

struct CommandLineRoom {
  // The longest one argument may be, its terminating NUL included.
  size_t argument_bytes = 0;
  // What all grants together may take (texts, NULs and pointers), a part of
  // the total that leaves the rest to the environment and other arguments.
  size_t grants_bytes = 0;
};

// This system's room: 32 pages per argument, a quarter of the total.
CommandLineRoom command_line_room();

// Leaves out of `grants`, keeping their order, each rule or folder longer
// than one argument may be, and those past the room for all grants; the
// calls of the permission hook share the room after them, the latest
// approved first (past the room the oldest are left out). Answers one
// warning line per grant left out.
std::vector<std::string> keep_grants_within(engine::ClaudeGrants& grants, const CommandLineRoom& room);

// The same for a list of rules alone.
std::vector<std::string> keep_rules_within(std::vector<std::string>& rules, const CommandLineRoom& room);

}  // namespace velto::claude
