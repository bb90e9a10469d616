/*
 * Finds, deletes and unarchives Codex session files by session id within one workspace, and works
 * out which files must stay because forked threads read them. The lookups walk the roots without
 * following links and ask two things of a file: whether its name or its `session_meta` carries the
 * id, and whether the folder it records lies in the workspace. Both answers come from its JSON
 * lines, read through one shared loop. Deletion runs in a fixed order: index the files, match ids
 * to them, drop ids whose history is still read, and only then unlink.
 */
#include "local_codex/session_delete.hpp"

#include "common/text.hpp"
#include "local_codex/line_reader.hpp"
#include "local_codex/session_roots.hpp"
#include "local_codex/session_scan.hpp"
#include "platform/os_error.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace velto::local_codex {

namespace {

std::string delete_open_error(const fs::path& path, const std::string& error) {
  return "failed to open codex session file " + session_path_text(path) + ": " + error;
}

// Trimmed because the ids it is compared with are trimmed too. Only the last extension goes:
// "rollout-x-abc.jsonl" gives "rollout-x-abc".
std::string delete_stem_of(const fs::path& path) {
  return std::string(trim_white_space(lossy_utf8(path.stem().native())));
}

std::string delete_not_found(std::string_view id) { return "codex session file not found for session " + std::string(id); }

std::string delete_ambiguous(std::string_view id, size_t count) {
  return "ambiguous codex session files for session " + std::string(id) + ": " + std::to_string(count) +
         " candidates missing workspace metadata";
}

// Reads the parsed lines of a file in order until `f` returns false. Blank
// lines, lines that are not JSON and lines that are not valid UTF-8 are
// skipped, as the listing scan skips them. Errors: the open error text, or a
// read error's own text.
template <class F>
Status delete_for_each_entry(const fs::path& path, F&& f) {
  JsonlLineReader reader(kIndexLineCap);
  if (auto st = reader.open(path); !st) return err(delete_open_error(path, st.error()));
  // The parser owns the document it hands out, so `f` must copy whatever it keeps: the next line's
  // parse overwrites it. For the same reason `f` must not start another delete_for_each_entry on
  // this thread.
  thread_local simdjson::dom::parser parser;
  std::string_view line;
  for (;;) {
    auto step = reader.next(line);
    if (step == JsonlLineReader::Next::End) return {};
    if (step == JsonlLineReader::Next::Error) return err(reader.error());
    if (trim_white_space(line).empty()) continue;
    JsonElement doc;
    // The `false` stops simdjson from copying the line first, so the reader's buffer must stay
    // readable for simdjson's padding beyond the end of the line.
    if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) continue;
    if (!f(doc)) return {};
  }
}

// The view points into the parsed document and lasts no longer than it does. A line that is no
// object, or has no text `type`, gives an empty view.
std::string_view delete_line_type(JsonElement doc) {
  auto root = json_as_object(doc);
  if (!root) return {};
  return json_text_field(*root, "type").value_or("");
}

}  // namespace

