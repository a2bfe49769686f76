#pragma once
// Checks a JSON text byte by byte and words the first fault the way the usual scanners do:
// "invalid character '}' looking for beginning of object key string", "unexpected end of JSON
// input". The reader runs it before parsing, so that the errors users see are exact.

#include <optional>
#include <string>
#include <string_view>

namespace vkt::common::json {

// The syntax error's text, or nullopt for a valid text.
std::optional<std::string> CheckSyntax(std::string_view text);

}  // namespace vkt::common::json
