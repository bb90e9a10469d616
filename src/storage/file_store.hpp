#pragma once
// The file store: the one way a stored file of the data directory is
// replaced.
//
// A writer takes the file's lock file (created exclusively beside the file:
// "settings.json" -> "settings.json.lock"), writes the whole new content to a
// temporary file beside the target (".<name>.<uuid>.tmp"), syncs it, renames
// it over the target and syncs the folder, then deletes the lock. Readers
// take no lock: they see the old file or the complete new one, never a torn
// one and never none. Stored files are created 0600, folders 0700.
//
// All functions are synchronous and block the calling thread (the lock wait
// for up to 5 s); call them through `run_blocking` from the runtime.
//
// Writers of whole files use `write_stored_file`. Read-modify-write writers
// hold a `StorageLock` across their read and write:
//
//   auto lock = storage::StorageLock::acquire(path);
//   if (!lock) return err(lock.error());
//   auto current = storage::read_stored_file(path);   // none when missing
//   ...
//   return storage::write_file_atomic(path, new_text);  // lock deleted on scope exit

#include "common/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::storage {

// A random version-4 UUID in lower-case text, for temporary and staging names.
std::string fresh_uuid();

// Flushes a folder's entries (after a rename into it); errors are ignored.
void sync_folder(const std::filesystem::path& dir);

inline constexpr std::string_view kLockTimeoutPrefix = "Timed out waiting for storage file lock: ";
inline constexpr std::string_view kNoParentPrefix = "Storage path has no parent: ";
inline constexpr std::string_view kInvalidFilenamePrefix = "Storage path has invalid filename: ";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kRefuseReplacePrefix = "Refusing to replace ";
inline constexpr std::string_view kRefuseReplaceMiddle = ", which could not be read: ";

// The most a stored file may hold; a larger one is an error naming it and
// nothing is allocated for it.
inline constexpr std::size_t kStoredFileLimit = 32u << 20;

// Refuses content that a later read could not take back: "<path> would be
// larger than <limit> bytes" past `kStoredFileLimit`, else ok.
Status check_stored_size(const std::filesystem::path& path, std::size_t size);

// The lock's time limits. Defaults as the store uses them; tests shorten them.
struct LockTiming {
  std::chrono::milliseconds stale_after{30000};  // older than this: stale (exactly this: fresh)
  std::chrono::milliseconds wait_limit{5000};    // give up after this
  std::chrono::milliseconds retry_pause{25};     // pause between attempts on a fresh lock
};

// A lock is also stale at once when the process it names is certainly gone:
// no process has that id, or it is this process's own id on a lock that this
// process does not hold (an earlier process with the same id left it). A live
// or unknown holder is judged by age alone.

// The process id of a lock file's "pid=<id>" line; none for any other content.
std::optional<pid_t> lock_holder_pid(std::string_view content);
// False only when no process has this id.
bool process_is_running(pid_t pid);

// True when a lock of this age is stale: strictly older than `stale_after`
// (exactly that age is fresh; a modification time in the future gives a
// negative age, which is fresh for ever).
bool lock_age_is_stale(std::chrono::nanoseconds age, const LockTiming& timing = {});

// "<file name>.lock" beside the stored file (an extension that is not valid
// UTF-8 is replaced by "lock").
std::filesystem::path lock_path_for(const std::filesystem::path& stored);

// Takes the stored file's lock: returns the lock file's path (delete it with
// `release_storage_lock`), "Timed out waiting for storage file lock: <lock
// path>", or an OS error text. A lock older than `stale_after` is taken over
// atomically: the removal of a lock file is serialised (an advisory lock on
// its folder) and its staleness is checked again just before it is removed,
// so two writers can never both take it over.
Result<std::filesystem::path> acquire_storage_lock(const std::filesystem::path& stored,
                                                   const LockTiming& timing = {});

// Deletes a lock file. Failures are ignored.
void release_storage_lock(const std::filesystem::path& lock);

// RAII holder of a storage lock. Its destructor deletes the lock file, but
// only when it is still the file this holder created (a holder that was too
// slow and lost its lock to a stale take-over does not delete the new one).
// It keeps a descriptor of its lock file open to recognise it.
class StorageLock {
 public:
  static Result<StorageLock> acquire(const std::filesystem::path& stored, const LockTiming& timing = {});
  // The same protocol for a lock file whose path its owner names itself
  // (files outside the data directory that other programs lock too).
  static Result<StorageLock> acquire_file(const std::filesystem::path& lock, const LockTiming& timing = {});

  StorageLock(StorageLock&& o) noexcept;
  StorageLock& operator=(StorageLock&& o) noexcept;
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;
  ~StorageLock();

  const std::filesystem::path& lock_path() const { return lock_; }
  void release();

 private:
  StorageLock(std::filesystem::path lock, int fd) : lock_(std::move(lock)), fd_(fd) {}
  std::filesystem::path lock_;
  int fd_ = -1;  // open while held
};

struct AtomicWriteOptions {
  // Mode of the written file. Missing folders on the way are created with
  // the same read permissions plus search (0600 -> 0700, 0644 -> 0755).
  mode_t mode = 0600;
  // When the target exists, keep its permission bits instead of `mode`
  // (for files the user owns outside the data directory, e.g. config files).
  bool keep_existing_mode = false;
  // Flush the file and the folder to the disk. Only files that are worthless
  // after a machine crash (the runtime ledger, which lists processes that a
  // crash ends anyway) turn this off: the rename stays atomic without it.
  bool durable = true;
};

