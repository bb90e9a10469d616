#include "git/commit_details.hpp"

#include "common/text.hpp"
#include "git/commit_walk.hpp"
#include "git/git2_handles.hpp"
#include "git/git_fallbacks.hpp"
#include "git/git_args.hpp"
#include "git/read_limits.hpp"
#include "git/repository.hpp"

#include <git2/sys/repository.h>

#include <algorithm>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

const char* commit_delta_letter(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "A";
    case GIT_DELTA_DELETED: return "D";
    case GIT_DELTA_RENAMED: return "R";
    case GIT_DELTA_TYPECHANGE: return "T";
    default: return "M";
  }
}

// The commit a revision names, its tree and its first parent's tree.
struct CommitTrees {
  CommitPtr commit;
  TreePtr tree;
  TreePtr parent_tree;  // none for a root commit
  // A commit a shallow clone was cut at: a root as git shows it.
  bool cut = false;
};

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "<anything>-<count>-g<hex>", the form `git describe` prints.
bool is_describe_form(std::string_view spec) {
  const size_t g = spec.rfind("-g");
  if (g == std::string_view::npos || g + 2 >= spec.size() || !is_hex_text(spec.substr(g + 2))) return false;
  const size_t dash = spec.rfind('-', g == 0 ? 0 : g - 1);
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == g) return false;
  const std::string_view count = spec.substr(dash + 1, g - dash - 1);
  return std::all_of(count.begin(), count.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The object a revision names. A full or abbreviated id and a reference name
// are looked up directly, in the order libgit2's revision parser tries them;
// only an expression (HEAD~2, v1^{tree}, a describe name) goes to that parser.
// A plain name that names nothing never reaches it: its search for a describe
// name runs a regular expression whose failed match libgit2 1.5 leaks.
Result<ObjectPtr> lookup_revision(git_repository* repo, const std::string& spec) {
  git_object* raw = nullptr;
  const bool hex = spec.size() >= GIT_OID_MINPREFIXLEN && spec.size() <= GIT_OID_HEXSZ && is_hex_text(spec);
  git_oid id;
  if (hex && spec.size() == GIT_OID_HEXSZ && git_oid_fromstr(&id, spec.c_str()) == 0 &&
      git_object_lookup(&raw, repo, &id, GIT_OBJECT_ANY) == 0) {
    return ObjectPtr(raw);
  }
  git_reference* raw_ref = nullptr;
  if (git_reference_dwim(&raw_ref, repo, spec.c_str()) == 0) {
    ReferencePtr ref(raw_ref);
    if (int rc = git_reference_peel(&raw, ref.get(), GIT_OBJECT_ANY); rc != 0) return err(libgit2_error_text(rc));
    return ObjectPtr(raw);
  }
  if (hex && spec.size() < GIT_OID_HEXSZ && git_oid_fromstrn(&id, spec.c_str(), spec.size()) == 0) {
    const int rc = git_object_lookup_prefix(&raw, repo, &id, spec.size(), GIT_OBJECT_ANY);
    if (rc == 0) return ObjectPtr(raw);
    if (rc == GIT_EAMBIGUOUS) return err(libgit2_error_text(rc));
  }
  constexpr std::string_view kExpressionChars = "~^:@{}";
  const bool expression = spec.find_first_of(kExpressionChars) != std::string::npos;
  if (!expression && (spec.find("-g") == std::string::npos || !is_describe_form(spec))) {
    git_error_set_str(GIT_ERROR_REFERENCE, ("revspec '" + spec + "' not found").c_str());
    return err(libgit2_error_text(GIT_ENOTFOUND));
  }
  if (int rc = git_revparse_single(&raw, repo, spec.c_str()); rc != 0) return err(libgit2_error_text(rc));
  return ObjectPtr(raw);
}

// A commit read needs the index only for the attributes it may hold (the
// diff driver of each file). An index libgit2 cannot read (a sparse index, a
// split index: extensions it refuses) is replaced for this read by an empty
// one, so the attributes come from the working tree's files alone, as git
// reads them for the paths a sparse checkout leaves out.
Status index_for_attributes(git_repository* repo) {
  auto refused = index_refused_for_extension(repo);
  if (!refused) return std::move(refused).take_error();
  if (!*refused) return {};
  git_index* raw = nullptr;
  if (git_index_new(&raw) != 0) return err(libgit2_error_text(-1));
  IndexPtr empty(raw);
  git_repository_set_index(repo, empty.get());
  return {};
}

Result<CommitTrees> resolve_commit_trees(git_repository* repo, const std::string& spec) {
  CommitTrees out;
  if (spec.find('\0') != std::string::npos) return err("invalid revision: contains a NUL byte");
  auto found = lookup_revision(repo, spec);
  if (!found) return std::move(found).take_error();
  ObjectPtr obj = std::move(*found);
  if (auto index = index_for_attributes(repo); !index) return std::move(index).take_error();
  git_object* raw_commit = nullptr;
  if (int rc = git_object_peel(&raw_commit, obj.get(), GIT_OBJECT_COMMIT); rc != 0) return err(libgit2_error_text(rc));
  out.commit.reset(reinterpret_cast<git_commit*>(raw_commit));
  git_tree* raw_tree = nullptr;
  if (int rc = git_commit_tree(&raw_tree, out.commit.get()); rc != 0) return err(libgit2_error_text(rc));
  out.tree.reset(raw_tree);
  out.cut = shallow_commits(repo).contains(*git_commit_id(out.commit.get()));
  if (!out.cut && git_commit_parentcount(out.commit.get()) > 0) {
    git_commit* raw_parent = nullptr;
    if (int rc = git_commit_parent(&raw_parent, out.commit.get(), 0); rc != 0) return err(libgit2_error_text(rc));
    CommitPtr parent(raw_parent);
    git_tree* raw_ptree = nullptr;
    if (int rc = git_commit_tree(&raw_ptree, parent.get()); rc != 0) return err(libgit2_error_text(rc));
    out.parent_tree.reset(raw_ptree);
  }
  return out;
}

struct CommitDeltaFile {
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::string path;
  const char* status = "M";
  PatchPtr patch;   // none: libgit2 gives no patch (binary)
  std::string text; // the patch text, "" when it cannot be produced
};

// Walks the deltas of `diff`, building each one's patch; the first failing
// patch ends the walk with libgit2's error text.
template <class F>
Status for_each_commit_delta(git_diff* diff, F&& each) {
  const size_t count = git_diff_num_deltas(diff);
  for (size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (!delta) continue;
    CommitDeltaFile f;
    if (delta->old_file.path) f.old_path = git2_record_path(delta->old_file.path);
    if (delta->new_file.path) f.new_path = git2_record_path(delta->new_file.path);
    if (f.new_path) f.path = *f.new_path;
    else if (f.old_path) f.path = *f.old_path;
    if (f.path.empty()) continue;
    f.status = commit_delta_letter(delta->status);
    git_patch* raw_patch = nullptr;
    if (int rc = git_patch_from_diff(&raw_patch, diff, i); rc != 0) return err(libgit2_error_text(rc));
    f.patch.reset(raw_patch);
    // A binary file counts as having no patch (libgit2's only says that the files differ).
    if (f.patch && patch_is_binary(f.patch.get())) f.patch.reset();
    if (f.patch) {
      auto text = patch_to_text(f.patch.get());
      if (text) f.text = patch_as_git_prints(std::move(*text));
    }
    each(f);
  }
  return {};
}

Result<DiffPtr> commit_tree_diff(git_repository* repo, const CommitTrees& trees, git_diff_options opts) {
  // Larger blobs count as binary: libgit2 neither loads nor diffs them.
  opts.max_size = static_cast<git_off_t>(kDiffContentCap);
  git_diff* raw_diff = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw_diff, repo, trees.parent_tree.get(), trees.tree.get(), &opts); rc != 0) {
    return err(libgit2_error_text(rc));
  }
  return DiffPtr(raw_diff);
}

