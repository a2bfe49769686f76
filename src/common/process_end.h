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

// Ends the run with exit status 1, nothing printed here. On the main thread this throws
// ProcessEnd; on any other thread it ends the process at once.
[[noreturn]] void Exit();

// Ends the run with exit status 2: the clean-ups run, then `text` goes to standard error as a
// line. On any other thread than the main one, the line is written and the process ends at once.
[[noreturn]] void Abort(std::string text);

// Ends the whole process at once from any thread, after flushing standard output and the log.
[[noreturn]] void EndProcessNow(ExitCode code);

}  // namespace vkt
