#pragma once
// Answers of a computation over watched folders, kept by their arguments and
// handed out again while every folder listing the computation looked at is
// the one it saw: an unchanged tree is answered without a look at the disk.
// An answer is kept only when the computation looked at nothing else (its
// trail is not tainted) and the caller judges it keepable (no time-out, no
// cancelled scan). Thread-safe; the answers handed out are immutable and shared.
//
// Answers of one computation that differ only in a bound the caller gives
// (the window of a page: 51, 101, 151 … as a client pages on) are variants of
// one key: a key keeps its two latest variants, so a client paging through a
// listing holds two answers, not one per page.

#include "platform/watched_folders.hpp"

#include <iterator>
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
    return get_variant(key, std::string(), std::forward<Compute>(compute), std::forward<Keepable>(keepable),
                       [](const T&) { return Shared(); });
  }
  template <class Compute, class Keepable, class Settled>
  Shared get(const std::string& key, Compute&& compute, Keepable&& keepable, Settled&& settled) {
    return get_variant(key, std::string(), std::forward<Compute>(compute), std::forward<Keepable>(keepable),
                       std::forward<Settled>(settled));
  }
  // The same for one variant of `key`.
  template <class Compute, class Keepable>
  Shared get_variant(const std::string& key, const std::string& variant, Compute&& compute, Keepable&& keepable) {
    return get_variant(key, variant, std::forward<Compute>(compute), std::forward<Keepable>(keepable),
                       [](const T&) { return Shared(); });
  }

  // The same; `settled(answer)`, when it gives one, is what is kept in place of
  // the answer: what the same computation would answer next time, when this
  // one changed something it reads itself (its own cache).
  template <class Compute, class Keepable, class Settled>
  Shared get_variant(const std::string& key, const std::string& variant, Compute&& compute, Keepable&& keepable,
                     Settled&& settled) {
    auto& watched = WatchedFolders::instance();
    std::shared_ptr<const ListingTrail> trail;
    Shared answer;
    {
      std::lock_guard held(mu_);
      if (auto it = kept_.find(key); it != kept_.end())
        if (const Kept* k = it->second.find(variant); k && k->watched == &watched) {
          trail = k->trail;
          answer = k->answer;
        }
    }
    // A computation that uses this one keeps what this one looked at.
    ListingTrail* outer = ListingTrail::current();
    if (answer && watched.unchanged(*trail)) {
      if (outer) outer->add_shared(trail);
      return answer;
    }
    // An answer that no longer stands goes before the new one is made: the
    // two are never held at once here (a large listing would be twice in
    // memory while it is made again). Whoever was handed it keeps it.
    if (answer) {
      std::lock_guard held(mu_);
      if (auto it = kept_.find(key); it != kept_.end())
        if (const Kept* k = it->second.find(variant); k && k->answer == answer && it->second.drop(variant))
          kept_.erase(it);
    }
    answer.reset();
    trail.reset();
    auto fresh_trail = std::make_shared<ListingTrail>();
    Shared fresh;
    {
      ListingTrail::Scope scope(fresh_trail.get());
      fresh = std::make_shared<const T>(compute());
    }
    const bool keep = keepable(*fresh);
    if (outer) {
      outer->add_shared(fresh_trail);
      if (!keep) outer->taint();
    }
    std::lock_guard held(mu_);
    if (!fresh_trail->tainted() && keep) {
      Shared next = settled(*fresh);
      // Bounded: another key makes room (its next look computes afresh).
      if (kept_.size() >= kMaxKept && !kept_.contains(key)) kept_.erase(std::next(kept_.begin(), evictions_++ % kept_.size()));
      kept_[key].put(Kept{variant, &watched, std::move(fresh_trail), next ? next : fresh});
    } else if (auto it = kept_.find(key); it != kept_.end() && it->second.drop(variant)) {
      kept_.erase(it);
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
    std::string variant;
    const WatchedFolders* watched = nullptr;  // the set of listings the trail refers to
    std::shared_ptr<const ListingTrail> trail;
    Shared answer;
  };
  // The variants of one key, the latest first.
  struct Variants {
    Kept latest, earlier;
    bool has_earlier = false;
    const Kept* find(const std::string& variant) const {
      if (latest.answer && latest.variant == variant) return &latest;
      if (has_earlier && earlier.variant == variant) return &earlier;
      return nullptr;
    }
    void put(Kept k) {
      if (!latest.answer || latest.variant == k.variant) {
        latest = std::move(k);
        return;
      }
      earlier = std::move(latest);
      has_earlier = true;
      latest = std::move(k);
    }
    // Forgets one variant; answers whether none is left.
    bool drop(const std::string& variant) {
      if (has_earlier && earlier.variant == variant) {
        earlier = Kept{};
        has_earlier = false;
      } else if (latest.answer && latest.variant == variant) {
        latest = has_earlier ? std::move(earlier) : Kept{};
        earlier = Kept{};
        has_earlier = false;
      }
      return !latest.answer;
    }
  };
  std::mutex mu_;
  std::map<std::string, Variants> kept_;
  size_t evictions_ = 0;
};

}  // namespace velto::platform
