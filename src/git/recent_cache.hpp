#pragma once
// A small cache of the most recently used values, shared between threads.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::git {

// At most `Capacity` entries, most recently used first; `Value` is cheap to
// copy (a shared pointer), and an empty `Value{}` means "not kept".
template <class Key, class Value, size_t Capacity>
class RecentCache {
 public:
  Value find(const Key& key) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    }
    return Value{};
  }

  // The most recently used entry whose key satisfies `match`.
  template <class Match>
  std::optional<std::pair<Key, Value>> most_recent(Match&& match) {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (match(entry.first)) return entry;
    }
    return std::nullopt;
  }

  // Puts `value` first; past `Capacity` the least recently used goes.
  void store(Key key, Value value) {
    store(std::move(key), std::move(value), [](const Key&) { return false; }, 0);
  }

  // The same, then keeps at most `group_max` entries whose keys
  // satisfy `same_group` (the most recently used ones).
  template <class Match>
  void store(Key key, Value value, Match&& same_group, size_t group_max) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.erase(it);
        break;
      }
    }
    entries_.emplace_front(std::move(key), std::move(value));
    size_t in_group = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (same_group(it->first) && ++in_group > group_max) it = entries_.erase(it);
      else ++it;
    }
    while (entries_.size() > Capacity) entries_.pop_back();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<Key, Value>> entries_;
};

}  // namespace velto::git
