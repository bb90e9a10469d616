/*
 * Turns a session catalog query and an optional cursor into one page of entries. A query is
 * normalised, entries are filtered and sorted newest first, and the cursor is resolved to a start
 * index in that order; the page's last entry then yields the next cursor. Cursor encoding, the
 * comparison and the start search depend on the same four sort fields, so they have to change
 * together. Window helpers estimate how far sources must be read and whether a cut reading still
 * proves a page right. Source statuses are merged per engine and kind, and sessions known just
 * from metadata become placeholder entries. The one piece of shared state is an atomic counter of
 * ordered entries.
 */
#include "catalog/catalog_query.hpp"

#include "catalog/session_keys.hpp"
#include "catalog/session_store.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <unordered_set>

namespace velto::catalog {

namespace {

using Ordered = nlohmann::ordered_json;

// Absent and whitespace-only text both come back as nullopt, so callers treat a blank filter like
// a missing one.
std::optional<std::string> cq_trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// An optional "+" and decimal digits within 64 bits; anything else is 0.
uint64_t cq_parse_count(std::string_view text) {
  // A single sign is dropped: "+12" gives 12, while "++12" fails the digit check below and gives
  // 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond 64 bits sets ec, so an overflowing number counts as 0 rather than being
  // clamped.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 0;
  return value;
}

// Produces the URL-safe alphabet without padding; cq_base64url_decode reverses both changes.
std::string cq_base64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Accepts just the form cq_base64url writes. The standard alphabet's "+" and "/" and the "="
// padding are refused before the text is mapped back, so "ab+/" fails although it is ordinary
// base64.
std::optional<std::string> cq_base64url_decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // One leftover character carries 6 bits, less than a byte, so this length cannot come from an
  // encoder. Remainders 2 and 3 are padded back: "QQ" becomes "QQ==".
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  return base64_decode_canonical(s);
}

// Reads a cursor from either an object with named keys or a seven-element array in the order of
// read's parameters. Both shapes go through the same checks, and a failed check rejects the whole
// cursor, so a half-filled one is not returned.
std::optional<SessionCatalogStableCursor> cq_cursor_from_json(const json::Value& v) {
  SessionCatalogStableCursor c;
  auto read = [&c](const json::Value& version, const json::Value& updated, const json::Value& session,
                   const json::Value& workspace, const json::Value* stable, const json::Value& fingerprint,
                   const json::Value& offset) -> bool {
    // The range is checked before the cast to uint8_t below; otherwise 257 would wrap to 1 and
    // pass for the supported version.
    if (!version.is_number_unsigned() || version.get<uint64_t>() > 255) return false;
    if (!updated.is_number_integer()) return false;
    if (!session.is_string() || !workspace.is_string() || !fingerprint.is_string()) return false;
    if (!offset.is_number_unsigned()) return false;
    // The stable key may be missing (objects), null or a string. The first two leave it unset;
    // other types reject the cursor.
    if (stable && !stable->is_null() && !stable->is_string()) return false;
    // The parser stores non-negative integers as unsigned, so a value above INT64_MAX passes the
    // integer check and would turn negative when read as int64_t.
    if (updated.is_number_unsigned() && updated.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    c.version = static_cast<uint8_t>(version.get<uint64_t>());
    c.updated_at = updated.get<int64_t>();
    c.session_id = session.get<std::string>();
    c.workspace_id = workspace.get<std::string>();
    if (stable && stable->is_string()) c.stable_session_key = stable->get<std::string>();
    c.query_fingerprint = fingerprint.get<std::string>();
    c.offset_hint = offset.get<uint64_t>();
    return true;
  };
  if (v.is_object()) {
    static const char* const keys[] = {"version", "updatedAt", "sessionId", "workspaceId", "queryFingerprint",
                                       "offsetHint"};
    for (const char* k : keys)
      if (!v.contains(k)) return std::nullopt;
    const json::Value* stable = v.contains("stableSessionKey") ? &v.at("stableSessionKey") : nullptr;
    if (!read(v.at("version"), v.at("updatedAt"), v.at("sessionId"), v.at("workspaceId"), stable,
              v.at("queryFingerprint"), v.at("offsetHint")))
      return std::nullopt;
    return c;
  }
  if (v.is_array() && v.size() == 7) {
    if (!read(v[0], v[1], v[2], v[3], &v[4], v[5], v[6])) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

std::string cq_stable_key_or_empty(const std::optional<std::string>& key) { return key ? *key : std::string(); }

}  // namespace

// The root locale keeps lowercasing independent of the machine's language settings; under Turkish
// rules, for instance, "I" would not become "i". Queries and entry fields both pass through here,
// so their results can be compared byte by byte.
std::string catalog_unicode_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------- query

Result<WorkspaceSessionCatalogQuery> decode_catalog_query(const json::Value& value) {
  // JSON null stands for a query without filters, which leaves every field at its default.
  if (value.is_null()) return WorkspaceSessionCatalogQuery{};
  return json::decode_value<WorkspaceSessionCatalogQuery>(value);
}

// Unknown or blank text falls back to Active instead of failing. " ARCHIVED " is trimmed and
// lowercased, so it gives Archived.
WorkspaceSessionCatalogStatus parse_catalog_status(const std::optional<std::string>& status) {
  if (!status) return WorkspaceSessionCatalogStatus::Active;
  std::string t = ascii_lower(trim_white_space(*status));
  if (t == "archived") return WorkspaceSessionCatalogStatus::Archived;
  if (t == "all") return WorkspaceSessionCatalogStatus::All;
  return WorkspaceSessionCatalogStatus::Active;
}

namespace {
const char* cq_status_text(WorkspaceSessionCatalogStatus s) {
  switch (s) {
    case WorkspaceSessionCatalogStatus::Archived: return "archived";
    case WorkspaceSessionCatalogStatus::All: return "all";
    default: return "active";
  }
}
}  // namespace

// Identifies the filters a cursor was made for; cq_page_start restarts at the first entry when the
// text differs. The page limit is not part of it, so a client may change the page size between
// pages. Status goes through the parser first, so an absent status and "active" give the same
// text.
std::string catalog_query_fingerprint(const WorkspaceSessionCatalogQuery& query) {
  try {
    // The ordered JSON type keeps insertion order, which makes the order of the assignments below
    // part of the fingerprint. Reordering, renaming or adding a key makes stable cursors already
    // handed out mismatch.
    Ordered o = Ordered::object();
    auto lowered = [](const std::optional<std::string>& t) -> Ordered {
      auto v = cq_trimmed_nonempty(t);
      return v ? Ordered(ascii_lower(*v)) : Ordered(nullptr);
    };
    o["keyword"] = lowered(query.keyword);
    o["engine"] = lowered(query.engine);
    o["status"] = cq_status_text(parse_catalog_status(query.status));
    auto folder = folder_filter_id(query.folder_id);
    o["folderId"] = folder ? Ordered(*folder) : Ordered(nullptr);
    o["sessionAttributionMode"] =
        query.session_attribution_mode == WorkspaceSessionAttributionMode::WorkspaceOnly ? "workspace-only" : "related";
    return o.dump();
  } catch (const std::exception&) {
    // dump throws on strings that are not valid UTF-8; this fixed text replaces the fingerprint in
    // that case.
    return "{}";
  }
}

// Writes the position of `entry`, meant to be the last one of a page, as a "stable:" cursor. It
// holds the fields compare_catalog_entries sorts by, so the next page can be found even if entries
// were added or removed in between.
std::string encode_catalog_cursor(const WorkspaceSessionCatalogEntry& entry, const WorkspaceSessionCatalogQuery& query,
                                  uint64_t offset_hint) {
  try {
    Ordered o = Ordered::object();
    o["version"] = 1;
    o["updatedAt"] = entry.updated_at;
    o["sessionId"] = entry.session_id;
    o["workspaceId"] = entry.workspace_id;
    // The key is left out when unset; cq_cursor_from_json accepts objects without it.
    if (entry.stable_session_key) o["stableSessionKey"] = *entry.stable_session_key;
    o["queryFingerprint"] = catalog_query_fingerprint(query);
    // The hint does not choose the page start. catalog_fetch_window uses it to estimate how many
    // entries must be read.
    o["offsetHint"] = offset_hint;
    return "stable:" + cq_base64url(o.dump());
  } catch (const std::exception&) {
    // If the JSON cannot be written, for example because an id is not valid UTF-8, the cursor
    // degrades to a plain offset, which decode_catalog_cursor also reads.
    return "offset:" + std::to_string(offset_hint);
  }
}

// The result is either a plain offset or a stable cursor. Text that cannot be read gives offset 0,
// so a damaged cursor leads to the first page rather than an error.
DecodedCatalogCursor decode_catalog_cursor(const std::optional<std::string>& text) {
  if (!text) return uint64_t{0};
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return uint64_t{0};
  if (t.size() >= 7 && t.substr(0, 7) == "offset:") return cq_parse_count(t.substr(7));
  if (t.size() >= 7 && t.substr(0, 7) == "stable:") {
    auto bytes = cq_base64url_decode(t.substr(7));
    if (!bytes) return uint64_t{0};
    // The last argument turns exceptions off; malformed JSON comes back as a discarded value,
    // checked next.
    json::Value v = json::Value::parse(*bytes, nullptr, false);
    if (v.is_discarded()) return uint64_t{0};
    auto cursor = cq_cursor_from_json(v);
    if (!cursor || cursor->version != 1) return uint64_t{0};
    return std::move(*cursor);
  }
  // Text without a known prefix is taken as a bare offset: "25" gives 25 and "abc" gives 0.
  return cq_parse_count(t);
}

// Maps the requested limit into 1 to 9999: absent gives 50, 0 gives 1 and 20000 gives 9999. Since
// the result is at least 1, a page makes progress whenever entries remain.
uint64_t effective_catalog_limit(std::optional<uint32_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return std::min<uint64_t>(*limit, 9999);
}

std::optional<uint64_t> catalog_fetch_window(const WorkspaceSessionCatalogQuery& query,
                                             const std::optional<std::string>& cursor, std::optional<uint32_t> limit) {
  // Keyword, folder and archived filters may pass few of the entries read, so no count read from
  // the front is known to fill the page. nullopt asks for an unbounded reading.
  if (cq_trimmed_nonempty(query.keyword)) return std::nullopt;
  if (folder_filter_id(query.folder_id)) return std::nullopt;
  if (parse_catalog_status(query.status) == WorkspaceSessionCatalogStatus::Archived) return std::nullopt;
  auto decoded = decode_catalog_cursor(cursor);
  uint64_t offset = std::holds_alternative<uint64_t>(decoded)
                        ? std::get<uint64_t>(decoded)
                        : std::get<SessionCatalogStableCursor>(decoded).offset_hint;
  // One entry beyond the page is needed to tell whether a next page exists. With offset 100 and no
  // limit the window is 100 + 50 + 1 = 151.
  uint64_t need = effective_catalog_limit(limit) + 1;
  // Tested by subtraction because the sum itself could wrap round to a tiny window for a huge
  // offset in the cursor.
  if (offset > UINT64_MAX - need) return kUnboundedWindow;
  return offset + need;
}

// ---------------------------------------------------------------- filter, order

bool entry_matches_engine_and_keyword(const WorkspaceSessionCatalogEntry& entry,
                                      const std::optional<std::string>& engine,
                                      const std::optional<std::string>& keyword) {
  // The engine is compared exactly, and the keyword is searched for in lowercased fields, so the
  // caller must pass both already normalised, as order_catalog_entries does.
  if (engine && *engine != entry.engine) return false;
  if (!keyword) return true;
  // Just the field is lowercased here; a keyword containing capitals would not match.
  auto has = [&](std::string_view field) {
    return catalog_unicode_lower(field).find(*keyword) != std::string::npos;
  };
  auto opt = [](const std::optional<std::string>& t) -> std::string_view { return t ? std::string_view(*t) : ""; };
  return has(entry.title) || has(entry.session_id) || has(opt(entry.source)) || has(opt(entry.source_label)) ||
         has(opt(entry.workspace_label));
}

namespace {

// Hidden automatic sessions are dropped whatever the status, even for All. Active also requires
// the session to exist on disk, so the placeholders from reconcile_missing_sessions show up just
// under All, or under Archived if they have an archive time.
bool catalog_entry_passes(const WorkspaceSessionCatalogEntry& e, const std::optional<std::string>& engine,
                          const std::optional<std::string>& keyword, WorkspaceSessionCatalogStatus status) {
  if (e.auto_session && e.auto_session->visibility == AutoSessionVisibility::Hidden) return false;
  if (!entry_matches_engine_and_keyword(e, engine, keyword)) return false;
  if (status == WorkspaceSessionCatalogStatus::Active && (e.archived_at || !e.exists_on_disk)) return false;
  // Presence of the time decides, not its value: a stored archive time of 0 still counts as
  // archived.
  if (status == WorkspaceSessionCatalogStatus::Archived && !e.archived_at) return false;
  return true;
}

}  // namespace

std::vector<WorkspaceSessionCatalogEntry> filter_catalog_entries(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                                                 const std::optional<std::string>& engine,
                                                                 const std::optional<std::string>& keyword,
                                                                 WorkspaceSessionCatalogStatus status) {
  std::vector<WorkspaceSessionCatalogEntry> out;
  for (const auto& e : entries)
    if (catalog_entry_passes(e, engine, keyword, status)) out.push_back(e);
  return out;
}

// Newest first, then session id, workspace id and stable key ascending, to separate entries with
// equal times. The `after` test in cq_page_start repeats this order field by field and must be
// changed along with it, or stable cursors would skip or repeat entries.
std::strong_ordering compare_catalog_entries(const WorkspaceSessionCatalogEntry& a,
                                             const WorkspaceSessionCatalogEntry& b) {
  if (a.updated_at != b.updated_at) return b.updated_at <=> a.updated_at;
  if (auto c = a.session_id <=> b.session_id; c != 0) return c;
  if (auto c = a.workspace_id <=> b.workspace_id; c != 0) return c;
  return catalog_entry_stable_key(a) <=> catalog_entry_stable_key(b);
}

// Joins the trimmed names in order of first appearance, without blanks or repeats: " a ", "b", "a"
// gives "a,b". Names differing in case stay separate, and nullopt means nothing was left.
std::optional<std::string> join_partial_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> kept;
  for (const auto& s : sources) {
    std::string_view t = trim_white_space(s);
    if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
    kept.emplace_back(t);
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// ---------------------------------------------------------------- statuses

namespace {

// Adds without wrapping: a sum too large for 64 bits stays at UINT64_MAX.
uint64_t cq_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An absent count means unknown, not zero, so a single known side is returned as it is and two
// absent sides stay absent.
std::optional<uint64_t> cq_add_opt(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (a && b) return cq_sat_add(*a, *b);
  return a ? a : b;
}

}  // namespace

// Folds statuses with the same engine and source kind into one, after trimming and lowercasing
// both. Counts are added, findings are concatenated in input order, and the completeness with the
// higher rank wins.
std::vector<WorkspaceSessionSourceStatus> merge_source_statuses(std::vector<WorkspaceSessionSourceStatus> statuses) {
  using Key = std::pair<std::string, std::optional<std::string>>;
  std::vector<WorkspaceSessionSourceStatus> merged;
  // Holds positions rather than pointers, because growing `merged` may move its elements.
  std::map<Key, size_t> index;
  for (auto& s : statuses) {
    std::string engine = ascii_lower(trim_white_space(s.engine));
    // A status without an engine name cannot be matched to entries and is dropped.
    if (engine.empty()) continue;
    s.engine = engine;
    if (s.source_kind) {
      std::string kind = ascii_lower(trim_white_space(*s.source_kind));
      s.source_kind = kind.empty() ? std::nullopt : std::optional<std::string>(kind);
    }
    // A source that stopped at its cap cannot claim to be complete. This runs before merging, so
    // the corrected rank takes part in the comparison below. A reason already given is kept;
    // otherwise engine "codex" yields "codex-scan-cap-reached".
    if (s.scan_cap_reached == true && s.completeness == WorkspaceSessionSourceCompleteness::Complete) {
      s.completeness = WorkspaceSessionSourceCompleteness::Partial;
      if (!s.reason) s.reason = engine + "-scan-cap-reached";
    }
    Key key{s.engine, s.source_kind};
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, merged.size());
      merged.push_back(std::move(s));
      continue;
    }
    auto& e = merged[it->second];
    e.scanned_candidates = cq_add_opt(e.scanned_candidates, s.scanned_candidates);
    e.skipped_candidates = cq_add_opt(e.skipped_candidates, s.skipped_candidates);
    // The merged cap flag is true if either side reached its cap. A known value replaces an
    // unknown one, and a known value is kept when the other side is unknown.
    if (e.scan_cap_reached && s.scan_cap_reached) e.scan_cap_reached = *e.scan_cap_reached || *s.scan_cap_reached;
    else if (!e.scan_cap_reached) e.scan_cap_reached = s.scan_cap_reached;
    // `e`'s findings come before `s`'s: deferred ones of `s` stay deferred
    // only while `e` has none written in.
    if (!e.diagnostics.empty() && !s.deferred_diagnostics.empty()) {
      for (const auto& d : s.deferred_diagnostics) d->append_to(e.diagnostics);
      s.deferred_diagnostics.clear();
    }
    // Within one status the deferred findings come before the written ones, the order
    // expand_deferred_diagnostics relies on.
    for (auto& d : s.deferred_diagnostics) e.deferred_diagnostics.push_back(std::move(d));
    for (auto& d : s.diagnostics) e.diagnostics.push_back(std::move(d));
    if (e.cache && s.cache) {
      e.cache->hits = cq_sat_add(e.cache->hits, s.cache->hits);
      e.cache->misses = cq_sat_add(e.cache->misses, s.cache->misses);
      e.cache->stale = cq_sat_add(e.cache->stale, s.cache->stale);
      e.cache->rebuilds = cq_sat_add(e.cache->rebuilds, s.cache->rebuilds);
      e.cache->failures = cq_sat_add(e.cache->failures, s.cache->failures);
    } else if (!e.cache) {
      e.cache = s.cache;
    }
    // The reason travels with the completeness it explains. On equal rank the earlier reason
    // stays, and a missing one is filled from the other status.
    if (completeness_rank(e.completeness) >= completeness_rank(s.completeness)) {
      if (!e.reason) e.reason = s.reason;
    } else {
      e.completeness = s.completeness;
      e.reason = s.reason;
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (a.engine != b.engine) return a.engine < b.engine;
    return a.source_kind < b.source_kind;  // absent first
  });
  return merged;
}

// Picks the status with the highest completeness rank when an engine has several source kinds; on
// a tie the later one wins. The pointer refers into `statuses`, so it is valid only while that
// vector is unchanged, and it is null when no status matches.
const WorkspaceSessionSourceStatus* engine_source_status(const std::vector<WorkspaceSessionSourceStatus>& statuses,
                                                         std::string_view engine) {
  std::string name = ascii_lower(trim_white_space(engine));
  const WorkspaceSessionSourceStatus* best = nullptr;
  for (const auto& s : statuses) {
    if (ascii_lower(s.engine) != name) continue;
    if (!best || completeness_rank(s.completeness) >= completeness_rank(best->completeness)) best = &s;
  }
  return best;
}

// Works on its own copy, so the catalog's entries stay untouched. Fields that already have a value
// are kept; the engine's status fills just the gaps.
WorkspaceSessionCatalogEntry finish_page_entry(WorkspaceSessionCatalogEntry entry,
                                               const std::vector<WorkspaceSessionSourceStatus>& statuses) {
  if (!entry.stable_session_key) entry.stable_session_key = catalog_entry_stable_key(entry);
  if (const auto* s = engine_source_status(statuses, entry.engine)) {
    if (!entry.source_completeness) entry.source_completeness = s->completeness;
    if (!entry.source_status_reason) entry.source_status_reason = s->reason;
  }
  return entry;
}

WorkspaceSessionSourceStatus listed_source_status(std::string_view engine, uint64_t listed,
                                                  std::optional<uint64_t> window,
                                                  WorkspaceSessionSourceCompleteness empty_completeness,
                                                  std::optional<std::string> empty_reason) {
  WorkspaceSessionSourceStatus s;
  s.engine = std::string(engine);
  s.scanned_candidates = listed;
  // An absent window and the kUnboundedWindow value both mean the source was read without a limit.
  const bool unbounded = !window || *window == kUnboundedWindow;
  if (listed == 0) {
    s.completeness = empty_completeness;
    s.reason = std::move(empty_reason);
    // With a window of 0 nothing could be listed, so an empty result then means the cap was
    // reached.
    if (!unbounded) s.scan_cap_reached = *window == 0;
    return s;
  }
  if (unbounded) {
    s.completeness = WorkspaceSessionSourceCompleteness::Complete;
    return s;
  }
  // Fewer entries than the window allowed means the source ran out by itself. For a window of 151,
  // listing 150 gives Complete, while listing 151 gives Partial, since more entries could follow.
  if (listed < *window) {
    s.completeness = WorkspaceSessionSourceCompleteness::Complete;
    s.scan_cap_reached = false;
    return s;
  }
  s.completeness = WorkspaceSessionSourceCompleteness::Partial;
  s.reason = ascii_lower(trim_white_space(engine)) + "-scan-cap-reached";
  s.scan_cap_reached = true;
  return s;
}

// The cap flag stays unset, so reconcile_missing_sessions skips this engine's missing sessions
// instead of recording them as cuts.
WorkspaceSessionSourceStatus degraded_source_status(std::string_view engine, std::string_view reason) {
  WorkspaceSessionSourceStatus s;
  s.engine = std::string(engine);
  s.completeness = WorkspaceSessionSourceCompleteness::Degraded;
  s.reason = std::string(reason);
  return s;
}

void provider_home_diagnostics(const std::vector<std::string>& homes,
                               std::vector<WorkspaceSessionSourceDiagnostic>& out) {
  for (const auto& h : homes) {
    // The home itself is stored as the reason; the code is the same for each home.
    WorkspaceSessionSourceDiagnostic d;
    d.engine = "codex";
    d.code = "codex-provider-home-source-degraded";
    d.reason = h;
    out.push_back(std::move(d));
  }
}

// ---------------------------------------------------------------- reconciliation

void reconcile_missing_sessions(std::vector<WorkspaceSessionCatalogEntry>& entries,
                                const std::vector<ScopeWorkspace>& workspaces, const CatalogMetadataMap& metadata,
                                const std::vector<WorkspaceSessionSourceStatus>& statuses,
                                std::vector<int64_t>* held_back) {
  // Compares the session keys named in the metadata with the entries found, per workspace. A key
  // without an entry becomes a "Missing session" placeholder, unless its source was read
  // incompletely; then it is skipped or its time goes into `held_back`.
  if (metadata.empty()) return;
  for (const auto& ws : workspaces) {
    auto mit = metadata.find(ws.id);
    if (mit == metadata.end()) continue;
    const auto& md = mit->second;
    // Collects the keys of the three metadata maps; the ordered set removes repeats and gives
    // placeholders a fixed order.
    std::set<std::string> keys;
    for (const auto& [k, _] : md.archived_at_by_session_id) keys.insert(k);
    for (const auto& [k, _] : md.folder_id_by_session_id) keys.insert(k);
    for (const auto& [k, _] : md.auto_session_by_session_id) keys.insert(k);
    if (keys.empty()) continue;
    // Holds each key form an entry answers to, since metadata may have been stored under another
    // form than the entry's own id.
    std::set<std::string> present;
    for (const auto& e : entries)
      if (e.workspace_id == ws.id)
        for (auto& k : catalog_entry_session_keys(e)) present.insert(std::move(k));
    for (const auto& key : keys) {
      if (present.count(key)) continue;
      std::string engine(session_key_engine_name(parse_session_key_engine(key).first));
      // An incomplete source may hold the session. One that was only cut
      // to the window holds it back: its place counts as a cut.
      bool held = false;
      // An engine without a status does not stop the placeholder; a status does so just for the
      // three incomplete kinds below.
      if (const auto* s = engine_source_status(statuses, engine)) {
        if (s->completeness == WorkspaceSessionSourceCompleteness::Partial ||
            s->completeness == WorkspaceSessionSourceCompleteness::Degraded ||
            s->completeness == WorkspaceSessionSourceCompleteness::UncertainEmpty) {
          // Without a list to report to, or when the source was incomplete for a reason other than
          // its cap, absence proves nothing and the key is passed over.
          if (!held_back || s->scan_cap_reached != true) continue;
          held = true;
        }
      }
      // The three lookups below run independently and take the first candidate that hits, so the
      // order of this list decides which record wins when several key forms are stored.
      auto candidates = candidate_session_keys(ws.id, key, engine);
      std::optional<int64_t> archived;
      std::optional<std::string> folder;
      std::optional<AutoSessionMetadata> autos;
      for (const auto& c : candidates)
        if (auto it = md.archived_at_by_session_id.find(c); it != md.archived_at_by_session_id.end()) {
          archived = it->second;
          break;
        }
      for (const auto& c : candidates)
        if (auto it = md.folder_id_by_session_id.find(c); it != md.folder_id_by_session_id.end()) {
          folder = it->second;
          break;
        }
      for (const auto& c : candidates)
        if (auto it = md.auto_session_by_session_id.find(c); it != md.auto_session_by_session_id.end()) {
          autos = it->second;
          break;
        }
      // Must come before the held case: a hidden session would not be shown, so it must not count
      // as a cut that forces a wider reading.
      if (autos && autos->visibility == AutoSessionVisibility::Hidden) continue;
      if (held) {
        // Records the time a placeholder would have had as updated_at below. Both use the same
        // rule, so catalog_window_covers_page compares against the right place in the order.
        held_back->push_back(archived && *archived > 0 ? *archived : 0);
        continue;
      }
      WorkspaceSessionCatalogEntry p;
      p.session_id = key;
      p.canonical_session_id = key;
      p.workspace_id = ws.id;
      p.matched_workspace_id = ws.id;
      p.workspace_label = ws.name;
      p.matched_workspace_label = ws.name;
      p.engine = engine;
      p.title = "Missing session";
      // The archive time is the one date known for a missing session. Without a positive one it is
      // 0, which sorts behind entries with positive times.
      p.updated_at = archived && *archived > 0 ? *archived : 0;
      p.archived_at = archived;
      p.attribution_status = "strict-match";
      p.attribution_reason = "source-incomplete";
      p.attribution_confidence = "low";
      // Visible system sessions go into the fixed automatic folder, which overrides a stored
      // folder.
      p.folder_id = autos && autos->visibility == AutoSessionVisibility::SystemAuto
                        ? std::optional<std::string>("__system_auto__")
                        : folder;
      p.auto_session = autos;
      p.exists_on_disk = false;
      p.inconsistency_code = "missing-on-disk";
      p.delete_mode = "metadata-cleanup";
      entries.push_back(std::move(p));
    }
  }
}

// Keeps the first entry for each engine, workspace and session id, so the order in which entries
// were gathered decides which duplicate survives.
void dedupe_and_count_children(std::vector<WorkspaceSessionCatalogEntry>& entries) {
  std::unordered_set<std::string> seen;
  seen.reserve(entries.size());
  size_t kept = 0;
  std::string key;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    key.assign(e.engine).append("::").append(e.workspace_id).append("::").append(e.session_id);
    if (!seen.insert(key).second) continue;
    // Compacts in place. `kept` does not pass `i`, so no unread entry is overwritten, and the test
    // avoids moving an entry onto itself.
    if (kept != i) entries[kept] = std::move(e);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  // Counts are filled after the duplicates are gone, so a repeated child is not counted twice.
  fill_children_counts(entries);
}

// ---------------------------------------------------------------- page

namespace {

// Counts entries sorted by order_catalog_entries across the whole process; atomic because calls
// may run on several threads.
std::atomic<uint64_t> g_entries_ordered{0};

// Where a query's page starts in its ordered entries.
uint64_t cq_page_start(const std::vector<const WorkspaceSessionCatalogEntry*>& sorted,
                       const WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor) {
  auto decoded = decode_catalog_cursor(cursor);
  const uint64_t count = sorted.size();
  // The clamp guarantees start <= count, which the subtraction in assemble_ordered_session_catalog
  // needs to avoid wrapping.
  if (std::holds_alternative<uint64_t>(decoded)) return std::min(std::get<uint64_t>(decoded), count);
  // A stable cursor continues after its own place in the order, whatever
  // moved ahead of it since. The entries after it are a tail of the order
  // (the order compares the same fields, in the same way).
  const auto& c = std::get<SessionCatalogStableCursor>(decoded);
  // A cursor made for other filters marks a place in a different list, so paging restarts at the
  // first entry.
  if (c.query_fingerprint != catalog_query_fingerprint(query)) return 0;
  const std::string cursor_key = cq_stable_key_or_empty(c.stable_session_key);
  // True for entries sorting strictly behind the cursor. If the cursor stands at time 20 and the
  // order is now 40, 30, 20, 10, the start is index 3, although 20 was at index 1 before 40
  // arrived.
  auto after = [&](const WorkspaceSessionCatalogEntry* e) {
    if (e->updated_at != c.updated_at) return e->updated_at < c.updated_at;
    if (e->session_id != c.session_id) return e->session_id > c.session_id;
    if (e->workspace_id != c.workspace_id) return e->workspace_id > c.workspace_id;
    return catalog_entry_stable_key(*e) > cursor_key;
  };
  // The binary search needs the entries not after the cursor to come first, which holds because
  // `sorted` uses the same comparison.
  auto first = std::partition_point(sorted.begin(), sorted.end(), [&](const auto* e) { return !after(e); });
  return static_cast<uint64_t>(first - sorted.begin());
}

}  // namespace

// Filters and sorts once and returns pointers instead of copies. Without a folder filter they
// point into `entries`, which must then outlive the result and stay unchanged; with one they point
// into `order.owned`.
CatalogOrder order_catalog_entries(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                   const WorkspaceSessionCatalogQuery& query) {
  CatalogOrder order;
  auto status = parse_catalog_status(query.status);
  auto normal = [](const std::optional<std::string>& t) -> std::optional<std::string> {
    auto v = cq_trimmed_nonempty(t);
    if (!v) return std::nullopt;
    return catalog_unicode_lower(*v);
  };
  auto keyword = normal(query.keyword);
  auto engine = normal(query.engine);
  auto folder = folder_filter_id(query.folder_id);
  auto& sorted = order.sorted;
  if (folder) {
    // Which folder an entry is in depends on the other entries the filter keeps.
    order.owned = filter_entries_by_folder(filter_catalog_entries(entries, engine, keyword, status), folder);
    sorted.reserve(order.owned.size());
    // Pointers are taken after `owned` has its final contents; adding to it later could move the
    // elements and leave them dangling.
    for (const auto& e : order.owned) sorted.push_back(&e);
  } else {
    for (const auto& e : entries)
      if (catalog_entry_passes(e, engine, keyword, status)) sorted.push_back(&e);
  }
  // Entries that compare equal keep their input order, so the same input gives the same pages.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return compare_catalog_entries(*a, *b) < 0; });
  g_entries_ordered += sorted.size();
  return order;
}

uint64_t catalog_entries_ordered() { return g_entries_ordered.load(); }

namespace {

// The filtered, sorted entries of a query and where its page starts in them.
struct CatalogPagePlan {
  CatalogOrder order;
  uint64_t start = 0;
  uint64_t limit = 0;  // the effective limit
};

CatalogPagePlan cq_page_plan(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                             const WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor,
                             std::optional<uint32_t> limit) {
  CatalogPagePlan plan;
  plan.order = order_catalog_entries(entries, query);
  plan.limit = effective_catalog_limit(limit);
  // Needs the finished order, because a stable cursor is located by searching in it.
  plan.start = cq_page_start(plan.order.sorted, query, cursor);
  return plan;
}

}  // namespace

bool catalog_window_covers_page(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                const WorkspaceSessionCatalogQuery& query, const std::optional<std::string>& cursor,
                                std::optional<uint32_t> limit, const std::vector<int64_t>& cut_times) {
  // Without cuts the sources were read in full, so there is nothing that could change the page.
  if (cut_times.empty()) return true;
  auto plan = cq_page_plan(entries, query, cursor, limit);
  // The page and the one entry after it (which decides `nextCursor`) must lie
  // before every cut; a cut source may hold more entries at or after its cut.
  const auto& sorted = plan.order.sorted;
  // Index of the first entry behind the page. With start 100 and limit 50 it is 150, so at least
  // 151 entries are needed. The start is clamped to the list size and the limit to 9999, so the
  // sum stays small.
  const uint64_t boundary = plan.start + plan.limit;
  // With a cut source, reaching the end of the list does not prove there are no more entries.
  if (boundary >= sorted.size()) return false;
  const int64_t after_page = sorted[boundary]->updated_at;
  // Equality fails too, because an unread entry with the same time could sort ahead by session id.
  // If the following entry has time 900, a cut at 899 passes and one at 900 does not.
  for (int64_t t : cut_times)
    if (t >= after_page) return false;
  return true;
}

// Multiplies the window by 8, so 151 becomes 1208. Once the product could reach kUnboundedWindow
// it returns nullopt, which means an unbounded reading; the division in the test also keeps the
// multiplication from overflowing.
std::optional<uint64_t> widen_catalog_window(std::optional<uint64_t> window) {
  if (!window || *window >= kUnboundedWindow / 8) return std::nullopt;
  return *window * 8;
}

// Writes deferred findings into the plain list, ahead of those already there. The deferred list is
// cleared afterwards, so a second call does not add them again.
void expand_deferred_diagnostics(std::vector<WorkspaceSessionSourceStatus>& statuses) {
  for (auto& s : statuses) {
    if (s.deferred_diagnostics.empty()) continue;
    std::vector<WorkspaceSessionSourceDiagnostic> all;
    for (const auto& d : s.deferred_diagnostics) d->append_to(all);
    for (auto& d : s.diagnostics) all.push_back(std::move(d));
    s.diagnostics = std::move(all);
    s.deferred_diagnostics.clear();
  }
}

// Builds the page from an existing order, which can serve several cursors and limits. The order
// must have been made from the same query, since the cursor's fingerprint is checked against
// `query` and not against the order itself.
WorkspaceSessionCatalogPage assemble_ordered_session_catalog(const CatalogOrder& order,
                                                             const WorkspaceSessionCatalogQuery& query,
                                                             const std::optional<std::string>& cursor,
                                                             std::optional<uint32_t> limit,
                                                             std::optional<std::string> partial_source,
                                                             std::vector<WorkspaceSessionSourceStatus> statuses,
                                                             bool write_in_diagnostics) {
  WorkspaceSessionCatalogPage page;
  // Merging comes first, so entries are finished from normalised, combined statuses and deferred
  // findings are written out just once.
  page.source_statuses = merge_source_statuses(std::move(statuses));
  if (write_in_diagnostics) expand_deferred_diagnostics(page.source_statuses);
  const auto& sorted = order.sorted;
  const uint64_t count = sorted.size();
  const uint64_t start = cq_page_start(sorted, query, cursor);
  page.effective_limit = effective_catalog_limit(limit);
  // 10000 is the first request that effective_catalog_limit lowers, as 9999 is still granted in
  // full.
  page.limit_capped = limit && *limit >= 10000;
  page.requested_limit = limit ? std::optional<uint64_t>(*limit) : std::nullopt;
  // Limits the page to what remains. With 120 entries, start 100 and limit 50, the smaller of 50
  // and 20 is taken and the end is 120, so no next cursor follows.
  const uint64_t end = std::min(count, start + std::min<uint64_t>(page.effective_limit, count - start));
  page.data.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) page.data.push_back(finish_page_entry(*sorted[i], page.source_statuses));
  // Encodes the finished copy rather than the sorted entry, so the cursor carries the stable key
  // finish_page_entry filled in. `end` becomes the offset hint for the next fetch window.
  if (!page.data.empty() && end < count) page.next_cursor = encode_catalog_cursor(page.data.back(), query, end);
  page.partial_source = std::move(partial_source);
  return page;
}

WorkspaceSessionCatalogPage assemble_session_catalog(const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                                     const WorkspaceSessionCatalogQuery& query,
                                                     const std::optional<std::string>& cursor,
                                                     std::optional<uint32_t> limit,
                                                     std::optional<std::string> partial_source,
                                                     std::vector<WorkspaceSessionSourceStatus> statuses,
                                                     bool write_in_diagnostics) {
  // The temporary order lives until the call returns, and the page holds copies of its entries, so
  // nothing in the result points back into `entries`.
  return assemble_ordered_session_catalog(order_catalog_entries(entries, query), query, cursor, limit,
                                          std::move(partial_source), std::move(statuses), write_in_diagnostics);
}

}  // namespace velto::catalog
