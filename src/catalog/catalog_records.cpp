/*
 * Ranks source completeness, marks entries found on disk, counts children within one list and
 * turns records into JSON through their field tables.
 */
#include "catalog/catalog_records.hpp"

#include <unordered_map>

namespace velto::catalog {

// The ranks differ from the declaration order (UncertainEmpty is declared last but ranks 2, below
// Degraded's 4), so compare ranks, not enum values.
int completeness_rank(WorkspaceSessionSourceCompleteness c) {
  switch (c) {
    case WorkspaceSessionSourceCompleteness::Degraded: return 4;
    case WorkspaceSessionSourceCompleteness::Partial: return 3;
    case WorkspaceSessionSourceCompleteness::UncertainEmpty: return 2;
    case WorkspaceSessionSourceCompleteness::Complete: return 1;
    case WorkspaceSessionSourceCompleteness::AuthoritativeEmpty: return 0;
  }
  return 0;
}

std::string_view completeness_text(WorkspaceSessionSourceCompleteness c) { return json::enum_text(c); }

void mark_entry_on_disk(WorkspaceSessionCatalogEntry& entry) {
  entry.exists_on_disk = true;
  entry.inconsistency_code.reset();
  entry.delete_mode = std::string(kDeleteModePhysical);
}

void fill_children_counts(std::vector<WorkspaceSessionCatalogEntry>& entries) {
  std::unordered_map<std::string, uint64_t> counts;
  // A separate first pass, since a child may stand before or after its parent; a repeated child
  // counts twice.
  for (const auto& e : entries)
    if (e.parent_session_id) ++counts[*e.parent_session_id];
  if (counts.empty()) return;
  for (auto& e : entries) {
    // An entry without children keeps its old count: none stays none, not 0.
    auto it = counts.find(e.session_id);
    if (it != counts.end()) e.children_count = it->second;
  }
}

json::Value catalog_entry_value(const WorkspaceSessionCatalogEntry& entry) { return json::to_value(entry); }

json::Value source_diagnostic_value(const WorkspaceSessionSourceDiagnostic& diagnostic) {
  return json::to_value(diagnostic);
}

}  // namespace velto::catalog
