/*
 * Decides which channel a request speaks on and which methods that channel admits, and writes the
 * reply lines as JSON text by hand around an encoded result or message. The numeric-id writers and
 * the any-JSON-id writer share the same helpers, which take the id as finished text, so both
 * produce the same layout. Keys are written in byte order: "error" before "id", "id" before
 * "result". Only the connection id generator keeps state, one per thread.
 */
#include "daemon/protocol.hpp"

#include "common/text.hpp"
#include "daemon/json_io.hpp"
#include "json/writer.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace velto::daemon {

namespace {

constexpr std::string_view kClaudePtyPrefix = "claude_pty_";

}  // namespace

std::string_view daemon_channel_name(DaemonChannel c) {
  return c == DaemonChannel::ClaudePty ? "claude-pty" : "control";
}

std::optional<uint64_t> request_id(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("id");
  // The JSON parser stores non-negative integers as unsigned, so -1, 7.0 and "7" give no id. A
  // number past 2^64-1 is parsed as a float and gives none either.
  if (it == request.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

Result<DaemonChannel> parse_daemon_channel(const Json& params) {
  if (!params.is_object()) return DaemonChannel::Control;
  auto it = params.find("channel");
  if (it == params.end() || !it->is_string()) return DaemonChannel::Control;
  const auto& name = it->get_ref<const std::string&>();
  if (name.empty() || name == "control") return DaemonChannel::Control;
  if (name == "claude-pty") return DaemonChannel::ClaudePty;
  return err(kUnsupportedChannel);
}

std::optional<std::string_view> channel_refusal(DaemonChannel channel, std::string_view method) {
  const bool pty = channel == DaemonChannel::ClaudePty;
  const size_t len = method.size();
  bool allowed;
  // An empty name is reported as missing only on the control channel; the terminal channel answers
  // it like a method it does not offer.
  if (len == 0) {
    if (!pty) return kMissingMethod;
    allowed = false;
  } else if (len == 4) {
    // "ping" is the one name both channels accept; other four-letter names belong to control.
    allowed = method == "ping" || !pty;
  } else if (len > 10) {
    // The prefix has 11 characters, so shorter names cannot carry it and fall to the last branch,
    // which is control only. "claude_pty_open" is thus allowed on the terminal channel and refused
    // on control.
    const bool terminal_method = method.substr(0, kClaudePtyPrefix.size()) == kClaudePtyPrefix;
    allowed = pty ? terminal_method : !terminal_method;
  } else {
    allowed = !pty;
  }
  if (allowed) return std::nullopt;
  return kMethodUnavailable;
}

bool tokens_equal(std::string_view offered, std::string_view expected) { return constant_time_equal(offered, expected); }

namespace {

// The reply lines around an id already written as JSON text.
void append_result_with_id(std::string& out, std::string_view id_text, const Json& result) {
  out += "{\"id\":";
  out += id_text;
  out += ",\"result\":";
  append_compact(out, result);
  out += '}';
}

void append_error_with_id(std::string& out, std::string_view id_text, std::string_view message) {
  out += "{\"error\":{\"message\":";
  append_string_literal(out, message);
  out += "},\"id\":";
  out += id_text;
  out += '}';
}

// Needs no JSON encoder, so it can still answer after the encoder has failed. The message goes in
// unescaped and must stay free of quotes, backslashes and control characters.
std::string serialization_failed_with_id(std::string_view id_text) {
  std::string out = R"({"error":{"message":")";
  out += kSerializationFailed;
  out += R"("},"id":)";
  out += id_text;
  out += '}';
  return out;
}

}  // namespace

void append_result_line(std::string& out, uint64_t id, const Json& result) {
  append_result_with_id(out, std::to_string(id), result);
}

void append_error_line(std::string& out, uint64_t id, std::string_view message) {
  append_error_with_id(out, std::to_string(id), message);
}

std::string rpc_result_line(uint64_t id, const Json& result) {
  std::string out;
  // The 48 covers the wrapping: 6 bytes before the id, up to 20 digits, 10 for the result key and
  // 1 closing brace, 37 at most.
  out.reserve(json::compact_size_hint(result) + 48);
  append_result_line(out, id, result);
  return out;
}

std::string rpc_result_line(uint64_t id, Json&& result) {
  auto text = json::take_written_text(result);
  // Without text written ahead, the value is encoded by the const overload.
  if (!text) return rpc_result_line(id, std::as_const(result));
  char prefix[48] = "{\"id\":";
  // `{"id":` fills 6 bytes, so the digits start there. With 20 digits and the 10-byte result key
  // the prefix needs at most 36 of its 48 bytes, which leaves to_chars enough room.
  char* end = std::to_chars(prefix + 6, prefix + sizeof prefix, id).ptr;
  static constexpr std::string_view kResultKey = ",\"result\":";
  std::memcpy(end, kResultKey.data(), kResultKey.size());
  end += kResultKey.size();
  text->insert(0, prefix, static_cast<size_t>(end - prefix));
  text->push_back('}');
  return std::move(*text);
}

std::string rpc_error_line(uint64_t id, std::string_view message) {
  std::string out;
  append_error_line(out, id, message);
  return out;
}

std::string serialization_failed_line(uint64_t id) { return serialization_failed_with_id(std::to_string(id)); }

std::string rpc_reply_line(const Json& id, const Result<Json>& outcome) {
  const std::string id_text = dump_compact(id);
  std::string out;
  try {
    if (outcome)
      append_result_with_id(out, id_text, *outcome);
    else
      append_error_with_id(out, id_text, outcome.error());
  } catch (const std::exception&) {
    // Assigning replaces whatever part of the reply was written before the throw, so no broken
    // line goes out.
    out = serialization_failed_with_id(id_text);
  }
  return out;
}

std::string new_connection_id() {
  // One generator per thread needs no lock; it is seeded once, on the thread's first call.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  // 32 hex digits, 4 hyphens and the closing NUL.
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return s;
}

}  // namespace velto::daemon
