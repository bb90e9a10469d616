// Decodes and re-encodes a large workspace list (10,000 entries) through the
// record layer and compares each direction with nlohmann's parse and dump(2)
// of the same bytes.

#include "json/record.hpp"
#include "workspaces/workspace_entry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::string text = velto::json::to_pretty_text(make_entries(10000));
  size_t sink = 0;

  {
    auto decoded = velto::json::decode_text<std::vector<WorkspaceEntry>>(text);
    if (!decoded.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", decoded.error().c_str());
      return 1;
    }
    // Same bytes either way; only the key order differs (nlohmann sorts keys).
    if (velto::json::to_pretty_text(*decoded) != text || nlohmann::json::parse(text).dump(2).size() != text.size()) {
      std::fprintf(stderr, "an encoding differs from the input text\n");
      return 1;
    }
  }

  // Each round decodes the text and then encodes what it decoded, as a store
  // does when it loads, changes and saves a file; the two steps are timed apart.
  // The record layer and nlohmann take turns round by round (which goes first
  // alternates too): the machine has busy and idle spells, and back-to-back
  // runs of one side would put them on one side only.
  const int rounds = 31;
  double ours_decode = 1e300, ours_encode = 1e300, plain_parse = 1e300, plain_dump = 1e300;
  double ours_both = 1e300, plain_both = 1e300;
  std::vector<double> decode_ratios, encode_ratios;
  auto ours_round = [&](double& decode_ms, double& encode_ms) {
    auto t0 = Clock::now();
    auto decoded = velto::json::decode_text<std::vector<WorkspaceEntry>>(text);
    decode_ms = elapsed_ms(t0);
    t0 = Clock::now();
    std::string out = velto::json::to_pretty_text(*decoded);
    encode_ms = elapsed_ms(t0);
    sink += out.size();
  };
  auto plain_round = [&](double& parse_ms, double& dump_ms) {
    auto t0 = Clock::now();
    auto parsed = nlohmann::json::parse(text);
    parse_ms = elapsed_ms(t0);
    t0 = Clock::now();
    std::string out = parsed.dump(2);
    dump_ms = elapsed_ms(t0);
    sink += out.size();
  };
  for (int r = 0; r < rounds; ++r) {
    double decode_ms, encode_ms, parse_ms, dump_ms;
    if (r % 2 == 0) {
      ours_round(decode_ms, encode_ms);
      plain_round(parse_ms, dump_ms);
    } else {
      plain_round(parse_ms, dump_ms);
      ours_round(decode_ms, encode_ms);
    }
    ours_decode = std::min(ours_decode, decode_ms);
    ours_encode = std::min(ours_encode, encode_ms);
    ours_both = std::min(ours_both, decode_ms + encode_ms);
    plain_parse = std::min(plain_parse, parse_ms);
    plain_dump = std::min(plain_dump, dump_ms);
    plain_both = std::min(plain_both, parse_ms + dump_ms);
    decode_ratios.push_back(decode_ms / parse_ms);
    encode_ratios.push_back(encode_ms / dump_ms);
  }
  std::sort(decode_ratios.begin(), decode_ratios.end());
  std::sort(encode_ratios.begin(), encode_ratios.end());

  std::printf("workspaces.json with 10000 entries: %zu bytes (best of %d rounds)\n", text.size(), rounds);
  std::printf("decode: record %8.2f ms   nlohmann parse   %8.2f ms   ratio %.2f\n", ours_decode, plain_parse,
              ours_decode / plain_parse);
  std::printf("encode: record %8.2f ms   nlohmann dump(2) %8.2f ms   ratio %.2f\n", ours_encode, plain_dump,
              ours_encode / plain_dump);
  std::printf("both:   record %8.2f ms   nlohmann         %8.2f ms   ratio %.2f\n", ours_both, plain_both,
              ours_both / plain_both);
  std::printf("per-round ratio: decode median %.2f (min %.2f max %.2f)   encode median %.2f (min %.2f max %.2f)\n",
              decode_ratios[rounds / 2], decode_ratios.front(), decode_ratios.back(), encode_ratios[rounds / 2],
              encode_ratios.front(), encode_ratios.back());
  return sink == 0;
}
