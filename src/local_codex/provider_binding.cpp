/*
 * Maps a profile id to the four binding fields, and copies them into a catalog entry that lacks a
 * name or an availability.
 */
#include "local_codex/provider_binding.hpp"

#include "common/text.hpp"

namespace velto::local_codex {

catalog::CodexProviderBinding codex_provider_binding_for_id(std::string_view profile_id) {
  std::string_view id = trim_white_space(profile_id);
  // A blank id means the disk profile here, while the function below leaves an entry with a blank
  // id untouched.
  if (id.empty() || id == kDiskProfileId)
    return {std::string(kDiskProfileId), "disk", "codex-tui/default-config", "available"};
  return {std::string(id), "managed", std::string(id), "unavailable"};
}

void fill_codex_provider_binding(catalog::WorkspaceSessionCatalogEntry& entry) {
  if (!equals_ascii_ignore_case(entry.engine, "codex")) return;
  // Both fields must be present to skip; an entry with only one of them has its whole binding
  // overwritten, source label included.
  if (entry.provider_profile_name && entry.provider_availability) return;
  if (!entry.provider_profile_id || trim_white_space(*entry.provider_profile_id).empty()) return;
  auto binding = codex_provider_binding_for_id(*entry.provider_profile_id);
  entry.provider_profile_id = binding.provider_profile_id;
  entry.provider_profile_source = binding.provider_profile_source;
  entry.provider_profile_name = binding.provider_profile_name;
  entry.provider_availability = binding.provider_availability;
  entry.source_label = binding.provider_profile_name;
}

}  // namespace velto::local_codex
