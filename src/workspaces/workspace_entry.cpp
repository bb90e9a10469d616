/*
 * Converts workspace entries to and from JSON text and client-facing info, and removes duplicates
 * from a list of them. The removal runs in two passes: it first reduces several default workspaces
 * to one, then merges main workspaces whose folders compare equal and points children of a merged
 * entry at the one kept. Both passes compare normalised copies of the paths, leave the stored
 * paths as they are, and preserve the order of the remaining entries.
 */
#include "workspaces/workspace_entry.hpp"

#include "workspaces/folders.hpp"

#include "common/text.hpp"

#include <array>
#include <unordered_map>

namespace velto::workspaces {

WorkspaceInfo make_workspace_info(const WorkspaceEntry& entry, bool connected) {
  WorkspaceInfo info;
  info.id = entry.id;
  info.name = entry.name;
  info.path = entry.path;
  info.connected = connected;
  info.codex_bin = entry.codex_bin;
  info.kind = entry.kind;
  info.parent_id = entry.parent_id;
  info.worktree = entry.worktree;
  info.settings = entry.settings;
  return info;
}

std::vector<WorkspaceEntry> workspace_entries(const WorkspaceMap& map) {
  std::vector<WorkspaceEntry> out;
  out.reserve(map.size());
  for (const auto& [id, entry] : map) out.push_back(entry);
  return out;
}

Result<std::vector<WorkspaceEntry>> decode_workspace_entries(std::string_view text) {
  return json::decode_text<std::vector<WorkspaceEntry>>(text);
}

std::string encode_workspace_entries(const std::vector<WorkspaceEntry>& entries) {
  return json::to_pretty_text(entries);
}

std::string normalize_path_for_compare(std::string_view path) {
  std::string s(trim_white_space(path));
  for (char& c : s)
    if (c == '\\') c = '/';
  // An absolute folder compares by its stored spelling ("/a/./b/.." is "/a"),
  // so a folder stored by an earlier version under another spelling is found.
  if (auto stored = stored_workspace_path(s)) return std::move(*stored);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

// The index is the rank, and a lower one wins, so reordering the list changes which default
// workspace survives. Entries must be lower case with "/" separators, because the path is brought
// to that form before the comparison.
constexpr std::array<std::string_view, 6> kDefaultWorkspaceSuffixes{
    "/.velto/workspace",
    "/.tovix/workspace",
    "/.pravelin/workspace",
    "/com.qorvanel.velto/workspace",
    "/com.qorvanel.tovix/workspace",
    "/com.qorvanel.pravelin/workspace",
};

}  // namespace

std::optional<int> is_default_workspace_path(std::string_view path) {
  std::string s(trim_white_space(path));
  for (char& c : s) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  for (size_t rank = 0; rank < kDefaultWorkspaceSuffixes.size(); ++rank) {
    // Each suffix starts with "/", so it matches from the start of a component:
    // "/home/u/.Velto/Workspace/" becomes "/home/u/.velto/workspace" and gets rank 0, while
    // "/home/u/x.velto/workspace" does not match.
    if (std::string_view(s).ends_with(kDefaultWorkspaceSuffixes[rank])) return static_cast<int>(rank);
  }
  return std::nullopt;
}

DedupeOutcome dedupe_workspace_entries(std::vector<WorkspaceEntry> entries) {
  DedupeOutcome out;

  // Default workspaces: keep the best-ranked (earliest on a tie), drop the others.
  std::vector<std::pair<size_t, int>> ranked;
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto rank = is_default_workspace_path(entries[i].path)) ranked.emplace_back(i, *rank);
  const bool defaults_collapsed = ranked.size() >= 2;
  std::vector<WorkspaceEntry> remaining;
  if (defaults_collapsed) {
    size_t keep = ranked.front().first;
    int best = ranked.front().second;
    // The strict comparison keeps the earliest entry on a tie: ranks 2, 0, 0 at indexes 0, 3, 5
    // keep index 3.
    for (const auto& [i, rank] : ranked)
      if (rank < best) best = rank, keep = i;
    std::vector<bool> drop(entries.size(), false);
    for (const auto& [i, rank] : ranked)
      if (i != keep) drop[i] = true;
    for (size_t i = 0; i < entries.size(); ++i)
      if (!drop[i]) remaining.push_back(std::move(entries[i]));
  } else {
    remaining = std::move(entries);
  }

  // Main workspaces that share a folder: the first one stands for the rest.
  std::unordered_map<std::string, std::string> id_by_folder;
  std::unordered_map<std::string, std::string> replaced_by;
  std::vector<WorkspaceEntry> kept;
  kept.reserve(remaining.size());
  for (auto& entry : remaining) {
    // Entries of other kinds are kept even when they share a folder.
    if (entry.kind == WorkspaceKind::Main) {
      std::string folder = normalize_path_for_compare(entry.path);
      auto [it, inserted] = id_by_folder.try_emplace(folder, entry.id);
      if (!inserted) {
        // `it->second` is the id of an entry already kept, so one lookup is enough later and no
        // chain of replacements can form.
        replaced_by.insert_or_assign(entry.id, it->second);
        continue;
      }
    }
    kept.push_back(std::move(entry));
  }
  // Needs its own pass, since a child may stand in the list before the duplicate parent it names.
  // If A and B share a folder and A comes first, a child of B becomes a child of A.
  if (!replaced_by.empty()) {
    for (auto& entry : kept) {
      if (!entry.parent_id) continue;
      if (auto it = replaced_by.find(*entry.parent_id); it != replaced_by.end()) entry.parent_id = it->second;
    }
  }

  out.entries = std::move(kept);
  // True exactly when at least one entry was dropped; a single default workspace does not count.
  out.changed = defaults_collapsed || !replaced_by.empty();
  return out;
}

}  // namespace velto::workspaces
