#include "git/upstream.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace velto::git {

namespace {

using RefspecPtr = std::unique_ptr<git_refspec, Git2Deleter<git_refspec, git_refspec_free>>;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The value of a single-valued key; none when it is unset or unreadable.
std::optional<std::string> upstream_config_value(git_config* config, const std::string& key) {
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config, key.c_str()) != 0 || !entry) return std::nullopt;
  std::optional<std::string> value;
  if (entry->value) value = std::string(entry->value);
  git_config_entry_free(entry);
  return value;
}

// Every value of a multi-valued key, in the configuration's order, through
// the iterator without a pattern. None when the configuration fails.
std::optional<std::vector<std::string>> upstream_config_values(git_config* config, const std::string& key) {
  std::vector<std::string> values;
  git_config_iterator* raw = nullptr;
  int rc = git_config_multivar_iterator_new(&raw, config, key.c_str(), nullptr);
  if (rc == GIT_ENOTFOUND) return values;
  if (rc != 0) return std::nullopt;
  std::unique_ptr<git_config_iterator, Git2Deleter<git_config_iterator, git_config_iterator_free>> it(raw);
  for (;;) {
    git_config_entry* entry = nullptr;
    rc = git_config_next(&entry, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return std::nullopt;
    values.emplace_back(entry->value ? entry->value : "");
  }
  return values;
}

// libgit2 completes a fetch refspec's destination that is no full ref name:
// "heads/x" becomes "refs/heads/x", any other "x" becomes "refs/heads/x".
std::string completed_destination(std::string name) {
  if (name.starts_with("refs/")) return name;
  if (name.starts_with("heads/")) return "refs/" + name;
  return std::string(kHeadsPrefix) + name;
}

}  // namespace

std::optional<std::string> branch_upstream_name(git_repository* repo, const char* branch_ref) {
  if (!branch_ref) return std::nullopt;
  std::string_view ref = branch_ref;
  if (!ref.starts_with(kHeadsPrefix)) return std::nullopt;
  const std::string branch(ref.substr(kHeadsPrefix.size()));

  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
  ConfigPtr config(raw);
  auto remote = upstream_config_value(config.get(), "branch." + branch + ".remote");
  auto merge = upstream_config_value(config.get(), "branch." + branch + ".merge");
  if (!remote || !merge || remote->empty() || merge->empty()) return std::nullopt;
  if (*remote == ".") return merge;

  int valid = 0;
  if (git_remote_name_is_valid(&valid, remote->c_str()) != 0 || !valid) return std::nullopt;
  // A remote exists when it has an address to fetch from or push to.
  if (!upstream_config_value(config.get(), "remote." + *remote + ".url") &&
      !upstream_config_value(config.get(), "remote." + *remote + ".pushurl"))
    return std::nullopt;
  auto specs = upstream_config_values(config.get(), "remote." + *remote + ".fetch");
  if (!specs) return std::nullopt;
  // Every refspec must parse, as the remote's own lookup demands.
  std::vector<std::pair<RefspecPtr, bool>> parsed;
  for (const auto& text : *specs) {
    git_refspec* raw_spec = nullptr;
    if (git_refspec_parse(&raw_spec, text.c_str(), 1) != 0) return std::nullopt;
    parsed.emplace_back(RefspecPtr(raw_spec), text.starts_with('^'));
  }
  for (const auto& [spec, negative] : parsed) {
    if (!git_refspec_src_matches(spec.get(), merge->c_str())) continue;
    if (negative) return std::nullopt;
    Git2Buf out;
    if (git_refspec_transform(&out.buf, spec.get(), merge->c_str()) != 0) return std::nullopt;
    return completed_destination(out.str());
  }
  return std::nullopt;
}

ReferencePtr branch_upstream_reference(git_repository* repo, git_reference* branch) {
  auto name = branch_upstream_name(repo, git_reference_name(branch));
  if (!name || name->find('\0') != std::string::npos) return nullptr;
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, name->c_str()) != 0) return nullptr;
  return ReferencePtr(raw);
}

}  // namespace velto::git
