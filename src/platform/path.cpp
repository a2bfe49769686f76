/*
 * Cleans a path by its text alone, without asking the file system: the volume is split off, the
 * rest is cut into elements kept on a stack of views into `path`, and the result is joined from
 * that stack.
 */
#include "platform/path.h"

#include <vector>

namespace vkt::platform {

std::string CleanPath(std::string_view path, size_t volume, char separator) {
  const auto isSeparator = [separator](char c) { return c == '/' || c == separator; };
  std::string out(path.substr(0, volume));
  for (char& c : out) {
    if (isSeparator(c)) c = separator;
  }
  path.remove_prefix(volume);
  const bool rooted = !path.empty() && isSeparator(path.front());
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // In "a/../../b" the first ".." removes "a" and the second, finding the stack empty, is
      // kept: "../b". Rooted, "/a/../../b" drops it and gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (rooted) out += separator;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  if (!rooted && parts.empty()) out += '.';
  return out;
}

}  // namespace vkt::platform
