#pragma once
// Private keys from their usual files: PEM "RSA PRIVATE KEY" (PKCS#1) and "EC PRIVATE KEY"
// (SEC 1), plain or with the traditional "Proc-Type: 4,ENCRYPTED" / "DEK-Info" headers
// (DES-EDE3-CBC, AES-128/192/256-CBC); "PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" (PKCS#8); and
// "OPENSSH PRIVATE KEY", plain or protected with bcrypt_pbkdf and AES (CTR, CBC or GCM).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keys.h"

namespace vkt::ssh {

struct PrivateKeyParse {
  enum class Outcome {
    Parsed,           // `signer` holds the key
    NeedsPassphrase,  // the key is encrypted and no passphrase was given
    Failed,           // malformed, unsupported, or the passphrase is wrong
  };
  Outcome outcome = Outcome::Failed;
  std::unique_ptr<Signer> signer;
  std::string error;  // why, unless parsed
};

// Parses the first PEM block of `text`. `passphrase` decrypts an encrypted key; without one an
// encrypted key gives NeedsPassphrase. A passphrase given for a plain key is not used.
PrivateKeyParse ParsePrivateKey(std::string_view text,
                                const std::optional<std::string>& passphrase = std::nullopt);

}  // namespace vkt::ssh
