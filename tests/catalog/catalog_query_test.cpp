// The catalog's query, cursor, status merging and page assembly.

#include "catalog/catalog_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

namespace velto::catalog {
namespace {

// Builds an entry that passes the default filter. exists_on_disk has to be set because the active
// listing leaves out sessions that are not on disk; tests that need an archived, hidden or missing
// session change one field afterwards.
WorkspaceSessionCatalogEntry cq_entry(std::string id, int64_t at, std::string engine = "codex",
                                      std::string workspace = "w1") {
  WorkspaceSessionCatalogEntry e;
  e.session_id = std::move(id);
  e.updated_at = at;
  e.engine = std::move(engine);
  e.workspace_id = std::move(workspace);
  e.title = "t " + e.session_id;
  e.exists_on_disk = true;
  return e;
}

std::vector<std::string> cq_ids(const WorkspaceSessionCatalogPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.data) out.push_back(e.session_id);
  return out;
}

// Text that cannot be understood decodes to offset 0, so a damaged cursor restarts at the first
// page instead of failing. A plain number works without the prefix and a plus sign is accepted,
// but a minus sign or a capital letter in the prefix is not. 99999999999999999999 does not fit in
// uint64_t and becomes 0 rather than the largest value.
TEST(CatalogCursor, DecodesTextForms) {
  struct Case {
    std::optional<std::string> text;
    uint64_t offset;
  };
  const Case cases[] = {{std::nullopt, 0}, {"  ", 0},          {"offset:3", 3}, {"3", 3},        {"offset:+5", 5},
                        {"offset:-1", 0},  {"offset:", 0},     {"offset:x", 0}, {"Offset:3", 0}, {"abc", 0},
                        {"stable:!!", 0},  {"stable:eyJ9==", 0}, {"offset:99999999999999999999", 0}};
  for (const auto& c : cases) {
    auto d = decode_catalog_cursor(c.text);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(d)) << c.text.value_or("<none>");
    EXPECT_EQ(std::get<uint64_t>(d), c.offset) << c.text.value_or("<none>");
  }
}

// A stable cursor carries the position of the entry it was made from (time, id and stable key)
// along with an offset hint and the fingerprint of the query. The text has no padding characters.
TEST(CatalogCursor, StableRoundTripKeepsKeyOrder) {
  auto e = cq_entry("s1", 42);
  e.stable_session_key = "codex:w1:s1";
  WorkspaceSessionCatalogQuery q;
  q.keyword = " Foo ";
  std::string text = encode_catalog_cursor(e, q, 7);
  ASSERT_EQ(text.rfind("stable:", 0), 0u);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto d = decode_catalog_cursor(text);
  ASSERT_TRUE(std::holds_alternative<SessionCatalogStableCursor>(d));
  const auto& c = std::get<SessionCatalogStableCursor>(d);
  EXPECT_EQ(c.updated_at, 42);
  EXPECT_EQ(c.session_id, "s1");
  EXPECT_EQ(c.stable_session_key, "codex:w1:s1");
  EXPECT_EQ(c.offset_hint, 7u);
  // The fingerprint uses normalised values, so " Foo " becomes foo, and the unset status and
  // attribution mode appear as active and related. Queries that differ only in such spelling
  // therefore share a cursor fingerprint.
  EXPECT_EQ(c.query_fingerprint,
            R"({"keyword":"foo","engine":null,"status":"active","folderId":null,"sessionAttributionMode":"related"})");
}

TEST(CatalogQuery, Decoding) {
  // The array form fills keyword, engine, status, folderId and sessionAttributionMode in that
  // order. The mode is matched with case, so the capital spelling falls back to Related.
  auto arr = decode_catalog_query(json::Value::array({"k", nullptr, "all", nullptr, "WORKSPACE-ONLY"}));
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->keyword, "k");
  EXPECT_EQ(arr->status, "all");
  EXPECT_EQ(arr->session_attribution_mode, WorkspaceSessionAttributionMode::Related);
  EXPECT_FALSE(decode_catalog_query(json::Value::array({1, 2, 3, 4, 5, 6})).ok());
  EXPECT_FALSE(decode_catalog_query(json::Value{{"keyword", 5}}).ok());
  EXPECT_FALSE(decode_catalog_query(json::Value("x")).ok());
}

