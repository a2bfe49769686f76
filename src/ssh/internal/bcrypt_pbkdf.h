#pragma once
// bcrypt_pbkdf: the key derivation of passphrase-protected OpenSSH private keys. PBKDF2-like
// rounds of a SHA-512 pre-hashed bcrypt core (eksblowfish), with its output bytes spread
// across the key rather than concatenated.

#include <cstdint>
#include <string_view>

#include "wire.h"

namespace vkt::ssh {

// Fills `key` from the passphrase and salt; false for an empty passphrase, an empty salt, an
// empty or too long key (over 1024 bytes) or zero rounds.
bool BcryptPbkdf(std::string_view passphrase, ByteView salt, uint32_t rounds,
                 std::span<uint8_t> key);

}  // namespace vkt::ssh
