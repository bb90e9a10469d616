#pragma once
// Answers of a computation over watched folders, kept by their arguments and
// handed out again while every folder listing the computation looked at is
// the one it saw: an unchanged tree is answered without a look at the disk.
// An answer is kept only when the computation looked at nothing else (its
// trail is not tainted) and the caller judges it keepable (no time-out, no
// cancelled scan). Thread-safe; the answers handed out are immutable and shared.

#include "platform/watched_folders.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace velto::platform {

template <class T>
class KeptAnswers {
 public:
  using Shared = std::shared_ptr<const T>;

  // The kept answer for `key` when nothing it was made from changed, else the
  // answer of `compute()` (a T), kept when `keepable(answer)` says so.
  template <class Compute, class Keepable>
  Shared get(const std::string& key, Compute&& compute, Keepable&& keepable) {
    return get(key, std::forward<Compute>(compute), std::forward<Keepable>(keepable), [](const T&) { return Shared(); });
  }

  // The same; `settled(answer)`, when it gives one, is what is kept in place of
  // the answer: what the same computation would answer next time, when this
  // one changed something it reads itself (its own cache).
  template <class Compute, class Keepable, class Settled>
  Shared get(const std::string& key, Compute&& compute, Keepable&& keepable, Settled&& settled) {
    auto& watched = WatchedFolders::instance();
    std::shared_ptr<const ListingTrail> trail;
    Shared answer;
    {
      std::lock_guard held(mu_);
      if (auto it = kept_.find(key); it != kept_.end() && it->second.watched == &watched) {
        trail = it->second.trail;
        answer = it->second.answer;
      }
    }
    // A computation that uses this one keeps what this one looked at.
    ListingTrail* outer = ListingTrail::current();
    if (answer && watched.unchanged(*trail)) {
      if (outer) outer->add_all(*trail);
      return answer;
    }
    auto fresh_trail = std::make_shared<ListingTrail>();
    Shared fresh;
    {
      ListingTrail::Scope scope(fresh_trail.get());
      fresh = std::make_shared<const T>(compute());
    }
    const bool keep = keepable(*fresh);
    if (outer) {
      outer->add_all(*fresh_trail);
      if (!keep) outer->taint();
    }
    std::lock_guard held(mu_);
    if (!fresh_trail->tainted() && keep) {
      Shared next = settled(*fresh);
      if (kept_.size() >= kMaxKept && !kept_.contains(key)) kept_.clear();  // bounded: start over
      kept_.insert_or_assign(key, Kept{&watched, std::move(fresh_trail), next ? next : fresh});
    } else {
      kept_.erase(key);
    }
    return fresh;
  }

  void clear() {
    std::lock_guard held(mu_);
    kept_.clear();
  }

 private:
  static constexpr size_t kMaxKept = 256;
  struct Kept {
    const WatchedFolders* watched = nullptr;  // the set of listings the trail refers to
    std::shared_ptr<const ListingTrail> trail;
    Shared answer;
  };
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

}  // namespace velto::platform
