#pragma once
// The front end's files: finding the build folder, serving its index with the
// bridge script, and the static files of the router's fallback. Everything here
// blocks (file reads): call it from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::web {

// A finished HTTP answer without the transport.
struct WebResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

inline constexpr const char* kHtmlContentType = "text/html; charset=utf-8";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";
inline constexpr const char* kJsonContentType = "application/json";

// Reads of the front end's files stop at this size.
inline constexpr uint64_t kMaxWebAssetBytes = 64ull << 20;

// The six folders under `base` where a front-end build may lie.
void web_assets_dir_candidates(const std::filesystem::path& base, std::vector<std::filesystem::path>& out);
// A folder holding an index.html that looks like a front-end build.
bool is_frontend_index(const std::filesystem::path& dir);
// TOVIX_WEB_ASSETS_DIR (and its "dist"), then the working folder's candidates,
// then the executable's folder's and its parent's. The found folder in its
// canonical form.
std::optional<std::filesystem::path> resolve_web_assets_dir();

std::string content_type_for_path(std::string_view path);

// The front end's index with the bridge script, or the assets-missing page.
WebResponse serve_app_index(const std::optional<std::filesystem::path>& assets_dir);
// The GET fallback for `raw_path` (the request target's path, not decoded).
WebResponse serve_fallback(const std::optional<std::filesystem::path>& assets_dir, std::string_view raw_path);

// Reads `rel` (already sanitised components) under `root` through one chain of
// descriptors that never follows a link. Missing, a link, or not a regular
// file: none with `*not_file` set; a read failure: none with `error` set.
struct SafeReadOutcome {
  std::optional<std::string> bytes;
  bool not_file = false;
  std::string error;
};
SafeReadOutcome read_file_beneath(const std::filesystem::path& root, const std::vector<std::string>& rel,
                                  uint64_t max_bytes = kMaxWebAssetBytes);

}  // namespace velto::web
