/*
 * Plain structs for git answers, then one json::RecordDesc specialization per struct that ties it
 * to its JSON form. The structs have no behaviour and check nothing; the code that fills one keeps
 * its counts, flags and lists in agreement. Each specialization gives a record name and a static
 * field table, in which every member is listed as required or optional under a key equal to its
 * C++ name. A new member therefore needs two edits, one in the struct and one in its table, and
 * renaming a member renames its key.
 */
#pragma once
// The records that the git read commands answer with. Each is described once
// as a field table; replies list keys in byte order.

#include "json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::git {

// ---- working-tree status and diffs

struct GitFileStatus {
  std::string path;
  std::string status;
  // Line counts are signed and start at zero, so a record whose filler sets only the two strings
  // still holds defined numbers.
  int64_t additions = 0;
  int64_t deletions = 0;
};

// The three lists are independent vectors of the same element type. Nothing here derives one list
// from another or sums the totals from them.
struct GitStatusResponse {
  std::string branchName;
  std::vector<GitFileStatus> files;
  std::vector<GitFileStatus> stagedFiles;
  std::vector<GitFileStatus> unstagedFiles;
  int64_t totalAdditions = 0;
  int64_t totalDeletions = 0;
};

// Both flags are stored on their own: neither is derived from diff or from the image members, so
// the filler has to set them together.
struct GitFileDiff {
  std::string path;
  std::string diff;
  bool isBinary = false;
  bool isImage = false;
  // The old and the new side are optional separately, so a record can carry one side alone, for
  // example only newImageData and newImageMime for a picture that did not exist before.
  std::optional<std::string> oldImageData;
  std::optional<std::string> newImageData;
  std::optional<std::string> oldImageMime;
  std::optional<std::string> newImageMime;
};

// One file of a diff with its status letter (commit diff, branch and worktree diffs).
struct GitFileDiffWithStatus {
  // The members of GitFileDiff are repeated here, not inherited, so a change to the image members
  // of one struct has to be made by hand in the other, and in both tables.
  std::string path;
  std::string status;
  std::string diff;
  bool isBinary = false;
  bool isImage = false;
  std::optional<std::string> oldImageData;
  std::optional<std::string> newImageData;
  std::optional<std::string> oldImageMime;
  std::optional<std::string> newImageMime;
};

// One file of a unified diff text.
struct GitDiffEntry {
  // The lightest of the three per-file diff records: no binary or image flags, so a reader has
  // only the text to go by.
  std::string path;
  std::string status;
  std::string diff;
};

// ---- log and branches

struct GitLogEntry {
  std::string sha;
  std::string summary;
  std::string author;
  int64_t timestamp = 0;
};

// Each count is stored beside its list and is not taken from the list's size, so the two can
// differ, for example ahead = 40 with only the first 10 commits in aheadEntries.
struct GitLogResponse {
  uint64_t total = 0;
  std::vector<GitLogEntry> entries;
  uint64_t ahead = 0;
  uint64_t behind = 0;
  std::vector<GitLogEntry> aheadEntries;
  std::vector<GitLogEntry> behindEntries;
  // An empty value tells "no upstream" apart from "level with the upstream": ahead and behind are
  // 0 in both cases.
  std::optional<std::string> upstream;
  std::optional<uint64_t> payloadBudget;
};

// One type serves both localBranches and remoteBranches in GitBranchListResponse, so isRemote has
// to be set to match the list that an item goes into.
struct GitBranchListItem {
  std::string name;
  bool isCurrent = false;
  bool isRemote = false;
  std::optional<std::string> remote;
  int64_t lastCommit = 0;
  std::optional<std::string> headSha;
  uint64_t ahead = 0;
  uint64_t behind = 0;
  std::optional<std::string> upstream;
};

// last_commit is in snake case while GitBranchListItem has lastCommit. The JSON keys differ in the
// same way because they are made from these names, so making the two alike would change the reply.
struct GitBranchSummary {
  std::string name;
  int64_t last_commit = 0;
};

