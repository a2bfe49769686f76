#pragma once
// The host certificate checker of an `ssh` run: servers are accepted only with an OpenSSH host
// certificate signed by the host CA whose certificate login stored in the state directory.

#include <memory>
#include <string>

#include "common/paths.h"
#include "ssh/cert_checker.h"
#include "ssh/keys.h"

namespace vkt::ssh_client {

// A checker that trusts the key that signed the first certificate in the host CA file, a file of
// the state directory `state`. The file is read on every check (each key exchange), not here.
ssh::CertChecker GetHostCertChecker(const common::StatePaths& state, const std::string& hostCAPath);

// Whether `authority` signed the host certificate that the server at `address` presented: true
// when it is the signature key of the host CA file's first certificate. A file that is unreadable
// or holds no certificate is a fatal log entry and an error of kind Credentials, which fails the
// key exchange and ends the run with exit status 1.
Result<bool> HostAuthorityCheck(const common::StatePaths& state, const std::string& hostCAPath,
                                const ssh::PublicKey& authority, const std::string& address);

}  // namespace vkt::ssh_client
