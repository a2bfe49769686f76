#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

#include "agent/log_file.h"
#include "agent/outcome.h"
#include "common/file.h"
#include "common/log.h"
#include "home_env.h"

namespace vkt::agent {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { common::SetLogOutput(-1, ""); }
  std::string LogPath() const { return home_.state("velkari.log").string(); }

  test::TempHome home_{"log_file_test"};
};

TEST_F(LogFileTest, CreatesTheStateDirectoryAndAppends) {
  const mode_t old = ::umask(0);
  ASSERT_TRUE(OpenState().ok());
  common::LogLine(common::Level::Debug, "first");
  ASSERT_TRUE(OpenState().ok());
  common::LogLine(common::Level::Info, "second");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(home_.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // owner-only, whatever the umask
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // others may read it, but write it the owner alone
  const auto text = platform::ReadFile(LogPath());
  ASSERT_TRUE(text.ok());
  const size_t first = text->find(" level=debug msg=first\n");
  const size_t second = text->find(" level=info msg=second\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(LogFileTest, OpeningFailureEndsTheRunWithStatusOne) {
  fs::create_directories(LogPath());  // a directory where the file should be
  auto log = OpenState();
  ASSERT_FALSE(log.ok());
  testing::internal::CaptureStdout();
  EXPECT_EQ(Finish(log.error()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Failed opening logfile at: " + LogPath() + "\n");
}

}  // namespace
}  // namespace vkt::agent
