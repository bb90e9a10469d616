#pragma once
// Tracked files of 4 GiB and more: libgit2's index keeps a file's size in
// 32 bits and cannot hash such a file, so their state is decided here, as
// git decides it (stat data first, then the content's blob id).

#include <git2/oid.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace velto::git {

// From this size on a tracked file is never handed to libgit2 to hash.
inline constexpr uint64_t kIndexSizeLimit = uint64_t(1) << 32;

// kIndexSizeLimit, or the size a test set: the rule is the same for any
// size, and git's answers for small files are quick to compare with.
uint64_t index_size_limit();
void set_index_size_limit_for_testing(uint64_t limit);

// The blob id of the regular file at `path` (its content as it is, with the
// "blob <size>" header), read in chunks, never mapped. `expected` is what
// lstat found: a file that is not that file any more, or changes while it is
// read, gives kChanged. An id is kept for a file left alone since (the same
// stat data), so a file only touched is read once, not on every call.
struct BlobHash {
  enum Outcome { kHashed, kChanged, kUnreadable } outcome = kUnreadable;
  git_oid id{};
  std::string error;  // kUnreadable: why
};
BlobHash hash_work_tree_blob(const std::string& path, const struct stat& expected);

}  // namespace velto::git
