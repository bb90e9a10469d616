/*
 * Finds skills on disk and turns them into one sorted list. discover_skills runs scan_skill_root
 * over the configured roots, and the resulting lists go to merge_discovered_skills, where their
 * order decides which duplicate survives. Within a scan, entries are reached relative to open
 * directory descriptors rather than by full path, so checks and reads stay tied to the same folder
 * even if a path is renamed meanwhile. Descriptions are read line by line from the front matter,
 * and a skill without a usable one is still listed. Problems with single entries go to the log and
 * do not stop the scan.
 */
#include "skills/skill_discovery.hpp"

#include "common/text.hpp"
#include "files/fs_util.hpp"
#include "platform/os_error.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace velto::skills {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

constexpr size_t kSkillLineBufferBytes = 8192;

// The log defaults to an empty std::function, and calling one of those throws, hence the test.
void skill_record(const SkillLog& log, const std::string& text) {
  if (log) log(text);
}

// A path as the records show it: in double quotes, with backslashes and
// quotes escaped.
std::string quoted_skill_path(const fs::path& p) {
  std::string out = "\"";
  for (char c : files::path_text(p)) {
    // A path a"b\c comes out as "a\"b\\c", so the closing quote stays unambiguous.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Lines of an open file, read through a fixed buffer, never more than the
// skill file cap in all.
class SkillLineReader {
 public:
  explicit SkillLineReader(int fd) : fd_(fd) {}

  enum class Got { Line, End, Failed };

  // The next line without its line feed and without a carriage return before it.
  Got next(std::string& line) {
    // Looks for a line feed in the buffered bytes and reads another chunk only when there is none,
    // so one call may read several times or not at all.
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        break;
      }
      // The bytes up to here hold no line feed, so the next search starts after them instead of
      // going over a long line again.
      scanned_ = buffer_.size();
      if (eof_) {
        // Text after the last line feed is still handed out as a line; End follows on the next
        // call.
        if (buffer_.empty()) return Got::End;
        line = std::move(buffer_);
        // A moved-from string has an unspecified value, so it is cleared before it is used again.
        buffer_.clear();
        scanned_ = 0;
        break;
      }
      // Tested before each read, so a file of exactly 1,048,576 bytes passes, and at most one
      // chunk beyond the cap is ever taken in.
      if (total_ > kSkillFileMaxBytes) return Got::Failed;  // grew past the cap while being read
      char chunk[kSkillLineBufferBytes];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Got::Failed;
      }
      if (n == 0) {
        eof_ = true;
        // Goes round once more so that bytes left in the buffer are delivered before End.
        continue;
      }
      total_ += static_cast<uint64_t>(n);
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Got::Line;
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  uint64_t total_ = 0;
  bool eof_ = false;
};

// Matches a bare ">" or "|", optionally followed by "-" or "+". In YAML these announce text on the
// following lines, which this line-based reader does not collect.
bool is_block_scalar_indicator(std::string_view v) {
  if (v.empty() || (v[0] != '>' && v[0] != '|')) return false;
  return v.size() == 1 || (v.size() == 2 && (v[1] == '-' || v[1] == '+'));
}

std::optional<std::string> description_from_fd(int fd) {
  SkillLineReader reader(fd);
  std::string line;
  if (reader.next(line) != SkillLineReader::Got::Line || !is_valid_utf8(line)) return std::nullopt;
  if (trim_white_space(line) != "---") return std::nullopt;
  std::optional<std::string> description;
  for (int number = 2; number <= kFrontMatterMaxLines; ++number) {
    // End of file, a read error or bad UTF-8 before the closing line discards a description
    // already found.
    if (reader.next(line) != SkillLineReader::Got::Line || !is_valid_utf8(line)) return std::nullopt;
    std::string_view t = trim_white_space(line);
    if (t.empty() || t.front() == '#') continue;
    if (t == "---") return description;
    // Splits at the first colon only, so "description: fix: typos" gives "fix: typos".
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ascii_ignore_case(trim_white_space(t.substr(0, colon)), "description")) continue;
    std::string_view value = trim_white_space(t.substr(colon + 1));
    if (value.empty()) continue;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one. An empty pair of quotes leaves nothing and is skipped below.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (value.empty() || is_block_scalar_indicator(value)) continue;
    // A later line overwrites an earlier one. The copy is needed because the view points into the
    // line buffer, which the next read refills.
    description = std::string(value);
  }
  return std::nullopt;
}

