// Opening the browser: the opener's command line per platform, and OpenWebBrowser with a fake
// "xdg-open" on PATH that records what it was given.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/open_browser.h"
#include "platform/env.h"
#include "platform/process.h"

namespace vkt {
namespace {

// cmd takes a bare & as the end of a command, so each one gets a ^ in front; two in a row become
// ^&^&. Percent signs and a ^ already in the URL pass unchanged.
TEST(CmdStartCommand, EscapesEveryAmpersandAndNothingElse) {
  const std::string login = "http://127.0.0.1:41234/login";
  platform::Command c = platform::CmdStartCommand(login);
  EXPECT_EQ(c.name, "cmd");
  EXPECT_EQ(c.args, (std::vector<std::string>{"/c", "start", login}));
  c = platform::CmdStartCommand("https://a.example/p?x=1&y=%20&&z=^");
  EXPECT_EQ(c.args.back(), "https://a.example/p?x=1^&y=%20^&^&z=^");
}

// Quotes go around an argument only when it is empty or contains a blank. A double quote always
// gets a backslash, and backslashes are doubled only in front of a quote.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // In `a b\` the backslash would escape the closing quote, so it is doubled. In `x\"y z` the
  // backslash is doubled and the quote then gets its own, three in all.
  for (const Case& c : std::vector<Case>{
           {{"/c", "start", "http://h/?a=1^&b=2"}, "cmd /c start http://h/?a=1^&b=2"},
           {{""}, "cmd \"\""},
           {{"a b"}, "cmd \"a b\""},
           {{"a\"b"}, "cmd a\\\"b"},
           {{"a\\b"}, "cmd a\\b"},
           {{"a b\\"}, "cmd \"a b\\\\\""},
           {{"x\\\"y z"}, "cmd \"x\\\\\\\"y z\""},
       }) {
    EXPECT_EQ(platform::WindowsCommandLine({"cmd", c.args}), c.line);
  }
}

#if defined(__linux__)
// PATH holds only a directory with a fake xdg-open, for the length of a test.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process number and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vkt-opener-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Has to be read before PATH is replaced, or TearDown could not restore it.
    savedPath_ = platform::GetEnv("PATH");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // Writes a shell script whose `record` variable names the file that Recorded reads. With PATH
  // cut down to this directory, a body must call other programs by full path, as with /bin/cat.
  void Install(const std::string& body) {
    const auto path = dir_ / "xdg-open";
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before anything runs it.
    std::ofstream(path) << "#!/bin/sh\nrecord='" << (dir_ / "args").string() << "'\n"
                        << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // Gives an empty string when the opener never wrote a record.
  std::string Recorded() {
    std::ifstream in(dir_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string savedPath_;
};

// Each argument is recorded in brackets on a line of its own, so a URL split at a blank or
// expanded by a shell would show up in the record.
TEST_F(FakeOpener, PassesTheUrlAsOneArgumentUntouched) {
  Install("for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$record\"; done");
  const std::string url = "http://127.0.0.1:1/login?a=1&b=$(x) 'q' \"w\";`y`";
  EXPECT_TRUE(agent::OpenWebBrowser(url));
  // Can be read at once because OpenWebBrowser waits for the opener to finish.
  EXPECT_EQ(Recorded(), "[" + url + "]\n");
}

TEST_F(FakeOpener, NonZeroExitIsReturned) {
  Install("exit 1");
  Status s = agent::OpenWebBrowser("http://127.0.0.1:1/login");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to wait for open browser command to finish: exit status 1");
}

// The script kills its own shell, so the wait ends with a signal and not an exit status.
TEST_F(FakeOpener, KilledOpenerIsReturned) {
  Install("kill -9 $$");
  Status s = agent::OpenWebBrowser("http://127.0.0.1:1/login");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Failed to wait for open browser command to finish: signal: killed");
}

// Nothing is installed, so the only directory on PATH is empty and the failure comes from looking
// the opener up, before anything is started.
TEST_F(FakeOpener, MissingOpenerIsReturned) {
  Status s = agent::OpenWebBrowser("http://127.0.0.1:1/login");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "Failed to open browser: exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(FakeOpener, OpenerGetsNoInputAndNoInheritedDescriptors) {
  Install("/bin/cat > \"$record\"; /bin/ls /proc/self/fd >> \"$record\"");
  const int held = ::open("/dev/null", O_RDONLY);  // inheritable, like a socket or log file
  // Below 3 it would take the place of a standard stream and prove nothing. If it leaked into the
  // opener, the listing would hold one more number.
  ASSERT_GE(held, 3);
  EXPECT_TRUE(agent::OpenWebBrowser("http://127.0.0.1:1/login"));
  ::close(held);
  // stdin (/dev/null, so cat wrote nothing), stdout (the record), stderr, and the descriptor
  // that ls opened for reading the directory.
  EXPECT_EQ(Recorded(), "0\n1\n2\n3\n");
}
#endif

}  // namespace
}  // namespace vkt
