#include "workspaces/agent_files.hpp"

#include "codex/codex_home.hpp"
#include "platform/os_error.hpp"
#include "storage/file_store.hpp"
#include "workspaces/lookups.hpp"
#include "workspaces/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velto::workspaces {

namespace {

std::string text_of(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// Follows links; false when the metadata cannot be read.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Reads the whole regular file at `p` without following a final link.
Result<std::string> read_whole_file(const fs::path& p, std::string_view name) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Only regular files: a folder, a pipe or a device is refused before any read.
    int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return err(text_of("Failed to read ", name, ": ", platform::os_error_text(e)));
  }
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(text_of("Failed to read ", name, ": ", platform::os_error_text(e)));
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<fs::path> canonical_root(const fs::path& root, std::string_view label) {
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (ec) return err(text_of("Failed to resolve ", label, ": ", platform::os_error_text(ec)));
  if (!fs::is_directory(canon, ec)) return err(text_of(label, " is not a directory"));
  return canon;
}

// `W/.claude` when it exists and resolves inside the workspace folder.
std::optional<fs::path> claude_folder(const fs::path& workspace) {
  fs::path folder = workspace / std::string(kClaudeFolder);
  if (!metadata_readable(folder)) return std::nullopt;
  std::error_code ec;
  fs::path w = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  fs::path c = fs::canonical(folder, ec);
  if (ec || !path_is_within(w, c)) return std::nullopt;
  return folder;
}

FileTargetPolicy workspace_claude_policy() { return *file_target_policy(FileScope::Workspace, FileKind::Claude); }

}  // namespace

Result<FileTargetPolicy> file_target_policy(FileScope scope, FileKind kind) {
  if (scope == FileScope::Workspace) {
    switch (kind) {
      case FileKind::Agents: return FileTargetPolicy{"AGENTS.md", kWorkspaceRootLabel, false, false, false, 0644};
      case FileKind::Claude: return FileTargetPolicy{"CLAUDE.md", kWorkspaceRootLabel, false, false, false, 0644};
      case FileKind::Config: return err(std::string(kConfigOnlyGlobal));
      case FileKind::Auth: return err(std::string(kAuthOnlyGlobal));
    }
  }
  switch (kind) {
    case FileKind::Agents: return FileTargetPolicy{"AGENTS.md", kCodexHomeLabel, true, true, true, 0644};
    case FileKind::Claude: return FileTargetPolicy{"CLAUDE.md", kCodexHomeLabel, true, true, true, 0644};
    case FileKind::Config: return FileTargetPolicy{"config.toml", kCodexHomeLabel, true, true, false, 0600};
    case FileKind::Auth: return FileTargetPolicy{"auth.json", kCodexHomeLabel, true, false, false, 0600};
  }
  return err(std::string(kConfigOnlyGlobal));  // unreachable
}

Result<fs::path> find_file_target(FileScope scope, const std::optional<std::string>& workspace_id,
                                  const WorkspaceMap& map, const std::optional<fs::path>& global_home) {
  if (scope == FileScope::Global) {
    if (!global_home) return err(std::string(kAgentFileCodexHomeUnresolved));
    return *global_home;
  }
  if (!workspace_id) return err(std::string(kWorkspaceIdRequired));
  auto path = find_workspace_path(map, *workspace_id);
  if (!path) return std::move(path).take_error();
  return fs::path(*path);
}

awaitable<Result<fs::path>> resolve_file_target(FileScope scope, std::optional<std::string> workspace_id,
                                                AsyncMutex& lock, const WorkspaceMap& map) {
  if (scope == FileScope::Global)
    co_return find_file_target(scope, workspace_id, map, codex::resolve_default_codex_home());
  if (!workspace_id) co_return find_file_target(scope, workspace_id, map, std::nullopt);
  auto guard = co_await lock.lock();
  co_return find_file_target(scope, workspace_id, map, std::nullopt);
}

