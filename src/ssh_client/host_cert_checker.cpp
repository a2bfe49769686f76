#include "ssh_client/host_cert_checker.h"

#include "common/log.h"
#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"

namespace vkt::ssh_client {
namespace {

Error Fatal(const char* text) { return MakeError(common::LogFatal(text), ErrorKind::Credentials); }

}  // namespace

Result<bool> HostAuthorityCheck(const common::StatePaths& state, const std::string& hostCAPath,
                                const ssh::PublicKey& authority, const std::string& address) {
  common::LogLine(common::Level::Info, "hostname: ", address);
  // Read afresh every time: a host CA rotated by a login while a session runs counts at once.
  auto text = state.Read(hostCAPath);
  if (!text) return Fatal("Failed to read host ca public key ");
  auto caKey = ssh::ParseAuthorizedKey(*text);
  if (!caKey) return Fatal("Failed to parse host ca public key");
  auto* caCert = dynamic_cast<const ssh::Certificate*>(caKey->key.get());
  if (!caCert) return Fatal("Failed: host ca public key not a certificate.");
  // The CA is the key that signed the file's certificate, not the key it certifies.
  return ssh::KeysEqual(authority, *caCert->signatureKey);
}

ssh::CertChecker GetHostCertChecker(const common::StatePaths& state,
                                    const std::string& hostCAPath) {
  ssh::CertChecker checker;
  // In a re-key this runs on the engine's reader thread: an error ends the connection, and the
  // main thread, waiting on it, ends the run.
  checker.isHostAuthority = [state, hostCAPath](const ssh::PublicKey& authority,
                                                const std::string& address) {
    return HostAuthorityCheck(state, hostCAPath, authority, address);
  };
  // Certificates are short-lived; nothing is revoked.
  checker.isRevoked = [](const ssh::Certificate&) { return false; };
  return checker;
}

}  // namespace vkt::ssh_client
