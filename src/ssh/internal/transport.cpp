#include "internal/transport.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include "base/openssl_ptr.h"
#include "base/wiped.h"

namespace vkt::ssh {
namespace {

constexpr char kDefaultVersion[] = "SSH-2.0-EngineSSH_1.0";
constexpr char kExtInfoClient[] = "ext-info-c";
constexpr char kStrictClient[] = "kex-strict-c-v00@openssh.com";
constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";
constexpr uint64_t kRekeyPackets = uint64_t(1) << 31;
// What may be held back during a key exchange: replies to what the server sent just before its
// KEXINIT, requests, window adjustments, EOF and CLOSE; a few small packets.
constexpr size_t kMaxHeldBack = 256 * 1024;

std::string JoinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The first of our names that the server also offers (RFC 4253 section 7.1).
Result<std::string> Choose(const char* what, const std::vector<std::string>& ours,
                           const std::vector<std::string>& theirs) {
  for (const auto& n : ours) {
    if (std::find(theirs.begin(), theirs.end(), n) != theirs.end()) return n;
  }
  return MakeError(std::string("ssh: no common algorithm for ") + what +
                   "; client offered: " + JoinList(ours) + ", server offered: " + JoinList(theirs));
}

bool Contains(const std::vector<std::string>& v, const char* name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

// What the keys of a key exchange are derived from (RFC 4253 section 7.2).
struct KeySource {
  const EVP_MD* md;
  ByteView K, H, sessionId;
};

// A packet cipher keyed from the key exchange: `letters` names the IV, encryption key and
// integrity key. The names are negotiated ones, so the engine implements them.
Result<std::unique_ptr<PacketCipher>> MakeCipher(const KeySource& from, const std::string& cipher,
                                                 const std::string& mac, const char (&letters)[4],
                                                 bool encrypt) {
  CipherSpec spec = *LookupCipher(cipher);
  size_t macSize = mac.empty() ? 0 : *MacKeySize(mac);
  const auto derive = [&from](char letter, size_t size) {
    return DeriveKey(from.md, from.K, from.H, letter, from.sessionId, size);
  };
  auto iv = derive(letters[0], spec.ivSize);
  if (!iv) return iv.error();
  auto key = derive(letters[1], spec.keySize);
  if (!key) return key.error();
  const Wiped<Bytes> wipedKey(std::move(*key));
  auto macKey = derive(letters[2], macSize);
  if (!macKey) return macKey.error();
  const Wiped<Bytes> wipedMacKey(std::move(*macKey));
  return MakePacketCipher(cipher, mac, wipedKey.value, *iv, wipedMacKey.value, encrypt);
}

Error DisconnectError(ByteView payload) {
  Reader r(payload);
  r.Byte();
  auto code = r.U32();
  auto text = r.Text();
  // The description is the server's text as sent: whoever shows it on a terminal escapes it.
  return MakeError("ssh: disconnect, reason " + std::to_string(code.value_or(0)) + ": " +
                   text.value_or(""));
}

}  // namespace

Transport::Transport(std::unique_ptr<Stream> stream, TransportConfig config)
    : config_(std::move(config)), framing_(std::move(stream)) {
  // What the caller did not check is checked here: unknown names would have no implementation.
  config_.algorithms = config_.algorithms.WithDefaults();
  clientVersion_ = config_.clientVersion.empty() ? kDefaultVersion : config_.clientVersion;
}

Transport::~Transport() = default;

void Transport::Close() {
  framing_.Close();
  {
    // Writers waiting for a key exchange that will now never end give up.
    std::lock_guard lock(writeMu_);
    if (writeStatus_) writeStatus_ = MakeError("ssh: connection closed");
  }
  kexDone_.notify_all();
}

std::vector<std::string> Transport::ServerSigAlgs() const {
  std::lock_guard lock(infoMu_);
  return serverSigAlgs_;
}

Negotiated Transport::LastNegotiated() const {
  std::lock_guard lock(infoMu_);
  return negotiated_;
}

Status Transport::ExchangeVersions() {
  {
    std::lock_guard lock(writeMu_);
    if (auto st = framing_.WriteVersion(clientVersion_); !st) return st;
  }
  auto version = framing_.ReadVersion();
  if (!version) return version.error();
  serverVersion_ = std::move(*version);
  return {};
}

bool Transport::InputPending(std::chrono::milliseconds within) {
  return framing_.InputPending(within);
}

Status Transport::SendLocked(std::span<const PayloadParts> packets, bool wait) {
  if (!writeStatus_) return writeStatus_;
  writeStatus_ = framing_.WritePackets(packets, wait);
  return writeStatus_;
}

// RFC 4344 section 3.2: after 2^(L/4) blocks for an L-bit block cipher; ciphers with smaller
// blocks (ChaCha20's accounting unit here) after 1 GiB, as RFC 4253 section 9 recommends.
uint64_t Transport::RekeyLimit(const PacketCipher& c) const {
  if (config_.rekeyBytes) return config_.rekeyBytes;
  return c.BlockSize() >= 16 ? (uint64_t(1) << 32) * c.BlockSize() : uint64_t(1) << 30;
}

void Transport::MaybeRekeyLocked() {
  if (kexActive_ || !firstKexDone_) return;
  if (framing_.bytesOut() >= rekeyLimit_ || framing_.packetsOut() >= kRekeyPackets)
    (void)SendKexInitLocked();
}

Status Transport::WritePackets(std::span<const PayloadParts> packets, bool wait) {
  std::unique_lock lock(writeMu_);
  // Only key-exchange messages may go out between our KEXINIT and NEWKEYS. Bulk data waits for
  // the new keys rather than queue, so that memory stays bounded whatever window the server
  // granted and however long it takes over the exchange (the reading thread runs the exchange
  // and cannot wait for it). Other messages are few and small, and nobody waits for a stalled
  // exchange to close a channel: they are held back, within a bound.
  if (wait && kexActive_ && std::this_thread::get_id() != reader_.load()) {
    kexDone_.wait(lock, [&] { return !kexActive_ || !writeStatus_; });
  }
  if (!writeStatus_) return writeStatus_;
  if (kexActive_) {
    for (const auto& [head, body] : packets) {
      heldBackBytes_ += head.size() + body.size();
      if (heldBackBytes_ > kMaxHeldBack) {
        writeStatus_ = MakeError("ssh: too many messages held back in a key exchange");
        return writeStatus_;
      }
      Bytes& held = heldBack_.emplace_back(head.begin(), head.end());
      held.insert(held.end(), body.begin(), body.end());
    }
    return {};
  }
  auto st = SendLocked(packets, wait);
  if (st) MaybeRekeyLocked();
  return st;
}

Status Transport::SendKexInitLocked() {
  const AlgorithmConfig& a = config_.algorithms;
  std::vector<std::string> kex = a.kex;
  if (!firstKexDone_) {
    kex.push_back(kExtInfoClient);
    kex.push_back(kStrictClient);
  }
  KexInit init;
  if (RAND_bytes(init.cookie.data(), init.cookie.size()) != 1)
    return OpenSSLError("ssh: random cookie");
  init.kex_algorithms = std::move(kex);
  init.server_host_key_algorithms = a.hostKey;
  init.encryption_algorithms_client_to_server = a.ciphers;
  init.encryption_algorithms_server_to_client = a.ciphers;
  init.mac_algorithms_client_to_server = a.macs;
  init.mac_algorithms_server_to_client = a.macs;
  init.compression_algorithms_client_to_server = {"none"};
  init.compression_algorithms_server_to_client = {"none"};
  ourKexInit_ = MarshalKexInit(init);
  kexActive_ = true;
  return SendLocked(ourKexInit_);
}

Status Transport::Handshake() {
  reader_.store(std::this_thread::get_id());
  if (auto st = ExchangeVersions(); !st) return st;
  {
    std::lock_guard lock(writeMu_);
    if (auto st = SendKexInitLocked(); !st) return st;
  }
  bool stray = false;
  for (;;) {
    auto p = framing_.ReadPacket();
    if (!p) return p.error();
    uint8_t type = (*p)[0];
    if (type == kMsgKexInit) {
      Bytes serverInit(p->begin(), p->end());
      auto parsed = ParseKexInit(serverInit);
      if (!parsed) return parsed.error();
      // Strict key exchange: the server's KEXINIT must be its very first packet.
      if (Contains(parsed->kex_algorithms, kStrictServer) && stray) {
        return MakeError("ssh: strict key exchange: unexpected message before KEXINIT");
      }
      return RunKex(std::move(serverInit));
    }
    if (type == kMsgDisconnect) return DisconnectError(*p);
    if (type != kMsgIgnore && type != kMsgDebug) {
      return MakeError("ssh: unexpected message " + std::to_string(type) + " before key exchange");
    }
    stray = true;
  }
}

Result<ByteView> Transport::ReadKexPacket(bool initial) {
  for (;;) {
    auto p = framing_.ReadPacket();
    if (!p) return p;
    uint8_t type = (*p)[0];
    if (type == kMsgDisconnect) return DisconnectError(*p);
    if (type == kMsgIgnore || type == kMsgDebug || type == kMsgUnimplemented) {
      if (strict_ && initial)
        return MakeError("ssh: strict key exchange: unexpected message during key exchange");
      continue;
    }
    // Only a re-key has a connection above it; the exchange's own messages stay in order.
    if (!initial && IsConnectionMessage(type) && earlyHandler_) {
      if (auto st = earlyHandler_(*p); !st) return st.error();
      continue;
    }
    return p;
  }
}

Result<Negotiated> Transport::Negotiate(const KexInit& theirs) const {
  const AlgorithmConfig& a = config_.algorithms;
  Negotiated n;
  auto kexName = Choose("key exchange", a.kex, theirs.kex_algorithms);
  if (!kexName) return kexName.error();
  n.kex = *kexName;
  auto hostAlg = Choose("host key", a.hostKey, theirs.server_host_key_algorithms);
  if (!hostAlg) return hostAlg.error();
  n.hostKey = *hostAlg;
  auto cipherOut =
      Choose("client to server cipher", a.ciphers, theirs.encryption_algorithms_client_to_server);
  if (!cipherOut) return cipherOut.error();
  n.cipherOut = *cipherOut;
  auto cipherIn =
      Choose("server to client cipher", a.ciphers, theirs.encryption_algorithms_server_to_client);
  if (!cipherIn) return cipherIn.error();
  n.cipherIn = *cipherIn;
  if (!LookupCipher(n.cipherOut)->aead) {
    auto m = Choose("client to server MAC", a.macs, theirs.mac_algorithms_client_to_server);
    if (!m) return m.error();
    n.macOut = *m;
  }
  if (!LookupCipher(n.cipherIn)->aead) {
    auto m = Choose("server to client MAC", a.macs, theirs.mac_algorithms_server_to_client);
    if (!m) return m.error();
    n.macIn = *m;
  }
  if (!Contains(theirs.compression_algorithms_client_to_server, "none") ||
      !Contains(theirs.compression_algorithms_server_to_client, "none")) {
    return MakeError("ssh: no common algorithm for compression");
  }
  return n;
}

Result<Bytes> Transport::ExchangePublicValues(const KexMethod& m, bool initial) {
  {
    Writer w;
    w.Byte(kMsgKexDhInit);
    if (m.PublicIsMpint()) {
      w.MpintFromMagnitude(m.ClientPublic());
    } else {
      w.String(m.ClientPublic());
    }
    std::lock_guard lock(writeMu_);
    if (auto st = SendLocked(w.bytes()); !st) return st.error();
  }
  auto reply = ReadKexPacket(initial);
  if (!reply) return reply.error();
  if ((*reply)[0] != kMsgKexDhReply) {
    return MakeError("ssh: unexpected message " + std::to_string((*reply)[0]) +
                     " during key exchange");
  }
  return Bytes(reply->begin(), reply->end());
}

// The host key must be of the negotiated algorithm, sign H with it, and pass the callback.
Status Transport::VerifyHostKey(ByteView blob, ByteView signature, ByteView H,
                                const std::string& hostAlg, bool initial) {
  auto hostKey = ParsePublicKey(blob);
  if (!hostKey) return hostKey.error();
  if ((*hostKey)->Type() != KeyTypeForAlgorithm(hostAlg)) {
    return MakeError("ssh: host key type " + (*hostKey)->Type() + " does not match algorithm " +
                     hostAlg);
  }
  Reader sr(signature);
  auto sigAlg = sr.Text();
  if (!sigAlg || *sigAlg != SignatureAlgorithmFor(hostAlg))
    return MakeError("ssh: host key signature algorithm does not match " + hostAlg);
  if (auto st = (*hostKey)->Verify(H, signature); !st) return st;
  // A re-key must not swap the server's identity, not even for another key of a trusted CA.
  if (initial) {
    hostKey_.assign(blob.begin(), blob.end());
  } else if (blob.size() != hostKey_.size() ||
             CRYPTO_memcmp(blob.data(), hostKey_.data(), hostKey_.size()) != 0) {
    return MakeError("ssh: host key changed in a re-key");
  }
  return config_.hostKeyCallback(config_.address, **hostKey);
}

// NEWKEYS out, then what was held back during the exchange under the new keys; NEWKEYS in.
Status Transport::SwitchKeys(std::unique_ptr<PacketCipher> out, std::unique_ptr<PacketCipher> in,
                             bool initial) {
  {
    std::lock_guard lock(writeMu_);
    uint8_t newKeys = kMsgNewKeys;
    if (auto st = SendLocked(ByteView(&newKeys, 1)); !st) return st;
    rekeyLimit_ = RekeyLimit(*out);
    framing_.SetCipherOut(std::move(out), strict_);
    kexActive_ = false;
    while (!heldBack_.empty()) {
      if (auto st = SendLocked(heldBack_.front()); !st) return st;
      heldBack_.pop_front();
    }
    heldBackBytes_ = 0;
  }
  kexDone_.notify_all();

  auto nk = ReadKexPacket(initial);
  if (!nk) return nk.error();
  if (nk->size() != 1 || (*nk)[0] != kMsgNewKeys) return MakeError("ssh: expected NEWKEYS");
  rekeyLimitIn_ = RekeyLimit(*in);
  framing_.SetCipherIn(std::move(in), strict_);
  return {};
}

Status Transport::RunKex(Bytes serverKexInit) {
  bool initial = !firstKexDone_;
  {
    std::lock_guard lock(writeMu_);
    if (!kexActive_) {
      if (auto st = SendKexInitLocked(); !st) return st;
    }
  }
  auto theirs = ParseKexInit(serverKexInit);
  if (!theirs) return theirs.error();
  if (initial) strict_ = Contains(theirs->kex_algorithms, kStrictServer);
  auto chosen = Negotiate(*theirs);
  if (!chosen) return chosen.error();
  const Negotiated& n = *chosen;

  // A wrongly guessed first packet from the server is thrown away (RFC 4253 section 7).
  auto guessedRight = [](const std::vector<std::string>& list, const std::string& name) {
    return !list.empty() && list[0] == name;
  };
  if (theirs->first_kex_packet_follows &&
      (!guessedRight(theirs->kex_algorithms, n.kex) ||
       !guessedRight(theirs->server_host_key_algorithms, n.hostKey))) {
    if (auto p = ReadKexPacket(initial); !p) return p.error();
  }

  auto method = MakeKexMethod(n.kex);
  if (!method) return method.error();
  KexMethod& m = **method;
  auto reply = ExchangePublicValues(m, initial);
  if (!reply) return reply.error();
  Reader r(*reply);
  r.Byte();
  auto hostKeyBlob = r.String();
  auto serverPublic = m.PublicIsMpint() ? r.Mpint() : r.String();
  auto signature = r.String();
  if (!hostKeyBlob || !serverPublic || !signature)
    return MakeError("ssh: malformed key exchange reply");

  auto secret = m.SharedSecret(*serverPublic);
  if (!secret) return secret.error();
  const Wiped<Bytes> shared(std::move(*secret));
  const Bytes& K = shared.value;
  ExchangeHashInput hin{clientVersion_, serverVersion_,    ourKexInit_,
                        serverKexInit,  *hostKeyBlob,      m.ClientPublic(),
                        *serverPublic,  m.PublicIsMpint(), K};
  auto hash = ExchangeHash(m.Hash(), hin);
  if (!hash) return hash.error();
  const Bytes& H = *hash;
  if (sessionId_.empty()) sessionId_ = H;
  if (auto st = VerifyHostKey(*hostKeyBlob, *signature, H, n.hostKey, initial); !st) return st;

  // Keys: A/B IVs, C/D encryption keys, E/F integrity keys; client to server first.
  const KeySource keys{m.Hash(), K, H, sessionId_};
  auto newOut = MakeCipher(keys, n.cipherOut, n.macOut, "ACE", true);
  if (!newOut) return newOut.error();
  auto newIn = MakeCipher(keys, n.cipherIn, n.macIn, "BDF", false);
  if (!newIn) return newIn.error();
  if (auto st = SwitchKeys(std::move(*newOut), std::move(*newIn), initial); !st) return st;
  {
    std::lock_guard lock(writeMu_);
    firstKexDone_ = true;
  }
  {
    std::lock_guard lock(infoMu_);
    negotiated_ = n;
    negotiated_.strictKex = strict_;
  }
  ++kexCount_;
  return {};
}

Status Transport::HandleExtInfo(ByteView payload) {
  Reader r(payload);
  r.Byte();
  auto count = r.U32();
  if (!count) return MakeError("ssh: malformed ext-info message");
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = r.Text();
    auto value = r.Text();
    if (!name || !value) return MakeError("ssh: malformed ext-info message");
    if (*name == "server-sig-algs") {
      std::vector<std::string> algs;
      size_t start = 0;
      while (start <= value->size()) {
        size_t comma = value->find(',', start);
        if (comma == std::string::npos) comma = value->size();
        if (comma > start) algs.push_back(value->substr(start, comma - start));
        start = comma + 1;
      }
      std::lock_guard lock(infoMu_);
      serverSigAlgs_ = std::move(algs);
    }
  }
  return {};
}

Result<ByteView> Transport::ReadPacket() {
  reader_.store(std::this_thread::get_id());
  for (;;) {
    if (firstKexDone_ &&
        (framing_.bytesIn() >= rekeyLimitIn_ || framing_.packetsIn() >= kRekeyPackets)) {
      std::lock_guard lock(writeMu_);
      if (!kexActive_) {
        if (auto st = SendKexInitLocked(); !st) return st.error();
      }
    }
    auto p = framing_.ReadPacket();
    if (!p) return p;
    switch ((*p)[0]) {
      case kMsgDisconnect: return DisconnectError(*p);
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented: continue;
      case kMsgExtInfo:
        if (auto st = HandleExtInfo(*p); !st) return st.error();
        continue;
      case kMsgKexInit: {
        if (beforeKex_) beforeKex_();
        if (auto st = RunKex(Bytes(p->begin(), p->end())); !st) {
          rekeyFailed_ = true;
          return st.error();
        }
        continue;
      }
      case kMsgNewKeys:
      case kMsgKexDhInit:
      case kMsgKexDhReply: return MakeError("ssh: unexpected key exchange message");
      default: return p;
    }
  }
}

}  // namespace vkt::ssh
