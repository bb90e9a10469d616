/*
 * Keeps large base64 images out of memory and out of loaded messages. One step works on the raw
 * text of a long line and swaps long "data" strings for a placeholder, without parsing JSON. The
 * other walks the blocks of a parsed message content and sorts its images into sources that can be
 * shown at once and deferred entries that hold only a locator and an estimated size.
 */
#include "claude_history/large_images.hpp"

#include "claude_history/json_view.hpp"
#include "common/text.hpp"

namespace velto::claude_history {

namespace {
bool large_images_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

// No value means the line is short enough to be used as it is. A longer line always comes back as
// a copy, even when nothing in it was replaced. Each pass copies the bytes up to pos, so text
// outside the replaced strings stays unchanged.
std::optional<std::string> omit_large_inline_images(std::string_view line) {
  if (line.size() <= kLongLineBytes) return std::nullopt;
  static constexpr std::string_view kKey = "\"data\"";
  std::string out;
  out.reserve(kLongLineBytes);
  size_t pos = 0;
  for (;;) {
    size_t m = line.find(kKey, pos);
    if (m == std::string_view::npos) break;
    size_t i = m + kKey.size();
    out.append(line.substr(pos, i - pos));
    pos = i;
    while (i < line.size() && large_images_ws(line[i])) ++i;
    out.append(line.substr(pos, i - pos));
    pos = i;
    // Without a colon this "data" was a string value, as in "type":"data", and the search goes on
    // behind it.
    if (i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && large_images_ws(line[i])) ++i;
    out.append(line.substr(pos, i - pos));
    pos = i;
    if (i >= line.size() || line[i] != '"') continue;
    // The closing quote; a backslash escapes the byte after it.
    size_t j = i + 1;
    bool closed = false;
    while (j < line.size()) {
      char c = line[j];
      if (c == '\\') {
        // May step past the end when the line stops after a backslash; the loop then ends with
        // closed still false.
        j += 2;
        continue;
      }
      if (c == '"') {
        closed = true;
        break;
      }
      ++j;
    }
    if (!closed) continue;  // the line ends inside the string: search on from the opening quote
    // For "data":"abcd" at the start of a line, i is 7 and j is 12, which gives 4 bytes between
    // the quotes.
    const size_t inner = j - (i + 1);
    if (inner > kLongDataStringBytes) {
      out.push_back('"');
      out.append(kOmittedImagePlaceholder);
      out.push_back('"');
    } else {
      out.append(line.substr(i, j + 1 - i));
    }
    pos = j + 1;
  }
  out.append(line.substr(pos));
  return out;
}

bool is_image_media_type(std::optional<std::string_view> text) {
  if (!text) return false;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return false;
  return ascii_lower(t).starts_with("image/");
}

// Four base64 characters hold three bytes, less one for each "=" at the end: "QQ==" gives 4 * 3 /
// 4 - 2 = 1. The last comparison keeps a text of mere padding from wrapping below 0.
uint64_t estimate_base64_byte_size(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.empty()) return 0;
  uint64_t pad = 0;
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; --i) ++pad;
  uint64_t base = static_cast<uint64_t>(t.size()) * 3 / 4;
  return base > pad ? base - pad : 0;
}

std::optional<std::string> omitted_image_payload(std::string_view media_type, std::string_view data,
                                                 std::string_view session_id, uint64_t line_index,
                                                 uint64_t block_index, const std::optional<std::string>& message_id,
                                                 std::vector<ClaudeDeferredImage>& deferred) {
  // Without a session id a locator could not lead back to the image, so even a large one stays
  // inline then.
  if (data.size() > kLargeInlineImageChars && !session_id.empty()) {
    ClaudeDeferredImage d;
    d.locator = ClaudeDeferredImageLocator{std::string(session_id), line_index, block_index, message_id,
                                           std::string(media_type)};
    d.media_type = std::string(media_type);
    d.estimated_byte_size = estimate_base64_byte_size(data);
    deferred.push_back(std::move(d));
    return std::nullopt;
  }
  std::string url;
  // 13 is the length of "data:" plus ";base64,", 5 + 8.
  url.reserve(data.size() + media_type.size() + 13);
  url.append("data:").append(media_type).append(";base64,").append(data);
  return url;
}

ImageCollection defer_large_image_block(const simdjson::dom::element& content, std::string_view session_id,
                                        uint64_t line_index, const std::optional<std::string>& message_id) {
  ImageCollection out;
  SjView c(content);
  uint64_t index = 0;
  // The callback returns false on every path, because true would end the walk at that block.
  // Content that is not an array gives an empty collection.
  c.any_element([&](const SjView& block) {
    // Counted before any check, so skipped blocks also use up an index.
    const uint64_t block_index = index++;
    if (block.str_field("type") != std::optional<std::string_view>("image")) return false;
    auto source = block.get("source");
    if (!source || !source->is_object()) return false;
    auto type = source->str_field("type");
    if (!type) return false;
    std::string kind = ascii_lower(trim_white_space(*type));
    std::optional<std::string> src;
    if (kind == "base64") {
      auto media = source->str_field("media_type");
      auto data = source->str_field("data");
      if (!data || !is_image_media_type(media)) return false;
      std::string_view d = trim_white_space(*data);
      if (d.empty()) return false;
      src = omitted_image_payload(*media, d, session_id, line_index, block_index, message_id, out.deferred);
    } else if (kind == "url") {
      auto url = source->str_field("url");
      if (!url) return false;
      std::string_view u = trim_white_space(*url);
      if (u.empty()) return false;
      src = std::string(u);
    } else {
      return false;
    }
    // src has no value when the image was deferred. A source that repeats within the message is
    // listed once, in the place where it first appeared.
    if (src && std::find(out.sources.begin(), out.sources.end(), *src) == out.sources.end())
      out.sources.push_back(std::move(*src));
    return false;
  });
  return out;
}

}  // namespace velto::claude_history
