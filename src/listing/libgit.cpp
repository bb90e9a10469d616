#include "listing/libgit.hpp"

#include <git2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace velto::listing {

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

void RepositoryCloser::operator()(git_repository* r) const { git_repository_free(r); }

Repository open_repository_exact(const std::filesystem::path& root) {
  ensure_libgit2();
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return nullptr;
  return Repository(repo);
}

bool git_path_ignored(git_repository* repo, const char* relative_path) {
  if (!repo) return false;
  int ignored = 0;
  if (git_status_should_ignore(&ignored, repo, relative_path) != 0) return false;
  return ignored != 0;
}

namespace {

constexpr size_t kChunk = 256;
constexpr size_t kPathsPerThread = 2048;
constexpr unsigned kMaxThreads = 8;

void mark_range(git_repository* repo, const std::vector<std::string_view>& paths, std::vector<char>& out,
                std::atomic<size_t>& next, std::string& buf) {
  while (true) {
    size_t begin = next.fetch_add(kChunk);
    if (begin >= paths.size()) return;
    size_t end = std::min(paths.size(), begin + kChunk);
    for (size_t i = begin; i < end; ++i) {
      buf.assign(paths[i]);
      out[i] = git_path_ignored(repo, buf.c_str()) ? 1 : 0;
    }
  }
}

}  // namespace

std::vector<char> git_ignore_marks(const std::filesystem::path& root, const std::vector<std::string_view>& paths) {
  std::vector<char> out(paths.size(), 0);
  if (paths.empty()) return out;
  Repository repo = open_repository_exact(root);
  if (!repo || git_repository_is_bare(repo.get())) return out;

  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  size_t wanted = (paths.size() + kPathsPerThread - 1) / kPathsPerThread;
  unsigned threads = unsigned(std::min<size_t>({wanted, size_t(hw), size_t(kMaxThreads)}));
  std::atomic<size_t> next{0};
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] {
        Repository own = open_repository_exact(root);
        if (!own) return;
        std::string buf;
        mark_range(own.get(), paths, out, next, buf);
      });
    } catch (const std::system_error&) {
      break;  // no more threads: the calling thread does the rest
    }
  }
  std::string buf;
  mark_range(repo.get(), paths, out, next, buf);
  for (auto& h : helpers) h.join();
  return out;
}

}  // namespace velto::listing
