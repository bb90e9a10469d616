#include "claude_history/workspace_folders.hpp"

#include "claude_history/claude_home.hpp"
#include "platform/regular_file.hpp"
#include "storage/file_store.hpp"
#include "workspaces/workspace_entry.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace velto::claude_history {

namespace fs = std::filesystem;

namespace {

// The resolved form of a workspace folder, or nothing when it cannot be
// resolved or is the path itself. Kept per path: workspace folders are few.
std::optional<std::string> wf_resolved_folder(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> kept;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (auto it = kept.find(path); it != kept.end()) return it->second;
  }
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(path), ec);
  // A folder not there yet is looked up again next time.
  if (ec) return std::nullopt;
  std::optional<std::string> out;
  std::string given = path;
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  if (real.string() != given) out = real.string();
  std::lock_guard<std::mutex> g(mutex);
  if (kept.size() >= 1024 && !kept.contains(path)) kept.erase(kept.begin());  // bounded: one makes room
  kept.emplace(path, out);
  return out;
}

// Transcripts are at most this large to be rewritten; a larger one keeps the
// working folder it names (it is still found under the new folder).
constexpr size_t kWfTranscriptLimit = size_t{512} << 20;

// The working folder the lines of a transcript name: `"cwd":"<from>` (the
// folder or below it) becomes `"cwd":"<to>`.
Status wf_rewrite_transcript_cwd(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& moves) {
  auto read = platform::read_regular_file(file, kWfTranscriptLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return Status{};
  std::string text = std::move(read.bytes);
  bool changed = false;
  for (const auto& [from, to] : moves) {
    if (from == to) continue;
    std::string quoted_from = nlohmann::json(from).dump();
    std::string quoted_to = nlohmann::json(to).dump();
    quoted_from.pop_back();  // the closing quote: the folder itself or a path below it
    quoted_to.pop_back();
    const std::string needle = "\"cwd\":" + quoted_from;
    const std::string replacement = "\"cwd\":" + quoted_to;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
      const char next = at + needle.size() < text.size() ? text[at + needle.size()] : '\0';
      if (next != '"' && next != '/') {
        at += needle.size();
        continue;
      }
      text.replace(at, needle.size(), replacement);
      at += replacement.size();
      changed = true;
    }
  }
  if (!changed) return Status{};
  // The transcript stays as the engine made it but for the folder: its
  // permissions too.
  storage::AtomicWriteOptions options;
  options.keep_existing_mode = true;
  if (auto st = storage::write_file_atomic(file, text, options); !st)
    return err("Failed to move Claude session " + file.string() + ": " + st.error());
  return Status{};
}

Status wf_rewrite_moved(const fs::path& entry, const std::vector<std::pair<std::string, std::string>>& moves) {
  std::error_code ec;
  auto st = fs::symlink_status(entry, ec);
  if (fs::is_regular_file(st)) return entry.extension() == ".jsonl" ? wf_rewrite_transcript_cwd(entry, moves) : Status{};
  if (!fs::is_directory(st)) return Status{};
  // A session's folder (its subagents' transcripts); links are not followed.
  for (fs::recursive_directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file() || it->path().extension() != ".jsonl") continue;
    if (auto r = wf_rewrite_transcript_cwd(it->path(), moves); !r) return r;
  }
  return Status{};
}

// The project folders of the former forms of a moved folder, other than
// `target`; only real folders: a link is left as it is.
std::vector<fs::path> wf_former_project_folders(const fs::path& projects,
                                                const std::vector<std::pair<std::string, std::string>>& moves,
                                                const fs::path& target) {
  std::vector<fs::path> out;
  for (const auto& [from, _] : moves) {
    fs::path d = projects / encode_claude_project_dir(from);
    std::error_code ec;
    if (d == target || std::find(out.begin(), out.end(), d) != out.end()) continue;
    if (fs::is_directory(fs::symlink_status(d, ec))) out.push_back(std::move(d));
  }
  return out;
}

// What identifies a transcript line: the "uuid" it names, else the whole line.
std::string wf_line_key(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object())
    if (auto it = j.find("uuid"); it != j.end() && it->is_string()) return "u" + it->get<std::string>();
  return "l" + std::string(line);
}

