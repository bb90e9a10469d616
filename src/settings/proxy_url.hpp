#pragma once
// The test a proxy URL must pass, by the rules of the WHATWG URL Standard's
// basic URL parser (no base URL). Only the outcome matters here: whether the
// text parses, and whether the result has a host. Nothing is serialised.

#include <string_view>

namespace velto::settings {

enum class UrlParseOutcome {
  HasHost,        // parsed, with a non-empty host
  NoHost,         // parsed, without a host (or with an empty one)
  MissingScheme,  // failed: a relative reference, and there is no base
  Failure,        // failed for any other reason
};

UrlParseOutcome parse_url_outcome(std::string_view input);

// The proxy URL test: the text passes when it parses with a host; a text
// without a scheme, or one that parses without a host ("localhost:8080"), is
// tried once more with "http://" in front.
bool proxy_url_acceptable(std::string_view text);

}  // namespace velto::settings
