/*
 * Words errno values as lower-case reasons, which PathError puts behind the operation and the
 * path.
 */
#include "platform/error_text.h"

#include <cctype>
#include <cstring>

namespace vkt::platform {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast keeps std::tolower defined for bytes above 127.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return MakeError(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

}  // namespace vkt::platform
