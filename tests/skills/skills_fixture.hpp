/*
 * Creates files, folders, links and pipes under a temporary folder, and swaps environment
 * variables for the length of a scope. Paths given to the tree are relative to its root, and its
 * creating methods make the parent folders first and return the full path, which a test can hand
 * straight to the code it checks.
 */
#pragma once
// A temporary skill tree and environment overrides for the skill tests.

#include "platform/environment.hpp"
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace velto::skills::testing {

namespace fs = std::filesystem;

class SkillTree {
 public:
  SkillTree() : dir_("velto-skills") {}
  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(std::string_view rel) const { return dir_.path() / std::string(rel); }

  fs::path write(std::string_view rel, std::string_view bytes) const {
    fs::path p = *this / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path mkdir(std::string_view rel) const {
    fs::path p = *this / rel;
    fs::create_directories(p);
    return p;
  }
  // The target is stored as given and need not exist, so dangling links can be made. An entry
  // already at the link's own path makes create_symlink throw.
  fs::path link(std::string_view rel, const fs::path& target) const {
    fs::path p = *this / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }
  fs::path fifo(std::string_view rel) const {
    fs::path p = *this / rel;
    fs::create_directories(p.parent_path());
    ::mkfifo(p.c_str(), 0600);
    return p;
  }

 private:
  velto::testing::TempDir dir_;
};

// Sets (or, with none, unsets) a variable of the daemon's environment for
// one scope.
class SkillEnv {
 public:
  SkillEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Read before the change below; an empty optional records that the variable was unset, so the
    // destructor unsets it again.
    old_ = platform::env_get(name_);
    if (value)
      platform::env_set(name_, *value);
    else
      platform::env_unset(name_);
  }
  ~SkillEnv() {
    if (old_)
      platform::env_set(name_, *old_);
    else
      platform::env_unset(name_);
  }
  SkillEnv(const SkillEnv&) = delete;
  SkillEnv& operator=(const SkillEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velto::skills::testing