// Opens a regular file at `dir`/`name` without following a link and without
// blocking on a FIFO; invalid when it is anything else.
UniqueFd open_regular_skill_file(int dir, const char* name) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer. O_NOFOLLOW makes the open fail
  // when the name itself is a link.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fd;
  struct stat st {};
  // The type is checked on the opened descriptor, so the file tested is the very one that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

std::optional<std::string> description_at(int dir, const char* name) {
  UniqueFd fd = open_regular_skill_file(dir, name);
  if (!fd) return std::nullopt;
  return description_from_fd(fd.get());
}

// Splits a file name into its stem and extension the way a path library
// does: the extension follows the last dot, unless that dot starts the name.
std::pair<std::string_view, std::optional<std::string_view>> split_skill_file_name(std::string_view name) {
  // "review.md" gives "review" and "md", "a.b.md" gives "a.b" and "md", and ".md" has no
  // extension. The name ".." needs its own test because its last dot is not at position 0.
  size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_markdown_extension(std::optional<std::string_view> ext) {
  return ext && ext->size() == 2 && equals_ascii_ignore_case(*ext, "md");
}

// Used only as the key for comparing names, so " Review" and "review" collide; the entry keeps its
// own spelling.
std::string fold_skill_name(std::string_view name) { return ascii_lower(trim_white_space(name)); }

// Chooses how merge_discovered_skills looks for duplicates. Custom skills count as global here,
// and a source missing from this list is treated as one of the workspace's own.
bool is_global_skill_source(std::string_view source) {
  return source == kSourceCustom || source == kSourceGlobalClaude || source == kSourceGlobalClaudePlugin ||
         source == kSourceGlobalCodex || source == kSourceGlobalAgents || source == kSourceGlobalGemini;
}

void sort_skills_by_name(std::vector<SkillEntry>& skills) {
  // Names compare byte by byte, so "Zeta" comes before "alpha". Stability keeps equal names in the
  // order they arrived, which after a merge is the precedence order.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const SkillEntry& a, const SkillEntry& b) { return a.name < b.name; });
}

}  // namespace

std::optional<std::string> read_skill_description(const fs::path& file) {
  // O_NOFOLLOW covers only the last part of the path; links among the parent folders are still
  // followed.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return description_from_fd(fd.get());
}

