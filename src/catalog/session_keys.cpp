/*
 * Turns session keys of differing shapes into a common form, so that lookups and writes can agree
 * on one session. Parsing takes an engine from the key's prefix, the stable form joins engine,
 * workspace and id with colons, and the alias functions list the other spellings of the same id.
 * Lists of combined keys are sorted and freed of duplicates before they are returned. The
 * functions keep no state and depend on their arguments alone.
 */
#include "catalog/session_keys.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace velto::catalog {

namespace {

// substr cuts the count to the text's length, so a text shorter than the prefix compares unequal
// instead of failing.
bool sk_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool sk_is_engine_name(std::string_view s) {
  return s == "opencode" || s == "claude" || s == "gemini" || s == "shared" || s == "codex";
}

// Splits at the first two ":" into at most three parts.
std::vector<std::string_view> sk_split3(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t a = key.find(':');
  if (a == std::string_view::npos) {
    parts.push_back(key);
    return parts;
  }
  parts.push_back(key.substr(0, a));
  size_t b = key.find(':', a + 1);
  if (b == std::string_view::npos) {
    parts.push_back(key.substr(a + 1));
    return parts;
  }
  parts.push_back(key.substr(a + 1, b - a - 1));
  // The remainder stays whole, further colons included: "codex:w1:codex:abc" gives "codex", "w1"
  // and "codex:abc".
  parts.push_back(key.substr(b + 1));
  return parts;
}

// Sorting has to come first, because std::unique drops only equal neighbours.
void sk_sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::string sk_built_key(const WorkspaceSessionCatalogEntry& entry) {
  std::string key = ascii_lower(trim_white_space(entry.engine));
  key += ':';
  key += entry.workspace_id;
  key += ':';
  // A canonical id that is absent or blank falls back to the trimmed session id. The workspace id
  // above is added untrimmed.
  std::string_view canonical =
      entry.canonical_session_id ? trim_white_space(*entry.canonical_session_id) : std::string_view{};
  key += canonical.empty() ? trim_white_space(entry.session_id) : canonical;
  return key;
}

}  // namespace

std::string_view session_key_engine_name(SessionKeyEngine engine) {
  switch (engine) {
    case SessionKeyEngine::Codex: return "codex";
    case SessionKeyEngine::Claude: return "claude";
    case SessionKeyEngine::Gemini: return "gemini";
    case SessionKeyEngine::OpenCode: return "opencode";
    case SessionKeyEngine::Shared: return "shared";
  }
  return "codex";
}

std::pair<SessionKeyEngine, std::string> parse_session_key_engine(std::string_view key) {
  // The shortest prefixes tested below have seven characters, so a shorter key cannot match.
  // "claude:" alone does match and yields an empty id.
  if (key.size() < 7) return {SessionKeyEngine::Codex, std::string(key)};
  if (sk_starts_with(key, "claude:")) return {SessionKeyEngine::Claude, std::string(key.substr(7))};
  if (sk_starts_with(key, "gemini:")) return {SessionKeyEngine::Gemini, std::string(key.substr(7))};
  if (key.size() >= 9 && sk_starts_with(key, "opencode:")) return {SessionKeyEngine::OpenCode, std::string(key.substr(9))};
  if (sk_starts_with(key, "shared:")) return {SessionKeyEngine::Shared, std::string(key.substr(7))};
  // A key without one of the prefixes above counts as Codex and is kept whole. "codex:abc"
  // therefore keeps its prefix in the id.
  return {SessionKeyEngine::Codex, std::string(key)};
}

bool is_stable_session_key(std::string_view key) {
  auto parts = sk_split3(key);
  return parts.size() == 3 && sk_is_engine_name(parts[0]) && !trim_white_space(parts[1]).empty() &&
         !trim_white_space(parts[2]).empty();
}

std::string stable_session_key(std::string_view workspace_id, std::string_view key) {
  // A stable key keeps the workspace it names, even when that differs from workspace_id.
  if (is_stable_session_key(key)) return std::string(trim_white_space(key));
  auto [engine, id] = parse_session_key_engine(key);
  std::string out(session_key_engine_name(engine));
  out += ':';
  out += workspace_id;
  out += ':';
  out += id;
  return out;
}

std::vector<std::string> engine_session_id_aliases(std::string_view session_id, std::string_view engine) {
  std::string_view id = trim_white_space(session_id);
  std::vector<std::string> out{std::string(id)};
  if (ascii_lower(trim_white_space(engine)) == "codex") {
    if (sk_starts_with(id, "codex:")) {
      // "codex:" is six characters long; with nothing after it there is no bare id to add.
      if (id.size() > 6) out.emplace_back(id.substr(6));
    } else {
      out.push_back("codex:" + std::string(id));
    }
  }
  return out;
}

std::vector<std::string> candidate_session_keys(std::string_view workspace_id, std::string_view key,
                                                std::string_view engine) {
  // For workspace "w1", key "abc" and engine "codex" the result is "abc", "codex:abc" and
  // "codex:w1:abc".
  std::vector<std::string> out{stable_session_key(workspace_id, key)};
  for (auto& alias : engine_session_id_aliases(key, engine)) out.push_back(std::move(alias));
  sk_sort_unique(out);
  return out;
}

std::string catalog_entry_stable_key(const WorkspaceSessionCatalogEntry& entry) {
  if (entry.stable_session_key) return *entry.stable_session_key;
  return sk_built_key(entry);
}

std::vector<std::string> catalog_entry_session_keys(const WorkspaceSessionCatalogEntry& entry) {
  std::vector<std::string> out;
  std::string_view stable =
      entry.stable_session_key ? trim_white_space(*entry.stable_session_key) : std::string_view{};
  out.push_back(stable.empty() ? sk_built_key(entry) : std::string(stable));
  for (auto& alias : engine_session_id_aliases(entry.session_id, entry.engine)) out.push_back(std::move(alias));
  sk_sort_unique(out);
  return out;
}

std::vector<std::string> session_key_aliases(std::string_view key) {
  std::string_view trimmed = trim_white_space(key);
  if (trimmed.empty()) return {};
  std::vector<std::string> out{std::string(trimmed)};
  auto parts = sk_split3(trimmed);
  if (parts.size() == 3 && sk_is_engine_name(parts[0]) && !trim_white_space(parts[1]).empty() &&
      !trim_white_space(parts[2]).empty()) {
    std::string engine = ascii_lower(trim_white_space(parts[0]));
    std::string id(trim_white_space(parts[2]));
    // For "claude:w1:abc" the list becomes the key itself, "abc" and "claude:abc"; the workspace
    // appears only in the full key.
    out.push_back(id);
    if (engine == "codex") {
      if (sk_starts_with(id, "codex:")) {
        if (id.size() > 6) out.push_back(id.substr(6));
      } else {
        out.push_back("codex:" + id);
      }
    } else {
      out.push_back(engine + ":" + id);
    }
  }
  sk_sort_unique(out);
  return out;
}

}  // namespace velto::catalog
