/*
 * Checks how the home directory is chosen from environment variables, how the state file paths are
 * built on it, how a wait for a file lock ends, and how paths are joined. The home tests set the
 * variables through a HomeEnv, which has to be constructed before UserHomeDir or StateDirPath is
 * called. The lock tests ask for the same lock twice within one process and tell the outcomes
 * apart by whether the returned optional is filled. The join tests have one table per platform,
 * because the separators and the cleaning rules differ.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/paths.h"
#include "home_env.h"
#include "platform/path.h"

namespace vkt::common {
namespace {

using test::HomeEnv;

// An absent value and an empty string are different inputs: the Fallback rows try both and expect
// HOME to be used either way.
struct HomeCase {
  // Drive and path are put together as plain text, so "C:" and "\Users\alice" give
  // "C:\Users\alice".
  std::optional<std::string> drive, path, profile, home;
  std::string expectedHome;
};

class UserHomeDirTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(UserHomeDirTest, FollowsTheVariables) {
  const HomeCase& c = GetParam();
  // Must stay alive while the two functions below run, since they follow the variables set here.
  HomeEnv env(c.drive, c.path, c.profile, c.home);
  EXPECT_EQ(UserHomeDir(), c.expectedHome);
  // The directory is appended with a forward slash and no cleaning, so "C:" gives "C:/.vkt" and
  // "/home/h/" gives "/home/h//.vkt".
  EXPECT_EQ(StateDirPath(), c.expectedHome + "/.vkt");
}

// A drive alone is enough to beat the profile: "C:" without a path gives "C:", not
// "D:\profiles\bob". The profile in turn beats HOME. The last row carries UTF-8 bytes, which must
// come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rules, UserHomeDirTest,
    ::testing::Values(HomeCase{"C:", "\\Users\\alice", "D:\\x", "/home/h", "C:\\Users\\alice"},
                      HomeCase{std::nullopt, std::nullopt, "D:\\profiles\\bob", "/home/h",
                               "D:\\profiles\\bob"},
                      HomeCase{"C:", std::nullopt, "D:\\profiles\\bob", "/home/h", "C:"},
                      HomeCase{"C:", "\\Users\\Zo\xc3\xab", std::nullopt, std::nullopt,
                               "C:\\Users\\Zo\xc3\xab"}));

// On Windows, without the variables, the system's profile folder (windows/platform_test.cpp).
#ifndef _WIN32
// Elsewhere HOME, then the account database, stand in for the Windows variables.
INSTANTIATE_TEST_SUITE_P(Fallback, UserHomeDirTest,
                         ::testing::Values(HomeCase{"", "", "", "/home/h", "/home/h"},
                                           HomeCase{std::nullopt, std::nullopt, std::nullopt,
                                                    "/home/h/", "/home/h/"}));

// The directory depends on the account that runs the test, so the test can ask no more than that
// it is not empty.
TEST(UserHomeDirTest, AccountDatabaseWhenNoVariableIsSet) {
  HomeEnv env(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(UserHomeDir().empty());
}
#endif

TEST(StatePathsTest, FilledFromTheHomeDirectory) {
  HomeEnv env("C:", "\\Users\\alice", std::nullopt, std::nullopt);
  const StatePaths t = StatePaths::In(StateDirPath());
  EXPECT_EQ(t.File("config.json"), "C:\\Users\\alice/.vkt/config.json");
  // The name is appended as it is: ".." stays in the path instead of being resolved.
  EXPECT_EQ(t.File("../key"), "C:\\Users\\alice/.vkt/../key");
  // The separators are mixed on purpose: backslashes come from the variables, forward slashes from
  // the joins.
  const std::string d = "C:\\Users\\alice/.vkt/";
  EXPECT_EQ(t.ConfigFilePath, d + "config.json");
  EXPECT_EQ(t.TLSRootCACertFilePath, d + "tls_root_ca.crt");
  EXPECT_EQ(t.SSHUserCertFilePath, d + "ssh_user-cert.pub");
  EXPECT_EQ(t.SSHUserKeyFilePath, d + "ssh_user");
  EXPECT_EQ(t.SSHHostCACertFilePath, d + "ssh_host_ca-cert.pub");
  EXPECT_EQ(t.TLSClientCertFilePath, d + "tls_client.crt");
  EXPECT_EQ(t.TLSClientKeyFilePath, d + "tls_client.key");
  EXPECT_EQ(t.HostIdFilePath, d + "host_id");
  EXPECT_EQ(t.SSHHostCertFilePath, d + "ssh_host-cert.pub");
  EXPECT_EQ(t.SSHHostKeyFilePath, d + "ssh_host");
  EXPECT_EQ(t.SSHUserCAPubKeyFilePath, d + "ssh_user_ca.pub");
  EXPECT_EQ(t.TLSServerCertFilePath, d + "tls_server.crt");
  EXPECT_EQ(t.TLSServerKeyFilePath, d + "tls_server.key");
  EXPECT_EQ(t.LockFilePath, d + "vkt.lock");
}

// The notices a wait gives, one per line.
struct Notices : Reporter {
  // Gathers the notices in order, so one comparison checks both their wording and their number.
  std::string text;
  void Line(std::string_view) override { ADD_FAILURE() << "a wait only gives notices"; }
  void Prompt(std::string_view) override { ADD_FAILURE() << "a wait only gives notices"; }
  void Notice(std::string_view notice) override { text.append(notice).append("\n"); }
  void Banner(std::string_view) override { ADD_FAILURE() << "a wait only gives notices"; }
};

// Another run holds the lock all along: the waiting run says so once, then gives up with an error
// instead of waiting for ever.
TEST(WaitForLockTest, SaysWhatItWaitsForAndGivesUp) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run side by side from sharing a lock
  // file.
  const fs::path dir =
      fs::temp_directory_path() / ("vkt_lock_" + std::to_string(test::ProcessId()));
  fs::create_directories(dir);
  const std::string path = (dir / "vkt.lock").string();
  {
    // Has to outlive the WaitForLock call below, because it owns the held lock. The outer result
    // says whether the attempt worked, the inner optional whether the lock was obtained.
    auto held = platform::TryLockFile(path);
    ASSERT_TRUE(held.ok() && held->has_value());
    Notices said;
    // The lock is not released during this call, so it can end only by giving up; the short
    // durations keep the test quick.
    auto lock = WaitForLock(
        path, [&] { return platform::TryLockFile(path); }, std::chrono::milliseconds(0),
        std::chrono::milliseconds(400), said);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message,
              "lock " + path + ": still held by another vkt run; gave up waiting");
    // Comparing the whole text also proves that the notice is not repeated on later attempts.
    EXPECT_EQ(said.text, "Waiting for another vkt run to finish (lock file " + path + ")...\n");
  }
  {
    // Let go: taken at once, without a word.
    Notices said;
    // The scope above has ended and freed the lock, so the first attempt succeeds and the minute
    // is not waited out.
    auto lock = WaitForLock(
        path, [&] { return platform::TryLockFile(path); }, std::chrono::milliseconds(0),
        std::chrono::minutes(1), said);
    EXPECT_TRUE(lock.ok());
    EXPECT_EQ(said.text, "");
  }
  fs::remove_all(dir);  // once no handle holds the lock file, which Windows requires
}

struct LockModeCase {
  platform::LockMode held, wanted;
  // Whether the second request gets the lock while the first is still held.
  bool taken;
};

class LockModeTest : public ::testing::TestWithParam<LockModeCase> {};

// Readers share the lock with each other; a writer excludes everyone, and everyone excludes it.
TEST_P(LockModeTest, TakenOnlyWhenTheHolderAllowsIt) {
  namespace fs = std::filesystem;
  const LockModeCase& c = GetParam();
  const fs::path dir =
      fs::temp_directory_path() / ("vkt_lock_mode_" + std::to_string(test::ProcessId()));
  fs::create_directories(dir);
  const std::string path = (dir / "vkt.lock").string();
  {
    auto held = platform::TryLockFile(path, c.held);
    ASSERT_TRUE(held.ok() && held->has_value());
    // The first lock is still alive here, so the two requests really overlap.
    auto second = platform::TryLockFile(path, c.wanted);
    // A lock refused because of its holder is no error: the result is ok and its optional is
    // empty.
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(second->has_value(), c.taken);
  }
  // Comes after the scope that drops both locks, so no handle is open on the file any more.
  fs::remove_all(dir);
}

using platform::LockMode;
// Of the four pairs, only shared with shared can be held together.
INSTANTIATE_TEST_SUITE_P(
    Modes, LockModeTest,
    ::testing::Values(LockModeCase{LockMode::Shared, LockMode::Shared, true},
                      LockModeCase{LockMode::Shared, LockMode::Exclusive, false},
                      LockModeCase{LockMode::Exclusive, LockMode::Shared, false},
                      LockModeCase{LockMode::Exclusive, LockMode::Exclusive, false}));

struct JoinCase {
  std::string a, b, joined;
};

class JoinPathTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTest, CleansLikeThePlatformJoiner) {
  const JoinCase& c = GetParam();
  EXPECT_EQ(platform::JoinPath(c.a, c.b), c.joined);
}

#ifdef _WIN32
// The Windows joiner: "\" between elements, "/" read as a separator too, a drive or share kept
// at the front; the log's directory for an empty home is .vkt in the working directory.
INSTANTIATE_TEST_SUITE_P(
    Windows, JoinPathTest,
    ::testing::Values(JoinCase{"C:\\Users\\alice", ".vkt", "C:\\Users\\alice\\.vkt"},
                      JoinCase{"C:\\Users\\alice\\", ".vkt", "C:\\Users\\alice\\.vkt"},
                      JoinCase{"C:/Users//alice/", ".vkt", "C:\\Users\\alice\\.vkt"},
                      JoinCase{"C:\\Users\\alice\\.vkt", "velkari.log",
                               "C:\\Users\\alice\\.vkt\\velkari.log"},
                      JoinCase{"C:", ".vkt", "C:.vkt"}, JoinCase{"C:\\", ".vkt", "C:\\.vkt"},
                      JoinCase{"", ".vkt", ".vkt"},
                      JoinCase{"\\\\srv\\share", ".vkt", "\\\\srv\\share\\.vkt"},
                      JoinCase{"\\\\srv\\share", "", "\\\\srv\\share"},
                      JoinCase{"C:\\a\\.\\b\\..\\..\\..", "d", "C:\\d"},
                      JoinCase{"a\\..\\..\\x", "", "..\\x"}, JoinCase{"", "", ""}));
#else
// In "a/./b/../c" the "." goes and "b/.." cancels out, so joining "d" gives "a/c/d". A ".." at the
// root is dropped, but one that leads a relative path is kept. An empty element adds no separator,
// and two of them give an empty string, not ".".
INSTANTIATE_TEST_SUITE_P(Posix, JoinPathTest,
                         ::testing::Values(JoinCase{"/home/a", ".vkt", "/home/a/.vkt"},
                                           JoinCase{"/home/a/", ".vkt", "/home/a/.vkt"},
                                           JoinCase{"", ".vkt", ".vkt"},
                                           JoinCase{"/", ".vkt", "/.vkt"},
                                           JoinCase{"a/./b/../c", "d", "a/c/d"},
                                           JoinCase{"/../x", ".vkt", "/x/.vkt"},
                                           JoinCase{"../x", "", "../x"}, JoinCase{"", "", ""}));
#endif

}  // namespace
}  // namespace vkt::common
