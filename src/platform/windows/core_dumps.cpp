#include "platform/core_dumps.h"

namespace vkt::platform {

// Windows writes no core files of its own; crash dumps exist only where an administrator has set
// up Windows Error Reporting to keep them, which a process cannot turn off for itself.
void TurnOffCoreDumps() {}

}  // namespace vkt::platform
