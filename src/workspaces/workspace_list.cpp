/*
 * Turns the workspace map into the client list in two passes: each entry is resolved to a
 * connection state and display name, then the records are sorted.
 */
#include "workspaces/workspace_list.hpp"

#include "workspaces/folders.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <tuple>

namespace velto::workspaces {

bool names_codex_engine(const WorkspaceSettings& settings) {
  // An absent engine type gives false, so such a workspace counts as connected when it has no
  // session.
  return settings.engine_type && equals_ascii_ignore_case(*settings.engine_type, "codex");
}

std::vector<WorkspaceInfo> build_workspace_list(const WorkspaceMap& map,
                                                const std::function<std::optional<bool>(const std::string&)>& runtime) {
  std::vector<WorkspaceInfo> list;
  list.reserve(map.size());
  for (const auto& [id, entry] : map) {
    const std::optional<bool> runs = runtime(entry.id);
    const bool connected = runs ? *runs : !names_codex_engine(entry.settings);
    WorkspaceInfo info = make_workspace_info(entry, connected);
    // Set before the sort, which therefore orders by the display name, not the stored one.
    info.name = default_workspace_display_name(entry.name, entry.path);
    list.push_back(std::move(info));
  }
  auto key = [](const WorkspaceInfo& w) {
    // An explicit sort order of 4294967295 ties with an absent one, and the name then decides.
    return std::make_tuple(w.settings.sort_order.value_or(std::numeric_limits<uint32_t>::max()),
                           std::string_view(w.name), std::string_view(w.id));
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const WorkspaceInfo& a, const WorkspaceInfo& b) { return key(a) < key(b); });
  return list;
}

}  // namespace velto::workspaces
