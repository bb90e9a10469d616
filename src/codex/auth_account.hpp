#pragma once
// The account a Codex home is signed in with: the e-mail address and plan
// type in the ID token of `auth.json`, and how they complete the app-server's
// own account answer. Nothing here logs or keeps the token.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::codex {

struct AuthFileAccount {
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
};

// The claim namespace of the provider's ID tokens.
inline constexpr std::string_view kAuthClaimOrigin = "https://api.openai.com";

// base64url with or without padding; none on a bad alphabet or length.
std::optional<std::string> decode_base64url(std::string_view text);

// The account in `auth.json` text; none when nothing usable is found.
std::optional<AuthFileAccount> auth_account_from_text(std::string_view auth_json);
// The same from `<home>/auth.json` (blocking; any failure gives none).
std::optional<AuthFileAccount> read_codex_auth_account(const std::optional<std::filesystem::path>& home);

// {"account": object or null, "requiresOpenaiAuth"?: bool}.
nlohmann::json read_account_info(const std::optional<nlohmann::json>& reply,
                                 const std::optional<AuthFileAccount>& login);

}  // namespace velto::codex
