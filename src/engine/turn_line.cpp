/*
 * Queues the turns of one engine session and lets only the front of each queue run. A turn joins,
 * waits until its place is at the front, runs, and leaves, which wakes the next place. Stopping a
 * turn that has not begun only marks its place and wakes its task; that task then removes the
 * place itself through TurnLineLeave. There are no locks: the queues, names and place flags are
 * shared by coroutines on the runtime thread, and state can change under a coroutine only where it
 * awaits.
 */
#include "engine/turn_line.hpp"

#include "engine/engine_event.hpp"
#include "engine/event_channel.hpp"
#include "platform/child_groups.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velto::engine {

// Shared by the queue, the waiting coroutine and TurnLineLeave, so it outlives its removal from
// the line.
struct TurnLine::Place {
  std::string key;
  std::string turn_id;
  bool ended = false;
  // The turn has begun to run (its wait is over): an interrupt goes to the
  // engine's turn from then on.
  bool started = false;
  // Set while the place waits; cancelled to wake it.
  std::shared_ptr<boost::asio::steady_timer> wake;
  // Does nothing while the place is not waiting; wait_first checks the flags and the front before
  // it sleeps, so no wake is lost.
  void notify() {
    if (wake) wake->cancel();
  }
};

// Example: a first turn joined under "a" and the engine then reported "b", so named_ maps "b" to
// "a". A turn sent under "b" now queues in line "a". Once line "a" is empty and gone, "b" starts a
// line of its own.
std::string TurnLine::line_of(const std::string& key) {
  auto named = named_.find(key);
  if (named == named_.end()) return key;
  // A line of the id itself goes first; a name outlives no line.
  if (lines_.contains(key) || !lines_.contains(named->second)) {
    named_.erase(named);
    return key;
  }
  return named->second;
}

std::shared_ptr<TurnLine::Place> TurnLine::join(const std::string& key, const std::string& turn_id) {
  auto place = std::make_shared<Place>();
  // The place keeps the key of the line it really entered, not the one asked for, so wait_first
  // and leave still find it after a name is dropped.
  place->key = line_of(key);
  place->turn_id = turn_id;
  lines_[place->key].push_back(place);
  return place;
}

awaitable<bool> TurnLine::wait_first(std::shared_ptr<Place> place) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Once the daemon has begun to leave, no turn starts.
    if (place->ended || platform::daemon_leaving()) co_return false;
    auto it = lines_.find(place->key);
    if (it == lines_.end() || it->second.empty()) co_return false;
    if (it->second.front() == place) {
      place->started = true;
      co_return true;
    }
    // The timer never expires by itself; only notify ends the wait, by cancelling it. Each wake
    // goes round the loop and checks everything again.
    place->wake = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
    auto wake = place->wake;
    boost::system::error_code ec;
    // Cancelling completes the wait with an error, which goes into `ec` instead of being thrown,
    // as it is the normal way to wake.
    co_await wake->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    place->wake.reset();
  }
}

void TurnLine::leave(const std::shared_ptr<Place>& place) {
  auto it = lines_.find(place->key);
  if (it == lines_.end()) return;
  auto& line = it->second;
  // Read before the erase, which changes the front. A place that leaves from the middle wakes
  // nobody, since the front is still the same turn.
  const bool was_first = !line.empty() && line.front() == place;
  std::erase(line, place);
  if (line.empty()) {
    // The names go before the line does, because the comparison reads the key stored in the entry
    // that `it` points to.
    std::erase_if(named_, [&](const auto& n) { return n.second == it->first; });
    lines_.erase(it);
    return;
  }
  if (was_first) line.front()->notify();
}

// Ended places stay in their lines until their own tasks wake and leave, so nothing is removed
// from the containers while they are walked.
size_t TurnLine::end_waiting() {
  size_t ended = 0;
  for (auto& [key, line] : lines_) {
    for (auto& place : line) {
      if (place->ended || place->started) continue;
      place->ended = true;
      place->notify();
      ++ended;
    }
  }
  return ended;
}

