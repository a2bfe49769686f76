#include "platform/terminal.h"

#include <windows.h>

#include <atomic>

namespace vkt::platform {
namespace {

Error LastError() {
  DWORD code = GetLastError();
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n ? std::string(text, n) : "Windows error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return MakeError(message);
}

HANDLE Stdin() { return GetStdHandle(STD_INPUT_HANDLE); }

Result<DWORD> CurrentMode() {
  DWORD mode = 0;
  if (!GetConsoleMode(Stdin(), &mode)) return LastError();
  return mode;
}

constexpr DWORD kCookedFlags = ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;

// The mode that raw mode replaced, for RestoreTerminalNow.
std::atomic<bool> gRawActive{false};
std::atomic<DWORD> gRawSaved{0};

}  // namespace

void RestoreTerminalNow() {
  if (gRawActive) SetConsoleMode(Stdin(), gRawSaved);
}

bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(Stdin(), &mode) != 0;
}

Result<TerminalSize> GetTerminalSize() {
  // A console reports its size for the screen buffer behind the output handle only.
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return LastError();
  return TerminalSize{info.srWindow.Right - info.srWindow.Left + 1,
                      info.srWindow.Bottom - info.srWindow.Top + 1};
}

struct RawMode::Saved {
  DWORD mode;
};

RawMode::RawMode(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawMode::RawMode(RawMode&&) noexcept = default;
RawMode::~RawMode() { (void)Restore(); }

Result<RawMode> RawMode::Enter() {
  auto before = CurrentMode();
  if (!before) return before.error();
  // Only echo, line input and processed input are cleared; every other flag stays as it was.
  gRawSaved = *before;
  gRawActive = true;
  if (!SetConsoleMode(Stdin(), *before & ~kCookedFlags)) {
    gRawActive = false;
    return LastError();
  }
  return RawMode(std::make_unique<Saved>(Saved{*before}));
}

Status RawMode::Restore() {
  if (!saved_) return {};
  BOOL ok = SetConsoleMode(Stdin(), saved_->mode);
  gRawActive = false;
  saved_.reset();
  if (!ok) return LastError();
  return {};
}

Result<std::string> ReadPassword() {
  auto before = CurrentMode();
  if (!before) return before.error();
  DWORD quiet = (*before & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(Stdin(), quiet)) return LastError();

  std::string line;
  Result<std::string> result = MakeError("EOF");
  for (;;) {
    char c;
    DWORD n = 0;
    if (!ReadFile(Stdin(), &c, 1, &n, nullptr)) {
      result = LastError();
      break;
    }
    if (n == 0) {
      if (!line.empty()) result = std::move(line);
      break;
    }
    // The console ends a line with CR LF; reading up to the LF leaves nothing of it behind.
    if (c == '\n') {
      result = std::move(line);
      break;
    }
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  SetConsoleMode(Stdin(), *before);
  return result;
}

}  // namespace vkt::platform
