#include "platform/watched_folders.hpp"

#include "common/text.hpp"
#include "platform/change_tick.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace velto::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A listing older than this is looked at afresh even when no notification
// came: the bound on how long a change no notification reports stays unseen.
constexpr auto kListingLifetime = std::chrono::milliseconds(60'000);
// Past this many changed names, the whole folder is listed again.
constexpr size_t kMaxChangedNames = 4096;
// Past this many folders, every listing and watch is dropped (and the folders
// in use come back one by one).
constexpr size_t kMaxFolders = 65536;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// What says the folder itself changed, or that its watch is gone.
constexpr uint32_t kSelfChange = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

class InotifyNotifier final : public FolderNotifier {
 public:
  explicit InotifyNotifier(int fd) : fd_(fd) {}
  ~InotifyNotifier() override { ::close(fd_); }
  int add(const std::string& folder) override { return ::inotify_add_watch(fd_, folder.c_str(), kWatchMask); }
  void remove(int watch) override { ::inotify_rm_watch(fd_, watch); }
  void read(std::vector<FolderEvent>& out) override {
    alignas(struct inotify_event) char buf[64 << 10];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        // Nothing queued (EAGAIN), or a failure that may have lost events.
        if (n < 0 && errno != EAGAIN && errno != EINTR) out.push_back(FolderEvent{-1, IN_Q_OVERFLOW, {}});
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        FolderEvent ev;
        ev.watch = (e->mask & IN_Q_OVERFLOW) ? -1 : e->wd;
        ev.mask = e->mask;
        if (e->len > 0) ev.name.assign(e->name, ::strnlen(e->name, e->len));
        out.push_back(std::move(ev));
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

uint64_t wf_next_state() {
  static std::atomic<uint64_t> states{0};
  return ++states;
}

struct Folder {
  int watch = -1;
  bool stale = true;  // listed afresh at the next look
  std::set<std::string> changed;
  SharedFolderListing listing;
  Clock::time_point listed_at;
  int64_t listed_at_ns = 0;  // the file system's clock as the listing began
};

bool wf_by_name(const FolderEntry& a, std::string_view b) { return std::string_view(a.name) < b; }

void wf_note_name(FolderListing& l, std::string_view name) {
  if (l.all_utf8 && !is_valid_utf8(name)) l.all_utf8 = false;
}

int64_t wf_ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

bool wf_same_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_rdev == b.st_rdev && a.st_size == b.st_size &&
         wf_ns(a.st_mtim) == wf_ns(b.st_mtim) && wf_ns(a.st_ctim) == wf_ns(b.st_ctim);
}

// Whether a fresh listing shows the folder exactly as the kept one did, so
// that the kept one (and every answer resting on it) can stand. Each state
// must have been stamped in a tick before the kept listing began: a change in
// that same tick could have been followed by another that left the same
// stamps behind.
bool wf_same_listing(const FolderListing& kept, int64_t kept_at_ns, const FolderListing& fresh) {
  if (kept.entries.size() != fresh.entries.size() || !wf_same_state(kept.self, fresh.self) ||
      wf_ns(kept.self.st_ctim) >= kept_at_ns || wf_ns(kept.self.st_mtim) >= kept_at_ns)
    return false;
  for (size_t i = 0; i < kept.entries.size(); ++i) {
    const FolderEntry& a = kept.entries[i];
    const FolderEntry& b = fresh.entries[i];
    if (a.name != b.name || !wf_same_state(a.st, b.st) || wf_ns(a.st.st_ctim) >= kept_at_ns ||
        wf_ns(a.st.st_mtim) >= kept_at_ns)
      return false;
  }
  return true;
}

// Tells once, on the daemon's standard error, that a folder's changes cannot
// be had from notifications: its listings stay right, but each look at it
// lists it again, which costs far more over a large history. `told` holds
// the causes already told.
void tell_checking_fallback(std::set<std::string>& told, const std::string& cause, const std::string& folder) {
  if (!told.insert(cause).second) return;
  std::string line = "[catalog] change notifications (inotify) unavailable for " + folder + " (" + cause +
                     "): listings fall back to checking the folder at each look\n";
  ::write(STDERR_FILENO, line.data(), line.size());
}

// The line for a folder on a file system that does not report its changes.
// A folder that is not there is no such case: nothing is told of it.
void tell_unreported_changes(std::set<std::string>& told, const std::string& folder) {
  struct statfs s {};
  if (::statfs(folder.c_str(), &s) != 0) return;
  tell_checking_fallback(told, "its file system does not report every change", folder);
}

// Why a watch could not be added, for that line.
std::string watch_refused_cause(int err) {
  std::string cause = err ? std::strerror(err) : "the watch was refused";
  if (err == ENOSPC) cause += "; the limit on inotify watches (fs.inotify.max_user_watches) is reached";
  return cause;
}

}  // namespace

const FolderEntry* FolderListing::find(std::string_view name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name, wf_by_name);
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

std::unique_ptr<FolderNotifier> make_inotify_notifier() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyNotifier>(fd);
}

