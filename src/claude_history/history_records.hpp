/*
 * Plain data structs come first, then the velto::json specialisations that tie each struct member
 * to a JSON key. The structs hold no conversion code: the functions declared between the two parts
 * pass them to the generic JSON code, which finds its way by these descriptions. A new member
 * therefore reaches JSON only once it is added to the matching field list as well. The
 * specialisations stay in this header because C++ needs them declared before any code that would
 * instantiate a conversion of the type.
 */
#pragma once
// The records of the Claude session history and their JSON forms: the listed
// session, the loaded messages with their usage, the deferred images, and the
// source facts, scan diagnostics and cache entries of the summary scan.
// Values written for clients have their keys in byte order; the cache entry
// is written as compact text in field order.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::claude_history {

using Json = nlohmann::json;

// An optional member keeps "not known" apart from a real value: file_size_bytes without a value is
// not a file of 0 bytes. first_message is a plain string, while the source fact has an optional
// for its first user message, so building a summary from a fact needs a text for the case without
// one.
struct ClaudeSessionSummary {
  std::string session_id;
  std::string first_message;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  uint64_t message_count = 0;
  std::optional<uint64_t> file_size_bytes;
  std::optional<std::string> cwd;
  std::optional<std::string> attribution_status;
  std::optional<std::string> attribution_reason;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> subagent_type;
};

// Says where an image sits in a transcript instead of carrying its data, so that the image can be
// fetched later. It is the one record here with a reader from a Json value,
// read_claude_deferred_image_locator.
struct ClaudeDeferredImageLocator {
  std::string session_id;
  uint64_t line_index = 0;
  // Counts from 0 over the whole content array, blocks that are not images included: in [text,
  // image] the image has index 1. A reader must count the same way to find the block again.
  uint64_t block_index = 0;
  std::optional<std::string> message_id;
  std::string media_type;
};

// Stands in for an inline image that was too long to send with its message. omitted_image_payload
// fills both media_type members, here and in the locator, from the same text.
struct ClaudeDeferredImage {
  ClaudeDeferredImageLocator locator;
  std::string media_type;
  // Worked out from the length of the base64 text without decoding it, so it is a size to display
  // or plan with, not a checked length.
  uint64_t estimated_byte_size = 0;
  // omitted_image_payload leaves this default in place, so the text reaches clients as it stands
  // here.
  std::string reason = "large-inline-image";
};

// Repeats the locator beside the image data, which lets a receiver match the payload to the image
// it asked for.
struct ClaudeDeferredImagePayload {
  ClaudeDeferredImageLocator locator;
  std::string src;
  std::string media_type;
  uint64_t byte_size = 0;
};

// The four plain strings are there for every message, if need be empty, and the optionals depend
// on the message. For the two lists, no value and an empty list are different states: only the
// first counts as none when the record is written.
struct ClaudeHistoryMessage {
  std::string id;
  std::string role;
  std::string text;
  std::optional<std::vector<std::string>> images;
  std::optional<std::vector<ClaudeDeferredImage>> deferred_images;
  std::optional<std::string> timestamp;
  std::string kind;
  std::optional<std::string> tool_type;
  std::optional<std::string> title;
  // Kept as a whole JSON value because its shape depends on the tool. An optional without a value
  // differs from one that holds a JSON null.
  std::optional<Json> tool_input;
  std::optional<Json> tool_output;
  std::optional<std::string> status;
};

// Each count is optional by itself, so a count that was not reported is not mistaken for 0.
struct ClaudeHistoryUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_creation_input_tokens;
  std::optional<int64_t> cache_read_input_tokens;
};

struct ClaudeHistoryLoadResult {
  std::vector<ClaudeHistoryMessage> messages;
  std::optional<ClaudeHistoryUsage> usage;
};

// JSON carries the texts of the EnumDesc table below, not these numbers, so the order here may
// change without touching stored entries. A new code needs a row in that table too.
enum class ClaudeSessionScanDiagnosticCode {
  UnreadableFile,
  EmptyTranscript,
  MissingSessionId,
  CwdOutsideAttributionScope,
  MissingCwdWithoutFallback,
  MalformedTranscript,
};

