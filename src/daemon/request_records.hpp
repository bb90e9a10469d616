/*
 * Pairs plain request structs with descriptions that tie each member to its JSON key and mark it
 * required, optional or defaulted. The structs carry no checks of their own; the rules for
 * accepting a request stand in the RecordDesc specializations further down. A new member therefore
 * needs a change in both places: one missing from the field list has no key to be read from. The
 * terminal requests also set a flag to refuse unknown keys, which the RPC call does not.
 */
#pragma once
// Requests decoded whole into a record rather than read key by key: the
// JSON-RPC call the web service receives, and the params of the Claude
// terminal methods (which refuse members they do not know).

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velto::daemon {

struct RpcRequest {
  std::optional<json::Value> id;  // any JSON value; null or missing is none
  // {"id":1,"method":"ping"} gives the id 1, the method "ping" and null params.
  std::string method;
  json::Value params;  // null when missing
};

struct ClaudePtyOpenRequest {
  std::string workspace_id;  // "workspaceId"
  std::string terminal_id;   // "terminalId"
  // The zeros matter only to a record built in code, since both sizes are required in the JSON.
  // The type limits each to 0..65535.
  uint16_t cols = 0;
  uint16_t rows = 0;
  // Kept optional so that an absent model can be told from an empty string.
  std::optional<std::string> model;
};

struct ClaudePtyWriteRequest {
  std::string session_id;   // "sessionId"
  std::string lease_token;  // "leaseToken"
  // Holds the text as it was sent; nothing here decodes it.
  std::string data_b64;     // "dataB64"
};

struct ClaudePtyResizeRequest {
  std::string session_id;
  std::string lease_token;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

struct ClaudePtyCloseRequest {
  std::string session_id;
  std::string lease_token;
};

struct ClaudePtyAttachRequest {
  std::string session_id;
  std::string lease_token;
  // A full 64-bit unsigned number. The key is required, so a caller starting from zero has to send
  // 0.
  uint64_t after_seq = 0;  // "afterSeq"
};

// What the Claude terminal methods answer for any params they cannot decode.
inline constexpr std::string_view kInvalidClaudeTerminalRequest = "Invalid Claude terminal request";

}  // namespace velto::daemon

// The specializations stand outside velto::daemon because C++ allows them only in a namespace that
// encloses velto::json. They must be visible before the first use of the record's description, so
// they stay in this header beside the structs.
template <>
struct velto::json::RecordDesc<velto::daemon::RpcRequest> {
  using R = velto::daemon::RpcRequest;
  static constexpr std::string_view name = "RpcRequest";
  static const FieldList<R>& fields() {
    // Built on the first call and shared by later ones; the language makes this first construction
    // safe across threads. Only "method" is required here.
    static const FieldList<R> f{field<&R::id>("id").optional(), field<&R::method>("method").required(),
                                field<&R::params>("params").defaulted()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::daemon::ClaudePtyOpenRequest> {
  using R = velto::daemon::ClaudePtyOpenRequest;
  static constexpr std::string_view name = "ClaudePtyOpenRequest";
  // With this set, a misspelt "modle" is an error instead of a silently ignored model.
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    // The JSON keys are camelCase while the members are snake_case, so each key is spelled out.
    // Changing a key changes what clients must send; renaming a member does not.
    static const FieldList<R> f{field<&R::workspace_id>("workspaceId").required(),
                                field<&R::terminal_id>("terminalId").required(), field<&R::cols>("cols").required(),
                                field<&R::rows>("rows").required(), field<&R::model>("model").optional()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::daemon::ClaudePtyWriteRequest> {
  using R = velto::daemon::ClaudePtyWriteRequest;
  static constexpr std::string_view name = "ClaudePtyWriteRequest";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::lease_token>("leaseToken").required(),
                                field<&R::data_b64>("dataB64").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::daemon::ClaudePtyResizeRequest> {
  using R = velto::daemon::ClaudePtyResizeRequest;
  static constexpr std::string_view name = "ClaudePtyResizeRequest";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    // Both sizes are required, so a resize cannot change one dimension and leave out the other.
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::lease_token>("leaseToken").required(), field<&R::cols>("cols").required(),
                                field<&R::rows>("rows").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::daemon::ClaudePtyCloseRequest> {
  using R = velto::daemon::ClaudePtyCloseRequest;
  static constexpr std::string_view name = "ClaudePtyCloseRequest";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::lease_token>("leaseToken").required()};
    return f;
  }
};

template <>
struct velto::json::RecordDesc<velto::daemon::ClaudePtyAttachRequest> {
  using R = velto::daemon::ClaudePtyAttachRequest;
  static constexpr std::string_view name = "ClaudePtyAttachRequest";
  static constexpr bool deny_unknown_fields = true;
  static const FieldList<R>& fields() {
    // The session and its lease token are required together here, as in the write, resize and
    // close requests.
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::lease_token>("leaseToken").required(),
                                field<&R::after_seq>("afterSeq").required()};
    return f;
  }
};
