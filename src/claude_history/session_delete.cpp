#include "claude_history/claude_home.hpp"
#include "claude_history/session_files.hpp"
#include "common/text.hpp"
#include "platform/beneath.hpp"
#include "platform/os_error.hpp"
#include "platform/proc_table.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>

namespace velto::claude_history {

namespace fs = std::filesystem;

namespace {

class DeleteFd {
 public:
  DeleteFd() = default;
  explicit DeleteFd(int fd) : fd_(fd) {}
  DeleteFd(DeleteFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DeleteFd& operator=(DeleteFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~DeleteFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a real folder (never through a link) below `parent` (or a path).
DeleteFd delete_open_dir(int parent, const char* name) {
  return DeleteFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string delete_failure(std::string_view label, const fs::path& path, int e) {
  return "Failed to " + std::string(label) + " " + lossy_path_text(path) + ": " + platform::os_error_text(e);
}

std::function<bool(const fs::path&)>& delete_interrupt_hook() {
  static std::function<bool(const fs::path&)> hook;
  return hook;
}

// True when a test stops the delete before this removal, as a kill would.
bool delete_interrupted_at(const fs::path& shown) {
  auto& hook = delete_interrupt_hook();
  return hook && hook(shown);
}

// Removes a regular file; a link or anything else of that name is left alone
// and counts as not there.
Result<bool> delete_history_file_at(int dir_fd, const std::string& name, std::string_view label,
                                     const fs::path& shown) {
  if (delete_interrupted_at(shown)) return err(delete_failure(label, shown, EINTR));
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return err(delete_failure(label, shown, errno));
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return err(delete_failure(label, shown, errno));
  }
  return true;
}

// Removes a folder and everything in it without following any link.
int delete_tree_at(int parent_fd, const std::string& name, const fs::path& shown) {
  return platform::remove_tree_at(parent_fd, name, shown, delete_interrupted_at);
}

void delete_empty_dir_at(int parent_fd, const std::string& name, const fs::path& shown, std::optional<std::string>& error) {
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0) return;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return;
  error = "Failed to remove empty Claude subagent directory " + lossy_path_text(shown) + ": " +
          platform::os_error_text(errno);
}

// Ends the processes whose marker names the session (or whose command line
// mentions it); gives how many were ended.
size_t delete_end_session_holders(const fs::path& sessions_dir, const std::string& id) {
  size_t ended = 0;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path marker = it->path();
    if (marker.extension() != ".json") continue;
    auto read = platform::read_regular_file(marker, size_t(1) << 20, platform::LinkPolicy::NoFollow);
    if (!read.ok() || !is_valid_utf8(read.bytes)) continue;
    nlohmann::json v = nlohmann::json::parse(read.bytes, nullptr, false);
    if (!v.is_object()) continue;
    auto pid_it = v.find("pid");
    if (pid_it == v.end() || !pid_it->is_number_unsigned()) continue;
    const int pid = static_cast<int>(static_cast<uint32_t>(pid_it->get<uint64_t>()));
    auto sid = v.find("sessionId");
    const bool holds = (sid != v.end() && sid->is_string() && sid->get_ref<const std::string&>() == id) ||
                       process_command_line_mentions(pid, id);
    if (!holds) continue;
    // A process that started after its marker was last written cannot be the
    // one that wrote it: its id was reused, so it is left alone.
    struct stat st {};
    auto started = platform::process_start_time_ms(pid);
    bool same_process = started && ::stat(marker.c_str(), &st) == 0 &&
                        *started <= static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 + 2000;
    if (same_process && platform::kill_process_tree(pid)) ++ended;
    std::error_code rec;
    fs::remove(marker, rec);
  }
  return ended;
}

}  // namespace

void set_claude_delete_interrupt_hook(std::function<bool(const fs::path&)> hook) {
  delete_interrupt_hook() = std::move(hook);
}

bool process_command_line_mentions(int pid, std::string_view text) {
  if (text.empty() || pid <= 0) return false;
  auto argv = platform::read_proc_cmdline(pid);
  if (!argv) return false;
  std::string joined;
  for (const auto& a : *argv) {
    if (!joined.empty()) joined.push_back(' ');
    joined += a;
  }
  return lossy_utf8(joined).find(text) != std::string::npos;
}

Status delete_claude_session_files(std::string_view workspace_path, std::string_view session_id_text,
                                   const std::optional<fs::path>& claude_home) {
  auto parsed = parse_claude_session_id(session_id_text);
  if (!parsed) return std::move(parsed).take_error();
  const std::string& id = *parsed;
  // How many holders were ended is informational only; the daemon logs nothing of it.
  (void)(claude_home ? delete_end_session_holders(*claude_home / "sessions", id) : 0);
  if (!claude_home) return err(std::string(kNoClaudeHome));
  const fs::path projects = *claude_home / "projects";
  const auto dirs = find_claude_project_dirs(projects, fs::path(std::string(workspace_path)));
  bool found = false;
  auto sub = split_subagent_id(id);
  for (const auto& d : dirs) {
    DeleteFd dfd = delete_open_dir(AT_FDCWD, d.c_str());
    if (!dfd) continue;  // missing, or a link: nothing of this session is touched there
    if (sub) {
      const auto& [parent, agent] = *sub;
      DeleteFd pfd = delete_open_dir(dfd.get(), parent.c_str());
      if (!pfd) continue;
      DeleteFd sfd = delete_open_dir(pfd.get(), "subagents");
      if (sfd) {
        const std::string base = "agent-" + agent;
        // The transcript (what lists the subagent) goes last, so an
        // interrupted delete can be repeated.
        auto m = delete_history_file_at(sfd.get(), base + ".meta.json", "delete Claude subagent metadata",
                                        subagent_meta_path(d, parent, agent));
        if (!m) return std::move(m).take_error();
        auto t = delete_history_file_at(sfd.get(), base + ".jsonl", "delete Claude subagent transcript",
                                        subagent_transcript_path(d, parent, agent));
        if (!t) return std::move(t).take_error();
        found = found || *t || *m;
      }
      sfd = DeleteFd();
      std::optional<std::string> e;
      delete_empty_dir_at(pfd.get(), "subagents", d / parent / "subagents", e);
      if (e) return err(*e);
      pfd = DeleteFd();
      delete_empty_dir_at(dfd.get(), parent, d / parent, e);
      if (e) return err(*e);
      continue;
    }
    // The session's other parts first, its transcript (what lists it) last in
    // a second pass, so an interrupted delete leaves the session listed and
    // can be repeated.
    struct stat st {};
    if (::fstatat(dfd.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      int r = delete_tree_at(dfd.get(), id, d / id);
      if (r && r != ENOENT) return err(delete_failure("delete Claude subagent directory", d / id, r));
      if (!r) found = true;
    }
    int listing_fd = ::dup(dfd.get());
    DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!dir) {
      if (listing_fd >= 0) ::close(listing_fd);
      continue;
    }
    const std::string prefix = "agent-" + id;
    std::vector<std::string> legacy;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (is_valid_utf8(name) && name.starts_with(prefix) && name.ends_with(".jsonl")) legacy.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : legacy) {
      auto r = delete_history_file_at(dfd.get(), name, "delete legacy Claude subagent transcript", d / name);
      if (!r) return std::move(r).take_error();
    }
  }
  if (!sub) {
    for (const auto& d : dirs) {
      DeleteFd dfd = delete_open_dir(AT_FDCWD, d.c_str());
      if (!dfd) continue;
      auto t = delete_history_file_at(dfd.get(), id + ".jsonl", "delete Claude session file", d / (id + ".jsonl"));
      if (!t) return std::move(t).take_error();
      found = found || *t;
    }
  }
  if (!found) return err(std::string(kSessionFileNotFoundPrefix) + id);
  return {};
}

}  // namespace velto::claude_history
