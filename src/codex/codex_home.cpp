/*
 * Works out which Codex home folder applies to a workspace. A configured text is trimmed, its
 * leading `~`, `$NAME`, `${NAME}` or `%NAME%` is expanded, and a relative result is placed under
 * the workspace it was configured for. The choice runs from the workspace's own setting, through
 * the parent's setting and legacy folder for a worktree, to the workspace's own legacy folder and
 * finally the default from `CODEX_HOME` or `.codex` in the user's home. The coroutine at the end
 * copies the entries under the map's lock and makes that choice after releasing it.
 */
#include "codex/codex_home.hpp"

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "workspaces/lookups.hpp"

#include <cstdlib>
#include <vector>

namespace velto::codex {

namespace {

bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point at s[i] and its length; a byte that starts no sequence counts alone.
uint32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  // The high bits of the lead byte give the length, and a sequence cut off by the end of the text
  // falls back to one byte so the loop below stays in bounds. Continuation bytes are not checked
  // here. For E2 80 83 the lead leaves 2, then 0x80, then 0x2003, which counts as white space.
  auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return b;
  uint32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Removes leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && is_white_space(code_point_at(s, begin, len))) begin += len;
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = code_point_at(s, start, len);
    // The decoded length must reach `end` exactly; otherwise the tail is not one whole character
    // and is kept.
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_home_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "home"[i]) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      len = 3, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 would decode to 0), values above 0x10FFFF and surrogates,
    // which have the right bit layout but are not valid UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// An environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto v = platform::env_get(name);
  if (!v) return std::nullopt;
  std::string_view s(*v);
  // Validation comes first because the trimming decodes without checking continuation bytes. The
  // value is returned untrimmed; `join_rest` trims it when building a path.
  if (!valid_utf8(s) || trim_unicode_space(s).empty()) return std::nullopt;
  return std::string(s);
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Looks a name up as written, then in upper case, then in lower case, so `Data_Dir` also finds
// `DATA_DIR` or `data_dir`. The name "home" in any case goes to `home_dir` first, which lets
// `$HOME` resolve even where only `USERPROFILE` is set.
std::optional<std::string> variable_value(const std::string& name) {
  if (is_home_name(name)) {
    if (auto h = home_dir()) return h->string();
  }
  if (auto v = env_value(name)) return v;
  std::string upper = ascii_upper(name);
  if (upper != name) {
    if (auto v = env_value(upper)) return v;
  }
  std::string lower = ascii_lower(name);
  if (lower != name && lower != upper) {
    if (auto v = env_value(lower)) return v;
  }
  return std::nullopt;
}

fs::path join_rest(std::string_view value, std::string_view rest) {
  fs::path out{std::string(trim_unicode_space(value))};
  // Leading separators are dropped because appending a path with a root would replace the value
  // instead of extending it. With value `/data`, both `/x` and `x` as the rest give `/data/x`.
  size_t k = rest.find_first_not_of("/\\");
  if (k != std::string_view::npos) out /= std::string(rest.substr(k));
  return out;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives none for an unset or blank setting, so the caller moves on to its next choice. A text
// whose variable cannot be resolved comes back literally and, being relative, lands under `base`.
std::optional<fs::path> home_relative(const std::optional<std::string>& configured, const std::string& base) {
  if (!configured) return std::nullopt;
  auto expanded = expand_codex_home_path(*configured);
  if (!expanded) return std::nullopt;
  if (expanded->is_absolute()) return expanded;
  return fs::path(base) / *expanded;
}

bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  // The error code overload keeps a failed check from throwing; a folder that cannot be examined
  // counts as absent.
  return fs::is_directory(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_value("HOME")) return fs::path(*h);
  if (auto h = env_value("USERPROFILE")) return fs::path(*h);
  return platform::home_dir();
  return std::nullopt;
}

