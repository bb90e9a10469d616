#pragma once
// Checks of permissions that must hold when the tests run as root too (CI
// does): the work runs on a thread whose file-system identity is the
// unprivileged user 65534. Changing the file-system user id away from 0 drops
// the thread's file capabilities, so folder and file modes apply to it.

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace velto::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `fn` on a thread of its own as the unprivileged user (as the current
// user when that is not root) and waits for it. Whatever `fn` does must stay
// on that thread: work it hands to other threads runs with their identity.
template <class F>
void as_unprivileged(F fn) {
  std::thread t([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsgid, kUnprivilegedId);
      ::syscall(SYS_setfsuid, kUnprivilegedId);
    }
    fn();
  });
  t.join();
}

// Gives `root` and everything below it (links themselves, not their targets)
// to the unprivileged user, so that `as_unprivileged` work reaches it as its
// owner. Does nothing unless running as root.
inline void give_to_unprivileged(const std::filesystem::path& root) {
  if (::geteuid() != 0) return;
  (void)::lchown(root.c_str(), kUnprivilegedId, kUnprivilegedId);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
  }
}

}  // namespace velto::testing