// What the scan learned about one transcript file. It is stored inside a cache entry, so a change
// to its members or keys also changes the cache format.
struct ClaudeSessionSourceFact {
  std::string canonical_session_id;
  std::string display_session_id;
  std::string physical_path;
  std::optional<std::string> claude_project_dir;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> first_real_user_message;
  int64_t updated_at = 0;
  int64_t created_at = 0;
  uint64_t message_count = 0;
  std::optional<uint64_t> file_size_bytes;
  std::optional<int64_t> file_mtime_ms;
  std::string source_health;
  std::optional<std::string> attribution_status;
  std::optional<std::string> attribution_reason;
  std::optional<std::string> subagent_type;
  // Compares every member, and a member added later joins in by itself. Two optionals without a
  // value are equal, while no value and 0 are not.
  friend bool operator==(const ClaudeSessionSourceFact&, const ClaudeSessionSourceFact&) = default;
};

struct ClaudeSessionScanDiagnostic {
  ClaudeSessionScanDiagnosticCode code = ClaudeSessionScanDiagnosticCode::UnreadableFile;
  std::string reason;
  std::string physical_path;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  friend bool operator==(const ClaudeSessionScanDiagnostic&, const ClaudeSessionScanDiagnostic&) = default;
};

// Path, modification time and size stand here as well as in the fact, so they are at hand even for
// a file that gave no fact and only diagnostics.
struct ClaudeSessionSourceFactCacheEntry {
  // A new entry gets both version numbers from these defaults, whereas a decoded entry has the
  // numbers it was stored with. Decoding only fills them in; comparing them with the current ones
  // is up to the code that loads the entry.
  uint32_t schema_version = 1;
  uint32_t scanner_version = 2;
  std::string cache_namespace;
  std::string physical_path;
  std::optional<int64_t> file_mtime_ms;
  std::optional<uint64_t> file_size_bytes;
  std::optional<ClaudeSessionSourceFact> fact;
  std::vector<ClaudeSessionScanDiagnostic> diagnostics;
};

// Gives the text from the EnumDesc table, for example "missing-session-id" for MissingSessionId.
std::string_view scan_diagnostic_code_text(ClaudeSessionScanDiagnosticCode code);

Json serialize_claude_session_summary(const ClaudeSessionSummary& s);
Json serialize_claude_history_message(const ClaudeHistoryMessage& m);
Json serialize_claude_history_load_result(const ClaudeHistoryLoadResult& r);
Json serialize_claude_deferred_image_locator(const ClaudeDeferredImageLocator& l);
Json serialize_claude_image_payload(const ClaudeDeferredImagePayload& p);
std::string serialize_claude_source_fact_cache_entry(const ClaudeSessionSourceFactCacheEntry& e);
// Returns a Result because stored text may be damaged or have another shape; check it before using
// the entry.
Result<ClaudeSessionSourceFactCacheEntry> deserialize_claude_source_fact_cache_entry(std::string_view text);
Result<ClaudeDeferredImageLocator> read_claude_deferred_image_locator(const Json& value);

}  // namespace velto::claude_history

