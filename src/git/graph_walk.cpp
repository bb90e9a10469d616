/*
 * Reads git's commit-graph files through memory maps and uses them to list the first commits of a
 * history without walking all of it. CommitGraph::open validates one file or a chain of layers and
 * gives each commit a position; find and read go from an id to a position and from there to time,
 * parents and generation. GraphWalker builds nodes from these and uses the generations to tell
 * when all children of a commit have been seen, which lets it go into the heap. Whenever the graph
 * is malformed or contradicts an object it is checked against, the walk returns none instead of a
 * doubtful order. walk_order_of applies the same heap to a set of commits already in memory.
 */
#include "git/graph_walk.hpp"

#include "git/git2_handles.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_map>

namespace velto::git {

namespace {

constexpr uint32_t kGraphParentNone = 0x70000000;
// Marks three different things: in a second parent, that the rest is an index into the edge list;
// in an edge, that the list ends there; in a date offset, that the rest is an index into the
// overflow table.
constexpr uint32_t kGraphHighBit = 0x80000000;
constexpr size_t kGraphOidBytes = 20;
constexpr size_t kGraphDataBytes = kGraphOidBytes + 16;
constexpr size_t kGraphMaxLayers = 64;
// Commits of one walk read from their objects because the graph lacks them
// (written since the graph was); past this many the full walk is as cheap.
constexpr size_t kGraphOutsideLimit = 4096;

uint32_t graph_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t graph_be64(const unsigned char* p) { return (uint64_t(graph_be32(p)) << 32) | graph_be32(p + 4); }

}  // namespace

// One mapped file, holding the positions from `base` up to but not including `base + count`. The
// pointers all lead into the map and die with the layer.
struct CommitGraph::Layer {
  void* map = MAP_FAILED;
  size_t length = 0;
  uint32_t base = 0, count = 0;
  const unsigned char* fanout = nullptr;
  const unsigned char* oids = nullptr;
  const unsigned char* data = nullptr;
  const unsigned char* corrected = nullptr;
  const unsigned char* corrected_overflow = nullptr;
  size_t corrected_overflow_count = 0;
  const unsigned char* edges = nullptr;
  size_t edge_count = 0;
  ~Layer() {
    if (map != MAP_FAILED) ::munmap(map, length);
  }
};

// Defined after Layer, because destroying the layers needs the complete type.
CommitGraph::~CommitGraph() = default;

// Checks a file fully before it joins layers_, so the lookups can index its tables without further
// length checks. The flags may already have changed when it returns false, so a graph with a
// failed layer is to be discarded, as open does.
bool CommitGraph::add_layer(const std::string& path) {
  // Never blocks on a FIFO, never maps anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  auto layer = std::make_unique<Layer>();
  constexpr size_t kHeader = 8, kChunkEntry = 12;
  // The minimum size also keeps the later `len - kGraphOidBytes`, which leaves out the trailing
  // hash, from wrapping below zero.
  if (regular && st.st_size > off_t(kHeader + kChunkEntry + kGraphOidBytes)) {
    layer->length = size_t(st.st_size);
    layer->map = ::mmap(nullptr, layer->length, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (layer->map == MAP_FAILED) return false;
  const auto* bytes = static_cast<const unsigned char*>(layer->map);
  const size_t len = layer->length;
  // "CGPH", version 1, SHA-1, the chunk count, the base graph count.
  if (std::memcmp(bytes, "CGPH", 4) != 0 || bytes[4] != 1 || bytes[5] != 1) return false;
  const size_t chunks = bytes[6];
  // The file states how many layers lie beneath it, so layers have to be added oldest first: the
  // third one must say 2.
  if (bytes[7] != layers_.size()) return false;
  // The table has one entry more than there are chunks, and its offset ends the last chunk. Four
  // chunks need 8 + 5 * 12 = 68 bytes.
  if (kHeader + (chunks + 1) * kChunkEntry > len - kGraphOidBytes) return false;
  const unsigned char* table = bytes + kHeader;
  size_t oids_len = 0, data_len = 0, corrected_len = 0, fanout_len = 0;
  for (size_t i = 0; i < chunks; ++i) {
    const unsigned char* e = table + i * kChunkEntry;
    const uint64_t at = graph_be64(e + 4), end = graph_be64(e + kChunkEntry + 4);
    if (at > end || end > len - kGraphOidBytes) return false;
    const std::string_view id(reinterpret_cast<const char*>(e), 4);
    const unsigned char* start = bytes + at;
    const size_t size = size_t(end - at);
    if (id == "OIDF") layer->fanout = start, fanout_len = size;
    else if (id == "OIDL") layer->oids = start, oids_len = size;
    else if (id == "CDAT") layer->data = start, data_len = size;
    else if (id == "GDA2") layer->corrected = start, corrected_len = size;
    else if (id == "GDO2") layer->corrected_overflow = start, layer->corrected_overflow_count = size / 8;
    else if (id == "EDGE") layer->edges = start, layer->edge_count = size / 4;
    // The corrected-date chunks clear this flag too, although this reader uses them itself.
    if (id != "OIDF" && id != "OIDL" && id != "CDAT" && id != "EDGE") libgit2_readable_ = false;
  }
  if (!layer->fanout || fanout_len != 256 * 4 || !layer->oids || !layer->data) return false;
  uint32_t last = 0;
  for (int b = 0; b < 256; ++b) {
    const uint32_t v = graph_be32(layer->fanout + b * 4);
    // Entry b counts the ids whose first byte is at most b. The counts must not fall, since find
    // takes neighbouring entries as the bounds of its search, and the last one is the size of the
    // layer.
    if (v < last) return false;
    last = v;
  }
  layer->count = last;
  if (oids_len < size_t(last) * kGraphOidBytes || data_len < size_t(last) * kGraphDataBytes) return false;
  // One layer without corrected dates turns them off for the whole graph, because dates and
  // topological levels cannot be compared with each other.
  if (!layer->corrected || corrected_len < size_t(last) * 4) corrected_ = false;
  // Keeps every position below kGraphParentNone, so that none can be mistaken for "no parent".
  if (uint64_t(total_) + last >= kGraphParentNone) return false;
  // Layers of 100 and 20 commits get bases 0 and 100, and so positions 0 to 99 and 100 to 119.
  layer->base = total_;
  total_ += last;
  layers_.push_back(std::move(layer));
  return true;
}

// Returns null when there is no usable graph. A single file that exists but fails validation ends
// the attempt; the chain is not tried after it.
std::unique_ptr<CommitGraph> CommitGraph::open(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (!common) return nullptr;
  const std::string info = std::string(common) + "objects/info/";
  std::unique_ptr<CommitGraph> graph(new CommitGraph());
  // The single file first, as git reads it; else the chain, oldest layer first.
  struct stat st {};
  if (::stat((info + "commit-graph").c_str(), &st) == 0) {
    if (!graph->add_layer(info + "commit-graph")) return nullptr;
    return graph;
  }
  const std::string chain_path = info + "commit-graphs/commit-graph-chain";
  const int fd = ::open(chain_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string chain;
  // A chain line is 40 hex digits and a newline, so 64 layers take at most 2624 bytes. Anything
  // larger, or not a regular file, leaves the chain empty and open returns null.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(kGraphMaxLayers * 41)) {
    chain.resize(size_t(st.st_size));
    if (::read(fd, chain.data(), chain.size()) != ssize_t(chain.size())) chain.clear();
  }
  ::close(fd);
  std::string_view rest = chain;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // The line becomes part of a file name; allowing only 40 lowercase hex digits keeps slashes
    // and dots out of it.
    if (line.size() != 2 * kGraphOidBytes ||
        line.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      return nullptr;
    }
    if (!graph->add_layer(info + "commit-graphs/graph-" + std::string(line) + ".graph")) return nullptr;
  }
  if (graph->layers_.empty()) return nullptr;
  return graph;
}

void keep_libgit2_off_unreadable_commit_graph(git_repository* repo) {
  const char* common = git_repository_commondir(repo);
  if (!common) return;
  // libgit2 reads only the single file (never a chain).
  struct stat st {};
  if (::stat((std::string(common) + "objects/info/commit-graph").c_str(), &st) != 0) return;
  auto graph = CommitGraph::open(repo);
  if (graph && graph->libgit2_readable_) return;
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, repo) != 0) return;
  // This object database is shared with the repository, so the change lasts after the local
  // reference is freed.
  git_odb_set_commit_graph(odb, nullptr);
  git_odb_free(odb);
}

