/*
 * Finds engine command lines and puts short questions to them before a workspace's app server is
 * launched. Lookups gather candidate folders, merge them with PATH into one search path and
 * resolve an executable; the probes then run it with that path as child processes under one shared
 * time limit. Full lookups may wait for npm, whose answer is kept in a process-wide memory guarded
 * by a mutex, so coroutines hand them to the blocking pool; the quick forms read only the
 * environment and the file system. The workspace launch chains it all: check, app-server probe,
 * resolve, version, spawn.
 */
#include "appserver/cli.hpp"

#include "appserver/launch_args.hpp"
#include "common/text.hpp"
#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace velto::appserver {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The limit of one command-line probe: 5 s (`VELTO_CLI_PROBE_TIMEOUT_MS`
// overrides it, for tests).
int64_t initial_probe_limit_ms() {
  return platform::env_duration_ms("VELTO_CLI_PROBE_TIMEOUT_MS", std::chrono::milliseconds(5000)).count();
}

// Set once during static initialization, so a later change of the variable has no effect; only the
// setter changes it after that. It is atomic because blocking lookups and probe coroutines read it
// from different threads.
std::atomic<int64_t> g_probe_limit_ms{initial_probe_limit_ms()};

// Scans the whole list, which suits the single late addition of the npm prefix folder; long lists
// go through UniqueFolderList instead.
void add_unique(std::vector<fs::path>& list, const fs::path& p) {
  // Paths compare exactly on this platform.
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// Equal paths hash equally, as the set needs: "/usr//bin" and "/usr/bin" are one folder to it,
// while "/usr/bin/" with its trailing slash is another.
struct CliPathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

// A search path list built entry by entry, each folder once: a search path
// of many thousand entries is merged in linear time.
class UniqueFolderList {
 public:
  // The first occurrence keeps its place, because order decides which executable a search finds; a
  // later duplicate is dropped without moving anything.
  void add(const fs::path& p) {
    if (seen_.insert(p).second) list_.push_back(p);
  }
  // Ends the building: the list is moved out while the set still remembers its entries, so nothing
  // more should be added afterwards.
  std::vector<fs::path> take() { return std::move(list_); }

 private:
  std::vector<fs::path> list_;
  std::unordered_set<fs::path, CliPathHash> seen_;
};

bool is_dir(const fs::path& p) {
  // The error-code form turns a missing or unreadable folder into false; the other overload would
  // throw out of a lookup.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A value that is not valid UTF-8 counts as unset, so what the search path and the JSON report
// take from here is always proper text.
std::optional<std::string> env_text(std::string_view name) {
  auto v = platform::env_get(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool blank(const std::optional<std::string>& s) { return !s || trim_white_space(*s).empty(); }

// ---- npm's global prefix, remembered
//
// `npm config get prefix` starts Node and takes about a second on a busy
// machine, and every search-path build asks it. Its answer is remembered while
// what decides it is unchanged: the npm program, the prefix variables, HOME,
// and the user's and the global npmrc. A failed run is not remembered; askers
// that come while a run is under way share its outcome.
//
// An asker waits for a run at most the probe limit and then goes on without a
// prefix, but the run is not ended then: on a loaded machine npm can take
// longer than that limit, and a run ended at it would be started again by each
// search-path build that follows (a Codex launch makes several), every one
// waiting the whole limit and none ever answered. The run goes on, on a thread
// of its own, up to its own longer limit, and its answer serves the askers
// after it.

// What a file looked like (all zero when it does not exist).
struct NpmFileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  // The change time and the inode catch what size and modification time miss: an edit that sets
  // the old modification time back, or another file of the same size renamed into place.
  std::int64_t ctime_ns = 0;
  std::uintmax_t inode = 0;
  bool operator==(const NpmFileStamp&) const = default;
};

NpmFileStamp npm_file_stamp(const fs::path& p) {
  struct stat st {};
  // stat follows symbolic links, so an npm that is a link is stamped by the file it leads to. An
  // empty path gives the same zero stamp as a missing file, which lets "no such file" compare
  // equal from one call to the next.
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return {};
  return NpmFileStamp{true, static_cast<std::uintmax_t>(st.st_size),
                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec, static_cast<std::uintmax_t>(st.st_ino)};
}

// The upper-case spelling wins, and an empty value counts as unset, so an empty upper-case
// variable falls through to the lower-case one.
std::optional<std::string> npm_setting(const char* upper, const char* lower) {
  if (auto v = platform::env_get_non_empty(upper)) return v;
  return platform::env_get_non_empty(lower);
}

// Everything an answer depends on that can be seen before npm runs.
struct NpmPrefixKey {
  std::string npm;
  NpmFileStamp npm_stamp;
  std::optional<std::string> prefix_upper, prefix_lower, home, userconfig, globalconfig;
  NpmFileStamp user_npmrc;
  // Compares member by member, so anything added to the key takes part in deciding whether an old
  // answer still holds. It must then be filled in npm_prefix_key too.
  bool operator==(const NpmPrefixKey&) const = default;
};

NpmPrefixKey npm_prefix_key(const fs::path& npm) {
  NpmPrefixKey k;
  k.npm = npm.string();
  k.npm_stamp = npm_file_stamp(npm);
  k.prefix_upper = platform::env_get("NPM_CONFIG_PREFIX");
  k.prefix_lower = platform::env_get("npm_config_prefix");
  k.home = platform::env_get("HOME");
  k.userconfig = npm_setting("NPM_CONFIG_USERCONFIG", "npm_config_userconfig");
  k.globalconfig = npm_setting("NPM_CONFIG_GLOBALCONFIG", "npm_config_globalconfig");
  fs::path user_npmrc;
  // An explicit user config replaces ~/.npmrc, so just the file in use is stamped. With neither a
  // setting nor a home folder the path stays empty and the stamp is all zero.
  if (k.userconfig) {
    user_npmrc = *k.userconfig;
  } else if (auto home = platform::home_dir()) {
    user_npmrc = *home / ".npmrc";
  }
  k.user_npmrc = npm_file_stamp(user_npmrc);
  return k;
}

// npm reads its global npmrc from the prefix it answers with.
fs::path npm_global_npmrc(const NpmPrefixKey& key, const std::optional<fs::path>& prefix) {
  if (key.globalconfig) return fs::path(*key.globalconfig);
  if (prefix) return *prefix / "etc" / "npmrc";
  // The empty path stamps as a missing file, so an answer without a prefix can still be remembered
  // and checked later.
  return {};
}

// One run of `npm config get prefix`, and its outcome once done.
struct NpmPrefixRun {
  // Filled in before the run is published and not changed afterwards. The fields below are written
  // once by the finishing thread under the memory's mutex, together with `done`, so they mean
  // something only when `done` is true.
  NpmPrefixKey key;
  bool done = false;
  std::optional<fs::path> prefix;
  fs::path global_npmrc;
  NpmFileStamp global_npmrc_stamp;
};

struct NpmPrefixMemory {
  // Guards both pointers and the outcome fields of the run they lead to.
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<const NpmPrefixRun> remembered;  // the last successful run
  // Set while a run is under way, null otherwise. A new run starts only when this is null, so at
  // most one npm child runs for this memory at a time.
  std::shared_ptr<NpmPrefixRun> running;
};

// The detached run thread locks this memory as well, possibly while the process is already on its
// way out.
NpmPrefixMemory& npm_prefix_memory() {
  static auto* memory = new NpmPrefixMemory;  // never destroyed: pool threads may ask at exit
  return *memory;
}

// A prefix is one path: anything longer than this is not an answer.
constexpr std::size_t kNpmPrefixOutputCap = std::size_t{64} << 10;
// The longest one run of npm may take, whoever still waits for it.
constexpr auto kNpmPrefixRunLimit = std::chrono::seconds(60);

// Runs npm; none when it cannot start, fails or runs out of time.
std::optional<std::optional<fs::path>> ask_npm_prefix(const fs::path& npm, const std::string& path_value) {
  platform::Command cmd{.program = npm.string(), .args = {"config", "get", "prefix"}};
  // npm is itself a Node script, so the child needs a PATH on which `node` can be found, not just
  // the path of npm.
  cmd.set_env("PATH", path_value);
  cmd.stderr_mode = platform::Stdio::null;
  cmd.max_output_bytes = kNpmPrefixOutputCap;
  auto out = platform::run_capture_blocking(cmd, kNpmPrefixRunLimit);
  if (!out || !out->success()) return std::nullopt;
  // The two optional layers differ: the outer one is empty when npm gave no answer, the inner one
  // when it answered "undefined" or "null". The second case is a real answer and is remembered as
  // "no prefix".
  return collect_search_path_entry(out->out);
}

// Runs npm for `run` and records its outcome: remembered when it answered.
void finish_npm_prefix_run(const std::shared_ptr<NpmPrefixRun>& run, const fs::path& npm,
                           const std::string& path_value) {
  // The answer is gathered in locals without the lock, because npm may take up to 60 s and askers
  // must be able to time out or read the remembered answer meanwhile.
  std::optional<std::optional<fs::path>> answer;
  fs::path global_npmrc;
  NpmFileStamp global_stamp;
  // An exception that escaped here would end the process, since this is the top function of a
  // detached thread. Even without that, `running` would stay set and each later asker would wait
  // out its limit for a run that never ends.
  try {
    answer = ask_npm_prefix(npm, path_value);
    if (answer) {
      global_npmrc = npm_global_npmrc(run->key, *answer);
      global_stamp = npm_file_stamp(global_npmrc);
    }
  } catch (const std::exception&) {
    // Out of memory on the way: no answer, and the run still ends.
    answer.reset();
  }
  auto& memory = npm_prefix_memory();
  std::lock_guard lock(memory.m);
  run->done = true;
  // A failed run leaves the earlier remembered answer in place; that one is used again only if its
  // key and its global npmrc stamp still match.
  if (answer) {
    run->prefix = *answer;
    run->global_npmrc = std::move(global_npmrc);
    run->global_npmrc_stamp = global_stamp;
    memory.remembered = run;
  }
  // Waiters hold their own shared pointer to the run, so they can still read its outcome after it
  // is dropped here.
  memory.running.reset();
  memory.cv.notify_all();
}

std::string trimmed_or_empty(const std::string& s) { return std::string(trim_white_space(s)); }

// The detail of a failed child: its trimmed stderr, else its trimmed stdout.
std::string failure_detail(const platform::Output& out) {
  std::string e = trimmed_or_empty(out.err);
  return e.empty() ? trimmed_or_empty(out.out) : e;
}

// Recognizes both forms of a missing program: the platform layer's own message, matched at its
// start, and the bare system text for ENOENT. The probes reduce either to "not_found", which
// check_codex_cli compares literally.
bool is_not_found_start_error(const std::string& error) {
  return error.rfind(platform::kProgramNotFoundPrefix, 0) == 0 || error == platform::os_error_text(ENOENT);
}

// These kinds get a second app-server probe without the spec hint; see
// probe_app_server_with_wrapper.
bool is_wrapper_kind(const std::string& kind) {
  return kind == "cmd-wrapper" || kind == "bat-wrapper" || kind == "ps1-wrapper";
}

// What a probe may print (a version or a help text): 4 MiB, far above any;
// past it the probe fails.
constexpr std::size_t kCliProbeOutputCap = std::size_t{4} << 20;

// The common base of the version, help and app-server probes; each adds just its arguments. The
// extended PATH matters beyond finding the program: a launcher script may need it to find its
// interpreter, such as node.
platform::Command probe_command(const ResolvedCliBinary& r) {
  platform::Command cmd = build_cli_command(r.path);
  if (r.path_env) cmd.set_env("PATH", *r.path_env);
  // A child that reads its input sees end of file at once and does not sit waiting until the time
  // limit.
  cmd.stdin_mode = platform::Stdio::null;
  // Listed in the engine process ledger while it runs.
  cmd.record_kind = "engine-probe";
  cmd.max_output_bytes = kCliProbeOutputCap;
  return cmd;
}

}  // namespace

std::chrono::milliseconds cli_probe_time_limit() { return std::chrono::milliseconds(g_probe_limit_ms.load()); }
void set_cli_probe_time_limit(std::chrono::milliseconds limit) { g_probe_limit_ms.store(limit.count()); }

// Cleans up a prefix as npm prints it or a variable holds it: "/usr/local\n" gives "/usr/local",
// while " NULL " or blank text gives none. Without the word check a folder named "undefined/bin"
// would enter the search path.
std::optional<fs::path> collect_search_path_entry(std::string_view text) {
  std::string t(trim_white_space(text));
  if (t.empty() || equals_ascii_ignore_case(t, "undefined") || equals_ascii_ignore_case(t, "null")) return std::nullopt;
  return fs::path(t);
}

std::optional<fs::path> npm_global_prefix(const std::string& path_value) {
  auto npm = platform::find_executable("npm", path_value);
  // The given path may lack npm, so the daemon's own search path is the second try.
  if (!npm) npm = platform::find_executable("npm");
  if (!npm) return std::nullopt;
  const NpmPrefixKey key = npm_prefix_key(*npm);
  // Fixed once, before the loop: an asker that waits for another key's run and then for its own
  // still waits one limit in all, not one for each.
  const auto deadline = std::chrono::steady_clock::now() + cli_probe_time_limit();
  auto& memory = npm_prefix_memory();
  std::unique_lock lock(memory.m);
  for (;;) {
    // The global npmrc is stamped anew at each call because its location is known only from the
    // answer, so it cannot be part of the key. A file that appears, changes or vanishes makes the
    // stamps differ and leads to a new run.
    if (auto r = memory.remembered;
        r && r->key == key && npm_file_stamp(r->global_npmrc) == r->global_npmrc_stamp) {
      return r->prefix;
    }
    if (!memory.running) break;
    // Someone asks already: wait for that run, at most this asker's limit.
    auto run = memory.running;
    if (!memory.cv.wait_until(lock, deadline, [&] { return run->done; })) return std::nullopt;
    // Same question, same outcome, a failure included. A run for another key says nothing about
    // this one, so the loop looks at the memory again and may find an answer, another run, or room
    // to start its own.
    if (run->key == key) return run->prefix;
  }
  auto run = std::make_shared<NpmPrefixRun>();
  run->key = key;
  // Published under the same lock that found no run under way, so two askers cannot both start
  // npm.
  memory.running = run;
  try {
    // std::thread copies the run pointer, the npm path and the search path, so the detached thread
    // does not depend on this call, which may return first. The lock is still held here; the new
    // thread can publish its outcome only once the wait below releases it.
    std::thread(finish_npm_prefix_run, run, *npm, path_value).detach();
  } catch (const std::system_error&) {
    // No thread to run it on: no prefix this time.
    run->done = true;
    memory.running.reset();
    memory.cv.notify_all();
    return std::nullopt;
  }
  // Running out of time gives up this asker's wait only. `running` stays set, so the next asker
  // with the same key joins this run.
  if (!memory.cv.wait_until(lock, deadline, [&] { return run->done; })) return std::nullopt;
  return run->prefix;
}

// Lists candidates in order of preference without checking that they exist, except for the nvm
// folders; merge_search_paths drops the missing ones. The Windows variables add entries only where
// they are set.
std::vector<fs::path> collect_extra_search_paths() {
  std::vector<fs::path> list;
  if (auto appdata = env_text("APPDATA")) list.push_back(fs::path(*appdata) / "npm");
  if (auto profile = env_text("USERPROFILE")) {
    for (const char* sub : {"AppData/Roaming/npm", ".local/bin", ".cargo/bin", ".bun/bin"}) {
      list.push_back(fs::path(*profile) / sub);
    }
  }
  if (auto local = env_text("LOCALAPPDATA")) {
    list.push_back(fs::path(*local) / "Volta/bin");
    list.push_back(fs::path(*local) / "pnpm");
  }
  for (const char* pf : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto v = env_text(pf)) list.push_back(fs::path(*v) / "nodejs");
  }
  // The same kinds of folders under the home folder, as they lie on this platform.
  if (auto home = platform::home_dir()) {
    for (const char* sub : {".local/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".local/share/pnpm", ".npm-global/bin"}) {
      list.push_back(*home / sub);
    }
    std::error_code ec;
    // A missing nvm folder sets `ec` and skips the loop, and a failing step ends it. Each
    // installed Node version has its own bin folder, for example v20.1.0/bin, listed in the order
    // the directory yields them, not by version.
    for (auto it = fs::directory_iterator(*home / ".nvm/versions/node", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      auto bin = it->path() / "bin";
      if (is_dir(bin)) list.push_back(bin);
    }
  }
  list.push_back("/usr/local/bin");

  std::optional<fs::path> prefix;
  // A usable prefix from the environment wins and spares starting npm.
  if (auto env_prefix = env_text("NPM_CONFIG_PREFIX")) prefix = collect_search_path_entry(*env_prefix);
  if (!prefix) {
    // npm is searched for on PATH first and then in the collected folders that exist. If one of
    // these holds ":", the path cannot be joined and npm is not asked.
    auto joined = join_search_paths(merge_search_paths(std::nullopt, list));
    if (joined) prefix = npm_global_prefix(*joined);
  }
  // npm puts its global command lines in the prefix's bin folder here.
  if (prefix) add_unique(list, *prefix / "bin");
  return list;
}

// Puts the configured executable's folder first, then PATH as it stands, then the extra folders
// that exist. With "/opt/a/codex", PATH "/usr/bin:/opt/a" and an existing extra "/usr/local/bin"
// the result is /opt/a, /usr/bin, /usr/local/bin.
std::vector<fs::path> merge_search_paths(const std::optional<std::string>& configured,
                                         const std::vector<fs::path>& extra) {
  UniqueFolderList out;
  if (!blank(configured)) {
    fs::path parent = fs::path(*configured).parent_path();
    // A bare name such as "codex" has no parent folder; an empty entry would mean the current
    // directory in a search path.
    if (!parent.empty()) out.add(parent);
  }
  if (auto path = env_text("PATH")) {
    for (auto& p : platform::split_search_path(*path)) out.add(p);
  }
  for (const auto& p : extra) {
    if (is_dir(p)) out.add(p);
  }
  return out.take();
}

Result<std::string> join_search_paths(const std::vector<fs::path>& folders) {
  std::string out;
  for (size_t i = 0; i < folders.size(); ++i) {
    std::string s = folders[i].string();
    if (s.find(':') != std::string::npos) return err("search path entry holds ':': " + s);
    // The separator goes by index, not by whether the text is empty, so an empty first entry
    // survives: "" and "/bin" join to ":/bin".
    if (i) out += ':';
    out += s;
  }
  return out;
}

// None when an entry cannot be joined or nothing is left; probe_command then sets no PATH on the
// child. It may block on npm through collect_extra_search_paths.
std::optional<std::string> extended_path_string(const std::optional<std::string>& configured) {
  auto joined = join_search_paths(merge_search_paths(configured, collect_extra_search_paths()));
  if (!joined || joined->empty()) return std::nullopt;
  return *joined;
}

std::optional<fs::path> resolve_cli_launch_command(const std::string& name,
                                                   const std::optional<std::string>& configured) {
  if (!blank(configured)) {
    std::error_code ec;
    // Existence is enough here: the path is returned as given, with no check for an execute bit. A
    // bare name is tested relative to the working directory, so "codex" normally falls through to
    // the searches below.
    if (fs::exists(fs::path(*configured), ec)) return fs::path(*configured);
  }
  // A copy beside the daemon's own executable.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // With the daemon at /opt/app/bin/d and the name "codex" this tries /opt/app/bin/cli/codex,
    // then /opt/app/bin/../Resources/cli/codex.
    for (const char* sub : {"cli", "../Resources/cli"}) {
      fs::path candidate = self.parent_path() / sub / name;
      if (platform::is_executable_file(candidate)) return candidate;
    }
  }
  // The tool folders come before PATH, so a copy in ~/.local/bin wins over another one that PATH
  // lists.
  for (const auto& folder : collect_extra_search_paths()) {
    fs::path candidate = folder / name;
    if (platform::is_executable_file(candidate)) return candidate;
  }
  // Adds what the loop above did not cover, the configured path's folder and PATH. The npm prefix
  // is normally answered from memory this time.
  if (auto ext = extended_path_string(configured)) {
    if (auto found = platform::find_executable(name, *ext)) return found;
  }
  return platform::find_executable(name);
}

std::vector<fs::path> engine_tool_folders() {
  std::vector<fs::path> out;
  if (auto home = platform::home_dir()) {
    out.push_back(*home / ".local" / "bin");
    out.push_back(*home / ".cargo" / "bin");
    out.push_back(*home / ".bun" / "bin");
    out.push_back(*home / ".volta" / "bin");
    out.push_back(*home / ".local" / "share" / "pnpm");
  }
  if (auto prefix = platform::env_get("NPM_CONFIG_PREFIX")) {
    auto t = trim_white_space(*prefix);
    if (!t.empty() && !equals_ascii_ignore_case(t, "undefined") && !equals_ascii_ignore_case(t, "null"))
      out.push_back(fs::path(std::string(t)) / "bin");
  }
  return out;
}

namespace {

// The quick counterpart of merge_search_paths, in the same order. It takes its extra folders from
// engine_tool_folders, which never starts npm, so the runtime thread does not wait for a child.
std::vector<fs::path> quick_extended_folders(const std::optional<std::string>& configured) {
  UniqueFolderList out;
  if (!blank(configured)) {
    fs::path parent = fs::path(*configured).parent_path();
    if (!parent.empty()) out.add(parent);
  }
  if (auto path = platform::env_get("PATH"))
    for (auto& p : platform::split_search_path(*path))
      if (!p.empty()) out.add(p);
  for (auto& p : engine_tool_folders())
    if (is_dir(p)) out.add(p);
  return out.take();
}

// The separator depends on the text so far, which would lose a leading empty entry; the caller
// filters empty PATH entries out before they get here. Unlike join_search_paths it does not refuse
// an entry holding ":".
std::string quick_join(const std::vector<fs::path>& folders) {
  std::string s;
  for (const auto& f : folders) {
    if (!s.empty()) s += ':';
    s += f.string();
  }
  return s;
}

}  // namespace

std::optional<std::string> quick_extended_path_string(const std::optional<std::string>& configured) {
  auto s = quick_join(quick_extended_folders(configured));
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<fs::path> quick_resolve_cli_launch_command(std::string_view name,
                                                         const std::optional<std::string>& configured) {
  if (!blank(configured)) {
    std::error_code ec;
    if (fs::exists(fs::path(*configured), ec)) return fs::path(*configured);
  }
  return platform::find_executable(name, quick_join(quick_extended_folders(std::nullopt)));
}

Result<fs::path> resolve_opencode_binary(const std::optional<std::string>& configured) {
  std::optional<std::string> counted;
  if (configured) {
    auto t = trim_white_space(*configured);
    // The stem drops the last extension only: "OpenCode.exe" counts, but "opencode-1.2" has the
    // stem "opencode-1" and is ignored, and the search goes on as if nothing were configured.
    if (!t.empty() && equals_ascii_ignore_case(fs::path(std::string(t)).stem().string(), "opencode"))
      counted = configured;
  }
  auto found = quick_resolve_cli_launch_command("opencode", counted);
  if (!found) return err(std::string(kOpenCodeNotFound));
  std::string ext = ascii_lower(found->extension().string());
  if (ext.empty() || ext == ".cmd" || ext == ".bat" || ext == ".com" || ext == ".ps1") return *found;
  if (ext == ".exe") {
    // Lower case and forward slashes let one list of markers match any spelling:
    // "C:\Users\a\.bun\bin\opencode.exe" contains "/.bun/bin/". The slashes at both ends of a
    // marker make it match whole folder names.
    std::string text = ascii_lower(found->string());
    std::replace(text.begin(), text.end(), '\\', '/');
    for (std::string_view m :
         {"/appdata/roaming/npm/", "/.local/bin/", "/.cargo/bin/", "/.bun/bin/", "/appdata/local/volta/bin/",
          "/appdata/local/pnpm/", "/appdata/local/fnm/node-versions/", "/appdata/roaming/nvm/",
          "/program files/nodejs/", "/program files (x86)/nodejs/", "/appdata/local/programs/nodejs/"})
      if (text.find(m) != std::string::npos) return *found;
  }
  return err(std::string(kOpenCodeUnsafePrefix) + found->string());
}

// Judges by the name alone and never opens the file: " /x/Codex.CMD " is a "cmd-wrapper", and a
// path with none of the four endings is "direct". Its results are compared as text in
// is_wrapper_kind, so both must change together.
std::string cli_launch_kind(std::string_view path) {
  std::string p = ascii_lower(trim_white_space(path));
  auto ends = [&](std::string_view suffix) {
    // The size test must come first: for a shorter path the subtraction would wrap around and
    // substr would throw.
    return p.size() >= suffix.size() && std::string_view(p).substr(p.size() - suffix.size()) == suffix;
  };
  if (ends(".cmd")) return "cmd-wrapper";
  if (ends(".bat")) return "bat-wrapper";
  if (ends(".ps1")) return "ps1-wrapper";
  if (ends(".exe")) return "exe-binary";
  return "direct";
}

ResolvedCliBinary resolve_codex_binary(const std::optional<std::string>& configured) {
  ResolvedCliBinary r;
  if (!blank(configured)) {
    // A configured path is taken without checking that it exists, so a wrong one shows up as a
    // start failure in the probe and is not silently replaced by another installation.
    r.path = std::string(trim_white_space(*configured));
  } else if (auto found = resolve_cli_launch_command("codex", std::nullopt)) {
    r.path = found->string();
  } else {
    // Nothing was found, but the bare name still gives the probe something to start, so the caller
    // gets an ordinary "not_found" instead of an empty path.
    r.path = "codex";
  }
  r.kind = cli_launch_kind(r.path);
  r.path_env = extended_path_string(configured);
  return r;
}

platform::Command build_cli_command(const std::string& path) {
  platform::Command cmd;
  cmd.program = path;
  return cmd;
}

// ------------------------------------------------------------------ probes

awaitable<VersionResult> run_cli_version(ResolvedCliBinary resolved) {
  // The failure is a small code where possible: "not_found", "timeout" or "failed", else the start
  // error or "failed: " with the child's output. check_codex_cli compares these words literally,
  // so changing one here changes its messages.
  platform::Command cmd = probe_command(resolved);
  cmd.arg("--version");
  auto out = co_await platform::run_capture(cmd, cli_probe_time_limit());
  VersionResult r;
  if (!out) {
    r.failure = is_not_found_start_error(out.error()) ? "not_found" : out.error();
    co_return r;
  }
  // Running out of time arrives as a result and not as an error, so it is tested before the exit
  // status, which would report it as a plain failure.
  if (out->timed_out) {
    r.failure = "timeout";
    co_return r;
  }
  if (out->success()) {
    r.ok = true;
    std::string v = trimmed_or_empty(out->out);
    // A command that exits well but prints nothing is still ok; the version then stays unset and
    // detect_codex_cli_version falls back to the default.
    if (!v.empty()) r.version = std::move(v);
    co_return r;
  }
  // A signal death has no exit code and counts as a failure too.
  std::string detail = failure_detail(*out);
  r.failure = detail.empty() ? "failed" : "failed: " + detail;
  co_return r;
}

// Only the exit status counts; the help text itself is not looked at.
awaitable<Status> run_cli_help(ResolvedCliBinary resolved) {
  platform::Command cmd = probe_command(resolved);
  cmd.arg("--help");
  auto out = co_await platform::run_capture(cmd, cli_probe_time_limit());
  if (!out) co_return err(is_not_found_start_error(out.error()) ? std::string("not_found") : out.error());
  if (out->timed_out) co_return err("timeout");
  if (!out->success()) co_return err("failed");
  co_return Status{};
}

// Asks for the version and, if that fails, for the help text, so one call may take two probe
// limits, 10 s by default. A working `--help` is proof enough that the program runs; the result is
// then ok without a version.
awaitable<VersionResult> probe_cli_version_with_fallback(std::optional<std::string> path_env,
                                                         std::string executable) {
  auto resolve_job = [executable] { return resolve_codex_binary(executable); };
  // Resolving may wait for npm, so it runs on the blocking pool and keeps the coroutine's thread
  // free.
  ResolvedCliBinary resolved = co_await run_blocking(std::move(resolve_job));
  // The caller's path replaces the one just resolved, so all probes of one check run with the same
  // search path.
  resolved.path_env = std::move(path_env);
  // No console windows exist here, so the visible-console retries never apply.
  auto version = co_await run_cli_version(resolved);
  if (version.ok) co_return version;
  auto help = co_await run_cli_help(resolved);
  if (help) co_return VersionResult{true, std::nullopt, {}};
  // With both probes failed the version probe's failure is reported, since it carries the child's
  // own output.
  co_return version;
}

// Searches from the last word backwards and takes the first that starts with a digit once its
// leading "v"s are gone. "codex-cli 0.5.1" gives "0.5.1"; in "codex v1.2 (beta)" the last word is
// passed over and "v1.2" gives "1.2".
std::optional<std::string> extract_version_token(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f')) {
      ++i;
    }
    size_t j = i;
    while (j < text.size() && !(text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r' ||
                                text[j] == '\v' || text[j] == '\f')) {
      ++j;
    }
    // Trailing white space leaves an empty word at the end, which must not be added.
    if (j > i) tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    std::string_view t = *it;
    size_t k = 0;
    while (k < t.size() && t[k] == 'v') ++k;
    if (k < t.size() && t[k] >= '0' && t[k] <= '9') return std::string(t.substr(k));
  }
  return std::nullopt;
}

// Never fails: a failed probe, a missing version or a text without a version token all give the
// default version.
awaitable<std::string> detect_codex_cli_version(ResolvedCliBinary resolved) {
  auto v = co_await probe_cli_version_with_fallback(resolved.path_env, resolved.path);
  if (v.ok && v.version) {
    if (auto token = extract_version_token(*v.version)) co_return *token;
  }
  co_return std::string(kDefaultCodexClientVersion);
}

// A configured path is the only one tried, and its failure is turned into a message naming that
// path. Without one, the looked-up executable is tried first and then the bare name "codex".
awaitable<VersionResult> check_codex_cli(std::optional<std::string> configured) {
  auto path_job = [configured] { return extended_path_string(configured); };
  std::optional<std::string> path_env = co_await run_blocking(std::move(path_job));
  if (!blank(configured)) {
    auto r = co_await probe_cli_version_with_fallback(path_env, *configured);
    if (r.ok) co_return r;
    const std::string& c = *configured;
    // Equals the bare word only when the child printed nothing; a failure with details goes to the
    // last branch, which keeps them in the message.
    if (r.failure == "failed") {
      r.failure = "Codex CLI at '" + c + "' failed to start. Try running `codex --version` in Terminal.";
    } else if (r.failure == "timeout") {
      r.failure = "Timed out while checking Codex CLI at '" + c + "'. Make sure `codex --version` runs in Terminal.";
    } else if (r.failure == "not_found") {
      r.failure = "Codex CLI not found at '" + c + "'. Please check the Codex binary path is correct.";
    } else {
      r.failure = "Codex CLI at '" + c + "' failed: " + r.failure;
    }
    co_return r;
  }
  auto lookup_job = [] { return resolve_cli_launch_command("codex", std::nullopt); };
  std::optional<fs::path> found = co_await run_blocking(std::move(lookup_job));
  // A command line that was found but did not answer in time is reported as
  // such: it is there, only slow (a busy machine, a first start).
  std::optional<std::string> timed_out;
  if (found) {
    auto r = co_await probe_cli_version_with_fallback(path_env, found->string());
    if (r.ok) co_return r;
    if (r.failure == "timeout") timed_out = found->string();
  }
  auto r = co_await probe_cli_version_with_fallback(path_env, "codex");
  if (r.ok) co_return r;
  // The first timeout keeps its place, so the message names the full path that was found rather
  // than the bare name.
  if (r.failure == "timeout" && !timed_out) timed_out = "codex";
  if (timed_out) {
    r.failure = "Timed out while checking Codex CLI at '" + *timed_out +
                "'. Make sure `codex --version` runs in Terminal.";
    co_return r;
  }
  // Reached when neither try succeeded and neither ran out of time; this text replaces the probe's
  // own failure.
  r.failure =
      "CODEX_CLI_NOT_FOUND: Codex CLI was not found. Install Codex and make sure `codex app-server --help` works in "
      "Terminal.";
  co_return r;
}

awaitable<Status> check_app_server_help(ResolvedCliBinary resolved, std::optional<std::string> codex_args,
                                        bool include_spec_hint) {
  auto args = build_codex_launch_args(codex_args, include_spec_hint);
  // Arguments that cannot be built end the check before any child is started.
  if (!args) co_return std::move(args).take_error();
  platform::Command cmd = probe_command(resolved);
  for (auto& a : *args) cmd.arg(std::move(a));
  // Comes after the launch arguments, so the child sees the same command line as a real launch but
  // prints its help instead of serving.
  cmd.arg("--help");
  auto out = co_await platform::run_capture(cmd, cli_probe_time_limit());
  if (!out) co_return std::move(out).take_error();
  if (out->timed_out) co_return err("Timed out while checking `codex app-server --help`.");
  if (out->success()) co_return Status{};
  std::string detail = failure_detail(*out);
  if (detail.empty()) detail = "`codex app-server --help` exited with a non-zero status.";
  co_return err(std::move(detail));
}

// Tries the launch arguments with the spec hint first. Only wrapper kinds are tried again without
// it; for any other kind the first failure is final. A successful retry is ok but keeps the first
// error in `details`, so callers must go by `ok` and not by whether details are present.
awaitable<AppServerProbeOutcome> probe_app_server_with_wrapper(std::optional<std::string> configured,
                                                               std::optional<std::string> codex_args) {
  auto resolve_job = [configured] { return resolve_codex_binary(configured); };
  ResolvedCliBinary resolved = co_await run_blocking(std::move(resolve_job));
  auto primary = co_await check_app_server_help(resolved, codex_args, true);
  if (primary) co_return AppServerProbeOutcome{"ok", std::nullopt, true, false};
  if (!is_wrapper_kind(resolved.kind)) co_return AppServerProbeOutcome{"failed", primary.error(), false, false};
  auto fallback = co_await check_app_server_help(resolved, codex_args, false);
  if (fallback) co_return AppServerProbeOutcome{"fallback-ok", primary.error(), true, true};
  co_return AppServerProbeOutcome{"fallback-failed",
                                  "Primary wrapper launch failed: " + primary.error() +
                                      "\nFallback retry failed: " + fallback.error(),
                                  false, true};
}

// ------------------------------------------------------------------ environment report

std::string redact_url_credentials(std::string_view name, const std::string& value) {
  // Holds a list of hosts to reach directly rather than a proxy URL, so it is passed through as it
  // is.
  if (equals_ascii_ignore_case(name, "no_proxy")) return value;
  std::string t(trim_white_space(value));
  if (t.empty()) return value;
  auto at = t.find('@');
  if (at == std::string::npos) return value;
  auto scheme = t.find("://");
  size_t keep = scheme == std::string::npos ? 0 : scheme + 3;
  if (keep > at) return value;
  return t.substr(0, keep) + "[redacted]@" + t.substr(at + 1);
}

// Reports a missing folder too, with every flag false, so the report shows where the search looked
// as well as what it found.
Json inspect_cli_wrapper_candidates(const std::vector<fs::path>& folders) {
  Json out = Json::array();
  for (const auto& f : folders) {
    std::error_code ec;
    auto exists = [](const fs::path& p) {
      std::error_code e;
      return fs::exists(p, e);
    };
    out.push_back(Json{{"exists", exists(f)},
                       {"hasClaudeCmd", exists(f / "claude.cmd")},
                       {"hasCodexCmd", exists(f / "codex.cmd")},
                       {"isDir", fs::is_directory(f, ec)},
                       {"path", f.string()}});
  }
  return out;
}

Json build_cli_environment_report(const std::optional<std::string>& executable) {
  auto to_json = [](const std::optional<fs::path>& p) { return p ? Json(p->string()) : Json(nullptr); };
  ResolvedCliBinary resolved = resolve_codex_binary(executable);
  static const char* const kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                           "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  Json snapshot = Json::object();
  Json configured = Json::array();
  bool proxy = false;
  for (const char* name : kProxyVars) {
    auto v = env_text(name);
    snapshot[name] = v ? Json(redact_url_credentials(name, *v)) : Json(nullptr);
    // A variable set to blanks shows up in the snapshot but is not listed as configured.
    if (v && !trim_white_space(*v).empty()) {
      configured.push_back(name);
      // An exception list alone does not mean that a proxy is in use, so the category stays
      // "missingProxy".
      if (ascii_lower(name) != "no_proxy") proxy = true;
    }
  }
  Json env_vars = Json::object();
  for (const char* name : {"APPDATA", "HOME", "LOCALAPPDATA", "PATH", "ProgramFiles", "USERPROFILE"}) {
    auto v = env_text(name);
    env_vars[name] = v ? Json(*v) : Json(nullptr);
  }
  // One configured executable serves two lookups, so it counts only for the tool it names:
  // "/opt/codex" is passed to the codex lookup, while the claude lookup runs as if nothing were
  // configured.
  auto configured_for = [&](const char* name) -> std::optional<std::string> {
    if (blank(executable)) return std::nullopt;
    std::string t(trim_white_space(*executable));
    std::string stem = fs::path(t).stem().string();
    if (stem.empty()) stem = t;
    return equals_ascii_ignore_case(stem, name) ? std::optional<std::string>(t) : std::nullopt;
  };
  return Json{
      {"arch", "x86_64"},
      {"claudeFound", to_json(resolve_cli_launch_command("claude", configured_for("claude")))},
      {"claudeStandardWhich", to_json(platform::find_executable("claude"))},
      {"codexFound", to_json(resolve_cli_launch_command("codex", configured_for("codex")))},
      {"codexStandardWhich", to_json(platform::find_executable("codex"))},
      {"combinedSearchPaths", extended_path_string(executable).value_or("")},
      {"customBin", executable ? Json(*executable) : Json(nullptr)},
      {"envVars", env_vars},
      {"extraSearchPaths", inspect_cli_wrapper_candidates(collect_extra_search_paths())},
      {"pathEnvUsed", resolved.path_env ? Json(*resolved.path_env) : Json(nullptr)},
      {"platform", "linux"},
      {"proxyDiagnosis",
       {{"category", proxy ? "proxyConfigured" : "missingProxy"},
        {"configuredKeys", configured},
        {"primarySource", proxy ? Json("processEnv") : Json(nullptr)},
        {"processEnv", snapshot},
        {"valuesRedacted", true}}},
      {"proxyEnvSnapshot", snapshot},
      {"resolvedBinaryPath", resolved.path},
      {"wrapperKind", resolved.kind},
  };
}

// ------------------------------------------------------------------ workspace launch

awaitable<Result<std::shared_ptr<AppServerSession>>> spawn_workspace_session(WorkspaceLaunchInputs inputs,
                                                                             RuntimeEventSink sink) {
  // The workspace's own setting wins unless it is blank; the default may be unset too, and then
  // check_codex_cli searches for an installation.
  std::optional<std::string> executable =
      blank(inputs.entry.codex_bin) ? inputs.default_codex_bin : inputs.entry.codex_bin;
  // The cheap checks come first and the server is spawned last, so a failed check returns its
  // message without leaving a server process behind.
  auto check = co_await check_codex_cli(executable);
  if (!check.ok) co_return err(check.failure);
  auto probe = co_await probe_app_server_with_wrapper(executable, inputs.codex_args);
  if (!probe.ok) {
    std::string details =
        probe.details && !trim_white_space(*probe.details).empty() ? *probe.details : "`codex app-server --help` failed.";
    co_return err(
        "Codex CLI is not app-server capable. Check that the configured binary is a real Codex CLI and that `codex "
        "app-server --help` works in Terminal. Details: " +
        details);
  }
  auto resolve_job = [executable] { return resolve_codex_binary(executable); };
  ResolvedCliBinary resolved = co_await run_blocking(std::move(resolve_job));
  AppServerLaunch launch;
  // The inputs are moved out from here on; the executable and the arguments had to be read by the
  // probes before this point.
  launch.entry = std::move(inputs.entry);
  launch.codex_args = std::move(inputs.codex_args);
  launch.codex_home = std::move(inputs.codex_home);
  // Must stay ahead of the move below: the version probe takes its own copy of `resolved`, which
  // is empty once moved into the launch.
  launch.client_version = co_await detect_codex_cli_version(resolved);
  launch.resolved = std::move(resolved);
  // Every launcher runs directly here, so the events go straight to the clients.
  co_return co_await spawn_app_server_session(std::move(launch), std::move(sink));
}

}  // namespace velto::appserver
