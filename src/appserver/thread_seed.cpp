#include "appserver/thread_seed.hpp"

#include "common/text.hpp"
#include "storage/file_store.hpp"

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace velto::appserver {

namespace {

namespace fs = std::filesystem;

// Threads started and not yet written are few (each lives until its first
// turn); the oldest are let go past this many.
constexpr size_t kMaxRemembered = 512;

struct Unwritten {
  fs::path rollout;
  Json first_line;
  std::string workspace_id;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Unwritten, std::less<>> threads;
  std::deque<std::string> order;
  // Where the threads are kept across restarts (empty: nowhere), and the lock
  // that lets one writer at a time replace that file.
  fs::path file;
  std::mutex file_mu;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: coroutines may outlive statics
  return *r;
}

const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json* object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// "2026-12-17T14:36:48.000Z" for a time in seconds since the epoch.
std::string iso_utc(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm parts {};
  if (!::gmtime_r(&t, &parts)) return "1970-01-01T00:00:00.000Z";
  char text[40];
  const size_t n = ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return std::string(text, n);
}

// The rollout a thread names, when it is one of that thread's own: an
// absolute path whose file name is "rollout-…-<thread id>.jsonl".
std::optional<fs::path> own_rollout_path(const std::string& path, const std::string& thread_id) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  fs::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  const std::string name = p.filename().string();
  const std::string suffix = "-" + thread_id + ".jsonl";
  if (!name.starts_with("rollout-") || !name.ends_with(suffix)) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  return p;
}

// Keeps a thread (the registry's lock held); the oldest go past the bound.
bool keep_locked(Registry& r, const std::string& id, Unwritten entry) {
  const bool added = r.threads.insert_or_assign(id, std::move(entry)).second;
  if (added) r.order.push_back(id);
  while (r.order.size() > kMaxRemembered) {
    r.threads.erase(r.order.front());
    r.order.pop_front();
  }
  return true;
}

// Whether `inner` lies below `outer` (both absolute, links resolved).
bool lies_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return i != inner.end();
}

// The folder a rollout goes into, made when missing, when it lies inside the
// Codex home (links resolved, before and after it is made).
Result<fs::path> rollout_folder_within(const fs::path& rollout, const fs::path& codex_home) {
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(codex_home, ec);
  if (ec || home.empty() || !home.is_absolute()) return err("the Codex home " + codex_home.string() + " cannot be read");
  auto outside = [&] { return err(rollout.string() + " lies outside the Codex home " + home.string()); };
  const fs::path folder = rollout.parent_path();
  fs::path seen = fs::weakly_canonical(folder, ec);
  if (ec || !lies_below(seen, home)) return outside();
  fs::create_directories(folder, ec);
  if (ec) return err("cannot make the folder of " + rollout.string() + ": " + ec.message());
  seen = fs::canonical(folder, ec);
  if (ec || !lies_below(seen, home)) return outside();
  return seen;
}

// The first line as it is written now: naming the folder its workspace has
// when the runtime that opens it is that workspace's.
Json line_for(const Unwritten& seed, const SeedPlace& place) {
  Json line = seed.first_line;
  if (place.folder.empty() || place.workspace_id.empty() || place.workspace_id != seed.workspace_id) return line;
  auto payload = line.find("payload");
  if (payload == line.end() || !payload->is_object()) return line;
  const auto former = text_member(&*payload, "cwd");
  (*payload)["cwd"] = place.folder;
  auto roots = payload->find("runtime_workspace_roots");
  if (former && roots != payload->end() && roots->is_array())
    for (auto& root : *roots)
      if (root.is_string() && root.get_ref<const std::string&>() == *former) root = place.folder;
  return line;
}

}  // namespace

