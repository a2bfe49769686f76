#pragma once
// Where a command's work meets the console: the reporter that prints its progress lines and
// prompts, and the one place that turns its outcome into what the user sees and the exit status.

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::agent {

// Lines and prompts on standard output; notices and banners on standard error.
common::Reporter& Console();
// All of it on standard error: for a run whose standard output is a remote command's.
common::Reporter& ErrorConsole();

// The exit status of a run whose work ended with `status`, after telling the user what failed:
// - fine: 0;
// - kind Abort: 2, the message as a line on standard error;
// - kind Exit: 1, the error's own line on its stream;
// - kind Credentials and Failure: 1 after "Error: <message> (details in <log file>)" on
//   standard error (for Credentials the message is the fatal log entry's);
// an error's own status (Error::status) in place of the kind's.
// Callers return it from the run as it is, after their clean-ups have run.
int Finish(const Status& status);

}  // namespace vkt::agent
