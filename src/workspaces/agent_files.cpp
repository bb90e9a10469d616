/*
 * Reads and writes the agent files (AGENTS.md, CLAUDE.md, config.toml, auth.json) of a workspace
 * or of the global Codex home. resolve_file_target turns a scope and workspace id into a root
 * path, which then goes to read_file_target or write_file_target. Those pick the policy for the
 * scope and kind, open the root as a folder descriptor and look the file up from there. When the
 * name is a link, its resolved target is compared with the folder, and the policy decides whether
 * a target outside it may be used. The workspace CLAUDE.md has a second possible place, the
 * .claude folder.
 */
#include "workspaces/agent_files.hpp"

#include "workspaces/codex_home.hpp"
#include "platform/beneath.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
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

// Reads the whole regular file open at `fd` (closed here), up to the agent
// file limit: nothing but a regular file is read, and nothing is allocated
// past the limit.
Result<std::string> agent_read_whole_fd(platform::UniqueFd fd, std::string_view name) {
  auto read = platform::read_regular_fd(fd.get(), kAgentFileLimit);
  switch (read.status) {
    case platform::FileReadStatus::Ok: return std::move(read.bytes);
    case platform::FileReadStatus::TooLarge:
      return err(text_of("Failed to read ", name, ": ", std::string(kAgentFileTooLarge)));
    case platform::FileReadStatus::NotRegular: {
      // Only regular files: a folder, a pipe or a device is refused before any read.
      struct stat st {};
      // The reader reports just "not regular", so the descriptor is asked once more to pick a
      // fitting error text: a folder named CLAUDE.md gives the EISDIR message, a pipe or a device
      // the EINVAL one.
      const int e = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return err(text_of("Failed to read ", name, ": ", platform::os_error_text(e)));
    }
    case platform::FileReadStatus::Missing:
    case platform::FileReadStatus::Failed: break;
  }
  return err(text_of("Failed to read ", name, ": ", platform::os_error_text(read.error)));
}

// Resolving links in the root itself is allowed; what matters is that later containment checks
// compare against this canonical form, as a link target is canonical too.
Result<fs::path> canonical_root(const fs::path& root, std::string_view label) {
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  if (ec) return err(text_of("Failed to resolve ", label, ": ", platform::os_error_text(ec)));
  if (!fs::is_directory(canon, ec)) return err(text_of(label, " is not a directory"));
  return canon;
}

// A folder the agent files live in: its canonical path and a descriptor of it
// opened from that path without following a link. Every later step reaches
// the file through the descriptor, so the folder swapped for a link after it
// was checked cannot lead elsewhere.
struct AgentFolder {
  fs::path canon;
  platform::UniqueFd fd;
};

Result<AgentFolder> open_agent_root(const fs::path& root, std::string_view label) {
  auto canon = canonical_root(root, label);
  if (!canon) return std::move(canon).take_error();
  // The canonical path serves as both base and target here, so the root itself is what gets
  // opened. O_DIRECTORY makes the open fail if something else has taken its place since the check.
  auto fd = platform::open_beneath(*canon, *canon, O_RDONLY | O_DIRECTORY);
  if (!fd) return err(text_of("Failed to resolve ", label, ": ", fd.error()));
  return AgentFolder{std::move(*canon), std::move(*fd)};
}

