/*
 * Checks the translation of Windows console key events into the bytes an xterm sends, and the
 * tracking of the cursor key mode from remote output. Each table row is fed piece by piece to one
 * fresh object, so state carried between calls, such as half a surrogate pair or an escape
 * sequence cut in two, is tested too. The halves are tested apart: the translator gets the mode
 * from its row, not from a watcher.
 */
#include "platform/console_keys.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vkt::platform {
namespace {

using namespace console;

// Windows reports AltGr as right Alt with left Ctrl held. The pair must not count as Ctrl+Alt:
// AltGr+Q carrying '@' has to send "@" alone, with no ESC in front.
constexpr uint32_t kAltGr = kRightAlt | kLeftCtrl;

// Keys without a character, such as arrows, leave ch at 0; a repeat above 1 stands for a key held
// down.
ConsoleKeyEvent Down(uint16_t vk, char16_t ch = 0, uint32_t state = 0, uint16_t repeat = 1) {
  return ConsoleKeyEvent{true, repeat, vk, ch, state};
}
// A release can carry a character too: after Alt+numpad entry the composed character arrives with
// the release of Alt.
ConsoleKeyEvent Up(uint16_t vk, char16_t ch = 0, uint32_t state = 0) {
  return ConsoleKeyEvent{false, 1, vk, ch, state};
}

// The same hex-escaped form for expected and actual bytes keeps failures readable.
std::string Visible(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // Where char is signed, bytes from 0x80 up would be negative and so would the index c >> 4;
  // unsigned char prevents that.
  for (unsigned char c : bytes) {
    // The range starts above the space, so blanks are escaped as well and cannot hide in a failure
    // message. ESC, 0x1b, becomes \x1b: 0x1b >> 4 is 1 and 0x1b & 15 is 11, the digit b.
    if (c >= 0x21 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct KeyCase {
  const char* name;
  std::vector<ConsoleKeyEvent> events;
  // A std::string because Ctrl+Space and Ctrl+2 send a NUL byte; their rows need the s suffix, or
  // the literal would end at that byte and compare as empty.
  std::string bytes;
  bool applicationCursorKeys = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ConsoleKeyTranslation : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeyTranslation, SendsWhatAnXtermSends) {
  // One translator serves the whole row, because a character outside the basic plane arrives as
  // two events: 0xD83D followed by 0xDE00 gives U+1F600, f0 9f 98 80 in UTF-8. A half without its
  // partner becomes U+FFFD, ef bf bd, and the letter after it is still sent.
  ConsoleKeyTranslator translator;
  std::string out;
  for (const auto& event : GetParam().events) {
    // Translate appends to out, so the bytes of all events in a row add up; a release that sends
    // nothing leaves the earlier bytes in place.
    translator.Translate(event, GetParam().applicationCursorKeys, out);
  }
  EXPECT_EQ(Visible(out), Visible(GetParam().bytes));
}

using namespace std::string_literals;

// The modifier number in a sequence is 1 plus 1 for Shift, 2 for Alt and 4 for Ctrl: Shift+Up has
// 2, Alt+Left 3, Ctrl+Shift+End 6, Ctrl+Alt+F12 7. Application mode turns ESC [ A into ESC O A,
// but a modified cursor key keeps the [ form even then. Literals such as "\x1b" "b" are split
// because a hex escape takes in every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConsoleKeyTranslation,
    ::testing::Values(
        // Text
        KeyCase{"ascii_letter", {Down('A', u'a'), Up('A', u'a')}, "a"},
        KeyCase{"shifted_letter", {Down(0x10, 0, kShift), Down('A', u'A', kShift)}, "A"},
        KeyCase{"two_byte_utf8", {Down(0xDE, u'\u00e4')}, "\xc3\xa4"},
        KeyCase{"three_byte_utf8", {Down(0, u'\u20ac')}, "\xe2\x82\xac"},
        KeyCase{"surrogate_pair", {Down(0, 0xD83D), Down(0, 0xDE00)}, "\xf0\x9f\x98\x80"},
        KeyCase{"lone_low_surrogate",
                {Down(0, 0xDE00), Down('A', u'a')},
                "\xef\xbf\xbd"
                "a"},
        KeyCase{"high_surrogate_then_letter",
                {Down(0, 0xD83D), Down('A', u'a')},
                "\xef\xbf\xbd"
                "a"},
        KeyCase{"repeat_count", {Down('X', u'x', 0, 3)}, "xxx"},
        KeyCase{"alt_numpad_character_on_alt_release",
                {Down(kVkMenu, 0, kLeftAlt), Up(kVkMenu, u'\u00e9')},
                "\xc3\xa9"},
        KeyCase{"altgr_character_is_plain_text", {Down('Q', u'@', kAltGr)}, "@"},
        KeyCase{
            "modifier_alone_sends_nothing", {Down(0x11, 0, kLeftCtrl), Down(0x10, 0, kShift)}, ""},
        // Control characters
        KeyCase{"enter", {Down(kVkReturn, u'\r')}, "\r"},
        KeyCase{"ctrl_c", {Down('C', 0x03, kLeftCtrl)}, "\x03"},
        KeyCase{"ctrl_d", {Down('D', 0x04, kRightCtrl)}, "\x04"},
        KeyCase{"ctrl_z", {Down('Z', 0x1A, kLeftCtrl)}, "\x1a"},
        KeyCase{"ctrl_space", {Down(kVkSpace, 0, kLeftCtrl)}, "\0"s},
        KeyCase{"ctrl_2", {Down('2', 0, kLeftCtrl)}, "\0"s},
        KeyCase{"ctrl_6", {Down('6', 0, kLeftCtrl)}, "\x1e"},
        KeyCase{"ctrl_slash", {Down(kVkOem2, 0, kLeftCtrl)}, "\x1f"},
        KeyCase{"escape", {Down(kVkEscape, 0x1B)}, "\x1b"},
        KeyCase{"backspace_is_del", {Down(kVkBack, 0x08)}, "\x7f"},
        KeyCase{"ctrl_backspace_is_bs", {Down(kVkBack, 0x7F, kLeftCtrl)}, "\x08"},
        KeyCase{"tab", {Down(kVkTab, u'\t')}, "\t"},
        KeyCase{"shift_tab", {Down(kVkTab, u'\t', kShift)}, "\x1b[Z"},
        // Alt as meta
        KeyCase{"alt_letter",
                {Down('B', u'b', kLeftAlt)},
                "\x1b"
                "b"},
        KeyCase{"alt_ctrl_letter", {Down('A', 0x01, kLeftAlt | kLeftCtrl)}, "\x1b\x01"},
        KeyCase{"alt_backspace", {Down(kVkBack, 0x08, kLeftAlt)}, "\x1b\x7f"},
        // Cursor keys
        KeyCase{"up", {Down(kVkUp)}, "\x1b[A"}, KeyCase{"down", {Down(kVkDown)}, "\x1b[B"},
        KeyCase{"right", {Down(kVkRight)}, "\x1b[C"}, KeyCase{"left", {Down(kVkLeft)}, "\x1b[D"},
        KeyCase{"home", {Down(kVkHome)}, "\x1b[H"}, KeyCase{"end", {Down(kVkEnd)}, "\x1b[F"},
        KeyCase{"up_application_mode", {Down(kVkUp)}, "\x1bOA", true},
        KeyCase{"home_application_mode", {Down(kVkHome)}, "\x1bOH", true},
        KeyCase{"shift_up", {Down(kVkUp, 0, kShift)}, "\x1b[1;2A"},
        KeyCase{"alt_left", {Down(kVkLeft, 0, kLeftAlt)}, "\x1b[1;3D"},
        KeyCase{"ctrl_right_application_mode", {Down(kVkRight, 0, kRightCtrl)}, "\x1b[1;5C", true},
        KeyCase{"ctrl_shift_end", {Down(kVkEnd, 0, kLeftCtrl | kShift)}, "\x1b[1;6F"},
        KeyCase{"held_down_arrow", {Down(kVkDown, 0, 0, 2)}, "\x1b[B\x1b[B"},
        // Editing keys
        KeyCase{"insert", {Down(kVkInsert)}, "\x1b[2~"},
        KeyCase{"delete", {Down(kVkDelete, 0)}, "\x1b[3~"},
        KeyCase{"page_up", {Down(kVkPrior)}, "\x1b[5~"},
        KeyCase{"page_down", {Down(kVkNext)}, "\x1b[6~"},
        KeyCase{"ctrl_delete", {Down(kVkDelete, 0, kLeftCtrl)}, "\x1b[3;5~"},
        // Function keys
        KeyCase{"f1", {Down(kVkF1)}, "\x1bOP"},
        KeyCase{"f4_application_mode", {Down(kVkF1 + 3)}, "\x1bOS", true},
        KeyCase{"shift_f2", {Down(kVkF1 + 1, 0, kShift)}, "\x1b[1;2Q"},
        KeyCase{"f5", {Down(kVkF1 + 4)}, "\x1b[15~"}, KeyCase{"f6", {Down(kVkF1 + 5)}, "\x1b[17~"},
        KeyCase{"f10", {Down(kVkF1 + 9)}, "\x1b[21~"},
        KeyCase{"f11", {Down(kVkF1 + 10)}, "\x1b[23~"}, KeyCase{"f12", {Down(kVkF12)}, "\x1b[24~"},
        KeyCase{"ctrl_alt_f12", {Down(kVkF12, 0, kLeftCtrl | kLeftAlt)}, "\x1b[24;7~"},
        // Releases
        KeyCase{"release_of_arrow_sends_nothing", {Up(kVkUp)}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModeCase {
  const char* name;
  std::vector<std::string> writes;  // fed one after another
  bool application;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class CursorKeyMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CursorKeyMode, FollowsTheRemoteSide) {
  // The watcher lives across the writes, so a sequence begun in one Feed can be completed by a
  // later one.
  CursorKeyModeWatcher watcher;
  for (const auto& w : GetParam().writes) watcher.Feed(w);
  EXPECT_EQ(watcher.Application(), GetParam().application);
}

// Only private mode 1 counts. ESC [ ? 1049;1 h sets it through the second number, while 1049, 12
// and 10 alone do not, nor does ESC [ 1 h, which lacks the question mark. The byte 0x18 cancels a
// sequence, so the h after it is plain text; an ESC inside a sequence starts a new one, and ESC c
// resets the mode.
INSTANTIATE_TEST_SUITE_P(
    Output, CursorKeyMode,
    ::testing::Values(ModeCase{"plain_text", {"hello\r\n"}, false},
                      ModeCase{"set", {"\x1b[?1h"}, true},
                      ModeCase{"set_then_reset", {"\x1b[?1h\x1b=", "text", "\x1b[?1l"}, false},
                      ModeCase{"set_among_other_modes", {"\x1b[?1049;1h"}, true},
                      ModeCase{"split_across_writes", {"ab\x1b", "[?", "1", "h"}, true},
                      ModeCase{
                          "other_private_mode", {"\x1b[?12h", "\x1b[?1049h", "\x1b[?10h"}, false},
                      ModeCase{"not_private", {"\x1b[1h"}, false},
                      ModeCase{"full_reset",
                               {"\x1b[?1h",
                                "\x1b"
                                "c"},
                               false},
                      ModeCase{"cancelled_sequence", {"\x1b[?1\x18h"}, false},
                      ModeCase{"escape_restarts_sequence", {"\x1b[?5\x1b[?1h"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vkt::platform
