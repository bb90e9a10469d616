/*
 * Turns a workspace path and a session id into the transcript file that holds the session. The
 * workspace is reduced to several spellings, each spelling to a folder name, and those names to
 * candidate folders under the projects folder; each lookup then returns the first candidate file
 * that exists and stays inside that folder. Id text goes through one validity check before it is
 * split or joined into a path, and find_claude_session_file relies on its caller having done that.
 * Folder listings come from the process-wide WatchedFolders instance.
 */
#include "claude_history/claude_home.hpp"

#include "common/root_containment.hpp"
#include "common/session_id.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/home_path.hpp"
#include "platform/paths.hpp"
#include "platform/watched_folders.hpp"
#include "storage/file_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace velto::claude_history {

namespace fs = std::filesystem;

// A configured path that cannot be expanded is not an error: the search falls through to the
// environment and then to the default.
std::optional<fs::path> resolve_claude_home(std::optional<std::string_view> configured) {
  auto home = platform::home_dir();
  if (configured) {
    if (auto p = platform::expand_home_path(*configured, home)) return p;
  }
  if (auto v = platform::env_get("CLAUDE_HOME"); v && is_valid_utf8(*v)) {
    if (auto p = platform::expand_home_path(*v, home)) return p;
  }
  if (home) return *home / ".claude";
  return std::nullopt;
}

std::optional<fs::path> claude_sessions_dir(std::optional<std::string_view> configured) {
  auto home = resolve_claude_home(configured);
  if (!home) return std::nullopt;
  return *home / "sessions";
}

// Overwrites the last 12 characters of a fresh UUID with the mark, so the length and the hyphens
// stay as they were and is_context_probe_copy recognises the result.
std::string new_context_probe_copy_id() {
  std::string id = storage::fresh_uuid();
  id.replace(id.size() - kContextProbeCopyMark.size(), kContextProbeCopyMark.size(), kContextProbeCopyMark);
  return id;
}

// Only the length, the four hyphens and the mark are tested, not whether the other characters are
// hex digits. The 36 characters are 32 digits plus 4 hyphens, which puts the hyphens at 8, 13, 18
// and 23.
bool is_context_probe_copy(std::string_view name) {
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  // Eight, four, four, four and twelve characters.
  return name.size() == 36 && name[8] == '-' && name[13] == '-' && name[18] == '-' && name[23] == '-' &&
         name.ends_with(kContextProbeCopyMark);
}