// `W/.claude` when it exists and resolves inside the workspace folder, opened
// through the workspace folder's descriptor chain.
std::optional<AgentFolder> claude_folder(const fs::path& workspace) {
  std::error_code ec;
  fs::path w = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  fs::path c = fs::canonical(w / std::string(kClaudeFolder), ec);
  // With the workspace at /w, a .claude that links to /w/conf is accepted with /w/conf as its
  // path, while one that links to /srv/conf counts as no folder at all. Callers get the same empty
  // answer for a missing, unreadable or outside folder.
  if (ec || !path_is_within(w, c)) return std::nullopt;
  auto fd = platform::open_beneath(w, c, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  return AgentFolder{std::move(c), std::move(*fd)};
}

// Metadata of `name` in the open folder; `follow` follows a final link.
std::optional<struct stat> agent_stat_in(const AgentFolder& folder, std::string_view name, bool follow, int& error) {
  struct stat st {};
  if (::fstatat(folder.fd.get(), std::string(name).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    // Set on failure only, so callers read `error` just after an empty result.
    error = errno;
    return std::nullopt;
  }
  return st;
}

// Where a link named `name` in the folder leads: its canonical target, and
// whether that lies inside the folder.
struct AgentLinkTarget {
  fs::path canon;
  bool inside = false;
};
Result<AgentLinkTarget> agent_link_target(const AgentFolder& folder, std::string_view name) {
  std::error_code ec;
  fs::path canon = fs::canonical(folder.canon / std::string(name), ec);
  if (ec) return err(platform::os_error_text(ec));
  // The measure is the folder holding the link, not the workspace: for /w/.claude/CLAUDE.md linked
  // to ../CLAUDE.md, the target /w/CLAUDE.md lies outside /w/.claude.
  bool inside = path_is_within(folder.canon, canon);
  return AgentLinkTarget{std::move(canon), inside};
}

// Works in two steps: choose how to open the file from what the name is, then read, size-check and
// decode through that one descriptor, so the bytes come from the file that was opened even if the
// name changes meanwhile.
Result<FileReadResponse> read_agent_file_in(const AgentFolder& folder, const FileTargetPolicy& policy,
                                            const TextDecoder& decode) {
  const std::string_view name = policy.file_name;
  const std::string name_z(name);
  int error = 0;
  // This stat follows links, so a link whose target is gone gives the same default response as a
  // missing file.
  if (!agent_stat_in(folder, name, true, error)) return FileReadResponse{};
  // The second stat looks at the name itself, which is what tells a link from a plain file.
  auto own = agent_stat_in(folder, name, false, error);
  if (!own) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(error)));

  platform::UniqueFd fd;
  if (S_ISLNK(own->st_mode)) {
    auto target = agent_link_target(folder, name);
    if (!target) return err(text_of("Failed to open ", name, ": ", target.error()));
    if (target->inside) {
      auto opened = platform::open_beneath(folder.canon, target->canon, O_RDONLY | O_NONBLOCK);
      if (!opened) return err(text_of("Failed to open ", name, ": ", opened.error()));
      fd = std::move(*opened);
    } else if (policy.allow_outside_symlink) {
      // The table lets this file live anywhere the link points.
      int raw = ::open(target->canon.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (raw < 0) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(errno)));
      fd = platform::UniqueFd(raw);
    } else {
      return err(text_of("Invalid ", name, " path"));
    }
  } else {
    // O_NOFOLLOW makes the open fail if the name became a link after the stat. O_NONBLOCK keeps a
    // pipe without a writer from hanging the open; the read step then refuses it as not regular.
    int raw = ::openat(folder.fd.get(), name_z.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) return err(text_of("Failed to open ", name, ": ", platform::os_error_text(errno)));
    fd = platform::UniqueFd(raw);
  }

  auto bytes = agent_read_whole_fd(std::move(fd), name);
  if (!bytes) return std::move(bytes).take_error();
  auto text = decode(*bytes, name);
  if (!text) return std::move(text).take_error();
  return FileReadResponse{true, std::move(*text), false};
}

// Mirrors the read path, but a missing file is a normal case here and a dangling link is an error.
Status write_agent_file_in(const AgentFolder& folder, const FileTargetPolicy& policy, std::string_view content) {
  const std::string_view name = policy.file_name;
  storage::AtomicWriteOptions options;
  options.mode = policy.new_file_mode;
  options.keep_existing_mode = true;
  auto write_failed = [&](const std::string& why) { return err(text_of("Failed to write ", name, ": ", why)); };

  int error = 0;
  auto own = agent_stat_in(folder, name, false, error);
  // ENOENT means the file is new and goes on to the plain write at the end. Other errors stop
  // here, since it is then unknown whether the name is a link.
  if (!own && error != ENOENT)
    return err(text_of("Failed to resolve ", name, ": ", platform::os_error_text(error)));
  if (own && S_ISLNK(own->st_mode)) {
    // A dangling link fails here: writing through it could land anywhere.
    auto target = agent_link_target(folder, name);
    if (!target) return err(text_of("Failed to resolve ", name, ": ", target.error()));
    if (target->inside) {
      // Writes into the target's own folder under the target's own name, so the link stays in
      // place. For /w/CLAUDE.md linked to docs/a.md, /w/docs is opened and a.md is written in it.
      auto parent = platform::open_beneath(folder.canon, target->canon.parent_path(), O_RDONLY | O_DIRECTORY);
      if (!parent) return write_failed(parent.error());
      auto written = storage::write_file_atomic_at(parent->get(), target->canon.filename().native(), content, options);
      if (!written) return write_failed(written.error());
      return {};
    }
    if (!policy.allow_outside_symlink) return err(text_of("Invalid ", name, " path"));
    // The table lets this file live anywhere the link points.
    auto written = storage::write_file_atomic(target->canon, content, options);
    if (!written) return write_failed(written.error());
    return {};
  }
  auto written = storage::write_file_atomic_at(folder.fd.get(), name, content, options);
  if (!written) return write_failed(written.error());
  return {};
}

// The dereference relies on the workspace CLAUDE.md row existing in file_target_policy; turning
// that row into an error would break it.
FileTargetPolicy workspace_claude_policy() { return *file_target_policy(FileScope::Workspace, FileKind::Claude); }

}  // namespace

