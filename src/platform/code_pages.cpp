/*
 * Walks /proc/self/maps, picks the private read-and-execute mappings backed by the running
 * executable and advises the kernel to drop their pages. A failed step only lowers the returned
 * count, down to 0.
 */
#include "platform/code_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace velto::platform {

size_t release_program_code_pages() {
#ifdef __linux__
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return 0;
  std::ifstream maps("/proc/self/maps");
  if (!maps) return 0;
  size_t released = 0;
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    // The path is the rest of the line, because it may contain spaces.
    std::getline(fields >> std::ws, path);
    // Executable and never writable: the program's code, which no one writes.
    if (perms.size() < 4 || perms[0] != 'r' || perms[1] != '-' || perms[2] != 'x' || perms[3] != 'p') continue;
    if (path != exe.string()) continue;
    unsigned long start = 0, end = 0;
    // Both bounds are hexadecimal: "1000-3000" gives a length of 0x2000, which is 8192 bytes.
    if (std::sscanf(range.c_str(), "%lx-%lx", &start, &end) != 2 || end <= start) continue;
    const size_t length = end - start;
    if (madvise(reinterpret_cast<void*>(start), length, MADV_DONTNEED) == 0) released += length;
  }
  return released;
#else
  return 0;
#endif
}

}  // namespace velto::platform
