#pragma once
// Guards for a library that opens and maps a user's files on its own
// (libgit2 reads ignore and attribute files, hashes and diffs working-tree
// files). While a GuardedOpens lives on a thread, on that thread:
//   - every open for reading is made without blocking and is refused unless
//     it names a regular file or a folder, so a FIFO, socket or device in the
//     place of a file (even one swapped in for a moment) cannot hang the
//     thread: the library sees a failed open (ENXIO), as for an unreadable
//     file;
//   - no file inside `work_tree` is memory-mapped, the repositories' own files
//     apart (below any `.git` folder, a submodule's included; the target of
//     its `.git` file; everything when `work_tree` is a bare repository):
//     the map fails (ENODEV) and the library reads the file instead, so a file
//     that shrinks while it is read gives a short read, never SIGBUS.
// Other threads, and code outside a guard, open and map as usual.
//
//   platform::GuardedOpens guard(repo_folder);
//   int rc = git_status_list_new(...);
//   if (rc != 0 && !guard.refused_path().empty()) ... // a FIFO was in the way

#include <string>

namespace velto::platform {

class GuardedOpens {
 public:
  // `work_tree`: the folder whose files are never mapped (empty: maps are
  // left alone).
  explicit GuardedOpens(std::string work_tree = {});
  ~GuardedOpens();
  GuardedOpens(const GuardedOpens&) = delete;
  GuardedOpens& operator=(const GuardedOpens&) = delete;

  // The first path whose open was refused because it was not a regular file
  // or a folder; empty when none was.
  const std::string& refused_path() const { return refused_; }
  // Forgets the refused path (before a retry).
  void clear_refused() { refused_.clear(); }

  // For the guarded calls themselves (guarded_opens.cpp).
  void note_refused(const char* path);
  bool map_refused(int fd) const;

 private:
  GuardedOpens* outer_;
  std::string work_tree_;  // ends with "/" when set
  std::string own_git_dir_;  // a bare repository's folder or a `.git` file's target; ends with "/"
  std::string refused_;
};

}  // namespace velto::platform