// All four strings are required once the record exists. Having nothing to report is expressed one
// level up, by leaving GitBranchListResponse::diagnostics empty.
struct GitBranchListDiagnostics {
  std::string kind;
  std::string reason;
  std::string workspaceId;
  std::string pathKind;
};

// branches holds the short form (name and time) next to the two lists of full items. They are
// separate vectors, so a filler that drops or reorders a branch in one has to consider the others.
struct GitBranchListResponse {
  std::vector<GitBranchSummary> branches;
  std::vector<GitBranchListItem> localBranches;
  std::vector<GitBranchListItem> remoteBranches;
  std::optional<std::string> currentBranch;
  std::string repositoryState;
  std::optional<GitBranchListDiagnostics> diagnostics;
};

// ---- history and commit details

struct GitHistoryCommit {
  // shortSha and summary are stored values, not cut from sha and message when the record is
  // written, so the filler sets all four.
  std::string sha;
  std::string shortSha;
  std::string summary;
  std::string message;
  std::string author;
  std::string authorEmail;
  int64_t timestamp = 0;
  std::vector<std::string> parents;
  std::vector<std::string> refs;
};

// hasMore is a stored flag; nothing here computes it from total, offset, limit or the number of
// commits. All three numbers are unsigned, so subtracting a larger one from a smaller one wraps
// around instead of going negative.
struct GitCommitHistoryPage {
  std::string snapshotId;
  uint64_t total = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;
  bool hasMore = false;
  std::vector<GitHistoryCommit> commits;
};

// oldPath is the one member that may be absent. lineCount and truncated stand apart from diff, so
// a reader need not infer from the text whether it is complete.
struct GitCommitFileChange {
  std::string path;
  std::optional<std::string> oldPath;
  std::string status;
  int64_t additions = 0;
  int64_t deletions = 0;
  bool isBinary = false;
  bool isImage = false;
  std::string diff;
  uint64_t lineCount = 0;
  bool truncated = false;
};

// Git records the author and the committer of a commit separately, and they differ after a rebase
// or a cherry-pick, for example; hence two names, two addresses and two times.
struct GitCommitDetails {
  std::string sha;
  std::string summary;
  std::string message;
  std::string author;
  std::string authorEmail;
  std::string committer;
  std::string committerEmail;
  int64_t authorTime = 0;
  int64_t commitTime = 0;
  std::vector<std::string> parents;
  std::vector<GitCommitFileChange> files;
  int64_t totalAdditions = 0;
  int64_t totalDeletions = 0;
};

}  // namespace velto::git