const CommitGraph::Layer* CommitGraph::layer_of(uint32_t pos) const {
  for (const auto& l : layers_) {
    // The first comparison has to come first: the subtraction is unsigned and would wrap for a
    // position below the base.
    if (pos >= l->base && pos - l->base < l->count) return l.get();
  }
  return nullptr;
}

// The fanout narrows each layer to the ids with the same first byte, then a binary search runs
// over the half-open range. For first byte 5 the range is fanout[4] to fanout[5].
std::optional<uint32_t> CommitGraph::find(const git_oid& id) const {
  const unsigned char first = id.id[0];
  for (const auto& l : layers_) {
    // First byte 0 has no preceding entry, so its range starts at 0.
    uint32_t lo = first == 0 ? 0 : graph_be32(l->fanout + (first - 1) * 4);
    uint32_t hi = graph_be32(l->fanout + first * 4);
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = std::memcmp(l->oids + size_t(mid) * kGraphOidBytes, id.id, kGraphOidBytes);
      if (c == 0) return l->base + mid;
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
  }
  return std::nullopt;
}

bool CommitGraph::oid_at(uint32_t pos, git_oid& out) const {
  const Layer* l = layer_of(pos);
  if (!l) return false;
  std::memcpy(out.id, l->oids + size_t(pos - l->base) * kGraphOidBytes, kGraphOidBytes);
  return true;
}

