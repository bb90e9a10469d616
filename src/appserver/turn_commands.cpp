#include "appserver/turn_commands.hpp"

#include "appserver/messages.hpp"
#include "platform/child_record.hpp"
#include "platform/proc_table.hpp"
#include "platform/process_mark.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <set>

namespace velto::appserver {

namespace {

bool is_command_item_start(std::string_view method, const nlohmann::json& message) {
  if (method != "item/started") return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto item = params->find("item");
  if (item == params->end() || !item->is_object()) return false;
  const auto type = item->find("type");
  return type != item->end() && type->is_string() && type->get_ref<const std::string&>() == "commandExecution";
}

std::optional<std::string> command_item_id(const nlohmann::json& message) {
  const auto& item = message["params"]["item"];
  const auto id = item.find("id");
  if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

std::optional<EndedTurnCommands> TurnCommandTracker::observe(std::string_view method, const nlohmann::json& message) {
  const bool starts = is_command_item_start(method, message);
  const bool ends = method == "turn/completed" || method == "turn/error";
  if (!starts && !ends) return std::nullopt;
  auto thread = extract_thread_id(message);
  auto turn = extract_turn_id(message);
  if (!thread || !turn || turn->empty()) return std::nullopt;
  TurnKey key{std::move(*thread), std::move(*turn)};
  if (starts) {
    if (ended_.count(key)) return std::nullopt;
    if (auto id = command_item_id(message)) {
      auto& items = commands_[key];
      if (std::find(items.begin(), items.end(), *id) == items.end()) items.push_back(std::move(*id));
    }
    return std::nullopt;
  }
  if (ended_.insert(key).second) {
    ended_order_.push_back(key);
    if (ended_order_.size() > kEndedTurnsKept) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
  }
  EndedTurnCommands ended{key.first, key.second, {}, {}, platform::ticks_since_boot()};
  if (auto it = commands_.find(key); it != commands_.end()) {
    ended.item_ids = std::move(it->second);
    commands_.erase(it);
  }
  for (const auto& [other, items] : commands_) {
    if (other.first == key.first) ended.live_item_ids.insert(ended.live_item_ids.end(), items.begin(), items.end());
  }
  return ended;
}

bool TurnCommandTracker::is_item_of_ended_turn(std::string_view method, std::string_view thread_id,
                                               std::string_view turn_id) const {
  if (method.substr(0, 5) != "item/" || ended_.empty()) return false;
  return ended_.find(std::make_pair(std::string(thread_id), std::string(turn_id))) != ended_.end();
}

std::size_t end_turn_command_processes(int root, const EndedTurnCommands& commands) {
  if (root <= 1) return 0;
  auto listed = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  std::vector<int> found;
  // A command that left its parent (a background job left to init, a
  // double-forked program) is no descendant any more, but it still carries
  // the app-server's mark.
  std::set<int> candidates;
  for (int pid : platform::proc_descendants(root)) candidates.insert(pid);
  std::string mark = platform::child_mark(root);
  if (mark.empty()) mark = platform::read_process_mark(root).value_or("");
  // A process in the middle of an exec shows no environment for a moment:
  // those are read once more, a moment later.
  std::vector<int> unsure;
  for (int pid : mark.empty() ? std::vector<int>{} : platform::list_pids()) {
    if (pid == root || candidates.count(pid)) continue;
    auto env = platform::read_proc_environ(pid);
    if (env && env->empty()) unsure.push_back(pid);
    else if (env && platform::environ_value(*env, platform::kProcessMarkVariable) == mark) candidates.insert(pid);
  }
  if (!unsure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int pid : unsure) {
    if (platform::read_process_mark(pid) == mark) candidates.insert(pid);
  }
  for (int pid : candidates) {
    auto env = platform::read_proc_environ(pid);
    for (int tries = 0; env && env->empty() && tries < 10; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      env = platform::read_proc_environ(pid);
    }
    if (!env) continue;
    auto thread = platform::environ_value(*env, kCommandThreadVariable);
    auto item = platform::environ_value(*env, kCommandItemVariable);
    if (!thread || !item || item->empty() || *thread != commands.thread_id) continue;
    if (!listed(commands.item_ids, *item)) {
      // Not announced: the turn's own only if no running turn has it and it
      // is older than the turn's end.
      if (listed(commands.live_item_ids, *item)) continue;
      auto st = platform::read_proc_stat(pid);
      if (!st || st->start_ticks > commands.ended_ticks) continue;
    }
    found.push_back(pid);
  }
  // A command's own children carry the same names: ending the first one found
  // of a tree ends the rest of it.
  for (int pid : found) (void)platform::kill_process_tree(pid);
  // What a command left behind with its environment cleared (`setsid -f env
  // -i …`) names no thread and carries no mark, but it stays below the
  // app-server's keeper: what the keeper holds beside the app-server, and
  // what started before the turn ended, goes with the turn, unless a turn of
  // the thread still runs. Nothing else (no other workspace's, nor the
  // daemon's own git commands') is below that keeper.
  if (commands.live_item_ids.empty()) {
    if (const int keeper = platform::keeper_of(root); keeper > 1) {
      platform::TreeSeed seed;
      for (int pid : platform::proc_children(keeper)) {
        if (pid == root) continue;
        auto st = platform::read_proc_stat(pid);
        if (st && st->ppid == keeper && st->start_ticks <= commands.ended_ticks)
          seed.identities.emplace_back(pid, st->start_ticks);
      }
      if (!seed.identities.empty()) {
        const auto tree = platform::stop_process_tree(seed);
        platform::end_stopped_tree(0, tree);
        return found.size() + tree.size();
      }
    }
  }
  return found.size();
}

}  // namespace velto::appserver
