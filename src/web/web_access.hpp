#pragma once
// The web access token: how browsers present it (query or bearer header), how
// it is compared, and how a client-chosen one is accepted.

#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::web {

// A client-chosen web access token must have at least this many characters.
inline constexpr size_t kMinWebAccessTokenLength = 16;
inline constexpr const char* kWebTokenTooShortPrefix = "WEB_SERVICE_TOKEN_TOO_SHORT:";

// The local-storage key under which the pages keep the token.
inline constexpr const char* kWebTokenStorageKey = "velto_web_token";
// The storage key as a JSON string literal, quotes included.
std::string web_token_storage_key_json();

// Compares in time that depends only on the expected token's length.
bool web_tokens_equal(std::string_view offered, std::string_view expected);

// The requested token trimmed (Unicode white space); none when absent or blank.
std::optional<std::string> normalize_web_access_token(const std::optional<std::string>& token);

// The token to use for a start: the normalized request token, or a fresh
// random UUID when none; a request token shorter than the minimum is refused
// with "WEB_SERVICE_TOKEN_TOO_SHORT:16".
Result<std::string> choose_web_access_token(const std::optional<std::string>& requested);

// The decoded query string of the API routes: only `token` is kept.
struct TokenQuery {
  std::optional<std::string> token;
};
// Decodes a form-url-encoded query (percent escapes decoded, "+" a blank). A
// `token` given twice is refused with "duplicate field `token`".
Result<TokenQuery> parse_token_query(std::string_view query);

// The query token, else the first "authorization" header ("Bearer <token>").
// `authorization` is none when the request carries no such header.
bool is_authorized(std::string_view expected, const std::optional<std::string_view>& authorization,
                   const std::optional<std::string>& query_token);

}  // namespace velto::web
