#pragma once
// The system's text for a Windows error code, as the rest of the program words its reasons.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vkt::platform {

// FormatMessage's text in UTF-8, starting in lower case and without the closing full stop and
// line end ("the system cannot find the file specified"); "error <n>" when there is none.
std::string SystemErrorText(DWORD code);

// "<op> <path>: <system text>", as platform/error_text.h words an errno value.
Error PathError(std::string_view op, std::string_view path, DWORD code);

}  // namespace vkt::platform
