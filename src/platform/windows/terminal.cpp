#include "platform/terminal.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "base/wiped.h"
#include "platform/console_keys.h"
#include "platform/windows/system_error.h"
#include "platform/windows/utf8.h"

namespace vkt::platform {
namespace {

Error LastError() { return MakeError(SystemErrorText(GetLastError())); }

HANDLE Stdin() { return GetStdHandle(STD_INPUT_HANDLE); }
HANDLE Stdout() { return GetStdHandle(STD_OUTPUT_HANDLE); }

Result<DWORD> CurrentMode() {
  DWORD mode = 0;
  if (!GetConsoleMode(Stdin(), &mode)) return LastError();
  return mode;
}

constexpr DWORD kCookedFlags = ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;

// The console modes a raw mode or a password read replaced, kept where the console control
// handler (which runs on a thread of its own) can put them back.
enum Changed : int { kNothing, kRaw, kPassword };
std::atomic<int> gChanged{kNothing};
std::atomic<DWORD> gSavedInput{0};
std::atomic<DWORD> gSavedOutput{0};
std::atomic<bool> gOutputChanged{false};
// Raw mode's Ctrl-C still interrupts (before ForwardInterruptKey): the control event goes on to
// the handler registered for it (an interrupt watch), whichever was registered first.
std::atomic<bool> gInterruptKeyOn{false};

void RestoreSavedModes() {
  if (gChanged.exchange(kNothing) == kNothing) return;
  SetConsoleMode(Stdin(), gSavedInput);
  if (gOutputChanged.exchange(false)) SetConsoleMode(Stdout(), gSavedOutput);
}

// Puts a Ctrl-C key press into the console's input, where ReadTerminalInput finds it among the
// other keys and sends 0x03 like any control character.
void QueueCtrlC() {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = 'C';
  record.Event.KeyEvent.uChar.UnicodeChar = 0x03;
  record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  WriteConsoleInputW(Stdin(), &record, 1, &written);
}

// In raw mode Ctrl-C belongs to the remote side, once it no longer interrupts. Every other way
// the console ends the process (Ctrl-Break, closing the window, log-off, shut-down; Ctrl-C
// outside raw mode) first gets the console modes back, then takes its usual course.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT && gChanged == kRaw && !gInterruptKeyOn) {
    QueueCtrlC();
    return TRUE;
  }
  RestoreSavedModes();
  return FALSE;
}

void InstallControlHandler() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(OnConsoleControl, TRUE); });
}

// Only the session's input thread translates keys; the output copier feeds the mode watcher.
ConsoleKeyTranslator gTranslator;
std::string gTranslated;
CursorKeyModeWatcher gCursorKeys;

// The resize watch's callback, for the buffer-size events among the input.
std::mutex gResizeMu;
std::function<void(TerminalSize)> gOnResize;

// Under the lock, so that a watch being destroyed waits for a call in progress.
void NotifyResize() {
  std::lock_guard lock(gResizeMu);
  if (!gOnResize) return;
  if (auto size = GetTerminalSize()) gOnResize(*size);
}

}  // namespace

struct ResizeWatch::State {
  bool windowInputSet = false;  // the watch turned the console's window input on
};

ResizeWatch::ResizeWatch(std::function<void(TerminalSize)> onResize)
    : state_(std::make_unique<State>()) {
  {
    std::lock_guard lock(gResizeMu);
    gOnResize = std::move(onResize);
  }
  // Buffer-size events reach the input only with window input on.
  auto mode = CurrentMode();
  if (mode && !(*mode & ENABLE_WINDOW_INPUT)) {
    state_->windowInputSet = SetConsoleMode(Stdin(), *mode | ENABLE_WINDOW_INPUT) != 0;
  }
}

ResizeWatch::~ResizeWatch() {
  {
    std::lock_guard lock(gResizeMu);
    gOnResize = nullptr;
  }
  auto mode = CurrentMode();
  if (state_->windowInputSet && mode) SetConsoleMode(Stdin(), *mode & ~ENABLE_WINDOW_INPUT);
}

void RestoreTerminalNow() { RestoreSavedModes(); }

bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(Stdin(), &mode) != 0;
}

Result<TerminalSize> GetTerminalSize() {
  // A console reports its size for the screen buffer behind an output handle only: standard
  // output, or the console's active buffer when standard output goes elsewhere.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(Stdout(), &info)) {
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE) return LastError();
    const BOOL ok = GetConsoleScreenBufferInfo(screen, &info);
    Error error = ok ? Error{} : LastError();
    CloseHandle(screen);
    if (!ok) return error;
  }
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

struct RawMode::Saved {
  DWORD input;
  DWORD output;
  bool outputChanged;
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&&) noexcept = default;
RawMode::~RawMode() { (void)Restore(); }

