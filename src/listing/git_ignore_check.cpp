#include "listing/git_ignore_check.hpp"

#include "listing/gitignore.hpp"
#include "listing/ignore_walker.hpp"
#include "platform/regular_file.hpp"

#include <cctype>
#include <deque>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velto::listing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitIgnoreName = ".gitignore";

// "a/b/c" -> "", "a", "a/b" (and "a/b/c" itself when `with_self`).
template <class F>
void for_each_git_check_folder(std::string_view rel, bool with_self, F&& f) {
  f(std::string_view());
  for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) f(rel.substr(0, i));
  if (with_self && !rel.empty()) f(rel);
}

fs::path git_check_folder_path(const fs::path& root, std::string_view folder) {
  return folder.empty() ? root : root / fs::path(std::string(folder));
}

std::string_view git_check_parent_of(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// Our own answers, one work tree at a time. Each folder is judged once, from
// its parent's judgement and the rules of the folders above it.
class OwnGitIgnore {
 public:
  OwnGitIgnore(fs::path root, const GitDirs& dirs) : root_(std::move(root)) {
    if (auto text = read_ignore_source(dirs.common_dir / "info" / "exclude")) exclude_ = IgnoreRules::parse(*text);
    fs::path global = global_git_excludes_file();
    if (!global.empty()) {
      if (auto text = read_ignore_source(global)) global_ = IgnoreRules::parse(*text);
    }
  }

  bool ignored(std::string_view rel, bool is_dir) {
    if (rel.empty()) return false;
    const Folder& parent = folder(git_check_parent_of(rel));
    return parent.ignored || decide(parent, rel, is_dir) == IgnoreMatch::Ignore;
  }

 private:
  struct Folder {
    bool ignored = false;
    // The `.gitignore` rules of this folder and those above it, outermost
    // first, with the length of the folder's relative path.
    std::vector<std::pair<size_t, const IgnoreRules*>> chain;
  };

  const Folder& folder(std::string_view rel) {
    if (auto it = folders_.find(std::string(rel)); it != folders_.end()) return it->second;
    // The folders on the way down that are not judged yet, deepest first.
    std::vector<std::string_view> missing;
    for (std::string_view f = rel;;) {
      missing.push_back(f);
      if (f.empty()) break;
      f = git_check_parent_of(f);
      if (folders_.count(std::string(f))) break;
    }
    const Folder* last = nullptr;
    for (size_t i = missing.size(); i > 0; --i) {
      std::string_view f = missing[i - 1];
      Folder made;
      if (!f.empty()) {
        const Folder& parent = folders_.at(std::string(git_check_parent_of(f)));
        made.chain = parent.chain;
        made.ignored = parent.ignored || decide(parent, f, true) == IgnoreMatch::Ignore;
      }
      if (auto text = read_ignore_source(git_check_folder_path(root_, f) / std::string(kGitIgnoreName))) {
        rules_.push_back(IgnoreRules::parse(*text));
        made.chain.emplace_back(f.size(), &rules_.back());
      }
      last = &folders_.emplace(std::string(f), std::move(made)).first->second;
    }
    return *last;
  }

  // The deciding rule for `rel` itself, from the rules of its parent folder
  // and above (deeper first), then the exclude file, then the global file.
  IgnoreMatch decide(const Folder& parent, std::string_view rel, bool is_dir) const {
    for (size_t i = parent.chain.size(); i > 0; --i) {
      const auto& [len, rules] = parent.chain[i - 1];
      const std::string below(len == 0 ? rel : rel.substr(len + 1));
      IgnoreMatch m = rules->match(below, is_dir);
      if (m != IgnoreMatch::None) return m;
    }
    const std::string whole(rel);
    for (const auto* rules : {&exclude_, &global_}) {
      if (!*rules) continue;
      IgnoreMatch m = (*rules)->match(whole, is_dir);
      if (m != IgnoreMatch::None) return m;
    }
    return IgnoreMatch::None;
  }

  fs::path root_;
  std::optional<IgnoreRules> exclude_, global_;
  std::deque<IgnoreRules> rules_;  // stable addresses for the chains
  std::unordered_map<std::string, Folder> folders_;
};

// Whether a git configuration text sets anything that git_ignore_needs_library
// names (`core.excludesFile` only when `excludes_followed` is false). Section
// names and keys are case-insensitive in git.
bool config_text_needs_library(std::string_view text, bool excludes_followed) {
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string lower;
    for (char ch : line)
      if (ch != ' ' && ch != '\t' && ch != '\r') lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (lower.empty() || lower[0] == '#' || lower[0] == ';') continue;
    if (lower[0] == '[') {
      // "[core]", "[include]", "[includeIf \"…\"]"; "[core] key = v" on one line too.
      size_t close = lower.find(']');
      section = lower.substr(1, (close == std::string::npos ? lower.size() : close) - 1);
      if (section.rfind("include", 0) == 0) return true;
      if (close == std::string::npos || close + 1 >= lower.size()) continue;
      lower.erase(0, close + 1);
    }
    if (section != "core") continue;
    if (!excludes_followed && lower.rfind("excludesfile", 0) == 0) return true;
    if (lower.rfind("ignorecase", 0) == 0) {
      std::string_view value = std::string_view(lower).substr(std::string_view("ignorecase").size());
      if (value.empty()) return true;  // a bare key is true
      if (value[0] != '=') continue;
      value.remove_prefix(1);
      if (value == "true" || value == "yes" || value == "on" || value == "1") return true;
    }
  }
  return false;
}

}  // namespace