template <class F>
void wf_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The transcript `source` joins `target`: moved there when there is none,
// else its lines that `target` lacks are appended. A file that cannot be read
// (too large, a link) is left where it is. True when `target` changed.
Result<bool> wf_join_transcript(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(source, ec))) return false;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::rename(source, target, ec);
    if (ec) return err("Failed to move Claude session " + source.string() + ": " + ec.message());
    return true;
  }
  auto from = platform::read_regular_file(source, kWfTranscriptLimit, platform::LinkPolicy::NoFollow);
  auto into = platform::read_regular_file(target, kWfTranscriptLimit, platform::LinkPolicy::NoFollow);
  if (!from.ok() || !into.ok()) return false;
  std::unordered_set<std::string> present;
  wf_each_line(into.bytes, [&](std::string_view line) { present.insert(wf_line_key(line)); });
  std::string text = std::move(into.bytes);
  if (!text.empty() && text.back() != '\n') text += '\n';
  bool added = false;
  wf_each_line(from.bytes, [&](std::string_view line) {
    if (!present.insert(wf_line_key(line)).second) return;
    text.append(line);
    text += '\n';
    added = true;
  });
  storage::AtomicWriteOptions options;
  options.keep_existing_mode = true;
  if (added)
    if (auto st = storage::write_file_atomic(target, text, options); !st)
      return err("Failed to move Claude session " + source.string() + ": " + st.error());
  fs::remove(source, ec);
  return added;
}

// Removes the empty folders of `root`, deepest first, and `root` itself when empty.
void wf_remove_empty_folders(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_symlink() && it->is_directory()) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() > b.native().size();
  });
  folders.push_back(root);
  for (const auto& f : folders) fs::remove(f, ec);  // fails, harmlessly, when not empty
}

}  // namespace

std::vector<std::string> workspace_session_folders(const workspaces::WorkspaceEntry& entry) {
  std::vector<std::string> out{entry.path};
  if (auto real = wf_resolved_folder(entry.path)) out.push_back(std::move(*real));
  return out;
}

Status move_claude_project_sessions(const fs::path& projects,
                                    const std::vector<std::pair<std::string, std::string>>& moves,
                                    const std::string& to) {
  const fs::path target = projects / encode_claude_project_dir(to);
  std::vector<fs::path> moved;
  for (const auto& source : wf_former_project_folders(projects, moves, target)) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      fs::rename(source, target, ec);
      if (ec) return err("Failed to move Claude sessions " + source.string() + ": " + ec.message());
      for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) moved.push_back(it->path());
      continue;
    }
    if (!fs::is_directory(fs::symlink_status(target, ec))) continue;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path there = target / it->path().filename();
      std::error_code probe, rc;
      if (fs::exists(fs::symlink_status(there, probe))) continue;
      fs::rename(it->path(), there, rc);
      if (rc) return err("Failed to move Claude session " + it->path().string() + ": " + rc.message());
      moved.push_back(there);
    }
    if (ec) return err("Failed to read Claude sessions " + source.string() + ": " + ec.message());
    std::error_code rm;
    fs::remove(source, rm);  // only when nothing was left behind
  }
  for (const auto& entry : moved)
    if (auto st = wf_rewrite_moved(entry, moves); !st) return st;
  return Status{};
}

Result<FolderMove> resolve_folder_move(const std::string& before, const std::string& after) {
  std::error_code ec;
  const fs::path real_after = fs::canonical(after, ec);
  if (ec) return err("the new folder cannot be resolved: " + ec.message());
  // The former folder is gone; it lay where the new one lies.
  const fs::path real_parent = fs::canonical(fs::path(before).parent_path(), ec);
  const fs::path real_before = ec ? fs::path(before) : real_parent / fs::path(before).filename();
  return FolderMove{before, after, real_before.string(), real_after.string()};
}

Status follow_moved_claude_session(const fs::path& projects, const FolderMove& move, const std::string& session_id) {
  const fs::path target = projects / encode_claude_project_dir(move.real_after);
  std::vector<fs::path> joined;
  for (const auto& source : wf_former_project_folders(projects, move.pairs(), target)) {
    std::error_code ec;
    std::vector<std::pair<fs::path, fs::path>> files{
        {source / (session_id + ".jsonl"), target / (session_id + ".jsonl")}};
    // The session's folder: its subagents' transcripts and what goes with them.
    const fs::path own = source / session_id;
    if (fs::is_directory(fs::symlink_status(own, ec))) {
      for (fs::recursive_directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink() && it->is_regular_file())
          files.emplace_back(it->path(), target / session_id / it->path().lexically_relative(own));
      if (ec) return err("Failed to read Claude session " + own.string() + ": " + ec.message());
    }
    for (const auto& [from, to] : files) {
      std::error_code probe;
      if (from.extension() != ".jsonl") {
        if (fs::exists(fs::symlink_status(to, probe))) continue;
        fs::create_directories(to.parent_path(), probe);
        if (!probe) fs::rename(from, to, probe);
        if (probe) return err("Failed to move Claude session " + from.string() + ": " + probe.message());
        continue;
      }
      auto changed = wf_join_transcript(from, to);
      if (!changed) return std::move(changed).take_error();
      if (*changed) joined.push_back(to);
    }
    wf_remove_empty_folders(own);
    fs::remove(source, ec);  // only when nothing else is in it
  }
  const auto moves = move.pairs();
  for (const auto& file : joined)
    if (auto st = wf_rewrite_transcript_cwd(file, moves); !st) return st;
  return Status{};
}

}  // namespace velto::claude_history
