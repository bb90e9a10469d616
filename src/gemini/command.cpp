/*
 * Builds the command that runs one `gemini` turn from the session's settings and the message to
 * send. Attached images come first, since the prompt has to name them: their bytes are checked,
 * stored under a content hash and linked into a folder made for the turn. The prompt then goes as
 * an argument or, when long, through standard input. The child's environment is laid down in
 * layers, later ones overriding earlier: proxy guard, configured variables, authentication mode,
 * CLI home. A problem with an image, a local proxy or the settings file is warned about and the
 * turn is still built.
 */
#include "gemini/command.hpp"

#include "appserver/cli.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "gemini/json_text.hpp"
#include "gemini/session_files.hpp"
#include "json/source.hpp"
#include "platform/beneath.hpp"
#include "platform/environment.hpp"
#include "platform/image_file.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/proc_table.hpp"
#include "platform/regular_file.hpp"
#include "storage/data_dir.hpp"
#include "storage/file_store.hpp"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velto::gemini {

namespace {

// The wait for one address; a host that resolves to several loopback addresses can take this long
// for each one that does not answer.
constexpr auto kProxyProbeLimit = std::chrono::milliseconds(180);
// 16 << 20 is 16,777,216 bytes. It bounds both the app's config.json and Gemini's settings.json.
constexpr size_t kConfigFileLimit = size_t{16} << 20;
constexpr std::array<std::string_view, 8> kGuardedProxyVariables{
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy", "NO_PROXY", "no_proxy"};

// Ends the names of temporary files and turn folders. Being atomic, it gives two threads of this
// process different numbers, even within the same millisecond.
std::atomic<uint64_t> g_inline_counter{0};

bool gc_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Absolute as a Windows path would be (drive and separator, UNC, device
// forms) or as a path here (a leading "/").
bool gc_is_absolute(std::string_view p) {
  if (p.starts_with("/") || p.starts_with("\\\\")) return true;
  // "C:/x" and "C:\x" count as absolute. "C:x" does not: without a separator it is relative to the
  // drive's current folder.
  return p.size() >= 3 && gc_ascii_alpha(p[0]) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

// Whether the real path `path` lies below the folder `root` (whole components).
bool gc_lies_within(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), re = root.end();
  auto p = path.begin(), pe = path.end();
  for (; r != re; ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Comparing whole components keeps "/a/bc" from counting as below "/a/b", which a plain prefix
    // test would accept.
    if (p == pe || *p != *r) return false;
  }
  // When both paths are equal, p is at its end here and the answer is false: a folder does not lie
  // within itself. gc_in_workspace adds the equality test where the folder itself should count.
  return p != pe;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one for each
// character of valid text: "é" is C3 A9, and only C3 is counted.
size_t gc_char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void gc_warn(const std::string& text) { std::fprintf(stderr, "[gemini] %s\n", text.c_str()); }

// The white-space characters of a text, with their byte lengths.
bool gc_white_space_at(std::string_view s, size_t i, size_t& len) {
  // The index has to be below s.size(); the loops that call this keep to that.
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  char32_t cp = c;
  // Two and three byte characters are decoded by hand: E3 80 80 gives (3 << 12) | 0 | 0 = U+3000,
  // the ideographic space. Four-byte characters are stepped over whole as not white space. A stray
  // continuation byte or a sequence cut by the end counts as one byte of ordinary text, so a
  // caller that adds `len` moves forward on malformed input too.
  if (c >= 0x80) {
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
      len = 4;
      return false;
    } else {
      return false;
    }
  }
  return is_unicode_white_space(cp);
}

std::string gc_remove_white_space(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool ws = gc_white_space_at(s, i, len);
    if (!ws) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Whether the locale names Simplified Chinese.
bool gc_wants_chinese(const GeminiEnvReader& env) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first of the three variables that is set to valid UTF-8 settles the answer, and the
    // later ones are not asked.
    auto v = env(name);
    if (!v || !is_valid_utf8(*v)) continue;
    std::string locale = ascii_lower(trim_white_space(*v));
    if (locale.empty()) return false;
    return locale.starts_with("zh") || locale.find("zh_cn") != std::string::npos ||
           locale.find("zh-hans") != std::string::npos || locale.find("chinese") != std::string::npos;
  }
  return false;
}

// Tries a TCP connection to the loopback addresses the host resolves to and stops at the first
// that accepts. Other addresses are passed over, so nothing outside this machine is connected to.
// A name that does not resolve counts as not reached.
bool gc_probe_loopback(const ProxyEndpoint& ep) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(ep.port);
  if (::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  bool reached = false;
  for (addrinfo* a = res; a && !reached; a = a->ai_next) {
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      // Shifting the host-order address right by 24 bits leaves its first number, so the whole 127
      // block counts as loopback.
      loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    if (!loopback) continue;
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll also wakes when the connection was refused, so SO_ERROR has to tell the outcome: 0
      // means connected. A timeout or an interrupted poll counts as not reached.
      if (::poll(&p, 1, static_cast<int>(kProxyProbeLimit.count())) == 1) {
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0) reached = true;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return reached;
}

// A missing folder, an unreadable or too long file and broken JSON look the same to the caller: no
// config, which read_gemini_app_config turns into defaults.
std::optional<Json> gc_read_app_config() {
  auto dir = storage::resolve_app_data_dir();
  if (!dir) return std::nullopt;
  auto read = platform::read_regular_file(*dir / "config.json", kConfigFileLimit, platform::LinkPolicy::Follow);
  if (!read.ok()) return std::nullopt;
  auto parsed = json::parse(read.bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// ---------------------------------------------------------------- config.json

std::optional<GeminiAuthMode> parse_gemini_auth_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = ascii_lower(trim_white_space(*text));
  if (t == "custom") return GeminiAuthMode::Custom;
  if (t == "login_google") return GeminiAuthMode::LoginGoogle;
  if (t == "gemini_api_key") return GeminiAuthMode::GeminiApiKey;
  if (t == "vertex_adc") return GeminiAuthMode::VertexAdc;
  if (t == "vertex_service_account") return GeminiAuthMode::VertexServiceAccount;
  if (t == "vertex_api_key") return GeminiAuthMode::VertexApiKey;
  // An unknown name is treated like no mode at all: build_gemini_command then leaves the
  // authentication variables alone, and the settings hint falls back to "oauth-personal".
  return std::nullopt;
}

// Folds the modes into the names written to settings.json. The three Vertex modes share one name,
// and so do Custom and GeminiApiKey.
std::string_view gemini_selected_auth_type(std::optional<GeminiAuthMode> mode) {
  if (!mode) return "oauth-personal";
  switch (*mode) {
    case GeminiAuthMode::VertexAdc:
    case GeminiAuthMode::VertexServiceAccount:
    case GeminiAuthMode::VertexApiKey:
      return "vertex-ai";
    case GeminiAuthMode::Custom:
    case GeminiAuthMode::GeminiApiKey:
      return "gemini-api-key";
    case GeminiAuthMode::LoginGoogle:
      break;
  }
  return "oauth-personal";
}

GeminiAppConfig read_gemini_app_config(const std::optional<Json>& config_json) {
  GeminiAppConfig out;
  if (!config_json) return out;
  const Json* section = gj_member(*config_json, "gemini");
  if (!section || !section->is_object()) return out;
  // A section without `enabled`, or with a value that is not a boolean, counts as switched on. An
  // explicit false drops the mode and the variables together.
  if (const Json* enabled = gj_member(*section, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return out;
  const Json* mode = gj_member(*section, "auth_mode");
  if (!mode) mode = gj_member(*section, "authMode");
  out.auth_mode_text = gj_nonblank_text(mode);
  if (const Json* env = gj_member(*section, "env"); env && env->is_object()) {
    // Names are trimmed, so " A " and "A" fall on one key and the one read later wins. Null and
    // blank values are left out instead of becoming empty variables; numbers, booleans and nested
    // values go in as the text gj_compact gives.
    for (const auto& [name, value] : env->items()) {
      std::string key(trim_white_space(name));
      if (key.empty() || value.is_null()) continue;
      if (value.is_string()) {
        std::string v(trim_white_space(value.get_ref<const std::string&>()));
        if (v.empty()) continue;
        out.env[key] = std::move(v);
      } else {
        out.env[key] = gj_compact(value);
      }
    }
  }
  return out;
}

// Returns the problem as text, or nothing on success. The file is read, changed and written back,
// so the user's other settings survive.
std::optional<std::string> write_gemini_settings_hint(const fs::path& settings_dir, std::string_view selected_type) {
  const fs::path file = settings_dir / "settings.json";
  Json settings = Json::object();
  auto read = platform::read_regular_file(file, kConfigFileLimit, platform::LinkPolicy::Follow);
  if (read.ok()) {
    auto parsed = json::parse(read.bytes);
    // Content that is not a JSON object is the user's; it stays untouched.
    if (!parsed || !parsed->is_object())
      return "failed to read Gemini settings " + lossy_path_text(file) + ": not a JSON object";
    settings = std::move(*parsed);
  } else if (read.status != platform::FileReadStatus::Missing) {
    // A missing file starts from an empty object, but one that exists and cannot be read stops
    // here: writing would replace contents that were not seen.
    return "failed to read Gemini settings " + lossy_path_text(file) + ": " +
           platform::file_read_problem(read, kConfigFileLimit);
  }
  Json& security = settings["security"];
  // operator[] adds a missing key as null, and this test turns that into an object. A value of
  // another type is replaced as well, since it could not hold the keys below.
  if (!security.is_object()) security = Json::object();
  Json& auth = security["auth"];
  if (!auth.is_object()) auth = Json::object();
  auth["selectedType"] = std::string(selected_type);
  auth["useExternal"] = true;
  std::error_code ec;
  fs::create_directories(settings_dir, ec);
  if (ec) return "failed to ensure Gemini settings dir " + lossy_path_text(settings_dir) + ": " + ec.message();
  std::string text;
  try {
    // The replace handler substitutes invalid UTF-8, on which dump would otherwise throw.
    text = settings.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::string("failed to serialize Gemini settings auth hint: ") + e.what();
  }
  storage::AtomicWriteOptions options;
  options.keep_existing_mode = true;
  options.mode = 0644;
  if (auto written = storage::write_file_atomic(file, text, options); !written)
    return "failed to persist Gemini settings auth hint to " + lossy_path_text(file) + ": " + written.error();
  return std::nullopt;
}

// ---------------------------------------------------------------- prompt

std::string build_gemini_prompt(const engine::SendMessageParams& params, const std::vector<std::string>& references,
                                const GeminiEnvReader& env) {
  // The order of the steps matters: references go behind the text, the language note in front of
  // it, and the dash test comes last because it has to see the final first character.
  std::string prompt;
  std::optional<std::string> root;
  if (params.custom_spec_root) {
    std::string t(trim_white_space(*params.custom_spec_root));
    // A blank or relative root is dropped without a message, and the prompt goes out without the
    // block.
    if (!t.empty() && gc_is_absolute(t)) root = std::move(t);
  }
  if (root) {
    prompt = "[External OpenSpec Root]\n- Path: " + *root +
             "\n- Treat this as the active spec root when checking or reading project specs.\n"
             "[/External OpenSpec Root]\n\n" +
             params.text;
  } else {
    prompt = params.text;
  }
  if (!references.empty()) {
    // Trailing white space is cut so that one blank line parts the text from the references. A
    // message that is blank sends the references alone.
    std::string head(trim_white_space_end(prompt));
    std::string joined;
    for (size_t i = 0; i < references.size(); ++i) {
      if (i) joined += ' ';
      joined += references[i];
    }
    prompt = head.empty() ? joined : head + "\n\n" + joined;
  }
  // A prompt that already opens with a language line keeps it, whatever the locale says.
  if (!trim_white_space_start(prompt).starts_with("Output language:") && gc_wants_chinese(env)) {
    prompt = "Output language: Simplified Chinese.\nPrefer this language for reasoning and final answer unless the "
             "user explicitly requests another language.\n\n" +
             prompt;
  }
  // A prompt such as "-v" could be read as an option when it is passed as an argument; the space
  // in front keeps it a value.
  if (!prompt.empty() && prompt.front() == '-') prompt.insert(prompt.begin(), ' ');
  return prompt;
}

// ---------------------------------------------------------------- proxy guard

std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view value) {
  // Strips the value from the outside in: "a:b@localhost:7890/x" loses "/x", then "a:b@", which
  // leaves host "localhost" and port 7890. The last "@" is the border, so one inside the password
  // does not end the user part early.
  std::string_view rest = trim_white_space(value);
  if (auto p = rest.find("://"); p != std::string_view::npos) rest = rest.substr(p + 3);
  for (char c : {'/', '?', '#'}) rest = rest.substr(0, rest.find(c));
  if (auto p = rest.rfind('@'); p != std::string_view::npos) rest = rest.substr(p + 1);
  std::string host;
  std::string_view port_text;
  // Brackets hold an IPv6 host, whose own colons would blur the split: "[::1]:8080" gives "::1"
  // and "8080". A colon and at least one more character have to follow the bracket.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(trim_white_space(rest.substr(1, close - 1)));
    if (host.empty()) return std::nullopt;
    auto after = trim_white_space(rest.substr(close + 1));
    if (after.size() < 2 || after[0] != ':') return std::nullopt;
    port_text = after.substr(1);
  } else {
    auto colon = rest.rfind(':');
    // Without a port there is no endpoint; no default is assumed. A plain host in NO_PROXY
    // therefore yields nothing to probe.
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(trim_white_space(rest.substr(0, colon)));
    if (host.empty()) return std::nullopt;
    port_text = trim_white_space(rest.substr(colon + 1));
  }
  if (port_text.starts_with("+")) port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Testing the bound after each digit also prevents overflow: the value before a step is at
    // most 65535, so the largest result is 655359. "65536" is refused at its last digit.
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return ProxyEndpoint{std::move(host), static_cast<uint16_t>(port)};
}

// Returns the variables whose local proxy did not answer, empty when nothing was changed. The
// values come from `env`, while the removal is made on the child's command. The probes block the
// caller.
std::vector<std::string> disable_unreachable_local_proxy_env(platform::Command& command, const GeminiEnvReader& env) {
  std::vector<std::string> flagged;
  for (std::string_view name : kGuardedProxyVariables) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value) || trim_white_space(*value).empty()) continue;
    auto ep = parse_proxy_endpoint(*value);
    if (!ep) continue;
    std::string host = ascii_lower(ep->host);
    // Proxies on other hosts are not probed and cannot trigger the removal.
    if (host != "localhost" && host != "127.0.0.1" && host != "::1") continue;
    if (!gc_probe_loopback(*ep)) flagged.emplace_back(name);
  }
  if (flagged.empty()) return flagged;
  // One dead local proxy takes the whole set away from the child, including entries that answered
  // and the NO_PROXY lists.
  for (std::string_view name : kGuardedProxyVariables) command.remove_env(std::string(name));
  std::string joined;
  for (size_t i = 0; i < flagged.size(); ++i) joined += (i ? "," : "") + flagged[i];
  gc_warn("[gemini/send] disabled unreachable local proxy env for this turn: " + joined);
  return flagged;
}

// ---------------------------------------------------------------- images

std::string image_extension_for_mime(std::string_view mime) {
  std::string m = ascii_lower(mime);
  if (m == "image/png") return "png";
  if (m == "image/jpeg" || m == "image/jpg") return "jpg";
  if (m == "image/gif") return "gif";
  if (m == "image/webp") return "webp";
  if (m == "image/bmp") return "bmp";
  if (m == "image/tiff") return "tiff";
  if (m == "image/svg+xml") return "svg";
  if (m == "image/heic") return "heic";
  if (m == "image/heif") return "heif";
  // An unknown type also comes out as "png". A caller that must tell the two apart has to look at
  // the type again, as gc_known_mime_extension does.
  return "png";
}

// Follows the part after the scheme: a leading "/" means no host, "localhost" is dropped, a host
// of the form "C:" is taken as a drive, and another host gives a network path, so host "srv" with
// path "/a" becomes "//srv/a". A host with nothing after it gets the path "/".
std::optional<std::string> gemini_file_url_to_path(std::string_view text) {
  if (!text.starts_with("file://")) return std::nullopt;
  std::string_view rest = text.substr(7);
  std::string host;
  std::string path;
  if (rest.starts_with("/")) {
    path = std::string(rest);
  } else if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    host = std::string(rest.substr(0, slash));
    path = std::string(rest.substr(slash));
  } else {
    host = std::string(rest);
    path = "/";
  }
  // Decoded after the split, so an encoded slash cannot shift the border between host and path.
  path = percent_decode_path(path);
  std::string out;
  if (host.empty())
    out = path;
  else if (host.size() == 2 && gc_ascii_alpha(host[0]) && host[1] == ':')
    out = "/" + host + path;
  else if (equals_ascii_ignore_case(host, "localhost"))
    out = path;
  else
    out = "//" + host + path;
  // A drive path loses the slash in front: "/C:/x" becomes "C:/x", which gc_read_local_image then
  // refuses as a path of another system.
  if (out.size() > 3 && out[0] == '/' && gc_ascii_alpha(out[1]) && out[2] == ':' && (out[3] == '\\' || out[3] == '/'))
    out.erase(0, 1);
  return out;
}

