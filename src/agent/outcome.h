#pragma once
// Where a command's work meets the console: the reporter that prints its progress lines and
// prompts, and the one place that turns its outcome into what the user sees and the exit status.

#include "base/result.h"
#include "common/reporter.h"

namespace vkt::agent {

// Lines and prompts on standard output.
common::Reporter& Console();

// Returns when `status` is fine: the work was done. Otherwise the run ends (ProcessEnd):
// - kind Abort: status 2, the message as a line on standard error after the clean-ups;
// - kind Exit: status 1, nothing more, as the user has been told;
// - kind Credentials and Failure: status 1 after "Error: <message> (details in <log file>)" on
//   standard error (for Credentials the message is the fatal log entry's).
void Finish(const Status& status);

}  // namespace vkt::agent
