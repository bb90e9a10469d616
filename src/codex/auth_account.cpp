/*
 * Builds the JSON answer describing the signed-in account from two sources: a reply object and the
 * claims inside the ID token stored in auth.json. The token path runs from reading the file,
 * through picking the token and decoding its payload, to extracting email and plan. The merge then
 * lets the reply win and uses the token's values only for members the reply lacks. Unreadable or
 * malformed login data yields an empty optional instead of an exception.
 */
#include "codex/auth_account.hpp"

#include "common/text.hpp"

#include <fstream>
#include <sstream>

namespace velto::codex {

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A claim value: a text kept trimmed; a present member of another kind, or a
// blank text, decides "unknown" without looking further.
struct ClaimText {
  bool present = false;
  std::optional<std::string> value;
};

// Keeps absent apart from unusable: a missing key leaves `present` false, while a null, number or
// blank text sets it with no value, so callers can stop their fallback there.
ClaimText claim_text(const nlohmann::json& object, const char* key) {
  ClaimText out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end()) return out;
  out.present = true;
  if (it->is_string()) {
    std::string_view t = trim_white_space(it->get_ref<const std::string&>());
    if (!t.empty()) out.value = std::string(t);
  }
  return out;
}

// Decides whether login data may fill gaps in the account. A missing or non-text type allows it;
// any other named type, such as "apikey", blocks it, so token claims don't leak into a different
// kind of account.
bool account_type_completes(const nlohmann::json& account) {
  auto it = account.find("type");
  if (it == account.end() || !it->is_string()) return true;
  std::string t = ascii_lower(it->get_ref<const std::string&>());
  return t == "chatgpt" || t == "unknown";
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One leftover character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // At most 12 low bits are pending here; older bits shift out of the unsigned value harmlessly.
    // "QUI" gives 18 bits, hence "AB", and the last 2 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<AuthFileAccount> auth_account_from_text(std::string_view auth_json) {
  // With exceptions off, a parse failure gives a discarded value, which fails the object check
  // below.
  auto doc = nlohmann::json::parse(auth_json, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return std::nullopt;
  auto tok = tokens->find("idToken");
  // The second spelling is tried only when the first is absent, not when it holds a non-text
  // value.
  if (tok == tokens->end()) tok = tokens->find("id_token");
  if (tok == tokens->end() || !tok->is_string()) return std::nullopt;
  const std::string& token = tok->get_ref<const std::string&>();
  size_t first = token.find('.');
  if (first == std::string::npos) return std::nullopt;
  size_t second = token.find('.', first + 1);
  std::string_view payload = std::string_view(token).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  auto bytes = decode_base64url(payload);
  if (!bytes) return std::nullopt;
  auto claims = nlohmann::json::parse(*bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;

  AuthFileAccount acc;
  const std::string origin(kAuthClaimOrigin);
  auto auth = claims.find(origin + "/auth");
  // Once the nested plan key exists, even blank, the top-level one is not consulted.
  if (auth != claims.end() && auth->is_object() && auth->contains("chatgpt_plan_type"))
    acc.plan_type = claim_text(*auth, "chatgpt_plan_type").value;
  else
    acc.plan_type = claim_text(claims, "chatgpt_plan_type").value;
  auto email = claim_text(claims, "email");
  if (email.present) {
    acc.email = email.value;
  } else if (auto profile = claims.find(origin + "/profile"); profile != claims.end() && profile->is_object()) {
    acc.email = claim_text(*profile, "email").value;
  }
  if (!acc.email && !acc.plan_type) return std::nullopt;
  return acc;
}

std::optional<AuthFileAccount> read_codex_auth_account(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  std::ifstream f(*home / "auth.json", std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return auth_account_from_text(ss.str());
}

nlohmann::json read_account_info(const std::optional<nlohmann::json>& reply,
                                 const std::optional<AuthFileAccount>& login) {
  using Json = nlohmann::json;
  Json account = Json::object();
  if (reply) {
    const Json* found = nullptr;
    if (reply->is_object()) {
      if (auto it = reply->find("account"); it != reply->end()) {
        found = &*it;
      } else if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
        if (auto a = r->find("account"); a != r->end()) found = &*a;
      }
    }
    // An "account" that isn't an object falls through to treating the reply itself as the account.
    if (found && found->is_object())
      account = *found;
    else if (reply->is_object() && (reply->contains("email") || reply->contains("planType") || reply->contains("type")))
      account = *reply;
  }
  if (login && account_type_completes(account)) {
    // A null member counts as present and is kept.
    if (!account.contains("email") && login->email) account["email"] = *login->email;
    if (!account.contains("planType") && login->plan_type) account["planType"] = *login->plan_type;
    if (!account.contains("type")) account["type"] = "chatgpt";
  }
  Json out = Json::object();
  out["account"] = account.empty() ? Json(nullptr) : account;
  if (reply && reply->is_object()) {
    const Json* flag = nullptr;
    for (const char* key : {"requiresOpenaiAuth", "requires_openai_auth"}) {
      // The first key found decides, outer level before "result"; a non-boolean there leaves the
      // member out.
      if (!flag && reply->contains(key)) flag = &(*reply)[key];
    }
    if (!flag) {
      if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
        for (const char* key : {"requiresOpenaiAuth", "requires_openai_auth"}) {
          if (!flag && r->contains(key)) flag = &(*r)[key];
        }
      }
    }
    if (flag && flag->is_boolean()) out["requiresOpenaiAuth"] = flag->get<bool>();
  }
  return out;
}

}  // namespace velto::codex
