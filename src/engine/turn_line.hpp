#pragma once
// One engine session's turns run one at a time: a turn sent while another
// turn of the same engine session (the same engine session id, or the
// workspace's session when none is named) runs waits for it, and the waiting
// turns run in the order they were sent. An interrupt ends the waiting turns
// of the line as well as the running one.
//
// A new session's first turn joins under the id the daemon chose for it; the
// engine reports its own id for the session later. From then on, while that
// turn's line holds turns, a turn sent under the engine's id joins the same
// line.
//
// Runtime thread only.

#include "common/awaitable.hpp"
#include "engine/engine_event.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::engine {

// How a turn ended while it waited in line ends, as an interrupted turn does.
inline constexpr std::string_view kStoppedWhileWaiting = "Session stopped.";

class TurnLine {
 public:
  struct Place;

  // Takes the last place in the line of `key` for the turn `turn_id`, at once
  // (so the order is the order of the calls).
  std::shared_ptr<Place> join(const std::string& key, const std::string& turn_id);

  // Waits until the place is the first of its line; false when the place was
  // ended while it waited.
  awaitable<bool> wait_first(std::shared_ptr<Place> place);

  // Leaves the line (the turn ended, or was ended while waiting): the next
  // place of the line is woken.
  void leave(const std::shared_ptr<Place>& place);

  // Ends the places whose turns have not begun to run (waiting ones, and a
  // first place whose task has not run yet): every one; gives how many were
  // ended.
  size_t end_waiting();
  // For the turn `turn_id`: when it has not begun, ends its place alone and
  // gives true; when it runs, ends the places behind it and gives false.
  bool end_waiting_with(const std::string& turn_id);

  // The turns that have begun to run and still hold their places.
  std::vector<std::string> started_turns() const;

  // Whether a place of the turn (or, without one, any place) is in a line.
  bool holds(const std::optional<std::string>& turn_id) const;

  // The engine reported `session_id` for the turn `turn_id`: while the line
  // of that turn holds turns, joining under `session_id` joins it.
  void name_session(const std::string& turn_id, const std::string& session_id);

 private:
  // The line a turn joining under `key` takes.
  std::string line_of(const std::string& key);

  std::map<std::string, std::deque<std::shared_ptr<Place>>> lines_;
  // Engine session id -> the key of the line its turns run in.
  std::map<std::string, std::string> named_;
};

// Leaves the line when it goes, however the turn that holds the place ends.
struct TurnLineLeave {
  std::shared_ptr<TurnLine> line;
  std::shared_ptr<TurnLine::Place> place;
  TurnLineLeave(std::shared_ptr<TurnLine> l, std::shared_ptr<TurnLine::Place> p)
      : line(std::move(l)), place(std::move(p)) {}
  TurnLineLeave(const TurnLineLeave&) = delete;
  TurnLineLeave& operator=(const TurnLineLeave&) = delete;
  ~TurnLineLeave() {
    if (line && place) line->leave(place);
  }
};

// For a request that waits for its turn's answer: takes the last place in the
// line of `key`, waits until it is first and gives the holder of the place
// (the line moves on once the holder goes); null when the place was ended
// while it waited (an interrupt), so the turn must not start.
awaitable<std::shared_ptr<TurnLineLeave>> wait_turn_in_line(std::shared_ptr<TurnLine> line, std::string key,
                                                            std::string turn_id);

// Runs `turn` once its place is first and then leaves the line; a place
// ended while it waited runs `ended` instead (the turn never starts).
class EngineEventChannel;

// What a place ended while it waited does: its turn ends as an interrupted
// turn does ("Session stopped.").
std::function<void()> stopped_while_waiting(std::shared_ptr<EngineEventChannel> events, std::string workspace_id,
                                            std::string turn_id);

awaitable<void> run_in_turn_line(std::shared_ptr<TurnLine> line, std::shared_ptr<TurnLine::Place> place,
                                 awaitable<void> turn, std::function<void()> ended);

// Every event of a turn goes past this before it is sent: a session-started
// event with the engine's own id names the turn's line after that id.
void note_session_started(TurnLine& line, const std::string& turn_id, const EngineEvent& event);

}  // namespace velto::engine