// `out` is meaningful only when this returns true; a failure can leave it partly filled.
bool CommitGraph::read(uint32_t pos, Commit& out) const {
  const Layer* l = layer_of(pos);
  if (!l) return false;
  const uint32_t local = pos - l->base;
  const unsigned char* e = l->data + size_t(local) * kGraphDataBytes;
  // A parent lies in this layer or one below it.
  const uint64_t limit = uint64_t(l->base) + l->count;
  out.parents.clear();
  const uint32_t first = graph_be32(e + kGraphOidBytes), second = graph_be32(e + kGraphOidBytes + 4);
  if (first != kGraphParentNone) {
    if (first >= limit) return false;
    out.parents.push_back(first);
  }
  if (second != kGraphParentNone) {
    if (first == kGraphParentNone) return false;
    // With three parents A, B and C, the first field is A and the second is the high bit plus,
    // say, 5; edge 5 is then B and edge 6 is C with the high bit set. The check against edge_count
    // stops a list that has no end mark.
    if (second & kGraphHighBit) {
      for (size_t at = second & ~kGraphHighBit;; ++at) {
        if (at >= l->edge_count) return false;
        const uint32_t v = graph_be32(l->edges + at * 4);
        if ((v & ~kGraphHighBit) >= limit) return false;
        out.parents.push_back(v & ~kGraphHighBit);
        if (v & kGraphHighBit) break;
      }
    } else {
      if (second >= limit) return false;
      out.parents.push_back(second);
    }
  }
  const uint32_t high = graph_be32(e + kGraphOidBytes + 8), low = graph_be32(e + kGraphOidBytes + 12);
  // The word `high` is shared: its two lowest bits are bits 32 and 33 of the time, the other
  // thirty the topological level. A value of 5 means bit 32 of the time is set and the level is 1.
  out.time = int64_t((uint64_t(high & 3) << 32) | low);
  if (corrected_) {
    const uint32_t offset = graph_be32(l->corrected + size_t(local) * 4);
    // A corrected date is stored as its distance from the commit time: time 1000 and offset 5 give
    // 1005. Distances too large for 31 bits stand in the overflow table as 8-byte values.
    if (offset & kGraphHighBit) {
      const size_t at = offset & ~kGraphHighBit;
      if (at >= l->corrected_overflow_count) return false;
      out.generation = uint64_t(out.time) + graph_be64(l->corrected_overflow + at * 8);
    } else {
      out.generation = uint64_t(out.time) + offset;
    }
  } else {
    out.generation = high >> 2;  // the topological level; 0 when never computed
    if (out.generation == 0) return false;
  }
  return true;
}

