#pragma once
// A run ends by return (0), exit (1) or abort (2). Exit and abort are thrown as ProcessEnd and
// caught in main, so that destructors (terminal restore, channel and connection close) run on the
// way out. Only the main thread ends the run: other threads hand their outcome to it as a value.

#include <string>

namespace vkt {

enum class ExitCode : int { Return = 0, Exit = 1, Abort = 2 };

struct ProcessEnd {
  ExitCode code;
  // For an abort: the line written to standard error after the clean-ups. Empty for an exit.
  std::string text;
};

// Ends the run with exit status 1, nothing printed here: throws ProcessEnd.
[[noreturn]] void Exit();

// Ends the run with exit status 2: the clean-ups run, then `text` goes to standard error as a
// line. Throws ProcessEnd.
[[noreturn]] void Abort(std::string text);

}  // namespace vkt
