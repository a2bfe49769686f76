#pragma once
// A run ends by return (0), exit (1) or abort (2). Exit and abort are thrown as ProcessEnd on the
// main thread and caught in main, so that destructors (terminal restore, channel and connection
// close) run on the way out. Threads other than the main thread call EndProcessNow instead.

#include <string>

namespace vkt {

enum class ExitCode : int { Return = 0, Exit = 1, Abort = 2 };

struct ProcessEnd {
  ExitCode code;
  // For an abort: the line written to standard error after the clean-ups. Empty for an exit.
  std::string text;
};

// Ends the run from the main thread: exit status 1, nothing printed here.
[[noreturn]] inline void Exit() { throw ProcessEnd{ExitCode::Exit, {}}; }

// Ends the run from the main thread: the clean-ups run, then `text` goes to standard error as a
// line and the exit status is 2.
[[noreturn]] inline void Abort(std::string text) { throw ProcessEnd{ExitCode::Abort, std::move(text)}; }

// Ends the whole process at once from any thread, after flushing standard output and the log.
[[noreturn]] void EndProcessNow(ExitCode code);

}  // namespace vkt
