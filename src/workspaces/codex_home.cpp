/*
 * Works out which folder serves as the Codex home, for the whole user or for one workspace. Text
 * from `CODEX_HOME` or from a workspace's settings goes through one expander, which may consult
 * the environment and the user's home folder and hands back as literal text what it cannot expand.
 * Candidates are tried in a fixed order and the first that gives a path wins, so moving a step
 * changes which home a workspace gets. The lookup by id copies what it needs from the map under
 * the lock, then resolves from the copies.
 */
#include "workspaces/codex_home.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "workspaces/lookups.hpp"

#include <cstdlib>
#include <vector>

namespace velto::codex {

namespace {

// Folds ASCII letters by hand, so the answer does not depend on the locale: "Home" and "HOME"
// match, "homes" already fails on its length.
bool is_home_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "home"[i]) return false;
  }
  return true;
}


// An environment variable that is set, valid UTF-8 and not blank.
std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto v = platform::env_get(name);
  if (!v) return std::nullopt;
  std::string_view s(*v);
  // Trimming serves the blank test alone; the value goes back with its outer white space, which
  // `join_rest` strips for references.
  if (!is_valid_utf8(s) || trim_white_space(s).empty()) return std::nullopt;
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

// Any spelling of "home" asks `home_dir` first, so `$HOME` can still be answered when that
// variable is unset. Other names are tried as written, then in upper case, then in lower case:
// `$Data_Dir` looks for Data_Dir, DATA_DIR and data_dir.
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
  fs::path out{std::string(trim_white_space(value))};
  // Leading separators must go, because appending an absolute path replaces the left side: "/data"
  // with "/x" would give "/x" instead of "/data/x".
  size_t k = rest.find_first_not_of("/\\");
  if (k != std::string_view::npos) out /= std::string(rest.substr(k));
  return out;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<fs::path> home_relative(const std::optional<std::string>& configured, const std::string& base) {
  if (!configured) return std::nullopt;
  auto expanded = expand_codex_home_path(*configured);
  if (!expanded) return std::nullopt;
  // An absolute result stands as it is; a relative one is anchored at the workspace folder, so
  // "conf" under "/w/app" gives "/w/app/conf". A reference left literal is relative too and lands
  // there as well.
  if (expanded->is_absolute()) return expanded;
  return fs::path(base) / *expanded;
}

bool is_existing_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto h = env_value("HOME")) return fs::path(*h);
  if (auto h = env_value("USERPROFILE")) return fs::path(*h);
  return platform::home_dir();
}

std::optional<fs::path> expand_codex_home_path(std::string_view text) {
  std::string_view t = trim_white_space(text);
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
    // A tilde followed by anything but "/" ends here, so "~name/x" is not looked up as another
    // user's home.
    return literal();
  }

  if (t[0] == '$') {
    std::string name;
    std::string_view rest;
    if (t.size() > 1 && t[1] == '{') {
      size_t close = t.find('}', 2);
      if (close == std::string_view::npos) return literal();
      name = std::string(t.substr(2, close - 2));
      // For "${A}/b" the brace closes at index 3, which gives the name "A" and the rest "/b".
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
    // The search starts after the opening sign; "%%" therefore gives an empty name and stays
    // literal.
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
  if (auto v = platform::env_get("CODEX_HOME"); v && is_valid_utf8(*v)) {
    if (auto expanded = expand_codex_home_path(*v)) return expanded;
  }
  if (auto h = home_dir()) return *h / ".codex";
  return std::nullopt;
}

std::optional<fs::path> resolve_codex_home_for_workspace(const workspaces::WorkspaceEntry& entry,
                                                         const workspaces::WorkspaceEntry* parent) {
  if (auto own = home_relative(entry.settings.codex_home, entry.path)) return own;
  // The parent's setting is resolved against the parent's folder, not the worktree's, so a
  // relative value leads both to the same home.
  if (parent && entry.kind == workspaces::WorkspaceKind::Worktree) {
    if (auto inherited = home_relative(parent->settings.codex_home, parent->path)) return inherited;
    fs::path legacy = fs::path(parent->path) / std::string(kLegacyWorkspaceHomeFolder);
    if (is_existing_folder(legacy)) return legacy;
  }
  fs::path legacy = fs::path(entry.path) / std::string(kLegacyWorkspaceHomeFolder);
  // A legacy folder counts only when it exists as a directory, while a configured home is accepted
  // without looking at the disk.
  if (is_existing_folder(legacy)) return legacy;
  return resolve_default_codex_home();
}

awaitable<Result<fs::path>> resolve_workspace_codex_home(AsyncMutex& lock, const workspaces::WorkspaceMap& map,
                                                          std::string workspace_id) {
  // A copy of the entry and of its parent, taken under the map's lock.
  workspaces::WorkspaceEntry entry;
  std::optional<workspaces::WorkspaceEntry> parent;
  {
    // The guard's block ends before the home is resolved, so file system checks do not hold up
    // other users of the map. Copies are needed because an iterator could go stale once the lock
    // is released.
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
