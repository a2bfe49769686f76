/*
 * Hashes the bytes with SHA-256 and spells each digest byte as two hexadecimal digits, the high
 * half first: 0xa7 becomes "a7".
 */
#include "enrol/fingerprint.h"

#include <openssl/sha.h>

namespace vkt::enrol {

std::string GetCertFingerprint(std::string_view der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace vkt::enrol