void use_unwritten_thread_file(const fs::path& file) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.file = file;
  }
  // Read as every stored file is: never from a FIFO or device, never blocking.
  auto text = storage::read_stored_file(file);
  if (!text || !*text) return;
  const Json kept = Json::parse(**text, nullptr, false);
  const Json* threads = member(&kept, "threads");
  if (!threads || !threads->is_array()) return;
  std::lock_guard lock(r.mu);
  for (const auto& t : *threads) {
    const auto id = text_member(&t, "id");
    const auto path = text_member(&t, "rollout");
    const Json* line = member(&t, "line");
    if (!id || id->empty() || !path || !line || !line->is_object()) continue;
    auto rollout = own_rollout_path(*path, *id);
    std::error_code ec;
    // A thread written since (by its first turn) needs nothing any more.
    if (!rollout || fs::symlink_status(*rollout, ec).type() != fs::file_type::not_found) continue;
    keep_locked(r, *id, Unwritten{std::move(*rollout), *line, text_member(&t, "workspaceId").value_or("")});
  }
}

Status save_unwritten_threads() {
  auto& r = registry();
  std::lock_guard writing(r.file_mu);
  fs::path file;
  Json threads = Json::array();
  {
    std::lock_guard lock(r.mu);
    file = r.file;
    if (file.empty()) return {};
    for (const auto& id : r.order) {
      auto it = r.threads.find(id);
      if (it == r.threads.end()) continue;
      threads.push_back(Json{{"id", id},
                             {"workspaceId", it->second.workspace_id},
                             {"rollout", it->second.rollout.string()},
                             {"line", it->second.first_line}});
    }
  }
  Json kept{{"version", 1}, {"threads", std::move(threads)}};
  return storage::write_file_atomic(file, kept.dump() + "\n");
}

bool remember_unwritten_thread(const Json& start_reply, const std::string& workspace_id) {
  const Json* result = member(&start_reply, "result");
  const Json* thread = member(result, "thread");
  const auto id = text_member(thread, "id");
  const auto path = text_member(thread, "path");
  if (!id || id->empty() || !path) return false;
  const Json* turns = member(thread, "turns");
  if (turns && !(turns->is_array() && turns->empty())) return false;
  auto rollout = own_rollout_path(*path, *id);
  if (!rollout) return false;

  int64_t created = 0;
  if (const Json* c = member(thread, "createdAt"); c && c->is_number_integer()) created = c->get<int64_t>();
  const std::string stamp = iso_utc(created);
  Json payload = Json::object();
  payload["session_id"] = *id;
  payload["id"] = *id;
  payload["timestamp"] = stamp;
  auto copy_text = [&](const char* from, const char* to) {
    if (auto v = text_member(thread, from)) payload[to] = *v;
  };
  copy_text("cwd", "cwd");
  if (const Json* roots = member(result, "runtimeWorkspaceRoots"); roots && roots->is_array())
    payload["runtime_workspace_roots"] = *roots;
  copy_text("originator", "originator");
  copy_text("cliVersion", "cli_version");
  copy_text("source", "source");
  copy_text("modelProvider", "model_provider");
  copy_text("historyMode", "history_mode");
  Json line{{"timestamp", stamp}, {"ordinal", 0}, {"type", "session_meta"}, {"payload", std::move(payload)}};

  auto& r = registry();
  std::lock_guard lock(r.mu);
  return keep_locked(r, *id, Unwritten{std::move(*rollout), std::move(line), workspace_id});
}

bool forget_unwritten_thread(const std::string& thread_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.threads.erase(thread_id) == 0) return false;
  std::erase(r.order, thread_id);
  return true;
}

bool is_unwritten_thread(const std::string& thread_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.threads.contains(thread_id);
}

Status write_unwritten_thread(const std::string& thread_id, const SeedPlace& place) {
  Unwritten seed;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.threads.find(thread_id);
    if (it == r.threads.end()) return err("thread " + thread_id + " was not started here");
    seed = it->second;
  }
  auto folder = rollout_folder_within(seed.rollout, place.codex_home);
  if (!folder) return err(folder.error());
  // Never over a file that is there: a turn may have written it meanwhile.
  const fs::path target = *folder / seed.rollout.filename();
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return err("cannot write " + seed.rollout.string() + ": " + std::string(std::strerror(errno)));
  }
  const std::string text = line_for(seed, place).dump() + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(target.c_str());
      return err("cannot write " + seed.rollout.string() + ": " + why);
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return {};
}

bool is_no_rollout_error(std::string_view message) {
  return message.find("no rollout found for thread id") != std::string_view::npos;
}

}  // namespace velto::appserver
