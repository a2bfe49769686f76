#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"

namespace vkt::common {
namespace {

std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  t.tm_mon = 9;
  t.tm_mday = 7;
  t.tm_hour = 5;
  t.tm_min = 2;
  t.tm_sec = 9;
  return t;
}

struct LineCase {
  Level level;
  std::string message;
  std::string expected;
};

class LogLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTest, FormatsTheLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(FormatLogLine(FixedTime(), c.level, c.message), c.expected);
}

const std::string kPrefix = "time=\"2023-10-07 05:02:09\" level=";

INSTANTIATE_TEST_SUITE_P(
    Quoting, LogLineTest,
    ::testing::Values(
        LineCase{Level::Debug, "abc-1.2", kPrefix + "debug msg=abc-1.2\n"},
        LineCase{Level::Debug, "a/b@c^d_e+f", kPrefix + "debug msg=a/b@c^d_e+f\n"},
        LineCase{Level::Info, "", kPrefix + "info\n"},
        LineCase{Level::Debug, "Reading config file:  /h/.vkt/config.json",
                 kPrefix + "debug msg=\"Reading config file:  /h/.vkt/config.json\"\n"},
        LineCase{Level::Debug, "C:\\Users\\a", kPrefix + "debug msg=\"C:\\\\Users\\\\a\"\n"},
        LineCase{Level::Error, "say \"hi\"", kPrefix + "error msg=\"say \\\"hi\\\"\"\n"},
        LineCase{Level::Debug, "a\nb\rc\td", kPrefix + "debug msg=\"a\\nb\\rc\\td\"\n"},
        LineCase{Level::Debug, "\a\b\f\v", kPrefix + "debug msg=\"\\a\\b\\f\\v\"\n"},
        LineCase{Level::Debug, std::string("x\x01y\x7f", 4),
                 kPrefix + "debug msg=\"x\\x01y\\x7f\"\n"},
        LineCase{Level::Debug, std::string("\0", 1), kPrefix + "debug msg=\"\\x00\"\n"},
        LineCase{Level::Debug, "bad\xff\xc3", kPrefix + "debug msg=\"bad\\xff\\xc3\"\n"},
        LineCase{Level::Debug, "\xed\xa0\x80", kPrefix + "debug msg=\"\\xed\\xa0\\x80\"\n"},
        LineCase{Level::Debug, "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                 kPrefix + "debug msg=\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"\n"},
        LineCase{Level::Debug, "nb\xc2\xa0sp\xe2\x80\xa8",
                 kPrefix + "debug msg=\"nb\\u00a0sp\\u2028\"\n"},
        LineCase{Level::Debug, "\xc2\x85\xef\xbb\xbf", kPrefix + "debug msg=\"\\u0085\\ufeff\"\n"},
        LineCase{Level::Debug, "\xf3\xa0\x80\x81", kPrefix + "debug msg=\"\\U000e0001\"\n"},
        LineCase{Level::Debug, "a=b", kPrefix + "debug msg=\"a=b\"\n"},
        LineCase{Level::Warning, "w", kPrefix + "warning msg=w\n"},
        LineCase{Level::Fatal, "f", kPrefix + "fatal msg=f\n"},
        LineCase{Level::Panic, "p", kPrefix + "panic msg=p\n"}));

struct Rec {
  std::string a;
  std::vector<uint8_t> bytes;
  bool b = false;
  std::string PlainForm() const { return PlainFields(a, bytes, b); }
};

TEST(PlainFormTest, Values) {
  EXPECT_EQ(detail::JoinLine("Reading config file: ", "/p"), "Reading config file:  /p");
  EXPECT_EQ(detail::JoinLine("n", 42, true, MakeError("boom")), "n 42 true boom");
  EXPECT_EQ(detail::JoinLine(std::vector<std::string>{"a", "b"}), "[a b]");
  Rec r{"", {1, 200}, true};
  EXPECT_EQ(detail::JoinLine(r), "{ [1 200] true}");
  EXPECT_EQ(detail::JoinLine(&r), "&{ [1 200] true}");
  std::optional<std::vector<uint8_t>> never;
  EXPECT_EQ(detail::JoinLine(never), "[]");
}

TEST(PlainFormTest, PlainEntryPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(detail::JoinPlain("a", "b"), "ab");
  EXPECT_EQ(detail::JoinPlain("n=", 1, 2, "x", true), "n=1 2xtrue");
  EXPECT_EQ(detail::JoinPlain(MakeError("e"), 3), "e 3");
}

TEST(FormatTest, PrintfStyleWithStrings) {
  EXPECT_EQ(detail::Format("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(detail::Format("%s", detail::FormatArg(std::string("str"))), "str");
}

// The logger's output is process-wide; these tests point it at a file of their own and detach it
// afterwards.
class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vkt_log_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    SetLogOutput(-1, "");
    std::filesystem::remove_all(dir_);
  }
  static std::string Slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(LogOutputTest, WritesEntriesAtDebugAndAboveOnly) {
  const auto path = dir_ / "velkari.log";
  SetLogOutput(::open(path.string().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666), path.string());
  LogLine(Level::Debug, "Reading config file: ", "/x");
  LogFormatted(Level::Info, "%s has %d", std::string("alice"), 3);
  LogPlain(Level::Error, "code ", 7);
  LogLine(Level::Trace, "hidden");
  const std::string text = Slurp(path);
  EXPECT_NE(text.find(" level=debug msg=\"Reading config file:  /x\"\n"), std::string::npos);
  EXPECT_NE(text.find(" level=info msg=\"alice has 3\"\n"), std::string::npos);
  EXPECT_NE(text.find(" level=error msg=\"code 7\"\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// The fatal entry is written at once and nothing reaches the console; its text is what the caller
// returns to end the run.
TEST_F(LogOutputTest, FatalEntryIsWrittenAndItsTextReturned) {
  const auto path = dir_ / "velkari.log";
  SetLogOutput(::open(path.string().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666), path.string());
  EXPECT_EQ(LogFilePath(), path.string());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(LogFatal("Failed to load key: ", MakeError("bad")), "Failed to load key: bad");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(Slurp(path).find(" level=fatal msg=\"Failed to load key: bad\"\n"), std::string::npos);
}

#ifndef _WIN32  // a device that is always full
TEST_F(LogOutputTest, FailedWriteIsReportedAndTheProgramCarriesOn) {
  SetLogOutput(::open("/dev/full", O_WRONLY), "/dev/full");
  testing::internal::CaptureStderr();
  LogLine(Level::Info, "lost");
  LogLine(Level::Info, "lost too");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to write to log, write /dev/full: no space left on device\n"
            "Failed to write to log, write /dev/full: no space left on device\n");
}
#endif

TEST_F(LogOutputTest, NothingIsWrittenBeforeTheOutputIsSet) {
  SetLogOutput(-1, "");
  testing::internal::CaptureStderr();
  LogLine(Level::Error, "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vkt::common