// One bad id fails the whole call, so nothing is deleted for the good ones beside it. Ids come
// back trimmed and without repeats, in order of first appearance: " a ", "b", "a" gives "a", "b".
// An empty list is valid and stays empty.
Result<std::vector<std::string>> validate_session_ids_for_delete(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& raw : ids) {
    std::string id(trim_white_space(raw));
    if (id.empty()) return err(std::string(kSessionIdRequired));
    if (id == "." || id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
        id.find("..") != std::string::npos || id.find('\0') != std::string::npos)
      return err(std::string(kInvalidSessionId));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// The id must be the whole stem or follow a dash at its end: "abc" matches "abc" and
// "rollout-x-abc", but not "rollout-xabc". The size test comes first, so the index of that dash
// cannot fall below zero.
bool session_stem_matches(std::string_view stem, std::string_view id) {
  if (id.empty()) return false;
  if (stem == id) return true;
  return stem.size() > id.size() && stem.substr(stem.size() - id.size()) == id && stem[stem.size() - id.size() - 1] == '-';
}

// The file is read to its end, because each `session_meta` id in it counts, not just the first.
// The workspace is settled by the first folder found; later folders do not change it.
Result<CodexSessionFileIndex> index_codex_session_file(const fs::path& path, std::string_view workspace_path) {
  CodexSessionFileIndex index;
  index.path = path;
  index.stem = delete_stem_of(path);
  auto st = delete_for_each_entry(path, [&](JsonElement doc) {
    if (index.workspace_match == WorkspaceMatch::Undetermined)
      if (auto cwd = read_session_meta_cwd(doc))
        index.workspace_match = path_is_same_or_under(*cwd, workspace_path) ? WorkspaceMatch::Yes : WorkspaceMatch::No;
    if (auto id = read_session_meta_id(doc)) index.session_ids.insert(std::move(*id));
    return true;
  });
  if (!st) return std::move(st).take_error();
  return index;
}

Result<std::vector<CodexSessionDeleteResult>> delete_codex_session_files_blocking(
    const std::vector<std::string>& session_ids, const std::string& workspace_path, const std::vector<fs::path>& roots) {
  std::vector<CodexSessionFileIndex> indexes;
  // Every file is indexed before the first unlink, so a file that cannot be read ends the call
  // with nothing deleted.
  for (const auto& file : collect_session_files(roots, WalkLinks::Never)) {
    auto index = index_codex_session_file(file, workspace_path);
    if (!index) return std::move(index).take_error();
    indexes.push_back(std::move(*index));
  }
  std::vector<CodexSessionDeleteResult> errors;
  std::vector<std::pair<std::string, std::vector<const CodexSessionFileIndex*>>> to_delete;
  for (const auto& id : session_ids) {
    // These pointers lead into `indexes`, which must not grow or be reordered from here on. A file
    // known to belong to another workspace enters neither list, so an id that has only such files
    // is reported as not found.
    std::vector<const CodexSessionFileIndex*> candidates, held_back;
    for (const auto& index : indexes) {
      if (!session_stem_matches(index.stem, id) && !index.session_ids.count(id)) continue;
      if (index.workspace_match == WorkspaceMatch::Yes)
        candidates.push_back(&index);
      else if (index.workspace_match == WorkspaceMatch::Undetermined)
        held_back.push_back(&index);
    }
    // Files without workspace metadata count only when no file surely belongs to the workspace,
    // and then only if there is exactly one. One sure file and two unknown ones: the sure one
    // alone is taken. No sure file and two unknown ones: the id is refused as ambiguous, with the
    // count 2.
    if (candidates.empty()) {
      if (held_back.size() == 1) {
        candidates = held_back;
      } else {
        errors.push_back({id, held_back.empty() ? delete_not_found(id) : delete_ambiguous(id, held_back.size()), 0, false});
        continue;
      }
    }
    to_delete.emplace_back(id, std::move(candidates));
  }
  // A rollout that another session's history reads stays.
  if (!to_delete.empty()) {
    // Only ids that have files to delete are counted as leaving. An id that failed above stays on
    // disk, so if it is a fork it still protects the history it reads.
    std::vector<std::string> found;
    for (const auto& entry : to_delete) found.push_back(entry.first);
    auto refused = history_refusals(collect_history_lineage(roots), found);
    std::erase_if(to_delete, [&](const auto& entry) {
      auto it = refused.find(entry.first);
      if (it == refused.end()) return false;
      errors.push_back({entry.first, history_readers_refusal(entry.first, it->second), 0, false});
      return true;
    });
  }
  // One file can match two ids, by its name and by an id inside it. Without this set, the second
  // id would try to unlink a path already gone and report an error.
  std::set<std::string> handled;
  std::vector<CodexSessionDeleteResult> results = std::move(errors);
  for (const auto& [id, files] : to_delete) {
    CodexSessionDeleteResult r{id, std::nullopt, 0, false};
    for (const auto* index : files) {
      if (!handled.insert(index->path.native()).second) {
        ++r.deleted_count;  // deleted for an earlier id of this call
        continue;
      }
      if (::unlink(index->path.c_str()) != 0) {
        r.error = "failed to delete codex session file " + session_path_text(index->path) + ": " +
                  platform::os_error_text(errno);
        r.deleted_count = 0;
        break;
      }
      ++r.deleted_count;
    }
    // An id's failure stays its own: the loop goes on with the next id. The results list the
    // refused ids first, so their order is not that of `session_ids`.
    r.deleted = !r.error && r.deleted_count > 0;
    results.push_back(std::move(r));
  }
  return results;
}

// The name is tried first, so a file that matches by name is not opened at all. Otherwise the
// first `session_meta` line alone decides, whereas index_codex_session_file gathers the ids of all
// of them. A blank id matches nothing.
Result<bool> codex_session_file_matches_id(const fs::path& path, std::string_view session_id) {
  std::string_view id = trim_white_space(session_id);
  if (id.empty()) return false;
  if (session_stem_matches(delete_stem_of(path), id)) return true;
  bool matches = false;
  auto st = delete_for_each_entry(path, [&](JsonElement doc) {
    if (delete_line_type(doc) != "session_meta") return true;
    // The dereference holds because delete_line_type gives "session_meta" only for a line that is
    // an object.
    if (auto payload = json_object_field(*json_as_object(doc), "payload"))
      if (auto pid = json_text_field(*payload, "id")) matches = trim_white_space(*pid) == id;
    return false;
  });
  if (!st) return std::move(st).take_error();
  return matches;
}

// The first `session_meta` or `turn_context` line that names a folder decides and ends the
// reading. If there is none, the answer stays Undetermined, which callers treat differently from
// No.
Result<WorkspaceMatch> codex_session_file_workspace_match(const fs::path& path, std::string_view workspace_path) {
  WorkspaceMatch match = WorkspaceMatch::Undetermined;
  auto st = delete_for_each_entry(path, [&](JsonElement doc) {
    auto type = delete_line_type(doc);
    if (type != "session_meta" && type != "turn_context") return true;
    auto cwd = read_session_meta_cwd(doc);
    if (!cwd) return true;
    match = path_is_same_or_under(*cwd, workspace_path) ? WorkspaceMatch::Yes : WorkspaceMatch::No;
    return false;
  });
  if (!st) return std::move(st).take_error();
  return match;
}

// Applies the same preference as deletion: sure files first, else a single unknown one, else an
// error. A successful answer therefore holds at least one path. A file that cannot be read ends
// the search, even after a match.
Result<std::vector<fs::path>> find_codex_session_file(std::string_view session_id, std::string_view workspace_path,
                                                      const std::vector<fs::path>& roots) {
  std::vector<fs::path> matches, held_back;
  for (const auto& file : collect_session_files(roots, WalkLinks::Never)) {
    auto is_match = codex_session_file_matches_id(file, session_id);
    if (!is_match) return std::move(is_match).take_error();
    if (!*is_match) continue;
    auto where = codex_session_file_workspace_match(file, workspace_path);
    if (!where) return std::move(where).take_error();
    if (*where == WorkspaceMatch::Yes)
      matches.push_back(file);
    else if (*where == WorkspaceMatch::Undetermined)
      held_back.push_back(file);
  }
  if (!matches.empty()) return matches;
  if (held_back.size() == 1) return held_back;
  if (held_back.size() > 1) return err(delete_ambiguous(session_id, held_back.size()));
  return err(delete_not_found(session_id));
}

// An empty answer is no error: either no archived file matches, or a live rollout does. Files
// without workspace metadata are included here, and several of them are not refused as ambiguous.
Result<std::vector<fs::path>> archived_codex_session_files(std::string_view session_id,
                                                           std::string_view workspace_path,
                                                           const std::vector<fs::path>& roots) {
  std::vector<fs::path> archived;
  const std::string live_suffix = "-" + std::string(trim_white_space(session_id)) + ".jsonl";
  for (const auto& file : collect_session_files(roots, WalkLinks::Never)) {
    // The app-server finds a live thread by its rollout's name only.
    const bool in_archive = is_archived_session_file(session_path_text(file));
    if (!in_archive && !file.filename().native().ends_with(live_suffix)) continue;
    auto is_match = codex_session_file_matches_id(file, session_id);
    if (!is_match) return std::move(is_match).take_error();
    if (!*is_match) continue;
    auto where = codex_session_file_workspace_match(file, workspace_path);
    if (!where) return std::move(where).take_error();
    if (*where == WorkspaceMatch::No) continue;
    // A live rollout is the one the app-server opens: the thread is not
    // archived, and moving an archived copy back would replace its history.
    if (!in_archive) return std::vector<fs::path>{};
    archived.push_back(file);
  }
  return archived;
}

// The archived file must lie directly in its archive folder, since the sessions folder is looked
// for beside that folder. A name without a leading date goes straight into the sessions folder.
Result<fs::path> restore_archived_codex_session_file(const fs::path& archived) {
  const std::string name = archived.filename().native();
  // "rollout-YYYY-MM-DDThh-mm-ss-<id>.jsonl": the day folder of its start.
  fs::path folder = archived.parent_path().parent_path() / std::string(kSessionsFolder);
  auto digits = [&](size_t at, size_t n) {
    if (name.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  // For "rollout-2025-03-07T10-00-00-abc.jsonl", positions 8, 13 and 16 give "2025", "03" and
  // "07", so the file goes to 2025/03/07. The digits are checked first so that no other text
  // becomes a folder name.
  if (name.starts_with("rollout-") && digits(8, 4) && name.size() > 18 && name[12] == '-' && digits(13, 2) &&
      name[15] == '-' && digits(16, 2))
    folder = folder / name.substr(8, 4) / name.substr(13, 2) / name.substr(16, 2);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return err("failed to unarchive codex session file " + session_path_text(archived) + ": " +
               platform::os_error_text(ec));
  // Linking needs both names on one filesystem. If it fails, for that reason or because the target
  // exists, the archived file is left as it was.
  const fs::path target = folder / name;
  // A link first, so that a file of that name is never replaced.
  if (::link(archived.c_str(), target.c_str()) != 0)
    return err("failed to unarchive codex session file " + session_path_text(archived) + ": " +
               platform::os_error_text(errno));
  // If the archived name has already gone, the new link still holds the file, so that counts as
  // success. On any other failure the new link is removed, so that the thread is not left both
  // live and archived.
  if (::unlink(archived.c_str()) != 0 && errno != ENOENT) {
    // Saved first, because the second unlink can overwrite `errno`.
    const int e = errno;
    ::unlink(target.c_str());
    return err("failed to unarchive codex session file " + session_path_text(archived) + ": " +
               platform::os_error_text(e));
  }
  return target;
}

// Maps each source thread to the threads that read it directly: a file of thread B whose
// `history_base` names A adds B under A.
HistoryLineage collect_history_lineage(const std::vector<fs::path>& roots) {
  HistoryLineage lineage;
  for (const auto& file : collect_session_files(roots, WalkLinks::Never)) {
    std::optional<std::string> reader, source;
    // Only the first entry: a fork's session_meta opens its file.
    (void)delete_for_each_entry(file, [&](JsonElement doc) {
      auto root = json_as_object(doc);
      if (!root || json_text_field(*root, "type") != std::optional<std::string_view>("session_meta")) return false;
      auto payload = json_object_field(*root, "payload");
      if (!payload) return false;
      reader = first_nonblank_text_field(*payload, {"id", "session_id"});
      if (auto base = json_object_field(*payload, "history_base"))
        source = first_nonblank_text_field(*base, {"thread_id"});
      return false;
    });
    // A thread that names itself as its base is left out, or it would appear as its own reader.
    if (reader && source && *reader != *source) lineage[*source].insert(*reader);
  }
  return lineage;
}

// Follows readers of readers too. A reader in `leaving` is neither reported nor followed, so
// whatever reads that one must be found by asking about it in turn, as history_refusals does.
// `found` also ends the walk when threads refer to each other in a circle.
std::vector<std::string> history_readers(const HistoryLineage& lineage, std::string_view session_id,
                                         const std::set<std::string>& leaving) {
  std::set<std::string> found;
  std::vector<std::string> pending{std::string(session_id)};
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    auto it = lineage.find(id);
    if (it == lineage.end()) continue;
    for (const auto& reader : it->second)
      if (reader != session_id && !leaving.count(reader) && found.insert(reader).second) pending.push_back(reader);
  }
  return {found.begin(), found.end()};
}

// Say B reads A, C reads B, and the ids are A, B. In the first pass A passes, since its only
// reader is leaving, but B is refused because of C. In the second pass B stays, so A is refused
// too. Each pass that changes something removes an id from `leaving`, so the loop ends.
std::map<std::string, std::vector<std::string>> history_refusals(const HistoryLineage& lineage,
                                                                 const std::vector<std::string>& ids) {
  std::set<std::string> leaving(ids.begin(), ids.end());
  std::map<std::string, std::vector<std::string>> refused;
  // An id that stays can hold back one that was to go with it: until nothing changes.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& id : ids) {
      if (!leaving.count(id) || history_readers(lineage, id, leaving).empty()) continue;
      leaving.erase(id);
      refused[id];
      changed = true;
    }
  }
  // The lists are filled in only now, when it is settled who stays: A gets B and C, B gets C.
  // Since `leaving` only shrinks, a refused id still has at least one reader to name.
  for (auto& [id, readers] : refused) readers = history_readers(lineage, id, leaving);
  return refused;
}

std::string history_readers_refusal(std::string_view session_id, const std::vector<std::string>& readers) {
  std::string text = "codex session " + std::string(session_id) +
                     " cannot be deleted: threads forked from it still read its history: ";
  for (size_t i = 0; i < readers.size(); ++i) text += (i ? ", " : "") + readers[i];
  return text;
}

}  // namespace velto::local_codex
