// Authorized-keys text (user certificate and host CA files): any parsed key encodes back to a
// line that parses to the same key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/authorized_keys.h"

namespace ssh = vkt::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed =
      ssh::ParseAuthorizedKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  auto again = ssh::ParseAuthorizedKey(ssh::MarshalAuthorizedKey(*parsed->key));
  if (!again || !ssh::KeysEqual(*parsed->key, *again->key)) std::abort();
  return 0;
}
