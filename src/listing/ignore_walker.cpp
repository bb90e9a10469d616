/*
 * Walks a folder tree depth first and hands the caller the entries that pass the ignore files, the
 * hidden option and a filter; helpers beside it find git's folders, configuration and global
 * excludes. Impl::run reports the root, then works through a stack of open folders: entering one
 * lists it and puts its rules on a shared stack, leaving it takes them off again. ignored() asks
 * that stack about the path held in the shared buffer abs, so both must move in step with the
 * folders. Rule files consulted on the way are collected in watched_, which is emptied when the
 * next walk starts.
 */
#include "listing/ignore_walker.hpp"

#include "platform/environment.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"

#include "listing/gitignore.hpp"
#include "listing/libgit.hpp"

#include <git2.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velto::listing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- small file helpers

namespace {

// Reads a whole ignore or git file at `name` below `dirfd` without following a
// final link. None when it cannot be opened, is not a regular file (a FIFO or
// device is never read, and the open cannot block) or is larger than the limit.
std::optional<std::string> read_small_file_at(int dirfd, const char* name) {
  auto read = platform::read_regular_file_at(dirfd, name, kIgnoreSourceLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  return std::move(read.bytes);
}

std::optional<std::string> read_small_file(const fs::path& p) { return read_small_file_at(AT_FDCWD, p.c_str()); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string env_or_empty(const char* name) { return platform::env_get(name).value_or(std::string()); }

}  // namespace

fs::path home_folder() { return platform::home_dir().value_or(fs::path()); }

std::optional<std::string> read_ignore_source(const fs::path& path) { return read_small_file(path); }

namespace {

fs::path xdg_config_home() {
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  fs::path home = home_folder();
  return home.empty() ? fs::path() : home / ".config";
}

}  // namespace

std::vector<fs::path> user_git_config_files() {
  // The order matters: global_git_excludes_file lets a later file override an earlier one, so
  // ~/.gitconfig beats the XDG file.
  std::vector<fs::path> out;
  fs::path xdg = xdg_config_home();
  if (!xdg.empty()) out.push_back(xdg / "git" / "config");
  fs::path home = home_folder();
  if (!home.empty()) out.push_back(home / ".gitconfig");
  return out;
}

fs::path global_git_excludes_file() {
  ensure_libgit2();
  std::optional<std::string> configured;
  for (const auto& file : user_git_config_files()) {
    std::error_code ec;
    // Checked before the open, since libgit2 opens with a blocking open and a FIFO would hang the
    // thread. A file that fails is skipped and the other still counts.
    if (!fs::is_regular_file(file, ec) || git_config_blocking_file(file)) continue;
    git_config* cfg = nullptr;
    if (git_config_open_ondisk(&cfg, file.c_str()) != 0) continue;
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, cfg, "core.excludesfile") == 0) configured = std::string(value.ptr);
    git_buf_dispose(&value);
    git_config_free(cfg);
  }
  if (configured && !configured->empty()) {
    std::string_view v = *configured;
    if (v == "~") return home_folder();
    if (v.substr(0, 2) == "~/") return home_folder() / fs::path(std::string(v.substr(2)));
    return fs::path(*configured);
  }
  fs::path xdg = xdg_config_home();
  return xdg.empty() ? fs::path() : xdg / "git" / "ignore";
}

