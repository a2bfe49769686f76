#include "platform/env.h"

#include <cstdlib>

#include "platform/windows/utf8.h"

namespace vkt::platform {

std::string GetEnv(const char* name) {
  // The wide environment, so that a home directory outside the ANSI code page comes through whole.
  const wchar_t* value = _wgetenv(Widen(name).c_str());
  return value ? Narrow(value) : "";
}

std::string FallbackHomeDir() { return ""; }

}  // namespace vkt::platform
