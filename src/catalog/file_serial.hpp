#pragma once
// Serialises this process's read-modify-writes of one stored file. The
// storage lock file alone would do, but its waiters poll (25 ms) with a 5 s
// limit, so many concurrent writers inside the daemon could starve one of
// them; with this per-file mutex they queue in turn, and the lock file only
// has to exclude other processes.

#include <filesystem>
#include <mutex>

namespace velto::catalog {

// Held for the whole read-modify-write of `path` (blocking).
std::unique_lock<std::mutex> serialize_file_changes(const std::filesystem::path& path);

}  // namespace velto::catalog