std::optional<GitDirs> resolve_git_dirs(const fs::path& worktree_root) {
  fs::path dot_git = worktree_root / ".git";
  struct stat st{};
  // lstat, so a .git that is itself a link is neither a folder nor a regular file here and gives
  // no result.
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return GitDirs{dot_git, dot_git};
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_small_file(dot_git);
  if (!text) return std::nullopt;
  std::string_view t = trim_ascii(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  if (t.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  fs::path git_dir(std::string(trim_ascii(t.substr(kPrefix.size()))));
  if (git_dir.is_relative()) git_dir = worktree_root / git_dir;
  GitDirs dirs{git_dir.lexically_normal(), git_dir.lexically_normal()};
  // A linked work tree has its own git folder but shares info/exclude: with git_dir
  // "/r/.git/worktrees/w" and a commondir of "../..", common_dir becomes "/r/.git/". Without the
  // file both stay the same.
  if (auto common = read_small_file(git_dir / "commondir")) {
    fs::path c(std::string(trim_ascii(*common)));
    if (c.is_relative()) c = git_dir / c;
    dirs.common_dir = c.lexically_normal();
  }
  return dirs;
}

// ---------------------------------------------------------------- the walker

namespace {

// Kept apart because the kinds rank: ignored() goes through the rule stack once per category, in
// this order.
enum class Category : uint8_t { DotIgnore, GitIgnore, Exclude };

struct Matcher {
  Category category;
  int depth;          // depth of the folder the rules belong to (negative above the root)
  size_t base_len;    // length of that folder's absolute path in the path buffer
  IgnoreRules rules;
};

struct Ent {
  uint32_t off;
  uint32_t len;
  EntryKind kind;
  bool unknown;  // type still to be asked from the file system
};

// One folder on the way down, open until its entries are used up. Frames are kept and refilled, so
// a reused one holds old values until enter and read_entries set them.
struct Frame {
  int fd = -1;
  int depth = 0;
  size_t abs_len = 0;
  size_t rel_len = 0;
  std::vector<char> names;
  std::vector<Ent> ents;
  size_t next = 0;
  size_t matchers_before = 0;
  bool pushed_repo = false;
};

EntryKind kind_from_dtype(unsigned char t, bool& unknown) {
  unknown = false;
  switch (t) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: unknown = true; return EntryKind::Other;
    default: return EntryKind::Other;
  }
}

}  // namespace

// Differs from the walker's own mapping: a FIFO, socket or device counts as File here. None when
// the type is unknown and the entry cannot be examined, for example because it has vanished.
std::optional<EntryKind> listed_entry_kind(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Symlink;
    case DT_UNKNOWN: {
      struct stat st{};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return S_ISDIR(st.st_mode) ? EntryKind::Dir : S_ISLNK(st.st_mode) ? EntryKind::Symlink : EntryKind::File;
    }
    default: return EntryKind::File;
  }
}

namespace {

EntryKind kind_from_mode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Layout of one getdents64 record as the kernel writes it; the next one starts d_reclen bytes
// further on, not at a fixed distance.
struct linux_dirent64_hdr {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Reads every entry of the open folder `fd` into the frame. False on a read error.
bool read_entries(int fd, Frame& f) {
  f.names.clear();
  f.ents.clear();
  f.next = 0;
  alignas(8) char buf[32768];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<linux_dirent64_hdr*>(buf + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      size_t len = std::strlen(name);
      Ent e{};
      e.off = uint32_t(f.names.size());
      e.len = uint32_t(len);
      e.kind = kind_from_dtype(d->d_type, e.unknown);
      f.names.insert(f.names.end(), name, name + len + 1);
      f.ents.push_back(e);
    }
  }
}

}  // namespace

struct IgnoreWalker::Impl {
  fs::path root;
  WalkOptions opt;
  std::vector<WatchedSource>* watched = nullptr;

  std::string abs;  // absolute path of the current entry
  // 0 when the root is "/": abs is then kept empty, so that a child still reads "/x" and skipping
  // base_len + 1 bytes yields "x".
  size_t root_abs_len = 0;
  std::vector<Matcher> matchers;
  std::vector<int> repo_depths;  // depths of the folders holding `.git`, innermost last
  std::optional<IgnoreRules> global;
  std::vector<Frame> frames;
  size_t top = 0;  // frames in use

  // Noted whether or not the file can be read, so for folders above the root the list also names
  // files that do not exist.
  void watch(std::string label, fs::path p) { watched->push_back({std::move(label), std::move(p)}); }

  bool git_sources_apply() const { return !opt.require_git || !repo_depths.empty(); }

  void add_rules(Category c, int depth, size_t base_len, std::optional<std::string> text) {
    if (!text) return;
    IgnoreRules rules = IgnoreRules::parse(*text);
    if (!rules.empty()) matchers.push_back({c, depth, base_len, std::move(rules)});
  }

  void load_exclude(int depth, size_t base_len, const fs::path& worktree_root) {
    auto dirs = resolve_git_dirs(worktree_root);
    if (!dirs) return;
    fs::path exclude = dirs->common_dir / "info" / "exclude";
    watch("walk:exclude", exclude);
    add_rules(Category::Exclude, depth, base_len, read_small_file(exclude));
  }