// "/home/a b" becomes "-home-a-b". The mapping cannot be reversed and can collide: "/a/b" and
// "/a-b" both give "-a-b".
std::string encode_claude_project_dir(std::string_view text) {
  std::string lossy = lossy_utf8(text);
  std::string out;
  out.reserve(lossy.size());
  for (unsigned char c : lossy) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character already counted
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

namespace {

void claude_home_append_unique(std::vector<fs::path>& out, fs::path p) {
  if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
}

}  // namespace

// Collects the path as given, without trailing slashes, and with links resolved, since a session
// may have been recorded under another spelling of the same folder. Direct candidates come before
// listed folders, and callers that take the first hit depend on that order.
std::vector<fs::path> find_claude_project_dirs(const fs::path& projects, const fs::path& workspace) {
  std::vector<std::pair<fs::path, std::string>> forms;
  auto add_form = [&](fs::path p) {
    std::string text = lossy_path_text(p);
    for (const auto& f : forms)
      if (f.second == text) return;
    forms.emplace_back(std::move(p), std::move(text));
  };
  const std::string& raw = workspace.native();
  if (!raw.empty()) add_form(workspace);
  std::string stripped = raw;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.pop_back();
  const bool stripped_differs = stripped != raw;
  if (stripped_differs) add_form(fs::path(stripped));
  std::error_code ec;
  if (!raw.empty()) {
    // Fails when the workspace does not exist; the error code overload keeps that from throwing,
    // and the form is just left out.
    fs::path c = fs::canonical(workspace, ec);
    if (!ec && !c.native().empty()) add_form(c);
  }
  if (stripped_differs && !stripped.empty()) {
    ec.clear();
    // Resolved separately because stripping can name another folder: on POSIX a trailing backslash
    // is part of the file name.
    fs::path c = fs::canonical(fs::path(stripped), ec);
    if (!ec && !c.native().empty()) add_form(c);
  }

  std::vector<fs::path> out;
  std::vector<std::string> names;
  for (const auto& [p, text] : forms) {
    std::string name = encode_claude_project_dir(text);
    claude_home_append_unique(out, projects / name);
    // Every name starts with the empty string, so an empty entry would match each folder beginning
    // with "-". A workspace of "/" yields one once its slash is stripped.
    if (!name.empty()) names.push_back(std::move(name));
  }
  // The projects folder as its kept listing has it (a link is passed over).
  auto listing = platform::WatchedFolders::instance().list(projects.native());
  // Without a listing the direct candidates are still returned, so known names can be tried.
  if (!listing) return out;
  for (const auto& e : listing->entries) {
    const std::string& file = e.name;
    if (!S_ISDIR(e.st.st_mode) || !is_valid_utf8(file)) continue;
    bool match = false;
    for (const auto& n : names) {
      // With n "-home-app", the folders "-home-app" and "-home-app-web" match but "-home-apple"
      // does not. The size test keeps the index in range.
      if (file == n || (file.size() > n.size() && file.starts_with(n) && file[n.size()] == '-')) {
        match = true;
        break;
      }
    }
    if (match) claude_home_append_unique(out, projects / file);
  }
  return out;
}

// The order is that of the listing; nothing is sorted here.
std::vector<fs::path> list_claude_project_dirs(const fs::path& folder) {
  std::vector<fs::path> out;
  // Kept up to date by change notifications: an unchanged folder is not read again.
  auto listing = platform::WatchedFolders::instance().list(folder.native());
  if (!listing) return out;
  for (const auto& e : listing->entries)
    if (S_ISDIR(e.st.st_mode)) out.push_back(folder / e.name);  // links are passed over
  return out;
}

bool is_invalid_session_id_text(std::string_view text) {
  // Empty, a leading "-", "/", "\\", NUL, "..": the shared rule.
  if (!is_safe_session_id(text)) return true;
  // As a parent id, "." would place the subagents folder directly in the project folder.
  if (text == ".") return true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return true;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> validate_agent_id(std::string_view parent, std::string_view agent) {
  if (is_invalid_session_id_text(parent) || is_invalid_session_id_text(agent)) return std::nullopt;
  return std::make_pair(std::string(parent), std::string(agent));
}

// Splits at the first colon: "subagent:p1:a7" gives "p1" and "a7". In "subagent:p1:a:b" the agent
// part is "a:b", which the validity check refuses for its colon.
std::optional<std::pair<std::string, std::string>> split_subagent_id(std::string_view id) {
  if (!id.starts_with(kSubagentPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kSubagentPrefix.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return validate_agent_id(rest.substr(0, colon), rest.substr(colon + 1));
}

// Text with the subagent prefix must split properly; it is not retried as a plain id. The prefix
// stays in the result, so a caller has to split it again.
Result<std::string> parse_claude_session_id(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.starts_with(kSubagentPrefix)) {
    if (!split_subagent_id(t)) return err(std::string(kInvalidClaudeSessionId));
    return std::string(t);
  }
  if (is_invalid_session_id_text(t)) return err(std::string(kInvalidClaudeSessionId));
  return std::string(t);
}

// Parent "p1" and agent "a7" give "p1/subagents/agent-a7.jsonl" under the project folder. The
// parts are joined unchecked, so they must have passed validate_agent_id.
fs::path subagent_transcript_path(const fs::path& project_dir, std::string_view parent, std::string_view agent) {
  return project_dir / std::string(parent) / "subagents" / ("agent-" + std::string(agent) + ".jsonl");
}

fs::path subagent_meta_path(const fs::path& project_dir, std::string_view parent, std::string_view agent) {
  return project_dir / std::string(parent) / "subagents" / ("agent-" + std::string(agent) + ".meta.json");
}

Result<fs::path> find_claude_session_file(const fs::path& projects, const fs::path& workspace,
                                          std::string_view session_id) {
  std::vector<fs::path> dirs = find_claude_project_dirs(projects, workspace);
  // Added after the workspace's own folders, so a copy of the transcript there wins over one in
  // another project.
  for (auto& d : list_claude_project_dirs(projects)) claude_home_append_unique(dirs, std::move(d));
  auto sub = split_subagent_id(session_id);
  const RootContainment inside({projects});
  for (const auto& d : dirs) {
    fs::path candidate =
        sub ? subagent_transcript_path(d, sub->first, sub->second) : d / (std::string(session_id) + ".jsonl");
    // A missing file or a dangling link sets the error code, since status follows links; the
    // candidate is then skipped.
    std::error_code ec;
    (void)fs::status(candidate, ec);
    // A transcript reached through a link that leaves the projects folder is not read.
    if (!ec && inside.contains(candidate)) return candidate;
  }
  return err(std::string(kSessionFileNotFoundPrefix) + std::string(session_id));
}

// Unlike find_claude_session_file, this checks the id itself, stays within the workspace's folders
// and builds no subagent path.
Result<fs::path> resolve_claude_session_file(const fs::path& projects, const fs::path& workspace,
                                             std::string_view session_id) {
  auto id = parse_claude_session_id(session_id);
  if (!id) return std::move(id).take_error();
  const RootContainment inside({projects});
  for (const auto& d : find_claude_project_dirs(projects, workspace)) {
    fs::path candidate = d / (*id + ".jsonl");
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec && inside.contains(candidate)) return candidate;
  }
  return err(std::string(kSessionFileNotFoundPrefix) + *id);
}

std::optional<std::string> first_text_field(const nlohmann::json& value, const std::vector<std::string_view>& keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    // Skipping other types matters, because get_ref throws when the value is not a string.
    if (it == value.end() || !it->is_string()) continue;
    std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// "Agent 7" gives none while "Agent 7b" is kept. The lowercase copy serves the test only; the text
// returned keeps its case.
std::optional<std::string> subagent_label_field(const nlohmann::json& value,
                                                const std::vector<std::string_view>& keys) {
  auto text = first_text_field(value, keys);
  if (!text) return std::nullopt;
  std::string lower = ascii_lower(*text);
  if (lower.starts_with("agent ") && lower.size() > 6 &&
      std::all_of(lower.begin() + 6, lower.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return text;
}

}  // namespace velto::claude_history
