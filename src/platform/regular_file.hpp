#pragma once
// Reading a file that came from a workspace or a stored path without letting
// it hang or exhaust the process: the file is opened without blocking (a FIFO
// or a device cannot stall the open), checked with fstat to be a regular file
// before one byte is read, and read up to a size limit. Nothing is allocated
// beyond the limit, whatever size the file claims.

#include <cstddef>
#include <filesystem>
#include <string>

namespace velto::platform {

enum class FileReadStatus {
  Ok,          // `bytes` holds the whole file
  Missing,     // the file (or a folder on the way) does not exist
  NotRegular,  // a folder, FIFO, socket or device: nothing was read
  TooLarge,    // larger than the limit: nothing is returned
  Failed,      // could not be opened or read (`error` holds errno)
};

struct FileRead {
  FileReadStatus status = FileReadStatus::Failed;
  int error = 0;       // errno for Failed (and for Missing)
  bool opened = false; // the open succeeded (a Failed read failed after it)
  std::string bytes;   // the content for Ok

  bool ok() const { return status == FileReadStatus::Ok; }
};

enum class LinkPolicy { Follow, NoFollow };

// Reads `name` relative to the open folder `dir_fd` (AT_FDCWD for a path). With
// NoFollow a final symbolic link is refused (Failed with ELOOP).
FileRead read_regular_file_at(int dir_fd, const char* name, std::size_t limit, LinkPolicy links);
FileRead read_regular_file(const std::filesystem::path& path, std::size_t limit, LinkPolicy links);
// The same for a file the caller has opened (without blocking) itself; `fd`
// stays open.
FileRead read_regular_fd(int fd, std::size_t limit);

// The reason of a failed read as a short text: the OS error text, "not a
// regular file", or "larger than <n> bytes". Empty for Ok.
std::string file_read_problem(const FileRead& read, std::size_t limit);

// True when something exists at `path` (links followed) that is not a regular
// file: a program that opens it without these guards could block on it.
bool exists_but_not_regular(const std::filesystem::path& path);

}  // namespace velto::platform
