/*
 * Checks that letting go of the program's code pages lowers the file-backed resident memory the
 * kernel reports for this process, and that the code still runs afterwards.
 */
#include "platform/code_pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// std::stol skips the blanks after "RssFile:" and stops before the unit. Without such a line the
// -1 stops the test at its first ASSERT_GT on before.
long resident_file_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

int busy_work(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::to_string(i);
  return static_cast<int>(s.size());
}

TEST(ProgramCodePages, LettingGoShrinksTheResidentCodeAndTheCodeStillRuns) {
  ASSERT_GT(busy_work(1000), 0);
  const long before = resident_file_kib();
  ASSERT_GT(before, 0);
  EXPECT_GT(velto::platform::release_program_code_pages(), 0u);
  const long after = resident_file_kib();
  EXPECT_LT(after, before);
  // The code comes back on use, and a second release is as harmless.
  EXPECT_EQ(busy_work(1000), busy_work(1000));
  EXPECT_GT(velto::platform::release_program_code_pages(), 0u);
  EXPECT_EQ(busy_work(10), 10);  // "0123456789"
}

}  // namespace
