#pragma once
// The platform's path joiner: joins the non-empty elements with the platform's separator and
// cleans the result (no "." or ".." elements, no doubled separators); "" when all are empty.

#include <string>
#include <string_view>

namespace vkt::platform {

std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vkt::platform
