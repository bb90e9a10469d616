#pragma once
// One hook that tests set to run at a point of the daemon's work (to hold a
// call there, or count what passes). Thread-safe; the hook runs unlocked.

#include <functional>
#include <mutex>
#include <utility>

namespace velto::daemon {

class HookSlot {
 public:
  // Sets the hook (empty: none); answers the one set before.
  std::function<void()> exchange(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    return std::exchange(hook_, std::move(hook));
  }
  void run() {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
};

}  // namespace velto::daemon
