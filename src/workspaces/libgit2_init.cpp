#include "workspaces/libgit2_init.hpp"

#include <git2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace velto::workspaces {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    const char* known[] = {"worktreeconfig"};
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, known, std::size(known));
  });
}

namespace {

namespace fs = std::filesystem;

struct QuietRepoFree {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct QuietConfigFree {
  void operator()(git_config* c) const { git_config_free(c); }
};
using QuietRepo = std::unique_ptr<git_repository, QuietRepoFree>;
using QuietConfig = std::unique_ptr<git_config, QuietConfigFree>;

// The git folder a work tree's `.git` file names ("gitdir: <path>", relative
// to the work tree); none when the file says anything else.
std::optional<fs::path> git_file_target(const fs::path& file, const fs::path& folder) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096) {
    text.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  constexpr std::string_view prefix = "gitdir: ";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  text.erase(0, prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\n') != std::string::npos || text.find('\0') != std::string::npos)
    return std::nullopt;
  fs::path target(text);
  return target.is_absolute() ? target : folder / target;
}

bool owned_by_me(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// The extensions this process accepts, as libgit2 lists them (lower case).
std::set<std::string> accepted_extensions() {
  git_strarray list{};
  std::set<std::string> out;
  if (git_libgit2_opts(GIT_OPT_GET_EXTENSIONS, &list) != 0) return out;
  for (size_t i = 0; i < list.count; ++i) {
    std::string name(list.strings[i]);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert(name);
  }
  git_strarray_dispose(&list);
  return out;
}

// A format-1 repository whose every `extensions.*` entry is accepted, and
// whose configuration names no other work tree and no bare repository: only
// then does the quiet open give what libgit2's open gives.
// `unknown` names the first extension not accepted: libgit2 refuses the
// repository for it, and so does the quiet open, with libgit2's words.
bool quiet_open_fits(git_repository* repo, bool bare_layout, std::string& unknown) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return false;
  QuietConfig config(raw);
  int32_t version = 0;
  if (git_config_get_int32(&version, config.get(), "core.repositoryformatversion") != 0 || version != 1) return false;
  int bare = 0;
  if (git_config_get_bool(&bare, config.get(), "core.bare") != 0) bare = 0;
  if ((bare != 0) != bare_layout) return false;
  git_config_entry* worktree = nullptr;
  if (git_config_get_entry(&worktree, config.get(), "core.worktree") == 0) {
    git_config_entry_free(worktree);
    return false;
  }
  git_config_iterator* raw_it = nullptr;
  if (git_config_iterator_new(&raw_it, config.get()) != 0) return false;
  const std::set<std::string> accepted = accepted_extensions();
  constexpr std::string_view prefix = "extensions.";
  bool fits = true;
  git_config_entry* entry = nullptr;
  while (fits && git_config_next(&entry, raw_it) == 0) {
    std::string_view name(entry->name);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        !accepted.contains(std::string(name.substr(prefix.size())))) {
      unknown = std::string(name);
      fits = false;
    }
  }
  git_config_iterator_free(raw_it);
  return fits;
}

// A repository of format 0 is opened by libgit2, which searches nothing then.
bool format_one(const fs::path& common_dir) {
  git_config* raw = nullptr;
  const fs::path file = common_dir / "config";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (git_config_open_ondisk(&raw, file.c_str()) != 0) return false;
  QuietConfig config(raw);
  int32_t version = 0;
  return git_config_get_int32(&version, config.get(), "core.repositoryformatversion") == 0 && version == 1;
}

// The repository opened without libgit2's pattern search; none where
// libgit2's own open must decide, or where `refusal` tells why it refuses.
QuietRepo open_quietly(const fs::path& folder, std::string& refusal) {
  const fs::path dot_git = folder / ".git";
  struct stat st {};
  std::optional<fs::path> git_dir;
  const bool bare_layout = ::lstat(dot_git.c_str(), &st) != 0;
  if (bare_layout) git_dir = folder;  // the folder is the git folder itself, or no repository
  else if (S_ISDIR(st.st_mode)) git_dir = dot_git;
  else if (S_ISREG(st.st_mode)) git_dir = git_file_target(dot_git, folder);
  if (!git_dir) return nullptr;

  git_repository* raw = nullptr;
  if (git_repository_open_bare(&raw, git_dir->c_str()) != 0) {
    git_error_clear();
    return nullptr;
  }
  QuietRepo repo(raw);
  const char* common = git_repository_commondir(repo.get());
  const char* path = git_repository_path(repo.get());
  if (!common || !path || !format_one(common)) return nullptr;
  if (!owned_by_me(path) || !owned_by_me(common) || !owned_by_me(folder.string())) return nullptr;
  std::string unknown;
  if (!quiet_open_fits(repo.get(), bare_layout, unknown)) {
    git_error_clear();
    if (!unknown.empty()) refusal = "unsupported extension name " + unknown;
    return nullptr;
  }
  if (!bare_layout && git_repository_set_workdir(repo.get(), folder.c_str(), 0) != 0) {
    git_error_clear();
    return nullptr;
  }
  return repo;
}

}  // namespace

int open_repository_at(git_repository** out, const std::filesystem::path& folder) {
  ensure_libgit2();
  *out = nullptr;
  std::string refusal;
  if (QuietRepo repo = open_quietly(folder, refusal)) {
    *out = repo.release();
    return 0;
  }
  if (!refusal.empty()) {
    git_error_set_str(GIT_ERROR_REPOSITORY, refusal.c_str());
    return GIT_ERROR;
  }
  return git_repository_open_ext(out, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
}

}  // namespace velto::workspaces