bool folder_changes_reported(const std::string& folder) {
  struct statfs s {};
  if (::statfs(folder.c_str(), &s) != 0) return false;
  switch (static_cast<uint64_t>(static_cast<uint32_t>(s.f_type))) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0x794C7630:  // overlay
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
      return true;
    default:
      return false;
  }
}

struct WatchedFolders::Impl {
  std::mutex mu;
  std::unique_ptr<FolderNotifier> notifier;
  // Asked for a notifier while there is none (empty: none is wanted).
  WatchedFolders::NotifierMaker make_notifier;
  std::function<bool(const std::string&)> watchable = folder_changes_reported;
  std::map<std::string, Folder> folders;  // ordered: a folder's subfolders follow it
  std::unordered_map<int, std::vector<std::string>> by_watch;
  std::vector<FolderEvent> events;
  Counts counts;
  std::chrono::milliseconds lifetime = kListingLifetime;
  std::set<std::string> told;  // the causes of unwatched folders told
  // Rises with every change to what a look at a kept folder would answer
  // (a notification read, a listing replaced, a watch lost): a trail found
  // unchanged at one state is unchanged while the state stays, until the
  // first of its listings grows old. Unique across the process.
  uint64_t state = wf_next_state();

  // Marks `path` and every folder below it for a fresh look.
  void mark_tree_stale(const std::string& path) {
    auto it = folders.find(path);
    if (it != folders.end()) it->second.stale = true;
    const std::string prefix = path + "/";
    for (it = folders.lower_bound(prefix); it != folders.end() && it->first.starts_with(prefix); ++it)
      it->second.stale = true;
  }

  void drop_watch(const std::string& path, int watch) {
    auto w = by_watch.find(watch);
    if (w == by_watch.end()) return;
    std::erase(w->second, path);
    if (w->second.empty()) {
      by_watch.erase(w);
      if (notifier) notifier->remove(watch);
    }
  }

  void drain() {
    // No notifier could be had before (the instances were used up): one may
    // be had now. Every folder is unwatched until then, so each is listed
    // afresh at its next look and gets its watch.
    if (!notifier && make_notifier) notifier = make_notifier();
    if (!notifier) return;
    events.clear();
    notifier->read(events);
    if (!events.empty()) state = wf_next_state();
    for (const auto& e : events) {
      if (e.watch < 0 || (e.mask & IN_Q_OVERFLOW)) {
        // Lost notifications: nothing known can be trusted.
        for (auto& [_, f] : folders) f.stale = true;
        continue;
      }
      auto w = by_watch.find(e.watch);
      if (w == by_watch.end()) continue;
      const std::vector<std::string> paths = w->second;
      for (const auto& path : paths) {
        auto it = folders.find(path);
        if (it == folders.end()) continue;
        Folder& f = it->second;
        if (e.name.empty() || (e.mask & kSelfChange)) {
          mark_tree_stale(path);
        } else {
          if (f.changed.size() < kMaxChangedNames) f.changed.insert(e.name);
          else f.stale = true;
          // A subfolder of that name may now be another folder, or none.
          mark_tree_stale(path + "/" + e.name);
        }
        if (e.mask & IN_IGNORED) f.watch = -1;
      }
      if (e.mask & IN_IGNORED) by_watch.erase(e.watch);
    }
  }

