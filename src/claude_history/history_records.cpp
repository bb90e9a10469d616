/*
 * Converts the history records to and from JSON by handing each one to the generic functions of
 * velto::json. Most records become a Json value; the cache entry alone is written as text and read
 * back from it.
 */
#include "claude_history/history_records.hpp"

namespace velto::claude_history {

std::string_view scan_diagnostic_code_text(ClaudeSessionScanDiagnosticCode code) { return json::enum_text(code); }

Json serialize_claude_session_summary(const ClaudeSessionSummary& s) { return json::to_value(s); }
Json serialize_claude_history_message(const ClaudeHistoryMessage& m) { return json::to_value(m); }
Json serialize_claude_history_load_result(const ClaudeHistoryLoadResult& r) { return json::to_value(r); }
Json serialize_claude_deferred_image_locator(const ClaudeDeferredImageLocator& l) { return json::to_value(l); }
Json serialize_claude_image_payload(const ClaudeDeferredImagePayload& p) { return json::to_value(p); }

std::string serialize_claude_source_fact_cache_entry(const ClaudeSessionSourceFactCacheEntry& e) {
  return json::to_compact_text(e);
}

// Reads through the same field list that the serializer writes with, so renaming a key there also
// decides which stored entries can still be read.
Result<ClaudeSessionSourceFactCacheEntry> deserialize_claude_source_fact_cache_entry(std::string_view text) {
  return json::decode_text<ClaudeSessionSourceFactCacheEntry>(text);
}

Result<ClaudeDeferredImageLocator> read_claude_deferred_image_locator(const Json& value) {
  return json::decode_value<ClaudeDeferredImageLocator>(value);
}

}  // namespace velto::claude_history
