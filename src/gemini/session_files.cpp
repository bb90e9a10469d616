#include "gemini/session_files.hpp"

#include "common/text.hpp"
#include "gemini/json_text.hpp"
#include "json/source.hpp"
#include "platform/beneath.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace velto::gemini {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMarkerLimit = 64 * 1024;
constexpr size_t kProjectsFileLimit = size_t{16} << 20;

bool sf_is_chat_file_name(const fs::path& p) {
  std::string name = p.filename().string();
  if (!name.starts_with("session-")) return false;
  std::string ext = p.extension().string();
  if (ext != ".json" && ext != ".jsonl") return false;
  return p.parent_path().filename() == "chats";
}

std::vector<fs::path> sf_walk(const fs::path& root, GeminiScanDeadline deadline, bool& late) {
  std::vector<fs::path> out;
  std::error_code ec;
  auto st = fs::status(root, ec);
  if (ec || !fs::is_directory(st)) return out;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    if (Clock::now() >= deadline) {
      late = true;
      return {};
    }
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // Never through a link: a folder or chat that is one is not part of the walk.
      auto s = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(s))
        stack.push_back(it->path());
      else if (fs::is_regular_file(s) && sf_is_chat_file_name(it->path()))
        out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> sf_read_marker(const fs::path& path) {
  auto read = platform::read_regular_file(path, kMarkerLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  auto t = trim_white_space(read.bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool sf_contains_form(std::string_view inner, std::string_view outer) {
  if (outer == "/") return inner.starts_with("/");
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// Replays one JSON Lines chat into the document form.
std::optional<Json> sf_replay_jsonl(std::string_view bytes) {
  Json doc = Json::object();
  Json messages = Json::array();
  bool any = false;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line = trim_white_space(line);
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    // A line cut short by a writer that is still at it is passed over.
    if (!parsed || !parsed->is_object()) continue;
    Json& rec = *parsed;
    any = true;
    if (const Json* set = gj_member(rec, "$set")) {
      if (!set->is_object()) continue;
      for (const auto& [k, v] : set->items()) {
        if (k == "messages") {
          if (v.is_array()) messages = v;
        } else {
          doc[k] = v;
        }
      }
      continue;
    }
    bool has_special = false;
    for (const auto& [k, v] : rec.items())
      if (!k.empty() && k[0] == '$') has_special = true;
    if (has_special) continue;
    if (gj_member(rec, "type")) {
      // A message record; one that repeats an id replaces the earlier one.
      const Json* id = gj_member(rec, "id");
      bool replaced = false;
      if (id && id->is_string()) {
        for (auto& m : messages) {
          const Json* mid = gj_member(m, "id");
          if (mid && *mid == *id) {
            m = rec;
            replaced = true;
            break;
          }
        }
      }
      if (!replaced) messages.push_back(std::move(rec));
      continue;
    }
    // A header: the session's identity; a resumed session writes another one,
    // which keeps the first start time.
    for (const auto& [k, v] : rec.items()) {
      if (k == "startTime" && doc.contains("startTime")) continue;
      doc[k] = v;
    }
  }
  if (!any) return std::nullopt;
  doc["messages"] = std::move(messages);
  return doc;
}

int64_t sf_modified_ms(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

std::chrono::milliseconds gemini_scan_limit() {
  return platform::env_duration_ms("VELTO_GEMINI_SCAN_TIMEOUT_MS", std::chrono::seconds(60));
}

std::string expand_gemini_home_text(std::string_view text) {
  auto home = platform::home_dir();
  if (!home) return std::string(text);
  if (text == "~") return home->string();
  if (text.size() > 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
    return (*home / std::string(text.substr(2))).string();
  return std::string(text);
}

fs::path resolve_gemini_home(const std::optional<std::string>& explicit_home) {
  if (explicit_home) {
    auto t = trim_white_space(*explicit_home);
    if (!t.empty()) return fs::path(expand_gemini_home_text(t));
  }
  if (auto env = platform::env_get_non_empty("GEMINI_CLI_HOME")) return fs::path(expand_gemini_home_text(lossy_utf8(*env)));
  auto home = platform::home_dir();
  return home ? *home / ".gemini" : fs::path(".gemini");
}

GeminiHomePaths gemini_home_paths(const std::optional<std::string>& configured,
                                  const std::optional<fs::path>& user_home) {
  GeminiHomePaths p;
  std::optional<fs::path> chosen;
  if (configured && !trim_white_space(*configured).empty())
    chosen = fs::path(expand_gemini_home_text(trim_white_space(*configured)));
  else if (auto env = platform::env_get_non_empty("GEMINI_CLI_HOME"))
    chosen = fs::path(expand_gemini_home_text(lossy_utf8(*env)));
  if (!chosen) {
    p.home = user_home ? *user_home / ".gemini" : fs::path(".gemini");
    p.lookup_homes = {p.home};
    p.settings_dir = p.home;
    return p;
  }
  fs::path h = chosen->lexically_normal();
  if (!h.has_filename() && h.has_parent_path() && h != h.root_path()) h = h.parent_path();
  p.home = h;
  if (h.filename() == ".gemini") {
    p.lookup_homes = {h};
    p.cli_home = h.parent_path();
    p.settings_dir = h;
  } else {
    p.lookup_homes = {h, h / ".gemini"};
    p.cli_home = h;
    p.settings_dir = h / ".gemini";
  }
  return p;
}

std::vector<std::string> normalize_gemini_match_path(std::string_view path) {
  std::string p(trim_white_space(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.starts_with("//?/UNC/"))
    p = "//" + p.substr(8);
  else if (p.starts_with("//?/"))
    p = p.substr(4);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  std::vector<std::string> forms{p};
  if (p.starts_with("/private/"))
    forms.push_back(p.substr(8));
  else if (p.starts_with("/"))
    forms.push_back("/private" + p);
  if (p.size() >= 2 && p[1] == ':') {
    std::string first = p;
    first[0] = ascii_lower(std::string_view(p).substr(0, 1))[0];
    forms.push_back(first);
    forms.push_back(ascii_lower(p));
  }
  if (p.starts_with("//")) forms.push_back(ascii_lower(p));
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::vector<std::string> gemini_workspace_match_forms(const fs::path& workspace) {
  std::vector<std::string> forms = normalize_gemini_match_path(lossy_path_text(workspace));
  if (forms.empty()) return forms;
  std::error_code ec;
  fs::path canonical = fs::canonical(workspace, ec);
  if (!ec) {
    auto more = normalize_gemini_match_path(lossy_path_text(canonical));
    forms.insert(forms.end(), more.begin(), more.end());
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

bool gemini_root_matches(const std::vector<std::string>& root_forms, const std::vector<std::string>& workspace_forms) {
  for (const auto& r : root_forms)
    for (const auto& k : workspace_forms)
      if (r == k || sf_contains_form(r, k) || sf_contains_form(k, r)) return true;
  return false;
}

std::map<std::string, std::string> read_gemini_projects_map(const fs::path& home) {
  std::map<std::string, std::string> out;
  auto read = platform::read_regular_file(home / "projects.json", kProjectsFileLimit, platform::LinkPolicy::Follow);
  if (!read.ok()) return out;
  auto parsed = json::parse(read.bytes);
  if (!parsed) return out;
  const Json* projects = gj_member(*parsed, "projects");
  if (!projects || !projects->is_object()) return out;
  for (const auto& [path, id] : projects->items())
    if (auto t = gj_nonblank_text(&id)) out[*t] = path;
  return out;
}

std::vector<fs::path> walk_gemini_chat_files(const fs::path& root) {
  bool late = false;
  return sf_walk(root, GeminiScanDeadline::max(), late);
}

std::optional<Json> parse_gemini_chat_bytes(const fs::path& path, std::string_view bytes) {
  if (path.extension() == ".jsonl") return sf_replay_jsonl(bytes);
  auto parsed = json::parse(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Status scan_gemini_workspace_session_files(const fs::path& workspace, const std::optional<std::string>& explicit_home,
                                           GeminiScanDeadline deadline,
                                           const std::function<bool(GeminiSessionFile&)>& visit) {
  const auto forms = gemini_workspace_match_forms(workspace);
  if (forms.empty()) return {};
  const GeminiHomePaths homes = gemini_home_paths(explicit_home, platform::home_dir());

  struct Found {
    fs::path path, root;
    size_t home = 0;
    bool operator<(const Found& o) const { return path < o.path; }
  };
  std::vector<Found> found;
  for (size_t h = 0; h < homes.lookup_homes.size(); ++h) {
    for (const char* sub : {"tmp", "history"}) {
      std::error_code ec;
      fs::path root = fs::canonical(homes.lookup_homes[h] / sub, ec);
      if (ec) continue;
      bool late = false;
      for (auto& p : sf_walk(root, deadline, late)) found.push_back(Found{std::move(p), root, h});
      if (late) return err(std::string(kGeminiScanTimedOut));
    }
  }
  std::stable_sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path == b.path; }),
              found.end());

  std::map<size_t, std::map<std::string, std::string>> projects;
  std::map<std::pair<size_t, std::string>, bool> matches;  // (home, project) -> ties to the workspace
  for (const Found& f : found) {
    if (Clock::now() >= deadline) return err(std::string(kGeminiScanTimedOut));
    fs::path project_dir = f.path.parent_path().parent_path();
    std::string project = project_dir.filename().string();
    if (project.empty()) continue;
    auto key = std::make_pair(f.home, project);
    auto m = matches.find(key);
    if (m == matches.end()) {
      const fs::path& home = homes.lookup_homes[f.home];
      std::optional<std::string> root = sf_read_marker(home / "tmp" / project / ".project_root");
      if (!root) root = sf_read_marker(home / "history" / project / ".project_root");
      if (!root) {
        auto pm = projects.find(f.home);
        if (pm == projects.end()) pm = projects.emplace(f.home, read_gemini_projects_map(home)).first;
        if (auto it = pm->second.find(project); it != pm->second.end()) root = it->second;
      }
      bool tied = root && gemini_root_matches(normalize_gemini_match_path(*root), forms);
      m = matches.emplace(key, tied).first;
    }
    if (!m->second) continue;
    auto read = platform::read_regular_file(f.path, kGeminiChatFileLimit, platform::LinkPolicy::NoFollow);
    if (!read.ok()) continue;
    auto document = parse_gemini_chat_bytes(f.path, read.bytes);
    if (!document) continue;
    GeminiSessionFile file;
    file.path = f.path;
    file.root = f.root;
    file.document = std::move(*document);
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) == 0) {
      file.size = static_cast<uint64_t>(st.st_size);
      file.modified_ms = sf_modified_ms(st);
    }
    if (visit(file)) return {};
  }
  return {};
}

Result<std::vector<GeminiSessionSummary>> list_gemini_sessions(const fs::path& workspace,
                                                               const std::optional<std::string>& explicit_home,
                                                               std::optional<uint32_t> limit,
                                                               GeminiScanDeadline deadline) {
  std::vector<GeminiSessionSummary> out;
  auto scanned = scan_gemini_workspace_session_files(workspace, explicit_home, deadline, [&](GeminiSessionFile& f) {
    if (auto s = summarize_gemini_session(f.path, f.document, f.size, f.modified_ms)) out.push_back(std::move(*s));
    return false;
  });
  if (!scanned) return std::move(scanned).take_error();
  std::stable_sort(out.begin(), out.end(), [](const GeminiSessionSummary& a, const GeminiSessionSummary& b) {
    return a.updated_at > b.updated_at;
  });
  size_t keep = limit ? *limit : kDefaultGeminiSessionLimit;
  if (out.size() > keep) out.resize(keep);
  return out;
}

Result<std::string> validate_gemini_session_id(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return err(std::string(kInvalidGeminiSessionId));
  auto t = trim_white_space(id);
  if (t.empty() || t == "." || t.front() == '-' || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos || t.find("..") != std::string_view::npos)
    return err(std::string(kInvalidGeminiSessionId));
  return std::string(t);
}

namespace {

bool sf_holds_session(const Json& document, const std::string& id) {
  const Json* sid = gj_member(document, "sessionId");
  std::string_view text = sid && sid->is_string() ? std::string_view(sid->get_ref<const std::string&>()) : "";
  return trim_white_space(text) == id;
}

}  // namespace

Result<GeminiSessionHistory> load_gemini_session_messages(const fs::path& workspace, std::string_view session_id,
                                                          const std::optional<std::string>& explicit_home,
                                                          GeminiScanDeadline deadline) {
  auto id = validate_gemini_session_id(session_id);
  if (!id) return std::move(id).take_error();
  std::optional<GeminiSessionHistory> found;
  auto scanned = scan_gemini_workspace_session_files(workspace, explicit_home, deadline, [&](GeminiSessionFile& f) {
    if (!sf_holds_session(f.document, *id)) return false;
    found = parse_gemini_session_messages(f.document);
    return true;
  });
  if (!scanned) return std::move(scanned).take_error();
  if (!found) return err(std::string(kGeminiSessionNotFoundPrefix) + *id);
  return std::move(*found);
}

Status delete_gemini_session_file(const fs::path& workspace, std::string_view session_id,
                                  const std::optional<std::string>& explicit_home, GeminiScanDeadline deadline) {
  auto id = validate_gemini_session_id(session_id);
  if (!id) return std::move(id).take_error();
  std::optional<GeminiSessionFile> match;
  auto scanned = scan_gemini_workspace_session_files(workspace, explicit_home, deadline, [&](GeminiSessionFile& f) {
    if (!sf_holds_session(f.document, *id)) return false;
    match = std::move(f);
    return true;
  });
  if (!scanned) return std::move(scanned).take_error();
  if (!match) return err(std::string(kGeminiSessionFileNotFoundPrefix) + *id);
  const fs::path& path = match->path;
  auto failure = [&](const std::string& why) {
    return err(std::string(kGeminiDeleteFailedPrefix) + lossy_path_text(path) + ": " + why);
  };
  // The folder is reached from the session root without following a link, and
  // only a regular file of that name is removed.
  auto dir = platform::open_beneath(match->root, path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) return failure(dir.error());
  std::string name = path.filename().string();
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure(platform::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("not a regular file");
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return failure(platform::os_error_text(errno));
  return {};
}

}  // namespace velto::gemini
