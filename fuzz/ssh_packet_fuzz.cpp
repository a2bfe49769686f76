// Server bytes as the client's transport reads them: version exchange, unencrypted packets,
// KEXINIT negotiation and key-exchange replies; then, for each cipher, one packet opened with
// fixed keys (length checks, MAC and tag checks on arbitrary input).

#include <algorithm>
#include <cstdint>

#include "ssh/internal/cipher.h"
#include "ssh/internal/transport.h"
#include "ssh_scripted_peer.h"

namespace ssh = vkt::ssh;

namespace {

void OpenWithCipher(const std::string& cipher, const std::string& mac, const uint8_t* data,
                    size_t size) {
  auto spec = ssh::LookupCipher(cipher);
  ssh::Bytes key(spec->keySize, 7), iv(spec->ivSize, 9),
      macKey(mac.empty() ? 0 : *ssh::MacKeySize(mac), 3);
  auto c = ssh::MakePacketCipher(cipher, mac, key, iv, macKey, false);
  if (!c || size < (*c)->LengthPrefixSize()) return;
  ssh::Bytes buf(data, data + size);
  auto opened = (*c)->OpenLength(0, buf.data());
  if (!opened) return;
  uint32_t len = *opened;
  // The transport's checks before Open; Open itself must cope with any bytes of that size.
  if (len < 5 || len > ssh::kMaxPacketSize) return;
  if (size < 4 + size_t(len) + (*c)->MacSize()) return;
  (void)(*c)->Open(0, buf.data(), 4 + size_t(len), buf.data() + 4 + len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    ssh::Transport t(std::make_unique<ssh::testing::ScriptedPeer>(ssh::Bytes(data, data + size),
                                                                  nullptr, /*shortReads=*/true),
                     ssh::testing::AcceptAnyHostKey("fuzz:22"));
    if (t.Handshake()) {
      for (int i = 0; i < 16 && t.ReadPacket(); ++i) {
      }
    }
  }
  OpenWithCipher("aes128-gcm@openssh.com", "", data, size);
  OpenWithCipher("chacha20-poly1305@openssh.com", "", data, size);
  OpenWithCipher("aes128-ctr", "hmac-sha2-256", data, size);
  OpenWithCipher("aes256-ctr", "hmac-sha2-512-etm@openssh.com", data, size);
  return 0;
}