// Replaces `path` with exactly `bytes`: creates missing folders, writes
// and syncs ".<name>.<uuid>.tmp" beside it, renames it over the target and
// syncs the folder. On any failure the old file stays as it was and the
// temporary file is removed. Does not take the lock: callers hold it.
// Errors: "Storage path has no parent: <path>", "Storage path has invalid
// filename: <path>", or the OS error text.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         const AtomicWriteOptions& options = {});

// The same inside a folder already open: `name` (one plain component) in the
// folder `dir_fd`. The temporary file, the rename and the folder sync all go
// through the descriptor, never through a path, so a folder swapped for a link
// meanwhile cannot redirect the write. Creates no folders; a link at `name` is
// replaced, never followed. Errors: "Storage path has invalid filename:
// <name>" or the OS error text.
Status write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes,
                            const AtomicWriteOptions& options = {});

// Creates `name` (one plain component) in the folder `dir_fd` with exactly
// `bytes`, for a file only ever read by a reader that checks it is whole (a
// torn or partial file must fail its check): no temporary file, no rename,
// no sync. "exists" when there is a file of that name already (nothing is
// written then); on a failure to write, the partial file is removed.
Status create_checked_file_at(int dir_fd, std::string_view name, std::string_view bytes, mode_t mode);

// Reads a stored file: none when it does not exist, its text otherwise;
// "stream did not contain valid UTF-8" for bytes that are not UTF-8, the OS
// error text ("Is a directory (os error 21)" for a folder), "<path> is not a
// regular file" for a FIFO, socket or device (nothing is read from it, and the
// open cannot block), or "<path> is larger than <limit> bytes". Links are
// followed.
Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path);

// A stored file that exists but cannot be read is never replaced: the user's
// data may still be in it. Ok when `path` is missing or readable, otherwise
// "Refusing to replace <path>, which could not be read: <read error>".
// (Content that merely cannot be decoded is replaced, after
// `preserve_unreadable_file` has kept a copy.)
Status check_replaceable(const std::filesystem::path& path);

// `check_replaceable`, then an atomic write (0600). The caller holds the lock.
Status replace_stored_file(const std::filesystem::path& path, std::string_view text);

// Lock, `replace_stored_file`, unlock.
Status write_stored_file(const std::filesystem::path& path, std::string_view text, const LockTiming& timing = {});

// The one diagnostic line for a stored file that exists but cannot be read
// when the daemon falls back to defaults for it.
void report_unreadable_stored_file(const std::filesystem::path& path, std::string_view error);

// True for a name of the store's temporary files, ".<name>.<uuid>.tmp";
// `target` gets "<name>".
bool is_store_temporary_name(std::string_view name, std::string* target = nullptr);

// Removes the store's temporary files that a killed writer left directly in
// `dir`, each under the lock of its target (a temporary file whose target's
// lock is held by a live writer stays). Returns how many were removed; each
// removal is logged.
std::size_t remove_leftover_temporary_files(const std::filesystem::path& dir);

// Removes, directly in `dir`, the lock files ("<stored name>.lock") of the
// stored files whose names `is_own` accepts, whatever process they name: for
// a folder of a data directory that this process owns through its instance
// lock, every such lock was left by an earlier instance (its pid may belong
// to another process by now). Locks this process holds, links and anything
// that is not a regular file stay. Call it at start, once the instance lock
// is held and before anything writes there. Returns how many were removed;
// each removal is logged.
std::size_t remove_left_storage_locks(const std::filesystem::path& dir,
                                      const std::function<bool(std::string_view stored)>& is_own);

// A temporary file that a rewrite is writing (".<target>.<uuid>.tmp", created
// exclusively, never through a link). While the object lives its name is
// registered in this process and the file is held under an exclusive `flock`,
// so the sweeps below (of this daemon or another) leave it alone; a killed
// writer holds nothing, so its file counts as leftover. Destroying the object
// closes the file but does not remove it: the writer renames or unlinks it.
class LiveTemporary {
 public:
  static Result<LiveTemporary> create_at(int dir_fd, std::string name, mode_t mode);

  LiveTemporary() = default;
  LiveTemporary(LiveTemporary&& o) noexcept;
  LiveTemporary& operator=(LiveTemporary&& o) noexcept;
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;
  ~LiveTemporary();

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // Closes the descriptor (after the rename); the name stays registered until
  // the object goes.
  void close_file();

 private:
  void reset();
  std::string name_;
  int fd_ = -1;
  bool registered_ = false;
};

// Removes, directly in `dir`, the store-pattern temporary files (see
// `is_store_temporary_name`) whose target `is_own` accepts and that no
// running writer holds (see `LiveTemporary`). Links and anything that is not
// a regular file stay. Returns how many were removed; each removal is logged.
std::size_t remove_leftover_rewrite_temporaries(const std::filesystem::path& dir,
                                                const std::function<bool(std::string_view target)>& is_own);

// Keeps a stored file that could not be decoded: copies it to
// "<name>.unreadable-<ms since epoch>" beside it (0600) and writes one line to
// standard error naming the copy. Returns the copy's path, or an error text
// (also logged) when the copy failed. Call it before falling back to defaults
// so the next save cannot destroy the user's data.
Result<std::filesystem::path> preserve_unreadable_file(const std::filesystem::path& path);

// Creates `dir` and missing ancestors; folders created here are 0700.
Status create_private_dirs(const std::filesystem::path& dir);


}  // namespace velto::storage