namespace {

// The index is the entry's place in the client's own list, counted from 0, so the client can match
// the reason to its attachment.
void gc_skip(GeminiImageFiles& out, size_t index, std::string image, std::string reason) {
  gc_warn("Gemini image attachment left out, " + reason + ": " + image);
  out.skipped.push_back(GeminiSkippedImage{index, std::move(image), std::move(reason)});
}

// How an entry is named to the client when it is left out: a data URL
// without its payload.
std::string gc_entry_label(const std::string& entry) {
  if (!entry.starts_with("data:")) return entry;
  auto comma = entry.find(',');
  return comma == std::string::npos ? std::string("data:") : entry.substr(0, comma + 1) + "…";
}

// Two digits for each byte, high half first: 0xAF gives "a" (10) and "f" (15). The 32-byte digest
// becomes 64 characters that are valid in a file name.
std::string gc_sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Writes `text` as `name` in the open folder `dir`, by a fresh file renamed
// over it: nothing outside the folder is followed.
bool gc_write_in_folder(int dir, const std::string& name, std::string_view text) {
  // The pid and the counter keep writers of the same image apart, and O_EXCL makes the open fail
  // if the name is taken after all.
  const std::string temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(g_inline_counter++);
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  size_t off = 0;
  while (off < text.size()) {
    // write may take a part of the text, so the loop goes on from `off`; an interrupted call is
    // repeated.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::unlinkat(dir, temp.c_str(), 0);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  // The rename comes after the last byte is written, so a reader of `name` does not meet a
  // half-written copy. On failure the temporary file is removed.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  return true;
}

// Whether `name` in `dir` is a regular file of `size` bytes (a copy made before).
bool gc_has_copy(int dir, const std::string& name, size_t size) {
  // Comparing the size is enough to spot a cut copy because the name already carries the hash of
  // the content. A link under that name does not count as a copy.
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<size_t>(st.st_size) == size;
}

// This process's start time in clock ticks after boot (0 when unknown).
uint64_t gc_own_start_ticks() {
  // Read once and kept, so that names made by this process and later comparisons use the same
  // value.
  static const uint64_t ticks = [] {
    auto st = platform::read_proc_stat(::getpid());
    return st ? st->start_ticks : uint64_t{0};
  }();
  return ticks;
}

// The leading decimal fields of a turn folder's name ("<pid>-<start>-..."),
// at most `count`.
std::vector<uint64_t> gc_name_numbers(std::string_view name, size_t count) {
  // "12-34-5-0" gives 12, 34, 5 and 0; "12-ab" gives 12 alone, and "12x" nothing, as a number has
  // to end at "-" or at the end of the name. Nineteen digits still fit in 64 bits; a longer run is
  // refused because its 20th character is not "-".
  std::vector<uint64_t> out;
  size_t i = 0;
  while (out.size() < count && i < name.size()) {
    size_t j = i;
    uint64_t v = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 19) v = v * 10 + uint64_t(name[j++] - '0');
    if (j == i || (j < name.size() && name[j] != '-')) break;
    out.push_back(v);
    i = j + 1;
  }
  return out;
}

// The copies of one turn's images: the store that keeps one copy per image
// content, and the turn's own folder, which names only its images (links to
// the store's copies) and goes when the turn ends.
class ImageCopies {
 public:
  explicit ImageCopies(const Result<fs::path>& root) {
    if (root)
      root_ = *root;
    else
      no_root_ = root.error();
  }

