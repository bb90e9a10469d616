/*
 * Builds a page of thread rows from local session records, in the order the caller supplies them.
 * The cursor is a plain row offset behind a prefix: it is parsed into the start position, and the
 * next one is that start plus the rows returned. All records are turned into rows before the page
 * is cut, and folder ids are added only to the rows on the page.
 */
#include "codex/local_thread_list.hpp"

#include "common/text.hpp"

namespace velto::codex {

namespace {

// Blank text counts as missing, so the title fallback and the source label treat both alike.
std::optional<std::string> local_row_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

uint64_t parse_local_thread_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return 0;
  std::string_view t = trim_white_space(*cursor);
  if (t.starts_with(kLocalThreadCursorPrefix)) t.remove_prefix(kLocalThreadCursorPrefix.size());
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `n * 10 + d` cannot wrap. With n at 1844674407370955161 a final
    // 5 still fits and gives the 64-bit maximum, while a 6 makes the whole cursor 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

uint64_t local_thread_page_size(std::optional<uint32_t> limit) {
  uint64_t l = limit.value_or(50);
  if (l == 0) return 1;
  return std::min<uint64_t>(l, 200);
}

std::vector<nlohmann::json> local_sessions_to_thread_rows(const std::vector<LocalThreadRecord>& records,
                                                          const std::string& workspace_path) {
  using Json = nlohmann::json;
  std::vector<Json> rows;
  rows.reserve(records.size());
  for (const auto& r : records) {
    std::string title = local_row_trimmed(r.title).value_or("Codex session (" + r.model + ")");
    auto source = local_row_trimmed(r.source);
    auto provider = local_row_trimmed(r.provider);
    // The label joins the trimmed values, or uses the one present, and stays null with neither.
    // The row's own `source` and `provider` keep their untrimmed text.
    Json label = nullptr;
    if (source && provider)
      label = *source + "/" + *provider;
    else if (source)
      label = *source;
    else if (provider)
      label = *provider;
    rows.push_back(Json{{"id", r.session_id},
                        {"engine", "codex"},
                        {"canonicalSessionId", r.session_id},
                        {"attributionStatus", "strict-match"},
                        {"preview", title},
                        {"title", title},
                        {"cwd", r.cwd ? *r.cwd : workspace_path},
                        {"createdAt", r.session_time_ms},
                        {"updatedAt", r.session_time_ms},
                        {"model", r.model},
                        {"source", r.source ? Json(*r.source) : Json(nullptr)},
                        {"provider", r.provider ? Json(*r.provider) : Json(nullptr)},
                        {"sourceLabel", label},
                        {"partialSource", kLiveThreadListUnavailable}});
  }
  return rows;
}

nlohmann::json build_local_thread_list(const std::string& workspace_id, const std::string& workspace_path,
                                       const std::vector<LocalThreadRecord>& records,
                                       const std::optional<std::string>& cursor, std::optional<uint32_t> limit,
                                       const std::unordered_map<std::string, std::string>& folders) {
  using Json = nlohmann::json;
  uint64_t page_size = local_thread_page_size(limit);
  uint64_t offset = parse_local_thread_cursor(cursor);
  auto rows = local_sessions_to_thread_rows(records, workspace_path);
  Json page = Json::array();
  // An offset past the end yields an empty page, not an error. Moving rows out leaves
  // `rows.size()` unchanged, which the next-cursor test below relies on.
  for (uint64_t i = offset; i < rows.size() && page.size() < page_size; ++i) page.push_back(std::move(rows[i]));
  if (!folders.empty()) {
    for (auto& row : page) {
      if (!row["id"].is_string()) continue;
      std::string id(trim_white_space(row["id"].get<std::string>()));
      if (id.empty()) continue;
      // The key with the workspace id wins over the bare id. A row found under neither gets no
      // `folderId` key at all.
      auto it = folders.find("codex:" + workspace_id + ":" + id);
      if (it == folders.end()) it = folders.find(id);
      if (it != folders.end()) row["folderId"] = it->second;
    }
  }
  // With 120 rows and a page size of 50, the cursors returned are 50, then 100, then null, because
  // the last page of 20 brings `next` to 120.
  uint64_t next = offset + page.size();
  Json next_cursor = next < rows.size() ? Json(std::string(kLocalThreadCursorPrefix) + std::to_string(next)) : Json(nullptr);
  return Json{{"result", {{"data", page}, {"nextCursor", next_cursor}, {"partialSource", kLiveThreadListUnavailable}}}};
}

// Has the same shape as a filled page, with a null cursor so that paging ends here; the caller
// supplies the reason text.
nlohmann::json empty_thread_list_response(std::string_view partial_source) {
  return nlohmann::json{
      {"result", {{"data", nlohmann::json::array()}, {"nextCursor", nullptr}, {"partialSource", partial_source}}}};
}

}  // namespace velto::codex
