#include "appserver/thread_seed.hpp"

#include "common/text.hpp"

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
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Unwritten, std::less<>> threads;
  std::deque<std::string> order;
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

}  // namespace

void remember_unwritten_thread(const Json& start_reply) {
  const Json* result = member(&start_reply, "result");
  const Json* thread = member(result, "thread");
  const auto id = text_member(thread, "id");
  const auto path = text_member(thread, "path");
  if (!id || id->empty() || !path) return;
  const Json* turns = member(thread, "turns");
  if (turns && !(turns->is_array() && turns->empty())) return;
  auto rollout = own_rollout_path(*path, *id);
  if (!rollout) return;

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
  if (r.threads.insert_or_assign(*id, Unwritten{std::move(*rollout), std::move(line)}).second) r.order.push_back(*id);
  while (r.order.size() > kMaxRemembered) {
    r.threads.erase(r.order.front());
    r.order.pop_front();
  }
}

void forget_unwritten_thread(const std::string& thread_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.threads.erase(thread_id) == 0) return;
  std::erase(r.order, thread_id);
}

bool is_unwritten_thread(const std::string& thread_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.threads.contains(thread_id);
}

Status write_unwritten_thread(const std::string& thread_id) {
  Unwritten seed;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.threads.find(thread_id);
    if (it == r.threads.end()) return err("thread " + thread_id + " was not started here");
    seed = it->second;
  }
  std::error_code ec;
  fs::create_directories(seed.rollout.parent_path(), ec);
  if (ec) return err("cannot make the folder of " + seed.rollout.string() + ": " + ec.message());
  // Never over a file that is there: a turn may have written it meanwhile.
  const int fd = ::open(seed.rollout.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return err("cannot write " + seed.rollout.string() + ": " + std::string(std::strerror(errno)));
  }
  const std::string text = seed.first_line.dump() + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(seed.rollout.c_str());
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
