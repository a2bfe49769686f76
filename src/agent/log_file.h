#pragma once
// The run's state directory, opened and checked once, and the log in it.

#include "base/result.h"
#include "common/paths.h"

namespace vkt::agent {

// Opens the state directory (common::StatePaths::Open, created when missing) and points the
// process-wide logger at velkari.log in it (created when missing, appended to, never truncated)
// at debug level. Every file of the run is reached through the directory opened here.
//
// Refused, with the line "Error: Refusing the state directory: <why>", when the home directory
// lets others put a directory of their own in its place (platform::CheckHomeDir), when the
// directory is a link or not under the user's control alone (StateDir::CheckPrivate), or when a
// file that vkt reads or appends to is not (StateDir::CheckFile): whatever is in such a directory
// may have been put there by someone else, so the line says to move it away and run vkt init and
// vkt login again. When the log cannot be opened: "Error: Failed opening logfile at: <path>".
Result<common::StatePaths> OpenState();

// The state directory as OpenState checks it, for a run that only looks at it (completion):
// nothing is created and the log is not opened. An error when there is none or it is refused.
Result<common::StatePaths> LookAtState();

}  // namespace vkt::agent