// True means that `commit` certainly does not descend from `base`; false only means that the graph
// cannot tell, and a walk has to decide.
bool graph_rules_out_descent(const CommitGraph& graph, const git_oid& commit, const git_oid& base) {
  if (git_oid_equal(&commit, &base)) return false;
  const auto c = graph.find(commit);
  if (!c) return false;
  // A graph holds every parent of its commits: a commit outside it is no
  // ancestor of one inside it.
  const auto b = graph.find(base);
  if (!b) return true;
  CommitGraph::Commit cc, bc;
  if (!graph.read(*c, cc) || !graph.read(*b, bc)) return false;
  // A descendant has a strictly greater generation, so equal values rule descent out as well.
  // Generations 9 and 5 leave the question open.
  return cc.generation <= bc.generation;
}

namespace {

// The commits whose children are all listed, newest first, kept in a binary
// heap that moves its items exactly as libgit2's does, so that commits of
// equal time come out in the order CommitWalk gives them.
class WalkHeap {
 public:
  bool empty() const { return items_.empty(); }

  // An item rises only past strictly older ones. Inserting times 10, 20 and 20 therefore pops the
  // first 20 before the second.
  void insert(uint32_t item, int64_t time) {
    items_.push_back({item, time});
    const Item moving = items_.back();
    size_t el = items_.size() - 1;
    while (el > 0) {
      const size_t parent_el = (el - 1) >> 1;
      if (cmp(items_[parent_el], moving) <= 0) break;
      items_[el] = items_[parent_el];
      el = parent_el;
    }
    items_[el] = moving;
  }

  // The heap must not be empty. The last item takes the root's place and sinks.
  uint32_t pop() {
    const uint32_t top = items_[0].item;
    if (items_.size() > 1) {
      items_[0] = items_.back();
      items_.pop_back();
      const Item moving = items_[0];
      size_t el = 0;
      for (;;) {
        size_t kid_el = (el << 1) + 1;
        if (kid_el >= items_.size()) break;
        // The right child is chosen only when strictly newer; a tie goes to the left one.
        if (kid_el + 1 < items_.size() && cmp(items_[kid_el], items_[kid_el + 1]) > 0) ++kid_el;
        if (cmp(moving, items_[kid_el]) <= 0) break;
        items_[el] = items_[kid_el];
        el = kid_el;
      }
      items_[el] = moving;
    } else {
      items_.pop_back();
    }
    return top;
  }

 private:
  struct Item {
    uint32_t item;
    int64_t time;
  };
  // Newer first; 0 for equal times.
  static int cmp(const Item& a, const Item& b) { return a.time < b.time ? 1 : (a.time > b.time ? -1 : 0); }
  std::vector<Item> items_;
};

// The walk's view of one commit.
struct GraphWalkNode {
  git_oid id{};
  int64_t time = 0;
  uint64_t generation = 0;
  std::vector<git_oid> parent_ids;
  std::vector<uint32_t> parents;  // node numbers, once explored
  // 1 means that no child is outstanding and the commit may enter the heap; 0 means it was already
  // output.
  int64_t in_degree = 1;          // 1 + the edges from the children seen so far
  bool from_graph = false;
  bool queued = false, explored = false;
};

// Replays CommitWalk's topological and time order: a binary heap of the
// commits whose children are all listed, newest first, with the same heap
// moves as libgit2's, so that commits of equal time come out alike.
class GraphWalker {
 public:
  GraphWalker(git_repository* repo, const CommitGraph& graph, bool corrected)
      : repo_(repo), graph_(graph), corrected_(corrected) {}

  // `complete` is written only on success, and is true when the history ended within `count`
  // commits.
  std::optional<std::vector<git_oid>> run(const git_oid& start, size_t count, bool* complete) {
    auto s = resolve(start);
    // The start is checked here and every other commit just before it enters the heap, so nothing
    // is output that was not compared with its object.
    if (!s || !check(*s)) return std::nullopt;
    enqueue(*s);
    heap_.insert(*s, nodes_[*s].time);
    std::vector<git_oid> out;
    while (!heap_.empty() && out.size() < count) {
      const uint32_t next = heap_.pop();
      if (!explore(next)) return std::nullopt;
      // A copy, because explore_above can add nodes and move the storage of nodes_. The reference
      // `pn` is taken after that call for the same reason.
      const std::vector<uint32_t> parents = nodes_[next].parents;
      for (uint32_t p : parents) {
        // Every child of `p` has a greater generation: once those are all
        // seen, its count of children is whole.
        if (!explore_above(nodes_[p].generation)) return std::nullopt;
        GraphWalkNode& pn = nodes_[p];
        if (pn.in_degree == 0) continue;
        // A parent with two children starts at 3; the first child output takes it to 2, the second
        // to 1, and then it is ready.
        if (--pn.in_degree == 1) {
          if (!check(p)) return std::nullopt;
          heap_.insert(p, pn.time);
        }
      }
      nodes_[next].in_degree = 0;
      out.push_back(nodes_[next].id);
    }
    *complete = heap_.empty();
    return out;
  }

