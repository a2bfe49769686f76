#pragma once
// The terminal on standard input: the test for a terminal, raw mode with its restore, the window
// size and reading a line without echo. POSIX termios in posix/terminal.cpp, the Windows console
// in windows/terminal.cpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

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

// Tells of every change of the terminal window's size while it exists, with the new size. On
// POSIX SIGWINCH, taken on a thread of the watch's own; on a Windows console its buffer-size
// events, which ReadTerminalInput finds among the keys, so there the thread reading terminal
// input calls `onResize` (and the size may come unchanged). The destructor waits for a call in
// progress; none comes after it. One watch at a time.
class ResizeWatch {
 public:
  explicit ResizeWatch(std::function<void(TerminalSize)> onResize);
  ~ResizeWatch();
  ResizeWatch(const ResizeWatch&) = delete;
  ResizeWatch& operator=(const ResizeWatch&) = delete;

  struct State;  // the platform's

 private:
  std::unique_ptr<State> state_;
};

// Standard input in raw mode: characters arrive one by one as typed, with no echo, no line
// editing, no signal keys and no input translation. The previous mode is put back by Restore or,
// at the latest, by the destructor. On a Windows console the output side also interprets escape
// sequences while raw mode is on; Ctrl-C reaches ReadTerminalInput instead of ending the process,
// and the modes go back when the process is ended by Ctrl-Break or by closing the console.
class RawMode {
 public:
  // With `interruptKey`, the interrupt key (Ctrl-C) still interrupts (SIGINT; on Windows a
  // console control event) until ForwardInterruptKey: for the time before the remote side can
  // take it. The other signal keys are off all the same. A signal or control event that a
  // handler registered before raw mode takes (an interrupt watch) goes on to that handler, after
  // the terminal is put back.
  static Result<RawMode> Enter(bool interruptKey = false);
  // From here the interrupt key is a character like any other.
  Status ForwardInterruptKey();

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

// What the user types while raw mode is on, as the bytes a terminal of type xterm-256color sends:
// on POSIX the bytes of standard input as they come; on a Windows console its key events
// translated (text as UTF-8, cursor, editing and function keys as escape sequences, Ctrl-C as
// 0x03). Blocks until there is at least one byte; 0 means end of input. One thread reads.
Result<size_t> ReadTerminalInput(std::span<uint8_t> buf);

// Shows the input side what the remote session wrote to the terminal, so that a switch of the
// cursor keys to application mode changes what the arrow keys send, as on an xterm. Does
// nothing on POSIX, where the terminal itself follows its output.
void NoteTerminalOutput(std::string_view output);

// For a process about to end at once from some other thread, with no unwinding to run the
// RawMode guard: puts back the mode that raw mode saved, when raw mode is on. Otherwise nothing.
void RestoreTerminalNow();

// Reads one line from the terminal on standard input with echo turned off, then puts the previous
// mode back. The line end is not part of the result and nothing is echoed for it. Fails when
// standard input is not a terminal, the input ends before anything was typed or the line is
// longer than kMaxPassword bytes. What was typed is held in one buffer reserved at the start,
// and the result is that buffer: wipe it after use.
inline constexpr size_t kMaxPassword = 4096;
Result<std::string> ReadPassword();

}  // namespace vkt::platform
