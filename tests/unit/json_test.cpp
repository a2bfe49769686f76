#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_syntax.h"

namespace vkt::common::json {
namespace {

struct Inner {
  std::string SSHProxyAddr;
  std::string UserEmail;
  static constexpr auto JsonFields() {
    return Record("common.Config", Bind("SSHProxyAddr", &Inner::SSHProxyAddr),
                  Bind("UserEmail", &Inner::UserEmail));
  }
  bool operator==(const Inner&) const = default;
};

struct Resp {
  ByteList Cert;
  Inner Config;
  TextList Roles;
  std::string Expires;
  bool IssueRSACert = false;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return Record("common.Resp", Bind("Cert", &Resp::Cert), Bind("Config", &Resp::Config),
                  Bind("Roles", &Resp::Roles), Bind("Expires", &Resp::Expires),
                  Bind("IssueRSACert", &Resp::IssueRSACert), Bind("Count", &Resp::Count));
  }
  bool operator==(const Resp&) const = default;
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct EncodeCase {
  std::string name;
  Resp record;
  std::string expected;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesCompactlyInDeclaredOrder) {
  EXPECT_EQ(Encode(GetParam().record), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTest,
    ::testing::Values(
        EncodeCase{"Empty", Resp{},
                   R"({"Cert":null,"Config":{"SSHProxyAddr":"","UserEmail":""},"Roles":null,)"
                   R"("Expires":"","IssueRSACert":false,"Count":0})"},
        EncodeCase{"SetButEmptyLists",
                   Resp{Bytes(""), {}, std::vector<std::string>{}, "", true, -3},
                   R"({"Cert":"","Config":{"SSHProxyAddr":"","UserEmail":""},"Roles":[],)"
                   R"("Expires":"","IssueRSACert":true,"Count":-3})"},
        EncodeCase{"Values",
                   Resp{Bytes("hi\n"),
                        {"proxy.velkari.example:4020", "a@b.example"},
                        std::vector<std::string>{"dev", "ops"},
                        "3600",
                        false,
                        7},
                   R"({"Cert":"aGkK","Config":{"SSHProxyAddr":"proxy.velkari.example:4020",)"
                   R"("UserEmail":"a@b.example"},"Roles":["dev","ops"],"Expires":"3600",)"
                   R"("IssueRSACert":false,"Count":7})"},
        EncodeCase{"HtmlSafeEscapes",
                   Resp{std::nullopt,
                        {"<a&b>", "x\xe2\x80\xa8y\xe2\x80\xa9"},
                        std::nullopt,
                        "q\"b\\n\nr\rt\t\x01\x1f\x7f caf\xc3\xa9",
                        false,
                        0},
                   R"({"Cert":null,"Config":{"SSHProxyAddr":"\u003ca\u0026b\u003e",)"
                   R"("UserEmail":"x\u2028y\u2029"},"Roles":null,)"
                   "\"Expires\":\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u001f\x7f caf\xc3\xa9\","
                   R"("IssueRSACert":false,"Count":0})"},
        EncodeCase{"InvalidUtf8",
                   Resp{std::nullopt,
                        {"a\xff"
                         "b\xc3",
                         ""},
                        std::nullopt,
                        "",
                        false,
                        0},
                   R"({"Cert":null,"Config":{"SSHProxyAddr":"a\ufffdb\ufffd","UserEmail":""},)"
                   R"("Roles":null,"Expires":"","IssueRSACert":false,"Count":0})"}),
    [](const auto& info) { return info.param.name; });

struct DecodeCase {
  std::string name;
  std::string text;
  Resp expected;
  std::string error;  // empty: no error
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsLeniently) {
  const DecodeCase& c = GetParam();
  Resp r;
  Status status = Decode(c.text, r);
  EXPECT_EQ(status.ok() ? "" : status.error().message, c.error);
  EXPECT_EQ(r, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    ::testing::Values(
        DecodeCase{"RoundTrip",
                   R"({"Cert":"aGkK","Config":{"SSHProxyAddr":"\u003cp\u003e","UserEmail":"e"},)"
                   R"("Roles":["r"],"Expires":"1","IssueRSACert":true,"Count":-9})",
                   Resp{Bytes("hi\n"), {"<p>", "e"}, std::vector<std::string>{"r"}, "1", true, -9},
                   ""},
        DecodeCase{"CaseInsensitiveKeysAndUnknownKeys",
                   R"({"cert":"","CONFIG":{"sshproxyaddr":"p"},"extra":[1,{}],"expires":"5"})",
                   Resp{Bytes(""), {"p", ""}, std::nullopt, "5", false, 0}, ""},
        DecodeCase{"NullLeavesFields", R"({"Cert":null,"Config":null,"Expires":null,"Roles":null})",
                   Resp{}, ""},
        DecodeCase{"WrongTypeFillsTheRest",
                   R"({"Expires":"9","Config":{"SSHProxyAddr":5,"UserEmail":"u"},"Count":2})",
                   Resp{std::nullopt, {"", "u"}, std::nullopt, "9", false, 2},
                   "json: cannot unmarshal number into Go struct field Config.Config.SSHProxyAddr "
                   "of type string"},
        DecodeCase{
            "FirstErrorWins", R"({"Roles":"dev","IssueRSACert":"yes","Expires":"1"})",
            Resp{std::nullopt, {}, std::nullopt, "1", false, 0},
            "json: cannot unmarshal string into Go struct field Resp.Roles of type []string"},
        DecodeCase{"ListElementOfWrongType", R"({"Roles":["a",3,"c"]})",
                   Resp{std::nullopt, {}, std::vector<std::string>{"a", "", "c"}, "", false, 0},
                   "json: cannot unmarshal number into Go struct field Resp.Roles of type string"},
        DecodeCase{"RecordOfWrongType", R"({"Config":"x","Count":1.5})", Resp{},
                   "json: cannot unmarshal string into Go struct field Resp.Config of type "
                   "common.Config"},
        DecodeCase{"BadBase64", R"({"Cert":"ab$d","Expires":"1"})",
                   Resp{std::nullopt, {}, std::nullopt, "1", false, 0},
                   "illegal base64 data at input byte 2"},
        DecodeCase{"UnpaddedBase64", R"({"Cert":"aGkKaG"})", Resp{},
                   "illegal base64 data at input byte 4"},
        DecodeCase{"WrappedBase64", "{\"Cert\":\"aGkK\\naGk=\"}",
                   Resp{Bytes("hi\nhi"), {}, std::nullopt, "", false, 0}, ""},
        DecodeCase{"InvalidUtf8Replaced", "{\"Expires\":\"a\xff\"}",
                   Resp{std::nullopt, {}, std::nullopt, "a\xef\xbf\xbd", false, 0}, ""},
        DecodeCase{"TopLevelArray", "[]", Resp{},
                   "json: cannot unmarshal array into Go value of type common.Resp"},
        DecodeCase{"TopLevelNull", "null", Resp{}, ""},
        DecodeCase{"Empty", "", Resp{}, "unexpected end of JSON input"},
        DecodeCase{"CutShort", R"({"Expires":"1")", Resp{}, "unexpected end of JSON input"},
        DecodeCase{"BadCharacter", R"({"Expires":x})", Resp{},
                   "invalid character 'x' looking for beginning of value"}),
    [](const auto& info) { return info.param.name; });

// A declared key that matches exactly wins over one that matches only without regard to case.
struct TwoKeys {
  std::string Lower;
  std::string Upper;
  static constexpr auto JsonFields() {
    return Record("common.TwoKeys", Bind("name", &TwoKeys::Lower), Bind("Name", &TwoKeys::Upper));
  }
};

TEST(DecodeKeysTest, ExactMatchFirst) {
  TwoKeys k;
  ASSERT_TRUE(Decode(R"({"Name":"u","NAME":"f"})", k).ok());
  EXPECT_EQ(k.Upper, "u");
  EXPECT_EQ(k.Lower, "f");
}

TEST(DecodeKeysTest, ParserRefusalAfterTheSyntaxCheckIsAnError) {
  Resp r;
  const Status status = Decode(R"({"Expires":"\ud800"})", r);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message.find("[json.exception"), std::string::npos);
  EXPECT_EQ(r.Expires, "");
}

TEST(DecodeKeysTest, NullKeepsEarlierValues) {
  Resp r;
  r.Expires = "keep";
  r.Cert = Bytes("x");
  ASSERT_TRUE(Decode(R"({"Expires":null,"Cert":null})", r).ok());
  EXPECT_EQ(r.Expires, "keep");
  EXPECT_FALSE(r.Cert.has_value());  // a null list is a list never set
}

struct SyntaxCase {
  std::string text;
  std::string error;  // empty: valid
};

class SyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxTest, WordsTheFirstFault) {
  EXPECT_EQ(CheckSyntax(GetParam().text).value_or(""), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SyntaxTest,
    ::testing::Values(
        SyntaxCase{R"( {"a" : [1, -0.5e+3, true, false, null, "\u00e9\n", {}], "b":{}} )", ""},
        SyntaxCase{"\"x\xff\"", ""}, SyntaxCase{"12", ""},
        SyntaxCase{"", "unexpected end of JSON input"},
        SyntaxCase{"   ", "unexpected end of JSON input"},
        SyntaxCase{R"({"a":)", "unexpected end of JSON input"},
        SyntaxCase{R"("abc)", "unexpected end of JSON input"},
        SyntaxCase{"x", "invalid character 'x' looking for beginning of value"},
        SyntaxCase{"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
        SyntaxCase{R"({"a":1,})",
                   "invalid character '}' looking for beginning of object key string"},
        SyntaxCase{"{a:1}", "invalid character 'a' looking for beginning of object key string"},
        SyntaxCase{R"({"a" 1})", "invalid character '1' after object key"},
        SyntaxCase{R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        SyntaxCase{"[1 2]", "invalid character '2' after array element"},
        SyntaxCase{"{} x", "invalid character 'x' after top-level value"},
        SyntaxCase{"\"a\tb\"", "invalid character '\\t' in string literal"},
        SyntaxCase{R"("\q")", "invalid character 'q' in string escape code"},
        SyntaxCase{R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
        SyntaxCase{"-x", "invalid character 'x' in numeric literal"},
        SyntaxCase{"-", "invalid character ' ' in numeric literal"},
        SyntaxCase{"1.e", "invalid character 'e' after decimal point in numeric literal"},
        SyntaxCase{"1e+", "invalid character ' ' in exponent of numeric literal"},
        SyntaxCase{"01", "invalid character '1' after top-level value"},
        SyntaxCase{"tru", "invalid character ' ' in literal true (expecting 'e')"},
        SyntaxCase{"nul!", "invalid character '!' in literal null (expecting 'l')"},
        SyntaxCase{"fals'", "invalid character '\\'' in literal false (expecting 'e')"},
        SyntaxCase{std::string(10001, '['), "invalid character '[' exceeded max depth"}));

TEST(Base64Test, RoundTripsEveryLength) {
  for (size_t n = 0; n < 8; ++n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(250 + i);
    auto back = DecodeBase64(EncodeBase64(data));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, data);
  }
  EXPECT_FALSE(DecodeBase64("a===").ok());
  EXPECT_FALSE(DecodeBase64("ab=c").ok());
  EXPECT_FALSE(DecodeBase64("ab==ab==").ok());
}

}  // namespace
}  // namespace vkt::common::json