Result<FileReadResponse> read_agent_file(const fs::path& root, const FileTargetPolicy& policy,
                                         const TextDecoder& decode) {
  const std::string_view name = policy.file_name;
  if (policy.missing_root_reads_as_absent && !metadata_readable(root)) return FileReadResponse{};
  auto canon_root = canonical_root(root, policy.root_label);
  if (!canon_root) return std::move(canon_root).take_error();

  fs::path target = *canon_root / std::string(name);
  if (!metadata_readable(target)) return FileReadResponse{};

  std::error_code ec;
  auto own = fs::symlink_status(target, ec);
  if (ec) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(ec)));
  fs::path canon_target = fs::canonical(target, ec);
  if (ec) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(ec)));
  if (!path_is_within(*canon_root, canon_target) && !(fs::is_symlink(own) && policy.allow_outside_symlink))
    return err(text_of("Invalid ", name, " path"));

  auto bytes = read_whole_file(canon_target, name);
  if (!bytes) return std::move(bytes).take_error();
  auto text = decode(*bytes, name);
  if (!text) return std::move(text).take_error();
  return FileReadResponse{true, std::move(*text), false};
}

Status write_agent_file(const fs::path& root, const FileTargetPolicy& policy, std::string_view content) {
  const std::string_view name = policy.file_name;
  if (policy.create_root_on_write) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
      auto created = storage::create_private_dirs(root);
      if (!created) return err(text_of("Failed to create ", policy.root_label, ": ", created.error()));
    }
  }
  auto canon_root = canonical_root(root, policy.root_label);
  if (!canon_root) return std::move(canon_root).take_error();

  fs::path target = *canon_root / std::string(name);
  std::error_code ec;
  auto own = fs::symlink_status(target, ec);
  bool present = !ec && fs::exists(own);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return err(text_of("Failed to resolve ", name, ": ", platform::os_error_text(ec)));
  if (present) {
    // A dangling link fails here: writing through it could land anywhere.
    fs::path canon_target = fs::canonical(target, ec);
    if (ec) return err(text_of("Failed to resolve ", name, ": ", platform::os_error_text(ec)));
    if (!path_is_within(*canon_root, canon_target) && !(fs::is_symlink(own) && policy.allow_outside_symlink))
      return err(text_of("Invalid ", name, " path"));
    target = canon_target;
  }

  storage::AtomicWriteOptions options;
  options.mode = policy.new_file_mode;
  options.keep_existing_mode = true;
  auto written = storage::write_file_atomic(target, content, options);
  if (!written) return err(text_of("Failed to write ", name, ": ", written.error()));
  return {};
}

Result<FileReadResponse> read_workspace_claude_file(const fs::path& workspace, const TextDecoder& decode) {
  const auto policy = workspace_claude_policy();
  auto first = read_agent_file(workspace, policy, decode);
  if (first && first->exists) return first;
  if (auto folder = claude_folder(workspace)) {
    auto second = read_agent_file(*folder, policy, decode);
    if (second && second->exists) return second;
  }
  return first;
}

Status write_workspace_claude_file(const fs::path& workspace, std::string_view content) {
  const auto policy = workspace_claude_policy();
  if (auto folder = claude_folder(workspace); folder && metadata_readable(*folder / std::string(policy.file_name)))
    return write_agent_file(*folder, policy, content);
  return write_agent_file(workspace, policy, content);
}

Result<FileReadResponse> read_file_target(const fs::path& root, FileScope scope, FileKind kind,
                                          const TextDecoder& decode) {
  if (scope == FileScope::Workspace && kind == FileKind::Claude) return read_workspace_claude_file(root, decode);
  auto policy = file_target_policy(scope, kind);
  if (!policy) return std::move(policy).take_error();
  return read_agent_file(root, *policy, decode);
}

Status write_file_target(const fs::path& root, FileScope scope, FileKind kind, std::string_view content) {
  if (scope == FileScope::Workspace && kind == FileKind::Claude) return write_workspace_claude_file(root, content);
  auto policy = file_target_policy(scope, kind);
  if (!policy) return std::move(policy).take_error();
  return write_agent_file(root, *policy, content);
}

}  // namespace velto::workspaces