Result<FileTargetPolicy> file_target_policy(FileScope scope, FileKind kind) {
  if (scope == FileScope::Workspace) {
    switch (kind) {
      // Workspace rows leave the three flags off: a missing workspace is an error and is not
      // created, and a link leading out of it is refused.
      case FileKind::Agents: return FileTargetPolicy{"AGENTS.md", kWorkspaceRootLabel, false, false, false, 0644};
      case FileKind::Claude: return FileTargetPolicy{"CLAUDE.md", kWorkspaceRootLabel, false, false, false, 0644};
      case FileKind::Config: return err(std::string(kConfigOnlyGlobal));
      case FileKind::Auth: return err(std::string(kAuthOnlyGlobal));
    }
  }
  switch (kind) {
    case FileKind::Agents: return FileTargetPolicy{"AGENTS.md", kCodexHomeLabel, true, true, true, 0644};
    case FileKind::Claude: return FileTargetPolicy{"CLAUDE.md", kCodexHomeLabel, true, true, true, 0644};
    // Config and auth files are created with 0600, readable by their owner alone, unlike the 0644
    // of the instruction files.
    case FileKind::Config: return FileTargetPolicy{"config.toml", kCodexHomeLabel, true, true, false, 0600};
    case FileKind::Auth: return FileTargetPolicy{"auth.json", kCodexHomeLabel, true, false, false, 0600};
  }
  return err(std::string(kConfigOnlyGlobal));  // unreachable
}

// Does not lock, so the caller must keep `map` unchanged during a workspace lookup; the result is
// a path of its own and stays usable afterwards.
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

// `lock` and `map` are held by reference across a suspension, so both must outlive the awaited
// call.
awaitable<Result<fs::path>> resolve_file_target(FileScope scope, std::optional<std::string> workspace_id,
                                                AsyncMutex& lock, const WorkspaceMap& map) {
  if (scope == FileScope::Global)
    co_return find_file_target(scope, workspace_id, map, codex::resolve_default_codex_home());
  // Without an id the lookup fails before it touches the map, so there is no need to wait for the
  // lock.
  if (!workspace_id) co_return find_file_target(scope, workspace_id, map, std::nullopt);
  // The guard lives until the result has been built, which covers the whole map lookup.
  auto guard = co_await lock.lock();
  co_return find_file_target(scope, workspace_id, map, std::nullopt);
}

Result<FileReadResponse> read_agent_file(const fs::path& root, const FileTargetPolicy& policy,
                                         const TextDecoder& decode) {
  // Must come before the root is opened, because open_agent_root reports a missing root as an
  // error.
  if (policy.missing_root_reads_as_absent && !metadata_readable(root)) return FileReadResponse{};
  auto folder = open_agent_root(root, policy.root_label);
  if (!folder) return std::move(folder).take_error();
  return read_agent_file_in(*folder, policy, decode);
}

Status write_agent_file(const fs::path& root, const FileTargetPolicy& policy, std::string_view content) {
  if (policy.create_root_on_write) {
    std::error_code ec;
    // Creation has to precede open_agent_root, which can resolve only a folder that exists.
    if (!fs::is_directory(root, ec)) {
      auto created = storage::create_private_dirs(root);
      if (!created) return err(text_of("Failed to create ", policy.root_label, ": ", created.error()));
    }
  }
  auto folder = open_agent_root(root, policy.root_label);
  if (!folder) return std::move(folder).take_error();
  return write_agent_file_in(*folder, policy, content);
}

Result<FileReadResponse> read_workspace_claude_file(const fs::path& workspace, const TextDecoder& decode) {
  const auto policy = workspace_claude_policy();
  auto first = read_agent_file(workspace, policy, decode);
  if (first && first->exists) return first;
  if (auto folder = claude_folder(workspace)) {
    auto second = read_agent_file_in(*folder, policy, decode);
    if (second && second->exists) return second;
  }
  // An error or absence in .claude is dropped, so the caller sees the outcome for the workspace
  // root: its error, or the answer that no file exists.
  return first;
}

Status write_workspace_claude_file(const fs::path& workspace, std::string_view content) {
  const auto policy = workspace_claude_policy();
  int error = 0;
  if (auto folder = claude_folder(workspace); folder && agent_stat_in(*folder, policy.file_name, true, error))
    return write_agent_file_in(*folder, policy, content);
  return write_agent_file(workspace, policy, content);
}

Result<FileReadResponse> read_file_target(const fs::path& root, FileScope scope, FileKind kind,
                                          const TextDecoder& decode) {
  // Workspace CLAUDE.md is split off before the policy lookup because a single root and policy
  // cannot express its two places.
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
