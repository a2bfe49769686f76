#include "common/log.h"

#include <cstdarg>
#include <cstdio>

#include "common/process_end.h"

namespace vkt::common::detail {

void Write(Level, std::string_view) {}

void WriteFatalAndExit(std::string_view message) {
  Write(Level::Fatal, message);
  Exit();
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace vkt::common::detail
