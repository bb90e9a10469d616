/*
 * Finds the folder of a front-end build and turns request paths into finished responses.
 * resolve_web_assets_dir tries folders in order of preference until one holds a fitting index.
 * serve_fallback answers a few fixed paths with generated pages, splits other paths into plain
 * components, and has read_file_beneath open these one by one. Its outcome keeps "no such file"
 * apart from "could not be read", because only the first lets the search go on to another
 * candidate.
 */
#include "web/web_assets.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "web/web_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace velto::web {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor, with -1 for none. It can be moved but not copied, and a move leaves -1
// behind, so a descriptor is closed once.
class WebFd {
 public:
  explicit WebFd(int fd = -1) : fd_(fd) {}
  WebFd(WebFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  WebFd& operator=(WebFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~WebFd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads the whole descriptor, up to `max_bytes`.
bool web_read_all(int fd, uint64_t max_bytes, std::string& out, std::string& error) {
  std::array<char, 65536> chunk;
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      error = platform::os_error_text(errno);
      return false;
    }
    if (n == 0) return true;
    // Checked before appending, so `out` never grows past the limit; a file of exactly `max_bytes`
    // passes. On failure the bytes read so far stay in `out`, so callers must go by the result.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      error = "file is larger than " + std::to_string(max_bytes) + " bytes";
      return false;
    }
    out.append(chunk.data(), static_cast<size_t>(n));
  }
}

bool web_read_text_file(const fs::path& path, std::string& out) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then
  // refuses. Links are followed here, unlike in read_file_beneath.
  WebFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string error;
  return web_read_all(fd.get(), kMaxWebAssetBytes, out, error);
}

// The final component's extension: none for "", "..", and a name whose only
// "." is its first character.
std::optional<std::string_view> web_extension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  // The last dot counts: "app.min.js" gives "js". A name ending in a dot gives an empty extension,
  // which is not the same as none.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool web_is_drive_prefix(std::string_view component) {
  if (component.size() < 2 || component[1] != ':') return false;
  char c = component[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The path's normal components, or none when it holds "..", a root, or a drive
// or share prefix. Both "/" and "\" separate, as they do for the front end's
// own Windows builds.
std::optional<std::vector<std::string>> web_sanitize(std::string_view path) {
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  bool first = true;
  // "<=" gives one more, empty component after a trailing separator; it is dropped like those of
  // "a//b". Percent escapes are not decoded, so "%2e%2e" is an ordinary name; any decoding added
  // later would have to come before this split.
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    auto comp = path.substr(start, end - start);
    if (first && web_is_drive_prefix(comp)) return std::nullopt;
    first = false;
    if (comp == "..") return std::nullopt;
    if (!comp.empty() && comp != ".") parts.emplace_back(comp);
    start = end + 1;
  }
  return parts;
}

WebResponse web_text_response(unsigned status, std::string body) {
  return WebResponse{status, kTextContentType, std::move(body)};
}

}  // namespace

// The order matters: resolve_web_assets_dir takes the first fitting folder.
void web_assets_dir_candidates(const fs::path& base, std::vector<fs::path>& out) {
  for (const char* rel : {"dist", "../dist", "resources", "resources/dist", "Resources", "Resources/dist"})
    out.push_back(base / rel);
}

bool is_frontend_index(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  std::string text;
  if (!web_read_text_file(dir / "index.html", text) || !is_valid_utf8(text)) return false;
  // Both marks are needed, a root element and a module script or an assets path, so an unrelated
  // index.html is passed over.
  bool root = text.find("id=\"root\"") != std::string::npos || text.find("id='root'") != std::string::npos;
  bool module = text.find("/assets/") != std::string::npos || text.find("type=\"module\"") != std::string::npos ||
                text.find("type='module'") != std::string::npos;
  return root && module;
}

std::optional<fs::path> resolve_web_assets_dir() {
  std::vector<fs::path> candidates;
  if (auto env = platform::env_get("TOVIX_WEB_ASSETS_DIR")) {
    fs::path p(*env);
    candidates.push_back(p);
    candidates.push_back(p / "dist");
  }
  std::error_code ec;
  // If the working folder cannot be determined, its candidates are left out and the search goes
  // on.
  auto cwd = fs::current_path(ec);
  if (!ec) web_assets_dir_candidates(cwd, candidates);
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    auto dir = exe.parent_path();
    web_assets_dir_candidates(dir, candidates);
    // The parent of "/" is "/" itself; the comparison avoids adding the same candidates twice.
    if (dir.has_parent_path() && dir.parent_path() != dir) web_assets_dir_candidates(dir.parent_path(), candidates);
  }
  for (const auto& c : candidates) {
    if (!is_frontend_index(c)) continue;
    // Makes the result absolute, so a relative path from the environment stays right if the
    // working folder changes later. A candidate that cannot be resolved is skipped.
    auto canonical = fs::canonical(c, ec);
    if (!ec) return canonical;
  }
  return std::nullopt;
}

