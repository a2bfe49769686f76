#include "platform/path.h"

namespace vkt::platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the drive ("C:") or share ("\\server\share") at the front of the path.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]) &&
      path[2] != '.') {
    size_t n = 3;
    while (n < path.size() && !IsSeparator(path[n])) ++n;  // the server
    if (n + 1 < path.size() && !IsSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !IsSeparator(path[n])) ++n;  // the share
      return n;
    }
  }
  return 0;
}

std::string Clean(std::string_view path) {
  const size_t volume = VolumeLength(path);
  // A share alone stays as it is; a drive alone means its current directory.
  if (volume > 2 && volume == path.size()) return CleanPath(path, volume, '\\').substr(0, volume);
  return CleanPath(path, volume, '\\');
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined(a);
  if (IsSeparator(joined.back())) {
    // No run of separators that would make the result look like a share.
    while (!b.empty() && IsSeparator(b.front())) b.remove_prefix(1);
    if (b.empty()) return Clean(joined);
  } else if (joined.back() != ':') {
    // "C:" and ".vkt" give "C:.vkt", relative to the drive's current directory.
    joined += '\\';
  }
  joined += b;
  return Clean(joined);
}

}  // namespace vkt::platform
