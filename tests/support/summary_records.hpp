#pragma once
// The record files of the summaries kept across restarts, as tests look at
// them: which are there, and that they are the owner's alone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

namespace velto::testing {

inline std::vector<std::filesystem::path> summary_record_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

// Some records are there, in a folder 0700, each 0600.
inline void expect_owner_only_summary_records(const std::filesystem::path& folder) {
  const auto files = summary_record_files(folder);
  EXPECT_FALSE(files.empty()) << folder;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  for (const auto& f : files) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
}

}  // namespace velto::testing
