#pragma once

#include <string>
#include <string_view>

namespace vkt::enrol {

// SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal digits.
std::string GetCertFingerprint(std::string_view der);

}  // namespace vkt::enrol