 private:
  // The node of a commit, its generation known; reads the commits outside
  // the graph (and their parents outside it) from their objects.
  std::optional<uint32_t> resolve(const git_oid& id) {
    if (auto it = index_.find(id); it != index_.end()) return it->second;
    // An explicit stack instead of recursion, so a long line of commits outside the graph does not
    // deepen the call stack. A commit stays on it until its parents have nodes, since its
    // generation is computed from theirs.
    std::vector<git_oid> todo{id};
    struct Pending {
      int64_t time;
      std::vector<git_oid> parents;
    };
    std::unordered_map<git_oid, Pending, OidHash, OidEqual> pending;
    while (!todo.empty()) {
      const git_oid top = todo.back();
      // Two children can push the same parent; the second copy is dropped here.
      if (index_.contains(top)) {
        todo.pop_back();
        continue;
      }
      if (auto pos = graph_.find(top)) {
        CommitGraph::Commit c;
        if (!graph_.read(*pos, c)) return std::nullopt;
        GraphWalkNode n;
        n.id = top;
        n.time = c.time;
        n.generation = c.generation;
        n.from_graph = true;
        n.parent_ids.resize(c.parents.size());
        for (size_t i = 0; i < c.parents.size(); ++i) {
          if (!graph_.oid_at(c.parents[i], n.parent_ids[i])) return std::nullopt;
        }
        add(std::move(n));
        todo.pop_back();
        continue;
      }
      auto it = pending.find(top);
      if (it == pending.end()) {
        // The count runs over the whole walk, not over one call.
        if (++outside_ > kGraphOutsideLimit) return std::nullopt;
        git_commit* raw = nullptr;
        if (git_commit_lookup(&raw, repo_, &top) != 0) return std::nullopt;
        CommitPtr commit(raw);
        Pending p;
        p.time = static_cast<int64_t>(git_commit_time(commit.get()));
        const unsigned n = git_commit_parentcount(commit.get());
        for (unsigned i = 0; i < n; ++i) {
          const git_oid* pid = git_commit_parent_id(commit.get(), i);
          if (!pid) return std::nullopt;
          p.parents.push_back(*pid);
        }
        // Kept for the second visit, after the parents are resolved, so the object is read once.
        it = pending.emplace(top, std::move(p)).first;
      }
      bool ready = true;
      for (const git_oid& p : it->second.parents) {
        if (!index_.contains(p)) {
          todo.push_back(p);
          ready = false;
        }
      }
      if (!ready) continue;
      GraphWalkNode n;
      n.id = top;
      n.time = it->second.time;
      uint64_t below = 0;
      for (const git_oid& p : it->second.parents) below = std::max(below, nodes_[index_.at(p)].generation);
      // Follows the rule of the graph's own numbers so that both kinds compare. With a highest
      // parent generation of 150, a corrected date is 151 for time 100 and 200 for time 200; a
      // level is 151 in both cases.
      n.generation = corrected_ ? std::max<uint64_t>(uint64_t(std::max<int64_t>(n.time, 0)), below + 1) : below + 1;
      n.parent_ids = std::move(it->second.parents);
      add(std::move(n));
      todo.pop_back();
    }
    return index_.at(id);
  }

  void add(GraphWalkNode n) {
    const git_oid id = n.id;
    nodes_.push_back(std::move(n));
    // A node's number is its position in nodes_, so nodes are only ever appended.
    index_.emplace(id, uint32_t(nodes_.size() - 1));
  }

