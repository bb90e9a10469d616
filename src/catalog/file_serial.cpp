/*
 * Hands out one process-wide mutex per file path.
 */
#include "catalog/file_serial.hpp"

#include <map>
#include <memory>

namespace velto::catalog {

std::unique_lock<std::mutex> serialize_file_changes(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;  // one per file, kept for the process
  std::mutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> g(registry_mu);
    // Normalised as text only: a/./b and a/b share a mutex.
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  // Waits with registry_mu released, so other files are not held up.
  return std::unique_lock<std::mutex>(*mu);
}

}  // namespace velto::catalog
