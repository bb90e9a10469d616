/*
 * Resolves each root once, when it is added, and each queried path at the time of the call, then
 * compares the two component by component. Roots that resolve to the same folder are stored once.
 */
#include "common/root_containment.hpp"

#include <algorithm>

namespace velto {

namespace fs = std::filesystem;

bool real_path_within(const fs::path& real, const fs::path& real_root) {
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Whole components are compared, so /a/bc is not within /a/b: "bc" differs from "b", although
    // the texts share a prefix.
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

RootContainment::RootContainment(const std::vector<fs::path>& roots) {
  for (const auto& r : roots) add_root(r);
}

void RootContainment::add_root(const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec || real.empty()) return;
  if (std::find(real_roots_.begin(), real_roots_.end(), real) == real_roots_.end()) real_roots_.push_back(std::move(real));
}

bool RootContainment::contains(const fs::path& path) const {
  if (real_roots_.empty()) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  return std::any_of(real_roots_.begin(), real_roots_.end(),
                     [&](const fs::path& root) { return real_path_within(real, root); });
}

}  // namespace velto