TEST(CatalogQuery, RefusalsCarryTheRecordReaderTexts) {
  struct Case {
    json::Value value;
    const char* error;
  };
  // Elements are read in order before the length is judged: the six integers fail on the first
  // one, while six strings get through the five fields and are refused for the sixth. The fifth
  // string passes because the mode accepts any value.
  const Case cases[] = {
      {json::Value("archived"), "invalid type: string \"archived\", expected struct WorkspaceSessionCatalogQuery"},
      {json::Value(5), "invalid type: integer `5`, expected struct WorkspaceSessionCatalogQuery"},
      {json::Value(true), "invalid type: boolean `true`, expected struct WorkspaceSessionCatalogQuery"},
      {json::Value{{"keyword", 5}}, "invalid type: integer `5`, expected a string"},
      {json::Value{{"status", json::Value::array()}}, "invalid type: sequence, expected a string"},
      {json::Value::array({"k", 2}), "invalid type: integer `2`, expected a string"},
      {json::Value::array({1, 2, 3, 4, 5, 6}), "invalid type: integer `1`, expected a string"},
      {json::Value::array({"a", "b", "c", "d", "e", "f"}), "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = decode_catalog_query(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error) << c.value.dump();
  }
  // Unknown keys are passed over; the mode takes any value, null gives none.
  auto ok = decode_catalog_query(json::Value{{"other", 1}, {"folderId", " f "}, {"sessionAttributionMode", 7}});
  ASSERT_TRUE(ok) << ok.error();
  // The folder id is kept with its spaces; decoding does not trim it. The mode 7 is not a known
  // text and so gives Related.
  EXPECT_EQ(ok->folder_id, " f ");
  EXPECT_EQ(ok->session_attribution_mode, WorkspaceSessionAttributionMode::Related);
  // Unlike the folder id, the mode is trimmed before it is compared, so the padded lower-case text
  // is recognised.
  auto only = decode_catalog_query(json::Value{{"sessionAttributionMode", " workspace-only "}, {"engine", nullptr}});
  ASSERT_TRUE(only);
  EXPECT_EQ(only->session_attribution_mode, WorkspaceSessionAttributionMode::WorkspaceOnly);
  EXPECT_FALSE(only->engine);
  EXPECT_FALSE(decode_catalog_query(json::Value{{"sessionAttributionMode", nullptr}})->session_attribution_mode);
}

TEST(CatalogStatuses, MergeNormalisesAndRanks) {
  // Engine and source kind are compared without regard to case, and the engine also without outer
  // spaces, so a and b join into one codex status with 3 + 4 = 7 scanned candidates.
  auto a = listed_source_status("Codex", 3, std::nullopt);
  a.source_kind = "disk";
  auto b = listed_source_status(" codex ", 4, std::nullopt);
  b.source_kind = "DISK";
  WorkspaceSessionSourceStatus blank;
  blank.engine = " ";
  // Reaching the cap counts as hitting it: 11 of 11 is partial, since more may exist, while 10 of
  // 11 shows that the scan ended by itself.
  auto capped = listed_source_status("gemini", 11, 11u);
  EXPECT_EQ(capped.completeness, WorkspaceSessionSourceCompleteness::Partial);
  EXPECT_EQ(capped.reason, "gemini-scan-cap-reached");
  EXPECT_EQ(listed_source_status("gemini", 10, 11u).scan_cap_reached, false);
  auto merged = merge_source_statuses({a, b, blank, degraded_source_status("claude", "r1"), capped});
  // The five inputs become three: the two codex statuses join and the one with a blank engine is
  // dropped. The result is ordered by engine, not by input position.
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].engine, "claude");
  EXPECT_EQ(merged[1].engine, "codex");
  EXPECT_EQ(merged[1].source_kind, "disk");
  EXPECT_EQ(merged[1].scanned_candidates, 7u);
  EXPECT_EQ(merged[2].engine, "gemini");

  // The less complete state wins, so Partial beats Complete. The reason is settled separately: the
  // partial status has none, so r2 is taken from the other one.
  auto partial = degraded_source_status("x", "r");
  partial.completeness = WorkspaceSessionSourceCompleteness::Partial;
  partial.reason.reset();
  auto complete = degraded_source_status("x", "r2");
  complete.completeness = WorkspaceSessionSourceCompleteness::Complete;
  auto m = merge_source_statuses({partial, complete});
  EXPECT_EQ(m[0].completeness, WorkspaceSessionSourceCompleteness::Partial);
  EXPECT_EQ(m[0].reason, "r2");
}