  // Ignore files of the folders above the root, outermost first.
  void load_parents() {
    std::vector<fs::path> ancestors;
    for (fs::path p = root.parent_path(); !p.empty(); p = p.parent_path()) {
      ancestors.push_back(p);
      if (p == p.root_path()) break;
    }
    // Which ancestors hold `.git` (innermost first): git sources stop there.
    int git_limit = -1;  // index into ancestors of the innermost repository
    for (size_t i = 0; i < ancestors.size(); ++i) {
      struct stat st{};
      if (::lstat((ancestors[i] / ".git").c_str(), &st) == 0) {
        git_limit = int(i);
        break;
      }
    }
    const bool root_is_repo = [&] {
      struct stat st{};
      return ::lstat((root / ".git").c_str(), &st) == 0;
    }();
    for (size_t k = ancestors.size(); k > 0; --k) {
      size_t i = k - 1;
      const fs::path& a = ancestors[i];
      // The root is depth 0, its parent -1, the next -2, so a smaller number lies further out on
      // both sides of the root.
      int depth = -int(i) - 1;
      size_t base_len = a.native().size();
      if (base_len == 1) base_len = 0;  // "/" itself: paths below read "/x"
      if (opt.dot_ignore) {
        watch("walk:parent-ignore", a / ".ignore");
        add_rules(Category::DotIgnore, depth, base_len, read_small_file(a / ".ignore"));
      }
      // With the root at /r/a/b and .git in /r, git_limit is 1: /r and /r/a give .gitignore rules,
      // "/" gives just .ignore. A root with its own .git takes no git rules from above.
      const bool inside_repo_part = !root_is_repo && git_limit >= 0 && int(i) <= git_limit;
      if (!inside_repo_part) continue;
      if (opt.git_ignore) {
        watch("walk:parent-gitignore", a / ".gitignore");
        add_rules(Category::GitIgnore, depth, base_len, read_small_file(a / ".gitignore"));
      }
      if (int(i) == git_limit) {
        // Pushed even without git_exclude, because git_sources_apply and the depth tests in
        // ignored() rely on it.
        repo_depths.push_back(depth);
        if (opt.git_exclude) load_exclude(depth, base_len, a);
      }
    }
  }

  void load_global() {
    if (!opt.git_global) return;
    fs::path file = opt.global_excludes_file ? *opt.global_excludes_file : global_git_excludes_file();
    if (file.empty()) return;
    watch("walk:global-excludes", file);
    if (auto text = read_small_file(file)) {
      IgnoreRules rules = IgnoreRules::parse(*text);
      if (!rules.empty()) global = std::move(rules);
    }
  }

  // Loads the ignore files of the folder of frame `f` (whose entries are read).
  void load_folder_sources(Frame& f) {
    // Must be taken before the first add_rules below, or leaving the folder would keep some of its
    // rules.
    f.matchers_before = matchers.size();
    f.pushed_repo = false;
    const Ent* dot_ignore = nullptr;
    const Ent* dot_gitignore = nullptr;
    const Ent* dot_git = nullptr;
    for (const Ent& e : f.ents) {
      const char* n = f.names.data() + e.off;
      if (n[0] != '.') continue;
      if (e.len == 7 && std::memcmp(n, ".ignore", 7) == 0) dot_ignore = &e;
      else if (e.len == 10 && std::memcmp(n, ".gitignore", 10) == 0) dot_gitignore = &e;
      else if (e.len == 4 && std::memcmp(n, ".git", 4) == 0) dot_git = &e;
    }
    const size_t base_len = f.abs_len;
    if (dot_gitignore) watch("walk:gitignore", fs::path(abs.substr(0, base_len)) / ".gitignore");
    if (dot_git) {
      // From here down ignored() disregards .gitignore rules of folders further out: a nested
      // repository starts afresh.
      repo_depths.push_back(f.depth);
      f.pushed_repo = true;
      if (opt.git_exclude) load_exclude(f.depth, base_len, fs::path(abs.substr(0, base_len)));
    }
    if (dot_ignore && opt.dot_ignore) {
      watch("walk:ignore", fs::path(abs.substr(0, base_len)) / ".ignore");
      // Read through the open descriptor, so the rules come from the very folder that was listed
      // even if its path now leads elsewhere.
      add_rules(Category::DotIgnore, f.depth, base_len, read_small_file_at(f.fd, ".ignore"));
    }
    if (dot_gitignore && opt.git_ignore)
      add_rules(Category::GitIgnore, f.depth, base_len, read_small_file_at(f.fd, ".gitignore"));
  }

