/*
 * Reads a request line in one pass, copying no text, and gives up with nullopt at the first thing
 * outside the plain shape. The run method drives small readers that share one position and may
 * leave it advanced when they fail, so a scanner is used for a single run.
 */
#include "server/request_scan.hpp"

namespace velto::daemon {

namespace {

class PlainRequestScanner {
 public:
  explicit PlainRequestScanner(std::string_view s) : s_(s) {}

  std::optional<PlainRequest> run() {
    skip_space();
    if (!take('{')) return std::nullopt;
    PlainRequest out;
    bool seen_id = false, seen_method = false;
    skip_space();
    for (;;) {
      std::string_view key;
      // An empty object and a trailing comma both end here, since a key must follow.
      if (!string(key)) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      if (key == "id" && !seen_id) {
        seen_id = true;
        uint64_t id;
        if (!unsigned_integer(id)) return std::nullopt;
        out.id = id;
      } else if (key == "method" && !seen_method) {
        seen_method = true;
        if (!string(out.method)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      skip_space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
      skip_space();
    }
    skip_space();
    // Text after the closing brace refuses the line; a missing id does not, and leaves out.id
    // empty.
    if (i_ != s_.size() || !seen_method) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // A string without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control
      // character test below.
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }
  // Digits only, no leading zero, no fraction or exponent, at most 2^64-1.
  bool unsigned_integer(uint64_t& out) {
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests before multiplying, so v never wraps: with v at 1844674407370955161, a next digit of
      // 5 gives exactly 2^64-1 and passes, while 6 lowers the bound to 1844674407370955160 and is
      // refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    const size_t len = i_ - start;
    if (len == 0 || (len > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = v;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<PlainRequest> scan_plain_request(std::string_view line) { return PlainRequestScanner(line).run(); }

}  // namespace velto::daemon
