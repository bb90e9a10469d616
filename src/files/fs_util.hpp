#pragma once
// File-system helpers of the file commands: canonical paths, containment by
// whole components, opens that never follow a link, bounded reads.

#include "common/result.hpp"
#include "platform/beneath.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto::files {

namespace fs = std::filesystem;

// The descriptor chain of every check-then-use (see platform/beneath.hpp).
using platform::UniqueFd;
using platform::open_beneath;

// The canonical absolute form of `p` (every link and "."/".." resolved); the
// path must exist. The error is the operating system's text.
Result<fs::path> canonical_path(const fs::path& p);

// True when `path` equals `root` or lies below it, compared by whole
// components ("/a/openspec2" is not inside "/a/openspec"). Both are taken as
// given: pass canonical paths.
bool path_within(const fs::path& path, const fs::path& root);

// True when the text is an absolute path on this platform (begins with "/" and
// holds no NUL byte, which would cut it short for the system).
bool is_absolute_path_text(std::string_view text);

// True when the text starts with a drive-letter form ("C:", "c:/x", "C:x").
bool starts_with_drive_letter(std::string_view text);

// Metadata without following a final link. False when it cannot be read.
struct LinkStat {
  bool ok = false;
  bool is_link = false;
  bool is_dir = false;
  bool is_regular = false;
  int error = 0;  // errno when !ok
};
LinkStat lstat_path(const fs::path& p);
// The same, following links.
LinkStat stat_path(const fs::path& p);


// Reads from the current position until end of file or until `limit` bytes
// were read. The error is the operating system's text.
Result<std::string> read_at_most(int fd, size_t limit);

// The path as UTF-8 text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const fs::path& p);
// The same for one name.
std::string name_text(std::string_view name);

// The operating system's text for an errno value.
std::string os_text(int errno_value);

}  // namespace velto::files
