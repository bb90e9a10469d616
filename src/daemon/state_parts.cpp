#include "daemon/state_parts.hpp"

namespace velto::daemon {

std::shared_ptr<RuntimePool> new_runtime_pool(const std::filesystem::path& data_dir) {
  auto pool = std::make_shared<RuntimePool>();
  pool->ledger_path = data_dir / "runtime-pool-ledger.json";
  return pool;
}

void sweep_runtime_orphans_on_launch(RuntimePool&, bool) {}

}  // namespace velto::daemon
