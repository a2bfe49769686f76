#pragma once
// The user certificate signer of an `ssh` run: the user's OpenSSH certificate presented for
// public-key authentication, signatures made with the private key it certifies.

#include <memory>
#include <string>

#include "base/result.h"
#include "common/paths.h"
#include "common/reporter.h"
#include "ssh/keys.h"

namespace vkt::ssh_client {

// Loads the certificate and the private key, files of the state directory `state`, asking for the
// passphrase through `reporter` when the key is encrypted. A file that cannot be used is a fatal
// log entry and an error of kind Credentials; a passphrase that cannot be read or does not decrypt
// the key is an error of kind Exit with its own line.
Result<std::shared_ptr<const ssh::Signer>> GetUserCertSigner(const common::StatePaths& state,
                                                             const std::string& certPath,
                                                             const std::string& keyPath,
                                                             common::Reporter& reporter);

}  // namespace vkt::ssh_client
