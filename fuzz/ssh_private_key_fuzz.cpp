// Private key files in every accepted form. A passphrase is given only for the traditional PEM
// encryption: the OpenSSH and PKCS#8 forms carry their own work factors, which a fuzzer would
// turn into time-outs.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/private_key.h"

namespace ssh = vkt::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> passphrase;
  if (text.find("Proc-Type") != std::string_view::npos) passphrase = "fuzz";
  ssh::PrivateKeyParse parsed = ssh::ParsePrivateKey(text, passphrase);
  if (parsed.outcome == ssh::PrivateKeyParse::Outcome::Parsed) {
    if (!parsed.signer) std::abort();
    const ssh::Bytes message = {1, 2, 3};
    for (const std::string& algorithm : parsed.signer->Algorithms()) {
      auto sig = parsed.signer->Sign(message, algorithm);
      // A key whose parts do not fit together may fail to sign, never sign wrongly.
      if (sig && !parsed.signer->Public().Verify(message, *sig)) std::abort();
    }
  } else if (parsed.signer || parsed.error.empty()) {
    std::abort();
  }
  return 0;
}