// Only a marker at the very start is expanded, and only once: the value put in is not expanded
// again. Blank text gives none, while an unknown variable, a missing closing mark or an empty name
// gives the trimmed text unchanged.
std::optional<fs::path> expand_codex_home_path(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  auto literal = [&] { return fs::path(std::string(t)); };

  if (t[0] == '~') {
    if (t.size() == 1) {
      if (auto h = home_dir()) return *h;
      return literal();
    }
    if (t[1] == '/') {
      if (auto h = home_dir()) {
        std::string_view rest = t.substr(2);
        return rest.empty() ? *h : *h / std::string(rest);
      }
    }
    // Reached for forms such as `~name`, which are not looked up as another user's home, and for
    // `~/x` when no home is known.
    return literal();
  }

  if (t[0] == '$') {
    std::string name;
    std::string_view rest;
    if (t.size() > 1 && t[1] == '{') {
      size_t close = t.find('}', 2);
      if (close == std::string_view::npos) return literal();
      name = std::string(t.substr(2, close - 2));
      rest = t.substr(close + 1);
    } else {
      size_t end = 1;
      while (end < t.size() && is_name_char(t[end])) ++end;
      name = std::string(t.substr(1, end - 1));
      rest = t.substr(end);
    }
    if (name.empty()) return literal();
    auto value = variable_value(name);
    if (!value) return literal();
    return join_rest(*value, rest);
  }

  if (t[0] == '%') {
    size_t close = t.find('%', 1);
    if (close == std::string_view::npos) return literal();
    std::string name(t.substr(1, close - 1));
    if (name.empty()) return literal();
    auto value = variable_value(name);
    if (!value) return literal();
    return join_rest(*value, t.substr(close + 1));
  }

  return literal();
}

std::optional<fs::path> resolve_default_codex_home() {
  // Read directly rather than through `env_value`, since expansion already gives none for a blank
  // value and so falls through to `.codex`. A relative value stays relative here, as there is no
  // workspace to anchor it.
  if (auto v = platform::env_get("CODEX_HOME"); v && valid_utf8(*v)) {
    if (auto expanded = expand_codex_home_path(*v)) return expanded;
  }
  if (auto h = home_dir()) return *h / ".codex";
  return std::nullopt;
}

std::optional<fs::path> resolve_codex_home_for_workspace(const workspaces::WorkspaceEntry& entry,
                                                         const workspaces::WorkspaceEntry* parent) {
  if (auto own = home_relative(entry.settings.codex_home, entry.path)) return own;
  // A parent counts only for worktrees, and its setting is resolved against the parent's path, so
  // a relative home is shared with the parent rather than recreated inside the worktree.
  if (parent && entry.kind == workspaces::WorkspaceKind::Worktree) {
    if (auto inherited = home_relative(parent->settings.codex_home, parent->path)) return inherited;
    fs::path legacy = fs::path(parent->path) / std::string(kLegacyWorkspaceHomeFolder);
    if (is_existing_folder(legacy)) return legacy;
  }
  fs::path legacy = fs::path(entry.path) / std::string(kLegacyWorkspaceHomeFolder);
  if (is_existing_folder(legacy)) return legacy;
  return resolve_default_codex_home();
}

// `lock` and `map` are held by reference across the suspension, so they must outlive the
// coroutine; the id is taken by value. An unknown id is an error and does not fall back to the
// default home.
awaitable<Result<fs::path>> resolve_workspace_codex_home(AsyncMutex& lock, const workspaces::WorkspaceMap& map,
                                                          std::string workspace_id) {
  // A copy of the entry and of its parent, taken under the map's lock.
  workspaces::WorkspaceEntry entry;
  std::optional<workspaces::WorkspaceEntry> parent;
  {
    auto guard = co_await lock.lock();
    auto it = map.find(workspace_id);
    if (it == map.end()) co_return err(std::string(workspaces::kWorkspaceNotFound));
    entry = it->second;
    if (entry.parent_id) {
      if (auto p = map.find(*entry.parent_id); p != map.end()) parent = p->second;
    }
  }
  if (auto home = resolve_codex_home_for_workspace(entry, parent ? &*parent : nullptr)) co_return *home;
  if (auto home = resolve_default_codex_home()) co_return *home;
  co_return err(std::string(kUnableToResolveCodexHome));
}

}  // namespace velto::codex
