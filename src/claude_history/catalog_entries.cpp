/*
 * Decides which workspace owns a Claude session and turns session facts into catalog entries. A
 * fact becomes a base entry, the context's attribute callback may rewrite its attribution, and the
 * entry is then kept, dropped, or replaced by a diagnostic. decide_session_attribution reads the
 * reason text that the fact brought along, and apply_claude_attribution_to overwrites it, so the
 * decision has to be made before it is applied. The remaining helpers build session keys, path
 * locators and merged text lists.
 */
#include "claude_history/catalog_entries.hpp"

#include "catalog/session_keys.hpp"
#include "common/text.hpp"
#include "claude_history/workspace_folders.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>

namespace velto::claude_history {

namespace {

using workspaces::WorkspaceEntry;
using workspaces::WorkspaceMap;

// A worktree without a parent id forms its own family. The view points into the entry and is valid
// only as long as that entry is.
std::string_view catalog_family_id(const WorkspaceEntry& w) {
  if (w.kind == workspaces::WorkspaceKind::Worktree && w.parent_id) return *w.parent_id;
  return w.id;
}

// A root folder "/" becomes empty here, which the exact pass in decide_session_attribution has to
// allow for.
std::string catalog_strip_trailing(std::string_view text) {
  std::string s(trim_white_space(text));
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

SessionAttribution catalog_decision(SessionAttributionStatus status, SessionAttributionConfidence confidence,
                                    SessionAttributionReason reason, const WorkspaceEntry* matched) {
  SessionAttribution a;
  a.status = status;
  a.confidence = confidence;
  a.reason = reason;
  if (matched) {
    a.matched_workspace_id = matched->id;
    a.matched_workspace_label = matched->name;
  }
  return a;
}

// This recognises the reason set by the source, "claude-project-directory". No decision text
// equals it, so an entry stops qualifying once a decision has been written into it.
bool catalog_is_claude_project_entry(const WorkspaceSessionCatalogEntry& e) {
  return equals_ascii_ignore_case(e.engine, "claude") && e.attribution_reason == std::string(kReasonProjectDirectory);
}

}  // namespace

bool same_worktree_family(const WorkspaceEntry& a, const WorkspaceEntry& b) {
  return catalog_family_id(a) == catalog_family_id(b);
}

bool has_project_dir_conflict(const WorkspaceSessionCatalogEntry& entry, const WorkspaceEntry& candidate,
                              const WorkspaceMap& workspaces) {
  // Moving a session within one worktree family is no conflict, for example from a parent "main"
  // to a worktree whose parent id is "main". An entry whose own workspace is not in the map cannot
  // conflict either.
  if (!catalog_is_claude_project_entry(entry) || entry.workspace_id == candidate.id) return false;
  auto own = workspaces.find(entry.workspace_id);
  return own != workspaces.end() && !same_worktree_family(own->second, candidate);
}

SessionAttribution decide_session_attribution(const WorkspaceMap& workspaces,
                                              const WorkspaceSessionCatalogEntry& entry) {
  using S = SessionAttributionStatus;
  using C = SessionAttributionConfidence;
  using R = SessionAttributionReason;
  // Without a working folder, the project folder the session was found in is the remaining
  // evidence, hence the medium confidence.
  if (!entry.cwd) {
    if (catalog_is_claude_project_entry(entry)) {
      auto own = workspaces.find(entry.workspace_id);
      if (own != workspaces.end()) return catalog_decision(S::StrictMatch, C::Medium, R::ProjectDirDirect, &own->second);
    }
    return catalog_decision(S::Unassigned, C::Low, R::SourceIncomplete, nullptr);
  }
  const std::string& cwd = *entry.cwd;
  const std::string cwd_form = catalog_strip_trailing(cwd);
  // A workspace's folders: its path and where that path leads; the longest
  // folder that holds the cwd wins.
  auto pick = [&](auto&& qualifies) -> const WorkspaceEntry* {
    std::vector<const WorkspaceEntry*> found;
    size_t longest = 0;
    for (const auto& [id, w] : workspaces) {
      std::optional<size_t> length = qualifies(w);
      if (!length) continue;
      // A longer match throws away the shorter ones collected so far, so found holds the
      // workspaces tied at the longest length. With folders "/w" and "/w/app" and the cwd
      // "/w/app/src", the lengths are 2 and 6 and the second wins.
      if (*length > longest) {
        longest = *length;
        found.clear();
      }
      if (*length == longest) found.push_back(&w);
    }
    // A tie yields no candidate rather than an arbitrary one, and the caller goes on to the next
    // pass.
    return found.size() == 1 ? found.front() : nullptr;
  };
  auto best_folder = [&](const WorkspaceEntry& w, auto&& holds) -> std::optional<size_t> {
    std::optional<size_t> best;
    for (const auto& folder : workspace_session_folders(w))
      if (holds(folder) && (!best || folder.size() > *best)) best = folder.size();
    return best;
  };
  struct Pass {
    R reason;
    std::function<std::optional<size_t>(const WorkspaceEntry&)> qualifies;
  };
  // The order is from strongest to weakest evidence, and the first pass with a single winner
  // settles the matter.
  const Pass passes[] = {
      {R::CwdExact,
       [&](const WorkspaceEntry& w) {
         return best_folder(w, [&](const std::string& folder) {
           std::string p = catalog_strip_trailing(folder);
           // The empty check keeps a folder that strips to nothing from equalling a cwd that does
           // so too.
           return !p.empty() && p == cwd_form;
         });
       }},
      {R::CwdLongest,
       [&](const WorkspaceEntry& w) {
         return best_folder(w, [&](const std::string& folder) { return path_is_same_or_under(cwd, folder); });
       }},
      {R::GitRootInferred,
       [&](const WorkspaceEntry& w) -> std::optional<size_t> {
         // The rank is the length of the workspace's path, not of the git root, since workspaces
         // sharing a root would otherwise all tie. Two paths of equal length still do: "/repo/api"
         // and "/repo/web" under the root "/repo" leave the cwd "/repo/docs" undecided.
         if (w.settings.git_root && path_is_same_or_under(cwd, *w.settings.git_root)) return w.path.size();
         return std::nullopt;
       }},
  };
  for (const auto& pass : passes) {
    const WorkspaceEntry* candidate = pick(pass.qualifies);
    if (!candidate) continue;
    // A conflict ends the decision at once; weaker passes are not tried for another owner.
    if (has_project_dir_conflict(entry, *candidate, workspaces))
      return catalog_decision(S::Unassigned, C::Low, R::CwdProjectConflict, nullptr);
    return catalog_decision(S::StrictMatch, C::High, pass.reason, candidate);
  }
  // Reached when no workspace matched as well as when each pass ended in a tie or without a match.
  return catalog_decision(S::Unassigned, C::Low, R::AmbiguousSibling, nullptr);
}

void apply_claude_attribution_to(WorkspaceSessionCatalogEntry& entry, const SessionAttribution& a) {
  entry.attribution_status = std::string(attribution_status_text(a.status));
  // An absent reason or confidence clears the old value, so nothing of an earlier attribution
  // survives.
  entry.attribution_reason =
      a.reason ? std::optional<std::string>(std::string(attribution_reason_text(*a.reason))) : std::nullopt;
  entry.attribution_confidence =
      a.confidence ? std::optional<std::string>(std::string(attribution_confidence_text(*a.confidence))) : std::nullopt;
  entry.matched_workspace_id = a.matched_workspace_id;
  entry.matched_workspace_label = a.matched_workspace_label;
}

WorkspaceSessionCatalogEntry apply_claude_attribution(WorkspaceSessionCatalogEntry entry,
                                                      const SessionAttribution& a) {
  apply_claude_attribution_to(entry, a);
  return entry;
}

std::optional<int64_t> claude_lookup_archived_at(const WorkspaceSessionCatalogMetadata& metadata,
                                                 std::string_view workspace_id, std::string_view session_id) {
  if (metadata.archived_at_by_session_id.empty()) return std::nullopt;
  auto [engine, id] = catalog::parse_session_key_engine(session_id);
  // The candidate keys are tried in the order given, and the first one with a stored time wins.
  for (const auto& key :
       catalog::candidate_session_keys(workspace_id, session_id, catalog::session_key_engine_name(engine))) {
    auto it = metadata.archived_at_by_session_id.find(key);
    if (it != metadata.archived_at_by_session_id.end()) return it->second;
  }
  (void)id;
  return std::nullopt;
}

namespace {
// The SHA-256 of `bytes` through a digest context kept by each thread: a
// listing names every transcript a workspace does not hold in its
// diagnostics, each with its locator, and looking the algorithm up afresh
// for each costs several times the digest itself.
bool locator_digest(std::string_view bytes, unsigned char* digest) {
  // Fetched once, on the first call, and shared by all threads. If the fetch fails the pointer
  // stays null, each call returns false, and physical_locator falls back to the one-shot SHA256.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context kept;
  unsigned int n = 0;
  // The init call starts a fresh digest on the kept context, so nothing carries over from the
  // previous path. The caller's buffer must hold SHA256_DIGEST_LENGTH bytes.
  return md && kept.ctx && EVP_DigestInit_ex(kept.ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(kept.ctx, bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(kept.ctx, digest, &n) == 1 && n == SHA256_DIGEST_LENGTH;
}
}  // namespace

std::optional<std::string> physical_locator(std::string_view path) {
  std::string_view t = trim_white_space(path);
  if (t.empty()) return std::nullopt;
  // The file name: what follows the last separator.
  const size_t slash = t.rfind('/');
  std::string stem(slash == std::string_view::npos ? t : t.substr(slash + 1));
  // A path ending in a slash leaves an empty name here. The digest still covers the whole trimmed
  // path, so two "unknown" locators of different paths can be told apart.
  if (stem.empty() || stem == "." || stem == ".." || !is_valid_utf8(stem)) stem = "unknown";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!locator_digest(t, digest)) SHA256(reinterpret_cast<const unsigned char*>(t.data()), t.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string out = stem + ":";
  // Eight bytes give sixteen digits, high half first: 0xa7 is written as "a7".
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

WorkspaceSessionCatalogEntry claude_fact_base_entry(const ClaudeListingContext& ctx,
                                                    const ClaudeSessionSourceFact& fact) {
  WorkspaceSessionCatalogEntry e;
  e.session_id = "claude:" + fact.canonical_session_id;
  e.canonical_session_id = fact.canonical_session_id;
  if (fact.parent_session_id) e.parent_session_id = "claude:" + *fact.parent_session_id;
  e.workspace_id = ctx.workspace_id;
  e.workspace_label = ctx.workspace_label;
  e.engine = "claude";
  e.title = fact.first_real_user_message.value_or("Claude Session");
  e.updated_at = std::max<int64_t>(0, fact.updated_at);
  // The lookup gets the prefixed session id, so e.session_id must be set before this line.
  if (ctx.metadata) e.archived_at = claude_lookup_archived_at(*ctx.metadata, ctx.workspace_id, e.session_id);
  e.thread_kind = "native";
  const bool partial = equals_ascii_ignore_case(fact.source_health, "partial");
  e.source_completeness = partial ? catalog::WorkspaceSessionSourceCompleteness::Partial
                                  : catalog::WorkspaceSessionSourceCompleteness::Complete;
  if (partial) e.source_status_reason = "claude-source-diagnostics";
  e.size_bytes = fact.file_size_bytes;
  e.cwd = fact.cwd;
  // These values come from the source and are provisional: the reason is what the project-folder
  // check reads, and the attribute callback may replace them.
  e.attribution_status = fact.attribution_status;
  e.attribution_reason = fact.attribution_reason;
  e.matched_workspace_id = ctx.workspace_id;
  e.matched_workspace_label = ctx.workspace_label;
  e.exists_on_disk = false;
  e.physical_path = fact.physical_path;
  return e;
}

WorkspaceSessionSourceDiagnostic unassigned_session_diagnostic(const WorkspaceSessionCatalogEntry& entry) {
  WorkspaceSessionSourceDiagnostic d;
  d.engine = entry.engine;
  // Code and reason carry the same text, the attribution reason if there is one.
  d.code = entry.attribution_reason.value_or("owner-unresolved");
  d.reason = d.code;
  d.session_id = entry.session_id;
  if (entry.physical_path) d.physical_locator = physical_locator(*entry.physical_path);
  d.cwd = entry.cwd;
  return d;
}

bool append_claude_fact_catalog_entry(const ClaudeListingContext& ctx, const ClaudeSessionSourceFact& fact,
                                      std::vector<WorkspaceSessionCatalogEntry>& out) {
  // The entry is built inside out and edited through a reference, which saves a copy. The
  // reference dies with pop_back, so the diagnostic has to be made first, and the callbacks must
  // not add to or remove from out.
  out.push_back(claude_fact_base_entry(ctx, fact));
  WorkspaceSessionCatalogEntry& entry = out.back();
  if (ctx.attribute) ctx.attribute(entry);
  if (entry.attribution_status == "unassigned") {
    if (ctx.diagnostics) ctx.diagnostics->push_back(unassigned_session_diagnostic(entry));
    out.pop_back();
    return false;
  }
  // The owner is checked after attribution because the callback may have changed workspace_id. An
  // empty owner list drops the entry, and complete runs only for one that is kept.
  for (const auto& owner : ctx.owner_workspace_ids) {
    if (owner == entry.workspace_id) {
      if (ctx.complete) ctx.complete(entry);
      return true;
    }
  }
  out.pop_back();
  return false;
}

std::optional<WorkspaceSessionCatalogEntry> claude_fact_catalog_entry(const ClaudeListingContext& ctx,
                                                                      const ClaudeSessionSourceFact& fact) {
  std::vector<WorkspaceSessionCatalogEntry> out;
  if (!append_claude_fact_catalog_entry(ctx, fact, out)) return std::nullopt;
  return std::move(out.back());
}

// Adds to whatever keys already holds. As the target is a set, duplicates collapse and the order
// of first, entries and last has no effect on the result.
void collect_workspace_session_keys(std::set<std::string>& keys, const std::vector<std::string>& first,
                                    const std::vector<WorkspaceSessionCatalogEntry>& entries,
                                    std::string_view workspace_id, const std::vector<std::string>& last) {
  keys.insert(first.begin(), first.end());
  for (const auto& e : entries) {
    if (e.workspace_id != workspace_id) continue;
    for (auto& k : catalog::catalog_entry_session_keys(e)) keys.insert(std::move(k));
  }
  keys.insert(last.begin(), last.end());
}

// Keeps first-seen order: " /a", "/a", "" and "/b" become "/a" and "/b". Comparison is by exact
// trimmed text, so "/a" and "/a/" both stay, and the linear search suits short lists.
std::vector<std::string> normalized_path_set(std::vector<std::string> texts) {
  std::vector<std::string> out;
  for (auto& t : texts) {
    std::string_view trimmed = trim_white_space(t);
    if (trimmed.empty()) continue;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace velto::claude_history
