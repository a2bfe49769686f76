/*
 * Checks the text helpers in four groups: decoding and encoding UTF-8, quoting for messages,
 * escaping for a terminal, and splitting host from port. The cases are tables of input and
 * expected output, run by a loop or as a parameterised suite. Decoding sets the pattern for the
 * rest: a malformed sequence is taken one byte at a time, and the quoting and terminal cases
 * expect each such byte escaped on its own. Quoting writes hexadecimal escapes with code points,
 * while terminal escaping writes each byte in octal.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/host_port.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace vkt::base {
namespace {

// Invalid input reports its first byte as the code and a width of 1, so a caller can step over
// that byte and try again at the next. Empty input also reports width 1, so callers must test for
// the end themselves.
TEST(Utf8Test, DecodesOneCharacterOrOneInvalidByte) {
  struct Case {
    std::string in;
    char32_t code;
    size_t width;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe4\xb8\xad", 0x4E2D, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"", 0, 1, false},
      {"\x80", 0x80, 1, false},              // a continuation byte alone
      {"\xc0\xaf", 0xC0, 1, false},          // overlong
      {"\xe0\x80\xaf", 0xE0, 1, false},      // overlong
      {"\xed\xa0\x80", 0xED, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xF4, 1, false},  // beyond U+10FFFF
      {"\xe4\xb8", 0xE4, 1, false},          // cut off
      {"\xc3(", 0xC3, 1, false},             // not followed by a continuation
  };
  // Failures print the input through Quote, because the raw bytes may not be printable.
  for (const Case& c : cases) {
    const Utf8Char ch = DecodeUtf8(c.in);
    EXPECT_EQ(ch.code, c.code) << Quote(c.in);
    EXPECT_EQ(ch.width, c.width) << Quote(c.in);
    EXPECT_EQ(ch.valid, c.valid) << Quote(c.in);
  }
}

TEST(Utf8Test, EncodesWhatItDecodes) {
  // The values sit on both sides of each change in length: 0x7f and 0x80 take one and two bytes,
  // 0x7ff and 0x800 two and three, 0xffff and 0x10000 three and four.
  for (char32_t c :
       {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
    // AppendUtf8 adds to the string, so a fresh one is needed each time for its size to equal the
    // width of one character.
    std::string text;
    AppendUtf8(c, text);
    const Utf8Char ch = DecodeUtf8(text);
    EXPECT_TRUE(ch.valid) << static_cast<uint32_t>(c);
    EXPECT_EQ(ch.code, c);
    EXPECT_EQ(ch.width, text.size());
  }
}

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  // The length is given because a plain literal would end at the null byte.
  EXPECT_EQ(Quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(Quote("\a\b\f\n\r\t\v\x7f"), "\"\\a\\b\\f\\n\\r\\t\\v\\x7f\"");
  EXPECT_EQ(Quote("back\\slash"), "\"back\\\\slash\"");
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");              // C1 control
  EXPECT_EQ(Quote("\xe2\x80\x8b"), "\"\\u200b\"");          // zero-width space
  EXPECT_EQ(Quote("\xf3\xb0\x80\x80"), "\"\\U000f0000\"");  // private use plane
  EXPECT_EQ(Quote("\xe6\x97\xa5"), "\"\xe6\x97\xa5\"");     // printable stays
  EXPECT_EQ(Quote("\xc0\xaf"), "\"\\xc0\\xaf\"");           // overlong form
  EXPECT_EQ(Quote("nb\xc2\xa0sp"), "\"nb\\u00a0sp\"");      // a blank that is not one
}

// Only the quote that encloses the text is escaped: a single quote inside '...' and a double quote
// inside "...".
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
  // True for text of several lines, where newline, tab and a carriage return before a newline stay
  // as they are; false for text that must stay on one line.
  bool keepLines;
  std::string shown;
  // Has a default so that only the cases about another character set need to name one.
  Charset charset = Charset::Utf8;
};

class TerminalSafeTest : public ::testing::TestWithParam<TerminalCase> {};

// Escaping works on bytes, not characters: the two bytes c2 9b of one control character become
// \302\233.
TEST_P(TerminalSafeTest, EscapesWhatATerminalWouldActOn) {
  const TerminalCase& c = GetParam();
  EXPECT_EQ(TerminalSafe(c.text, c.keepLines, c.charset), c.shown);
}

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// "\x7f" and "b" written together would be read as one escape. The cases also pin the edges of the
// hidden ranges: U+200B and U+202E are escaped, while their neighbours U+200A and U+202F stay. The
// lambda turns each case's name into the test's name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ServerText, TerminalSafeTest,
    ::testing::Values(
        TerminalCase{"Plain", "Your roles are: [admin dev]", false, "Your roles are: [admin dev]"},
        TerminalCase{"PrintableUtf8", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0", false,
                     "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
        TerminalCase{"BackslashAndQuotesStay", "{\"ErrorMsg\":\"a\\\\b\"}", false,
                     "{\"ErrorMsg\":\"a\\\\b\"}"},
        TerminalCase{"Escape", "\x1b]52;c;aGk=\x07\x1b[2K", false, "\\033]52;c;aGk=\\007\\033[2K"},
        TerminalCase{"OtherC0", std::string("\0\x01\b\r\x1f", 5), false,
                     "\\000\\001\\010\\015\\037"},
        TerminalCase{"Del",
                     "a\x7f"
                     "b",
                     false, "a\\177b"},
        TerminalCase{"C1AsUtf8",
                     "\xc2\x9b"
                     "31m\xc2\x80\xc2\x9f",
                     false, "\\302\\23331m\\302\\200\\302\\237"},
        TerminalCase{"C1AsRawByte",
                     "\x9b"
                     "2J",
                     false, "\\2332J"},
        TerminalCase{"InvalidUtf8", "\xff\xc3 \xed\xa0\x80 \xc0\xaf", false,
                     "\\377\\303 \\355\\240\\200 \\300\\257"},
        TerminalCase{"TruncatedAtEnd", "ok\xe4\xb8", false, "ok\\344\\270"},
        TerminalCase{"LinesEscapedInALine", "a\nb\tc\r\n", false, "a\\012b\\011c\\015\\012"},
        TerminalCase{"LinesKeptInABody", "a\nb\tc\r\nd", true, "a\nb\tc\r\nd"},
        TerminalCase{"LoneCarriageReturnInABody", "fake\rreal\r", true, "fake\\015real\\015"},
        TerminalCase{"ControlsInABody", "x\x1b[1Ay\x0b\x0c", true, "x\\033[1Ay\\013\\014"},
        TerminalCase{"Empty", "", true, ""},
        // What reorders or hides the text around it: RLO, LRI..PDI, ALM, ZWSP..RLM, word joiner,
        // BOM, line and paragraph separators.
        TerminalCase{"BidiOverride",
                     "ok \xe2\x80\xae"
                     "gpj.exe",
                     false, "ok \\342\\200\\256gpj.exe"},
        TerminalCase{"IsolatesAndMarks",
                     "\xe2\x81\xa6"
                     "a\xe2\x81\xa9\xd8\x9c\xe2\x80\x8f",
                     false, "\\342\\201\\246a\\342\\201\\251\\330\\234\\342\\200\\217"},
        TerminalCase{"ZeroWidth",
                     "a\xe2\x80\x8b"
                     "b\xe2\x81\xa0"
                     "c\xef\xbb\xbf",
                     false, "a\\342\\200\\213b\\342\\201\\240c\\357\\273\\277"},
        TerminalCase{"SeparatorsEvenInABody",
                     "a\xe2\x80\xa8"
                     "b\xe2\x80\xa9",
                     true, "a\\342\\200\\250b\\342\\200\\251"},
        TerminalCase{"NeighboursOfTheRangesStay", "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5", false,
                     "\xe2\x80\x8a\xe2\x80\xaf\xe2\x81\xa5"},
        // A terminal in another character set: every byte beyond ASCII, valid UTF-8 or not.
        TerminalCase{"OtherCharsetEscapesAllNonAscii", "caf\xc3\xa9 \xe4\xb8\xad\xff ok\n", true,
                     "caf\\303\\251 \\344\\270\\255\\377 ok\n", Charset::Other},
        TerminalCase{"OtherCharsetKeepsControlsEscaped", "\x1b[2J\t", false, "\\033[2J\\011",
                     Charset::Other}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

// The cut falls between whole characters and whole escapes, never inside one.
TEST(TerminalSafeHeadTest, CutsBeforeWhatWouldPassTheLimit) {
  struct Case {
    std::string text;
    // Counts bytes of the escaped output, not of the input.
    size_t limit;
    std::string shown;
    // Input bytes that were not shown, counted before escaping.
    size_t leftOut;
  } cases[] = {
      {"abcdef", 6, "abcdef", 0},
      {"abcdef", 4, "abcd", 2},
      {"ab\x1b"
       "cd",
       4, "ab", 3},  // \033 does not fit
      {"ab\x1b"
       "cd",
       7, "ab\\033c", 1},
      {"a\xe4\xb8\xad"
       "b",
       3, "a", 4},  // nor the three bytes of one character
      {"", 0, "", 0},
  };
  // With limit 7, "ab" takes 2 bytes and \033 four more, so "c" still fits and 1 byte is left out.
  // With limit 4 the escape would reach 6, so the cut comes before it and 3 bytes are left; the
  // shorter "c" behind it is not pulled forward.
  for (const Case& c : cases) {
    const TerminalHead head = TerminalSafeHead(c.text, false, Charset::Utf8, c.limit);
    EXPECT_EQ(head.shown, c.shown) << c.text;
    EXPECT_EQ(head.leftOut, c.leftOut) << c.text;
  }
}

// Follows the rules and messages of Go's net.SplitHostPort: the last colon separates the port, a
// host that contains colons needs brackets, and the brackets are taken off, so [::1]:22 gives ::1.
TEST(SplitHostPort, GoRules) {
  struct Case {
    const char* in;
    // Null rather than empty marks an error, since ":22" is accepted and has an empty host.
    const char* host;  // null: error
    const char* error;
  } cases[] = {
      {"h:22", "h", ""},
      {"[::1]:22", "::1", ""},
      {":22", "", ""},
      {"h", nullptr, "address h: missing port in address"},
      {"a:b:c", nullptr, "address a:b:c: too many colons in address"},
      {"[::1", nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]x:2", nullptr, "address [::1]x:2: missing port in address"},
      {"[a]:b:2", nullptr, "address [a]:b:2: too many colons in address"},
      {"a[:2", nullptr, "address a[:2: unexpected '[' in address"},
      {"a]:2", nullptr, "address a]:2: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPort(c.in);
    // The assertions stop the test before the value or the error of the wrong kind of result is
    // read.
    if (c.host) {
      ASSERT_TRUE(split.ok()) << c.in;
      EXPECT_EQ(split->first, c.host);
    } else {
      ASSERT_FALSE(split.ok()) << c.in;
      EXPECT_EQ(split.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace vkt::base
