/*
 * Lets callers that ask for the same command in the same folder share one run, and keeps a
 * successful answer for a limited time. A run enters the map before its coroutine is spawned, so a
 * later caller finds it and joins. When the runner returns, the answer is stored in the run and
 * its waiters are woken; a failed answer, or one whose folder was forgotten meanwhile, is not kept
 * in the map. The maps are plain statics without a lock, so calls must stay on one thread.
 */
#include "opencode/session_list_memory.hpp"

#include "platform/environment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velto::opencode {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

// One run of one command and, once it ended, its answer. Everything here is
// touched on the runtime thread only.
struct SessionListRun {
  std::string folder;
  uint64_t generation = 0;  // the folder's generation when the run started
  std::optional<SessionListAnswer> answer;
  Clock::time_point answered_at;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
};

namespace {

std::map<std::string, std::shared_ptr<SessionListRun>>& slm_flights() {
  static std::map<std::string, std::shared_ptr<SessionListRun>> flights;
  return flights;
}

// Bumped by every forget, so a run that began before it is not remembered.
std::map<std::string, uint64_t>& slm_generations() {
  static std::map<std::string, uint64_t> generations;
  return generations;
}

// Purely textual, so symbolic links stay unresolved: "/a/b/../c/" becomes "/a/c". The size check
// keeps the root "/" from becoming empty.
std::string slm_folder_key(const fs::path& folder) {
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The folder and everything that decides what the command prints.
std::string slm_command_key(const platform::Command& cmd, const std::string& folder) {
  std::string key = folder;
  key += '\0';
  key += cmd.program;
  for (const auto& a : cmd.args) (key += '\0') += a;
  for (const auto& [name, value] : cmd.env_changes) {
    (key += '\n') += name;
    // A change without a value adds only its name, so it differs from one that sets an empty value
    // ("NAME" against "NAME=").
    if (value) (key += '=') += *value;
  }
  if (cmd.env)
    for (const auto& [name, value] : *cmd.env) ((key += '\r') += name) += '=' + value;
  return key;
}

// With a memory of 5000 ms, an answer 4999 ms old is reused and one 5000 ms old is not; a failure
// is never reused.
bool slm_fresh(const SessionListRun& f) {
  if (!f.answer) return true;  // under way
  if (!*f.answer) return false;
  return Clock::now() - f.answered_at < session_list_memory();
}

awaitable<void> slm_run(std::string key, std::shared_ptr<SessionListRun> flight, platform::Command cmd,
                        SessionListRunner run) {
  SessionListAnswer answer = err(std::string("opencode session list did not run"));
  try {
    answer = co_await run(std::move(cmd));
  } catch (const std::exception& e) {
    answer = err(std::string(e.what()));
  }
  // The answer is set before the timers are cancelled, since a woken waiter checks it and would
  // otherwise wait again.
  flight->answer = std::move(answer);
  flight->answered_at = Clock::now();
  for (auto& t : flight->waiters) t->cancel();
  flight->waiters.clear();
  auto& flights = slm_flights();
  const bool keep = *flight->answer && session_list_memory().count() > 0 &&
                    slm_generations()[flight->folder] == flight->generation;
  // After a forget, the entry may belong to a newer run under the same key, which must stay, so
  // only this run's own entry is erased.
  if (auto it = flights.find(key); it != flights.end() && it->second == flight && !keep) flights.erase(it);
}

awaitable<std::shared_ptr<SessionListRun>> slm_flight(platform::Command cmd, SessionListRunner run) {
  const std::string folder = slm_folder_key(cmd.cwd.value_or(fs::path()));
  const std::string key = slm_command_key(cmd, folder);
  auto& flights = slm_flights();
  if (auto it = flights.find(key); it != flights.end()) {
    if (slm_fresh(*it->second)) co_return it->second;
    flights.erase(it);
  }
  auto flight = std::make_shared<SessionListRun>();
  flight->folder = folder;
  flight->generation = slm_generations()[folder];
  // Nothing suspends between the lookup and this insert, so two callers cannot both start a run.
  flights.emplace(key, flight);
  auto ex = co_await asio::this_coro::executor;
  auto task = slm_run(key, flight, std::move(cmd), std::move(run));
  // Detached, so the run goes on for the others when the caller that started it goes away.
  asio::co_spawn(ex, std::move(task), asio::detached);
  co_return flight;
}

}  // namespace

std::chrono::milliseconds session_list_memory() {
  static const auto memory = platform::env_duration_ms("VELTO_OPENCODE_LIST_MEMORY_MS", std::chrono::seconds(5));
  return memory;
}

awaitable<SessionListTicket> start_session_list(platform::Command cmd, SessionListRunner run) {
  co_return co_await slm_flight(std::move(cmd), std::move(run));
}

awaitable<SessionListAnswer> session_list_answer(SessionListTicket flight) {
  auto ex = co_await asio::this_coro::executor;
  while (!flight->answer) {
    // The run ends within its own time limit and wakes every waiter.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    flight->waiters.push_back(timer);
    boost::system::error_code ec;
    // Cancelling the timer is what ends this wait; the error that reports it is expected and
    // ignored.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return *flight->answer;
}

awaitable<SessionListAnswer> session_list(platform::Command cmd, SessionListRunner run) {
  auto flight = co_await slm_flight(std::move(cmd), std::move(run));
  co_return co_await session_list_answer(std::move(flight));
}

void forget_session_lists(const fs::path& folder) {
  const std::string key = slm_folder_key(folder);
  ++slm_generations()[key];
  auto& flights = slm_flights();
  for (auto it = flights.begin(); it != flights.end();) {
    // Only the map's reference goes: callers holding a ticket still get their answer.
    if (it->second->folder == key) it = flights.erase(it);
    else ++it;
  }
}

}  // namespace velto::opencode
