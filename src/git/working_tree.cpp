#include "git/working_tree.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/repository.hpp"

#include <cstring>
#include <string>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

const char* status_index_letter(unsigned s) {
  if (s & GIT_STATUS_INDEX_NEW) return "A";
  if (s & GIT_STATUS_INDEX_MODIFIED) return "M";
  if (s & GIT_STATUS_INDEX_DELETED) return "D";
  if (s & GIT_STATUS_INDEX_RENAMED) return "R";
  if (s & GIT_STATUS_INDEX_TYPECHANGE) return "T";
  return nullptr;
}

const char* status_worktree_letter(unsigned s) {
  if (s & GIT_STATUS_WT_NEW) return "A";
  if (s & GIT_STATUS_WT_MODIFIED) return "M";
  if (s & GIT_STATUS_WT_DELETED) return "D";
  if (s & GIT_STATUS_WT_RENAMED) return "R";
  if (s & GIT_STATUS_WT_TYPECHANGE) return "T";
  return nullptr;
}

std::string status_branch_name(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return "unknown";
  ReferencePtr head(raw);
  auto name = git2_text_or_none(git_reference_shorthand(head.get()));
  return name ? *name : std::string("unknown");
}

using DiffClock = std::chrono::steady_clock;

// Called by libgit2 for each file while it lists the changes: past the
// deadline, a non-zero answer ends the listing.
int diff_deadline_progress(const git_diff*, const char*, const char*, void* payload) {
  const auto* deadline = static_cast<const DiffClock::time_point*>(payload);
  return DiffClock::now() >= *deadline ? GIT_EUSER : 0;
}

}  // namespace

std::string diff_timeout_text(std::chrono::milliseconds time_limit) {
  const auto ms = time_limit.count();
  if (ms % 1000 != 0) return "Git diff timed out after " + std::to_string(ms) + " ms.";
  return "Git diff timed out after " + std::to_string(ms / 1000) + " seconds.";
}

Result<GitStatusResponse> read_git_status(const fs::path& repo_path) {
  auto repo = open_git_repository(repo_path);
  if (!repo) return std::move(repo).take_error();

  GitStatusResponse out;
  out.branchName = status_branch_name(repo->get());

  git_status_options opts;
  git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION);
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
               GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_RENAMES_INDEX_TO_WORKDIR;
  git_status_list* raw_list = nullptr;
  if (int rc = git_status_list_new(&raw_list, repo->get(), &opts); rc != 0) return err(libgit2_error_text(rc));
  StatusListPtr list(raw_list);

  const size_t count = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    if (!e) continue;
    const char* raw_path = nullptr;
    if (e->head_to_index) raw_path = e->head_to_index->old_file.path;
    else if (e->index_to_workdir) raw_path = e->index_to_workdir->old_file.path;
    if (!raw_path || !*raw_path || !is_valid_utf8(raw_path)) continue;
    const char* index_letter = status_index_letter(e->status);
    const char* worktree_letter = status_worktree_letter(e->status);
    if (!index_letter && !worktree_letter) continue;
    std::string path = git2_record_path(raw_path);
    if (index_letter) out.stagedFiles.push_back(GitFileStatus{path, index_letter, 0, 0});
    if (worktree_letter) out.unstagedFiles.push_back(GitFileStatus{path, worktree_letter, 0, 0});
    out.files.push_back(GitFileStatus{std::move(path), worktree_letter ? worktree_letter : index_letter, 0, 0});
  }
  return out;
}

Result<std::vector<GitFileDiff>> compute_working_tree_diffs(const fs::path& repo_path,
                                                            std::chrono::milliseconds time_limit) {
  DiffClock::time_point deadline = DiffClock::now() + time_limit;
  auto repo = open_git_repository(repo_path);
  if (!repo) return std::move(repo).take_error();

  // No commits yet (or a broken HEAD): everything counts as added.
  TreePtr head_tree;
  {
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo->get()) == 0) {
      ReferencePtr head(raw_head);
      git_object* raw_tree = nullptr;
      if (git_reference_peel(&raw_tree, head.get(), GIT_OBJECT_TREE) == 0) {
        head_tree.reset(reinterpret_cast<git_tree*>(raw_tree));
      }
    }
  }

  git_diff_options opts;
  git_diff_options_init(&opts, GIT_DIFF_OPTIONS_VERSION);
  opts.flags = GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS | GIT_DIFF_SHOW_UNTRACKED_CONTENT;
  // Larger files count as binary: libgit2 neither loads nor diffs them.
  opts.max_size = static_cast<git_off_t>(kDiffContentCap);
  opts.progress_cb = diff_deadline_progress;
  opts.payload = &deadline;
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_workdir_with_index(&raw_diff, repo->get(), head_tree.get(), &opts); rc != 0) {
    if (rc == GIT_EUSER && DiffClock::now() >= deadline) return err(diff_timeout_text(time_limit));
    return err(libgit2_error_text(rc));
  }
  DiffPtr diff(raw_diff);

  std::vector<GitFileDiff> out;
  const size_t count = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!delta) continue;
    const char* raw_path = delta->new_file.path ? delta->new_file.path : delta->old_file.path;
    if (!raw_path) continue;
    if (DiffClock::now() >= deadline) return err(diff_timeout_text(time_limit));
    git_patch* raw_patch = nullptr;
    if (int rc = git_patch_from_diff(&raw_patch, diff.get(), i); rc != 0) return err(libgit2_error_text(rc));
    PatchPtr patch(raw_patch);
    GitFileDiff file;
    file.path = git2_record_path(raw_path);
    // A binary file has no patch worth showing: libgit2's patch only says
    // that the files differ.
    if (!patch || patch_is_binary(patch.get())) {
      file.isBinary = true;
    } else {
      auto text = patch_to_text(patch.get());
      std::string body = text ? std::move(*text) : std::string();
      if (trim_white_space(body).empty()) continue;
      file.diff = std::move(body);
    }
    out.push_back(std::move(file));
  }
  return out;
}

}  // namespace velto::git
