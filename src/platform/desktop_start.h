#pragma once

namespace vkt::platform {

// Whether the program was started from the desktop (by Explorer on Windows), where a console
// program would flash a window and vanish. Always false elsewhere.
bool StartedFromDesktop();

}  // namespace vkt::platform
