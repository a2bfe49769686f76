/*
 * Converts between bytes and Base64 with OpenSSL's block functions, adding the strict input checks
 * that OpenSSL does not make itself.
 */
#include "internal/base64.h"

#include <openssl/evp.h>

#include <climits>

namespace vkt::ssh {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string EncodeBase64(ByteView data) {
  // OpenSSL also writes a terminating NUL, hence the extra byte: 4 input bytes need 8 characters
  // and 9 bytes of room.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Bytes> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i)
    if (!IsBase64Char(text[i])) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // OpenSSL counts padding as decoded zero bytes: "QQ==" yields 3 bytes, of which the 2 for
  // padding are cut.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace vkt::ssh
