/*
 * Answers git's ignore rules through libgit2 and steers libgit2 and git children around
 * configuration files that are not regular files. One recursive check follows a file's includes;
 * its verdict feeds libgit2's process-wide search paths, the environment for git children and the
 * error text for a repository's own configuration. Opening a repository first takes a shared lock
 * on the search paths, then checks the repository's configuration, and only then opens it. The
 * batch query opens one handle per thread this way, and the threads draw chunks of paths from a
 * shared counter.
 */
#include "listing/libgit.hpp"

#include "listing/ignore_walker.hpp"
#include "platform/environment.hpp"
#include "platform/guarded_opens.hpp"
#include "platform/regular_file.hpp"
#include "workspaces/libgit2_init.hpp"

#include <git2.h>

#include <cctype>
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace velto::listing {

void ensure_libgit2() { workspaces::ensure_libgit2(); }

void RepositoryCloser::operator()(git_repository* r) const { git_repository_free(r); }

namespace {

namespace fs = std::filesystem;

// git reads include files to this depth.
constexpr int kConfigIncludeDepth = 10;
constexpr size_t kConfigReadLimit = 4u << 20;

// The include paths of a configuration text, resolved as git resolves them:
// "~/" from the home folder, a relative path from the including file's folder.
std::vector<fs::path> config_include_paths(std::string_view text, const fs::path& file) {
  std::vector<fs::path> out;
  bool in_include = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    auto trim = [](std::string_view v) {
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      return v;
    };
    line = trim(line);
    if (!line.empty() && line.front() == '[') {
      const size_t close = line.find(']');
      std::string section;
      for (char c : line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1))
        section.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      // The prefix test takes in "[include]" and "[includeIf ...]" alike. The condition of an
      // includeIf is not evaluated, so its file is checked even where git would not read it.
      in_include = section.rfind("include", 0) == 0;
      // A key may follow the header on the same line: "[include] path = x" goes on below with
      // "path = x".
      line = close == std::string_view::npos ? std::string_view() : trim(line.substr(close + 1));
    }
    if (!in_include || line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key;
    for (char c : trim(line.substr(0, eq))) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (key != "path") continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) continue;
    if (value == "~" || value.rfind("~/", 0) == 0) {
      // The slash goes with the tilde: "~/a" leaves "a". Were "/a" left, it would be an absolute
      // path and operator/ would drop the home folder.
      out.push_back(home_folder() / fs::path(std::string(value.substr(value.size() > 1 ? 2 : 1))));
    } else {
      fs::path p{std::string(value)};
      out.push_back(p.is_absolute() ? p : file.parent_path() / p);
    }
  }
  return out;
}

// Depth-first search; `file` itself is depth 0, so includes are read down to depth 10 and depth 11
// answers none. The bound also ends the recursion when files include each other.
std::optional<fs::path> blocking_file_at_depth(const fs::path& file, int depth) {
  if (depth > kConfigIncludeDepth) return std::nullopt;
  auto read = platform::read_regular_file(file, kConfigReadLimit, platform::LinkPolicy::Follow);
  if (read.status == platform::FileReadStatus::NotRegular) return file;
  if (!read.ok()) return std::nullopt;  // missing or unreadable: git skips it too
  for (const auto& included : config_include_paths(read.bytes, file)) {
    if (auto found = blocking_file_at_depth(included, depth + 1)) return found;
  }
  return std::nullopt;
}

// A missing file counts as usable, because only a blocking file makes the answer false. Callers
// that need the file to be there ask file_exists as well.
bool usable_config(const fs::path& file) { return !git_config_blocking_file(file); }