namespace velto::json {

// The pattern of all the record descriptions below: a member pointer as template argument, then
// its JSON key. A renamed member stops the build, but a mistyped key compiles and simply changes
// the JSON.
template <>
struct RecordDesc<claude_history::ClaudeSessionSummary> {
  using R = claude_history::ClaudeSessionSummary;
  static constexpr std::string_view name = "ClaudeSessionSummary";
  // The list is a function-local static, built on the first call and shared from then on. This
  // avoids any dependence on the initialisation order of other files, and the returned reference
  // stays valid while the program runs.
  static const FieldList<R>& fields() {
    static const FieldList<R> f{
        field<&R::session_id>("sessionId").required(),
        field<&R::first_message>("firstMessage").required(),
        field<&R::updated_at>("updatedAt").required(),
        field<&R::created_at>("createdAt").required(),
        field<&R::message_count>("messageCount").required(),
        field<&R::file_size_bytes>("fileSizeBytes").omit_if_none(),
        field<&R::cwd>("cwd").omit_if_none(),
        field<&R::attribution_status>("attributionStatus").omit_if_none(),
        field<&R::attribution_reason>("attributionReason").omit_if_none(),
        field<&R::parent_session_id>("parentSessionId").omit_if_none(),
        field<&R::subagent_type>("subagentType").omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeDeferredImageLocator> {
  using R = claude_history::ClaudeDeferredImageLocator;
  static constexpr std::string_view name = "ClaudeDeferredImageLocator";
  static const FieldList<R>& fields() {
    // This record is read as well as written, so messageId is marked optional() besides being
    // omitted when it has no value. The other four keys are required, since they say which image
    // is meant.
    static const FieldList<R> f{field<&R::session_id>("sessionId").required(),
                                field<&R::line_index>("lineIndex").required(),
                                field<&R::block_index>("blockIndex").required(),
                                field<&R::message_id>("messageId").optional().omit_if_none(),
                                field<&R::media_type>("mediaType").required()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeDeferredImage> {
  using R = claude_history::ClaudeDeferredImage;
  static constexpr std::string_view name = "ClaudeDeferredImage";
  static const FieldList<R>& fields() {
    // The locator is a nested record with a description of its own, so a change to its keys shows
    // up here and in the payload too.
    static const FieldList<R> f{field<&R::locator>("locator").required(),
                                field<&R::media_type>("mediaType").required(),
                                field<&R::estimated_byte_size>("estimatedByteSize").required(),
                                field<&R::reason>("reason").required()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeDeferredImagePayload> {
  using R = claude_history::ClaudeDeferredImagePayload;
  static constexpr std::string_view name = "ClaudeDeferredImagePayload";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{field<&R::locator>("locator").required(), field<&R::src>("src").required(),
                                field<&R::media_type>("mediaType").required(),
                                field<&R::byte_size>("byteSize").required()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeHistoryMessage> {
  using R = claude_history::ClaudeHistoryMessage;
  static constexpr std::string_view name = "ClaudeHistoryMessage";
  static const FieldList<R>& fields() {
    // The required keys are those of the plain strings, so an empty text is still written. Every
    // optional member is left out when it has no value.
    static const FieldList<R> f{field<&R::id>("id").required(),
                                field<&R::role>("role").required(),
                                field<&R::text>("text").required(),
                                field<&R::images>("images").omit_if_none(),
                                field<&R::deferred_images>("deferredImages").omit_if_none(),
                                field<&R::timestamp>("timestamp").omit_if_none(),
                                field<&R::kind>("kind").required(),
                                field<&R::tool_type>("toolType").omit_if_none(),
                                field<&R::title>("title").omit_if_none(),
                                field<&R::tool_input>("toolInput").omit_if_none(),
                                field<&R::tool_output>("toolOutput").omit_if_none(),
                                field<&R::status>("status").omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeHistoryUsage> {
  using R = claude_history::ClaudeHistoryUsage;
  static constexpr std::string_view name = "ClaudeHistoryUsage";
  static const FieldList<R>& fields() {
    // None of the four asks to be omitted when it has no value, unlike the optional fields of the
    // message and the summary.
    static const FieldList<R> f{field<&R::input_tokens>("inputTokens"),
                                field<&R::output_tokens>("outputTokens"),
                                field<&R::cache_creation_input_tokens>("cacheCreationInputTokens"),
                                field<&R::cache_read_input_tokens>("cacheReadInputTokens")};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeHistoryLoadResult> {
  using R = claude_history::ClaudeHistoryLoadResult;
  static constexpr std::string_view name = "ClaudeHistoryLoadResult";
  static const FieldList<R>& fields() {
    // A transcript without messages still gives a "messages" key with an empty list, while "usage"
    // disappears when there is none.
    static const FieldList<R> f{field<&R::messages>("messages").required(),
                                field<&R::usage>("usage").omit_if_none()};
    return f;
  }
};

template <>
struct EnumDesc<claude_history::ClaudeSessionScanDiagnosticCode> {
  using E = claude_history::ClaudeSessionScanDiagnosticCode;
  static constexpr std::string_view name = "ClaudeSessionScanDiagnosticCode";
  // The array size must match the number of rows. With a size too large, C++ fills the rest with
  // zero values, which here means extra UnreadableFile rows with an empty text; with one too small
  // the build fails.
  static constexpr std::array<std::pair<E, std::string_view>, 6> values{{
      {E::UnreadableFile, "unreadable-file"},
      {E::EmptyTranscript, "empty-transcript"},
      {E::MissingSessionId, "missing-session-id"},
      {E::CwdOutsideAttributionScope, "cwd-outside-attribution-scope"},
      {E::MissingCwdWithoutFallback, "missing-cwd-without-fallback"},
      {E::MalformedTranscript, "malformed-transcript"},
  }};
};

template <>
struct RecordDesc<claude_history::ClaudeSessionSourceFact> {
  using R = claude_history::ClaudeSessionSourceFact;
  static constexpr std::string_view name = "ClaudeSessionSourceFact";
  static const FieldList<R>& fields() {
    // The cache text follows the order of this list, so moving a line changes the stored bytes of
    // an otherwise equal fact.
    static const FieldList<R> f{field<&R::canonical_session_id>("canonicalSessionId").required(),
                                field<&R::display_session_id>("displaySessionId").required(),
                                field<&R::physical_path>("physicalPath").required(),
                                field<&R::claude_project_dir>("claudeProjectDir").omit_if_none(),
                                field<&R::cwd>("cwd").omit_if_none(),
                                field<&R::parent_session_id>("parentSessionId").omit_if_none(),
                                field<&R::first_real_user_message>("firstRealUserMessage").omit_if_none(),
                                field<&R::updated_at>("updatedAt").required(),
                                field<&R::created_at>("createdAt").required(),
                                field<&R::message_count>("messageCount").required(),
                                field<&R::file_size_bytes>("fileSizeBytes").omit_if_none(),
                                field<&R::file_mtime_ms>("fileMtimeMs").omit_if_none(),
                                field<&R::source_health>("sourceHealth").required(),
                                field<&R::attribution_status>("attributionStatus").omit_if_none(),
                                field<&R::attribution_reason>("attributionReason").omit_if_none(),
                                field<&R::subagent_type>("subagentType").omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeSessionScanDiagnostic> {
  using R = claude_history::ClaudeSessionScanDiagnostic;
  static constexpr std::string_view name = "ClaudeSessionScanDiagnostic";
  static const FieldList<R>& fields() {
    // The code is written as its text from the EnumDesc table, so changing a text there affects
    // diagnostics that are already cached.
    static const FieldList<R> f{field<&R::code>("code").required(), field<&R::reason>("reason").required(),
                                field<&R::physical_path>("physicalPath").required(),
                                field<&R::session_id>("sessionId").omit_if_none(),
                                field<&R::cwd>("cwd").omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<claude_history::ClaudeSessionSourceFactCacheEntry> {
  using R = claude_history::ClaudeSessionSourceFactCacheEntry;
  static constexpr std::string_view name = "ClaudeSessionSourceFactCacheEntry";
  static const FieldList<R>& fields() {
    // Both versions, the namespace and the path are required, so text without them is no valid
    // entry. The fact may be without a value, and diagnostics are marked defaulted(), their
    // default being an empty list.
    static const FieldList<R> f{field<&R::schema_version>("schemaVersion").required(),
                                field<&R::scanner_version>("scannerVersion").required(),
                                field<&R::cache_namespace>("cacheNamespace").required(),
                                field<&R::physical_path>("physicalPath").required(),
                                field<&R::file_mtime_ms>("fileMtimeMs"),
                                field<&R::file_size_bytes>("fileSizeBytes"),
                                field<&R::fact>("fact"),
                                field<&R::diagnostics>("diagnostics").defaulted()};
    return f;
  }
};

}  // namespace velto::json
