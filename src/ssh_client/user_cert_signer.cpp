#include "ssh_client/user_cert_signer.h"

#include <openssl/crypto.h>

#include <iostream>
#include <optional>

#include "common/file.h"
#include "common/log.h"
#include "common/process_end.h"
#include "platform/file.h"
#include "platform/terminal.h"
#include "ssh/authorized_keys.h"
#include "ssh/certificate.h"
#include "ssh/private_key.h"
#include "ssh/wiped.h"

namespace vkt::ssh_client {
namespace {

using common::LogFatal;

// A console failure: the line on standard output, nothing logged, exit status 1.
[[noreturn]] void consoleFailure(const char* line) {
  std::cout << line << std::endl;
  Exit();
}

}  // namespace

std::shared_ptr<const ssh::Signer> getUserCertSigner(const std::string& certPath,
                                                     const std::string& keyPath) {
  auto certText = common::ReadFile(certPath);
  if (!certText) LogFatal("Failed to load user certificate: ", certPath);
  auto certKey = ssh::ParseAuthorizedKey(*certText);
  if (!certKey) LogFatal("Failed to parse user certificate: ", certPath);

  auto keyFile = common::ReadFile(keyPath);
  if (!keyFile) LogFatal("Failed to load user private key: ", keyPath);
  // As ssh does, a key that others can read is taken for a key that others have.
  if (auto st = platform::CheckPrivateKeyFile(keyPath); !st) {
    LogFatal("Unprotected user private key: ", st.error().message);
  }
  const Wiped<std::string> keyText(std::move(*keyFile));
  ssh::PrivateKeyParse key = ssh::ParsePrivateKey(keyText.value);
  if (key.outcome == ssh::PrivateKeyParse::Outcome::NeedsPassphrase) {
    // The prompt stays on its line: nothing is written after the passphrase is entered.
    std::cout << "Enter the passphrase to decrypt your private key: " << std::flush;
    auto line = platform::ReadPassword();
    if (!line) consoleFailure("Error: Failed reading the passphrase.");
    std::optional<std::string> passphrase(std::move(*line));
    key = ssh::ParsePrivateKey(keyText.value, passphrase);
    OPENSSL_cleanse(passphrase->data(), passphrase->size());
    if (key.outcome != ssh::PrivateKeyParse::Outcome::Parsed) {
      consoleFailure("Error: Failed to decrypt the private key with the passphrase provided.");
    }
  }
  if (key.outcome != ssh::PrivateKeyParse::Outcome::Parsed) {
    LogFatal("Failed to parse user private key: ", keyPath);
  }

  std::shared_ptr<const ssh::PublicKey> presented = std::move(certKey->key);
  auto cert = std::dynamic_pointer_cast<const ssh::Certificate>(presented);
  if (!cert) LogFatal("Host public key file is not a SSH certificate");
  auto signer = ssh::NewCertSigner(std::move(cert), std::move(key.signer));
  if (!signer) LogFatal("Failed to parse signer from cert");
  return std::move(*signer);
}

}  // namespace vkt::ssh_client