  void forget_all() {
    state = wf_next_state();
    for (const auto& [watch, _] : by_watch)
      if (notifier) notifier->remove(watch);
    by_watch.clear();
    folders.clear();
  }

  // The folder listed afresh, after its watch is in place (so no change falls
  // between the listing and the watch).
  SharedFolderListing full_look(const std::string& path, Folder& f, int* error) {
    const SharedFolderListing before = f.listing;
    const int before_watch = f.watch;
    const bool before_stale = f.stale;
    SharedFolderListing out = look_afresh(path, f, error);
    if (out != before || f.watch != before_watch || f.stale != before_stale) state = wf_next_state();
    return out;
  }

  SharedFolderListing look_afresh(const std::string& path, Folder& f, int* error) {
    ++counts.full_looks;
    int watch = -1;
    if (!notifier) {
      // Told only when one was wanted (a set of listings made without one
      // checks every look by choice).
      if (make_notifier) tell_checking_fallback(told, "no inotify instance could be had", path);
    } else if (!watchable(path)) {
      tell_unreported_changes(told, path);
    } else {
      watch = notifier->add(path);
      if (watch < 0 && errno != ENOENT && errno != ENOTDIR) tell_checking_fallback(told, watch_refused_cause(errno), path);
    }
    if (watch != f.watch) {
      if (f.watch >= 0) drop_watch(path, f.watch);
      f.watch = watch;
      if (watch >= 0) {
        auto& paths = by_watch[watch];
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
      }
    }
    // A listing that finds the folder as it was keeps the one handed out
    // before; only one of a folder the notifications vouched for until now.
    SharedFolderListing before = f.changed.empty() && !f.stale ? f.listing : nullptr;
    const int64_t before_at_ns = f.listed_at_ns;
    f.changed.clear();
    f.listing.reset();
    // Unwatched, it is looked at afresh every time.
    f.stale = f.watch < 0;
    const int64_t started_ns = coarse_clock_ns();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (error) *error = errno;
      f.stale = true;
      return nullptr;
    }
    auto l = std::make_shared<FolderListing>();
    if (::fstat(fd, &l->self) != 0) {
      if (error) *error = errno;
      ::close(fd);
      f.stale = true;
      return nullptr;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      if (error) *error = errno;
      ::close(fd);
      f.stale = true;
      return nullptr;
    }
    for (;;) {
      errno = 0;
      dirent* ent = ::readdir(d);
      if (!ent) {
        if (errno != 0) {
          if (error) *error = errno;
          ::closedir(d);
          f.stale = true;
          return nullptr;
        }
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      FolderEntry entry;
      entry.name.assign(name);
      // Gone between the listing and the look: as if it had never been listed.
      if (::fstatat(::dirfd(d), ent->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      wf_note_name(*l, entry.name);
      l->entries.push_back(std::move(entry));
    }
    ::closedir(d);
    std::sort(l->entries.begin(), l->entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // Kept while the folder stands: no room for entries it does not have.
    l->entries.shrink_to_fit();
    f.listed_at = Clock::now();
    if (before && !f.stale && wf_same_listing(*before, before_at_ns, *l)) {
      ++counts.same_looks;
      f.listing = before;
      return before;
    }
    f.listing = l;
    f.listed_at_ns = started_ns;
    return l;
  }

  // The kept listing with the changed names looked at again.
  SharedFolderListing update(const std::string& path, Folder& f) {
    state = wf_next_state();
    auto l = std::make_shared<FolderListing>(*f.listing);
    for (const auto& name : f.changed) {
      ++counts.name_looks;
      FolderEntry entry;
      entry.name = name;
      const bool there = ::lstat((path + "/" + name).c_str(), &entry.st) == 0;
      auto it = std::lower_bound(l->entries.begin(), l->entries.end(), std::string_view(name), wf_by_name);
      const bool listed = it != l->entries.end() && it->name == name;
      if (there && listed) {
        it->st = entry.st;
      } else if (there) {
        wf_note_name(*l, name);
        l->entries.insert(it, std::move(entry));
      } else if (listed) {
        l->entries.erase(it);
      }
    }
    f.changed.clear();
    f.listing = l;
    return l;
  }

  // Whether the folder's kept listing is still of the folder its path leads
  // to, as its parent's up-to-date listing tells: the parent is watched, so a
  // rename or removal in it is reported, and its entry of that name is the
  // folder listed (not a link, not another folder made since).
  bool parent_vouches(const std::string& path, const Folder& f) const {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    auto it = folders.find(path.substr(0, slash));
    if (it == folders.end()) return false;
    const Folder& parent = it->second;
    if (parent.watch < 0 || parent.stale || !parent.listing || !parent.changed.empty()) return false;
    const FolderEntry* e = parent.listing->find(std::string_view(path).substr(slash + 1));
    return e && S_ISDIR(e->st.st_mode) && e->st.st_ino == f.listing->self.st_ino &&
           e->st.st_dev == f.listing->self.st_dev;
  }

  SharedFolderListing list(const std::string& path, int* error) {
    drain();
    return list_drained(path, error);
  }

  SharedFolderListing list_drained(const std::string& path, int* error) {
    auto it = folders.find(path);
    if (it == folders.end()) {
      if (folders.size() >= kMaxFolders) forget_all();
      it = folders.emplace(path, Folder{}).first;
    }
    Folder& f = it->second;
    if (f.stale || !f.listing || f.watch < 0 || Clock::now() - f.listed_at > lifetime)
      return full_look(path, f, error);
    // A folder can be renamed away (an ancestor moved, the path made again)
    // without a notification to its own watch: its path must still lead to
    // the folder listed.
    if (!parent_vouches(path, f)) {
      struct stat now {};
      if (::stat(path.c_str(), &now) != 0 || now.st_dev != f.listing->self.st_dev ||
          now.st_ino != f.listing->self.st_ino)
        return full_look(path, f, error);
    }
    if (!f.changed.empty()) return update(path, f);
    ++counts.kept;
    return f.listing;
  }
};

WatchedFolders::WatchedFolders() : impl_(std::make_unique<Impl>()) {
  impl_->make_notifier = make_inotify_notifier;
  impl_->notifier = make_inotify_notifier();
}
WatchedFolders::WatchedFolders(std::unique_ptr<FolderNotifier> notifier,
                               std::function<bool(const std::string&)> watchable)
    : impl_(std::make_unique<Impl>()) {
  impl_->notifier = std::move(notifier);
  impl_->watchable = std::move(watchable);
}
WatchedFolders::~WatchedFolders() {
  if (impl_) impl_->forget_all();
}

namespace {
std::atomic<WatchedFolders*> g_watched_override{nullptr};
}

WatchedFolders& WatchedFolders::instance() {
  if (auto* other = g_watched_override.load(std::memory_order_acquire)) return *other;
  static WatchedFolders* folders = new WatchedFolders();  // lives to the end of the process
  return *folders;
}

WatchedFolders* WatchedFolders::use_instance(WatchedFolders* other) {
  return g_watched_override.exchange(other, std::memory_order_acq_rel);
}

namespace {
thread_local ListingTrail* t_trail = nullptr;
}

ListingTrail::Scope::Scope(ListingTrail* trail) : previous_(t_trail) { t_trail = trail; }
ListingTrail::Scope::~Scope() { t_trail = previous_; }
ListingTrail* ListingTrail::current() { return t_trail; }
void ListingTrail::note_unvouched() {
  if (t_trail) t_trail->taint();
}

void ListingTrail::add(const std::string& folder, const SharedFolderListing& listing) {
  std::lock_guard held(mu_);
  verified_ = {};
  folders_.emplace(folder, listing);  // the first look stands
}

void ListingTrail::replace(const std::string& folder, const SharedFolderListing& listing) {
  std::lock_guard held(mu_);
  verified_ = {};
  folders_.insert_or_assign(folder, listing);
}

void ListingTrail::add_check(std::shared_ptr<const TrailCheck> check) {
  std::lock_guard held(mu_);
  verified_ = {};
  checks_.push_back(std::move(check));
}

void ListingTrail::add_all(const ListingTrail& other) {
  if (&other == this) return;
  auto folders = other.folders();
  auto checks = other.checks();
  auto trails = other.held();
  const bool tainted = other.tainted();
  std::lock_guard held(mu_);
  verified_ = {};
  for (auto& t : trails)
    if (std::find(held_.begin(), held_.end(), t) == held_.end()) held_.push_back(std::move(t));
  for (auto& [path, listing] : folders) folders_.emplace(std::move(path), std::move(listing));
  for (auto& c : checks)
    if (std::find(checks_.begin(), checks_.end(), c) == checks_.end()) checks_.push_back(std::move(c));
  if (tainted) tainted_ = true;
}

void ListingTrail::add_shared(std::shared_ptr<const ListingTrail> other) {
  if (!other || other.get() == this) return;
  const bool tainted = other->tainted();
  std::lock_guard held(mu_);
  verified_ = {};
  if (std::find(held_.begin(), held_.end(), other) == held_.end()) held_.push_back(std::move(other));
  if (tainted) tainted_ = true;
}

std::vector<std::shared_ptr<const ListingTrail>> ListingTrail::held() const {
  std::lock_guard held(mu_);
  return held_;
}

std::vector<std::shared_ptr<const TrailCheck>> ListingTrail::checks() const {
  std::lock_guard held(mu_);
  return checks_;
}

void ListingTrail::taint() {
  std::lock_guard held(mu_);
  verified_ = {};
  tainted_ = true;
}

bool ListingTrail::tainted() const {
  std::lock_guard held(mu_);
  return tainted_;
}

std::vector<std::pair<std::string, SharedFolderListing>> ListingTrail::folders() const {
  std::lock_guard held(mu_);
  return {folders_.begin(), folders_.end()};
}

SharedFolderListing WatchedFolders::list(const std::string& folder, int* error) {
  SharedFolderListing out;
  {
    std::lock_guard held(impl_->mu);
    out = impl_->list(folder, error);
  }
  if (auto* trail = ListingTrail::current()) trail->add(folder, out);
  return out;
}

namespace {

bool wf_same_folder(const std::string& path, const std::pair<dev_t, ino_t>& id) {
  struct stat now {};
  return ::stat(path.c_str(), &now) == 0 && now.st_dev == id.first && now.st_ino == id.second;
}

}  // namespace

bool WatchedFolders::unchanged(const ListingTrail& trail) {
  std::vector<std::shared_ptr<const TrailCheck>> checks;
  {
    std::vector<const ListingTrail*> seen;
    std::lock_guard held(impl_->mu);
    impl_->drain();
    if (!listings_unchanged(trail, checks, seen)) return false;
  }
  for (const auto& check : checks)
    if (!check->holds()) return false;
  return true;
}

bool WatchedFolders::listings_unchanged(const ListingTrail& trail,
                                        std::vector<std::shared_ptr<const TrailCheck>>& checks,
                                        std::vector<const ListingTrail*>& seen) {
  if (std::find(seen.begin(), seen.end(), &trail) != seen.end()) return true;
  seen.push_back(&trail);
  if (trail.tainted()) return false;
  // Found unchanged before, and nothing changed since: many answers rest on
  // the same folders, and each is asked after on every listing.
  ListingTrail::Verified verified;
  {
    std::lock_guard trail_held(trail.mu_);
    verified = trail.verified_;
  }
  bool known = verified.by == impl_.get() && verified.state == impl_->state && Clock::now() < verified.until;
  for (size_t i = 0; known && i < verified.looked_at.size(); ++i)
    known = wf_same_folder(verified.looked_at[i].first, verified.looked_at[i].second);
  if (known) {
    impl_->counts.kept += verified.folders;
  } else {
    const auto folders = trail.folders();
    verified = {};
    verified.until = Clock::time_point::max();
    bool settled = true;
    for (const auto& [path, listing] : folders) {
      if (impl_->list_drained(path, nullptr) != listing) return false;
      const auto it = impl_->folders.find(path);
      if (it == impl_->folders.end()) {
        settled = false;
        continue;
      }
      const Folder& f = it->second;
      // A folder looked at afresh every time keeps the trail from being known.
      if (f.watch < 0 || f.stale || !f.listing || !f.changed.empty()) {
        settled = false;
        continue;
      }
      verified.until = std::min(verified.until, f.listed_at + impl_->lifetime);
      if (!impl_->parent_vouches(path, f))
        verified.looked_at.emplace_back(path, std::make_pair(f.listing->self.st_dev, f.listing->self.st_ino));
    }
    if (settled) {
      verified.by = impl_.get();
      verified.state = impl_->state;
      verified.folders = folders.size();
      std::lock_guard trail_held(trail.mu_);
      trail.verified_ = std::move(verified);
    }
  }
  for (auto& c : trail.checks())
    if (std::find(checks.begin(), checks.end(), c) == checks.end()) checks.push_back(std::move(c));
  for (const auto& t : trail.held())
    if (!listings_unchanged(*t, checks, seen)) return false;
  return true;
}

std::optional<struct stat> WatchedFolders::state(const std::string& path, bool follow) {
  const size_t slash = path.rfind('/');
  std::optional<struct stat> out;
  if (slash != std::string::npos && slash + 1 < path.size()) {
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    int error = 0;
    if (auto l = list(folder, &error)) {
      const FolderEntry* e = l->find(std::string_view(path).substr(slash + 1));
      if (!e) return std::nullopt;
      if (!follow || !S_ISLNK(e->st.st_mode)) return e->st;
    } else if (error == ENOENT || error == ENOTDIR) {
      return std::nullopt;  // no folder, so nothing in it (the missing folder is what a trail keeps)
    }
  }
  // Through a link, or in a folder that cannot be listed: no listing vouches
  // for what is seen.
  ListingTrail::note_unvouched();
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return st;
}

WatchedFolders::Counts WatchedFolders::counts() {
  std::lock_guard held(impl_->mu);
  return impl_->counts;
}

void WatchedFolders::reset(std::unique_ptr<FolderNotifier> notifier,
                           std::function<bool(const std::string&)> watchable) {
  std::lock_guard held(impl_->mu);
  impl_->forget_all();
  impl_->notifier = std::move(notifier);
  impl_->make_notifier = nullptr;
  impl_->watchable = std::move(watchable);
  impl_->counts = {};
  impl_->told.clear();
}

void WatchedFolders::set_listing_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard held(impl_->mu);
  impl_->lifetime = lifetime;
  impl_->state = wf_next_state();
}

void WatchedFolders::ask_for_notifier(NotifierMaker make) {
  std::lock_guard held(impl_->mu);
  impl_->make_notifier = std::move(make);
}

void WatchedFolders::forget_listings() {
  std::lock_guard held(impl_->mu);
  for (auto& [_, f] : impl_->folders) {
    f.listing.reset();
    f.stale = true;
  }
}

}  // namespace velto::platform

namespace velto::platform {

namespace {
// Past this many changed names noted for one folder, the folder starts over
// (every mark taken before answers "changed").
constexpr size_t kMaxNotedNames = size_t(1) << 21;
}  // namespace

struct WatchedNames::Impl {
  struct Watched {
    int watch = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t epoch = 0;
    // The last change of each name that changed under this watch.
    std::unordered_map<uint64_t, uint64_t> last;
  };
  std::mutex mu;
  std::unique_ptr<FolderNotifier> notifier;
  bool asked = false;
  std::map<std::string, Watched> folders;
  std::unordered_map<int, std::string> by_watch;
  std::vector<FolderEvent> events;
  uint64_t seq = 0;
  uint64_t epochs = 0;
  std::set<std::string> told;  // the causes of unwatched folders told
  // Rises with every change to what a look at a kept folder would answer
  // (a notification read, a listing replaced, a watch lost): a trail found
  // unchanged at one state is unchanged while the state stays, until the
  // first of its listings grows old. Unique across the process.
  uint64_t state = wf_next_state();

