// Server bytes as the client's transport reads them: version exchange, unencrypted packets,
// KEXINIT negotiation and key-exchange replies; then, for each cipher, one packet opened with
// fixed keys (length checks, MAC and tag checks on arbitrary input).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ssh/internal/cipher.h"
#include "ssh/internal/transport.h"

namespace ssh = vkt::ssh;

namespace {

class BytesStream : public ssh::Stream {
 public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  vkt::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Short reads, as a socket gives them, exercise the refilling of the buffer.
    size_t n = std::min({buf.size(), size_ - pos_, size_t(1 + pos_ % 997)});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  vkt::Status Write(ssh::ByteView, bool) override { return {}; }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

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
  ssh::TransportConfig config;
  config.address = "fuzz:22";
  config.hostKeyCallback = [](const std::string&, const ssh::PublicKey&) -> vkt::Status {
    return {};
  };
  {
    ssh::Transport t(std::make_unique<BytesStream>(data, size), config);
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
