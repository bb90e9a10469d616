#pragma once
// The thread list answered from the Codex session files on disk when the
// workspace's app-server cannot list: rows in the app-server's shape, pages
// with a cursor of their own, and each row's catalog folder.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::codex {

inline constexpr std::string_view kLiveThreadListUnavailable = "live-thread-list-unavailable";
inline constexpr std::string_view kLocalThreadCursorPrefix = "codex-daemon-local:";

// What a row needs of one local session.
struct LocalThreadRecord {
  std::string session_id;
  std::string model;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::optional<std::string> source;
  std::optional<std::string> provider;
  int64_t session_time_ms = 0;
};

// 0 for no cursor, a blank one, or anything but "[codex-daemon-local:][+]digits" within 64 bits.
uint64_t parse_local_thread_cursor(const std::optional<std::string>& cursor);
// The page size of a limit: 50 by default, 0 counts as 1, at most 200.
uint64_t local_thread_page_size(std::optional<uint32_t> limit);

std::vector<nlohmann::json> local_sessions_to_thread_rows(const std::vector<LocalThreadRecord>& records,
                                                          const std::string& workspace_path);

// {"result": {"data", "nextCursor", "partialSource"}}. Folders are looked up
// under the catalog's key "codex:<workspace id>:<session id>", then the bare id.
nlohmann::json build_local_thread_list(const std::string& workspace_id, const std::string& workspace_path,
                                       const std::vector<LocalThreadRecord>& records,
                                       const std::optional<std::string>& cursor, std::optional<uint32_t> limit,
                                       const std::unordered_map<std::string, std::string>& folders);

nlohmann::json empty_thread_list_response(std::string_view partial_source);

}  // namespace velto::codex