// `read` (a diff of the commit's trees); when it fails for want of an object
// in a partial clone, once more after git fetched the contents the diff needs,
// as git's own `git show` fetches them.
template <class F>
auto with_fetched_contents(git_repository* repo, const CommitTrees& trees, F read) -> decltype(read()) {
  auto first = read();
  if (first || first.error().find("code=NotFound") == std::string::npos || !is_partial_clone(repo)) return first;
  const git_oid* old_tree = trees.parent_tree ? git_tree_id(trees.parent_tree.get()) : nullptr;
  if (auto fetched = fetch_diff_contents(repo, old_tree, *git_tree_id(trees.tree.get())); !fetched) {
    return err(first.error() + "; git could not fetch what this partial clone lacks: " + fetched.error());
  }
  return read();
}

}  // namespace

TruncatedDiff truncate_diff_lines(std::string_view text, uint64_t budget) {
  TruncatedDiff out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      pos = nl + 1;
    }
    if (out.line_count < budget) {
      if (out.line_count > 0) out.text += '\n';
      out.text.append(line);
    }
    ++out.line_count;
  }
  out.truncated = out.line_count > budget;
  return out;
}

std::optional<std::string> changed_old_path(const std::optional<std::string>& old_path,
                                            const std::optional<std::string>& new_path) {
  if (old_path && (!new_path || *new_path != *old_path)) return old_path;
  return std::nullopt;
}

