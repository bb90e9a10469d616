#pragma once
// The provider profile of a Codex session: the default configuration on disk
// ("__disk__") or a managed provider profile, and the completion of a Codex
// catalog entry's binding from the profile id it carries.

#include "catalog/catalog_metadata.hpp"
#include "catalog/catalog_records.hpp"

#include <string_view>

namespace velto::local_codex {

inline constexpr std::string_view kDiskProfileId = "__disk__";

catalog::CodexProviderBinding codex_provider_binding_for_id(std::string_view profile_id);

// Completes the binding of a Codex entry that has none yet from its
// `providerProfileId`; other entries stay as they are.
void fill_codex_provider_binding(catalog::WorkspaceSessionCatalogEntry& entry);

}  // namespace velto::local_codex
