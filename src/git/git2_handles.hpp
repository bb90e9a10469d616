#pragma once
// Owning handles for libgit2 objects, and libgit2's error as the text the
// commands reply with. Only the git module's sources include this (it pulls
// <git2.h>).

#include <git2.h>

#include "common/result.hpp"

#include <memory>
#include <optional>
#include <string>

namespace velto::git {

// Initialises libgit2 once for the process.
void ensure_libgit2();

// libgit2's last error message, then "; class=<Name> (<n>)" when the error
// has a class and "; code=<Name> (<n>)" when `code` is not the generic -1.
std::string libgit2_error_text(int code);

template <class T, void (*Free)(T*)>
struct Git2Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using RepositoryPtr = std::unique_ptr<git_repository, Git2Deleter<git_repository, git_repository_free>>;
using ReferencePtr = std::unique_ptr<git_reference, Git2Deleter<git_reference, git_reference_free>>;
using ObjectPtr = std::unique_ptr<git_object, Git2Deleter<git_object, git_object_free>>;
using CommitPtr = std::unique_ptr<git_commit, Git2Deleter<git_commit, git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, Git2Deleter<git_tree, git_tree_free>>;
using BlobPtr = std::unique_ptr<git_blob, Git2Deleter<git_blob, git_blob_free>>;
using DiffPtr = std::unique_ptr<git_diff, Git2Deleter<git_diff, git_diff_free>>;
using PatchPtr = std::unique_ptr<git_patch, Git2Deleter<git_patch, git_patch_free>>;
using StatusListPtr = std::unique_ptr<git_status_list, Git2Deleter<git_status_list, git_status_list_free>>;
using RevwalkPtr = std::unique_ptr<git_revwalk, Git2Deleter<git_revwalk, git_revwalk_free>>;
using BranchIteratorPtr =
    std::unique_ptr<git_branch_iterator, Git2Deleter<git_branch_iterator, git_branch_iterator_free>>;
using IndexPtr = std::unique_ptr<git_index, Git2Deleter<git_index, git_index_free>>;
using ConfigPtr = std::unique_ptr<git_config, Git2Deleter<git_config, git_config_free>>;
using RemotePtr = std::unique_ptr<git_remote, Git2Deleter<git_remote, git_remote_free>>;

// A git_buf freed when it goes out of scope.
struct Git2Buf {
  git_buf buf = GIT_BUF_INIT;
  Git2Buf() = default;
  Git2Buf(const Git2Buf&) = delete;
  Git2Buf& operator=(const Git2Buf&) = delete;
  ~Git2Buf() { git_buf_dispose(&buf); }
  std::string str() const { return buf.ptr ? std::string(buf.ptr, buf.size) : std::string(); }
};

// 40 lower-case hexadecimal digits.
std::string oid_hex(const git_oid* oid);

// The text when it is present and valid UTF-8, else "".
std::string git2_text_or_empty(const char* text);
// The text when it is present and valid UTF-8, else none.
std::optional<std::string> git2_text_or_none(const char* text);
// Diff options with libgit2's defaults and the fixed "a/" and "b/" prefixes,
// whatever the repository's or the user's configuration says (diff.noprefix
// and its kin): every diff text the daemon reads or hands on has one form.
void init_diff_options(git_diff_options& opts);
// A name libgit2 gave (a branch, an upstream), U+FFFD for each invalid UTF-8
// sequence; none only without a text.
std::optional<std::string> git2_name_lossy(const char* text);
// A path as the git records carry it: UTF-8 with replacement characters,
// every backslash turned into "/".
std::string git2_record_path(const char* path);

// True when libgit2 judged the patch's file binary (its text would only say
// that the files differ).
bool patch_is_binary(git_patch* patch);

// The patch as text (UTF-8 with replacement characters); libgit2's error text
// when it cannot be produced.
Result<std::string> patch_to_text(git_patch* patch);

// A patch text of libgit2 in the form git prints it: the names of the "---"
// and "+++" lines end with a tab when they hold a space, and a patch without
// hunks (an empty file added or deleted, a mode change) has no such lines.
std::string patch_as_git_prints(std::string text);

}  // namespace velto::git