  // The path of the turn's file for `bytes`, or why there is none.
  Result<fs::path> place(std::string_view bytes, const std::string& extension) {
    // The folders are made for the first image that gets this far, so a turn without a usable one
    // creates nothing on disk.
    if (auto ready = open_folders(); !ready) return err(ready.error());
    // Naming by content makes equal bytes with equal extensions land on one file. The store is
    // reused across turns this way, and prepare_gemini_images recognises a repeated image by its
    // equal path.
    const std::string name = gc_sha256_hex(bytes) + "." + extension;
    if (!gc_has_copy(store_.get(), name, bytes.size()) && !gc_write_in_folder(store_.get(), name, bytes))
      return err("could not write the daemon's copy in " + lossy_path_text(*root_ / "store") + ": " +
                 platform::os_error_text(errno));
    // A hard link needs no second copy of the bytes. Where it cannot be made, the bytes are
    // written into the turn's folder instead.
    if (!gc_has_copy(turn_.get(), name, bytes.size()) &&
        ::linkat(store_.get(), name.c_str(), turn_.get(), name.c_str(), 0) != 0 &&
        !gc_write_in_folder(turn_.get(), name, bytes))
      return err("could not write the daemon's copy in " + lossy_path_text(*turn_path_) + ": " +
                 platform::os_error_text(errno));
    return *turn_path_ / name;
  }

