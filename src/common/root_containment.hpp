#pragma once
// Whether a path, its links resolved, stays inside one of a few root folders
// (also resolved). Reads of engine histories use it so that a link inside a
// session root never leads a listing or a load to a file elsewhere. Blocking
// (it resolves paths): call on the blocking pool.

#include <filesystem>
#include <optional>
#include <vector>

namespace velto {

// True when `real` is `real_root` or lies below it, comparing whole components
// of two already resolved paths.
bool real_path_within(const std::filesystem::path& real, const std::filesystem::path& real_root);

class RootContainment {
 public:
  RootContainment() = default;
  explicit RootContainment(const std::vector<std::filesystem::path>& roots);

  // Adds a root (resolved now; a root that does not exist contains nothing).
  void add_root(const std::filesystem::path& root);

  // True when `path` resolves to a place inside one of the roots. A path that
  // cannot be resolved (missing, a dangling link, a loop) is not inside.
  bool contains(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> real_roots_;
};

}  // namespace velto
