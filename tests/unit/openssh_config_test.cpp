// The OpenSSH configuration texts of `vkt config`: quoting of file names (Windows' too, which no
// test here can hand to a Windows ssh), --hosts and the default pattern.
#include "enrol/openssh_config.h"

#include <gtest/gtest.h>

namespace vkt::enrol {
namespace {

struct QuoteCase {
  const char* path;
  bool tokens;
  const char* quoted;
};

class QuoteConfigPathTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteConfigPathTest, ReadsBackAsThePath) {
  EXPECT_EQ(QuoteConfigPath(GetParam().path, GetParam().tokens), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, QuoteConfigPathTest,
    ::testing::Values(
        QuoteCase{"/home/alice/.vkt/ssh_user", true, R"("/home/alice/.vkt/ssh_user")"},
        QuoteCase{"/home/my home/.vkt/x", true, R"("/home/my home/.vkt/x")"},
        // % tokens: doubled only where the option expands them.
        QuoteCase{"/h/100%d/x", true, R"("/h/100%%d/x")"},
        QuoteCase{"/h/100%d/x", false, R"("/h/100%d/x")"},
        QuoteCase{R"(/h/"q"/x)", true, R"("/h/\"q\"/x")"},
        // Windows: single backslashes stay single, as OpenSSH keeps an unknown escape; only one
        // that OpenSSH would read as an escape is doubled.
        QuoteCase{R"(C:\Users\alice\.vkt\ssh_user)", true, R"("C:\Users\alice\.vkt\ssh_user")"},
        QuoteCase{R"(\\server\share\alice\.vkt\ssh_user)", true,
                  R"("\\\server\share\alice\.vkt\ssh_user")"},
        QuoteCase{R"(C:\Users\'o\x)", true, R"("C:\Users\\'o\x")"},
        QuoteCase{R"(C:\dir\)", true, R"("C:\dir\\")"}));

struct PatternCase {
  const char* text;
  std::vector<std::string> patterns;  // empty: refused
};

class HostPatternsTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(HostPatternsTest, SplitsOrRefuses) {
  auto patterns = ParseHostPatterns(GetParam().text);
  if (GetParam().patterns.empty()) {
    EXPECT_FALSE(patterns.ok());
  } else {
    ASSERT_TRUE(patterns.ok()) << patterns.error().message;
    EXPECT_EQ(*patterns, GetParam().patterns);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, HostPatternsTest,
    ::testing::Values(PatternCase{"*.velkari.example", {"*.velkari.example"}},
                      PatternCase{"db?.a.example, web*.a.example  !web9.a.example",
                                  {"db?.a.example", "web*.a.example", "!web9.a.example"}},
                      PatternCase{"*", {"*"}}, PatternCase{"", {}}, PatternCase{" , ", {}},
                      PatternCase{"a\"b", {}}, PatternCase{"a#b", {}}, PatternCase{"a\\b", {}},
                      PatternCase{"a\nHost *", {}}));

struct DefaultCase {
  const char* proxy;
  const char* pattern;  // null: no default
};

class DefaultHostPatternTest : public ::testing::TestWithParam<DefaultCase> {};

// Every name under the proxy's domain, never a whole top-level domain or an address's "domain".
TEST_P(DefaultHostPatternTest, TheProxysDomain) {
  auto pattern = DefaultHostPattern(GetParam().proxy);
  if (!GetParam().pattern) {
    ASSERT_FALSE(pattern.ok());
    EXPECT_EQ(pattern.error().message,
              std::string("cannot tell which hosts are behind the proxy ") + GetParam().proxy);
  } else {
    ASSERT_TRUE(pattern.ok()) << pattern.error().message;
    EXPECT_EQ(*pattern, GetParam().pattern);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, DefaultHostPatternTest,
    ::testing::Values(DefaultCase{"proxy.velkari.example", "*.velkari.example"},
                      DefaultCase{"proxy.velkari.example.", "*.velkari.example"},
                      DefaultCase{"p.eu.corp.example", "*.eu.corp.example"},
                      DefaultCase{"10.1.2.3", nullptr}, DefaultCase{"::1", nullptr},
                      DefaultCase{"fe80::1.example", nullptr},
                      DefaultCase{"velkari.example", nullptr}, DefaultCase{"bastion", nullptr}));

TEST(PlainWordsTest, HostNamesAndLoginNames) {
  for (const char* host : {"proxy.velkari.example", "10.0.0.1", "::1", "p_1-x"}) {
    EXPECT_TRUE(PlainHostName(host)) << host;
  }
  for (const char* host : {"", "p x", "p*", "p%h", "p\"", "p#", "p,q"}) {
    EXPECT_FALSE(PlainHostName(host)) << host;
  }
  for (const char* user : {"alice", "alice@corp.example", "ÿser"}) {
    EXPECT_TRUE(PlainConfigWord(user)) << user;
  }
  for (const char* user : {"", "a b", "a%u", "a\"", "a'", "a#", "a\\b", "a\tb"}) {
    EXPECT_FALSE(PlainConfigWord(user)) << user;
  }
}

}  // namespace
}  // namespace vkt::enrol