Result<RawMode> RawMode::Enter(bool interruptKey) {
  auto before = CurrentMode();
  if (!before) return before.error();
  DWORD output = 0;
  const bool outputIsConsole = GetConsoleMode(Stdout(), &output) != 0;
  gSavedInput = *before;
  gSavedOutput = output;
  gOutputChanged = false;
  InstallControlHandler();
  gInterruptKeyOn = interruptKey;
  gChanged = kRaw;
  // Only echo, line input and processed input are cleared; every other flag stays as it was.
  // Processed input is what makes Ctrl-C a control event.
  const DWORD cleared = interruptKey ? kCookedFlags & ~ENABLE_PROCESSED_INPUT : kCookedFlags;
  if (!SetConsoleMode(Stdin(), *before & ~cleared)) {
    Error error = LastError();
    gChanged = kNothing;
    return error;
  }
  // The remote side draws with escape sequences, and wraps at the line end as an xterm does
  // (the cursor waits in the last column). A console without these modes (before Windows 10)
  // shows the output as it is.
  bool outputChanged = false;
  if (outputIsConsole) {
    outputChanged = SetConsoleMode(Stdout(), output | ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                                 DISABLE_NEWLINE_AUTO_RETURN) ||
                    SetConsoleMode(Stdout(), output | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    gOutputChanged = outputChanged;
  }
  return RawMode(std::make_unique<Saved>(Saved{*before, output, outputChanged}));
}

Status RawMode::ForwardInterruptKey() {
  auto mode = CurrentMode();
  if (!mode) return mode.error();
  if (!SetConsoleMode(Stdin(), *mode & ~ENABLE_PROCESSED_INPUT)) return LastError();
  gInterruptKeyOn = false;
  return {};
}

Status RawMode::Restore() {
  if (!saved_) return {};
  gChanged = kNothing;
  gInterruptKeyOn = false;
  gOutputChanged = false;
  BOOL ok = SetConsoleMode(Stdin(), saved_->input);
  Error error = ok ? Error{} : LastError();
  if (saved_->outputChanged) SetConsoleMode(Stdout(), saved_->output);
  saved_.reset();
  if (!ok) return error;
  return {};
}

Result<size_t> ReadTerminalInput(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  while (gTranslated.empty()) {
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!ReadConsoleInputW(Stdin(), records, static_cast<DWORD>(std::size(records)), &count)) {
      return LastError();
    }
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) NotifyResize();
      if (records[i].EventType != KEY_EVENT) continue;  // mouse, focus, menu
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      gTranslator.Translate(
          ConsoleKeyEvent{key.bKeyDown != 0, key.wRepeatCount, key.wVirtualKeyCode,
                          static_cast<char16_t>(key.uChar.UnicodeChar), key.dwControlKeyState},
          gCursorKeys.Application(), gTranslated);
    }
  }
  const size_t n = std::min(buf.size(), gTranslated.size());
  std::memcpy(buf.data(), gTranslated.data(), n);
  gTranslated.erase(0, n);
  return n;
}

void NoteTerminalOutput(std::string_view output) { gCursorKeys.Feed(output); }

Result<std::string> ReadPassword() {
  auto before = CurrentMode();
  if (!before) return before.error();
  // Line input with processed input: the console edits the line, and Ctrl-C ends the process
  // through the control handler, which puts echo back first.
  const DWORD quiet = (*before & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  gSavedInput = *before;
  gOutputChanged = false;
  InstallControlHandler();
  gChanged = kPassword;
  if (!SetConsoleMode(Stdin(), quiet)) {
    Error error = LastError();
    gChanged = kNothing;
    return error;
  }

  // Read as UTF-16 so that the passphrase's bytes are its UTF-8 text, whatever the code page.
  // Reserved once and never grown, so that no copy of what was typed is left where a growing
  // buffer used to be; the caller wipes the result.
  std::wstring line;
  line.reserve(kMaxPassword + 2);
  Result<std::string> result = EndOfStream();
  wchar_t chunk[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(Stdin(), chunk, static_cast<DWORD>(std::size(chunk)), &n, nullptr)) {
      result = LastError();
      break;
    }
    if (n == 0) {
      if (!line.empty()) result = Narrow(line);
      break;
    }
    if (line.size() + n > line.capacity()) {
      result = MakeError("longer than " + std::to_string(kMaxPassword) + " bytes");
      break;
    }
    line.append(chunk, n);
    const size_t end = line.find(L'\n');
    if (end == std::wstring::npos) continue;
    line.resize(end);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    // Ctrl-Z alone on the line is the console's end of input.
    if (line != L"\x1a") result = Narrow(line);
    break;
  }
  Wipe(line);
  OPENSSL_cleanse(chunk, sizeof chunk);
  RestoreSavedModes();
  return result;
}

}  // namespace vkt::platform
