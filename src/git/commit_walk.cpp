/*
 * Lists the commits reached from pushed starting points, minus whatever the hidden ones reach, and
 * counts how far two commits have diverged. CommitWalk reads the shallow file once when built, and
 * whether that set is empty picks its path for its whole lifetime. Without cuts, calls go to a
 * libgit2 revwalk made on first use. With cuts, push and hide only record ids; the first next()
 * loads the history, orders it in memory and then hands it out by index. In a cut history, pushes
 * and hides must therefore come before the first next().
 */
#include "git/commit_walk.hpp"

#include "git/git2_handles.hpp"
#include "platform/regular_file.hpp"

#include <queue>
#include <string_view>

namespace velto::git {

namespace {

// A `shallow` file lists one commit id a line; far more than any clone cuts at.
constexpr size_t kShallowFileLimit = size_t(64) << 20;

// A commit of a cut history: its time, the parents git lists, and how many
// of its listed children are still to come.
struct CutNode {
  int64_t time = 0;
  std::vector<git_oid> parents;
  size_t waiting_children = 0;
  // Set on a hidden commit and on everything it reaches; such a node is neither listed nor given a
  // count of waiting children.
  bool hidden = false;
  bool listed = false;
};

}  // namespace

OidSet shallow_commits(git_repository* repo) {
  OidSet out;
  const char* common = git_repository_commondir(repo);
  if (!common) return out;
  const auto read = platform::read_regular_file(std::string(common) + "shallow", kShallowFileLimit,
                                                platform::LinkPolicy::Follow);
  if (!read.ok()) return out;
  std::string_view text = read.bytes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Only a line of exactly 40 characters can be an id, so a blank line, or an id followed by a
    // carriage return, is skipped and does not fail the read.
    if (line.size() != GIT_OID_HEXSZ) continue;
    git_oid oid;
    if (git_oid_fromstrn(&oid, line.data(), line.size()) == 0) out.insert(oid);
  }
  return out;
}

int count_ahead_behind(git_repository* repo, const git_oid* local, const git_oid* upstream, size_t* ahead,
                       size_t* behind) {
  const bool cut = !shallow_commits(repo).empty();
  if (!cut) return git_graph_ahead_behind(ahead, behind, repo, local, upstream);
  // Walks from one side with the other hidden. With local A-B-C and upstream A-D, hiding D also
  // hides A, which leaves C and B: ahead is 2. The reverse walk leaves only D: behind is 1.
  auto count = [&](const git_oid* from, const git_oid* hidden, size_t* out) {
    CommitWalk walk(repo);
    if (int rc = walk.push(from); rc != 0) return rc;
    if (int rc = walk.hide(hidden); rc != 0) return rc;
    *out = 0;
    git_oid oid;
    int rc;
    while ((rc = walk.next(&oid)) == 0) ++*out;
    return rc == GIT_ITEROVER ? 0 : rc;
  };
  if (int rc = count(local, upstream, ahead); rc != 0) return rc;
  return count(upstream, local, behind);
}

CommitWalk::CommitWalk(git_repository* repo) : repo_(repo), cut_(shallow_commits(repo)) {}

CommitWalk::~CommitWalk() {
  if (walk_) git_revwalk_free(walk_);
}

unsigned CommitWalk::parent_count(const git_commit* commit) const {
  return is_cut(*git_commit_id(commit)) ? 0 : git_commit_parentcount(commit);
}

