/*
 * Opens a file as an attachment, decides from its first bytes whether it is an image, and reads it
 * whole within a size limit. open_attachment_file yields a descriptor and the file's real path;
 * check_opened_image and read_opened_image then work on that descriptor, so a path that is
 * replaced meanwhile does not change which file they see. check_image_file and read_image_file
 * chain these steps for callers that have only a path. The name matters to the check only for SVG,
 * which has no fixed signature.
 */
#include "platform/image_file.hpp"

#include "platform/os_error.hpp"
#include "platform/beneath.hpp"
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace velto::platform {

namespace {

bool if_starts(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

bool if_svg_name(const std::filesystem::path& name) {
  std::string ext = name.extension().string();
  if (ext.size() != 4) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".svg";
}

}  // namespace

std::optional<std::string> heif_image_extension(std::string_view b) {
  // The layout is a big-endian box size in bytes 0 to 3, "ftyp" in 4 to 7, the major brand in 8 to
  // 11, a minor version in 12 to 15, and compatible brands from 16 on.
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return std::nullopt;
  const uint32_t box = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) |
                       (uint32_t(uint8_t(b[2])) << 8) | uint32_t(uint8_t(b[3]));
  if (box < 16) return std::nullopt;
  // Only brands within both the box and the bytes at hand count: a box of 32 with 24 bytes given
  // yields those at 16 and 20.
  const size_t end = std::min<size_t>(box, b.size());
  std::vector<std::string_view> brands{b.substr(8, 4)};
  for (size_t i = 16; i + 4 <= end; i += 4) brands.push_back(b.substr(i, 4));
  auto any_of = [&brands](std::initializer_list<std::string_view> names) {
    for (auto brand : brands)
      for (auto name : names)
        if (brand == name) return true;
    return false;
  };
  // Tested first, because an AVIF file may also list a general brand such as "mif1" and would
  // otherwise pass for HEIF.
  if (any_of({"avif", "avis"})) return std::nullopt;
  if (any_of({"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"})) return "heic";
  if (any_of({"mif1", "msf1", "heif"})) return "heif";
  return std::nullopt;
}

bool looks_like_image(std::string_view b, const std::filesystem::path& name, WithHeif heif) {
  using namespace std::string_view_literals;
  if (heif == WithHeif::Yes && heif_image_extension(b)) return true;
  if (if_starts(b, "\x89PNG\r\n\x1a\n"sv)) return true;
  if (if_starts(b, "\xff\xd8\xff"sv)) return true;
  if (if_starts(b, "GIF87a"sv) || if_starts(b, "GIF89a"sv)) return true;
  // RIFF is a container that WAV and AVI use too, so the form type in bytes 8 to 11 has to decide.
  if (b.size() >= 12 && if_starts(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return true;
  // Two letters are weak evidence; the minimum of 14 bytes, the size of a BMP file header, keeps
  // out very short texts that start with "BM".
  if (b.size() >= 14 && if_starts(b, "BM"sv)) return true;
  if (if_starts(b, "II*\0"sv) || if_starts(b, "MM\0*"sv)) return true;
  if (if_svg_name(name)) {
    // A byte order mark and leading blanks may come before the first tag, so both are skipped
    // before the "<" is looked for.
    if (if_starts(b, "\xef\xbb\xbf"sv)) b.remove_prefix(3);
    while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n'))
      b.remove_prefix(1);
    return if_starts(b, "<"sv);
  }
  return false;
}

Result<OpenedAttachment> open_attachment_file(const std::filesystem::path& path, std::size_t limit) {
  if (contains_nul(path.native())) return err(os_error_text(EINVAL));
  // A descriptor that only names the file: opening it runs nothing of a
  // device and cannot wait on a FIFO.
  int named = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (named < 0) return err(os_error_text(errno));
  UniqueFd name_fd(named);
  struct stat st {};
  if (::fstat(named, &st) != 0) return err(os_error_text(errno));
  FileRead probe;
  if (!S_ISREG(st.st_mode)) {
    probe.status = FileReadStatus::NotRegular;
    return err(file_read_problem(probe, limit));
  }
  const std::string self = "/proc/self/fd/" + std::to_string(named);
  std::string real(4096, '\0');
  ssize_t len = ::readlink(self.c_str(), real.data(), real.size());
  if (len < 0) return err(os_error_text(errno));
  // readlink cuts a long target without an error, so a completely filled buffer may hold only part
  // of the path and counts as too long.
  if (static_cast<size_t>(len) >= real.size()) return err(os_error_text(ENAMETOOLONG));
  real.resize(static_cast<size_t>(len));
  // The same file opened for reading through its descriptor.
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(os_error_text(errno));
  OpenedAttachment out{UniqueFd(fd), std::filesystem::path(std::move(real))};
  struct stat again {};
  if (::fstat(fd, &again) != 0) return err(os_error_text(errno));
  // Device and inode together identify a file, so this confirms that the second open reached the
  // one examined through the first descriptor.
  if (!S_ISREG(again.st_mode) || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
    probe.status = FileReadStatus::NotRegular;
    return err(file_read_problem(probe, limit));
  }
  // A file of exactly `limit` bytes passes. The size can still change afterwards, which is why
  // read_opened_image hands the limit on to the read as well.
  if (again.st_size < 0 || static_cast<unsigned long long>(again.st_size) > limit) {
    probe.status = FileReadStatus::TooLarge;
    return err(file_read_problem(probe, limit));
  }
  // /proc entries claim no size at all.
  if (again.st_size == 0) return err(std::string("empty file"));
  return out;
}

Status check_opened_image(const OpenedAttachment& file, const std::filesystem::path& name, WithHeif heif) {
  // Only the head is looked at before the file counts as an image.
  char head[512];
  ssize_t n;
  do {
    // Reading at a fixed offset leaves the descriptor's position alone, so the check takes no
    // bytes away from a later read.
    n = ::pread(file.fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return err(os_error_text(errno));
  if (!looks_like_image(std::string_view(head, static_cast<size_t>(n)), name, heif))
    return err(std::string(kNotAnImageFile));
  return {};
}

Result<std::string> read_opened_image(const OpenedAttachment& file, const std::filesystem::path& name,
                                      std::size_t limit, WithHeif heif) {
  if (auto image = check_opened_image(file, name, heif); !image) return std::move(image).take_error();
  FileRead read = read_regular_fd(file.fd.get(), limit);
  if (!read.ok()) return err(file_read_problem(read, limit));
  // The file had a size when it was opened but may have been truncated since.
  if (read.bytes.empty()) return err(std::string("empty file"));
  return std::move(read.bytes);
}

Status check_image_file(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_attachment_file(path, limit);
  if (!opened) return std::move(opened).take_error();
  // The path is passed on only as a name for the SVG test; the bytes come from the open
  // descriptor.
  return check_opened_image(*opened, path);
}

Result<std::string> read_image_file(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_attachment_file(path, limit);
  if (!opened) return std::move(opened).take_error();
  return read_opened_image(*opened, path, limit);
}

}  // namespace velto::platform
