#pragma once
// The texts of failed C runtime calls, in the system's usual form ("open
// /home/alice/.vkt/config.json: no such file or directory"). windows/system_error.h words the
// Windows API's own error codes the same way.

#include <string>
#include <string_view>

#include "base/result.h"

namespace vkt::platform {

// The system's text for an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace vkt::platform