  void restart(Watched& w) {
    w.epoch = ++epochs;
    w.last.clear();
  }

  void drain_locked() {
    if (!notifier) return;
    events.clear();
    notifier->read(events);
    if (!events.empty()) state = wf_next_state();
    for (const auto& e : events) {
      if (e.watch < 0 || (e.mask & IN_Q_OVERFLOW)) {
        for (auto& [_, w] : folders) restart(w);
        continue;
      }
      auto b = by_watch.find(e.watch);
      if (b == by_watch.end()) continue;
      auto it = folders.find(b->second);
      if (it == folders.end()) continue;
      Watched& w = it->second;
      if (e.name.empty() || (e.mask & kSelfChange)) {
        restart(w);
        if (e.mask & IN_IGNORED) {
          w.watch = -1;
          by_watch.erase(b);
        }
        continue;
      }
      if (w.last.size() >= kMaxNotedNames) restart(w);
      w.last[name_key(e.name)] = ++seq;
    }
  }

  // The folder's watch when it still vouches for what changed since `mark`.
  const Watched* vouched_locked(const std::string& folder, const Mark& mark) {
    drain_locked();
    auto it = folders.find(folder);
    if (it == folders.end() || it->second.watch < 0 || it->second.epoch != mark.epoch) return nullptr;
    const Watched& w = it->second;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino) return nullptr;
    return &w;
  }
};

WatchedNames::WatchedNames() : impl_(std::make_unique<Impl>()) {}
WatchedNames::~WatchedNames() = default;

WatchedNames& WatchedNames::instance() {
  static WatchedNames* names = new WatchedNames();  // lives to the end of the process
  return *names;
}

uint64_t WatchedNames::name_key(std::string_view name) { return std::hash<std::string_view>{}(name); }

void WatchedNames::drain() {
  std::lock_guard held(impl_->mu);
  impl_->drain_locked();
}

std::optional<WatchedNames::Mark> WatchedNames::mark(const std::string& folder) {
  std::lock_guard held(impl_->mu);
  auto& m = *impl_;
  if (!m.notifier && !m.asked) {
    m.asked = true;
    m.notifier = make_inotify_notifier();
  }
  if (!m.notifier) {
    tell_checking_fallback(m.told, "no inotify instance could be had", folder);
    return std::nullopt;
  }
  if (!folder_changes_reported(folder)) {
    tell_unreported_changes(m.told, folder);
    return std::nullopt;
  }
  m.drain_locked();
  Impl::Watched& w = m.folders[folder];
  // The watch first, then the folder's identity: a folder made again after
  // the look is another inode, which a later look tells.
  const int watch = m.notifier->add(folder);
  if (watch < 0 && errno != ENOENT && errno != ENOTDIR) tell_checking_fallback(m.told, watch_refused_cause(errno), folder);
  struct stat st {};
  if (watch < 0 || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (w.watch >= 0) m.by_watch.erase(w.watch);
    w.watch = -1;
    return std::nullopt;
  }
  if (w.watch != watch || w.dev != st.st_dev || w.ino != st.st_ino) {
    if (w.watch >= 0 && w.watch != watch) m.by_watch.erase(w.watch);
    w.watch = watch;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    m.by_watch[watch] = folder;
    m.restart(w);
  }
  return Mark{w.epoch, m.seq};
}

bool WatchedNames::unchanged_since(const std::string& folder, const Mark& mark, const std::vector<uint64_t>& names) {
  std::lock_guard held(impl_->mu);
  const Impl::Watched* w = impl_->vouched_locked(folder, mark);
  if (!w) return false;
  if (w->last.empty()) return true;
  for (uint64_t n : names)
    if (auto l = w->last.find(n); l != w->last.end() && l->second > mark.seq) return false;
  return true;
}

std::optional<std::vector<char>> WatchedNames::each_unchanged_since(const std::string& folder, const Mark& mark,
                                                                    const std::vector<uint64_t>& names) {
  std::lock_guard held(impl_->mu);
  const Impl::Watched* w = impl_->vouched_locked(folder, mark);
  if (!w) return std::nullopt;
  std::vector<char> out(names.size(), 1);
  if (w->last.empty()) return out;
  for (size_t i = 0; i < names.size(); ++i)
    if (auto l = w->last.find(names[i]); l != w->last.end() && l->second > mark.seq) out[i] = 0;
  return out;
}

}  // namespace velto::platform
