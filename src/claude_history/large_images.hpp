#pragma once
// Pasted images live as base64 text inside transcript lines. Summaries skip
// the long "data" strings of long lines before parsing; loaded messages carry
// small images inline as data URLs and describe large ones by a locator that
// the client hands back to fetch them one at a time.

#include "claude_history/history_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class element;
}

namespace velto::claude_history {

inline constexpr size_t kLongLineBytes = 524288;
inline constexpr size_t kLongDataStringBytes = 262144;
inline constexpr size_t kLargeInlineImageChars = 262144;
inline constexpr size_t kHydrationBudgetChars = 16777216;
inline constexpr std::string_view kOmittedImagePlaceholder = "__velto_omitted_large_claude_image__";

// For a line longer than kLongLineBytes, the copy in which every "data"
// string longer than kLongDataStringBytes is the placeholder string; none
// for a shorter line (it is parsed unchanged).
std::optional<std::string> omit_large_inline_images(std::string_view line);

struct ImageCollection {
  std::vector<std::string> sources;
  std::vector<ClaudeDeferredImage> deferred;
};

// The images of a message's content array.
ImageCollection defer_large_image_block(const simdjson::dom::element& content, std::string_view session_id,
                                        uint64_t line_index, const std::optional<std::string>& message_id);

// The data URL of a small image, or none after appending a deferred image.
std::optional<std::string> omitted_image_payload(std::string_view media_type, std::string_view data,
                                                 std::string_view session_id, uint64_t line_index,
                                                 uint64_t block_index, const std::optional<std::string>& message_id,
                                                 std::vector<ClaudeDeferredImage>& deferred);

bool is_image_media_type(std::optional<std::string_view> text);
uint64_t estimate_base64_byte_size(std::string_view text);

}  // namespace velto::claude_history
