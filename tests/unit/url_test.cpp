#include "net/url.h"

#include <gtest/gtest.h>

namespace vkt::net {
namespace {

TEST(FormEncode, KeepsUnreservedEncodesTheRest) {
  EXPECT_EQ(FormEncode("http://127.0.0.1:8080/callback"),
            "http%3A%2F%2F127.0.0.1%3A8080%2Fcallback");
  EXPECT_EQ(FormEncode("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(FormEncode("a b&c=d+e%\xff"), "a+b%26c%3Dd%2Be%25%FF");
  EXPECT_EQ(FormEncode(""), "");
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
  const char* raw;
  Pairs pairs;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << '"' << c.raw << '"'; }

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, DecodesPairsInOrder) {
  EXPECT_EQ(ParseQuery(GetParam().raw), GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    ::testing::Values(QueryCase{"", {}}, QueryCase{"token=abc", {{"token", "abc"}}},
                      QueryCase{"token=a&token=b", {{"token", "a"}, {"token", "b"}}},
                      QueryCase{"error", {{"error", ""}}}, QueryCase{"error=", {{"error", ""}}},
                      QueryCase{"t=a=b", {{"t", "a=b"}}}, QueryCase{"=v", {{"", "v"}}},
                      QueryCase{"t=a+b%20c%2B%3d", {{"t", "a b c+="}}},
                      QueryCase{"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
                      // broken escapes and ";" drop only their own piece
                      QueryCase{"a=%zz&b=%4&c=%&d=ok", {{"d", "ok"}}},
                      QueryCase{"a=1;b=2&c=3", {{"c", "3"}}},
                      QueryCase{"t=%00x", {{"t", std::string("\0x", 2)}}}));

TEST(QueryValues, AllValuesOfOneKey) {
  const Pairs q{{"token", "a"}, {"error", ""}, {"token", "b"}};
  EXPECT_EQ(QueryValues(q, "token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(QueryValues(q, "error"), (std::vector<std::string>{""}));
  EXPECT_TRUE(QueryValues(q, "Token").empty());
}

TEST(CheckHostPort, AcceptsHostsWithOptionalPort) {
  for (const char* name : {"auth.example.com", "localhost:8443", "10.0.0.1", "10.0.0.1:443",
                           "[::1]", "[::1]:8443", "my_host-1.example:1"}) {
    EXPECT_TRUE(CheckHostPort(name)) << name;
  }
}

TEST(CheckHostPort, RejectsWhatIsNotAHost) {
  for (const char* name :
       {"", ":443", "auth server", "a/b", "a?b", "a#b", "user@a", "a:b", "a:65536", "a:123456",
        "[::1", "[]", "[x]:1", "[::1]x", "a:1:2", "a\tb", "a%41"}) {
    Status s = CheckHostPort(name);
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().message.find("invalid Auth Server name"), std::string::npos);
  }
}

}  // namespace
}  // namespace vkt::net
