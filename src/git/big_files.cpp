#include "git/big_files.hpp"

#include "git/recent_cache.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace velto::git {

namespace {

std::atomic<uint64_t> g_index_size_limit{kIndexSizeLimit};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

uint64_t index_size_limit() { return g_index_size_limit.load(std::memory_order_relaxed); }

void set_index_size_limit_for_testing(uint64_t limit) { g_index_size_limit.store(limit, std::memory_order_relaxed); }

namespace {

BlobHash hash_once(const std::string& path, const struct stat& expected) {
  BlobHash out;
  // Never blocks on a special file put there since the lstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.outcome = errno == ENOENT || errno == ELOOP ? BlobHash::kChanged : BlobHash::kUnreadable;
    out.error = std::strerror(errno);
    return out;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file_state(st, expected)) {
    out.outcome = BlobHash::kChanged;
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    out.error = "cannot start a SHA-1 digest";
    return out;
  }
  const std::string header = "blob " + std::to_string(uint64_t(st.st_size));
  EVP_DigestUpdate(ctx.get(), header.c_str(), header.size() + 1);  // with its NUL
  std::vector<unsigned char> buf(size_t(1) << 20);
  uint64_t left = uint64_t(st.st_size);
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) {  // shorter than it was
      out.outcome = BlobHash::kChanged;
      return out;
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
    left -= uint64_t(n);
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !same_file_state(after, st)) {
    out.outcome = BlobHash::kChanged;
    return out;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != GIT_OID_RAWSZ) {
    out.error = "cannot finish a SHA-1 digest";
    return out;
  }
  git_oid_fromraw(&out.id, digest);
  out.outcome = BlobHash::kHashed;
  return out;
}

}  // namespace

// A file's id is kept for its stat data (device, inode, size, both times to
// the nanosecond): a file written since has other stat data. Only a file
// left alone for a while before it was read is kept, so that a write in the
// same tick of the file system's clock as the read cannot hide behind equal
// times.
struct KeptHashKey {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const KeptHashKey& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

BlobHash hash_work_tree_blob(const std::string& path, const struct stat& expected) {
  static RecentCache<KeptHashKey, std::shared_ptr<const git_oid>, 16> kept;
  KeptHashKey key{path, expected.st_dev, expected.st_ino, expected.st_size, expected.st_mtim, expected.st_ctim};
  if (auto id = kept.find(key)) {
    BlobHash out;
    out.outcome = BlobHash::kHashed;
    out.id = *id;
    return out;
  }
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  BlobHash out = hash_once(path, expected);
  constexpr time_t kSettledSeconds = 2;
  const bool settled = expected.st_mtim.tv_sec + kSettledSeconds < started.tv_sec &&
                       expected.st_ctim.tv_sec + kSettledSeconds < started.tv_sec;
  if (out.outcome == BlobHash::kHashed && settled) kept.store(std::move(key), std::make_shared<const git_oid>(out.id));
  return out;
}

}  // namespace velto::git
