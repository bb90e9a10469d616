#include "git/history.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/git_args.hpp"
#include "git/log_branches.hpp"
#include "git/repository.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHistoryMillisThreshold = 1'000'000'000'000;

struct HistoryCommitTexts {
  std::string summary, message, author, email;
};

HistoryCommitTexts history_commit_texts(const git_commit* commit) {
  HistoryCommitTexts t;
  t.summary = git2_text_or_empty(git_commit_summary(const_cast<git_commit*>(commit)));
  t.message = git2_text_or_empty(git_commit_message(commit));
  if (const git_signature* a = git_commit_author(commit)) {
    t.author = git2_text_or_empty(a->name);
    t.email = git2_text_or_empty(a->email);
  }
  return t;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

int64_t history_date_seconds(int64_t v) {
  // |v| < 10^12 without overflowing on INT64_MIN.
  if (v > -kHistoryMillisThreshold && v < kHistoryMillisThreshold) return v;
  return v / 1000;
}

std::string new_snapshot_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return std::string(text);
}

GitHistoryCommit build_history_commit(const void* libgit2_commit) {
  const auto* commit = static_cast<const git_commit*>(libgit2_commit);
  GitHistoryCommit c;
  c.sha = oid_hex(git_commit_id(commit));
  c.shortSha = c.sha.substr(0, 7);
  auto t = history_commit_texts(commit);
  c.summary = std::move(t.summary);
  c.message = std::move(t.message);
  c.author = std::move(t.author);
  c.authorEmail = std::move(t.email);
  c.timestamp = static_cast<int64_t>(git_commit_time(commit));
  const unsigned parents = git_commit_parentcount(commit);
  for (unsigned i = 0; i < parents; ++i) {
    if (const git_oid* p = git_commit_parent_id(commit, i)) c.parents.push_back(oid_hex(p));
  }
  return c;
}

Result<GitCommitHistoryPage> read_commit_history(const fs::path& repo_path, const GitHistoryQuery& q) {
  auto repo_handle = open_git_repository(repo_path);
  if (!repo_handle) return std::move(repo_handle).take_error();
  git_repository* repo = repo_handle->get();

  std::optional<std::string> query, author;
  if (auto t = non_empty_trimmed(q.query)) query = unicode_lower(*t);
  if (auto t = non_empty_trimmed(q.author)) author = unicode_lower(*t);
  std::optional<int64_t> date_from, date_to;
  if (q.date_from) date_from = history_date_seconds(*q.date_from);
  if (q.date_to) date_to = history_date_seconds(*q.date_to);
  const uint64_t offset = std::min(q.offset, kHistoryMaxOffset);
  const uint64_t limit = q.limit == 0 ? 1 : std::min(q.limit, kHistoryMaxLimit);

  git_revwalk* raw_walk = nullptr;
  if (int rc = git_revwalk_new(&raw_walk, repo); rc != 0) return err(libgit2_error_text(rc));
  RevwalkPtr walk(raw_walk);
  if (int rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); rc != 0) {
    return err(libgit2_error_text(rc));
  }

  if (auto branch = non_empty_trimmed(q.branch)) {
    // Reference names only: libgit2 reads them, no command line is involved.
    const std::string local = "refs/heads/" + strip_refs_heads_prefix(*branch);
    if (git_revwalk_push_ref(walk.get(), local.c_str()) != 0 &&
        git_revwalk_push_ref(walk.get(), branch->c_str()) != 0) {
      return err(std::string(kBranchOrRefNotFound) + *branch);
    }
  } else {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) != 0) return err(std::string(kHeadNotCommit));
    ReferencePtr head(raw_head);
    const git_oid* target = git_reference_target(head.get());
    if (!target) return err(std::string(kHeadNotCommit));
    if (int rc = git_revwalk_push(walk.get(), target); rc != 0) return err(libgit2_error_text(rc));
  }

  // Without a text filter a commit outside the page is only counted; its
  // texts are never read.
  const bool needs_commit = query || author || date_from || date_to;
  GitCommitHistoryPage page;
  uint64_t total = 0;
  git_oid oid;
  for (;;) {
    int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return err(libgit2_error_text(rc));
    const bool in_page = total >= offset && total - offset < limit;
    if (!needs_commit && !in_page) {
      ++total;
      continue;
    }
    git_commit* raw_commit = nullptr;
    if (int lrc = git_commit_lookup(&raw_commit, repo, &oid); lrc != 0) return err(libgit2_error_text(lrc));
    CommitPtr commit(raw_commit);
    const int64_t t = static_cast<int64_t>(git_commit_time(commit.get()));
    if (date_from && t < *date_from) continue;
    if (date_to && t > *date_to) continue;
    if (query || author) {
      auto texts = history_commit_texts(commit.get());
      if (query) {
        std::string hay = unicode_lower(texts.summary) + "\n" + unicode_lower(texts.message) + "\n" +
                          unicode_lower(texts.author) + "\n" + unicode_lower(texts.email);
        if (hay.find(*query) == std::string::npos && oid_hex(&oid).find(*query) == std::string::npos) continue;
      }
      if (author) {
        std::string who = unicode_lower(texts.author) + " " + unicode_lower(texts.email);
        if (who.find(*author) == std::string::npos) continue;
      }
    }
    if (total >= offset && total - offset < limit) page.commits.push_back(build_history_commit(commit.get()));
    ++total;
  }

  page.total = total;
  page.offset = offset;
  page.limit = limit;
  page.hasMore = offset + page.commits.size() < total;
  auto snapshot = non_empty_trimmed(q.snapshot_id);
  page.snapshotId = snapshot ? *snapshot : new_snapshot_id();
  return page;
}

}  // namespace velto::git
