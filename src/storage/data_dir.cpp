/*
 * Chooses and prepares the daemon's data directory, and finds the application data directory,
 * filling it from a legacy folder when needed. The migration copies the old tree into a staging
 * folder, adds a record, and renames the result into place, in that order, so the final name
 * appears only once the content is complete. The recursive copy carries a context with the tree's
 * real path and the folders now being copied, which decide whether a link is followed, recreated
 * or skipped. Failures come back as error text, and a failed migration deletes its staging folder.
 */
#include "storage/data_dir.hpp"

#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "storage/file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace velto::storage {

namespace fs = std::filesystem;
using platform::os_error_text;

namespace {

constexpr std::string_view kDataDirName = "velto_daemon";
constexpr std::array<std::string_view, 2> kLegacyNames = {".tovix", ".pravelin"};
constexpr std::string_view kMigratingPrefix = ".velto.migrating-";
// A migration folder left behind by a run that was killed is removed once it
// is this old.
constexpr std::chrono::minutes kLeftoverAge{10};
constexpr std::string_view kClockBeforeEpoch = "second time provided was later than self";

// Resolves every link and needs the path to exist. On failure errno is still the one realpath set,
// which copy_dir_recursive reports.
std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

// Compares text, so both arguments must already be real paths. With the boundary "/h/.tovix",
// "/h/.tovix/a" is inside but "/h/.tovix-old" is not, because the character after the prefix is
// "-". "/" needs its own case, as it already ends in the separator.
bool within(const fs::path& canonical, const fs::path& boundary) {
  const std::string c = canonical.string();
  const std::string b = boundary.string();
  if (c == b) return true;
  if (b == "/") return true;
  return c.size() > b.size() && c.compare(0, b.size(), b) == 0 && c[b.size()] == '/';
}

struct CopyContext {
  fs::path boundary;                            // real path of the tree being copied
  std::set<std::pair<dev_t, ino_t>> ancestors;  // folders on the current copy path
};

Status copy_tree(const fs::path& source, const fs::path& destination, CopyContext& ctx);

Status copy_entry_target(const fs::path& entry, const fs::path& child, CopyContext& ctx) {
  // A link: its content is copied in its place while it stays inside the
  // tree; a link that leaves the tree is not followed but kept as a link to
  // the same (absolute) place.
  char buf[PATH_MAX];
  // readlink does not end the text with a NUL, so the length `n` marks its end.
  ssize_t n = ::readlink(entry.c_str(), buf, sizeof buf - 1);
  fs::path target = n >= 0 ? fs::path(std::string(buf, static_cast<std::size_t>(n))) : entry;
  // A relative target counts from the link's own folder, not from the process's working folder:
  // "../b" in "/h/.tovix/a" means "/h/.tovix/b".
  if (target.is_relative()) target = entry.parent_path() / target;
  auto canonical = real_path(target);
  if (!canonical) return {};  // dangling: skipped
  if (!within(*canonical, ctx.boundary)) {
    if (::symlink(canonical->c_str(), child.c_str()) != 0) return err(os_error_text(errno));
    return {};
  }
  return copy_tree(*canonical, child, ctx);
}

Status copy_tree(const fs::path& source, const fs::path& destination, CopyContext& ctx) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return err(os_error_text(errno));
  if (S_ISREG(st.st_mode)) return copy_file_into(source, destination);
  if (!S_ISDIR(st.st_mode)) return {};  // sockets, pipes, devices are not copied
  // Device and inode identify the folder whatever path led to it, so a link back to an ancestor is
  // caught under another name too.
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (ctx.ancestors.count(key)) {
    std::fprintf(stderr, "[storage] skipped a link cycle at %s during migration\n", lossy_path_text(source).c_str());
    return {};
  }
  if (auto s = create_private_dirs(destination); !s) return s;
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return err(os_error_text(errno));
  // Inserted only after the early returns above. From here on the loop is left by `break` alone,
  // so the erase and closedir below run on failure as well.
  ctx.ancestors.insert(key);
  Status result;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the copying in between may have set it.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) result = err(os_error_text(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path entry = source / e->d_name;
    fs::path child = destination / e->d_name;
    struct stat est {};
    // lstat, so that a link is seen as a link and goes through the boundary check instead of being
    // followed here.
    if (::lstat(entry.c_str(), &est) != 0) {
      result = err(os_error_text(errno));
      break;
    }
    Status s;
    if (S_ISLNK(est.st_mode)) {
      s = copy_entry_target(entry, child, ctx);
    } else if (S_ISDIR(est.st_mode)) {
      s = copy_tree(entry, child, ctx);
    } else if (S_ISREG(est.st_mode)) {
      s = copy_file_into(entry, child);
    }
    // The first failure ends the whole copy. Sockets, pipes and devices match no branch, leave `s`
    // a success and are skipped.
    if (!s) {
      result = std::move(s);
      break;
    }
  }
  // Only the current path counts as a cycle: a folder that two sibling links point to is copied
  // twice.
  ctx.ancestors.erase(key);
  ::closedir(dir);
  return result;
}

