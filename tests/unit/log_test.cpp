#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/log.h"
#include "common/quote.h"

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
        LineCase{Level::Debug, std::string("x\x01y\x7f", 4), kPrefix + "debug msg=\"x\\x01y\\x7f\"\n"},
        LineCase{Level::Debug, std::string("\0", 1), kPrefix + "debug msg=\"\\x00\"\n"},
        LineCase{Level::Debug, "bad\xff\xc3", kPrefix + "debug msg=\"bad\\xff\\xc3\"\n"},
        LineCase{Level::Debug, "\xed\xa0\x80", kPrefix + "debug msg=\"\\xed\\xa0\\x80\"\n"},
        LineCase{Level::Debug, "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
                 kPrefix + "debug msg=\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"\n"},
        LineCase{Level::Debug, "nb\xc2\xa0sp\xe2\x80\xa8", kPrefix + "debug msg=\"nb\\u00a0sp\\u2028\"\n"},
        LineCase{Level::Debug, "\xc2\x85\xef\xbb\xbf", kPrefix + "debug msg=\"\\u0085\\ufeff\"\n"},
        LineCase{Level::Debug, "\xf3\xa0\x80\x81", kPrefix + "debug msg=\"\\U000e0001\"\n"},
        LineCase{Level::Debug, "a=b", kPrefix + "debug msg=\"a=b\"\n"},
        LineCase{Level::Warning, "w", kPrefix + "warning msg=w\n"},
        LineCase{Level::Fatal, "f", kPrefix + "fatal msg=f\n"},
        LineCase{Level::Panic, "p", kPrefix + "panic msg=p\n"}));

TEST(QuoteTest, SingleCharacter) {
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
  EXPECT_EQ(Quote("'"), "\"'\"");
}

struct TerminalCase {
  const char* name;
  std::string text;
  bool keepLines;
  std::string shown;
};

class TerminalSafeTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalSafeTest, EscapesWhatATerminalWouldActOn) {
  EXPECT_EQ(TerminalSafe(GetParam().text, GetParam().keepLines), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    ServerText, TerminalSafeTest,
    ::testing::Values(
        TerminalCase{"Plain", "Your roles are: [admin dev]", false, "Your roles are: [admin dev]"},
        TerminalCase{"PrintableUtf8", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
                     false, "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
        TerminalCase{"BackslashAndQuotesStay", "{\"ErrorMsg\":\"a\\\\b\"}", false,
                     "{\"ErrorMsg\":\"a\\\\b\"}"},
        TerminalCase{"Escape", "\x1b]52;c;aGk=\x07\x1b[2K", false, "\\033]52;c;aGk=\\007\\033[2K"},
        TerminalCase{"OtherC0", std::string("\0\x01\b\r\x1f", 5), false,
                     "\\000\\001\\010\\015\\037"},
        TerminalCase{"Del", "a\x7f" "b", false, "a\\177b"},
        TerminalCase{"C1AsUtf8", "\xc2\x9b" "31m\xc2\x80\xc2\x9f", false,
                     "\\302\\23331m\\302\\200\\302\\237"},
        TerminalCase{"C1AsRawByte", "\x9b" "2J", false, "\\2332J"},
        TerminalCase{"InvalidUtf8", "\xff\xc3 \xed\xa0\x80 \xc0\xaf", false,
                     "\\377\\303 \\355\\240\\200 \\300\\257"},
        TerminalCase{"TruncatedAtEnd", "ok\xe4\xb8", false, "ok\\344\\270"},
        TerminalCase{"LinesEscapedInALine", "a\nb\tc\r\n", false, "a\\012b\\011c\\015\\012"},
        TerminalCase{"LinesKeptInABody", "a\nb\tc\r\nd", true, "a\nb\tc\r\nd"},
        TerminalCase{"LoneCarriageReturnInABody", "fake\rreal\r", true, "fake\\015real\\015"},
        TerminalCase{"ControlsInABody", "x\x1b[1Ay\x0b\x0c", true, "x\\033[1Ay\\013\\014"},
        TerminalCase{"Empty", "", true, ""}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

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
    dir_ = std::filesystem::temp_directory_path() /
           ("vkt_log_test_" + std::to_string(::getpid()));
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
