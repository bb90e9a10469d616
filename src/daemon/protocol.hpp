#pragma once
// The parts of the line protocol that every transport shares (TCP connections
// and the web service's relays): channels and their method rule, request ids,
// reply lines and connection ids.

#include "common/result.hpp"
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::daemon {

using Json = nlohmann::json;

inline constexpr const char* kChannelAlreadyBound = "daemon channel already bound";
inline constexpr const char* kUnsupportedChannel = "unsupported daemon channel";
inline constexpr const char* kMethodUnavailable = "method unavailable on daemon channel";
inline constexpr const char* kMissingMethod = "missing method";
// The error of a reply whose result cannot be written.
inline constexpr const char* kSerializationFailed = "serialization failed";

enum class DaemonChannel { Control, ClaudePty };
std::string_view daemon_channel_name(DaemonChannel c);

// The id of a request: only a JSON integer from 0 to 2^64-1 counts.
std::optional<uint64_t> request_id(const Json& request);
// "control" for absent / non-string / "" / "control", "claude-pty", else the error.
Result<DaemonChannel> parse_daemon_channel(const Json& params);
// The channel rule: none when the method may be called, else the error text.
std::optional<std::string_view> channel_refusal(DaemonChannel channel, std::string_view method);
// Compares in time that depends only on the expected token's length.
bool tokens_equal(std::string_view offered, std::string_view expected);

// Reply lines, without the line feed.
void append_result_line(std::string& out, uint64_t id, const Json& result);
void append_error_line(std::string& out, uint64_t id, std::string_view message);
std::string rpc_result_line(uint64_t id, const Json& result);
// The same from a result no longer needed: text written ahead (which its
// writer checked) becomes the line in place, with no copy and no second look.
std::string rpc_result_line(uint64_t id, Json&& result);
std::string rpc_error_line(uint64_t id, std::string_view message);
// The reply to request `id` when its result cannot be written (it still
// carries the request's id). Never throws.
std::string serialization_failed_line(uint64_t id);
// The reply line to a request whose id may be any JSON value (the web
// service's calls): its result or error, else "serialization failed".
std::string rpc_reply_line(const Json& id, const Result<Json>& outcome);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_connection_id();

}  // namespace velto::daemon
