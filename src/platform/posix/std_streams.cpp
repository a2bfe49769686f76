#include "platform/std_streams.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/env.h"

namespace vkt::platform {

base::Charset ConsoleCharset() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string value = GetEnv(name);
    if (value.empty()) continue;
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const bool utf8 = value.find("UTF-8") != value.npos || value.find("UTF8") != value.npos;
    return utf8 ? base::Charset::Utf8 : base::Charset::Other;
  }
  return base::Charset::Other;
}

// POSIX streams carry bytes unchanged and a terminal decodes them itself: nothing to set up.
StandardStreams::StandardStreams() = default;
StandardStreams::~StandardStreams() = default;

}  // namespace vkt::platform
