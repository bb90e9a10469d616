#pragma once
// The daemon's process environment, behind one mutex.
//
// Every read and change of the environment in the daemon goes through these
// functions, so that a change (for example the proxy variables that the
// settings apply) never races a read, and every child process is started
// with a consistent snapshot instead of the live, changing environment.

#include "common/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

using EnvMap = std::map<std::string, std::string>;

// Variables that hold the daemon's own access token. No child ever sees them.
inline constexpr std::string_view kDaemonTokenVar = "VELTO_DAEMON_TOKEN";
inline constexpr std::string_view kLegacyDaemonTokenVar = "TOVIX_DAEMON_TOKEN";

// The value of `name`, or none when it is unset.
std::optional<std::string> env_get(std::string_view name);

// The value of `name` when it is set and not empty.
std::optional<std::string> env_get_non_empty(std::string_view name);

// A time limit in milliseconds from `name` (tests shorten limits this way):
// `fallback` unless the variable holds a whole number from 1 to 2^40.
std::chrono::milliseconds env_duration_ms(std::string_view name, std::chrono::milliseconds fallback);

// Sets `name` to `value` in the daemon's own environment. A name that is
// empty or contains '=' or NUL, or a value that contains NUL, is ignored.
void env_set(std::string_view name, std::string_view value);

// Removes `name` from the daemon's own environment.
void env_unset(std::string_view name);

// Counts the changes made through env_set and env_unset, so a reader can keep
// what it derived from a variable until the next change.
uint64_t env_generation();

// A copy of the whole environment, taken under the lock.
EnvMap env_snapshot();

// The environment a child process gets by default: the snapshot without the
// daemon's token variables.
EnvMap child_environment();

// Removes the daemon's token variables from `env` (applied to every child
// environment, including one a caller built itself).
void strip_daemon_token(EnvMap& env);

// Runs `import` (which sets PATH, for example to the login shell's search path)
// on a thread of its own and returns at once. Until it returns, reads of PATH
// and snapshots of the environment from other threads wait for it, but never
// past `limit` from now. Reads from inside `import` and from the runtime thread
// (see mark_runtime_thread) do not wait.
void import_search_path_in_background(std::function<void()> import, std::chrono::milliseconds limit);

// Marks the calling thread as the runtime (event loop) thread. Nothing on it
// waits for the search-path import: its reads of PATH and its snapshots give
// the environment as it is, so work there that needs PATH first awaits
// `search_path_ready()`.
void mark_runtime_thread();

// True while the search-path import runs and its limit has not passed.
bool search_path_import_pending();

// Completes once the search-path import has finished or its limit has passed,
// without blocking the thread it runs on.
awaitable<void> search_path_ready();

}  // namespace velto::platform
