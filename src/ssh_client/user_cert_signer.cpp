/*
 * Builds one signer out of two files, a certificate and a private key, and gives up at the first
 * step that fails. The certificate is read and parsed before the key file is opened, so an
 * unreadable one ends the run before a passphrase is asked for. Whether the parsed key really is a
 * certificate is checked only once the private key is at hand, just before the two are joined.
 */
#include "ssh_client/user_cert_signer.h"

#include <openssl/crypto.h>

#include <optional>

#include "base/wiped.h"
#include "common/log.h"
#include "platform/terminal.h"
#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"
#include "ssh/private_key.h"

namespace vkt::ssh_client {
namespace {

// A credential failure: the fatal entry in the log, nothing on the console.
template <class... P>
Error Fatal(const P&... parts) {
  // The text that LogFatal returns becomes the error's message. Since the kind is not Failure,
  // StepFailed hands such an error on unchanged and does not log it a second time.
  return MakeError(common::LogFatal(parts...), ErrorKind::Credentials);
}

}  // namespace

Result<std::shared_ptr<const ssh::Signer>> GetUserCertSigner(const common::StatePaths& state,
                                                             const std::string& certPath,
                                                             const std::string& keyPath,
                                                             common::Reporter& reporter) {
  auto certText = state.Read(certPath);
  if (!certText) return Fatal("Failed to load user certificate: ", certPath);
  auto certKey = ssh::ParseAuthorizedKey(*certText);
  if (!certKey) return Fatal("Failed to parse user certificate: ", certPath);

  auto keyFile = state.Read(keyPath);
  if (!keyFile) return Fatal("Failed to load user private key: ", keyPath);
  // As ssh does, a key that others can read is taken for a key that others have.
  if (auto st = state.CheckPrivateKey(keyPath); !st) {
    return Fatal("Unprotected user private key: ", st.error().message);
  }
  // Kept until the function returns, because an encrypted key is parsed twice from this text:
  // first without a passphrase, then with it.
  const Wiped<std::string> keyText(std::move(*keyFile));
  ssh::PrivateKeyParse key = ssh::ParsePrivateKey(keyText.value);
  if (key.outcome == ssh::PrivateKeyParse::Outcome::NeedsPassphrase) {
    // The prompt stays on its line: nothing is written after the passphrase is entered.
    reporter.Prompt("Enter the passphrase to decrypt your private key: ");
    auto line = platform::ReadPassword();
    if (!line) return Told("Error: Failed reading the passphrase.");
    std::optional<std::string> passphrase(std::move(*line));
    key = ssh::ParsePrivateKey(keyText.value, passphrase);
    // Comes after the parse that needs the passphrase and before the outcome is looked at, so a
    // wrong passphrase is wiped as well.
    OPENSSL_cleanse(passphrase->data(), passphrase->size());
    if (key.outcome != ssh::PrivateKeyParse::Outcome::Parsed) {
      return Told("Error: Failed to decrypt the private key with the passphrase provided.");
    }
  }
  // Catches a first parse that failed for a reason other than a missing passphrase; after a prompt
  // the outcome is already Parsed here.
  if (key.outcome != ssh::PrivateKeyParse::Outcome::Parsed) {
    return Fatal("Failed to parse user private key: ", keyPath);
  }

  std::shared_ptr<const ssh::PublicKey> presented = std::move(certKey->key);
  // The cast gives null when the file held a key of another type, which the next line turns into
  // an error.
  auto cert = std::dynamic_pointer_cast<const ssh::Certificate>(presented);
  if (!cert) return Fatal("Host public key file is not a SSH certificate");
  auto signer = ssh::NewCertSigner(std::move(cert), std::move(key.signer));
  if (!signer) return Fatal("Failed to parse signer from cert");
  return std::shared_ptr<const ssh::Signer>(std::move(*signer));
}

}  // namespace vkt::ssh_client