bool file_exists(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

// The user's two global files, as listed by user_git_config_files.
struct UserConfigFiles {
  // Either path stays empty when user_git_config_files lists no such file; callers test for that
  // or rely on stat failing for an empty path.
  fs::path xdg, global;
};
UserConfigFiles user_config_files() {
  UserConfigFiles out;
  for (auto& f : user_git_config_files()) {
    if (f.filename() == ".gitconfig") out.global = std::move(f);
    else out.xdg = std::move(f);
  }
  return out;
}

constexpr const char* kSystemConfig = "/etc/gitconfig";

// The search paths given to libgit2 (a folder, or "" for none), per level.
struct SearchPaths {
  std::string system, xdg, global;
  // Compared to tell whether libgit2's current setting already matches what is wanted.
  bool operator==(const SearchPaths&) const = default;
};

SearchPaths wanted_search_paths() {
  const auto files = user_config_files();
  SearchPaths want;
  want.system = usable_config(kSystemConfig) ? fs::path(kSystemConfig).parent_path().string() : std::string();
  if (!files.xdg.empty() && usable_config(files.xdg)) want.xdg = files.xdg.parent_path().string();
  if (!files.global.empty() && usable_config(files.global)) want.global = files.global.parent_path().string();
  return want;
}

// Holders of the shared side rely on the search paths staying as they are; the exclusive side is
// taken only to change them.
std::shared_mutex search_paths_mutex;
// Empty until the first call sets the paths, so that first comparison is unequal whatever is
// wanted.
std::optional<SearchPaths> applied_search_paths;  // under search_paths_mutex

}  // namespace

std::optional<fs::path> git_config_blocking_file(const fs::path& file) { return blocking_file_at_depth(file, 0); }

std::vector<std::pair<std::string, std::string>> git_config_env_overrides() {
  std::vector<std::pair<std::string, std::string>> out;
  constexpr const char* kNone = "/dev/null";
  // A value here replaces both user files, so neither of them is checked in that case.
  if (auto chosen = platform::env_get("GIT_CONFIG_GLOBAL"); chosen && !chosen->empty()) {
    if (!usable_config(*chosen)) out.emplace_back("GIT_CONFIG_GLOBAL", kNone);
  } else {
    const auto files = user_config_files();
    const bool xdg_ok = files.xdg.empty() || usable_config(files.xdg);
    const bool global_ok = files.global.empty() || usable_config(files.global);
    // Git reads both files unless it is given one of them alone.
    if (!xdg_ok || !global_ok) {
      std::string only = kNone;
      // One variable can name one file only, so ".gitconfig" is preferred. With a FIFO as the XDG
      // file and a regular ".gitconfig", the child gets ".gitconfig"; with the FIFO as
      // ".gitconfig" and no XDG file, it gets /dev/null.
      if (global_ok && file_exists(files.global)) only = files.global.string();
      else if (xdg_ok && file_exists(files.xdg)) only = files.xdg.string();
      out.emplace_back("GIT_CONFIG_GLOBAL", only);
    }
  }
  if (auto off = platform::env_get("GIT_CONFIG_NOSYSTEM"); !off || off->empty()) {
    auto system = platform::env_get("GIT_CONFIG_SYSTEM");
    if (!usable_config(system && !system->empty() ? fs::path(*system) : fs::path(kSystemConfig)))
      out.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  }
  return out;
}

std::optional<std::string> git_repository_config_problem(const fs::path& repo) {
  fs::path git_dir = repo / ".git";
  struct stat st {};
  if (::stat(git_dir.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    // A linked work tree: ".git" names its git folder.
    auto link = platform::read_regular_file(git_dir, 64u << 10, platform::LinkPolicy::Follow);
    if (!link.ok() || link.bytes.rfind("gitdir:", 0) != 0) return std::nullopt;
    // Skips the 7 characters of "gitdir:"; the blanks and the line end around the path are trimmed
    // next.
    std::string target = link.bytes.substr(7);
    while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back()))) target.pop_back();
    while (!target.empty() && std::isspace(static_cast<unsigned char>(target.front()))) target.erase(0, 1);
    fs::path p(target);
    git_dir = p.is_absolute() ? p : repo / p;
  }
  std::vector<fs::path> files{git_dir / "config", git_dir / "config.worktree"};
  auto common = platform::read_regular_file(git_dir / "commondir", 64u << 10, platform::LinkPolicy::Follow);
  // A "commondir" that is itself not regular joins the list, so the loop below reports it like a
  // configuration file.
  if (common.status == platform::FileReadStatus::NotRegular) files.push_back(git_dir / "commondir");
  if (common.ok()) {
    std::string text = common.bytes;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    fs::path p(text);
    // A linked work tree shares the main repository's config. With "../.." in
    // .git/worktrees/w/commondir, this adds the config of .git itself.
    files.push_back((p.is_absolute() ? p : git_dir / p) / "config");
  }
  for (const auto& f : files) {
    if (auto bad = git_config_blocking_file(f))
      return "Git configuration cannot be read: " + bad->string() + " is not a regular file";
  }
  return std::nullopt;
}

