#pragma once
// Windows console key events turned into the bytes an xterm sends, for a remote pseudo-terminal
// of type xterm-256color. Plain data in, bytes out, so that it builds and is tested everywhere;
// windows/terminal.cpp feeds it the events of ReadConsoleInputW.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace vkt::platform {

// The fields of a console key event (KEY_EVENT_RECORD) that the translation reads.
struct ConsoleKeyEvent {
  bool keyDown = true;
  uint16_t repeatCount = 1;
  uint16_t virtualKeyCode = 0;
  char16_t unicodeChar = 0;  // one UTF-16 unit: a character outside the BMP comes as two events
  uint32_t controlKeyState = 0;
};

// Control key state bits and virtual key codes, with the values of the Windows headers.
namespace console {
constexpr uint32_t kRightAlt = 0x0001, kLeftAlt = 0x0002, kRightCtrl = 0x0004, kLeftCtrl = 0x0008,
                   kShift = 0x0010;
constexpr uint16_t kVkBack = 0x08, kVkTab = 0x09, kVkReturn = 0x0D, kVkMenu = 0x12,
                   kVkEscape = 0x1B, kVkSpace = 0x20, kVkPrior = 0x21, kVkNext = 0x22,
                   kVkEnd = 0x23, kVkHome = 0x24, kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27,
                   kVkDown = 0x28, kVkInsert = 0x2D, kVkDelete = 0x2E, kVkF1 = 0x70, kVkF12 = 0x7B,
                   kVkOemMinus = 0xBD, kVkOem2 = 0xBF;
}  // namespace console

class ConsoleKeyTranslator {
 public:
  // Appends to `out` what an xterm sends for `event`: text as UTF-8, cursor, editing and function
  // keys as escape sequences (with the xterm modifier parameter when Shift, Alt or Ctrl is held),
  // Alt with a character as ESC and the character. Key releases send nothing, except the release
  // of Alt that ends an Alt+numpad character.
  void Translate(const ConsoleKeyEvent& event, bool applicationCursorKeys, std::string& out);

 private:
  void TranslateOnce(const ConsoleKeyEvent& event, bool applicationCursorKeys, std::string& out);
  void AppendCharacter(char16_t unit, std::string& out);

  char16_t pendingHighSurrogate_ = 0;
};

// Follows what the remote side writes to the terminal for the cursor key mode (DECCKM): set by
// "ESC [ ? 1 h", reset by "ESC [ ? 1 l" and by a full reset "ESC c". In application mode the
// arrow, Home and End keys send "ESC O" sequences instead of "ESC [" ones, which full-screen
// programs expect. Sequences may be split across writes. One thread feeds it; any thread may ask.
class CursorKeyModeWatcher {
 public:
  void Feed(std::string_view output);
  bool Application() const { return application_.load(std::memory_order_relaxed); }

 private:
  enum class State { Ground, Escape, Csi };
  State state_ = State::Ground;
  bool privateMarker_ = false;
  std::string params_;
  std::atomic<bool> application_{false};
};

}  // namespace vkt::platform