  // Empty until open_folders has succeeded. It can be set although no image was placed, when the
  // write that followed failed.
  const std::optional<fs::path>& turn_folder() const { return turn_path_; }

 private:
  Status open_folders() {
    // Both outcomes are remembered: after a success the folders are reused, after a failure later
    // images get the same reason without another try.
    if (turn_path_) return Status{};
    if (problem_) return err(*problem_);
    if (!root_) return err(*(problem_ = no_root_));
    // Set ahead as the opening words of the failures below, which add their detail to it; cleared
    // again when both folders are open.
    problem_ = std::string(kNoImagesFolder);
    std::error_code ec;
    fs::create_directories(*root_, ec);
    if (ec) return err(*(problem_ = *problem_ + ": " + ec.message()));
    auto store = platform::open_dir_beneath_creating(*root_, *root_ / "store", 0700);
    if (!store) return err(*(problem_ = *problem_ + ": " + store.error()));
    // Runs before this turn's folder exists and ignores its own failures, as leftovers do not
    // stand in the way of a new turn.
    remove_stale_turn_folders();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Named by this process's identity (its pid and start time), so a later
    // process that gets the same pid does not take the folder for its own.
    fs::path turn = *root_ / "turns" /
                    (std::to_string(::getpid()) + "-" + std::to_string(gc_own_start_ticks()) + "-" +
                     std::to_string(ms) + "-" + std::to_string(g_inline_counter++));
    // `gemini` splits the folder it is given at commas.
    if (lossy_path_text(turn).find(',') != std::string::npos)
      return err(*(problem_ = "the daemon's image folder " + lossy_path_text(turn) + " holds a comma, which gemini "
                                                                                      "cannot take"));
    auto opened = platform::open_dir_beneath_creating(*root_, turn, 0700);
    if (!opened) return err(*(problem_ = *problem_ + ": " + opened.error()));
    // The members are filled in together after the last step that can fail, so a set turn_path_
    // means that both descriptors are open.
    store_ = std::move(*store);
    turn_ = std::move(*opened);
    turn_path_ = std::move(turn);
    problem_.reset();
    return Status{};
  }

