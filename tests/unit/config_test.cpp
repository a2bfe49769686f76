/*
 * Checks reading and writing of the client configuration against a real file in a temporary home.
 * The fixture makes the state directory, a test puts text or a directory at config.json, and
 * ReadClientConfig or WriteClientConfig then runs on a StatePaths for that directory. Reading is
 * judged by the record and by the full text reported to the user; writing is judged by the bytes
 * on disk, the permission bits and a read back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/file.h"
#include "common/paths.h"
#include "enrol/config.h"
#include "home_env.h"

namespace vkt::enrol {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  // An ofstream creates a file but not its parent directory, so without this WriteConfig would
  // write nothing and raise no error.
  void SetUp() override { fs::create_directories(home_.state()); }
  std::string ConfigPath() const { return home_.state("config.json").string(); }
  void WriteConfig(const std::string& text) const { std::ofstream(ConfigPath()) << text; }
  std::string ReadBack() const {
    auto text = platform::ReadFile(ConfigPath());
    return text ? *text : "<unreadable>";
  }
  // Reads the configuration and returns what it told the user.
  std::string ReadCapturing(ClientConfig& out) const {
    // All four kinds of output go into one string in order of arrival, so a test that expects ""
    // shows that nothing at all was reported.
    struct Told : common::Reporter {
      std::string text;
      void Line(std::string_view line) override { text.append(line).append("\n"); }
      void Prompt(std::string_view prompt) override { text.append(prompt); }
      void Notice(std::string_view notice) override { text.append(notice).append("\n"); }
      void Banner(std::string_view banner) override { text.append(banner); }
    } told;
    out = ReadClientConfig(common::Context{told, State()});
    return told.text;
  }

  // The state directory as a run opens it.
  common::StatePaths State() const {
    return *common::StatePaths::Open(common::StateDirPath(), false);
  }

  // Built before SetUp runs and destroyed after the test body, so HOME points at the temporary
  // directory throughout the test.
  test::TempHome home_{"config_test"};
};

struct ReadCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string text;
  std::string gateway, email, proxy;
  std::string printed;
};

class ReadConfigTest : public ConfigTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadConfigTest, AppliesTheReadingRules) {
  const ReadCase& c = GetParam();
  WriteConfig(c.text);
  ClientConfig config;
  EXPECT_EQ(ReadCapturing(config), c.printed);
  EXPECT_EQ(config.GatewayDomain, c.gateway);
  EXPECT_EQ(config.UserEmail, c.email);
  EXPECT_EQ(config.SSHProxyAddr, c.proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadConfigTest,
    ::testing::Values(
        ReadCase{"AllKeys",
                 R"({"gateway_domain":"auth.velkari.example","user_email":"a@velkari.example",)"
                 R"("ssh_proxy_addr":"proxy.velkari.example:4020"})",
                 "auth.velkari.example", "a@velkari.example", "proxy.velkari.example:4020", ""},
        ReadCase{"OnlyGateway", R"({"gateway_domain":"auth.velkari.example"})",
                 "auth.velkari.example", "", "", ""},
        ReadCase{"KeyInOtherCase", R"({"Gateway_Domain":"g"})", "g", "", "", ""},
        ReadCase{"UnknownKeysAndNulls", R"({"x":1,"user_email":null,"ssh_proxy_addr":"p"})", "", "",
                 "p", ""},
        ReadCase{"EscapedAmpersand", R"({"gateway_domain":"a\u0026b"})", "a&b", "", "", ""},
        ReadCase{
            "SyntaxError", R"({"gateway_domain":"g",})", "", "", "",
            "Error reading config fle:  invalid character '}' looking for beginning of object key "
            "string\n"},
        ReadCase{"NumberForEmail", R"({"gateway_domain":"g","user_email":5,"ssh_proxy_addr":"p"})",
                 "g", "", "p",
                 "Error reading config fle:  json: cannot unmarshal number into Go struct field "
                 "ClientConfig.user_email of type string\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, MissingFileGivesEmptyRecordSilently) {
  ClientConfig config;
  EXPECT_EQ(ReadCapturing(config), "");
  // Three empty fields joined by single spaces leave two spaces between the braces.
  EXPECT_EQ(config.PlainForm(), "{  }");
}

TEST_F(ConfigTest, UnreadableFileIsReported) {
  // A directory at this path makes the read fail even for root, which cleared permission bits
  // would not.
  fs::create_directory(ConfigPath());
  ClientConfig config;
  EXPECT_EQ(ReadCapturing(config),
            "Error reading config file:  read " + ConfigPath() + ": is a directory\n");
  EXPECT_EQ(config.GatewayDomain, "");
}

TEST_F(ConfigTest, WriteIsCompactAndReadsBackUnchanged) {
  // The old values are all non-empty, so the empty arguments below show that a write replaces the
  // whole record and does not merge with it.
  WriteConfig(R"({"gateway_domain":"old","user_email":"old@x","ssh_proxy_addr":"old:1"})");
  WriteClientConfig(State(), "auth.velkari.example:8443&x", "", "");
  EXPECT_EQ(ReadBack(), R"({"gateway_domain":"auth.velkari.example:8443\u0026x","user_email":"",)"
                        R"("ssh_proxy_addr":""})");
  ClientConfig config;
  EXPECT_EQ(ReadCapturing(config), "");
  EXPECT_EQ(config.GatewayDomain, "auth.velkari.example:8443&x");
  EXPECT_EQ(config.PlainForm(), "{auth.velkari.example:8443&x  }");
}

TEST_F(ConfigTest, WriteKeepsExistingBitsAndCreatesWith0644) {
  // With nothing masked, the 0644 checked below has to come from the mode the writer asks for.
  const mode_t old = ::umask(0);
  WriteClientConfig(State(), "a", "e", "p");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::chmod(ConfigPath().c_str(), 0600);
  // The file was narrowed to 0600 in between, so this shows that 0644 applies to a new file only.
  WriteClientConfig(State(), "b", "e", "p");
  ASSERT_EQ(::stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old);
  EXPECT_EQ(ReadBack(), R"({"gateway_domain":"b","user_email":"e","ssh_proxy_addr":"p"})");
}

TEST_F(ConfigTest, WriteFailureChangesNothingAndPrintsNothing) {
  testing::internal::CaptureStdout();
  // The write cannot succeed in a directory that does not exist, and it must not create that
  // directory to get its way.
  WriteClientConfig(common::StatePaths::In((home_.dir() / "missing").string()), "a", "", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(home_.dir() / "missing"));
}

}  // namespace
}  // namespace vkt::enrol
