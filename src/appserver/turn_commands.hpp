#pragma once
// The shell commands a Codex turn runs. The app-server starts each command
// (a "commandExecution" item) in a session of its own below itself, and
// `turn/interrupt` ends the turn but not the command, which it offers no
// request to end. Each such process carries its thread and its item in its
// environment (`CODEX_THREAD_ID`, `CODEX_TOOL_CALL_ID`), so once the turn has
// ended the daemon finds the turn's commands in the app-server's process tree
// and ends each one's tree.
//
// The tracker also remembers the turns that ended, so that item messages of
// an ended turn (a command's last output, its completion, which the
// app-server may still send after `turn/completed`) are not passed on as
// that turn's.
//
// Runtime thread only, like the rest of the session's tables.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::appserver {

// The command items a turn started, to be ended with it. A command of the
// turn that was never announced (codex interrupted right after it began one)
// is found by its thread: it names an item of no turn of the thread that
// still runs, and it started before the turn ended.
struct EndedTurnCommands {
  std::string thread_id;
  std::string turn_id;
  std::vector<std::string> item_ids;
  std::vector<std::string> live_item_ids;  // items of the thread's turns that still run
  std::uint64_t ended_ticks = 0;           // when the turn ended, in clock ticks after boot
};

class TurnCommandTracker {
 public:
  // Notes a message of the app-server: a command item that starts is noted
  // under its turn; a turn that ends (`turn/completed`, `turn/error`) is
  // remembered as ended and handed back with its command items.
  std::optional<EndedTurnCommands> observe(std::string_view method, const nlohmann::json& message);

  // Whether an item message (`item/...`) belongs to a turn that has ended.
  bool is_item_of_ended_turn(std::string_view method, std::string_view thread_id, std::string_view turn_id) const;

  // How many ended turns are remembered at most (the oldest are forgotten).
  static constexpr std::size_t kEndedTurnsKept = 512;

 private:
  using TurnKey = std::pair<std::string, std::string>;  // thread id, turn id
  std::map<TurnKey, std::vector<std::string>, std::less<>> commands_;
  std::set<TurnKey, std::less<>> ended_;
  std::deque<TurnKey> ended_order_;
};

// The environment variables by which a command names its thread and its item.
inline constexpr std::string_view kCommandThreadVariable = "CODEX_THREAD_ID";
inline constexpr std::string_view kCommandItemVariable = "CODEX_TOOL_CALL_ID";

// Ends, below the process `root` (the app-server) or carrying its mark,
// every process that names the turn's thread and one of its command items in
// its environment, or names the thread and an item of no running turn and
// started before the turn ended, with its whole tree (descendants that left
// its group included). The number of command processes found. Blocking: run
// it on the blocking pool.
std::size_t end_turn_command_processes(int root, const EndedTurnCommands& commands);

}  // namespace velto::appserver
