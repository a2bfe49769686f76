#pragma once
// The terminal on standard input: the test for a terminal, raw mode with its restore, the window
// size and reading a line without echo. POSIX termios in posix/terminal.cpp, the Windows console
// in windows/terminal.cpp.

#include <memory>
#include <string>

#include "common/result.h"

namespace vkt::platform {

// True when standard input is a terminal (on Windows: its console mode can be read).
bool StdinIsTerminal();

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The window size of the terminal on standard input (on Windows, of the console's screen buffer,
// which is where a console reports it).
Result<TerminalSize> GetTerminalSize();

// Standard input in raw mode: characters arrive one by one as typed, with no echo, no line
// editing, no signal keys and no input translation. The previous mode is put back by Restore or,
// at the latest, by the destructor.
class RawMode {
 public:
  static Result<RawMode> Enter();

  RawMode(RawMode&&) noexcept;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

  // Puts the saved mode back; later calls do nothing.
  Status Restore();

  struct Saved;  // the platform's saved terminal state

 private:
  explicit RawMode(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

// For a process about to end at once from some other thread, with no unwinding to run the
// RawMode guard: puts back the mode that raw mode saved, when raw mode is on. Otherwise nothing.
void RestoreTerminalNow();

// Reads one line from the terminal on standard input with echo turned off, then puts the previous
// mode back. The line end is not part of the result and nothing is echoed for it. Fails when
// standard input is not a terminal or the input ends before anything was typed.
Result<std::string> ReadPassword();

}  // namespace vkt::platform
