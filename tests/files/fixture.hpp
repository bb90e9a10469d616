/*
 * Each Tree owns one temporary folder, and its helpers take paths relative to that folder,
 * creating missing parents before they write, link or make anything. They return the full path,
 * ready to pass to the code under test.
 */
#pragma once
// A temporary folder tree for the file tests, with small helpers to build it.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace velto::files::testing {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() : dir_("velto-files"), root_(dir_.path()) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(std::string_view rel) const { return root_ / std::string(rel); }
  std::string str(std::string_view rel = "") const { return rel.empty() ? root_.string() : (root_ / std::string(rel)).string(); }

  fs::path write(std::string_view rel, std::string_view bytes) const {
    fs::path p = root_ / std::string(rel);
    fs::create_directories(p.parent_path());
    // The stream closes when the function returns, so the bytes are in the file before the caller
    // uses the path.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path mkdir(std::string_view rel) const {
    fs::path p = root_ / std::string(rel);
    fs::create_directories(p);
    return p;
  }
  fs::path link(std::string_view rel, const fs::path& target) const {
    fs::path p = root_ / std::string(rel);
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
    return p;
  }
  fs::path fifo(std::string_view rel) const {
    fs::path p = root_ / std::string(rel);
    fs::create_directories(p.parent_path());
    ::mkfifo(p.c_str(), 0600);
    return p;
  }
  std::string read(std::string_view rel) const { return read_file(root_ / std::string(rel)); }
  bool exists(std::string_view rel) const {
    std::error_code ec;
    // Looks at the link itself, so a dangling link counts as existing. An error other than "not
    // found" also gives true.
    return fs::symlink_status(root_ / std::string(rel), ec).type() != fs::file_type::not_found;
  }

  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  velto::testing::TempDir dir_;
  // Must stay declared after dir_: members are initialised in this order, and root_ is taken from
  // dir_.path().
  fs::path root_;
};

// Returns an AssertionResult, not a bool, so that a failure prints both strings.
inline ::testing::AssertionResult starts_with(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not start with \"" << prefix << "\"";
}

}  // namespace velto::files::testing
