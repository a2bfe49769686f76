#pragma once

namespace vkt::platform {

// On Windows, a console program started from the desktop (by Explorer) would flash a window and
// vanish; there this says so on standard error, waits 5 seconds and ends with exit status 1.
// Elsewhere it does nothing.
void ExitIfStartedFromDesktop();

}  // namespace vkt::platform
