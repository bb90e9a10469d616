/*
 * Ties a Gemini project to a new folder path, one lookup home at a time. In each home it loads the
 * registry and asks gm_owned_project() which project a former path owns. If the new path owns a
 * different project, the chat files are moved there; otherwise the markers and then the registry
 * entry are rewritten to the new path. A home without a matching project is skipped, and an error
 * stops the run with the changes made so far left in place.
 */
#include "gemini/project_move.hpp"

#include "common/text.hpp"
#include "gemini/session_files.hpp"
#include "platform/regular_file.hpp"
#include "storage/file_store.hpp"

#include <nlohmann/json.hpp>

namespace velto::gemini {

namespace {

constexpr size_t kGmRegistryLimit = size_t{16} << 20;
constexpr size_t kGmMarkerLimit = 64 * 1024;

std::optional<std::string> gm_read_marker(const fs::path& path) {
  auto read = platform::read_regular_file(path, kGmMarkerLimit, platform::LinkPolicy::NoFollow);
  if (!read.ok()) return std::nullopt;
  auto t = trim_white_space(read.bytes);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The project a folder owns in one home: its "projects.json" entry when its
// marker agrees (or is missing), else the project whose marker names it.
std::optional<std::string> gm_owned_project(const fs::path& home, const nlohmann::json& projects,
                                            const std::string& folder) {
  // The marker under "tmp" wins; the one under "history" counts only when the first is missing,
  // unreadable or blank.
  auto owner_of = [&](const std::string& slug) {
    auto marker = gm_read_marker(home / "tmp" / slug / ".project_root");
    if (!marker) marker = gm_read_marker(home / "history" / slug / ".project_root");
    return marker;
  };
  if (auto it = projects.find(folder); it != projects.end() && it->is_string()) {
    const std::string slug = it->get<std::string>();
    auto owner = owner_of(slug);
    // Only a plain folder name is answered, because the caller appends it to paths below the home.
    // A marker naming another folder overrules the entry: with /a mapped to x but x's marker
    // saying /b, the search for /a goes on to the scan below.
    if (!slug.empty() && slug.find('/') == std::string::npos && slug != "." && slug != ".." &&
        (!owner || *owner == folder))
      return slug;
  }
  std::error_code ec;
  for (fs::directory_iterator it(home / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string slug = it->path().filename().string();
    if (auto owner = owner_of(slug); owner && *owner == folder) return slug;
  }
  return std::nullopt;
}

}  // namespace

Status move_gemini_project(const std::optional<std::string>& configured, const std::optional<fs::path>& user_home,
                           const std::vector<std::string>& from, const std::string& to) {
  const GeminiHomePaths homes = gemini_home_paths(configured, user_home);
  for (const fs::path& home : homes.lookup_homes) {
    const fs::path registry = home / "projects.json";
    nlohmann::json data = nlohmann::json::object();
    auto read = platform::read_regular_file(registry, kGmRegistryLimit, platform::LinkPolicy::NoFollow);
    if (read.ok()) {
      // Parsing without exceptions yields a discarded value for malformed text, which is no object
      // either, so such a registry is left untouched.
      data = nlohmann::json::parse(read.bytes, nullptr, false);
      if (!data.is_object()) continue;  // not ours to mend
    }
    if (!data.contains("projects") || !data["projects"].is_object()) data["projects"] = nlohmann::json::object();
    // A reference into `data`: the edits made through it below are what data.dump() writes out.
    nlohmann::json& projects = data["projects"];
    std::optional<std::string> slug;
    for (const auto& f : from)
      if (!slug) slug = gm_owned_project(home, projects, f);
    if (!slug) continue;
    // When both paths already lead to the same project, there is nothing to merge, and the markers
    // and entry are simply written again.
    if (auto own = gm_owned_project(home, projects, to); own && *own != *slug) {
      // The new folder has a project already: the chats join it.
      const fs::path source = home / "tmp" / *slug / "chats";
      const fs::path target = home / "tmp" / *own / "chats";
      std::error_code ec;
      if (!fs::is_directory(fs::symlink_status(source, ec))) continue;
      fs::create_directories(target, ec);
      if (ec) return err("Failed to move Gemini chats to " + target.string() + ": " + ec.message());
      for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path moved = target / it->path().filename();
        std::error_code probe, rc;
        // A rename would replace an existing file, so a chat whose name is taken stays in the
        // source folder. Checking the link itself makes a dangling link count as taken too.
        if (fs::exists(fs::symlink_status(moved, probe))) continue;
        fs::rename(it->path(), moved, rc);
        if (rc) return err("Failed to move Gemini chat " + it->path().string() + ": " + rc.message());
      }
      // The loop ends on a listing error as well as at the end of the folder; this tells the two
      // apart.
      if (ec) return err("Failed to read Gemini chats " + source.string() + ": " + ec.message());
      continue;
    }
    for (const char* sub : {"tmp", "history"}) {
      const fs::path folder = home / sub / *slug;
      std::error_code ec;
      // A marker goes only into a real folder that exists; a missing or linked one is passed over.
      if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
      if (auto st = storage::write_file_atomic(folder / ".project_root", to); !st)
        return err("Failed to move Gemini project " + *slug + ": " + st.error());
    }
    // Former entries go before the new one is set, so the new entry survives even if `to` is also
    // among `from`. An entry that names another project stays.
    for (const auto& f : from)
      if (auto it = projects.find(f); it != projects.end() && it->is_string() && it->get<std::string>() == *slug)
        projects.erase(it);
    projects[to] = *slug;
    if (auto st = storage::write_file_atomic(registry, data.dump(2)); !st)
      return err("Failed to move Gemini project " + *slug + ": " + st.error());
  }
  return Status{};
}

}  // namespace velto::gemini
