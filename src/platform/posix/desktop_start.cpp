#include "platform/desktop_start.h"

namespace vkt::platform {

// Programs are not started from a desktop shell in a console-less way here.
bool StartedFromDesktop() { return false; }

}  // namespace vkt::platform
