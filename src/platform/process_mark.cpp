/*
 * Builds marks from one random prefix and a counter, and reads them back out of the environment of
 * another process. The prefix is drawn once, on first use, and stays the same until the process
 * ends, so marks differ only in the number after the dot.
 */
#include "platform/process_mark.hpp"

#include "platform/proc_table.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace velto::platform {

namespace {

// How long a process whose environment shows empty is read again: an exec
// takes well under this, a process that truly has none costs no more.
constexpr std::chrono::milliseconds kExecSettleWait{100};

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  // A failed open or a short read both land here, and every byte is then drawn again.
  if (!in.read(raw.data(), static_cast<std::streamsize>(raw.size()))) {
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  std::string out;
  char buf[3];
  for (unsigned char c : raw) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace

const std::string& own_mark_prefix() {
  static const std::string prefix = random_hex(8) + ".";
  return prefix;
}

std::string new_process_mark() {
  static std::atomic<std::uint64_t> next{1};
  return own_mark_prefix() + std::to_string(next.fetch_add(1));
}

std::optional<std::string> read_process_mark(int pid) {
  auto env = read_proc_environ(pid);
  if (!env) return std::nullopt;
  return environ_value(*env, kProcessMarkVariable);
}

std::optional<std::string> read_settled_process_mark(int pid) {
  auto env = read_proc_environ(pid);
  const auto until = std::chrono::steady_clock::now() + kExecSettleWait;
  // An unreadable environment ends the wait at once; one still empty after the wait is searched as
  // it is.
  while (env && env->empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    env = read_proc_environ(pid);
  }
  if (!env) return std::nullopt;
  return environ_value(*env, kProcessMarkVariable);
}

}  // namespace velto::platform
