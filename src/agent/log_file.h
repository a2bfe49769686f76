#pragma once

#include "base/result.h"

namespace vkt::agent {

// Points the process-wide logger at velkari.log in the state directory (created when missing,
// appended to, never truncated) at debug level. When the file cannot be opened: an error whose
// line is "Error: Failed opening logfile at: <path>"; so, with its reason, for a state directory
// that another user controls (CheckPrivateDir).
Status InitLogFile();

}  // namespace vkt::agent
