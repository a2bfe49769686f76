#pragma once
// The user certificate signer of an `ssh` run: the user's OpenSSH certificate presented for
// public-key authentication, signatures made with the private key it certifies.

#include <memory>
#include <string>

#include "ssh/keys.h"

namespace vkt::ssh_client {

// Loads the certificate and the private key, asking for the passphrase on the terminal when the
// key is encrypted. Returns only on success: every failure ends the process with exit status 1
// (a fatal log entry with nothing on the console, or for the passphrase a console line).
std::shared_ptr<const ssh::Signer> getUserCertSigner(const std::string& certPath,
                                                     const std::string& keyPath);

}  // namespace vkt::ssh_client
