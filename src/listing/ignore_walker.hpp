#pragma once
// A depth-first directory walker with ignore files.
//
// Ignore sources, each switchable: `.ignore` files, `.gitignore` files, the
// repository exclude file (`.git/info/exclude` of any walked folder that holds
// `.git`; for a linked worktree the common repository's), and the user's global
// git excludes file (`core.excludesFile`, else `$XDG_CONFIG_HOME/git/ignore`).
// With `parents`, the same files in the folders above the root count too (git
// sources only up to the enclosing repository). Precedence, highest first:
// `.ignore` files (deeper before shallower), `.gitignore` files (deeper first,
// never across a repository boundary), the exclude file, the global file; within
// one file the last matching line decides. Rules from git sources apply only
// inside a repository unless `require_git` is false.
//
// Links are never followed; a link is reported as a link. Folders are opened
// relative to their parent's descriptor without following links, so a folder
// swapped for a link mid-walk is not entered. Entries come depth first, each
// folder's entries in the order the file system gives them; a folder is
// reported before its content. An ignored folder is neither reported nor
// entered; the filter is asked after the ignore rules and prunes the same way.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::listing {

enum class EntryKind : uint8_t { File, Dir, Symlink, Other };

// The kind of one entry read from an open folder, as the listings count it:
// a folder, a link, or (anything else) a file. An unknown type is asked of the
// file system without following a link; none when that fails.
std::optional<EntryKind> listed_entry_kind(int dir_fd, const char* name, unsigned char d_type);

// One entry of a folder as the listings read it.
struct ListedEntry {
  std::string name;  // lossy text
  EntryKind kind;
};

// Names the listings leave out.
inline constexpr std::string_view kGitDirName = ".git";
inline constexpr std::string_view kDsStoreName = ".DS_Store";

struct WalkItem {
  int depth = 0;               // 0 for the root
  std::string_view rel;        // relative to the root, "/" separated, "" for the root (NUL-terminated)
  std::string_view name;       // last component ("" for the root)
  EntryKind kind = EntryKind::File;
  bool error = false;          // the folder `rel` could not be read
  int error_code = 0;
};

struct WalkOptions {
  bool hidden = true;        // report names that begin with "."
  bool dot_ignore = true;    // `.ignore` files
  bool git_ignore = true;    // `.gitignore` files
  bool git_exclude = true;   // the repository exclude file
  bool git_global = true;    // the global excludes file
  bool require_git = true;   // git sources only inside a repository
  bool parents = true;       // ignore files of the folders above the root
  // Where the global excludes file lies; none: looked up from the git config.
  std::optional<std::filesystem::path> global_excludes_file;
};

// A file that the walk's result depends on: an ignore file that was read, or a
// place where one was looked for.
struct WatchedSource {
  std::string label;
  std::filesystem::path path;
  friend bool operator==(const WatchedSource&, const WatchedSource&) = default;
};

class IgnoreWalker {
 public:
  using Filter = std::function<bool(const WalkItem&)>;
  using Visit = std::function<bool(const WalkItem&)>;

  IgnoreWalker(std::filesystem::path root, WalkOptions options);
  ~IgnoreWalker();
  IgnoreWalker(const IgnoreWalker&) = delete;
  IgnoreWalker& operator=(const IgnoreWalker&) = delete;

  // Walks the tree. `filter` (may be empty) is asked for every entry but the
  // root; `visit` gets every reported item, including error items for folders
  // that could not be read, and stops the walk by returning false.
  void walk(const Filter& filter, const Visit& visit);
  // The same from a descriptor of the root folder that the caller opened
  // after checking it (it stays the caller's; the walker reads its own). The
  // root is never looked up by its path again, so a root swapped for a link
  // meanwhile is not followed. A negative descriptor is a root that could not
  // be opened: the walk reports its error item only.
  void walk_from(int root_fd, const Filter& filter, const Visit& visit);

  // Every ignore source the walk read or looked for, and every `.gitignore`
  // file seen in a walked folder (also when `.gitignore` files are off, since
  // git's own ignore answers depend on them).
  const std::vector<WatchedSource>& watched_sources() const { return watched_; }

 private:
  void walk_impl(const Filter& filter, const Visit& visit, std::optional<int> root_fd);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<WatchedSource> watched_;
};

// The global excludes file as git finds it for `home`: `core.excludesFile` of
// the user's git configuration (`$XDG_CONFIG_HOME/git/config`, `~/.gitconfig`,
// the later winning), else `$XDG_CONFIG_HOME/git/ignore` (`~/.config/git/ignore`).
std::filesystem::path global_git_excludes_file();
// The user-level git configuration files consulted above.
std::vector<std::filesystem::path> user_git_config_files();
// The most an ignore file or small git file may hold; a larger one is not read.
inline constexpr std::size_t kIgnoreSourceLimit = 8u << 20;
// Reads an ignore source without following a final link: none when it is
// missing, not a regular file or larger than the limit.
std::optional<std::string> read_ignore_source(const std::filesystem::path& path);

// The home folder: `HOME` when set and not empty, else the password database.
std::filesystem::path home_folder();

// The git folder of a work tree whose root holds `.git` (a folder, or a file
// "gitdir: <path>"), and the common folder that holds `info/exclude`.
struct GitDirs {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};
std::optional<GitDirs> resolve_git_dirs(const std::filesystem::path& worktree_root);

}  // namespace velto::listing
