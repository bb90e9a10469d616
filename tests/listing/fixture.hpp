#pragma once
// Small on-disk trees for the listing tests.

#include <git2.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace listing_test {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      fs::path p = fs::temp_directory_path() / ("velto-listing-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        root_ = fs::canonical(p);
        return;
      }
    }
    throw std::runtime_error("no temp dir");
  }
  ~TempTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& rel) const { return root_ / rel; }

  fs::path file(const std::string& rel, const std::string& content = "") const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p);
    return p;
  }
  void link(const std::string& target, const std::string& rel) const {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  // A repository with its work tree at `rel` ("" for the root).
  void git_init(const std::string& rel = "") const {
    git_libgit2_init();
    git_repository* repo = nullptr;
    fs::path p = rel.empty() ? root_ : root_ / rel;
    ASSERT_EQ(git_repository_init(&repo, p.c_str(), 0), 0);
    git_repository_free(repo);
    git_libgit2_shutdown();
  }
  // Moves every time stamp below the root (and the root) into the past, so
  // that the cache does not take them for changes made during a scan.
  void backdate() const {
    auto old = std::chrono::system_clock::now() - std::chrono::seconds(100);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, root_.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
      ::utimensat(AT_FDCWD, it->path().c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }

 private:
  fs::path root_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace listing_test