// Removes migration folders that a killed run left in `home`.
void remove_leftover_migrations(const fs::path& home) {
  DIR* dir = ::opendir(home.c_str());
  if (!dir) return;
  std::vector<fs::path> stale;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.rfind(kMigratingPrefix, 0) != 0) continue;
    fs::path p = home / e->d_name;
    struct stat st {};
    // lstat again: a link that merely has a matching name is left alone.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The age comes from the folder's own modification time: changed 9 minutes ago it stays, 11
    // minutes ago it goes. Removal waits until the listing is closed, so the folder is not altered
    // while it is being read.
    if (now - std::chrono::seconds(st.st_mtim.tv_sec) > kLeftoverAge) stale.push_back(p);
  }
  ::closedir(dir);
  for (const auto& p : stale) {
    std::error_code ec;
    fs::remove_all(p, ec);  // does not follow links inside
  }
}

Status write_migration_record(const fs::path& folder, std::string_view source) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return err(std::string(kClockBeforeEpoch));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // `source` is not escaped, so it must need no JSON escaping; the legacy names passed here do
  // not.
  std::string text = "{\"source\":\"" + std::string(source) + "\",\"migratedAtMs\":" + std::to_string(ms) + "}";
  fs::path p = folder / std::string(kMigrationRecordName);
  // O_TRUNC matters when the legacy tree brought a record of its own: the old text is dropped
  // before the new one is written.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take only part of the text, so the loop goes on with what is left.
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  ::fsync(fd);
  ::close(fd);
  return {};
}

}  // namespace

fs::path default_data_dir() {
  return default_data_dir([](const std::string& name) { return platform::env_get(name); });
}

fs::path default_data_dir(const EnvLookup& env) {
  for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME"}) {
    if (auto v = env(name)) {
      auto trimmed = trim_white_space(*v);
      if (!trimmed.empty()) return fs::path(std::string(trimmed)) / std::string(kDataDirName);
    }
  }
  // Only an unset HOME becomes "."; an empty one gives the relative path
  // ".local/share/velto_daemon".
  const std::string home = env("HOME").value_or(".");
  return fs::path(home) / ".local" / "share" / std::string(kDataDirName);
}

Status ensure_data_dir(const fs::path& dir) {
  // An existing folder passes this step with its mode unchanged, which is why the mode is checked
  // separately below.
  if (auto st = create_private_dirs(dir); !st) return st;
  // A folder made by hand or by an older version may be open to others: it
  // holds settings and credentials, so it is closed to everyone but its owner.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  // 0755 & 077 is 055, so such a folder is tightened; 0700 gives 0 and is left. A folder of
  // another user is accepted as it is, without an error.
  if ((st.st_mode & 077) == 0 || st.st_uid != ::geteuid()) return {};
  if (::chmod(dir.c_str(), 0700) != 0) return err(os_error_text(errno));
  std::fprintf(stderr, "[storage] tightened the permissions of %s from %04o to 0700\n",
               lossy_path_text(dir).c_str(), static_cast<unsigned>(st.st_mode & 07777));
  return {};
}

Status copy_file_into(const fs::path& source, const fs::path& destination) {
  if (auto parent = destination.parent_path(); !parent.empty()) {
    if (auto s = create_private_dirs(parent); !s) return s;
  }
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return err(os_error_text(ec));
  return {};
}

Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  CopyContext ctx;
  auto boundary = real_path(source);
  if (!boundary) return err(os_error_text(errno));
  // The real path, because `source` may itself be a link: the boundary is then the tree it leads
  // to, and links inside that tree still count as internal.
  ctx.boundary = *boundary;
  return copy_tree(source, destination, ctx);
}

Result<fs::path> resolve_app_data_dir_in(const fs::path& home) {
  fs::path target = home / std::string(kAppDataDirName);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return target;
  for (auto name : kLegacyNames) {
    fs::path legacy = home / std::string(name);
    if (::stat(legacy.c_str(), &st) != 0) continue;

    // The tree is copied into a folder of its own and renamed into place at
    // the end, so no half-copied ".velto" can ever be seen.
    remove_leftover_migrations(home);
    // Staging sits beside the target so that the final step can be a plain rename, and the fresh
    // id keeps two migrations running at once out of each other's folder.
    fs::path staging = home / (std::string(kMigratingPrefix) + fresh_uuid());
    auto abandon = [&](Status s) -> Result<fs::path> {
      std::error_code ec;
      fs::remove_all(staging, ec);
      return std::move(s).take_error();
    };
    if (auto s = copy_dir_recursive(legacy, staging); !s) return abandon(std::move(s));
    // Does nothing for a copied folder. If the legacy path was a regular file, the staging path is
    // now a file too, and this fails and abandons the migration.
    if (auto s = create_private_dirs(staging); !s) return abandon(std::move(s));
    if (auto s = write_migration_record(staging, name); !s) return abandon(std::move(s));
    sync_folder(staging);
    // Fails when a folder with content already stands at the target, which is how a lost race
    // shows up.
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      // Saved because the stat below may overwrite errno.
      int e = errno;
      // Another migration finished first: its folder stands.
      if (::stat(target.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return target;
      }
      return abandon(err(os_error_text(e)));
    }
    // Syncs the parent folder, since that is where the rename is recorded.
    sync_folder(home);
    return target;
  }
  // With no legacy folder either, the path is returned without being created.
  return target;
}

Result<fs::path> resolve_app_data_dir() {
  auto home = platform::home_dir();
  if (!home) return err(std::string(kNoHomeDir));
  return resolve_app_data_dir_in(*home);
}

}  // namespace velto::storage
