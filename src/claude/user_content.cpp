/*
 * Builds the JSON user message for one turn from a text and a list of image references.
 * build_claude_user_content trims each reference and picks a route by its prefix: data URLs are
 * checked and inlined, web URLs are passed on as they are, and the rest are read as local files.
 * The routes share two output parameters, appending blocks to content or texts to errors, so
 * blocks keep the order of their references. Errors are looked at after the last reference, and a
 * single one discards the whole message.
 */
#include "claude/user_content.hpp"

#include "common/base64.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/image_file.hpp"

#include <fstream>
#include <sstream>

namespace velto::claude {

namespace {

// The -1 for a non-hex character is what lets uc_percent_decode tell an escape from a plain
// percent sign.
int uc_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uc_percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound lets an escape end exactly at the end of the text: "%41" has size 3, so at i = 0
    // both digits are in range and give 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex
    // escape such as "%4" or "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && uc_hex(s[i + 1]) >= 0 && uc_hex(s[i + 2]) >= 0) {
      out += char(uc_hex(s[i + 1]) * 16 + uc_hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // The UTF-8 step waits until the loop is done because one character may be spread over several
  // escapes, as in "%C3%A9".
  return lossy_utf8(out);
}

Json uc_base64_block(std::string media_type, std::string data) {
  Json source = Json::object();
  source["data"] = std::move(data);
  source["media_type"] = std::move(media_type);
  source["type"] = "base64";
  Json block = Json::object();
  block["source"] = std::move(source);
  block["type"] = "image";
  return block;
}

bool uc_is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void uc_append_data_url(const std::string& ref, Json& content, std::vector<std::string>& errors) {
  auto comma = ref.find(',');
  if (comma == std::string::npos) return;
  std::string_view header = std::string_view(ref).substr(0, comma);
  std::string_view payload = std::string_view(ref).substr(comma + 1);
  if (payload.substr(0, 7) == "file://") {
    append_file_image_block(payload, content, errors);
    return;
  }
  std::string media = "image/png";
  constexpr std::string_view kSuffix = ";base64";
  // Twelve is the length of "data:" (5) plus ";base64" (7), so neither subtraction can wrap
  // around. For "data:image/gif;base64" the size is 21, and 21 - 5 - 7 = 9 characters from offset
  // 5 give "image/gif". A header without the suffix keeps image/png.
  if (header.size() >= 12 && header.substr(header.size() - kSuffix.size()) == kSuffix)
    media = std::string(header.substr(5, header.size() - 5 - kSuffix.size()));
  std::string cleaned;
  cleaned.reserve(payload.size());
  for (char c : payload)
    if (!uc_is_ascii_ws(c)) cleaned += c;
  if (cleaned.empty()) {
    errors.emplace_back("empty data-url base64 payload");
    return;
  }
  // Decoding serves as a check and its result is dropped. The cleaned text itself goes into the
  // block, so the whitespace has to be gone before this point.
  if (!base64_decode_canonical(cleaned)) {
    errors.emplace_back("invalid data-url base64 payload (decode failed)");
    return;
  }
  content.push_back(uc_base64_block(std::move(media), std::move(cleaned)));
}

}  // namespace

std::string file_url_to_path(std::string_view url) {
  std::string_view rest = url.substr(std::min<size_t>(7, url.size()));
  std::string host;
  std::string path;
  if (rest.empty() || rest.front() != '/') {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) {
      host = std::string(rest);
      path = "/";
    } else {
      host = std::string(rest.substr(0, slash));
      path = "/" + std::string(rest.substr(slash + 1));
    }
  } else {
    path = std::string(rest);
  }
  std::string decoded = uc_percent_decode(path);
  if (!host.empty() && !equals_ascii_ignore_case(host, "localhost")) return "//" + host + decoded;
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive path arrives with the slash of the URL in front, so "/C:/a.png" becomes "C:/a.png".
  if (decoded.size() >= 4 && decoded[0] == '/' && is_letter(decoded[1]) && decoded[2] == ':' &&
      (decoded[3] == '/' || decoded[3] == '\\'))
    return decoded.substr(1);
  return decoded;
}

