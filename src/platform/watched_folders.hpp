#pragma once
// Folder listings that cost what changed. Each folder looked at is listed once
// (its names, each entry's `lstat` and the folder's own state) and kept; the
// file system's change notifications (inotify) on the folder tell which names
// to look at again, so an unchanged folder is answered without a system call.
//
// Anything in doubt is looked at afresh: a folder that cannot be watched (the
// watch limit is reached, a file system that does not report changes, such as
// a network or user-space one) is listed again on every look; every folder is
// after the notification queue overflowed; a folder whose watch went away
// (removed, moved, unmounted) or whose name changed in its parent is; and any
// folder once its listing is a minute old, so a change no notification
// reports (a write through a hard link elsewhere, a mapped write) cannot stay
// unseen for long. A fresh listing that finds every name and state as the
// kept one had them (each stamped before that listing began) hands out the
// kept listing again, so what rests on it stands. The target of a link is never taken from a listing.
//
// Thread-safe; the listings handed out are immutable and shared.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

struct FolderEntry {
  std::string name;
  struct stat st {};  // lstat: a link is described as the link
};

struct FolderListing {
  std::vector<FolderEntry> entries;  // sorted by the bytes of the name
  struct stat self {};              // the folder itself (through a link)
  bool all_utf8 = true;             // every name is valid UTF-8
  const FolderEntry* find(std::string_view name) const;
};
using SharedFolderListing = std::shared_ptr<const FolderListing>;

// What a notification says. `watch` is -1 for an overflow of the queue.
struct FolderEvent {
  int watch = -1;
  uint32_t mask = 0;  // the inotify bits
  std::string name;   // empty for the folder itself
};

// The notification source behind the listings; tests put in their own.
class FolderNotifier {
 public:
  virtual ~FolderNotifier() = default;
  // A watch on the folder's names, or -1.
  virtual int add(const std::string& folder) = 0;
  virtual void remove(int watch) = 0;
  // Whatever is queued, without waiting.
  virtual void read(std::vector<FolderEvent>& out) = 0;
};
// None when the process cannot have an inotify instance.
std::unique_ptr<FolderNotifier> make_inotify_notifier();

// Whether the file system of `folder` reports every change to a watch: local
// disk and memory file systems do; network and user-space ones may not.
bool folder_changes_reported(const std::string& folder);

// A condition an answer rests on besides its folder listings (see
// `ListingTrail::add_check`): whether it still holds.
class TrailCheck {
 public:
  virtual ~TrailCheck() = default;
  virtual bool holds() const = 0;
};

// The listings one computation looked at, so that its answer can be kept
// while every one of them stays as it was. While a `Scope` is alive, every
// listing handed out on its thread is added to the trail; a look at the disk
// that no listing vouches for (a link followed, a file looked at directly)
// taints the trail, and a tainted answer is never kept.
class ListingTrail {
 public:
  class Scope {
   public:
    explicit Scope(ListingTrail* trail);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ListingTrail* previous_;
  };
  // The trail of this thread, if any.
  static ListingTrail* current();
  // Taints the trail of this thread, if any.
  static void note_unvouched();

  void add(const std::string& folder, const SharedFolderListing& listing);
  // Puts `listing` in place of what was recorded for `folder`: for a caller
  // that knows every change between the two listings is its own.
  void replace(const std::string& folder, const SharedFolderListing& listing);
  // A further condition the answer rests on (checked after the listings).
  void add_check(std::shared_ptr<const TrailCheck> check);
  // Everything `other` looked at (and its taint).
  void add_all(const ListingTrail& other);
  // The same for a trail no one adds to any more (a kept answer's): it is
  // held, not copied, so the many answers resting on one kept answer share
  // its folders, and it is checked once per change for all of them.
  void add_shared(std::shared_ptr<const ListingTrail> other);
  void taint();
  bool tainted() const;
  // Each folder with the first listing looked at (none: it could not be read),
  // but those of the trails held (see add_shared).
  std::vector<std::pair<std::string, SharedFolderListing>> folders() const;
  std::vector<std::shared_ptr<const TrailCheck>> checks() const;
  std::vector<std::shared_ptr<const ListingTrail>> held() const;

