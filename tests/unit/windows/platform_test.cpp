// Windows cases of the platform layer: the log's place under a Windows home and its quoting of
// the backslashes, local time with its zone, and the system's character tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include "../home_env.h"
#include "agent/log_file.h"
#include "base/quote.h"
#include "common/file.h"
#include "common/log.h"
#include "common/moment.h"
#include "common/paths.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/state_dir.h"
#include "platform/windows/owner_only.h"

namespace vkt {
namespace {

namespace fs = std::filesystem;

// Paths and the program's UTF-8 text.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
fs::path FromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// A home given the Windows way, by drive and path, in a fresh directory with a non-ASCII name.
class WindowsHomeTest : public ::testing::Test {
 protected:
  WindowsHomeTest()
      : dir_(fs::temp_directory_path() /
             FromUtf8("vkt_h\xc3\xb6me_" + std::to_string(test::ProcessId()))),
        env_(Drive(), Rest(), std::nullopt, std::nullopt) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~WindowsHomeTest() override {
    common::SetLogOutput(-1, "");
    fs::remove_all(dir_);
  }

  std::string Home() const { return Utf8(dir_); }
  std::string Drive() const { return Home().substr(0, 2); }
  std::string Rest() const { return Home().substr(2); }

  fs::path dir_;
  test::HomeEnv env_;
};

TEST_F(WindowsHomeTest, LogFileUnderTheHomeWithDoubledBackslashes) {
  ASSERT_EQ(Home()[1], ':');
  const auto state = agent::OpenState();
  ASSERT_TRUE(state.ok()) << state.error().message;
  const std::string config = state->ConfigFilePath;
  EXPECT_EQ(config, Home() + "/.vkt/config.json");
  common::LogLine(common::Level::Debug, "Reading config file: ", config);

  // The log's path comes from the platform joiner: backslashes only.
  const fs::path log = dir_ / ".vkt" / "velkari.log";
  const auto text = platform::ReadFile(Utf8(log));
  ASSERT_TRUE(text.ok()) << text.error().message;
  std::string doubled;
  for (char c : config) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  EXPECT_NE(text->find(" level=debug msg=\"Reading config file:  " + doubled + "\"\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find('\r'), std::string::npos);
}

TEST_F(WindowsHomeTest, FilesAreWrittenWithoutLineEndTranslation) {
  const auto opened = common::StatePaths::Open(common::StateDirPath(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const common::StatePaths& paths = *opened;
  const std::string& path = paths.TLSRootCACertFilePath;
  const std::string data(
      "a\nb\r\nc\x1a"
      "d",
      8);
  ASSERT_TRUE(common::ReplaceFiles(paths, {{path, data}}).ok());
  const auto back = paths.Read(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
  EXPECT_EQ(fs::file_size(FromUtf8(path)), data.size());
}

// Gives the file or directory at `path` the access list of `sddl`, with "ME" standing for the
// user running the test, as another account with rights over it could.
void SetAccess(const fs::path& path, std::string sddl) {
  auto user = platform::CurrentTokenUser();
  ASSERT_TRUE(user.ok());
  char* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid, &sid));
  for (size_t at; (at = sddl.find("ME")) != std::string::npos;) sddl.replace(at, 2, sid);
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const BOOL set = SetKernelObjectSecurity(
      h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor);
  CloseHandle(h);
  LocalFree(descriptor);
  ASSERT_TRUE(set);
}

// What another account could do to the state directory, and the refusal each one meets: the
// run does not open a directory or read or append to a file that others may change.
struct PlantedCase {
  const char* name;
  std::function<void(const fs::path& state)> plant;
  const char* refusal;  // a part of the error
};

class WindowsPlantedStateTest : public WindowsHomeTest,
                                public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(WindowsPlantedStateTest, IsRefused) {
  const fs::path state = dir_ / ".vkt";
  {
    const auto sound = agent::OpenState();
    ASSERT_TRUE(sound.ok()) << sound.error().message;
    common::SetLogOutput(-1, "");
  }
  GetParam().plant(state);
  const auto opened = agent::OpenState();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find(GetParam().refusal), std::string::npos)
      << opened.error().message;
  EXPECT_NE(opened.error().message.find("Error: Refusing the state directory: "), std::string::npos)
      << opened.error().message;
}

void WriteFile(const fs::path& path) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fputs("{}", f);
  std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, WindowsPlantedStateTest,
    ::testing::Values(PlantedCase{"DirectoryWritableByEveryone",
                                  [](const fs::path& state) {
                                    SetAccess(state, "D:P(A;OICI;FA;;;ME)(A;OICI;0x1301ff;;;WD)");
                                  },
                                  ".vkt is writable by others: its access list allows it to "},
                      PlantedCase{
                          "ConfigWritableByEveryone",
                          [](const fs::path& state) {
                            WriteFile(state / "config.json");
                            SetAccess(state / "config.json", "D:P(A;;FA;;;ME)(A;;0x1301ff;;;WD)");
                          },
                          "config.json is writable by others: its access list allows it to "},
                      PlantedCase{"LogWithASecondName",
                                  [](const fs::path& state) {
                                    ASSERT_TRUE(CreateHardLinkW((state / "elsewhere").c_str(),
                                                                (state / "velkari.log").c_str(),
                                                                nullptr));
                                  },
                                  "velkari.log has 2 names (hard links)"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return info.param.name; });

// A private key that others may read is refused, with the command that makes it private.
TEST_F(WindowsHomeTest, PrivateKeyReadableByOthersIsRefused) {
  const auto opened = common::StatePaths::Open(common::StateDirPath(), true);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const fs::path key = dir_ / ".vkt" / "ssh_user";
  ASSERT_TRUE(common::ReplaceFiles(*opened, {{opened->SSHUserKeyFilePath, "key", true}}).ok());
  EXPECT_TRUE(opened->CheckPrivateKey(opened->SSHUserKeyFilePath).ok());
  SetAccess(key, "D:P(A;;FA;;;ME)(A;;FR;;;WD)");
  const Status refused = opened->CheckPrivateKey(opened->SSHUserKeyFilePath);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("ssh_user can be read by other users: its access list "
                                         "allows it to "),
            std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("/inheritance:r /grant:r \"%USERNAME%:F\""),
            std::string::npos);
}

// A session without HOMEDRIVE, HOMEPATH and USERPROFILE (a service, a scrubbed environment) still
// finds the user's profile folder, the one a logon session names in USERPROFILE, rather than the
// root of the current drive.
TEST(WindowsProfileTest, NoVariablesGiveTheUsersProfileFolder) {
  const std::string sessionProfile = platform::GetEnv("USERPROFILE");
  ASSERT_FALSE(sessionProfile.empty());
  test::HomeEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(common::UserHomeDir(), sessionProfile);
  EXPECT_EQ(common::StateDirPath(), sessionProfile + "/.vkt");
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The browser is opened by the system's own cmd.exe, named by its full path: a search for "cmd"
// would look in vkt.exe's folder and the working folder first. The command line is unchanged.
TEST(WindowsBrowserOpenerTest, RunsCmdFromTheSystemFolder) {
  auto command = platform::BrowserOpenCommand("http://127.0.0.1:4123/login?a=1&b=2");
  ASSERT_TRUE(command.ok()) << command.error().message;
  EXPECT_EQ(platform::WindowsCommandLine(*command),
            "cmd /c start http://127.0.0.1:4123/login?a=1^&b=2");
  EXPECT_EQ(Lower(command->program), Lower(platform::GetEnv("SystemRoot") + "\\system32\\cmd.exe"));
}

// What runs is the program named by its path, not what a search for the command line's first word
// finds (here nothing at all).
TEST(WindowsBrowserOpenerTest, TheProgramPathDecidesWhatRuns) {
  auto opener = platform::BrowserOpenCommand("http://127.0.0.1/");
  ASSERT_TRUE(opener.ok());
  auto child =
      platform::ChildProcess::Start({"no-such-program", {"/c", "exit", "7"}, opener->program});
  ASSERT_TRUE(child.ok()) << child.error().message;
  Status waited = child->Wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, "exit status 7");
}

TEST(WindowsTimeTest, LocalTimeCarriesTheZoneOffsetAndName) {
  const std::string text = common::LocalTimeText(common::Moment::FromUnix(1700000000));
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} [A-Z]+)")))
      << text;
}

TEST(WindowsCharacterTest, SystemTablesDecidePrintable) {
  EXPECT_EQ(base::Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(base::Quote("\xe4\xb8\xad"), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(base::Quote("\xcd\xb8"), "\"\\u0378\"");  // unassigned
}

}  // namespace
}  // namespace vkt
