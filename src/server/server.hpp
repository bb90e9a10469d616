#pragma once
// run_daemon: builds the shared objects and the state, binds the listener and
// accepts connections for ever.

#include "daemon/daemon_options.hpp"
#include "common/awaitable.hpp"

#include <memory>

namespace velto::daemon {

class MethodTable;

inline constexpr const char* kListeningPrefix = "velto_daemon listening on ";
inline constexpr const char* kBindFailedPrefix = "failed to bind ";

// Never completes in normal operation; completes with a non-zero status when
// the listener cannot be bound (after writing the failure line).
awaitable<int> run_daemon(DaemonOptions options, std::shared_ptr<const MethodTable> methods);

// The full method table of the daemon.
std::shared_ptr<const MethodTable> build_method_table();

}  // namespace velto::daemon
