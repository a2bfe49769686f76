// Public key blobs as servers send them (host keys) and as key files hold them: whatever
// parses must encode back to the same bytes, and checking signatures and certificates with it
// must not crash.

#include <cstdint>
#include <cstdlib>

#include "ssh/cert_checker.h"
#include "ssh/keys.h"

namespace ssh = vkt::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ssh::ByteView input(data, size);
  auto key = ssh::ParsePublicKey(input);
  if (!key) return 0;
  ssh::Bytes blob = (*key)->Marshal();
  if (blob != ssh::Bytes(input.begin(), input.end())) std::abort();  // encoding is canonical
  auto again = ssh::ParsePublicKey(blob);
  if (!again || !ssh::KeysEqual(**key, **again)) std::abort();
  // The input doubles as a signature over itself.
  (void)(*key)->Verify(input, input);
  ssh::CertChecker checker;
  checker.isHostAuthority = [](const ssh::PublicKey&, const std::string&) { return true; };
  checker.clock = [] { return int64_t{1700000000}; };
  (void)checker.CheckHostKey("host.example:22", **key);
  return 0;
}
