// The proxy URL test, the proxy validation and the proxy variables that child
// processes see.
#include "settings/proxy.hpp"

#include "platform/environment.hpp"
#include "platform/process.hpp"
#include "settings/proxy_url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace velto::settings {
namespace {

// Checks proxy handling from the URL text up to the environment of a child process. The first
// tests feed fixed inputs to the outcome parser, the validation and the no-proxy merge. The later
// ones apply whole settings records to a ProxyEnvironment and read the result back by running a
// real child. The process environment is shared state, so the fixture clears the proxy variables
// before a test and puts them back afterwards.
TEST(ProxyUrl, ParseOutcomes) {
  using O = UrlParseOutcome;
  const std::pair<const char*, O> cases[] = {
      {"http://127.0.0.1:7890", O::HasHost},
      {"https://proxy.example.com", O::HasHost},
      {"HTTP://Proxy.Example.COM:8080/path?q#f", O::HasHost},
      {"socks5://127.0.0.1:1080", O::HasHost},
      {"http://user:p%20ss word@host:1", O::HasHost},
      {"http:\\\\host\\x", O::HasHost},
      {"http:host", O::HasHost},
      {"http:///host", O::HasHost},
      {"http://[::1]:8080", O::HasHost},
      {"http://[::ffff:1.2.3.4]", O::HasHost},
      {"http://0x7f.1", O::HasHost},
      {"http://b\xC3\xBC" "cher.de", O::HasHost},
      {"http://exa_mple.com", O::HasHost},
      {"http://a..b", O::HasHost},
      {"http://xn--nxasmq6b.com", O::HasHost},
      {"foo://h%zz", O::HasHost},
      {"127.0.0.1:7890", O::MissingScheme},
      {"not a url", O::MissingScheme},
      {"", O::MissingScheme},
      {"://x", O::MissingScheme},
      {"1http://x", O::MissingScheme},
      {"localhost:8080", O::NoHost},
      {"mailto:x@y", O::NoHost},
      {"foo:/bar", O::NoHost},
      {"foo://", O::NoHost},
      {"file:///tmp/x", O::NoHost},
      {"http://", O::Failure},
      {"http://:80", O::Failure},
      {"http://user@", O::Failure},
      {"http://host:99999", O::Failure},
      {"http://host:8a", O::Failure},
      {"http://exa mple.com", O::Failure},
      {"http://a<b", O::Failure},
      {"http://a%20b", O::Failure},
      {"http://1.2.3.256", O::Failure},
      {"http://1.2.3.4.5", O::Failure},
      {"http://0x100000000", O::Failure},
      {"http://[::1", O::Failure},
      {"http://[1:2:3:4:5:6:7:8:9]", O::Failure},
      {"http://xn--a", O::Failure},
      {"foo://a b", O::Failure},
      {"foo://:1", O::Failure},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_url_outcome(text), expected) << text;
}

AppSettings proxy(bool enabled, std::optional<std::string> url) {
  AppSettings s;
  s.system_proxy_enabled = enabled;
  s.system_proxy_url = std::move(url);
  return s;
}

TEST(ProxyValidation, Table) {
  const std::string required = "Proxy URL is required when network proxy is enabled.";
  const std::string invalid = "Invalid proxy URL: builder error";
  const struct {
    bool enabled;
    std::optional<std::string> url;
    std::string error;  // empty: accepted
  } cases[] = {
      {false, std::nullopt, ""},
      {false, "not a url", ""},
      {true, "  http://127.0.0.1:7890  ", ""},
      {true, "127.0.0.1:7890", ""},
      {true, "localhost:7890", ""},
      {true, "socks5://127.0.0.1:1080", ""},
      {true, "proxy.internal", ""},
      {true, std::nullopt, required},
      {true, "", required},
      {true, "   ", required},
      {true, "\u3000\t", required},
      {true, "http://", invalid},
      {true, "not a url", invalid},
      {true, "http://host:70000", invalid},
      {true, std::string("http://a/\0b", 11), invalid},
  };
  for (const auto& c : cases) {
    auto st = validate_proxy_settings(proxy(c.enabled, c.url));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.url.value_or("<none>") << ": " << (st ? "" : st.error());
    } else {
      ASSERT_FALSE(st.ok()) << c.url.value_or("<none>");
      EXPECT_EQ(st.error(), c.error) << c.url.value_or("<none>");
    }
  }
}

TEST(ProxyNoProxyList, MergesWithoutRepeats) {
  std::vector<std::string> list;
  // Entries are split at commas, trimmed, and dropped when blank. The first spelling stays: the
  // later localhost matches LOCALHOST regardless of case and is not added.
  push_no_proxy_entry(list, "10.0.0.1, LOCALHOST ,,10.0.0.2");
  push_no_proxy_entry(list, "10.0.0.1");
  push_no_proxy_entry(list, "localhost,127.0.0.1,::1");
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1", "LOCALHOST", "10.0.0.2", "127.0.0.1", "::1"}));
  std::vector<std::string> empty;
  push_no_proxy_entry(empty, " , ,");
  EXPECT_TRUE(empty.empty());
}

