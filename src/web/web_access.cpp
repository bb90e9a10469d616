/*
 * Settles which access token a start uses and decides whether a request offers that token.
 * choose_web_access_token yields the expected token, parse_token_query takes the offered one out
 * of the raw query, and is_authorized compares it before turning to the header. Nothing is stored
 * here: the caller keeps the expected token and passes it to each check.
 */
#include "web/web_access.hpp"

#include "common/text.hpp"

#include <random>

namespace velto::web {

namespace {

int web_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, a valid "%XX" escape its byte; anything else
// stays as written. Bytes that are not UTF-8 become replacement characters.
std::string web_form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      // Both digits must lie inside the input, so "%4" at the end stays as written. "%2B" gives a
      // real "+", since only raw input characters are tested for the blank.
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && web_hex_value(in[i + 1]) >= 0 &&
               web_hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(web_hex_value(in[i + 1]) * 16 + web_hex_value(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  if (is_valid_utf8(out)) return out;
  // Lossy: each byte that does not start a valid sequence becomes U+FFFD.
  std::string fixed;
  size_t i = 0;
  while (i < out.size()) {
    // The lead byte only suggests a length; the validity check decides. In C3 followed by "b", C3
    // is replaced and the scan moves on one byte, so "b" survives.
    size_t len = 1;
    unsigned char b = static_cast<unsigned char>(out[i]);
    if (b >= 0xC0 && b < 0xE0) len = 2;
    else if (b >= 0xE0 && b < 0xF0) len = 3;
    else if (b >= 0xF0) len = 4;
    if (i + len <= out.size() && is_valid_utf8(std::string_view(out).substr(i, len))) {
      fixed.append(out, i, len);
      i += len;
    } else {
      fixed += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return fixed;
}

std::string web_random_uuid() {
  std::random_device rd;
  auto word = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
  uint64_t hi = word(), lo = word();
  // Sets the version digit to 4 and, in the low word, the top two bits to 10, so the fourth group
  // starts with 8, 9, a or b. The other 122 bits stay random.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  // 36 characters and the terminating zero.
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return s;
}

size_t web_code_points(std::string_view s) {
  size_t n = 0;
  // Skips UTF-8 continuation bytes, so a two-byte letter counts once.
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string web_token_storage_key_json() { return std::string("\"") + kWebTokenStorageKey + "\""; }

bool web_tokens_equal(std::string_view offered, std::string_view expected) { return constant_time_equal(offered, expected); }

std::optional<std::string> normalize_web_access_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto t = trim_white_space(*token);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A blank request counts as none and gets a fresh token rather than a refusal. The minimum applies
// after trimming and to code points: 15 two-byte letters are 30 bytes and still too short.
Result<std::string> choose_web_access_token(const std::optional<std::string>& requested) {
  auto token = normalize_web_access_token(requested);
  if (!token) return web_random_uuid();
  if (web_code_points(*token) < kMinWebAccessTokenLength)
    return err(std::string(kWebTokenTooShortPrefix) + std::to_string(kMinWebAccessTokenLength));
  return std::move(*token);
}

Result<TokenQuery> parse_token_query(std::string_view query) {
  TokenQuery out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // The key is decoded before it is compared, so "%74oken" is the same field and also counts as
    // a duplicate.
    auto key = web_form_decode(pair.substr(0, eq));
    if (key != "token") continue;
    if (out.token) return err("duplicate field `token`");
    // A bare "token" yields an empty token, not none. Only the first "=" splits, so "token=a=b"
    // gives "a=b".
    out.token = web_form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return out;
}

bool is_authorized(std::string_view expected, const std::optional<std::string_view>& authorization,
                   const std::optional<std::string>& query_token) {
  bool ok = query_token && web_tokens_equal(*query_token, expected);
  // A wrong query token does not refuse the request; the header can still carry the right one.
  if (ok) return true;
  if (!authorization) return false;
  std::string_view value = *authorization;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // One control or non-ASCII byte, tab excepted, rejects the whole header.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  value = trim_white_space(value);
  if (value.empty()) return false;
  // The scheme must end at a blank: "Bearer", a tab and a token has none and is refused, while
  // several blanks are trimmed away below.
  auto blank = value.find(' ');
  if (blank == std::string_view::npos) return false;
  if (!equals_ascii_ignore_case(value.substr(0, blank), "bearer")) return false;
  auto offered = trim_white_space(value.substr(blank + 1));
  if (offered.empty()) return false;
  return web_tokens_equal(offered, expected);
}

}  // namespace velto::web