// The calling thread must not already hold this lock, since std::shared_mutex may not be locked
// twice by one thread; open_repository_exact takes it too.
std::shared_lock<std::shared_mutex> hold_git_config_search_paths() {
  ensure_libgit2();
  const SearchPaths want = wanted_search_paths();
  // A shared_mutex cannot turn an exclusive lock into a shared one. After setting the paths, the
  // loop therefore lets go, takes the shared side and compares again, as another thread may have
  // set different paths in between.
  for (;;) {
    {
      std::shared_lock lock(search_paths_mutex);
      if (applied_search_paths == want) return lock;
    }
    std::unique_lock lock(search_paths_mutex);
    if (applied_search_paths == want) continue;
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, want.system.c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, want.xdg.c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, want.global.c_str());
    applied_search_paths = want;
  }
}

Repository open_repository_exact(const std::filesystem::path& root) {
  auto paths = hold_git_config_search_paths();
  // Must come before the open, which reads the repository's configuration. A problem gives the
  // same null result as a missing repository.
  if (git_repository_config_problem(root)) return nullptr;
  git_repository* repo = nullptr;
  if (workspaces::open_repository_at(&repo, root) != 0) return nullptr;
  return Repository(repo);
}

bool git_path_ignored(git_repository* repo, const char* relative_path) {
  if (!repo) return false;
  int ignored = 0;
  if (git_status_should_ignore(&ignored, repo, relative_path) != 0) return false;
  return ignored != 0;
}

namespace {

constexpr size_t kChunk = 256;
constexpr size_t kPathsPerThread = 2048;
constexpr unsigned kMaxThreads = 8;

// Runs on several threads at once, each with its own `repo` and `buf`. The counter hands out each
// index once, so the threads write different elements of `out` without a lock; `std::vector<bool>`
// would not allow that, as its elements share bytes.
void mark_range(git_repository* repo, const std::vector<std::string_view>& paths, std::vector<char>& out,
                std::atomic<size_t>& next, std::string& buf) {
  // An ignore file that became a FIFO after the listing checked it is
  // skipped by libgit2 (a failed open), never waited on.
  platform::GuardedOpens guard;
  while (true) {
    // With 600 paths the chunks begin at 0, 256 and 512, the last ending at 600; a later draw gets
    // 768 or more and ends its thread's work.
    size_t begin = next.fetch_add(kChunk);
    if (begin >= paths.size()) return;
    size_t end = std::min(paths.size(), begin + kChunk);
    for (size_t i = begin; i < end; ++i) {
      // A string_view need not end in NUL, so the path is copied; reusing `buf` saves an
      // allocation for most paths.
      buf.assign(paths[i]);
      out[i] = git_path_ignored(repo, buf.c_str()) ? 1 : 0;
    }
  }
}

}  // namespace

std::vector<char> git_ignore_marks(const std::filesystem::path& root, const std::vector<std::string_view>& paths) {
  std::vector<char> out(paths.size(), 0);
  if (paths.empty()) return out;
  Repository repo = open_repository_exact(root);
  if (!repo || git_repository_is_bare(repo.get())) return out;

  // hardware_concurrency may answer 0 when the number is unknown.
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // Rounds up: 2048 paths want one thread, 2049 want two, 5000 want three.
  size_t wanted = (paths.size() + kPathsPerThread - 1) / kPathsPerThread;
  unsigned threads = unsigned(std::min<size_t>({wanted, size_t(hw), size_t(kMaxThreads)}));
  std::atomic<size_t> next{0};
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread is one of `threads`.
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] {
        Repository own = open_repository_exact(root);
        // A helper without a handle leaves before drawing a chunk, so the other threads still
        // cover every path.
        if (!own) return;
        std::string buf;
        mark_range(own.get(), paths, out, next, buf);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the calling thread does the rest
    }
  }
  std::string buf;
  mark_range(repo.get(), paths, out, next, buf);
  // The helpers hold references to `out`, `next` and `paths`, so they must end before this
  // function returns.
  for (auto& h : helpers) h.join();
  return out;
}

}  // namespace velto::listing