Result<std::vector<SkillEntry>> scan_skill_root(const fs::path& root, std::string_view source, const SkillLog& log) {
  std::vector<SkillEntry> out;
  struct stat root_stat {};
  if (::stat(root.c_str(), &root_stat) != 0) return out;  // no such root: no skills, no record

  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return err(std::string(kSkillScanIoErrorPrefix) + platform::os_error_text(errno));

  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // root_fd usable for the lookups relative to the root.
  int listing = ::dup(root_fd.get());
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    // Saved at once, because close may change errno before the text is built.
    int e = errno;
    if (listing >= 0) ::close(listing);
    return err(std::string(kSkillScanIoErrorPrefix) + platform::os_error_text(e));
  }

  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call. After an error the entries found so far are kept.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0)
        skill_record(log, "Failed to read dir entry in " + quoted_skill_path(root) + ": " +
                              platform::os_error_text(errno));
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    const fs::path entry_path = root / std::string(name);

    struct stat st {};
    // Looks at the entry itself, not at what a link points to, so that links get their own branch
    // below.
    if (::fstatat(root_fd.get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      skill_record(log, "Failed to stat " + quoted_skill_path(entry_path) + ": " + platform::os_error_text(errno));
      continue;
    }

    // A skill folder is held open as a path (search access is enough to reach
    // its SKILL.md); its checks and reads all go through this descriptor.
    UniqueFd folder;
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // The same lookup with links followed; a dangling link fails here and is recorded.
      if (::fstatat(root_fd.get(), d->d_name, &target, 0) != 0) {
        skill_record(log, "Failed to resolve skill symlink " + quoted_skill_path(entry_path) + ": " +
                              platform::os_error_text(errno));
        continue;
      }
      if (!S_ISDIR(target.st_mode)) continue;  // a link to a file is never a skill
      // Wherever the target lies (skills are often linked in from a dotfiles
      // folder): only its own SKILL.md is read, never through a further link.
      folder = UniqueFd(::openat(root_fd.get(), d->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder) continue;
    } else if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the moment between the stat and this open: if the folder has been
      // swapped for a link by then, the open fails and the entry is skipped.
      folder = UniqueFd(::openat(root_fd.get(), d->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder) continue;
    }

    if (folder) {
      const fs::path candidate = entry_path / "SKILL.md";
      struct stat md {};
      // A folder without SKILL.md is simply not a skill, so nothing is recorded. A SKILL.md that
      // is itself a link is not a regular file and is passed over as well.
      if (::fstatat(folder.get(), "SKILL.md", &md, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(md.st_mode)) continue;
      if (static_cast<uint64_t>(md.st_size) > kSkillFileMaxBytes) {
        skill_record(log, "Skipping oversized nested skill file " + quoted_skill_path(candidate) + " (" +
                              std::to_string(md.st_size) + " bytes)");
        continue;
      }
      // Names end up in JSON strings, and nlohmann::json by default throws on invalid UTF-8 when
      // it writes them out.
      if (name.empty() || !is_valid_utf8(name)) continue;
      out.push_back(SkillEntry{std::string(name), files::path_text(candidate), std::string(source),
                               description_at(folder.get(), "SKILL.md")});
      continue;
    }

    if (!S_ISREG(st.st_mode)) {
      // FIFOs, sockets and devices are never read.
      skill_record(log, "Skipping non-regular skill file " + quoted_skill_path(entry_path));
      continue;
    }
    // Comes before the extension test, so a large file of another type directly in the root is
    // recorded too.
    if (static_cast<uint64_t>(st.st_size) > kSkillFileMaxBytes) {
      skill_record(log, "Skipping oversized skill file " + quoted_skill_path(entry_path) + " (" +
                            std::to_string(st.st_size) + " bytes)");
      continue;
    }
    // Both parts are views into the directory entry, which the next readdir may overwrite; the
    // skill therefore gets its own copy of the stem.
    auto [stem, ext] = split_skill_file_name(name);
    if (!is_markdown_extension(ext)) continue;
    if (stem.empty() || !is_valid_utf8(stem)) continue;
    out.push_back(SkillEntry{std::string(stem), files::path_text(entry_path), std::string(source),
                             description_at(root_fd.get(), d->d_name)});
  }
  ::closedir(dir);

  sort_skills_by_name(out);
  return out;
}

std::vector<SkillEntry> discover_skills_for_source(const fs::path& root, std::string_view source,
                                                   const SkillLog& log) {
  auto scanned = scan_skill_root(root, source, log);
  if (scanned) return std::move(*scanned);
  skill_record(log, "Skill discovery failed in " + quoted_skill_path(root) + " for source " + std::string(source) +
                        ": " + scanned.error());
  return {};
}

Result<std::vector<SkillEntry>> discover_custom_skills(const std::vector<fs::path>& roots, const SkillLog& log) {
  std::vector<SkillEntry> out;
  for (const fs::path& root : roots) {
    auto scanned = scan_skill_root(root, kSourceCustom, log);
    // Returning here also drops the skills already gathered from earlier custom roots.
    if (!scanned) return std::move(scanned).take_error();
    out.insert(out.end(), std::make_move_iterator(scanned->begin()), std::make_move_iterator(scanned->end()));
  }
  return out;
}

