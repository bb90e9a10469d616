#pragma once
// The keys under which the catalog metadata files a session: the engine prefix
// of a key as a client sends it, the stable key "<engine>:<workspace id>:<id>"
// under which new entries are written, and the older alias keys (the bare id
// and, for Codex, its "codex:" form) that are still looked up and cleared.
// Pure functions on texts; none fails.

#include "catalog/catalog_records.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::catalog {

enum class SessionKeyEngine : uint8_t { Codex, Claude, Gemini, OpenCode, Shared };

std::string_view session_key_engine_name(SessionKeyEngine engine);

// Splits a key (untrimmed, prefixes compared exactly) into its engine and the
// engine's own session id.
std::pair<SessionKeyEngine, std::string> parse_session_key_engine(std::string_view key);

// True for "<engine>:<non-blank>:<non-blank>" with a known engine name.
bool is_stable_session_key(std::string_view key);

// The key trimmed when it is stable already, else "<engine>:<workspace id>:<id>".
std::string stable_session_key(std::string_view workspace_id, std::string_view key);

// The trimmed id, and for the engine "codex" its "codex:" alias (or the id
// without that prefix).
std::vector<std::string> engine_session_id_aliases(std::string_view session_id, std::string_view engine);

// The stable key plus the aliases, sorted by bytes, without duplicates.
std::vector<std::string> candidate_session_keys(std::string_view workspace_id, std::string_view key,
                                                std::string_view engine);

// The entry's stable key for ordering and cursors: `stableSessionKey` unchanged
// when present, else built from engine, workspace and canonical or session id.
std::string catalog_entry_stable_key(const WorkspaceSessionCatalogEntry& entry);

// The entry's stable key (a blank `stableSessionKey` counts as absent) plus its
// aliases, sorted, without duplicates.
std::vector<std::string> catalog_entry_session_keys(const WorkspaceSessionCatalogEntry& entry);

// An archived key widened into every key a client may look it up by.
std::vector<std::string> session_key_aliases(std::string_view key);

}  // namespace velto::catalog
