/*
 * Joins two path elements with "/" and has CleanPath tidy the result.
 */
#include "platform/path.h"

namespace vkt::platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joined with a slash, an empty `a` would turn the relative "b" into "/b".
  if (a.empty()) return CleanPath(b, 0, '/');
  if (b.empty()) return CleanPath(a, 0, '/');
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined, 0, '/');
}

}  // namespace vkt::platform
