#include "platform/console_keys.h"

#include <algorithm>

#include "base/utf8.h"

namespace vkt::platform {
namespace {

using namespace console;
using base::AppendUtf8;

constexpr char kEsc = '\x1b';
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Keys whose xterm sequence ends in a letter: ESC [ letter, or ESC O letter in application mode
// (the F1 to F4 keys always send ESC O); with modifiers ESC [ 1 ; m letter.
struct LetterKey {
  uint16_t vk;
  char letter;
  bool alwaysSs3;
};
constexpr LetterKey kLetterKeys[] = {
    {kVkUp, 'A', false},    {kVkDown, 'B', false},  {kVkRight, 'C', false}, {kVkLeft, 'D', false},
    {kVkHome, 'H', false},  {kVkEnd, 'F', false},   {kVkF1, 'P', true},     {kVkF1 + 1, 'Q', true},
    {kVkF1 + 2, 'R', true}, {kVkF1 + 3, 'S', true},
};

// Keys whose xterm sequence is ESC [ n ~, with modifiers ESC [ n ; m ~.
struct TildeKey {
  uint16_t vk;
  int number;
};
constexpr TildeKey kTildeKeys[] = {
    {kVkInsert, 2},  {kVkDelete, 3},  {kVkPrior, 5},    {kVkNext, 6},
    {kVkF1 + 4, 15}, {kVkF1 + 5, 17}, {kVkF1 + 6, 18},  {kVkF1 + 7, 19},
    {kVkF1 + 8, 20}, {kVkF1 + 9, 21}, {kVkF1 + 10, 23}, {kVkF12, 24},
};

}  // namespace

void ConsoleKeyTranslator::AppendCharacter(char16_t unit, std::string& out) {
  if (IsHighSurrogate(unit)) {
    if (pendingHighSurrogate_) AppendUtf8(kReplacement, out);
    pendingHighSurrogate_ = unit;
    return;
  }
  if (IsLowSurrogate(unit)) {
    if (!pendingHighSurrogate_) {
      AppendUtf8(kReplacement, out);
      return;
    }
    const char32_t c =
        0x10000 + ((char32_t(pendingHighSurrogate_) - 0xD800) << 10) + (char32_t(unit) - 0xDC00);
    pendingHighSurrogate_ = 0;
    AppendUtf8(c, out);
    return;
  }
  if (pendingHighSurrogate_) {
    AppendUtf8(kReplacement, out);
    pendingHighSurrogate_ = 0;
  }
  AppendUtf8(unit, out);
}

void ConsoleKeyTranslator::Translate(const ConsoleKeyEvent& event, bool applicationCursorKeys,
                                     std::string& out) {
  if (!event.keyDown) {
    // Alt+numpad entry delivers its character with the release of Alt.
    if (event.virtualKeyCode == kVkMenu && event.unicodeChar != 0) {
      AppendCharacter(event.unicodeChar, out);
    }
    return;
  }
  const int times = std::max<int>(1, event.repeatCount);
  for (int i = 0; i < times; ++i) TranslateOnce(event, applicationCursorKeys, out);
}

void ConsoleKeyTranslator::TranslateOnce(const ConsoleKeyEvent& event, bool applicationCursorKeys,
                                         std::string& out) {
  const uint32_t state = event.controlKeyState;
  const uint16_t vk = event.virtualKeyCode;
  const char16_t ch = event.unicodeChar;
  // AltGr is reported as right Alt with left Ctrl; the character it makes is plain text.
  const bool altGr = (state & kRightAlt) && (state & kLeftCtrl) && ch >= 0x20;
  const bool shift = state & kShift;
  const bool alt = !altGr && (state & (kLeftAlt | kRightAlt));
  const bool ctrl = !altGr && (state & (kLeftCtrl | kRightCtrl));
  const int modifier = 1 + (shift ? 1 : 0) + (alt ? 2 : 0) + (ctrl ? 4 : 0);

  for (const auto& key : kLetterKeys) {
    if (key.vk != vk) continue;
    if (modifier > 1) {
      out += "\x1b[1;" + std::to_string(modifier) + key.letter;
    } else {
      out += kEsc;
      out += (key.alwaysSs3 || applicationCursorKeys) ? 'O' : '[';
      out += key.letter;
    }
    return;
  }
  for (const auto& key : kTildeKeys) {
    if (key.vk != vk) continue;
    out += "\x1b[" + std::to_string(key.number);
    if (modifier > 1) out += ";" + std::to_string(modifier);
    out += '~';
    return;
  }

  const std::string altPrefix = alt ? std::string(1, kEsc) : std::string();
  switch (vk) {
    case kVkBack:  // xterm-256color's backspace is DEL; Ctrl+Backspace sends BS
      out += altPrefix + (ctrl ? '\x08' : '\x7f');
      return;
    case kVkTab: out += shift ? std::string("\x1b[Z") : altPrefix + '\t'; return;
    case kVkReturn: out += altPrefix + '\r'; return;
    case kVkEscape: out += altPrefix + kEsc; return;
    default: break;
  }
  // Control characters the console leaves without a character on some layouts.
  if (ctrl && ch == 0) {
    switch (vk) {
      case kVkSpace:
      case '2': out += altPrefix + '\0'; return;
      case '6': out += altPrefix + '\x1e'; return;
      case kVkOemMinus:
      case kVkOem2: out += altPrefix + '\x1f'; return;
      default: return;
    }
  }
  if (ch == 0) return;  // a modifier or a key with nothing to send
  if (alt && !IsLowSurrogate(ch)) out += kEsc;
  AppendCharacter(ch, out);
}

void CursorKeyModeWatcher::Feed(std::string_view output) {
  for (const char c : output) {
    switch (state_) {
      case State::Ground:
        if (c == kEsc) state_ = State::Escape;
        break;
      case State::Escape:
        if (c == '[') {
          state_ = State::Csi;
          privateMarker_ = false;
          params_.clear();
        } else if (c == 'c') {  // full reset
          application_ = false;
          state_ = State::Ground;
        } else if (c != kEsc) {
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        if (c == kEsc) {
          state_ = State::Escape;
        } else if (c == '\x18' || c == '\x1a') {  // CAN and SUB cancel a sequence
          state_ = State::Ground;
        } else if (c == '?' && params_.empty() && !privateMarker_) {
          privateMarker_ = true;
        } else if ((c >= '0' && c <= '9') || c == ';') {
          if (params_.size() < 64) params_ += c;
        } else if (c >= 0x40 && c <= 0x7E) {
          if (privateMarker_ && (c == 'h' || c == 'l')) {
            // Several modes may be set at once: "ESC [ ? 1 ; 1049 h".
            size_t start = 0;
            while (start <= params_.size()) {
              size_t end = params_.find(';', start);
              if (end == std::string::npos) end = params_.size();
              if (params_.compare(start, end - start, "1") == 0) application_ = (c == 'h');
              start = end + 1;
            }
          }
          state_ = State::Ground;
        } else if (c >= 0x20 && c <= 0x2F) {
          privateMarker_ = false;  // an intermediate byte: some other sequence
        }
        break;
    }
  }
}

}  // namespace vkt::platform