// Saves the eight variables and restores them afterwards.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is saved as nullopt, so that TearDown can unset it again instead of
    // setting it to an empty value.
    for (auto name : kProxyVariables) saved_[std::string(name)] = platform::env_get(name);
    for (auto name : kProxyVariables) platform::env_unset(name);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        platform::env_set(name, *value);
      else
        platform::env_unset(name);
    }
  }

  // The proxy variables a child process started now sees.
  static std::map<std::string, std::string> child_proxy_variables() {
    // With no arguments env prints its own environment, one NAME=value per line, so this shows
    // what a child really receives.
    platform::Command cmd;
    cmd.program = "/usr/bin/env";
    auto out = platform::run_capture_blocking(cmd, std::chrono::seconds(10));
    EXPECT_TRUE(out.ok());
    std::map<std::string, std::string> vars;
    // The failed expectation above has already marked the test, so this empty map cannot pass for
    // a child without proxy variables. ASSERT is not usable here because it returns without a
    // value.
    if (!out) return vars;
    std::istringstream lines(out->out);
    std::string line;
    while (std::getline(lines, line)) {
      // Cuts at the first equals sign, as a value may contain more of them.
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string name = line.substr(0, eq);
      for (auto p : kProxyVariables)
        if (name == p) vars[name] = line.substr(eq + 1);
    }
    return vars;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ProxyEnvTest, ChildrenSeeTheProxyAndNoneOnceItIsDisabled) {
  ProxyEnvironment env;
  ASSERT_TRUE(env.apply(proxy(true, "  http://127.0.0.1:7890  ")).ok());
  auto vars = child_proxy_variables();
  for (auto name : kProxyUrlVariables) EXPECT_EQ(vars[std::string(name)], "http://127.0.0.1:7890") << name;
  EXPECT_EQ(vars["NO_PROXY"], "localhost,127.0.0.1,::1");
  EXPECT_EQ(vars["no_proxy"], "localhost,127.0.0.1,::1");

  // Disabling puts back the variables found at the first application. SetUp had removed them all,
  // so the child sees none, even though the record still holds a URL.
  ASSERT_TRUE(env.apply(proxy(false, "http://127.0.0.1:7890")).ok());
  EXPECT_TRUE(child_proxy_variables().empty());
}

TEST_F(ProxyEnvTest, BypassListMergesTheVariablesFoundAtTheFirstApplication) {
  platform::env_set("NO_PROXY", "10.0.0.1, LOCALHOST ,,10.0.0.2");
  platform::env_set("HTTPS_PROXY", "http://corp:3128");
  ProxyEnvironment env;
  ASSERT_TRUE(env.apply(proxy(true, "localhost:7890")).ok());
  auto vars = child_proxy_variables();
  EXPECT_EQ(vars["HTTPS_PROXY"], "localhost:7890");  // no scheme added
  EXPECT_EQ(vars["NO_PROXY"], "10.0.0.1,LOCALHOST,10.0.0.2,127.0.0.1,::1");
  EXPECT_EQ(vars["no_proxy"], "10.0.0.1,LOCALHOST,10.0.0.2,127.0.0.1,::1");

  // Applying again does not merge the daemon's own values a second time.
  ASSERT_TRUE(env.apply(proxy(true, "http://other:1")).ok());
  EXPECT_EQ(child_proxy_variables()["NO_PROXY"], "10.0.0.1,LOCALHOST,10.0.0.2,127.0.0.1,::1");

  ASSERT_TRUE(env.apply(proxy(false, std::nullopt)).ok());
  vars = child_proxy_variables();
  // The original text returns unchanged, blanks and empty entry included, and no_proxy is gone
  // because it was not set at the start.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"HTTPS_PROXY", "http://corp:3128"},
                                                      {"NO_PROXY", "10.0.0.1, LOCALHOST ,,10.0.0.2"}}));
}

TEST_F(ProxyEnvTest, AFailedValidationChangesNothingAndTakesNoSnapshot) {
  ProxyEnvironment env;
  auto st = env.apply(proxy(true, "   "));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Proxy URL is required when network proxy is enabled.");
  EXPECT_FALSE(env.snapshot().has_value());
  EXPECT_TRUE(child_proxy_variables().empty());

  // The first successful application records the environment as found then.
  platform::env_set("http_proxy", "http://late:1");
  ASSERT_TRUE(env.apply(proxy(true, "http://p:2")).ok());
  ASSERT_FALSE(env.apply(proxy(true, "http://")).ok());
  EXPECT_EQ(child_proxy_variables()["http_proxy"], "http://p:2");  // unchanged by the failure
  ASSERT_TRUE(env.apply(proxy(false, std::nullopt)).ok());
  // http_proxy was set after the refused call and before the first accepted one; its return shows
  // that the refusal recorded nothing.
  EXPECT_EQ(child_proxy_variables(), (std::map<std::string, std::string>{{"http_proxy", "http://late:1"}}));
}

}  // namespace
}  // namespace velto::settings
