#include "git/git_fallbacks.hpp"

#include "common/text.hpp"
#include "git/git2_handles.hpp"
#include "git/git_runner.hpp"
#include "git/read_limits.hpp"
#include "platform/process.hpp"

#include <git2/sys/repository.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace velto::git {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFallbackOutputCap = std::size_t(4) << 20;

// A git run that changes nothing of the user's and starts no program of the
// repository's: no hook, no fsmonitor.
Result<platform::Output> run_git_here(const fs::path& folder, std::vector<std::string> args,
                                      const char* index_file = nullptr) {
  std::vector<std::string> full{"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  auto cmd = git_command(folder, std::move(full));
  if (!cmd) return std::move(cmd).take_error();
  if (index_file) cmd->set_env("GIT_INDEX_FILE", index_file);
  cmd->max_output_bytes = kFallbackOutputCap;
  auto out = platform::run_capture_blocking(*cmd, kGitReadTimeLimit);
  if (!out) return err(std::string(kFailedToRunGit) + out.error());
  if (!out->success()) return err(command_failure_detail(out->out, out->err, out->status_text()));
  return std::move(*out);
}

// Copies a regular file without ever blocking on a special one.
Status copy_regular_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return err(from + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return err(from + " is not a regular file");
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return err(to + ": " + std::strerror(errno));
  }
  std::vector<char> buf(std::size_t(1) << 20);
  Status result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err(from + ": " + std::strerror(errno));
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = err(to + ": " + std::strerror(errno));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  ::close(in);
  if (::close(out) != 0 && result) result = err(to + ": " + std::strerror(errno));
  return result;
}

// A private folder, removed with everything in it at the end of the scope.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "velto-index-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Status readable_index_copy(git_repository* repo) {
  const char* work_tree = git_repository_workdir(repo);
  if (!work_tree) return err("no work tree");
  TempFolder temp;
  if (temp.path.empty()) return err(std::string("no temporary folder: ") + std::strerror(errno));
  const std::string copy = temp.path + "/index";
  if (auto copied = copy_regular_file(std::string(git_repository_path(repo)) + "index", copy); !copied) {
    return copied;
  }
  // Read from the copy (a split index finds its shared part in the git
  // folder) and written back to it whole: no sparse folders, no shared part.
  auto rewritten = run_git_here(work_tree,
                                {"-c", "index.sparse=false", "-c", "core.splitIndex=false", "update-index",
                                 "--no-split-index", "--force-write-index"},
                                copy.c_str());
  if (!rewritten) return std::move(rewritten).take_error();
  git_index* raw = nullptr;
  if (int rc = git_index_open(&raw, copy.c_str()); rc != 0) return err(libgit2_error_text(rc));
  IndexPtr index(raw);
  // The index is read whole when it opens; the removed copy is never read again.
  git_repository_set_index(repo, index.get());
  return {};
}

}  // namespace

Result<bool> index_refused_for_extension(git_repository* repo) {
  if (git_repository_is_bare(repo)) return false;
  git_index* raw = nullptr;
  const int rc = git_repository_index(&raw, repo);
  if (rc == 0) {
    git_index_free(raw);
    return false;
  }
  const git_error* e = git_error_last();
  if (!e || !e->message || std::string_view(e->message).find("unsupported mandatory extension") ==
                                std::string_view::npos) {
    return err(libgit2_error_text(rc));
  }
  return true;
}

Status use_readable_index(git_repository* repo) {
  auto refused = index_refused_for_extension(repo);
  if (!refused) return std::move(refused).take_error();
  if (!*refused) return {};
  if (auto copied = readable_index_copy(repo); !copied) return err("Git cannot read the index: " + copied.error());
  return {};
}

bool is_partial_clone(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repo) != 0) return false;
  ConfigPtr config(raw);
  git_config_entry* entry = nullptr;
  if (git_config_get_entry(&entry, config.get(), "extensions.partialclone") == 0) {
    git_config_entry_free(entry);
    return true;
  }
  // Every entry read in turn, names compared here: libgit2's pattern
  // searches keep memory for each entry they do not match.
  git_config_iterator* raw_it = nullptr;
  if (git_config_iterator_new(&raw_it, config.get()) != 0) return false;
  std::unique_ptr<git_config_iterator, Git2Deleter<git_config_iterator, git_config_iterator_free>> it(raw_it);
  bool promisor = false;
  git_config_entry* e = nullptr;
  while (git_config_next(&e, it.get()) == 0) {
    const std::string_view name = e->name ? e->name : "";
    int on = 0;
    if (name.starts_with("remote.") && name.ends_with(".promisor") && name.size() >= 16 && e->value &&
        git_config_parse_bool(&on, e->value) == 0 && on)
      promisor = true;
  }
  return promisor;
}

Status fetch_diff_contents(git_repository* repo, const git_oid* old_tree, const git_oid& new_tree) {
  // The empty tree, which git knows without having it.
  constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  const char* work_tree = git_repository_workdir(repo);
  const fs::path folder = work_tree ? work_tree : git_repository_path(repo);
  // Counting the lines of each change needs every content: git fetches what
  // it lacks in one go before it counts.
  auto ran = run_git_here(folder, {"diff-tree", "-r", "--numstat", "--no-renames", "--no-ext-diff",
                                   "--no-textconv", old_tree ? oid_hex(old_tree) : kEmptyTree, oid_hex(&new_tree)});
  if (!ran) return std::move(ran).take_error();
  return {};
}

}  // namespace velto::git