// Diagnostics a source keeps itself are written in where they stand: a
// merge of several workspaces' statuses keeps each one's findings in order,
// deferred or not, and a page carries them whole.
TEST(CatalogStatuses, DeferredDiagnosticsKeepTheirPlaceThroughMergesAndPages) {
  // A source of diagnostics that produces them on demand, in the order of its codes. Each code
  // also serves as the reason, which lets the test identify a finding by code alone.
  struct Findings final : DeferredSourceDiagnostics {
    std::vector<std::string> codes;
    explicit Findings(std::vector<std::string> c) : codes(std::move(c)) {}
    void each(const std::function<void(WorkspaceSessionSourceDiagnostic)>& take) const override {
      for (const auto& c : codes) take({"claude", c, c});
    }
  };
  // Adds the deferred group before the written ones within one status, so a row's expected order
  // is the deferred codes, then the written codes, status by status.
  auto status = [](std::vector<std::string> deferred, std::vector<std::string> written) {
    auto s = listed_source_status("claude", 1, std::nullopt);
    if (!deferred.empty()) s.deferred_diagnostics.push_back(std::make_shared<const Findings>(std::move(deferred)));
    for (auto& c : written) s.diagnostics.push_back({"claude", c, c});
    return s;
  };
  auto codes = [](const WorkspaceSessionSourceStatus& s) {
    std::vector<std::string> out;
    for (const auto& d : s.diagnostics) out.push_back(d.code);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<WorkspaceSessionSourceStatus> statuses;
    std::vector<std::string> expected;
  };
  // The third row is the delicate one: a is already written when the deferred b arrives, so b has
  // to land after a and before c. Expanding all deferred groups ahead of the written ones would
  // give b, c, a, d.
  const std::vector<Case> cases{
      {"deferred only", {status({"a", "b"}, {}), status({"c"}, {})}, {"a", "b", "c"}},
      {"written after deferred", {status({"a"}, {"b"}), status({"c"}, {"d"})}, {"a", "b", "c", "d"}},
      {"written first", {status({}, {"a"}), status({"b"}, {}), status({"c"}, {"d"})}, {"a", "b", "c", "d"}},
      {"none", {status({}, {}), status({}, {})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = merge_source_statuses(c.statuses);
    ASSERT_EQ(merged.size(), 1u);
    // Turns the remaining deferred groups into ordinary diagnostics and leaves the deferred list
    // empty.
    expand_deferred_diagnostics(merged);
    EXPECT_EQ(codes(merged[0]), c.expected);
    EXPECT_TRUE(merged[0].deferred_diagnostics.empty());
    // The unmerged statuses go in, so page assembly has to merge and expand them itself and reach
    // the same order.
    auto page = assemble_session_catalog({}, {}, std::nullopt, 10u, std::nullopt, c.statuses);
    ASSERT_EQ(page.source_statuses.size(), 1u);
    EXPECT_EQ(codes(page.source_statuses[0]), c.expected);
    EXPECT_TRUE(page.source_statuses[0].deferred_diagnostics.empty());
  }
}

TEST(CatalogPage, FiltersSortsAndPages) {
  std::vector<WorkspaceSessionCatalogEntry> entries;
  // Ids run from s1000 to s1119 with times 5000 to 5119. The archived, hidden and missing sessions
  // added below are newer than all of these, so one that slipped through the filter would show up
  // at the front of the first page.
  for (int i = 0; i < 120; ++i) entries.push_back(cq_entry("s" + std::to_string(1000 + i), 5000 + i));
  auto archived = cq_entry("arch", 99999);
  archived.archived_at = 1;
  entries.push_back(archived);
  auto hidden = cq_entry("hid", 99998);
  hidden.auto_session = AutoSessionMetadata{"p", AutoSessionVisibility::Hidden, "f", std::nullopt, AutoSessionCreatedBy::System};
  entries.push_back(hidden);
  auto missing = cq_entry("miss", 99997);
  missing.exists_on_disk = false;
  entries.push_back(missing);
  // Equal times with tb added first: the page must order them by id, giving ta before tb whatever
  // the input order.
  auto tie_b = cq_entry("tb", 1);
  auto tie_a = cq_entry("ta", 1);
  entries.push_back(tie_b);
  entries.push_back(tie_a);

  WorkspaceSessionCatalogQuery q;
  auto p1 = assemble_session_catalog(entries, q, std::nullopt, 50u, std::nullopt, {});
  EXPECT_EQ(p1.data.size(), 50u);
  EXPECT_EQ(p1.data.front().session_id, "s1119");
  ASSERT_TRUE(p1.next_cursor);
  // A newer session arrives between pages: it is not shown later on.
  entries.push_back(cq_entry("newest", 1000000));
  auto p2 = assemble_session_catalog(entries, q, p1.next_cursor, 50u, std::nullopt, {});
  // The first page ended at s1070. The cursor holds that position, so the new arrival does not
  // shift it; counting 50 entries from the front would now start at s1070 and repeat it.
  EXPECT_EQ(p2.data.front().session_id, "s1069");
  auto p3 = assemble_session_catalog(entries, q, p2.next_cursor, 50u, std::nullopt, {});
  // What remains is s1019 down to s1000, which is 20 entries, and the two with equal times, which
  // makes 22.
  EXPECT_EQ(p3.data.size(), 22u);
  EXPECT_FALSE(p3.next_cursor);
  EXPECT_EQ(p3.data[20].session_id, "ta");
  EXPECT_EQ(p3.data[21].session_id, "tb");

  WorkspaceSessionCatalogQuery all;
  all.status = "all";
  auto every = assemble_session_catalog(entries, all, std::nullopt, 9999u, std::nullopt, {});
  // 126 entries were added by now and only the hidden one is left out, so status all also lists
  // the archived session and the one missing from disk.
  EXPECT_EQ(every.data.size(), 125u);  // the hidden session is never listed
  WorkspaceSessionCatalogQuery arch;
  arch.status = " ARCHIVED";
  EXPECT_EQ(cq_ids(assemble_session_catalog(entries, arch, std::nullopt, {}, std::nullopt, {})),
            std::vector<std::string>{"arch"});
  // The largest uint32_t is cut to 9999, and the page reports both the limit used and the fact
  // that it was lowered.
  auto capped = assemble_session_catalog(entries, q, std::nullopt, 4294967295u, std::nullopt, {});
  EXPECT_EQ(capped.effective_limit, 9999u);
  EXPECT_TRUE(capped.limit_capped);
  EXPECT_TRUE(assemble_session_catalog(entries, q, "offset:999", {}, std::nullopt, {}).data.empty());
}

// A page cut from a bounded listing stands only when every source cut to the
// window delivered everything up to the entry after the page.
TEST(CatalogPage, WindowCoversThePageOnlyBeforeEveryCut) {
  std::vector<WorkspaceSessionCatalogEntry> entries;
  for (int i = 1; i <= 6; ++i) entries.push_back(cq_entry("s" + std::to_string(i), 100 * i));  // s6 newest
  entries[5].archived_at = 1;  // s6 is archived: the active page starts at s5
  WorkspaceSessionCatalogQuery q;
  const auto first = assemble_session_catalog(entries, q, std::nullopt, 2u, std::nullopt, {});
  ASSERT_TRUE(first.next_cursor);  // s5, s4
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::vector<int64_t> cuts;
    bool covered;
  };
  // Active entries are s5 to s1 at times 500 to 100. The first page is s5 and s4, so the entry
  // after it is s3 at 300: a cut at 200 is fine, but one at 300 is not, because an omitted session
  // with the same time could sort ahead. From the cursor the next entry is s1 at 100. At offset 4
  // only s1 is left with nothing after it, so any cut leaves the end of the page open.
  const std::vector<Case> cases = {
      {"nothing cut", std::nullopt, {}, true},
      {"cut older than the entry after the page", std::nullopt, {200}, true},
      {"cut at the entry after the page", std::nullopt, {300}, false},
      {"one of two cuts too new", std::nullopt, {100, 400}, false},
      {"after the cursor, cut at the entry after the page", first.next_cursor, {100}, false},
      {"the page reaches the end of what was listed", "offset:4", {0}, false},
      {"after the cursor, cut older than the entry after the page", first.next_cursor, {0}, true},
      {"after the cursor, cut inside the page", first.next_cursor, {200}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog_window_covers_page(entries, q, c.cursor, 2u, c.cuts), c.covered) << c.name;
}

// The page a method gives: each source lists its newest sessions up to the
// window (and says the newest time it left out), and the listing is read
// again with a wider window until the window covers the page.
WorkspaceSessionCatalogPage cq_windowed_page(const std::vector<std::vector<WorkspaceSessionCatalogEntry>>& sources,
                                             const WorkspaceSessionCatalogQuery& q,
                                             const std::optional<std::string>& cursor, std::optional<uint32_t> limit) {
  // An empty window means no bound: nothing is cut, and the coverage check below is skipped.
  auto window = catalog_fetch_window(q, cursor, limit);
  for (int round = 0;; ++round) {
    std::vector<WorkspaceSessionCatalogEntry> listed;
    std::vector<int64_t> cuts;
    // The source is taken by copy because it is sorted and shortened here, and each round needs
    // the full list again.
    for (auto source : sources) {
      // Stable sorting keeps the source's own order among equal times, so a cut may fall between
      // tied sessions in an order the catalog would not use.
      std::stable_sort(source.begin(), source.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
      if (window && source.size() > *window) {
        // After the sort this is the newest session left out, so it must be read before the
        // resize. With a window of 50 and 70 sessions, indexes 0 to 49 stay and the time at index
        // 50 is the cut.
        cuts.push_back(source[*window].updated_at);
        source.resize(*window);
      }
      listed.insert(listed.end(), source.begin(), source.end());
    }
    if (window && !catalog_window_covers_page(listed, q, cursor, limit, cuts)) {
      EXPECT_LT(round, 30) << "the window never covers the page";
      window = widen_catalog_window(window);
      continue;
    }
    return assemble_session_catalog(listed, q, cursor, limit, std::nullopt, {});
  }
}

// Pages cut from windowed listings are the pages of the complete listing,
// whatever the filter, page size or cursor; and followed to the end while
// sessions move between the calls, they lose nothing that stayed put.
TEST(CatalogPage, WindowedPagesEqualTheCompleteListingAndLoseNothing) {
  // Three sources of different sizes whose times interleave, with ties
  // within and across sources, archived and missing sessions among them.
  std::vector<std::vector<WorkspaceSessionCatalogEntry>> sources(4);
  // A source keeps equal times in its own order, not the catalog's.
  for (int i = 69; i >= 0; --i) {
    // Integer division puts three sessions on each time: x0 to x2 at 1000, x3 to x5 at 1003. The
    // next source steps by 9 for every two sessions, so 1009 is shared by x9 to x11 and by k2 and
    // k3.
    auto e = cq_entry("x" + std::to_string(i), 1000 + 3 * (i / 3), "codex");
    if (i % 11 == 0) e.archived_at = 5;
    e.title = i % 2 ? "task odd" : "task even";
    sources[0].push_back(e);
  }
  for (int i = 0; i < 20; ++i) {
    auto e = cq_entry("claude:k" + std::to_string(i), 1000 + 9 * (i / 2), "claude");
    if (i == 7) e.exists_on_disk = false;
    sources[1].push_back(e);
  }
  for (int i = 0; i < 5; ++i) sources[2].push_back(cq_entry("gemini:g" + std::to_string(i), 1150 + 30 * i, "gemini"));
  // The newest sessions all have one time: every cut falls among them.
  for (int i = 9; i >= 0; --i) sources[3].push_back(cq_entry("claude:t" + std::to_string(i), 1300, "claude"));
  // The reference result is built from every source without a window. It reads the untouched
  // sources, not the copy that the second half of the test changes.
  auto complete = [&] {
    std::vector<WorkspaceSessionCatalogEntry> all;
    for (const auto& s : sources) all.insert(all.end(), s.begin(), s.end());
    return all;
  };

  // The braces fill keyword, engine, status and folder id in that order, so each row after the
  // first varies one filter.
  const std::vector<WorkspaceSessionCatalogQuery> queries = {
      {},
      {std::nullopt, " Claude "},
      {std::nullopt, std::nullopt, "all"},
      {std::nullopt, std::nullopt, "archived"},
      {std::nullopt, std::nullopt, std::nullopt, "__all__"},
      {"ODD"},
  };
  const std::vector<std::optional<uint32_t>> limits = {0u, 1u, 3u, 7u, std::nullopt};
  for (const auto& q : queries)
    for (auto limit : limits) {
      SCOPED_TRACE(catalog_query_fingerprint(q) + " limit " + (limit ? std::to_string(*limit) : "none"));
      // Empty text stands for no cursor. The sources hold 105 sessions together, so offset 500
      // lies past the end, and both ways must agree on that page too.
      for (const char* text : {"", "offset:40", "offset:500"}) {
        const std::optional<std::string> cursor = *text ? std::optional<std::string>(text) : std::nullopt;
        auto windowed = cq_windowed_page(sources, q, cursor, limit);
        auto fresh = assemble_session_catalog(complete(), q, cursor, limit, std::nullopt, {});
        EXPECT_EQ(cq_ids(windowed), cq_ids(fresh)) << cursor.value_or("first page");
        // The ids alone would not show a difference in how the pages continue; equal cursor text
        // makes the next request the same as well.
        EXPECT_EQ(windowed.next_cursor, fresh.next_cursor) << cursor.value_or("first page");
      }
    }

  // Between pages a session not yet shown gains activity and a new one
  // arrives, alternately in each source.
  for (auto limit : limits) {
    SCOPED_TRACE("moving, limit " + (limit ? std::to_string(*limit) : "none"));
    // Each limit starts from a fresh copy, so changes made during one walk do not reach the next.
    auto store = sources;
    WorkspaceSessionCatalogQuery q;
    std::set<std::string> expected, moved;
    for (const auto& e : assemble_session_catalog(complete(), q, std::nullopt, 9999u, std::nullopt, {}).data)
      expected.insert(e.session_id);
    // A multiset, because a session shown on two pages must count twice to be noticed.
    std::multiset<std::string> seen;
    std::optional<std::string> cursor;
    // Later than every time in the sources, whose newest is 1300, so each touched or new session
    // moves ahead of the cursor.
    int64_t now = 5000;
    for (int page = 0; page < 200; ++page) {
      auto got = cq_windowed_page(store, q, cursor, limit);
      for (const auto& e : got.data) seen.insert(e.session_id);
      if (!got.next_cursor) break;
      cursor = got.next_cursor;
      auto& source = store[static_cast<size_t>(page) % store.size()];
      for (auto it = source.begin(); it != source.end(); ++it)
        if (!seen.count(it->session_id) && !moved.count(it->session_id) && !it->archived_at && it->exists_on_disk) {
          // Only a listed session not yet shown is touched, and at most once. It jumps ahead of
          // the cursor and may be missed by the walk, so it is recorded and exempted from the
          // check for exactly one showing.
          it->updated_at = ++now;
          moved.insert(it->session_id);
          break;
        }
      source.push_back(cq_entry("new" + std::to_string(page), ++now, source.front().engine));
    }
    for (const auto& id : expected)
      if (!moved.count(id)) {
        // A session that stayed put must appear exactly once; the loop after this one also rules
        // out repeats among the sessions that moved or arrived.
        EXPECT_EQ(seen.count(id), 1u) << id;
      }
    for (const auto& id : seen) EXPECT_EQ(seen.count(id), 1u) << id;
  }
}

TEST(CatalogReconcile, PlaceholdersOnlyForCompleteSources) {
  CatalogMetadataMap md;
  // Ids without a prefix belong to codex. "present" already has an entry, and claude:old belongs
  // to a degraded source whose silence proves nothing, so only "gone" becomes a placeholder.
  md["w1"].archived_at_by_session_id = {{"gone", 7}, {"present", 8}, {"claude:old", 9}};
  std::vector<WorkspaceSessionCatalogEntry> entries{cq_entry("present", 1)};
  auto claude = degraded_source_status("claude", "x");
  auto codex = listed_source_status("codex", 1, std::nullopt);
  reconcile_missing_sessions(entries, {{"w1", "main"}}, md, {claude, codex});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].session_id, "gone");
  EXPECT_EQ(entries[1].title, "Missing session");
  // The placeholder takes its archive time from the metadata, since no source listed the session.
  EXPECT_EQ(entries[1].archived_at, 7);
  EXPECT_EQ(entries[1].delete_mode, "metadata-cleanup");

  // A source cut to the window holds its placeholders back as cuts at their
  // times; one that is incomplete for another reason just leaves them out.
  md["w1"].archived_at_by_session_id["gemini:g"] = 11;
  std::vector<WorkspaceSessionCatalogEntry> cut{cq_entry("present", 1)};
  std::vector<int64_t> held;
  // Both codex and gemini now reach their caps (5 of 5 and 2 of 2), so "gone" and gemini:g may
  // simply lie beyond the window. Their times 7 and 11 are handed back as cuts, while 9 from the
  // degraded claude source is not.
  reconcile_missing_sessions(cut, {{"w1", "main"}}, md,
                             {claude, listed_source_status("codex", 5, 5u), listed_source_status("gemini", 2, 2u)},
                             &held);
  EXPECT_EQ(cut.size(), 1u);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<int64_t>{7, 11}));
}

TEST(CatalogDedupe, ChildrenCountedAfterDuplicatesAreDropped) {
  auto parent = cq_entry("p", 1);
  auto child = cq_entry("c", 2);
  child.parent_session_id = "p";
  // The child appears twice. Counting before removing duplicates would give the parent 2 children
  // instead of 1, so the order of the two steps matters.
  std::vector<WorkspaceSessionCatalogEntry> entries{parent, child, child, parent};
  dedupe_and_count_children(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].children_count, 1u);
}

}  // namespace
}  // namespace velto::catalog
