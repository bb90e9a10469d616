/*
 * Works out which ignore setting applies to a submodule and writes the patch text for a changed
 * gitlink. The SubmoduleSettings constructor does the file reading once: it snapshots the
 * repository configuration and indexes `.gitmodules` by path. ignore_for then maps a path to a
 * submodule name and consults the sources in order of precedence. A source that is absent or
 * cannot be read counts as having no setting, so construction reports no error. gitlink_patch_text
 * is independent of all this and works from the two sides it is given.
 */
#include "git/gitlinks.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

namespace velto::git {

namespace {

// An unknown word gives the same result as a missing value, so the next source in precedence
// decides.
std::optional<SubmoduleIgnore> parse_submodule_ignore(const char* value) {
  if (!value) return std::nullopt;
  const std::string_view v(value);
  if (v == "all") return SubmoduleIgnore::All;
  if (v == "dirty") return SubmoduleIgnore::Dirty;
  if (v == "untracked") return SubmoduleIgnore::Untracked;
  if (v == "none") return SubmoduleIgnore::None;
  return std::nullopt;
}

std::optional<SubmoduleIgnore> config_ignore(git_config* config, const std::string& key) {
  if (!config) return std::nullopt;
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config, key.c_str()) != 0) return std::nullopt;
  auto out = parse_submodule_ignore(entry->value);
  // The value belongs to the entry, so it is parsed before the entry is freed; `out` holds no
  // pointer into it.
  git_config_entry_free(entry);
  return out;
}

}  // namespace

SubmoduleSettings::SubmoduleSettings(git_repository* repo) {
  git_config* raw = nullptr;
  // If the snapshot fails, config_ stays null, which config_ignore reads as no setting.
  if (git_repository_config_snapshot(&raw, repo) == 0) config_.reset(raw);
  default_ = config_ignore(config_.get(), "diff.ignoreSubmodules");

  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no working tree, so only the default read above can apply.
  if (!workdir) return;
  // git reads `.gitmodules` only as a regular file (never through a link).
  const std::string file = std::string(workdir) + ".gitmodules";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  git_config* raw_modules = nullptr;
  if (git_config_open_ondisk(&raw_modules, file.c_str()) != 0) {
    git_error_clear();
    return;
  }
  ConfigPtr modules(raw_modules);
  // Every setting once, in order: "submodule.<name>.path" and ".ignore".
  std::map<std::string, std::string> path_of;
  std::map<std::string, std::optional<SubmoduleIgnore>> ignore_of;
  git_config_iterator* raw_iter = nullptr;
  if (git_config_iterator_new(&raw_iter, modules.get()) != 0) {
    git_error_clear();
    return;
  }
  std::unique_ptr<git_config_iterator, void (*)(git_config_iterator*)> iter(raw_iter, git_config_iterator_free);
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iter.get()) == 0) {
    std::string_view key(entry->name);
    if (!key.starts_with("submodule.")) continue;
    key.remove_prefix(std::strlen("submodule."));
    // The last dot is the separator because a submodule name may contain dots: "a.b.path" splits
    // into "a.b" and "path". A key without a name, such as "submodule.recurse", is skipped.
    const size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || !entry->value) continue;
    const std::string name(key.substr(0, dot));
    const std::string_view variable = key.substr(dot + 1);
    // A later entry for the same name replaces an earlier one. For `ignore`, a later unknown word
    // also clears the earlier value.
    if (variable == "path") path_of[name] = entry->value;
    if (variable == "ignore") ignore_of[name] = parse_submodule_ignore(entry->value);
  }
  git_error_clear();
  for (auto& [name, path] : path_of) {
    Module module{name, std::nullopt};
    if (auto it = ignore_of.find(name); it != ignore_of.end()) module.ignore = it->second;
    // When two names claim one path, emplace keeps the first in name order.
    by_path_.emplace(path, std::move(module));
  }
}

SubmoduleIgnore SubmoduleSettings::ignore_for(const std::string& path) const {
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    // The repository's own setting for the submodule, then .gitmodules'; either replaces the default whole.
    if (auto own = config_ignore(config_.get(), "submodule." + it->second.name + ".ignore")) return *own;
    if (it->second.ignore) return *it->second.ignore;
  }
  return default_.value_or(SubmoduleIgnore::None);
}

std::string gitlink_patch_text(const std::string& path, const GitlinkSide* old_side, const GitlinkSide* new_side) {
  auto abbrev = [](const git_oid* id) {
    // Seven digits and the terminating null.
    char hex[8] = {};
    git_oid_tostr(hex, sizeof hex, id);
    return std::string(hex);
  };
  auto line = [](const GitlinkSide& side) { return "Subproject commit " + oid_hex(&side.id) + (side.dirty ? "-dirty" : "") + "\n"; };
  std::string out = "diff --git a/" + path + " b/" + path + "\n";
  if (!old_side) out += "new file mode 160000\n";
  if (!new_side) out += "deleted file mode 160000\n";
  static const git_oid kZero{};
  const git_oid* from = old_side ? &old_side->id : &kZero;
  const git_oid* to = new_side ? &new_side->id : &kZero;
  // The commits can be equal when only the dirty flag differs; the index line is then left out.
  if (!git_oid_equal(from, to)) {
    out += "index " + abbrev(from) + ".." + abbrev(to);
    // For an added or deleted submodule the mode already stands on its own line above.
    out += old_side && new_side ? " 160000\n" : "\n";
  }
  out += old_side ? "--- a/" + path + "\n" : std::string("--- /dev/null\n");
  out += new_side ? "+++ b/" + path + "\n" : std::string("+++ /dev/null\n");
  // Each side is a single line, so a change gives "@@ -1 +1 @@" and an addition "@@ -0,0 +1 @@".
  out += std::string("@@ -") + (old_side ? "1" : "0,0") + " +" + (new_side ? "1" : "0,0") + " @@\n";
  if (old_side) out += "-" + line(*old_side);
  if (new_side) out += "+" + line(*new_side);
  return out;
}

}  // namespace velto::git
