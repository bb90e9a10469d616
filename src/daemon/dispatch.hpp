#pragma once
// dispatch_rpc: the one place where a method name becomes work.

#include "daemon/method_table.hpp"

#include <optional>
#include <string_view>

namespace velto::daemon {

inline constexpr const char* kUnknownMethodPrefix = "unknown method: ";

// True for the methods whose body succeeds without a value: a null result
// from them is answered {"ok": true}.
bool answers_ok_without_value(std::string_view method);

// The compact result text of a method answered without running a body
// ("ping": {"ok":true}), or none.
std::optional<std::string_view> result_without_body(std::string_view method);

// Looks `method` up (exactly, byte for byte) and awaits its body. "ping"
// answers {"ok": true} without reading params. A C++ exception that escapes a
// body becomes an error text; it never ends the daemon.
awaitable<MethodResult> dispatch_rpc(const MethodTable& table, std::string_view client_version, const Json& params,
                                     DaemonState& state, ClaudeTerminalRegistry* terminals,
                                     std::string_view connection_id, std::string_view method);

}  // namespace velto::daemon
