#pragma once
// The platform's path joiner: joins the non-empty elements with the platform's separator and
// cleans the result (no "." or ".." elements, no doubled separators); "" when all are empty.
// posix/path.cpp joins with "/"; windows/path.cpp with "\", keeping a drive ("C:") or share
// ("\\server\share") at the front, and reading "/" as a separator too.

#include <string>
#include <string_view>

namespace vkt::platform {

std::string JoinPath(std::string_view a, std::string_view b);

// The lexical cleaning both joiners share, for a path whose first `volume` characters name a
// drive or share (kept as they are): drops empty and "." elements, resolves ".." against the
// element before it (at the root ".." stays the root), keeps leading ".." of a relative path,
// and writes `separator` between elements. "." for nothing left.
std::string CleanPath(std::string_view path, size_t volume, char separator);

}  // namespace vkt::platform