 private:
  friend class WatchedFolders;
  // When every listing of the trail was last found as it was: by which set
  // of listings, at which of its states (see WatchedFolders::unchanged).
  struct Verified {
    const void* by = nullptr;
    uint64_t state = 0;
    std::chrono::steady_clock::time_point until;  // the first of its listings to grow old
    // Folders whose path no watched parent vouches for: looked at again.
    std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> looked_at;
    size_t folders = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, SharedFolderListing> folders_;
  std::vector<std::shared_ptr<const TrailCheck>> checks_;
  std::vector<std::shared_ptr<const ListingTrail>> held_;
  bool tainted_ = false;
  mutable Verified verified_;
};

class WatchedFolders {
 public:
  // The one the scans use.
  static WatchedFolders& instance();
  // Tests: makes `other` the one the scans use (none: the process's own);
  // returns the one before.
  static WatchedFolders* use_instance(WatchedFolders* other);

  // The folder's listing, or none (with the errno in `error`) when it cannot
  // be opened or read.
  SharedFolderListing list(const std::string& folder, int* error = nullptr);
  // The state of `path` (`follow`: through a link) as its folder's listing has it.
  std::optional<struct stat> state(const std::string& path, bool follow);

  // Whether every folder of `trail` would be answered with the listing it
  // recorded (false for a tainted trail).
  bool unchanged(const ListingTrail& trail);

  // Looks and the names looked at again, since the start or the last reset.
  struct Counts {
    uint64_t full_looks = 0;   // folders listed afresh
    uint64_t name_looks = 0;   // names looked at again after a notification
    uint64_t kept = 0;         // listings answered without a look
    uint64_t same_looks = 0;   // full looks that found the folder as it was
  };
  Counts counts();

  // Tests: starts over with this notifier (none: nothing is watched) and,
  // when given, this judgement of which folders can be watched.
  void reset(std::unique_ptr<FolderNotifier> notifier,
             std::function<bool(const std::string&)> watchable = folder_changes_reported);
  // Forgets every listing (the watches stay); benchmarks of a cold look.
  void forget_listings();
  // How long a listing is answered from notifications alone before the folder
  // is listed afresh (a minute unless set; tests shorten it).
  void set_listing_lifetime(std::chrono::milliseconds lifetime);
  // Tests: while there is no notifier, `make` is asked for one at every later
  // look (a notifier made then watches each folder from its next look on).
  using NotifierMaker = std::function<std::unique_ptr<FolderNotifier>()>;
  void ask_for_notifier(NotifierMaker make);

  // A fresh set of listings with the given notifier (none: nothing is watched).
  explicit WatchedFolders(std::unique_ptr<FolderNotifier> notifier,
                          std::function<bool(const std::string&)> watchable = folder_changes_reported);
  // The process's own: inotify, asked for again at later looks while it
  // cannot be had (the process's instances are used up).
  WatchedFolders();
  ~WatchedFolders();
  WatchedFolders(const WatchedFolders&) = delete;
  WatchedFolders& operator=(const WatchedFolders&) = delete;

 private:
  // The listings of `trail` and of the trails it holds (each once, `seen`),
  // under the lock; their further conditions are gathered in `checks`.
  bool listings_unchanged(const ListingTrail& trail, std::vector<std::shared_ptr<const TrailCheck>>& checks,
                          std::vector<const ListingTrail*>& seen);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Changes to the names of folders too large to be listed at every change (a
// cache of one small file per source file, hundreds of thousands of them): the
// file system's notifications tell which names changed, and no listing is
// kept. A computation marks the point it relies on and later asks whether any
// of its names changed since; anything the notifications cannot vouch for (a
// folder not there or not watchable, a lost notification, the folder removed,
// moved or made again) answers "changed". Thread-safe.
class WatchedNames {
 public:
  static WatchedNames& instance();

  struct Mark {
    uint64_t epoch = 0;  // the watch the mark was taken under
    uint64_t seq = 0;    // every change noted up to here
  };
  // Now, once the folder is watched; none when it cannot be.
  std::optional<Mark> mark(const std::string& folder);
  // Notes what is queued; a long run of writes calls it now and then so that
  // the queue of notifications does not overflow.
  void drain();
  // Whether none of `names` (by `name_key`) changed in `folder` since `mark`.
  bool unchanged_since(const std::string& folder, const Mark& mark, const std::vector<uint64_t>& names);
  // For each of `names`, whether it is unchanged in `folder` since `mark`
  // (none: the watch cannot vouch for any of them).
  std::optional<std::vector<char>> each_unchanged_since(const std::string& folder, const Mark& mark,
                                                        const std::vector<uint64_t>& names);
  static uint64_t name_key(std::string_view name);

  WatchedNames();
  ~WatchedNames();
  WatchedNames(const WatchedNames&) = delete;
  WatchedNames& operator=(const WatchedNames&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::platform
