#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as used in key files.

#include <optional>
#include <string>
#include <string_view>

#include "wire.h"

namespace vkt::ssh {

std::string EncodeBase64(ByteView data);
// Strict: the length is a multiple of four, padding only at the end, no other characters.
std::optional<Bytes> DecodeBase64(std::string_view text);

}  // namespace vkt::ssh