std::string content_type_for_path(std::string_view path) {
  // The last row is an empty filler that the loop skips. The array has 20 places, so a type beyond
  // that needs a larger size; extensions are written in lower case because the lookup lowers the
  // path's own.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},
      {"webm", "video/webm"},
      {"", ""},
  }};
  auto ext = web_extension(path);
  if (ext && !ext->empty() && is_valid_utf8(*ext)) {
    auto lower = ascii_lower(*ext);
    for (const auto& [e, type] : kTypes)
      if (!e.empty() && e == lower) return std::string(type);
  }
  return "application/octet-stream";
}

// Each entry of `rel` must be a single plain name, as web_sanitize makes them: O_NOFOLLOW guards
// only the last part of a name, and ".." would climb out of `root`. `root` itself may be a link.
SafeReadOutcome read_file_beneath(const fs::path& root, const std::vector<std::string>& rel, uint64_t max_bytes) {
  SafeReadOutcome out;
  if (rel.empty()) {
    out.not_file = true;
    return out;
  }
  WebFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    out.not_file = true;
    return out;
  }
  // Opens all but the last component as folders: for a, b, c it steps through a and b and leaves c
  // for the file open below.
  for (size_t i = 0; i + 1 < rel.size(); ++i) {
    WebFd next(::openat(dir.get(), rel[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      out.not_file = true;  // missing, not a folder, or a link
      return out;
    }
    // The child is already open, so the move can close its parent; one folder descriptor is held
    // from step to step.
    dir = std::move(next);
  }
  WebFd file(::openat(dir.get(), rel.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // errno must be read before any other call can change it. ELOOP is what O_NOFOLLOW reports for
    // a link; something like a permission failure is reported as an error instead.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) out.not_file = true;
    else out.error = platform::os_error_text(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    out.error = platform::os_error_text(errno);
    return out;
  }
  // Tests the opened descriptor, not the path, so what was checked is what gets read. A folder
  // opens without error and is turned away here.
  if (!S_ISREG(st.st_mode)) {
    out.not_file = true;
    return out;
  }
  std::string bytes;
  // `bytes` is set only after a complete read; a partial or oversized file leaves just the error.
  if (!web_read_all(file.get(), max_bytes, bytes, out.error)) return out;
  out.bytes = std::move(bytes);
  return out;
}

WebResponse serve_app_index(const std::optional<fs::path>& assets_dir) {
  if (!assets_dir) return WebResponse{200, kHtmlContentType, assets_missing_page()};
  auto read = read_file_beneath(*assets_dir, {"index.html"});
  if (!read.bytes) {
    // A missing index sets no error text, so the system's "no such file" message is used.
    std::string error = read.error.empty() ? platform::os_error_text(ENOENT) : read.error;
    return web_text_response(500, "failed to read web index at " + (*assets_dir / "index.html").string() + ": " +
                                      error);
  }
  return WebResponse{200, kHtmlContentType, inject_bridge_script(std::move(*read.bytes))};
}

WebResponse serve_fallback(const std::optional<fs::path>& assets_dir, std::string_view raw_path) {
  std::string_view path = raw_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return WebResponse{200, kHtmlContentType, root_page()};
  // "app.js" does not match, because the prefix includes the slash. Being tested before the files,
  // these fixed names hide files of the same name in the folder.
  if (path == "app" || path.substr(0, 4) == "app/") return serve_app_index(assets_dir);
  if (path == "login") return WebResponse{200, kHtmlContentType, render_login_page()};
  if (path == "welcome") return WebResponse{200, kHtmlContentType, render_redirect_page()};

  auto parts = web_sanitize(path);
  if (!parts) return web_text_response(400, "invalid path");

  if (assets_dir && !parts->empty()) {
    std::vector<std::vector<std::string>> candidates{*parts};
    // A file asked for below "assets" may also lie directly in the build folder: "assets/x/y.js"
    // is tried as given, then as "y.js".
    if (equals_ascii_ignore_case((*parts)[0], "assets") && parts->size() > 1)
      candidates.push_back({parts->back()});
    for (const auto& rel : candidates) {
      auto read = read_file_beneath(*assets_dir, rel);
      if (read.bytes) {
        std::string joined;
        // Both candidates end in the same name, so the requested path gives the right type for
        // either.
        for (const auto& p : *parts) joined += (joined.empty() ? "" : "/") + p;
        return WebResponse{200, content_type_for_path(joined), std::move(*read.bytes)};
      }
      if (!read.not_file) break;  // a read failure ends the search
    }
  }
  // A missing "app.css" gets a 404 instead of HTML under a stylesheet's name, while a path without
  // an extension, such as "settings/view", gets the index.
  if (web_extension(path)) return web_text_response(404, "not found");
  return serve_app_index(assets_dir);
}

}  // namespace velto::web
