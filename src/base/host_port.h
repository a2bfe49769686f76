#pragma once
// Addresses in the form they are dialled.

#include <string>
#include <utility>

#include "base/result.h"

namespace vkt::base {

// Splits "host:port" or "[host]:port" by the rules of Go's net.SplitHostPort; errors read
// "address A: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

}  // namespace vkt::base