  void pop_folder_sources(Frame& f) {
    matchers.resize(f.matchers_before);
    if (f.pushed_repo) repo_depths.pop_back();
  }

  // Whether the entry whose absolute path is in `abs` is ignored.
  bool ignored(bool is_dir) const {
    const char* p = abs.c_str();
    const size_t len = abs.size();
    // For rules from "/w/src" base_len is 6; "/w/src/a.c" is then matched from byte 7 on, as
    // "a.c".
    auto rel_to = [&](size_t base_len) { return p + base_len + 1; };
    auto rel_len = [&](size_t base_len) { return len - base_len - 1; };
    // Backwards means deepest folder first. A .ignore verdict beats the git sources: "!x.log"
    // there shows a file that .gitignore hides with "*.log".
    for (size_t i = matchers.size(); i > 0; --i) {
      const Matcher& m = matchers[i - 1];
      if (m.category != Category::DotIgnore) continue;
      IgnoreMatch r = m.rules.match(rel_to(m.base_len), rel_len(m.base_len), is_dir);
      if (r != IgnoreMatch::None) return r == IgnoreMatch::Ignore;
    }
    if (!git_sources_apply()) return false;
    // INT32_MIN stands for no repository, possible when require_git is off: the depth test then
    // lets the .gitignore rules of all folders through.
    const int repo_depth = repo_depths.empty() ? INT32_MIN : repo_depths.back();
    for (size_t i = matchers.size(); i > 0; --i) {
      const Matcher& m = matchers[i - 1];
      if (m.category != Category::GitIgnore || m.depth < repo_depth) continue;
      IgnoreMatch r = m.rules.match(rel_to(m.base_len), rel_len(m.base_len), is_dir);
      if (r != IgnoreMatch::None) return r == IgnoreMatch::Ignore;
    }
    for (size_t i = matchers.size(); i > 0; --i) {
      const Matcher& m = matchers[i - 1];
      if (m.category != Category::Exclude || m.depth != repo_depth) continue;
      IgnoreMatch r = m.rules.match(rel_to(m.base_len), rel_len(m.base_len), is_dir);
      if (r != IgnoreMatch::None) return r == IgnoreMatch::Ignore;
    }
    if (global) {
      // These rules belong to no folder, so the walk root serves as their base.
      IgnoreMatch r = global->match(rel_to(root_abs_len), rel_len(root_abs_len), is_dir);
      if (r != IgnoreMatch::None) return r == IgnoreMatch::Ignore;
    }
    return false;
  }

  Frame& push_frame() {
    // Growing the vector moves the frames, so a Frame pointer or reference held across this call
    // can go stale.
    if (top == frames.size()) frames.emplace_back();
    return frames[top++];
  }

