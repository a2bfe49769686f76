#include "ssh_client/host_cert_checker.h"

#include "common/file.h"
#include "common/log.h"
#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"

namespace vkt::ssh_client {

bool hostAuthorityCheck(const std::string& hostCAPath, const ssh::PublicKey& authority,
                        const std::string& address) {
  common::LogLine(common::Level::Info, "hostname: ", address);
  // Read afresh every time: a host CA rotated by a login while a session runs counts at once.
  auto text = common::ReadFile(hostCAPath);
  if (!text) common::LogFatal("Failed to read host ca public key ");
  auto caKey = ssh::ParseAuthorizedKey(*text);
  if (!caKey) common::LogFatal("Failed to parse host ca public key");
  auto* caCert = dynamic_cast<const ssh::Certificate*>(caKey->key.get());
  if (!caCert) common::LogFatal("Failed: host ca public key not a certificate.");
  // The CA is the key that signed the file's certificate, not the key it certifies.
  return ssh::KeysEqual(authority, *caCert->signatureKey);
}

ssh::CertChecker getHostCertChecker(const std::string& hostCAPath,
                                    std::shared_ptr<HandOver> handOver) {
  ssh::CertChecker checker;
  checker.isHostAuthority = [hostCAPath, handOver](const ssh::PublicKey& authority,
                                                   const std::string& address) {
    // In a re-key this runs on the engine's reader thread, which must not end the run: the end
    // goes to the main thread, and the refused key ends the connection it is waiting on.
    try {
      return hostAuthorityCheck(hostCAPath, authority, address);
    } catch (ProcessEnd& end) {
      handOver->Keep(std::move(end));
      return false;
    }
  };
  // Certificates are short-lived; nothing is revoked.
  checker.isRevoked = [](const ssh::Certificate&) { return false; };
  return checker;
}

}  // namespace vkt::ssh_client