Result<GitCommitDetails> read_commit_details(const fs::path& repo_path, std::string_view commit_text,
                                             uint64_t max_diff_lines) {
  auto repo_handle = open_git_repository(repo_path);
  if (!repo_handle) return std::move(repo_handle).take_error();
  git_repository* repo = repo_handle->get();
  const std::string spec(trim_white_space(commit_text));
  if (spec.empty()) return err(std::string(kCommitHashRequired));
  auto trees = resolve_commit_trees(repo, spec);
  if (!trees) return std::move(trees).take_error();

  git_diff_options opts;
  init_diff_options(opts);
  const uint64_t budget = std::max<uint64_t>(max_diff_lines, 1);
  auto read = with_fetched_contents(repo, *trees, [&]() -> Result<GitCommitDetails> {
    auto diff = commit_tree_diff(repo, *trees, opts);
    if (!diff) return std::move(diff).take_error();

    GitCommitDetails out;
    auto walked = for_each_commit_delta(diff->get(), [&](CommitDeltaFile& f) {
      GitCommitFileChange change;
      change.path = f.path;
      change.oldPath = changed_old_path(f.old_path, f.new_path);
      change.status = f.status;
      if (f.patch) {
        auto cut = truncate_diff_lines(f.text, budget);
        change.diff = std::move(cut.text);
        change.lineCount = cut.line_count;
        change.truncated = cut.truncated;
        size_t context = 0, additions = 0, deletions = 0;
        if (git_patch_line_stats(&context, &additions, &deletions, f.patch.get()) == 0) {
          change.additions = static_cast<int64_t>(additions);
          change.deletions = static_cast<int64_t>(deletions);
        }
      } else {
        change.isBinary = true;
      }
      out.totalAdditions += change.additions;
      out.totalDeletions += change.deletions;
      out.files.push_back(std::move(change));
    });
    if (!walked) return std::move(walked).take_error();
    return out;
  });
  if (!read) return std::move(read).take_error();
  GitCommitDetails& out = *read;

  git_commit* commit = trees->commit.get();
  out.sha = oid_hex(git_commit_id(commit));
  out.summary = git2_text_or_empty(git_commit_summary(commit));
  out.message = git2_text_or_empty(git_commit_message(commit));
  if (const git_signature* a = git_commit_author(commit)) {
    out.author = git2_text_or_empty(a->name);
    out.authorEmail = git2_text_or_empty(a->email);
    out.authorTime = static_cast<int64_t>(a->when.time);
  }
  if (const git_signature* c = git_commit_committer(commit)) {
    out.committer = git2_text_or_empty(c->name);
    out.committerEmail = git2_text_or_empty(c->email);
    out.commitTime = static_cast<int64_t>(c->when.time);
  }
  const unsigned parents = trees->cut ? 0 : git_commit_parentcount(commit);
  for (unsigned i = 0; i < parents; ++i) {
    if (const git_oid* p = git_commit_parent_id(commit, i)) out.parents.push_back(oid_hex(p));
  }
  return std::move(out);
}

Result<std::vector<GitFileDiffWithStatus>> read_commit_diff(const fs::path& repo_path, std::string_view sha,
                                                            const std::optional<std::string>& path,
                                                            std::optional<uint64_t> context_lines) {
  auto repo_handle = open_git_repository(repo_path);
  if (!repo_handle) return std::move(repo_handle).take_error();
  git_repository* repo = repo_handle->get();
  const std::string spec(trim_white_space(sha));
  if (spec.empty()) return err(std::string(kShaRequired));
  auto trees = resolve_commit_trees(repo, spec);
  if (!trees) return std::move(trees).take_error();

  git_diff_options opts;
  init_diff_options(opts);
  if (context_lines) opts.context_lines = static_cast<uint32_t>(*context_lines & 0xffffffffu);
  // A path is taken as it is written (a name may begin or end with a space);
  // a blank one is no filter.
  std::optional<std::string> only_path;
  if (path && !trim_white_space(*path).empty()) only_path = *path;
  char* pathspec_items[1] = {nullptr};
  if (only_path) {
    pathspec_items[0] = only_path->data();
    opts.pathspec.strings = pathspec_items;
    opts.pathspec.count = 1;
    // The path names one file or folder; wildcards in it are plain characters.
    opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  }
  return with_fetched_contents(repo, *trees, [&]() -> Result<std::vector<GitFileDiffWithStatus>> {
    auto diff = commit_tree_diff(repo, *trees, opts);
    if (!diff) return std::move(diff).take_error();

    std::vector<GitFileDiffWithStatus> out;
    auto walked = for_each_commit_delta(diff->get(), [&](CommitDeltaFile& f) {
      GitFileDiffWithStatus file;
      file.path = f.path;
      file.status = f.status;
      if (f.patch) file.diff = std::move(f.text);
      else file.isBinary = true;
      out.push_back(std::move(file));
    });
    if (!walked) return std::move(walked).take_error();
    return out;
  });
}

}  // namespace velto::git
