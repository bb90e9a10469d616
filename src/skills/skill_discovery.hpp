#pragma once
// Skill discovery: each root is looked at one level deep. A folder holding a
// "SKILL.md" file is a skill named after the folder, and so is a Markdown
// file lying directly in the root, named after the file. The description
// comes from the Markdown file's front matter. The per-root lists are merged
// in precedence order and sorted by name.
//
// Everything here is blocking file-system work: run it on the blocking pool.
// Links are followed only to folders that stay inside their root, and only
// regular files are read (a FIFO named "SKILL.md" is never opened).

#include "skills/skill_roots.hpp"

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::skills {

inline constexpr uint64_t kSkillFileMaxBytes = 1'048'576;
inline constexpr int kFrontMatterMaxLines = 30;
inline constexpr std::string_view kSkillScanIoErrorPrefix = "skill scan IO error: ";
inline constexpr std::string_view kSkillScanTaskJoinFailed = "skill scan task join failed";

struct SkillEntry {
  std::string name;
  std::string path;    // the skill's Markdown file, as text
  std::string source;  // the root's source label
  std::optional<std::string> description;

  bool operator==(const SkillEntry&) const = default;
};

// Receives the warning records of a scan (problems with single roots and
// entries). The daemon keeps none of them; tests look at them.
using SkillLog = std::function<void(const std::string&)>;

// The description of a front matter: the first line must be "---"; the
// last "description:" line with a plain value before the closing "---" (within
// the first 30 lines) wins. None when the file cannot be opened or read, is
// not a regular file, is not UTF-8, or has no closing line in time.
std::optional<std::string> read_skill_description(const std::filesystem::path& file);

// The skills directly in one root, sorted by name. A root that does not
// exist gives none; a root that cannot be listed is "skill scan IO error:
// <os error>".
Result<std::vector<SkillEntry>> scan_skill_root(const std::filesystem::path& root, std::string_view source,
                                                const SkillLog& log = {});

// scan_skill_root with a failure recorded and turned into an empty list.
std::vector<SkillEntry> discover_skills_for_source(const std::filesystem::path& root, std::string_view source,
                                                   const SkillLog& log = {});

// Every custom root in order, labelled "custom"; the first root that cannot
// be listed fails the whole call.
Result<std::vector<SkillEntry>> discover_custom_skills(const std::vector<std::filesystem::path>& roots,
                                                       const SkillLog& log = {});

// Merges the per-root lists given in precedence order. Among the workspace's
// own roots the first skill of a name (trimmed, ASCII case folded) wins;
// a custom or global skill is dropped only by an earlier one of the same
// source and name. The result is sorted stably by name.
std::vector<SkillEntry> merge_discovered_skills(std::vector<std::vector<SkillEntry>> lists);

// Scans every root and merges them. Never fails.
std::vector<SkillEntry> discover_skills(SkillDiscoveryRoots roots, const SkillLog& log = {});

// {"name", "path", "source", "description" (null when absent), "enabled": true}
// per skill, in order.
nlohmann::json skills_to_json(const std::vector<SkillEntry>& skills);

}  // namespace velto::skills
