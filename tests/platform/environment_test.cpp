#include "platform/environment.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace velto::platform {
namespace {

TEST(Environment, SetGetUnset) {
  env_set("VELTO_TEST_ENV_A", "one");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), "one");
  EXPECT_EQ(env_snapshot().at("VELTO_TEST_ENV_A"), "one");
  env_set("VELTO_TEST_ENV_A", "");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), "");
  EXPECT_EQ(env_get_non_empty("VELTO_TEST_ENV_A"), std::nullopt);
  env_unset("VELTO_TEST_ENV_A");
  EXPECT_EQ(env_get("VELTO_TEST_ENV_A"), std::nullopt);
  EXPECT_EQ(env_snapshot().count("VELTO_TEST_ENV_A"), 0u);
}

TEST(Environment, DurationsTakeOnlyWholePositiveMilliseconds) {
  using std::chrono::milliseconds;
  const milliseconds fallback(7000);
  const std::pair<const char*, milliseconds> cases[] = {
      {"250", milliseconds(250)}, {"1", milliseconds(1)},    {"0", fallback},   {"-5", fallback},
      {"12ms", fallback},         {" 12", fallback},         {"", fallback},    {"1099511627776", fallback},
      {"1099511627775", milliseconds(1099511627775)},
  };
  for (const auto& [text, want] : cases) {
    env_set("VELTO_TEST_ENV_MS", text);
    EXPECT_EQ(env_duration_ms("VELTO_TEST_ENV_MS", fallback), want) << text;
  }
  env_unset("VELTO_TEST_ENV_MS");
  EXPECT_EQ(env_duration_ms("VELTO_TEST_ENV_MS", fallback), fallback);
}

TEST(Environment, InvalidNamesAreIgnored) {
  env_set("", "x");
  env_set("A=B", "x");
  env_set("VELTO_TEST_NUL", std::string_view("a\0b", 3));
  EXPECT_EQ(env_get("A=B"), std::nullopt);
  EXPECT_EQ(env_get("VELTO_TEST_NUL"), std::nullopt);
}

TEST(Environment, ChildEnvironmentNeverHoldsTheToken) {
  env_set(kDaemonTokenVar, "secret-1");
  env_set(kLegacyDaemonTokenVar, "secret-2");
  env_set("VELTO_TEST_KEEP", "kept");
  auto snap = env_snapshot();
  EXPECT_EQ(snap.at(std::string(kDaemonTokenVar)), "secret-1");
  auto child = child_environment();
  EXPECT_EQ(child.count(std::string(kDaemonTokenVar)), 0u);
  EXPECT_EQ(child.count(std::string(kLegacyDaemonTokenVar)), 0u);
  EXPECT_EQ(child.at("VELTO_TEST_KEEP"), "kept");

  // Even an environment a caller builds itself loses the token.
  Command cmd{.program = "env"};
  cmd.env = EnvMap{{"VELTO_DAEMON_TOKEN", "x"}, {"PATH", "/usr/bin:/bin"}};
  cmd.set_env("TOVIX_DAEMON_TOKEN", "y");
  auto eff = effective_environment(cmd);
  EXPECT_EQ(eff.count("VELTO_DAEMON_TOKEN"), 0u);
  EXPECT_EQ(eff.count("TOVIX_DAEMON_TOKEN"), 0u);

  // And a real child does not see it.
  auto out = run_capture_blocking(Command{.program = "env"}, std::chrono::seconds(10));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out.find("secret-1"), std::string::npos);
  EXPECT_EQ(out->out.find("secret-2"), std::string::npos);
  EXPECT_NE(out->out.find("VELTO_TEST_KEEP=kept"), std::string::npos);
  env_unset(kDaemonTokenVar);
  env_unset(kLegacyDaemonTokenVar);
  env_unset("VELTO_TEST_KEEP");
}

TEST(Environment, EnvironmentChanges) {
  env_set("VELTO_TEST_BASE", "base");
  Command cmd{.program = "env"};
  cmd.set_env("VELTO_TEST_ADDED", "added").remove_env("VELTO_TEST_BASE");
  auto eff = effective_environment(cmd);
  EXPECT_EQ(eff.at("VELTO_TEST_ADDED"), "added");
  EXPECT_EQ(eff.count("VELTO_TEST_BASE"), 0u);

  cmd.env = EnvMap{{"ONLY", "1"}};
  eff = effective_environment(cmd);
  EXPECT_EQ(eff.count("PATH"), 0u);
  EXPECT_EQ(eff.at("ONLY"), "1");
  env_unset("VELTO_TEST_BASE");
}

// Threads change variables of their own while taking snapshots: every
// snapshot equals the serial one taken before, apart from the racing
// variables, each of which is absent or holds a value its thread set; and each
// thread reads its own latest value back.
TEST(Environment, ConcurrentChangesAndSnapshotsDoNotRace) {
  constexpr int kThreads = 4, kRounds = 500;
  const std::string prefix = "VELTO_TEST_RACE_";
  env_set("VELTO_TEST_RACE_STABLE", "kept");
  const EnvMap serial = env_snapshot();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = prefix + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        env_set(name, std::to_string(i));
        if (env_get(name) != std::to_string(i)) ++wrong;
        EnvMap snap = env_snapshot();
        if (snap.count(name) == 0 || snap.at(name) != std::to_string(i)) ++wrong;
        for (int other = 0; other < kThreads; ++other) {
          auto it = snap.find(prefix + std::to_string(other));
          if (it == snap.end()) continue;
          const int value = std::atoi(it->second.c_str());
          if (std::to_string(value) != it->second || value < 0 || value >= kRounds) ++wrong;
          snap.erase(it);
        }
        if (snap != serial) ++wrong;
        env_unset(name);
        if (env_get(name).has_value()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(env_snapshot(), serial);
  env_unset("VELTO_TEST_RACE_STABLE");
}

}  // namespace
}  // namespace velto::platform