  // A commit the graph describes must say what its object says: the order
  // depends on its time and parents.
  bool check(uint32_t at) {
    const GraphWalkNode& n = nodes_[at];
    // A node outside the graph was built from the object itself.
    if (!n.from_graph) return true;
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, repo_, &n.id) != 0) return false;
    CommitPtr commit(raw);
    if (static_cast<int64_t>(git_commit_time(commit.get())) != n.time) return false;
    if (git_commit_parentcount(commit.get()) != n.parent_ids.size()) return false;
    for (unsigned i = 0; i < n.parent_ids.size(); ++i) {
      const git_oid* pid = git_commit_parent_id(commit.get(), i);
      if (!pid || !git_oid_equal(pid, &n.parent_ids[i])) return false;
    }
    return true;
  }

  void enqueue(uint32_t at) {
    if (nodes_[at].queued) return;
    nodes_[at].queued = true;
    explore_queue_.push({nodes_[at].generation, at});
  }

  // Counts the edges from a commit to its parents.
  bool explore(uint32_t at) {
    if (nodes_[at].explored) return true;
    // Set once, so the edges of a commit are counted a single time whether run or explore_above
    // reaches it first.
    nodes_[at].explored = true;
    // Copied because resolve can grow nodes_ and move the list being read.
    const std::vector<git_oid> ids = nodes_[at].parent_ids;
    std::vector<uint32_t> parents;
    parents.reserve(ids.size());
    for (const git_oid& pid : ids) {
      auto p = resolve(pid);
      if (!p) return false;
      // Generations fall along every edge; a graph that says otherwise is not used.
      if (nodes_[*p].generation >= nodes_[at].generation) return false;
      ++nodes_[*p].in_degree;
      enqueue(*p);
      parents.push_back(*p);
    }
    nodes_[at].parents = std::move(parents);
    return true;
  }

  // Explores every reachable commit of a generation above `generation`.
  bool explore_above(uint64_t generation) {
    // The queue gives the greatest generation first, and exploring adds only smaller ones. For a
    // parent of generation 7, once the top is 7 or less, no child of it is left unseen.
    while (!explore_queue_.empty() && explore_queue_.top().first > generation) {
      const uint32_t at = explore_queue_.top().second;
      explore_queue_.pop();
      if (!explore(at)) return false;
    }
    return true;
  }

  git_repository* repo_;
  // Held by reference, so the graph has to outlive the walker.
  const CommitGraph& graph_;
  bool corrected_;
  std::vector<GraphWalkNode> nodes_;
  std::unordered_map<git_oid, uint32_t, OidHash, OidEqual> index_;
  std::priority_queue<std::pair<uint64_t, uint32_t>> explore_queue_;
  WalkHeap heap_;
  size_t outside_ = 0;
};

}  // namespace

// Orders a fixed set of commits with the counting rule of GraphWalker. The whole set is known, so
// the child counts are final before the first pop and no generations are needed.
std::vector<git_oid> walk_order_of(const std::vector<WalkCommit>& commits) {
  std::unordered_map<git_oid, uint32_t, OidHash, OidEqual> index;
  for (uint32_t i = 0; i < commits.size(); ++i) index.emplace(commits[i].id, i);
  // 1 + the edges from the set's commits; parents outside it are not listed.
  std::vector<int64_t> in_degree(commits.size(), 1);
  for (const auto& c : commits) {
    for (const git_oid& p : c.parents) {
      if (auto it = index.find(p); it != index.end()) ++in_degree[it->second];
    }
  }
  WalkHeap heap;
  for (uint32_t i = 0; i < commits.size(); ++i) {
    // Commits without a child in the set go in first, in input order, which can decide between
    // equal times.
    if (in_degree[i] == 1) heap.insert(i, commits[i].time);
  }
  std::vector<git_oid> out;
  out.reserve(commits.size());
  while (!heap.empty()) {
    const uint32_t next = heap.pop();
    for (const git_oid& p : commits[next].parents) {
      auto it = index.find(p);
      // Skips parents outside the set and those already output.
      if (it == index.end() || in_degree[it->second] == 0) continue;
      if (--in_degree[it->second] == 1) heap.insert(it->second, commits[it->second].time);
    }
    in_degree[next] = 0;
    out.push_back(commits[next].id);
  }
  return out;
}

std::optional<std::vector<git_oid>> graph_walk_first(git_repository* repo, const CommitGraph& graph,
                                                     const git_oid& start, size_t count, bool* complete) {
  // With nothing asked for there is no order to give, and `complete` stays untouched.
  if (count == 0) return std::nullopt;
  GraphWalker walker(repo, graph, graph.corrected());
  return walker.run(start, count, complete);
}

}  // namespace velto::git
