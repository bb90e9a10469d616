#pragma once
// The Codex sessions that follow a folder when it moves. Codex files a thread
// under the working folder its rollout's `session_meta` line names (`cwd`):
// its listing keeps a folder's threads by that field. When a workspace's
// folder moves, the rollouts begun there name the new folder, so their threads
// stay the workspace's.

#include "common/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::local_codex {

// What can belong to the folder that moves: with `begun_after` (when the
// folder came to be), a rollout whose name dates its thread's start more than
// a day before that (the name is in the writer's local time) is not read: its
// thread began before the folder existed.
struct RolloutMoveScope {
  std::optional<std::chrono::system_clock::time_point> begun_after;
};

// The rollouts below `session_dirs` (each a "sessions" or "archived_sessions"
// folder) whose `session_meta` names a former folder of `moves` (each pair a
// former form of the folder and its new form), or a folder below it, name
// the new one instead, in that line and in their `turn_context` lines. Nothing
// else of a line changes, byte for byte. A fork reads its source's rollout up
// to a byte offset (`history_base.end_byte_offset`): where the source's lines
// change length, the offsets of the forks that read it follow, whatever
// folder those forks name. Each file is replaced whole (written beside it,
// then renamed over it). Only regular files are touched; links are not
// followed. Answers the first error; the other files are still moved.
//
// Each file is read only as far as it can matter: a rollout that is no fork
// and whose folder does not move, only up to its folder, and not at all when
// an earlier call read it so and it is still the same file (a fork is read up
// to the end of its first line, a moved rollout whole); a rollout keeps its
// bytes, a last line without a newline included, and its permission bits.
//
// The app-server must hold none of these threads open (its appends would go
// to the replaced file).
Status move_codex_rollout_folders(const std::vector<std::filesystem::path>& session_dirs,
                                  const std::vector<std::pair<std::string, std::string>>& moves,
                                  const RolloutMoveScope& scope = {});

}  // namespace velto::local_codex
