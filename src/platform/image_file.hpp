#pragma once
// Reading a file that a turn names as an image attachment. Only an image is
// ever read on an attachment's behalf: the file must be a regular file (opened
// without blocking, so a FIFO or device cannot stall the open), not empty, at
// most the limit, and begin with the signature of an image format (PNG, JPEG,
// GIF, WebP, BMP, TIFF; HEIC and HEIF where the caller takes them; SVG when its name ends in ".svg" and its text begins
// with "<"). Text files, /proc and /dev entries, key files and the like are
// refused before their content goes anywhere.

#include "common/result.hpp"
#include "platform/beneath.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

inline constexpr std::string_view kNotAnImageFile = "not an image file";

// HEIC and HEIF images (phone photos) are read only where the caller takes
// them: not every model does.
enum class WithHeif { No, Yes };

// "heic" or "heif" for bytes that begin like such an image: an ISO base media
// file whose first box is its type box ("ftyp"), naming a major brand, a
// version and the brands it is compatible with (AVIF images and video share
// the layout but not the brands); none for any other bytes.
std::optional<std::string> heif_image_extension(std::string_view bytes);

// Whether `bytes` begin like an image of one of the formats above (`name`
// decides whether SVG text counts; `heif` whether HEIC and HEIF do).
bool looks_like_image(std::string_view bytes, const std::filesystem::path& name, WithHeif heif = WithHeif::No);

// The file's bytes, or why it is not read: the OS error text, "not a regular
// file", "larger than <limit> bytes", "empty file" or "not an image file".
Result<std::string> read_image_file(const std::filesystem::path& path, std::size_t limit);

// The same checks without reading the file past its head: ok when the file
// would be read as an image, else the same texts.
Status check_image_file(const std::filesystem::path& path, std::size_t limit);

// An attachment opened once, links followed, before anything of it is read:
// the descriptor of a regular file and the real path it lies at. Where it
// lies, whether it is an image and its bytes are all taken from this one
// descriptor, never from a second lookup of the path.
struct OpenedAttachment {
  UniqueFd fd;
  std::filesystem::path real_path;
};

// Opens `path` so: a FIFO, device or socket (or a link to one) is refused
// before it is opened for reading ("not a regular file"), as is a file larger
// than `limit` or an empty one, with the texts above.
Result<OpenedAttachment> open_attachment_file(const std::filesystem::path& path, std::size_t limit);

// Whether the opened file begins like an image (`name` decides whether SVG
// text counts): ok, or "not an image file".
Status check_opened_image(const OpenedAttachment& file, const std::filesystem::path& name,
                          WithHeif heif = WithHeif::No);

// The opened image's bytes, at most `limit`, with the texts above.
Result<std::string> read_opened_image(const OpenedAttachment& file, const std::filesystem::path& name,
                                      std::size_t limit, WithHeif heif = WithHeif::No);

}  // namespace velto::platform