  void pop_frame() {
    Frame& f = frames[--top];
    pop_folder_sources(f);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  // Opens and reads a folder into a new frame. False (and nothing pushed) on failure.
  bool enter(int parent_fd, const char* name, int depth, size_t abs_len, size_t rel_len, int& error) {
    // A root opened by path may be a link; below it O_NOFOLLOW refuses a folder that was swapped
    // for a link after it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent_fd == AT_FDCWD ? 0 : O_NOFOLLOW);
    int fd = ::openat(parent_fd, name, flags);
    if (fd < 0) {
      error = errno;
      return false;
    }
    Frame& f = push_frame();
    f.fd = fd;
    f.depth = depth;
    f.abs_len = abs_len;
    f.rel_len = rel_len;
    if (!read_entries(fd, f)) {
      // Saved before close, which may overwrite errno.
      error = errno;
      ::close(fd);
      f.fd = -1;
      // Not pop_frame: this folder's rules are not loaded yet, and matchers_before may still hold
      // a value from the frame's last use.
      --top;
      return false;
    }
    load_folder_sources(f);
    return true;
  }

  // `root_fd`: a descriptor of the root opened by the caller (negative: it
  // could not be opened), or none to open the root by its path.
  void run(const Filter& filter, const Visit& visit, std::optional<int> root_fd) {
    abs = root.native();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    root_abs_len = abs == "/" ? 0 : abs.size();
    if (abs == "/") abs.clear();
    if (opt.parents) load_parents();
    load_global();

    std::string rel;
    WalkItem item;
    item.depth = 0;
    item.rel = std::string_view(rel.c_str(), 0);
    item.kind = EntryKind::Dir;
    // The root is reported before it is opened and without asking the filter; a false answer ends
    // the walk before a folder is listed.
    if (!visit(item)) return;

    int error = 0;
    const std::string root_text = abs.empty() ? std::string("/") : abs;
    bool entered = false;
    if (!root_fd) {
      entered = enter(AT_FDCWD, root_text.c_str(), 0, root_abs_len, 0, error);
    } else if (*root_fd < 0) {
      error = EBADF;
    } else {
      // Opening "." gives a descriptor of our own that can be read even if the caller's is O_PATH;
      // the caller's stays open and remains its own to close.
      entered = enter(*root_fd, ".", 0, root_abs_len, 0, error);
    }
    if (!entered) {
      item.error = true;
      item.error_code = error;
      visit(item);
      return;
    }

    while (top > 0) {
      Frame* f = &frames[top - 1];
      if (f->next == f->ents.size()) {
        pop_frame();
        continue;
      }
      // next moves on before any descent, so the folder resumes behind this entry once the child's
      // frame is gone.
      Ent& e = f->ents[f->next++];
      const char* name = f->names.data() + e.off;
      // Skips the report, not the rules: .ignore and .gitignore were already read when the folder
      // was entered.
      if (!opt.hidden && name[0] == '.') continue;
      if (e.unknown) {
        struct stat st{};
        e.kind = ::fstatat(f->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_from_mode(st.st_mode) : EntryKind::Other;
        e.unknown = false;
      }
      abs.resize(f->abs_len);
      abs.push_back('/');
      abs.append(name, e.len);
      rel.resize(f->rel_len);
      if (f->rel_len) rel.push_back('/');
      rel.append(name, e.len);

      const bool is_dir = e.kind == EntryKind::Dir;
      // An ignored folder is not entered, so a "!" rule cannot bring back anything inside it.
      if (ignored(is_dir)) continue;

      item.depth = f->depth + 1;
      // Both views point into rel, which the next entry rewrites; a callback that keeps them must
      // copy.
      item.rel = std::string_view(rel);
      item.name = std::string_view(rel).substr(rel.size() - e.len);
      item.kind = e.kind;
      item.error = false;
      item.error_code = 0;
      if (filter && !filter(item)) continue;
      if (!visit(item)) return;
      // Links have the kind Symlink, so they are reported but not followed.
      if (!is_dir) continue;

      // Copied out because enter may grow frames and leave f dangling; enter uses name before that
      // can happen.
      const int parent_fd = f->fd;
      const int depth = f->depth + 1;
      const size_t abs_len = abs.size();
      const size_t rel_len = rel.size();
      if (!enter(parent_fd, name, depth, abs_len, rel_len, error)) {
        item.error = true;
        item.error_code = error;
        if (!visit(item)) return;
      }
    }
  }

  // Frames are left over when a callback returns false or throws; on an empty stack this does
  // nothing.
  void close_all() {
    while (top > 0) pop_frame();
  }
};

IgnoreWalker::IgnoreWalker(fs::path root, WalkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->root = root.is_absolute() ? std::move(root) : fs::absolute(root);
  impl_->opt = std::move(options);
  impl_->watched = &watched_;
}

IgnoreWalker::~IgnoreWalker() {
  if (impl_) impl_->close_all();
}

void IgnoreWalker::walk(const Filter& filter, const Visit& visit) { walk_impl(filter, visit, std::nullopt); }

// A negative descriptor is passed on as it is and ends in an EBADF report, unlike walk, which
// opens the root by its path.
void IgnoreWalker::walk_from(int root_fd, const Filter& filter, const Visit& visit) {
  walk_impl(filter, visit, root_fd);
}

void IgnoreWalker::walk_impl(const Filter& filter, const Visit& visit, std::optional<int> root_fd) {
  // Emptied at the start, not the end, so that the list can still be read after the walk.
  watched_.clear();
  impl_->matchers.clear();
  impl_->repo_depths.clear();
  impl_->global.reset();
  impl_->run(filter, visit, root_fd);
  impl_->close_all();
}

}  // namespace velto::listing
