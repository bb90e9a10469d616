#pragma once
// One daemon per data directory: the first daemon holds an exclusive `flock`
// on "daemon.lock" in its data directory for as long as it runs; the kernel
// drops it when the process ends, however it ends. A second daemon that finds
// the lock held must stop before it touches anything there (stored files,
// the previous run's ledgers, their processes).

#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace velto::storage {

inline constexpr std::string_view kInstanceLockFileName = "daemon.lock";
// The refusal when another process holds the lock: followed by the data
// directory, then " (pid <n>)" when the holder wrote its pid.
inline constexpr std::string_view kInstanceLockHeldPrefix = "another velto_daemon is already running with the data directory ";

class InstanceLock {
 public:
  // Creates the data directory when it is missing (0700), opens the lock file
  // (0600, links not followed) and takes the lock without waiting; then
  // writes this process's pid into it. Errors: the refusal above when the lock
  // is held, else "cannot lock <lock path>: <OS error>".
  static Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Closes the descriptor, which releases the lock (the file stays).
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velto::storage
