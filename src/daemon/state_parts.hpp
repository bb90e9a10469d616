#pragma once
// Parts of the daemon state whose owners arrive later. Each is a minimal
// stand-in with the name the rest of the daemon uses; the owning module
// replaces it (and the `new_*` function beside it) without changing the state's
// shape.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velto::daemon {

// The engine framework's manager (engine status cache, registries of Claude,
// Gemini and OpenCode sessions, engine configurations).
// Defined in engine/engine_manager.hpp.
}  // namespace velto::daemon
namespace velto::engine {
class EngineManager;
}  // namespace velto::engine
namespace velto::daemon {
using engine::EngineManager;

}  // namespace velto::daemon
// The runtime pool of long-lived Codex runtimes and its ledger file
// "runtime-pool-ledger.json" in the data directory (runtime/pool.hpp).
namespace velto::runtime {
class RuntimePool;
std::shared_ptr<RuntimePool> new_runtime_pool(const std::filesystem::path& data_dir);
void sweep_runtime_orphans_on_launch(RuntimePool& pool, bool enabled);
}  // namespace velto::runtime
namespace velto::daemon {
using runtime::RuntimePool;
using runtime::new_runtime_pool;
using runtime::sweep_runtime_orphans_on_launch;

}  // namespace velto::daemon

namespace velto::appserver {
class AppServerSession;
}

namespace velto::daemon {

// A workspace's connection to its Codex app-server process (appserver/session.hpp).
using AppServerSession = appserver::AppServerSession;

// The sending side of a one-shot cancel signal (a pending `codex login`).
using CodexLoginCancel = std::function<void()>;

}  // namespace velto::daemon
