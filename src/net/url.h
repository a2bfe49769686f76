#pragma once
// The URL pieces of the browser login: query form-encoding and decoding, and the check that an
// Auth Server name fits into "https://<name>/..." as its host and port.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vkt::net {

// Form-encodes one key or value: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte becomes "%" and two upper-case hexadecimal digits.
std::string FormEncode(std::string_view text);

// The key=value pairs of a raw query, decoded ("+" is a blank), in their order. A pair without
// "=" has an empty value. Empty pieces, pieces holding ";" and pieces with a broken "%" escape
// are left out.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);

// Every value of `key` in `query`, in order.
std::vector<std::string> QueryValues(const std::vector<std::pair<std::string, std::string>>& query,
                                     std::string_view key);

// Accepts a host name, an IPv4 address or a bracketed IPv6 address, optionally followed by ":"
// and a decimal port; anything else (blanks, "/", "?", "@", a bad port) is an error.
Status CheckHostPort(std::string_view name);

}  // namespace vkt::net