bool TurnLine::end_waiting_with(const std::string& turn_id) {
  for (auto& [key, line] : lines_) {
    auto it = std::find_if(line.begin(), line.end(), [&](const auto& p) { return p->turn_id == turn_id; });
    if (it == line.end()) continue;
    // Not yet begun (also the first of its line, whose task has not run
    // yet: a stop that follows the send at once): it never starts.
    if (!(*it)->started) {
      (*it)->ended = true;
      (*it)->notify();
      return true;
    }
    // The turn runs, so it is the front and the rest are behind it. The caller must interrupt the
    // running turn itself; false is also the answer for a turn that holds no place.
    for (auto& place : line) {
      if (place == *it || place->ended || place->started) continue;
      place->ended = true;
      place->notify();
    }
    return false;
  }
  return false;
}

// Gives at most one turn for each line, since a place starts only at the front and stays there
// until it leaves.
std::vector<std::string> TurnLine::started_turns() const {
  std::vector<std::string> out;
  for (const auto& [key, line] : lines_)
    for (const auto& p : line)
      if (p->started && !p->ended) out.push_back(p->turn_id);
  return out;
}

// Also counts places that were ended but whose tasks have not left yet.
bool TurnLine::holds(const std::optional<std::string>& turn_id) const {
  for (const auto& [key, line] : lines_)
    for (const auto& p : line)
      if (!turn_id || p->turn_id == *turn_id) return true;
  return false;
}

void TurnLine::name_session(const std::string& turn_id, const std::string& session_id) {
  for (const auto& [key, line] : lines_) {
    if (std::none_of(line.begin(), line.end(), [&](const auto& p) { return p->turn_id == turn_id; })) continue;
    // A line already keyed by the engine's id needs no name, as line_of returns an unnamed key
    // unchanged.
    if (key != session_id) named_[session_id] = key;
    return;
  }
}

void note_session_started(TurnLine& line, const std::string& turn_id, const EngineEvent& event) {
  const auto* started = std::get_if<SessionStarted>(&event);
  // An empty id or "pending" is not an id to queue under; naming a line after it could send turns
  // of different sessions into one line.
  if (!started || started->session_id.empty() || started->session_id == "pending") return;
  line.name_session(turn_id, started->session_id);
}

std::function<void()> stopped_while_waiting(std::shared_ptr<EngineEventChannel> events, std::string workspace_id,
                                            std::string turn_id) {
  return [events = std::move(events), workspace_id = std::move(workspace_id), turn_id = std::move(turn_id)] {
    events->send(turn_id, TurnError{workspace_id, std::string(kStoppedWhileWaiting), std::nullopt});
  };
}

awaitable<std::shared_ptr<TurnLineLeave>> wait_turn_in_line(std::shared_ptr<TurnLine> line, std::string key,
                                                            std::string turn_id) {
  auto place = line->join(key, turn_id);
  // Made before the wait, so the place is given up on every way out: when it was ended, when the
  // wait throws, or when the coroutine is destroyed.
  auto leave = std::make_shared<TurnLineLeave>(line, place);
  const bool first = co_await line->wait_first(place);
  if (!first) co_return nullptr;
  co_return leave;
}

awaitable<void> run_in_turn_line(std::shared_ptr<TurnLine> line, std::shared_ptr<TurnLine::Place> place,
                                 awaitable<void> turn, std::function<void()> ended) {
  // Goes after `ended` or `turn` has finished, so the next turn is woken only then. The caller has
  // already joined, which fixes the order before this coroutine first runs.
  TurnLineLeave leave{line, place};
  const bool first = co_await line->wait_first(place);
  if (!first) {
    if (ended) ended();
    co_return;
  }
  co_await std::move(turn);
}

}  // namespace velto::engine
