#pragma once
// The host certificate checker of an `ssh` run: servers are accepted only with an OpenSSH host
// certificate signed by the host CA whose certificate login stored in the state directory.

#include <memory>
#include <string>

#include "common/process_end.h"
#include "ssh/cert_checker.h"
#include "ssh/keys.h"

namespace vkt::ssh_client {

// A checker that trusts the key that signed the first certificate in the host CA file. The file
// is read on every check (each key exchange), not here. When the file is unusable, the key is
// refused and the end of the run (fatal entry written, exit status 1) is kept in `handOver` for
// the main thread, as the check may run on the engine's reader thread.
ssh::CertChecker getHostCertChecker(const std::string& hostCAPath,
                                    std::shared_ptr<HandOver> handOver);

// Whether `authority` signed the host certificate that the server at `address` presented: true
// when it is the signature key of the host CA file's first certificate. Ends the process (fatal
// log entry, exit status 1) when the file is unreadable or holds no certificate.
bool hostAuthorityCheck(const std::string& hostCAPath, const ssh::PublicKey& authority,
                        const std::string& address);

}  // namespace vkt::ssh_client