std::string image_media_type(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  // A leading dot does not start an extension, so ".png" counts as a name without one. The type is
  // judged by the name alone, and image/png is the answer for whatever is not recognised.
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name)) return "image/png";
  std::string ext = ascii_lower(name.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  if (ext == "tif" || ext == "tiff") return "image/tiff";
  if (ext == "svg") return "image/svg+xml";
  return "image/png";
}

namespace {

// "C:/x", "C:\\x" or "\\\\server\\share": absolute on another system, never the workspace's.
bool uc_windows_absolute(std::string_view p) {
  if (p.starts_with("\\\\")) return true;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return p.size() >= 3 && letter(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

}  // namespace

void append_file_image_block(std::string_view reference, Json& content, std::vector<std::string>& errors,
                             const std::filesystem::path& workspace) {
  std::string path = (reference.size() >= 7 && reference.substr(0, 7) == "file://") ? file_url_to_path(reference)
                                                                                    : std::string(reference);
  // A FIFO or device named as an image must not stall the turn, a huge file
  // must not be pulled into memory, and nothing but an image (no text file,
  // key or /proc entry) goes to the model.
  constexpr std::size_t kMaxImageFileBytes = 64u << 20;
  const bool relative = !workspace.empty() && !path.empty() && path[0] != '/' && !uc_windows_absolute(path);
  if (!relative) {
    auto bytes = platform::read_image_file(path, kMaxImageFileBytes);
    if (!bytes) {
      errors.push_back(path + " (" + bytes.error() + ")");
      return;
    }
    content.push_back(uc_base64_block(image_media_type(path), base64_encode(*bytes)));
    return;
  }
  // A relative path is the workspace's, and must stay inside it once links
  // are followed: it is opened once and judged by where that file really is.
  std::error_code ec;
  // Resolving the workspace's own links matters for the comparison below: a workspace reached
  // through a link would otherwise not be a prefix of the real paths of its files.
  const std::filesystem::path root = std::filesystem::canonical(workspace, ec);
  if (ec) {
    errors.push_back(path + " (" + ec.message() + ")");
    return;
  }
  auto opened = platform::open_attachment_file(root / path, kMaxImageFileBytes);
  if (!opened) {
    errors.push_back(path + " (" + opened.error() + ")");
    return;
  }
  if (opened->real_path == root || !path_is_same_or_under(opened->real_path.string(), root.string())) {
    errors.push_back(path + " (" + std::string(kRelativeImageLeavesWorkspace) + ")");
    return;
  }
  // The read goes through the file already opened, not through the path again, so the file that
  // passed the location check is the one that is sent.
  auto bytes = platform::read_opened_image(*opened, path, kMaxImageFileBytes);
  if (!bytes) {
    errors.push_back(path + " (" + bytes.error() + ")");
    return;
  }
  content.push_back(uc_base64_block(image_media_type(path), base64_encode(*bytes)));
}

Result<Json> build_claude_user_content(const std::string& text, const std::optional<std::vector<std::string>>& images,
                                       const std::filesystem::path& workspace) {
  Json content = Json::array();
  std::vector<std::string> errors;
  if (images) {
    for (const auto& raw : *images) {
      std::string ref(trim_white_space(raw));
      if (ref.empty()) continue;
      if (ref.size() < 5) {
        append_file_image_block(ref, content, errors, workspace);
      } else if (ref.rfind("data:", 0) == 0) {
        uc_append_data_url(ref, content, errors);
      } else if (ref.rfind("http://", 0) == 0 || ref.rfind("https://", 0) == 0) {
        Json source = Json::object();
        source["type"] = "url";
        source["url"] = ref;
        Json block = Json::object();
        block["source"] = std::move(source);
        block["type"] = "image";
        content.push_back(std::move(block));
      } else {
        append_file_image_block(ref, content, errors, workspace);
      }
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) joined += "; ";
      joined += errors[i];
    }
    return err("Failed to attach image inputs for Claude: " + joined);
  }
  // Blankness is judged on a trimmed view, but the text is sent with its outer whitespace intact.
  // Blank text without images leaves an empty content array.
  if (!trim_white_space(text).empty()) {
    Json block = Json::object();
    block["text"] = text;
    block["type"] = "text";
    content.push_back(std::move(block));
  }
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = "user";
  Json line = Json::object();
  line["message"] = std::move(message);
  line["type"] = "user";
  return line;
}

}  // namespace velto::claude
