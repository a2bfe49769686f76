// The all-or-nothing replacement of state files and the file calls under it.
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "home_env.h"

namespace vkt::common {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // Declared before state_, whose initializer opens this directory; members are built in order of
  // declaration.
  test::TempHome home_{"file"};
  // The files are reached through the directory's handle, as a run's are.
  StatePaths state_ = *StatePaths::Open(home_.dir().string(), false);
  std::string Path(const std::string& name) const { return (home_.dir() / name).string(); }
  static std::string Read(const std::string& path) { return *platform::ReadFile(path); }
  static void Write(const std::string& path, const std::string& text, mode_t mode) {
    // The umask can cut the mode of a file that ofstream creates, so the chmod that follows sets
    // the exact bits.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, so a stray one fails
    // the comparison.
    return st.st_mode & 07777;
  }
  // Names in the directory, so staged leftovers show.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.dir())) names.push_back(e.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

struct BitsCase {
  const char* name;
  bool privateKey;
  std::optional<mode_t> existing;  // bits of a file already there
  mode_t umask;
  mode_t want;
};

class ReplaceBitsTest : public FileTest, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(ReplaceBitsTest, FinalBits) {
  const BitsCase& c = GetParam();
  const std::string path = Path("f");
  if (c.existing) Write(path, "old", *c.existing);
  const mode_t old = ::umask(c.umask);
  Status st = ReplaceFiles(state_, {{path, "new", c.privateKey}});
  ::umask(old);
  // Checked only after the umask is restored: a failed ASSERT returns at once and would leave the
  // changed mask to later tests.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Mode(path), c.want);
}

// A new file ends at 0644 and a new key at 0600 whatever the umask; 0277 alone would cut 0600 down
// to 0400. A rewritten file keeps its bits except write for group and others, so 0666 becomes 0644
// while 0640 stays. A key ends at 0600 even where the old file had 0644. The 0400 row shows that a
// read-only target can still be replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceBitsTest,
    ::testing::Values(BitsCase{"NewUnderUmask0", false, std::nullopt, 0, 0644},
                      BitsCase{"NewUnderUmask022", false, std::nullopt, 022, 0644},
                      BitsCase{"RewrittenKeepsBits", false, 0640, 0, 0640},
                      BitsCase{"RewrittenLosesWriteForOthers", false, 0666, 0, 0644},
                      BitsCase{"RewrittenReadOnlyKeepsBits", false, 0400, 022, 0400},
                      BitsCase{"NewKeyUnderUmask0", true, std::nullopt, 0, 0600},
                      BitsCase{"NewKeyUnderUmask277", true, std::nullopt, 0277, 0600},
                      BitsCase{"SharedKeyEndsOwnerOnly", true, 0644, 022, 0600}),
    [](const auto& info) { return std::string(info.param.name); });

// Writing through the link would put the secret into a file with mode 0644 that others can read.
// The link itself has to give way, with the text and bits of its target untouched.
TEST_F(FileTest, ALinkIsReplacedNotWrittenThrough) {
  const std::string target = Path("elsewhere");
  Write(target, "theirs", 0644);
  fs::create_symlink(target, Path("key"));
  ASSERT_TRUE(ReplaceFiles(state_, {{Path("key"), "secret", true}}));
  EXPECT_FALSE(fs::is_symlink(Path("key")));
  EXPECT_EQ(Read(Path("key")), "secret");
  EXPECT_EQ(Read(target), "theirs");
  EXPECT_EQ(Mode(target), 0644u);
}

// The failing entry stands in the middle: "a" shows that a file already staged is cleaned up, and
// "c" that an entry after the failure is left alone.
TEST_F(FileTest, AFailureWhileStagingLeavesEveryTargetAndNoStagedFile) {
  Write(Path("a"), "old a", 0644);
  Write(Path("c"), "old c", 0600);
  // The second file cannot be staged: its directory does not exist.
  Status st = ReplaceFiles(
      state_, {{Path("a"), "new a"}, {Path("missing/b"), "new b"}, {Path("c"), "new c", true}});
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // system's reason open. It also fixes the staging name as the target's name plus ".tmp".
  EXPECT_EQ(st.error().message.rfind("open " + Path("missing/b.tmp") + ":", 0), 0u)
      << st.error().message;
  EXPECT_EQ(Read(Path("a")), "old a");
  EXPECT_EQ(Read(Path("c")), "old c");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "c"}));
}

// A file cannot be renamed onto a directory. If that came to light only at the rename of "b", "a"
// would already hold its new text and the set would be half replaced.
TEST_F(FileTest, ADirectoryAtALaterTargetFailsBeforeAnythingIsRenamed) {
  Write(Path("a"), "old a", 0644);
  fs::create_directory(Path("b"));
  Status st = ReplaceFiles(state_, {{Path("a"), "new a"}, {Path("b"), "new b"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + Path("b") + ": is a directory");
  EXPECT_EQ(Read(Path("a")), "old a");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
}

// The staging name is fixed, so something may already stand there. Opening it through the link
// would overwrite "elsewhere"; the final listing also shows that no key.tmp remains.
TEST_F(FileTest, AStagingNameLeftByADeadRunIsTakenOverWithoutFollowingIt) {
  const std::string target = Path("elsewhere");
  Write(target, "theirs", 0644);
  fs::create_symlink(target, Path("key.tmp"));
  ASSERT_TRUE(ReplaceFiles(state_, {{Path("key"), "secret", true}}));
  EXPECT_EQ(Read(Path("key")), "secret");
  EXPECT_EQ(Read(target), "theirs");
  EXPECT_EQ(Names(), (std::vector<std::string>{"elsewhere", "key"}));
}

// With umask 0 the bits show what was asked for: only the last directory is made 0700, while the
// missing parent gets 0777. A directory already there is accepted and keeps its 0755, but a plain
// file at the path is an error.
TEST_F(FileTest, StateDirectoryIsOwnerOnlyWhenNewAndKeptWhenThere) {
  const mode_t old = ::umask(0);
  const std::string fresh = Path("parent/fresh");
  ASSERT_TRUE(platform::MakeDirAll(fresh, platform::kOwnerOnlyDirMode));
  EXPECT_EQ(Mode(fresh), 0700u);
  EXPECT_EQ(Mode(Path("parent")), 0777u);
  ::chmod(fresh.c_str(), 0755);
  ASSERT_TRUE(platform::MakeDirAll(fresh, platform::kOwnerOnlyDirMode));
  EXPECT_EQ(Mode(fresh), 0755u);
  ::umask(old);
  Write(Path("file"), "", 0644);
  EXPECT_FALSE(platform::MakeDirAll(Path("file"), platform::kOwnerOnlyDirMode));
}

// Opening a FIFO for writing normally blocks until a reader arrives. A non-blocking open fails at
// once with ENXIO, whose text is the message expected here; a blocking one would show up as a
// hang, not as a failed check.
TEST_F(FileTest, LogOpeningDoesNotWaitForAFifoReader) {
  const std::string fifo = Path("velkari.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto fd = platform::OpenLogFile(fifo);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, "open " + fifo + ": no such device or address");

  // A regular file must still open and take writes; the caller owns the descriptor and closes it.
  auto file = platform::OpenLogFile(Path("regular.log"));
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_EQ(::write(*file, "x\n", 2), 2);
  ::close(*file);
  EXPECT_EQ(Read(Path("regular.log")), "x\n");
}

}  // namespace
}  // namespace vkt::common
