#pragma once
// Whole-file reading and writing with error texts in the system's usual form
// ("open /home/alice/.vkt/config.json: no such file or directory").

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace vkt::common {

// The system's text for an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int err);

// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);

// Writes `data` as the whole file: created with `mode` (before the umask) when missing,
// otherwise truncated and rewritten, keeping its permission bits.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and its missing parents with permission bits 0777 (before the umask).
Status MakeDirAll(const std::string& path);

}  // namespace vkt::common
