#pragma once
// The server's side of a real transport for the engine's tests: an in-memory byte stream between
// the two sides, and a server that takes a client through the version exchange and key
// exchanges (curve25519-sha256 with strict key exchange, an ssh-ed25519 host key, aes128-gcm),
// and can put messages of its own choosing where a well-behaved server would not.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ssh/internal/cipher.h"
#include "ssh/internal/kex.h"
#include "ssh/internal/messages.h"
#include "ssh/internal/packet_framing.h"
#include "ssh/keys.h"
#include "ssh/stream.h"
#include "ssh_test_support.h"

namespace vkt::ssh::testing {

// One end of an in-memory duplex stream: reads what the other end wrote. Closing either end ends
// both directions; reads then return what is left, then 0.
class PipeEnd : public Stream {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint8_t> toward[2];  // bytes on their way to end 0 and end 1
    bool closed = false;
  };
  PipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}
  ~PipeEnd() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(shared_->m);
    auto& in = shared_->toward[side_];
    shared_->cv.wait(lock, [&] { return !in.empty() || shared_->closed; });
    size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Status Write(ByteView data, bool) override {
    std::lock_guard lock(shared_->m);
    if (shared_->closed) return MakeError("pipe closed");
    shared_->toward[1 - side_].insert(shared_->toward[1 - side_].end(), data.begin(), data.end());
    shared_->cv.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(shared_->m);
    shared_->closed = true;
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
  int side_;
};

// The client's end and the server's end of a fresh pipe.
inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe() {
  auto shared = std::make_shared<PipeEnd::Shared>();
  return {std::make_unique<PipeEnd>(shared, 0), std::make_unique<PipeEnd>(shared, 1)};
}

class ServerPeer {
 public:
  explicit ServerPeer(std::unique_ptr<Stream> stream)
      : framing_(std::move(stream)), hostKey_(NewSigner(kKeySpecs[0])) {}

  // The version exchange and the first key exchange; `between` goes out right after the
  // server's KEXINIT, in the clear.
  Status Handshake(const std::vector<Bytes>& between = {}) {
    if (auto st = framing_.WriteVersion(kVersion); !st) return st;
    auto version = framing_.ReadVersion();
    if (!version) return version.error();
    clientVersion_ = *version;
    return Exchange(between);
  }

  // A key exchange that the server starts; `between` goes out right after its KEXINIT, under the
  // old keys. What the client sends before its own KEXINIT is passed over.
  Status Rekey(const std::vector<Bytes>& between) { return Exchange(between); }

  Status Send(ByteView payload) { return framing_.WritePacket(payload, true); }
  Result<Bytes> Receive() {
    auto p = framing_.ReadPacket();
    if (!p) return p.error();
    return Bytes(p->begin(), p->end());
  }
  void Close() { framing_.Close(); }

 private:
  static constexpr char kVersion[] = "SSH-2.0-TestPeer_1.0";
  static constexpr char kKex[] = "curve25519-sha256";
  static constexpr char kCipher[] = "aes128-gcm@openssh.com";

  Status Exchange(const std::vector<Bytes>& between) {
    KexInit init;
    init.kex_algorithms = {kKex, "kex-strict-s-v00@openssh.com"};
    init.server_host_key_algorithms = {"ssh-ed25519"};
    init.encryption_algorithms_client_to_server = {kCipher};
    init.encryption_algorithms_server_to_client = {kCipher};
    init.mac_algorithms_client_to_server = {"hmac-sha2-256"};
    init.mac_algorithms_server_to_client = {"hmac-sha2-256"};
    init.compression_algorithms_client_to_server = {"none"};
    init.compression_algorithms_server_to_client = {"none"};
    const Bytes ours = MarshalKexInit(init);
    if (auto st = Send(ours); !st) return st;
    for (const auto& p : between) {
      if (auto st = Send(p); !st) return st;
    }
    Result<Bytes> theirs = Receive();
    while (theirs && (*theirs)[0] != kMsgKexInit) theirs = Receive();
    if (!theirs) return theirs.error();
    auto ecdhInit = Receive();
    if (!ecdhInit) return ecdhInit.error();
    return Reply(ours, *theirs, *ecdhInit);
  }

  // The answer to the client's ECDH init, then NEWKEYS both ways.
  Status Reply(const Bytes& ours, const Bytes& theirs, const Bytes& ecdhInit) {
    Reader r(ecdhInit);
    r.Byte();
    auto clientPublic = r.String();
    auto m = MakeKexMethod(kKex);
    if (!clientPublic || !m) return MakeError("bad ECDH init");
    auto k = (*m)->SharedSecret(*clientPublic);
    if (!k) return k.error();
    const Bytes hostBlob = hostKey_->Public().Marshal();
    ExchangeHashInput hashInput{
        clientVersion_,       kVersion, theirs, ours, hostBlob, *clientPublic,
        (*m)->ClientPublic(), false,    *k};
    auto h = ExchangeHash((*m)->Hash(), hashInput);
    if (!h) return h.error();
    if (sessionId_.empty()) sessionId_ = *h;
    auto signature = hostKey_->Sign(*h, "ssh-ed25519");
    if (!signature) return signature.error();
    Writer reply;
    reply.Byte(kMsgKexDhReply).String(hostBlob).String((*m)->ClientPublic()).String(*signature);
    const uint8_t newKeys = kMsgNewKeys;
    if (auto st = Send(reply.bytes()); !st) return st;
    if (auto st = Send(ByteView(&newKeys, 1)); !st) return st;
    auto out = Cipher((*m)->Hash(), *k, *h, "BDF", true);
    if (!out) return out.error();
    framing_.SetCipherOut(std::move(*out), true);
    auto theirNewKeys = Receive();
    if (!theirNewKeys) return theirNewKeys.error();
    if (*theirNewKeys != Bytes{kMsgNewKeys}) return MakeError("no NEWKEYS from the client");
    auto in = Cipher((*m)->Hash(), *k, *h, "ACE", false);
    if (!in) return in.error();
    framing_.SetCipherIn(std::move(*in), true);
    return {};
  }

  // `letters`: IV, key, integrity key (RFC 4253 section 7.2).
  Result<std::unique_ptr<PacketCipher>> Cipher(const EVP_MD* md, ByteView k, ByteView h,
                                               const char (&letters)[4], bool encrypt) {
    const CipherSpec spec = *LookupCipher(kCipher);
    auto iv = DeriveKey(md, k, h, letters[0], sessionId_, spec.ivSize);
    auto key = DeriveKey(md, k, h, letters[1], sessionId_, spec.keySize);
    if (!iv || !key) return MakeError("key derivation failed");
    return MakePacketCipher(kCipher, "", *key, *iv, {}, encrypt);
  }

  PacketFraming framing_;
  std::unique_ptr<Signer> hostKey_;
  std::string clientVersion_;
  Bytes sessionId_;
};

}  // namespace vkt::ssh::testing
