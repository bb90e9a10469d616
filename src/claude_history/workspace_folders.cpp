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
  if (kept.size() >= 1024) kept.clear();  // bounded: start over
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
  if (auto st = storage::write_file_atomic(file, text); !st)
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
  std::vector<fs::path> sources;
  for (const auto& [from, _] : moves) {
    fs::path d = projects / encode_claude_project_dir(from);
    if (d != target && std::find(sources.begin(), sources.end(), d) == sources.end()) sources.push_back(d);
  }
  std::vector<fs::path> moved;
  for (const auto& source : sources) {
    std::error_code ec;
    // Only a real folder is moved: a link is left as it is.
    if (!fs::is_directory(fs::symlink_status(source, ec))) continue;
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

}  // namespace velto::claude_history