bool git_ignore_needs_library(const fs::path& root) {
  std::vector<fs::path> files{"/etc/gitconfig"};
  if (auto dirs = resolve_git_dirs(root)) {
    files.push_back(dirs->git_dir / "config");
    files.push_back(dirs->git_dir / "config.worktree");
    files.push_back(dirs->common_dir / "config");
  }
  const size_t followed_from = files.size();
  // The user's own files: their `core.excludesFile` is followed.
  for (auto& f : user_git_config_files()) files.push_back(std::move(f));
  for (size_t i = 0; i < files.size(); ++i) {
    // A configuration that cannot be read as a small regular file is one our
    // reading cannot vouch for; libgit2 is then asked only if it is safe to.
    if (platform::exists_but_not_regular(files[i])) return true;
    if (auto text = read_ignore_source(files[i]); text && config_text_needs_library(*text, i >= followed_from))
      return true;
  }
  return false;
}

bool git_ignore_sources_are_regular(const fs::path& root, const std::vector<std::string_view>& paths) {
  std::vector<fs::path> files;
  if (auto dirs = resolve_git_dirs(root)) {
    files.push_back(dirs->git_dir / "config");
    files.push_back(dirs->git_dir / "commondir");
    files.push_back(dirs->common_dir / "config");
    files.push_back(dirs->common_dir / "info" / "exclude");
  }
  for (auto& f : user_git_config_files()) files.push_back(std::move(f));
  files.emplace_back("/etc/gitconfig");
  if (fs::path global = global_git_excludes_file(); !global.empty()) files.push_back(std::move(global));
  for (const auto& f : files)
    if (platform::exists_but_not_regular(f)) return false;

  std::unordered_set<std::string_view> seen;
  bool regular = true;
  for (std::string_view p : paths) {
    for_each_git_check_folder(p, true, [&](std::string_view folder) {
      if (!regular || !seen.insert(folder).second) return;
      if (platform::exists_but_not_regular(git_check_folder_path(root, folder) / std::string(kGitIgnoreName))) regular = false;
    });
    if (!regular) return false;
  }
  return true;
}

std::vector<char> own_git_ignore_marks(const fs::path& root, const std::vector<std::string_view>& paths,
                                       size_t first_dir) {
  std::vector<char> out(paths.size(), 0);
  auto dirs = resolve_git_dirs(root);
  if (!dirs) return out;
  OwnGitIgnore git(root, *dirs);
  for (size_t i = 0; i < paths.size(); ++i) out[i] = git.ignored(paths[i], i >= first_dir) ? 1 : 0;
  return out;
}

}  // namespace velto::listing
