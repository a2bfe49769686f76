#pragma once

#include <string>

namespace vkt::agent {

// Points the process-wide logger at velkari.log in the state directory (created when missing,
// appended to, never truncated) at debug level. When the file cannot be opened it prints
// "Error: Failed opening logfile at: <path>" and ends the run with exit status 1; so it does,
// with its reason, for a state directory that another user controls (CheckPrivateDir).
// `workDir` is accepted for the command line's sake and not used.
void InitLogFile(const std::string& workDir);

}  // namespace vkt::agent