namespace velto::json {

// Works only where R names the record type, which is why each specialization declares that alias.
// With R = git::GitFileStatus, VELTO_GIT_REQ(path) becomes field<&R::path>("path").required().
// Both macros are undefined at the end, so the short names do not leak into files that include
// this one.
#define VELTO_GIT_REQ(member) field<&R::member>(#member).required()
// The tables use this form for exactly the members that are std::optional and the required form
// for all others. Keep that pairing when a member changes type.
#define VELTO_GIT_OPT(member) field<&R::member>(#member).optional()

// The specializations sit in velto::json because they specialize that namespace's template. The
// description of an element type comes before that of the record holding it, as here before
// GitStatusResponse, so it is declared before anything can instantiate it.
template <>
struct RecordDesc<git::GitFileStatus> {
  using R = git::GitFileStatus;
  static constexpr std::string_view name = "GitFileStatus";
  static const FieldList<R>& fields() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and no table depends on the order of static initialization. The language makes this
    // first construction thread-safe.
    static const FieldList<R> f{VELTO_GIT_REQ(path), VELTO_GIT_REQ(status), VELTO_GIT_REQ(additions),
                                VELTO_GIT_REQ(deletions)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitStatusResponse> {
  using R = git::GitStatusResponse;
  // The view points at a string literal, so it never dangles.
  static constexpr std::string_view name = "GitStatusResponse";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(branchName),    VELTO_GIT_REQ(files),
                                VELTO_GIT_REQ(stagedFiles),   VELTO_GIT_REQ(unstagedFiles),
                                VELTO_GIT_REQ(totalAdditions), VELTO_GIT_REQ(totalDeletions)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitFileDiff> {
  using R = git::GitFileDiff;
  static constexpr std::string_view name = "GitFileDiff";
  static const FieldList<R>& fields() {
    // The four image members are optional because a text diff has nothing to put in them; the
    // flags stay required, so a reader can rely on both.
    static const FieldList<R> f{VELTO_GIT_REQ(path),         VELTO_GIT_REQ(diff),         VELTO_GIT_REQ(isBinary),
                                VELTO_GIT_REQ(isImage),      VELTO_GIT_OPT(oldImageData), VELTO_GIT_OPT(newImageData),
                                VELTO_GIT_OPT(oldImageMime), VELTO_GIT_OPT(newImageMime)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitFileDiffWithStatus> {
  using R = git::GitFileDiffWithStatus;
  static constexpr std::string_view name = "GitFileDiffWithStatus";
  static const FieldList<R>& fields() {
    // The same table as GitFileDiff with status added. It is written out in full because the
    // member pointers belong to a different struct.
    static const FieldList<R> f{VELTO_GIT_REQ(path),         VELTO_GIT_REQ(status),       VELTO_GIT_REQ(diff),
                                VELTO_GIT_REQ(isBinary),     VELTO_GIT_REQ(isImage),      VELTO_GIT_OPT(oldImageData),
                                VELTO_GIT_OPT(newImageData), VELTO_GIT_OPT(oldImageMime), VELTO_GIT_OPT(newImageMime)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitDiffEntry> {
  using R = git::GitDiffEntry;
  static constexpr std::string_view name = "GitDiffEntry";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(path), VELTO_GIT_REQ(status), VELTO_GIT_REQ(diff)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitLogEntry> {
  using R = git::GitLogEntry;
  static constexpr std::string_view name = "GitLogEntry";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(sha), VELTO_GIT_REQ(summary), VELTO_GIT_REQ(author),
                                VELTO_GIT_REQ(timestamp)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitLogResponse> {
  using R = git::GitLogResponse;
  static constexpr std::string_view name = "GitLogResponse";
  static const FieldList<R>& fields() {
    // Of the two optional members only payloadBudget is marked omit_if_none; upstream is not, so
    // the two are described differently when empty.
    static const FieldList<R> f{VELTO_GIT_REQ(total),         VELTO_GIT_REQ(entries),       VELTO_GIT_REQ(ahead),
                                VELTO_GIT_REQ(behind),        VELTO_GIT_REQ(aheadEntries),  VELTO_GIT_REQ(behindEntries),
                                VELTO_GIT_OPT(upstream),      VELTO_GIT_OPT(payloadBudget).omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<git::GitBranchListItem> {
  using R = git::GitBranchListItem;
  static constexpr std::string_view name = "GitBranchListItem";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(name),       VELTO_GIT_REQ(isCurrent), VELTO_GIT_REQ(isRemote),
                                VELTO_GIT_OPT(remote),     VELTO_GIT_REQ(lastCommit), VELTO_GIT_OPT(headSha),
                                VELTO_GIT_REQ(ahead),      VELTO_GIT_REQ(behind),    VELTO_GIT_OPT(upstream)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitBranchSummary> {
  using R = git::GitBranchSummary;
  static constexpr std::string_view name = "GitBranchSummary";
  static const FieldList<R>& fields() {
    // The key here is "last_commit", unlike "lastCommit" in the table for GitBranchListItem.
    static const FieldList<R> f{VELTO_GIT_REQ(name), VELTO_GIT_REQ(last_commit)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitBranchListDiagnostics> {
  using R = git::GitBranchListDiagnostics;
  static constexpr std::string_view name = "GitBranchListDiagnostics";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(kind), VELTO_GIT_REQ(reason), VELTO_GIT_REQ(workspaceId),
                                VELTO_GIT_REQ(pathKind)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitBranchListResponse> {
  using R = git::GitBranchListResponse;
  static constexpr std::string_view name = "GitBranchListResponse";
  static const FieldList<R>& fields() {
    // Only diagnostics carries omit_if_none. currentBranch is optional without it, so take care
    // not to copy the marker from one to the other.
    static const FieldList<R> f{VELTO_GIT_REQ(branches),      VELTO_GIT_REQ(localBranches),
                                VELTO_GIT_REQ(remoteBranches), VELTO_GIT_OPT(currentBranch),
                                VELTO_GIT_REQ(repositoryState), VELTO_GIT_OPT(diagnostics).omit_if_none()};
    return f;
  }
};

template <>
struct RecordDesc<git::GitHistoryCommit> {
  using R = git::GitHistoryCommit;
  static constexpr std::string_view name = "GitHistoryCommit";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(sha),         VELTO_GIT_REQ(shortSha),  VELTO_GIT_REQ(summary),
                                VELTO_GIT_REQ(message),     VELTO_GIT_REQ(author),    VELTO_GIT_REQ(authorEmail),
                                VELTO_GIT_REQ(timestamp),   VELTO_GIT_REQ(parents),   VELTO_GIT_REQ(refs)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitCommitHistoryPage> {
  using R = git::GitCommitHistoryPage;
  static constexpr std::string_view name = "GitCommitHistoryPage";
  static const FieldList<R>& fields() {
    static const FieldList<R> f{VELTO_GIT_REQ(snapshotId), VELTO_GIT_REQ(total),   VELTO_GIT_REQ(offset),
                                VELTO_GIT_REQ(limit),      VELTO_GIT_REQ(hasMore), VELTO_GIT_REQ(commits)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitCommitFileChange> {
  using R = git::GitCommitFileChange;
  static constexpr std::string_view name = "GitCommitFileChange";
  static const FieldList<R>& fields() {
    // oldPath is the only optional entry; the counts and flags are required even when they hold
    // their defaults.
    static const FieldList<R> f{VELTO_GIT_REQ(path),      VELTO_GIT_OPT(oldPath),   VELTO_GIT_REQ(status),
                                VELTO_GIT_REQ(additions), VELTO_GIT_REQ(deletions), VELTO_GIT_REQ(isBinary),
                                VELTO_GIT_REQ(isImage),   VELTO_GIT_REQ(diff),      VELTO_GIT_REQ(lineCount),
                                VELTO_GIT_REQ(truncated)};
    return f;
  }
};

template <>
struct RecordDesc<git::GitCommitDetails> {
  using R = git::GitCommitDetails;
  static constexpr std::string_view name = "GitCommitDetails";
  static const FieldList<R>& fields() {
    // files nests GitCommitFileChange through that type's own table, so a change to a file's keys
    // is made there and not here.
    static const FieldList<R> f{VELTO_GIT_REQ(sha),           VELTO_GIT_REQ(summary),       VELTO_GIT_REQ(message),
                                VELTO_GIT_REQ(author),        VELTO_GIT_REQ(authorEmail),   VELTO_GIT_REQ(committer),
                                VELTO_GIT_REQ(committerEmail), VELTO_GIT_REQ(authorTime),   VELTO_GIT_REQ(commitTime),
                                VELTO_GIT_REQ(parents),       VELTO_GIT_REQ(files),         VELTO_GIT_REQ(totalAdditions),
                                VELTO_GIT_REQ(totalDeletions)};
    return f;
  }
};

#undef VELTO_GIT_REQ
#undef VELTO_GIT_OPT

}  // namespace velto::json