int CommitWalk::plain_walk() {
  if (walk_) return 0;
  if (int rc = git_revwalk_new(&walk_, repo_); rc != 0) return rc;
  return git_revwalk_sorting(walk_, GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
}

// The lookup makes a missing id, or one that is not a commit, fail at push or hide and not later
// in next(). Only the id is kept; the commit is loaded again when the history is ordered.
int CommitWalk::remember(const git_oid* oid, std::vector<git_oid>& list) {
  git_commit* raw = nullptr;
  if (int rc = git_commit_lookup(&raw, repo_, oid); rc != 0) return rc;
  git_commit_free(raw);
  list.push_back(*oid);
  return 0;
}

int CommitWalk::push(const git_oid* oid) {
  if (!cut_.empty()) return remember(oid, pushed_);
  if (int rc = plain_walk(); rc != 0) return rc;
  return git_revwalk_push(walk_, oid);
}

int CommitWalk::hide(const git_oid* oid) {
  if (!cut_.empty()) return remember(oid, hidden_);
  if (int rc = plain_walk(); rc != 0) return rc;
  return git_revwalk_hide(walk_, oid);
}

int CommitWalk::push_ref(const char* refname) {
  if (cut_.empty()) {
    if (int rc = plain_walk(); rc != 0) return rc;
    return git_revwalk_push_ref(walk_, refname);
  }
  git_oid named{};
  if (int rc = git_reference_name_to_id(&named, repo_, refname); rc != 0) return rc;
  git_object* raw_named = nullptr;
  if (int rc = git_object_lookup(&raw_named, repo_, &named, GIT_OBJECT_ANY); rc != 0) return rc;
  ObjectPtr named_object(raw_named);
  git_object* raw_commit = nullptr;
  // A ref may name an annotated tag object, so it is peeled down to the commit that push()
  // requires.
  if (int rc = git_object_peel(&raw_commit, named_object.get(), GIT_OBJECT_COMMIT); rc != 0) return rc;
  ObjectPtr commit(raw_commit);
  return push(git_object_id(commit.get()));
}

int CommitWalk::next(git_oid* out) {
  if (cut_.empty()) return walk_ ? git_revwalk_next(out, walk_) : GIT_ITEROVER;
  // A failed walk leaves ordered_ false and order_ still empty, because every lookup comes before
  // the first id is listed. A later call can then start over without repeating commits.
  if (!ordered_) {
    if (int rc = walk_cut_history(); rc != 0) return rc;
    ordered_ = true;
  }
  if (at_ >= order_.size()) return GIT_ITEROVER;
  git_oid_cpy(out, &order_[at_++]);
  return 0;
}

// Every commit reachable from the pushed ones and not from the hidden ones,
// none past a cut; then listed newest first among those whose children are
// all listed.
int CommitWalk::walk_cut_history() {
  std::unordered_map<git_oid, CutNode, OidHash, OidEqual> nodes;
  // Loads a commit the first time it is met and returns the same node afterwards. The pointer
  // stays valid while nodes are added, since unordered_map does not move its elements when it
  // rehashes.
  auto node = [&](const git_oid& id, CutNode*& found) -> int {
    if (auto it = nodes.find(id); it != nodes.end()) {
      found = &it->second;
      return 0;
    }
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo_, &id); rc != 0) return rc;
    CommitPtr commit(raw);
    CutNode n;
    n.time = static_cast<int64_t>(git_commit_time(commit.get()));
    // A cut commit gets no parents here, which keeps both loops below from looking up commits the
    // clone does not have.
    const unsigned count = parent_count(commit.get());
    for (unsigned i = 0; i < count; ++i) {
      if (const git_oid* p = git_commit_parent_id(commit.get(), i)) n.parents.push_back(*p);
    }
    found = &nodes.emplace(id, std::move(n)).first->second;
    return 0;
  };

  // What the hidden commits reach is hidden.
  std::vector<git_oid> todo(hidden_.begin(), hidden_.end());
  // This must finish before the pushed commits are followed, since that loop stops wherever it
  // finds the hidden flag set.
  while (!todo.empty()) {
    const git_oid id = todo.back();
    todo.pop_back();
    CutNode* n = nullptr;
    if (int rc = node(id, n); rc != 0) return rc;
    if (n->hidden) continue;
    n->hidden = true;
    todo.insert(todo.end(), n->parents.begin(), n->parents.end());
  }

  // What the pushed commits reach past no hidden one, each once.
  std::vector<git_oid> shown;
  OidSet seen;
  todo.assign(pushed_.begin(), pushed_.end());
  while (!todo.empty()) {
    const git_oid id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    CutNode* n = nullptr;
    if (int rc = node(id, n); rc != 0) return rc;
    if (n->hidden) continue;
    shown.push_back(id);
    for (const git_oid& p : n->parents) todo.push_back(p);
  }
  for (const git_oid& id : shown) {
    // Only children that will be listed are counted; a parent waiting for any other child would
    // never become ready. A parent named twice by one commit is counted twice here and released
    // twice below.
    for (const git_oid& p : nodes[id].parents) {
      if (auto it = nodes.find(p); it != nodes.end() && !it->second.hidden) ++it->second.waiting_children;
    }
  }

  // Newest first; of equal times, the one met first.
  struct Ready {
    int64_t time;
    size_t rank;
    git_oid id;
    // The priority queue hands out its largest element, so at equal times the lower rank has to
    // compare as the larger.
    bool operator<(const Ready& o) const { return time != o.time ? time < o.time : rank > o.rank; }
  };
  std::priority_queue<Ready> ready;
  size_t rank = 0;
  for (const git_oid& id : shown) {
    const CutNode& n = nodes[id];
    if (n.waiting_children == 0) ready.push({n.time, rank++, id});
  }
  order_.reserve(shown.size());
  while (!ready.empty()) {
    const git_oid id = ready.top().id;
    ready.pop();
    CutNode& n = nodes[id];
    if (n.listed) continue;
    n.listed = true;
    order_.push_back(id);
    for (const git_oid& p : n.parents) {
      auto it = nodes.find(p);
      if (it == nodes.end() || it->second.hidden) continue;
      // A parent becomes ready with its last child, whatever its time. Say merge M has parents A
      // (time 5) and B (time 7), and both have parent R (time 9, from a skewed clock). R starts at
      // 2, drops to 1 after B and to 0 after A, so the order is M, B, A, R.
      if (--it->second.waiting_children == 0) ready.push({it->second.time, rank++, p});
    }
  }
  return 0;
}

}  // namespace velto::git