std::vector<SkillEntry> merge_discovered_skills(std::vector<std::vector<SkillEntry>> lists) {
  std::set<std::string> global_seen;
  std::set<std::string> local_seen;
  std::vector<SkillEntry> out;
  for (auto& list : lists) {
    for (auto& entry : list) {
      // If project_claude has "Review" and project_codex has "review", only the first is kept. A
      // "review" from global_claude stays beside it, since its key carries the source and goes
      // into the other set.
      std::string folded = fold_skill_name(entry.name);
      bool fresh = is_global_skill_source(entry.source)
                       ? global_seen.insert(entry.source + "::" + folded).second
                       : local_seen.insert(std::move(folded)).second;
      if (fresh) out.push_back(std::move(entry));
    }
  }
  sort_skills_by_name(out);
  return out;
}

std::vector<SkillEntry> discover_skills(SkillDiscoveryRoots roots, const SkillLog& log) {
  auto optional_root = [&](const std::optional<fs::path>& root, std::string_view source) {
    return root ? discover_skills_for_source(*root, source, log) : std::vector<SkillEntry>{};
  };
  auto workspace_managed = optional_root(roots.workspace_managed, kSourceWorkspaceManaged);
  auto project_claude = discover_skills_for_source(roots.project_claude, kSourceProjectClaude, log);
  auto project_codex = discover_skills_for_source(roots.project_codex, kSourceProjectCodex, log);
  auto project_agents = discover_skills_for_source(roots.project_agents, kSourceProjectAgents, log);
  auto project_gemini = discover_skills_for_source(roots.project_gemini, kSourceProjectGemini, log);
  auto global_claude = optional_root(roots.global_claude, kSourceGlobalClaude);
  std::vector<SkillEntry> global_claude_plugin;
  // All plugin roots share one source label, so for a name found in two of them the merge keeps
  // the one from the earlier root.
  for (const fs::path& root : roots.global_claude_plugin) {
    auto found = discover_skills_for_source(root, kSourceGlobalClaudePlugin, log);
    global_claude_plugin.insert(global_claude_plugin.end(), std::make_move_iterator(found.begin()),
                                std::make_move_iterator(found.end()));
  }
  auto global_codex = optional_root(roots.global_codex, kSourceGlobalCodex);
  auto global_agents = optional_root(roots.global_agents, kSourceGlobalAgents);
  auto global_gemini = optional_root(roots.global_gemini, kSourceGlobalGemini);
  std::vector<SkillEntry> custom;
  // One custom root that cannot be listed costs all custom skills, but the other sources are still
  // merged.
  if (auto found = discover_custom_skills(roots.custom, log)) {
    custom = std::move(*found);
  } else {
    skill_record(log, "Custom skill discovery failed: " + found.error());
  }

  std::vector<std::vector<SkillEntry>> lists;
  lists.reserve(11);
  // This order is the precedence used by the merge. The list holds pointers because elements of an
  // initializer list are const and would be copied, whereas the vectors can be moved through the
  // pointers.
  for (auto* list : {&workspace_managed, &project_claude, &project_codex, &project_agents, &project_gemini, &custom,
                     &global_claude, &global_claude_plugin, &global_codex, &global_agents, &global_gemini})
    lists.push_back(std::move(*list));
  return merge_discovered_skills(std::move(lists));
}

nlohmann::json skills_to_json(const std::vector<SkillEntry>& skills) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  nlohmann::json out = nlohmann::json::array();
  for (const SkillEntry& s : skills) {
    nlohmann::json item = {{"name", s.name}, {"path", s.path}, {"source", s.source}, {"enabled", true}};
    item["description"] = s.description ? nlohmann::json(*s.description) : nlohmann::json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace velto::skills
