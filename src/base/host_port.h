#pragma once
// Addresses in the form they are dialled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vkt::base {

// Splits "host:port" or "[host]:port" by the rules of Go's net.SplitHostPort; errors read
// "address A: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// A TCP port in decimal, 0 to 65535, digits only; nothing for anything else.
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace vkt::base
