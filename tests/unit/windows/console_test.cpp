// The terminal layer on a Windows console: raw mode and its restore, key events read back as an
// xterm's bytes, the password read. Key presses are put into the console's own input buffer;
// the tests need a console on standard input and skip without one (a run with pipes).
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/terminal.h"

namespace vkt::platform {
namespace {

class WindowsConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StdinIsTerminal()) GTEST_SKIP() << "standard input is not a console";
    in_ = GetStdHandle(STD_INPUT_HANDLE);
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_TRUE(FlushConsoleInputBuffer(in_));
    ASSERT_TRUE(GetConsoleMode(in_, &inMode_));
    outIsConsole_ = GetConsoleMode(out_, &outMode_) != 0;
  }

  void TearDown() override {
    if (in_) SetConsoleMode(in_, inMode_);
  }

  void Key(WORD vk, wchar_t ch, DWORD state, bool down) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = vk;
    record.Event.KeyEvent.uChar.UnicodeChar = ch;
    record.Event.KeyEvent.dwControlKeyState = state;
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(in_, &record, 1, &written));
  }

  void Press(WORD vk, wchar_t ch = 0, DWORD state = 0) {
    Key(vk, ch, state, true);
    Key(vk, ch, state, false);
  }

  void Type(const std::wstring& text) {
    for (wchar_t c : text) Press(c == L'\r' ? VK_RETURN : 0, c);
  }

  // Reads from the terminal layer until `n` bytes have come.
  std::string Read(size_t n) {
    std::string got;
    while (got.size() < n) {
      uint8_t buf[16];
      auto r = ReadTerminalInput(std::span<uint8_t>(buf, std::min(sizeof buf, n - got.size())));
      EXPECT_TRUE(r);
      if (!r || *r == 0) break;
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    return got;
  }

  DWORD InputMode() {
    DWORD mode = 0;
    EXPECT_TRUE(GetConsoleMode(in_, &mode));
    return mode;
  }

  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  DWORD inMode_ = 0;
  DWORD outMode_ = 0;
  bool outIsConsole_ = false;
};

TEST_F(WindowsConsole, RawModeClearsTheThreeInputFlagsAndRestoresBothModes) {
  ASSERT_TRUE(SetConsoleMode(
      in_, inMode_ | ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
  const DWORD before = InputMode();
  {
    auto raw = RawMode::Enter();
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(InputMode(),
              before & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
    if (outIsConsole_) {
      DWORD out = 0;
      ASSERT_TRUE(GetConsoleMode(out_, &out));
      EXPECT_TRUE(out & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    ASSERT_TRUE(raw->Restore());
    EXPECT_EQ(InputMode(), before);
    ASSERT_TRUE(SetConsoleMode(in_, inMode_));
  }  // a second restore by the destructor changes nothing
  EXPECT_EQ(InputMode(), inMode_);
  if (outIsConsole_) {
    DWORD out = 0;
    ASSERT_TRUE(GetConsoleMode(out_, &out));
    EXPECT_EQ(out, outMode_);
  }
}

TEST_F(WindowsConsole, SizeComesFromTheScreenBufferEvenWithOutputRedirected) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(screen, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
  const TerminalSize expected{info.srWindow.Right - info.srWindow.Left + 1,
                              info.srWindow.Bottom - info.srWindow.Top + 1};
  for (bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "output to a file" : "output to the console");
    HANDLE file = INVALID_HANDLE_VALUE;
    if (redirected) {
      file = CreateFileW(L"NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      SetStdHandle(STD_OUTPUT_HANDLE, file);
    } else {
      SetStdHandle(STD_OUTPUT_HANDLE, screen);
    }
    auto size = GetTerminalSize();
    SetStdHandle(STD_OUTPUT_HANDLE, out_);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(size->columns, expected.columns);
    EXPECT_EQ(size->rows, expected.rows);
  }
  CloseHandle(screen);
}

TEST_F(WindowsConsole, KeyPressesArriveAsAnXtermSendsThem) {
  auto raw = RawMode::Enter();
  ASSERT_TRUE(raw) << raw.error().message;
  Press(VK_UP);
  Press(VK_F5);
  Press(VK_DELETE, 0, LEFT_CTRL_PRESSED);
  Type(L"a\u00e4\U0001F600");
  Press('C', 0x03, LEFT_CTRL_PRESSED);
  Press(VK_BACK, 0x08);
  const std::string expected =
      "\x1b[A"
      "\x1b[15~"
      "\x1b[3;5~"
      "a\xc3\xa4\xf0\x9f\x98\x80"
      "\x03"
      "\x7f";
  EXPECT_EQ(Read(expected.size()), expected);

  // The remote side switches the cursor keys to application mode and back.
  NoteTerminalOutput("\x1b[?1h");
  Press(VK_LEFT);
  EXPECT_EQ(Read(3), "\x1bOD");
  NoteTerminalOutput("\x1b[?1l");
  Press(VK_LEFT);
  EXPECT_EQ(Read(3), "\x1b[D");
}

TEST_F(WindowsConsole, PasswordIsReadWithoutEchoAsUtf8) {
  ASSERT_TRUE(SetConsoleMode(in_, inMode_ | ENABLE_ECHO_INPUT));
  const DWORD before = InputMode();
  Type(L"p\u00e4ss w\r");
  auto line = ReadPassword();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, "p\xc3\xa4ss w");
  EXPECT_EQ(InputMode(), before);

  // Ctrl-Z alone on a line is the end of input, with nothing typed: a failure.
  Type(L"\x1a\r");
  EXPECT_FALSE(ReadPassword());
  EXPECT_EQ(InputMode(), before);
}

}  // namespace
}  // namespace vkt::platform
