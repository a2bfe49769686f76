#pragma once
// The system's text for a Windows error code, as the rest of the program words its reasons.

#include <windows.h>

#include <string>

namespace vkt::platform {

// FormatMessage's text in UTF-8, starting in lower case and without the closing full stop and
// line end ("the system cannot find the file specified"); "error <n>" when there is none.
std::string SystemErrorText(DWORD code);

}  // namespace vkt::platform
