// Decodes and re-encodes a large workspace list (10,000 entries) through the
// record layer and compares it with a plain parse and dump of the same bytes.

#include "json/record.hpp"
#include "workspaces/workspace_entry.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using velto::workspaces::WorkspaceEntry;

namespace {

std::vector<WorkspaceEntry> make_entries(size_t n) {
  std::vector<WorkspaceEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    WorkspaceEntry e;
    e.id = "3f0c1a2e-7b1d-4c55-9a8e-" + std::to_string(100000000000 + i);
    e.name = "project-" + std::to_string(i);
    e.path = "/home/user/src/group-" + std::to_string(i % 97) + "/project-" + std::to_string(i);
    if (i % 3 == 0) e.codex_bin = "/usr/local/bin/codex";
    if (i % 5 == 0) {
      e.kind = velto::workspaces::WorkspaceKind::Worktree;
      e.parent_id = "parent-" + std::to_string(i / 5);
      velto::workspaces::WorktreeInfo w;
      w.branch = "feature/branch-" + std::to_string(i);
      w.base_ref = "origin/main";
      e.worktree = w;
    }
    e.settings.sort_order = static_cast<uint32_t>(i);
    e.settings.group_id = "group-" + std::to_string(i % 7);
    e.settings.codex_args = "--model gpt --sandbox workspace-write";
    out.push_back(std::move(e));
  }
  return out;
}

template <class F>
double best_ms(int rounds, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string text = velto::json::to_pretty_text(make_entries(10000));
  size_t sink = 0;

  double ours = best_ms(7, [&] {
    auto r = velto::json::decode_text<std::vector<WorkspaceEntry>>(text);
    if (!r.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink += velto::json::to_pretty_text(*r).size();
  });
  double ours_decode = best_ms(7, [&] {
    auto r = velto::json::decode_text<std::vector<WorkspaceEntry>>(text);
    sink += r->size();
  });
  double plain = best_ms(7, [&] {
    auto v = nlohmann::json::parse(text);
    sink += v.dump(2).size();
  });
  double plain_parse = best_ms(7, [&] {
    auto v = nlohmann::json::parse(text);
    sink += v.size();
  });

  std::printf("workspaces.json with 10000 entries: %zu bytes\n", text.size());
  std::printf("record decode + pretty encode : %8.2f ms\n", ours);
  std::printf("record decode only            : %8.2f ms\n", ours_decode);
  std::printf("nlohmann parse + dump(2)      : %8.2f ms\n", plain);
  std::printf("nlohmann parse only           : %8.2f ms\n", plain_parse);
  std::printf("ratio round trip (ours / plain): %.2f\n", ours / plain);
  std::printf("ratio decode (ours / plain parse): %.2f\n", ours_decode / plain_parse);
  return sink == 0;
}
