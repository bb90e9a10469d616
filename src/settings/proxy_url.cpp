// A WHATWG basic URL parse reduced to what decides success and the host:
// scheme, authority (credentials, host, port) and the host parsers. Paths,
// queries and fragments never make a parse fail, so they are not examined.
#include "settings/proxy_url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::settings {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host set: it adds the remaining control characters, '%' and DEL.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes "%41" to "A" and copies a malformed escape unchanged. In a special host the '%' left
// over is then refused by is_forbidden_domain_code_point.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. None on
// failure; values too large for 64 bits count as too large for any use.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Reached when nothing follows the "0x" prefix, which counts as zero; a wholly empty text has
  // already failed above.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Tests before multiplying, so the value saturates instead of wrapping round to a small number
    // that valid_ipv4 would take.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) return UINT64_MAX;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  return v;
}

// Returns at least one part, even for an empty text, so callers may use back() at once. A trailing
// dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts,
// while "example.com" does not.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Also keeps `5 - numbers.size()` below from wrapping.
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  // The last number fills all the bytes that the earlier ones leave. "127.1" has two numbers, so
  // the limit is 256 cubed, 16777216, and the address is valid; with four numbers the limit is
  // 256.
  uint64_t limit = 1;
  for (size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  return numbers.back() < limit;
}

bool valid_ipv6(std::string_view inner) {
  // inet_pton needs a NUL-terminated text, which a view does not promise.
  std::string text(inner);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// UTS #46 ToASCII with the URL Standard's options (hyphens and DNS lengths
// unchecked, STD3 rules off, nontransitional).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened once per thread and kept. `status` reports only on the call that opens it; if that
  // failed, the null pointer makes every later call on the thread return none.
  static thread_local UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (!idna || U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow `n` is the length needed, so one retry with that size is enough. The result then
  // has no room for a terminating NUL, which ICU reports as a warning that U_FAILURE does not
  // count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    // The info structure is reset so that errors from the first attempt do not carry over.
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these length, hyphen and empty-label errors regardless of the options, so they are
  // masked out here; any other error refuses the domain.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  // Mapping can remove every character, for instance when the host is only a soft hyphen.
  if (out.empty()) return std::nullopt;
  return out;
}

// The host parser. True when the host is valid.
bool valid_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    return valid_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes are opaque: they are neither decoded nor mapped, and '%' is allowed.
  if (!special) {
    for (unsigned char c : input)
      if (is_forbidden_host_code_point(c)) return false;
    return true;
  }
  // Decoding and mapping come before the forbidden check, so an escaped delimiter is caught too:
  // "a%2Fb" becomes "a/b" and is refused.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return false;
  for (unsigned char c : *ascii)
    if (is_forbidden_domain_code_point(c)) return false;
  if (ends_in_a_number(*ascii)) return valid_ipv4(*ascii);
  return true;
}

// The authority (after "//" or the special slashes) up to its end: parses
// credentials, host and port. Sets `host_empty`.
bool parse_authority(std::string_view authority, bool special, bool& host_empty) {
  // The last '@' ends the credentials, so "user:p@ss@host" has the host "host".
  size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return false;  // credentials without a host
  }
  // Split host and port at the first ':' outside brackets.
  bool inside_brackets = false;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" is split at index 5.
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    if (host.empty()) return false;  // a port without a host
    std::string_view port = host_port.substr(colon + 1);
    // The limit is tested after each digit, so `value` cannot overflow however long the port is.
    // An empty port, as in "host:", is accepted.
    uint32_t value = 0;
    for (char c : port) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return false;
    }
  }
  if (host.empty()) {
    if (special) return false;
    host_empty = true;
    return true;
  }
  host_empty = false;
  return valid_host(host, special);
}

// A backslash ends the authority only for special schemes, where it counts as a slash.
bool is_authority_end(char c, bool special) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); }

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// Sorts a URL into one of four outcomes: no usable scheme, no host, a valid host, or a failed
// parse. proxy_url_acceptable relies on the difference, since only the first two get a second try.
UrlParseOutcome parse_url_outcome(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  // Scheme.
  if (input.empty() || !is_ascii_alpha(input[0])) return UrlParseOutcome::MissingScheme;
  std::string scheme;
  size_t i = 0;
  for (;; ++i) {
    if (i == input.size()) return UrlParseOutcome::MissingScheme;
    char c = input[i];
    if (c == ':') break;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')
      scheme.push_back(ascii_lower(c));
    else
      return UrlParseOutcome::MissingScheme;
  }
  // A view into `input`, as are the pieces cut from it below, so `input` must stay alive and
  // unchanged.
  std::string_view rest = std::string_view(input).substr(i + 1);
  const bool special = is_special_scheme(scheme);

  if (scheme == "file") {
    // "file:" followed by two slashes (either kind) has a host part.
    if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
      std::string_view after = rest.substr(2);
      size_t end = 0;
      while (end < after.size() && !is_authority_end(after[end], true)) ++end;
      std::string_view host = after.substr(0, end);
      if (host.empty() || is_windows_drive_letter(host)) return UrlParseOutcome::NoHost;
      if (!valid_host(host, true)) return UrlParseOutcome::Failure;
      std::string lowered;
      for (char c : percent_decode(host)) lowered.push_back(ascii_lower(c));
      // For file URLs "localhost" means no host, in any letter case and also when percent-encoded.
      return lowered == "localhost" ? UrlParseOutcome::NoHost : UrlParseOutcome::HasHost;
    }
    return UrlParseOutcome::NoHost;
  }

  std::string_view authority_start;
  if (special) {
    // Any run of slashes and backslashes leads to the authority.
    size_t k = 0;
    while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
    authority_start = rest.substr(k);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    authority_start = rest.substr(2);
  } else {
    return UrlParseOutcome::NoHost;  // a path, opaque or not
  }
  size_t end = 0;
  while (end < authority_start.size() && !is_authority_end(authority_start[end], special)) ++end;
  bool host_empty = false;
  if (!parse_authority(authority_start.substr(0, end), special, host_empty)) return UrlParseOutcome::Failure;
  return host_empty ? UrlParseOutcome::NoHost : UrlParseOutcome::HasHost;
}

bool proxy_url_acceptable(std::string_view text) {
  switch (parse_url_outcome(text)) {
    case UrlParseOutcome::HasHost:
      return true;
    case UrlParseOutcome::Failure:
      return false;
    case UrlParseOutcome::NoHost:
    case UrlParseOutcome::MissingScheme:
      break;
  }
  std::string retry = "http://";
  retry.append(text);
  return parse_url_outcome(retry) == UrlParseOutcome::HasHost;
}

}  // namespace velto::settings