  // Turn folders that an earlier run of the daemon left behind: those named
  // by a process that is gone (a daemon that runs keeps its own).
  void remove_stale_turn_folders() {
    std::error_code ec;
    // A missing "turns" folder sets `ec` and the loop does not run. Removal errors go to a
    // separate code, so one stubborn folder does not end the walk.
    for (fs::directory_iterator it(*root_ / "turns", ec), end; !ec && it != end; it.increment(ec)) {
      if (gemini_turn_folder_owner_runs(it->path().filename().string())) continue;
      std::error_code rc;
      fs::remove_all(it->path(), rc);
    }
  }

  // Empty when the caller found no root; no_root_ then holds the reason that open_folders returns.
  std::optional<fs::path> root_;
  std::string no_root_;  // why there is no root
  // The failure that ended open_folders, repeated for later images; empty before the first try and
  // after a success.
  std::optional<std::string> problem_;
  // Open descriptors of the two folders. The copies are written and linked relative to them, not
  // by full path.
  platform::UniqueFd store_, turn_;
  std::optional<fs::path> turn_path_;
};

// The bytes of a local image the user attached, or why they are not taken.
Result<std::string> gc_read_local_image(std::string_view path, const fs::path& workspace) {
  std::string trimmed(trim_white_space(path));
  // System calls end a path at the first NUL, so the rest of the name would be dropped and another
  // file opened.
  if (trimmed.find('\0') != std::string::npos) return err(std::string("the path holds a NUL byte"));
  std::error_code ec;
  fs::path ws = fs::canonical(workspace, ec);
  if (ec) ws = workspace;
  // A relative path is the workspace's; a drive or network path of another
  // system names nothing here.
  const bool relative = !gc_is_absolute(trimmed);
  // "C:\x" passes gc_is_absolute but does not start with "/". It is reported as not found instead
  // of being joined to the workspace.
  if (!relative && !trimmed.starts_with("/")) return err("not a readable image file: " + platform::os_error_text(ENOENT));
  const fs::path named = relative ? ws / trimmed : fs::path(trimmed);
  // Opened once, links followed: where the file really lies and what it is
  // are both taken from that descriptor. Only a regular file whose first bytes
  // are an image is read; a FIFO, device, text file or key never is.
  auto opened = platform::open_attachment_file(named, SIZE_MAX);
  bool inside = false;
  if (opened) {
    // The real path of the opened file is tested, so a relative name that leaves the workspace
    // through a link is refused as well as one that uses "..".
    inside = gc_lies_within(opened->real_path, ws);
  } else {
    std::error_code wc;
    // Nothing was opened, so the place is worked out from the part of the path that exists. Here
    // it merely picks which of the two messages below is returned.
    fs::path guess = fs::weakly_canonical(named, wc);
    inside = !wc && gc_lies_within(guess, ws);
  }
  // This limit holds for relative names. An absolute path may lie outside the workspace.
  if (relative && !inside) return err(std::string("the relative path leaves the workspace"));
  if (!opened) return err("not a readable image file: " + opened.error());
  // The size limit applies here, not at the open above, which is given SIZE_MAX.
  auto bytes = platform::read_opened_image(*opened, named, kGeminiInlineImageLimit, platform::WithHeif::Yes);
  if (!bytes) return err("not a readable image file: " + bytes.error());
  return bytes;
}

// The extension of a media type of the table above; none for any other.
std::optional<std::string> gc_known_mime_extension(std::string_view mime) {
  std::string ext = image_extension_for_mime(mime);
  // "png" is also the table's answer for unknown types, so it counts only when the type really is
  // image/png.
  if (ext == "png" && ascii_lower(mime) != "image/png") return std::nullopt;
  return ext;
}

// The bytes and media type of a data URL's image, or why it is not taken.
Result<std::pair<std::string, std::string>> gc_decode_data_url(const std::string& entry) {
  auto comma = entry.find(',');
  if (comma == std::string::npos) return err(std::string("data-url is malformed (missing comma)"));
  // The caller has to pass an entry that starts with "data:", five characters. In
  // "data:image/png;base64,AAAA" the comma is at 21, so the header is the 16 characters
  // "image/png;base64".
  std::string_view header = std::string_view(entry).substr(5, comma - 5);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t semi = header.find(';', start);
    parts.push_back(header.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // The loop above adds at least one part, even for an empty header, so parts[0] exists. An empty
  // type is read as image/png.
  std::string mime(trim_white_space(parts[0]));
  if (mime.empty()) mime = "image/png";
  if (!ascii_lower(mime).starts_with("image/")) return err("data-url mime is not image/* (" + mime + ")");
  bool base64 = false;
  // Starts at 1 to pass over the media type; the word may stand anywhere among the parameters, in
  // upper or lower case.
  for (size_t i = 1; i < parts.size(); ++i)
    if (equals_ascii_ignore_case(parts[i], "base64")) base64 = true;
  if (!base64) return err(std::string("data-url is not base64 encoded"));
  // Payloads may be wrapped over several lines, so white space is taken out before the strict
  // decode.
  std::string payload = gc_remove_white_space(std::string_view(entry).substr(comma + 1));
  if (payload.empty()) return err(std::string("data-url payload is empty"));
  auto decoded = base64_decode_canonical(payload);
  if (!decoded) return err(std::string("data-url base64 decode failed: invalid base64 payload"));
  if (decoded->empty()) return err(std::string("data-url decoded to empty bytes"));
  // The limit is on the decoded bytes, as for local files, and not on the longer base64 text.
  if (decoded->size() > kGeminiInlineImageLimit)
    return err("data-url exceeds " + std::to_string(kGeminiInlineImageLimit) +
               " bytes (actual=" + std::to_string(decoded->size()) + ")");
  return std::pair{std::move(*decoded), std::move(mime)};
}

// Whether the folder `path` lies in the workspace `ws` (a real path) or is it.
bool gc_in_workspace(const fs::path& path, const fs::path& ws) {
  std::error_code ec;
  // weakly_canonical resolves the part that exists and keeps the rest, as the folder may not have
  // been made yet. If even that fails, the path is compared after a textual clean-up.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = path.lexically_normal();
  return real == ws || gc_lies_within(real, ws);
}

// A folder of this user's alone in a shared place: made 0700 when missing,
// else taken only when it is a folder (not a link) that this user owns and no
// one else may enter. Ok, or why the folder is not taken, naming it.
Status gc_private_folder(const fs::path& folder) {
  const std::string named = lossy_path_text(folder);
  // An existing entry is not an error yet; the tests below decide whether it is taken. mkdir makes
  // the last component alone, so a missing parent is reported here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return err(named + " could not be made: " + platform::os_error_text(errno));
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and describe its target.
  if (::lstat(folder.c_str(), &st) != 0) return err(named + ": " + platform::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return err(named + " is a link");
  if (!S_ISDIR(st.st_mode)) return err(named + " is not a folder");
  if (st.st_uid != ::geteuid()) return err(named + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // 077 covers the rights of group and others: 0755 & 077 is 055, so that folder is refused with
  // "mode 0755", while 0700 gives 0 and passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return err(named + " is open to others (mode " + mode + ")");
  }
  return Status{};
}

}  // namespace

// Picks the first folder for the image copies that does not lie in the workspace: the preferred
// one, then one in the runtime folder, then one in the temporary folder. The shared places must
// also pass gc_private_folder. If none is left, the error lists the refusals.
Result<fs::path> gemini_images_root_outside(const std::optional<fs::path>& preferred, const fs::path& workspace,
                                            const GeminiEnvReader& env) {
  std::error_code ec;
  fs::path ws = fs::canonical(workspace, ec);
  if (ec) ws = workspace.lexically_normal();
  // Returned as it is, without being created or tested for other users' rights; ImageCopies
  // creates it when the first image is placed.
  if (preferred && !gc_in_workspace(*preferred, ws)) return *preferred;
  // The application data folder lies in the project `gemini` sees (a
  // workspace that is the home folder): the session's runtime folder, else
  // the temporary folder, holds the copies instead.
  std::vector<fs::path> shared;
  // An environment path that is not absolute is ignored, since it would depend on the current
  // folder.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with("/"))
    shared.push_back(fs::path(*runtime) / "velto-gemini-images");
  std::string temp = "/tmp";
  if (auto t = env("TMPDIR"); t && t->starts_with("/")) temp = *t;
  // The user id in the name keeps users of one shared temporary folder from meeting on the same
  // entry.
  shared.push_back(fs::path(temp) / ("velto-gemini-images-" + std::to_string(::geteuid())));
  std::string refusals;
  for (const auto& folder : shared) {
    // Passed over without a reason in the error: with "/tmp" as the workspace, a folder in "/tmp"
    // would again lie in the project.
    if (gc_in_workspace(folder, ws)) continue;
    auto taken = gc_private_folder(folder);
    if (taken) return folder;
    refusals += (refusals.empty() ? ": " : "; ") + taken.error();
  }
  return err(std::string(kNoImagesFolder) + refusals);
}

bool gemini_turn_folder_owner_runs(std::string_view name) {
  auto numbers = gc_name_numbers(name, 4);
  // Pid 0 would make kill address this process's group, and a number above INT32_MAX would not fit
  // the int. A name with no leading number has no owner, so the clean-up removes its folder.
  if (numbers.empty() || numbers[0] == 0 || numbers[0] > uint64_t(INT32_MAX)) return false;
  const int pid = static_cast<int>(numbers[0]);
  // A name of an earlier version ("<pid>-<time>-<n>") tells the pid alone:
  // such a folder is never this process's own.
  const bool with_identity = numbers.size() == 4;
  // Signal 0 sends nothing and tests whether the process exists; EPERM means that it does but
  // belongs to someone else.
  if (!with_identity) return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
  // For "4000-555-9-0" the owner is pid 4000 started at tick 555. If this process has pid 4000 but
  // started at 777, the folder is an earlier process's and may go.
  if (pid == ::getpid()) return numbers[1] == gc_own_start_ticks();
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A process that runs under that pid now is the owner only when it started
  // when the owner did; when its start cannot be read it is kept.
  auto st = platform::read_proc_stat(pid);
  return !st || st->start_ticks == numbers[1];
}

std::optional<std::string> gemini_image_type_extension(std::string_view b, bool svg_named) {
  using namespace std::string_view_literals;
  // substr shortens itself to what is there, so input shorter than the signature, or empty,
  // compares unequal and is not read past its end.
  auto starts = [&b](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts("\xff\xd8\xff"sv)) return "jpg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "gif";
  // RIFF also opens other formats, such as WAV, so the four bytes at offset 8 have to say WEBP.
  if (b.size() >= 12 && starts("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "webp";
  // Two letters are a weak signature, so at least the 14 bytes of a BMP file header are asked for.
  if (b.size() >= 14 && starts("BM"sv)) return "bmp";
  // The sv suffix keeps the NUL inside the literal; as a plain C string "MM\0*" would end after
  // two letters.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "tiff";
  if (auto heif = platform::heif_image_extension(b)) return heif;
  if (svg_named && platform::looks_like_image(b, "image.svg")) return "svg";
  return std::nullopt;
}

// An entry that is not blank ends either as a reference or as a skipped image with its reason;
// blank ones leave no trace. For the list A, "", A the result is one reference, and entry 2 is
// skipped as the same image as attachment 0.
GeminiImageFiles prepare_gemini_images(const std::vector<std::string>& images, const fs::path& workspace,
                                       const Result<fs::path>& images_root) {
  GeminiImageFiles out;
  ImageCopies copies(images_root);
  std::map<std::string, size_t> first_index;  // reference -> the entry that gave it first
  for (size_t index = 0; index < images.size(); ++index) {
    std::string entry(trim_white_space(images[index]));
    if (entry.empty()) continue;
    const std::string label = gc_entry_label(entry);
    if (entry.starts_with("http://") || entry.starts_with("https://")) {
      gc_skip(out, index, label, "remote-url based; Gemini CLI needs local files");
      continue;
    }
    std::string bytes;
    // SVG is text: taken only where the attachment says it is SVG.
    bool svg_named = false;
    // The type a data URL names, when it is one `gemini` takes.
    std::optional<std::string> declared;
    std::optional<std::string> local;
    if (entry.starts_with("data:")) {
      auto comma = entry.find(',');
      std::string after = comma == std::string::npos
                              ? std::string()
                              : std::string(trim_white_space(std::string_view(entry).substr(comma + 1)));
      // Some data URLs carry a file URL in place of a payload; that file is read like a local
      // attachment, and the media type in the header is not used.
      if (after.starts_with("file://")) {
        local = gemini_file_url_to_path(after);
      } else if (auto decoded = gc_decode_data_url(entry)) {
        bytes = std::move(decoded->first);
        declared = gc_known_mime_extension(decoded->second);
        svg_named = declared == "svg";
      } else {
        gc_skip(out, index, label, decoded.error());
        continue;
      }
    } else if (entry.starts_with("file://")) {
      local = gemini_file_url_to_path(entry);
    } else {
      local = entry;
    }
    if (local) {
      auto read = gc_read_local_image(*local, workspace);
      if (!read) {
        gc_skip(out, index, label, read.error());
        continue;
      }
      bytes = std::move(*read);
      // Taken from the name the user gave, as the copy's own name is not known yet.
      svg_named = ascii_lower(fs::path(*local).extension().string()) == ".svg";
    }
    // `gemini` takes an image's type from its file name: the copy is named
    // for what its bytes are, whatever the user's name or media type says.
    auto extension = gemini_image_type_extension(bytes, svg_named);
    // Bytes of no known signature go as the type their data URL names.
    if (!extension) extension = declared;
    if (!extension) {
      gc_skip(out, index, label, std::string(kGeminiImageTypeNotTaken));
      continue;
    }
    // Placing comes before the test for repeats, because the path it returns is what is compared.
    // A repeat finds the copy in place and writes nothing new.
    auto placed = copies.place(bytes, *extension);
    if (!placed) {
      gc_skip(out, index, label, placed.error());
      continue;
    }
    std::string ref = gemini_image_reference(lossy_path_text(*placed));
    // The same image twice reaches the model once; the later entry is told.
    if (auto [first, fresh] = first_index.emplace(ref, index); !fresh) {
      gc_skip(out, index, label,
              "the same image as attachment " + std::to_string(first->second) + ", which gemini gets once");
      continue;
    }
    out.references.push_back(std::move(ref));
  }
  // Handed over even when no reference came out, so the caller can still remove the folder.
  out.turn_folder = copies.turn_folder();
  return out;
}

// Removes the turn's names. The store's copies are separate links and stay for later turns; errors
// are ignored.
void remove_gemini_turn_images(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string gemini_image_reference(std::string_view path) {
  std::string out = "@";
  for (size_t i = 0; i < path.size();) {
    size_t len = 1;
    // Backslashes turn into slashes, so the ones in the result are escapes and nothing else.
    if (path[i] == '\\') {
      out += '/';
      ++i;
      continue;
    }
    // `gemini` ends a reference at white space and at these characters, and
    // takes each of them after a backslash as part of the path.
    if (gc_white_space_at(path, i, len) || std::string_view(",;!?()[]{}\"'").find(path[i]) != std::string_view::npos ||
        (path[i] == '.' && i + 1 == path.size()))
      out += '\\';
    // Copies the whole character, so one of several bytes gets a single backslash in front and is
    // not split.
    out.append(path.substr(i, len));
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------- the command

void append_gemini_arguments(platform::Command& cmd, const GeminiSessionConfig& session,
                             const engine::SendMessageParams& params) {
  cmd.arg("--output-format").arg("stream-json");
  if (params.model) {
    std::string m(trim_white_space(*params.model));
    if (!m.empty()) cmd.arg("--model").arg(std::move(m));
  }
  if (params.access_mode) {
    std::string a(trim_white_space(*params.access_mode));
    // A blank mode or "current" adds no option and leaves the choice to the CLI. A value outside
    // the three named here becomes "auto_edit".
    if (!a.empty() && a != "current") {
      std::string mode = a == "default" ? "default" : a == "read-only" ? "plan" : a == "full-access" ? "yolo" : "auto_edit";
      cmd.arg("--approval-mode").arg(std::move(mode));
    }
  }
  // Both are needed: a session id without the wish to continue starts a new session.
  if (params.continue_session && params.session_id) {
    std::string s(trim_white_space(*params.session_id));
    if (!s.empty()) cmd.arg("--resume").arg(std::move(s));
  }
  // Split at white space with no regard to quotes: --a "b c" gives three arguments, and the quote
  // marks stay in the last two.
  if (session.custom_args) {
    std::string_view rest = *session.custom_args;
    size_t i = 0;
    std::string piece;
    while (i < rest.size()) {
      size_t len = 1;
      if (gc_white_space_at(rest, i, len)) {
        if (!piece.empty()) cmd.arg(std::exchange(piece, std::string()));
      } else {
        piece.append(rest.substr(i, len));
      }
      i += len;
    }
    if (!piece.empty()) cmd.arg(std::move(piece));
  }
}

GeminiCommand build_gemini_command(const GeminiSessionConfig& session, const engine::SendMessageParams& params) {
  GeminiEnvReader env = [](std::string_view name) { return platform::env_get(name); };
  std::string program;
  // A configured program is used as it stands. Otherwise the CLI is looked up, and if that fails
  // the bare name is left for the launch to resolve.
  if (session.bin_path) {
    program = *session.bin_path;
  } else if (auto found = appserver::resolve_cli_launch_command("gemini", std::nullopt)) {
    program = lossy_path_text(*found);
  } else {
    program = "gemini";
  }
  GeminiCommand out;
  // A reference into `out`, so the changes below land in the command that is returned.
  platform::Command& cmd = out.command = appserver::build_cli_command(program);
  cmd.cwd = session.workspace_path;
  append_gemini_arguments(cmd, session, params);
  GeminiImageFiles images;
  if (params.images) {
    std::optional<fs::path> root = session.images_root;
    if (!root)
      if (auto dir = storage::resolve_app_data_dir()) root = *dir / std::string(kGeminiImagesFolder);
    images = prepare_gemini_images(*params.images, session.workspace_path,
                                   gemini_images_root_outside(root, session.workspace_path, env));
  }
  // The turn's copies lie outside the project: `gemini` reads them as a
  // folder of its workspace, where no ignore file of the project applies.
  if (images.turn_folder && !images.references.empty())
    cmd.arg("--include-directories").arg(lossy_path_text(*images.turn_folder));
  // Passed on so that the caller can have the folder removed when the turn ends.
  out.image_folder = images.turn_folder;
  out.skipped_images = std::move(images.skipped);
  std::string prompt = build_gemini_prompt(params, images.references, env);
  cmd.arg("--prompt");
  // The length is counted in characters and includes the notes and image references added to the
  // user's text. A longer prompt goes through the pipe, with an empty argument after --prompt so
  // that the option still has a value.
  if (gc_char_count(prompt) > kGeminiArgumentPromptChars) {
    cmd.arg(std::string());
    out.stdin_prompt = std::move(prompt);
    cmd.stdin_mode = platform::Stdio::pipe;
  } else {
    cmd.arg(std::move(prompt));
    // With null as its standard input the child neither waits for input nor reads the daemon's
    // own.
    cmd.stdin_mode = platform::Stdio::null;
  }

  GeminiAppConfig config = read_gemini_app_config(gc_read_app_config());
  bool own_proxy = false;
  // One proxy variable in the user's config, in upper or lower case, switches the guard off: the
  // user's settings then stand without a probe.
  for (const auto& [name, value] : config.env) {
    std::string lower = ascii_lower(name);
    if (lower == "no_proxy" || lower == "all_proxy" || lower == "http_proxy" || lower == "https_proxy") own_proxy = true;
  }
  if (!own_proxy) disable_unreachable_local_proxy_env(cmd, env);
  // Has to follow the guard, which removes variables, and precede the authentication mode, whose
  // settings override the same names given in the config.
  for (const auto& [name, value] : config.env) cmd.set_env(name, value);
  auto mode = parse_gemini_auth_mode(config.auth_mode_text);
  // The two switches are set or removed as a pair, so one inherited from the daemon cannot
  // contradict the chosen mode. Without a mode both stay as they are.
  if (mode) {
    switch (*mode) {
      case GeminiAuthMode::LoginGoogle:
        cmd.set_env("GOOGLE_GENAI_USE_GCA", "true");
        cmd.remove_env("GOOGLE_GENAI_USE_VERTEXAI");
        break;
      case GeminiAuthMode::VertexAdc:
      case GeminiAuthMode::VertexServiceAccount:
      case GeminiAuthMode::VertexApiKey:
        cmd.remove_env("GOOGLE_GENAI_USE_GCA");
        cmd.set_env("GOOGLE_GENAI_USE_VERTEXAI", "true");
        break;
      case GeminiAuthMode::Custom:
      case GeminiAuthMode::GeminiApiKey:
        cmd.remove_env("GOOGLE_GENAI_USE_GCA");
        cmd.remove_env("GOOGLE_GENAI_USE_VERTEXAI");
        break;
    }
  }

  // One reading of the configured home serves the settings hint and the
  // child's GEMINI_CLI_HOME, as it serves the session lookups.
  GeminiHomePaths homes = gemini_home_paths(session.gemini_home, platform::home_dir());
  // With no home from the session, the environment or the system there is no place of the user's
  // to write the hint to, so it is left out.
  bool home_known = session.gemini_home || platform::env_get_non_empty("GEMINI_CLI_HOME") || platform::home_dir();
  if (home_known)
    if (auto problem = write_gemini_settings_hint(homes.settings_dir, gemini_selected_auth_type(mode)))
      gc_warn(*problem);
  // Set after the configured variables, so a GEMINI_CLI_HOME among them gives way when the session
  // lookups use a CLI home of their own.
  if (homes.cli_home) cmd.set_env("GEMINI_CLI_HOME", lossy_path_text(*homes.cli_home));
  cmd.stdout_mode = platform::Stdio::pipe;
  cmd.stderr_mode = platform::Stdio::pipe;
  return out;
}

}  // namespace velto::gemini
