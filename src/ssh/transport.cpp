/*
 * Runs the client side of the SSH transport over a Stream: identification lines, key exchange,
 * then encrypted packets. Handshake must come first; it ends in RunKex, which negotiates
 * algorithms, checks the host key and has SwitchKeys install the new ciphers. After that one
 * thread loops in ReadPacket, which also carries out re-keys, while other threads may call
 * WritePacket. writeMu_ guards the outgoing state and infoMu_ what the accessors copy out; the
 * read buffer and incoming counters have no lock and belong to the reading thread. Once
 * writeError_ holds a failure, nothing more is sent.
 */
#include "transport.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "openssl_ptr.h"
#include "wiped.h"

namespace vkt::ssh {
namespace {

// Has no CR LF: ExchangeVersions appends it for the wire, while the exchange hash takes the bare
// string.
constexpr char kDefaultVersion[] = "SSH-2.0-EngineSSH_1.0";
constexpr char kExtInfoClient[] = "ext-info-c";
constexpr char kStrictClient[] = "kex-strict-c-v00@openssh.com";
constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";
constexpr size_t kMaxIdentLine = 255;       // RFC 4253 section 4.2, CR LF included
constexpr size_t kMaxPreambleLine = 8192;   // other lines the server may send first
constexpr size_t kMaxPreambleLines = 1024;
// The read buffer: big enough that a bulk transfer reads several packets per call (each batch
// wakes the channel readers once), small beside the channel windows; it grows when a server sends
// a bigger packet.
constexpr size_t kReadChunk = 128 * 1024;
// Half of the 32-bit sequence number space, so that new keys are in place before a number could
// repeat under the old ones.
constexpr uint64_t kRekeyPackets = uint64_t(1) << 31;
// What may be held back during a key exchange: replies to what the server sent just before its
// KEXINIT, requests, window adjustments, EOF and CLOSE; a few small packets.
constexpr size_t kMaxHeldBack = 256 * 1024;

// Host-key algorithms, certificates first so that a server with a host certificate presents it.
const char* const kHostKeyAlgs[] = {
    "ssh-ed25519-cert-v01@openssh.com",  "ecdsa-sha2-nistp256-cert-v01@openssh.com",
    "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
    "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com",
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
    "rsa-sha2-512", "rsa-sha2-256",
};

// Big-endian, as SSH lengths are: 300 becomes 00 00 01 2C.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

std::string JoinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The first of our names that the server also offers (RFC 4253 section 7.1).
Result<std::string> Choose(const char* what, const std::vector<std::string>& ours,
                           const std::vector<std::string>& theirs) {
  // Our order decides, not the server's: with ours {a, b} and theirs {b, a} the result is a.
  for (const auto& n : ours) {
    if (std::find(theirs.begin(), theirs.end(), n) != theirs.end()) return n;
  }
  return MakeError(std::string("ssh: no common algorithm for ") + what + "; client offered: " + JoinList(ours) +
                   ", server offered: " + JoinList(theirs));
}

bool Contains(const std::vector<std::string>& v, const char* name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

// An empty configured list means the defaults, not "offer nothing". The result refers to one of
// the arguments, so both must outlive its use.
const std::vector<std::string>& Or(const std::vector<std::string>& v, const std::vector<std::string>& dflt) {
  return v.empty() ? dflt : v;
}

// A packet cipher keyed from K and H: `letters` names the IV, encryption key and integrity key
// (RFC 4253 section 7.2).
Result<std::unique_ptr<PacketCipher>> MakeCipher(const EVP_MD* md, ByteView K, ByteView H, ByteView sessionId,
                                                 const std::string& cipher, const std::string& mac,
                                                 const char (&letters)[4], bool encrypt) {
  // Precondition: cipher is a name LookupCipher knows, and mac is either empty or known to
  // MacKeySize; neither lookup is tested here. An empty mac, as Negotiate leaves it for an AEAD
  // cipher, asks for an integrity key of zero bytes.
  CipherSpec spec = *LookupCipher(cipher);
  size_t macSize = mac.empty() ? 0 : *MacKeySize(mac);
  auto iv = DeriveKey(md, K, H, letters[0], sessionId, spec.ivSize);
  if (!iv) return iv.error();
  auto key = DeriveKey(md, K, H, letters[1], sessionId, spec.keySize);
  if (!key) return key.error();
  const Wiped<Bytes> wipedKey(std::move(*key));
  auto macKey = DeriveKey(md, K, H, letters[2], sessionId, macSize);
  if (!macKey) return macKey.error();
  const Wiped<Bytes> wipedMacKey(std::move(*macKey));
  return MakePacketCipher(cipher, mac, wipedKey.value, *iv, wipedMacKey.value, encrypt);
}

Error DisconnectError(ByteView payload) {
  // A truncated message still gives a usable error: a missing code is reported as 0 and a missing
  // description as empty text.
  Reader r(payload);
  r.Byte();
  auto code = r.U32();
  auto text = r.Text();
  // The description is the server's text as sent: whoever shows it on a terminal escapes it.
  return MakeError("ssh: disconnect, reason " + std::to_string(code.value_or(0)) + ": " +
                   text.value_or(""));
}

}  // namespace

const std::vector<std::string>& DefaultHostKeyAlgorithms() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const char* a : kHostKeyAlgs) v.push_back(a);
    return v;
  }();
  return names;
}

Transport::Transport(std::unique_ptr<Stream> stream, TransportConfig config)
    : stream_(std::move(stream)),
      config_(std::move(config)),
      in_(kReadChunk),
      cipherIn_(MakeNullCipher()),
      cipherOut_(MakeNullCipher()) {
  clientVersion_ = config_.clientVersion.empty() ? kDefaultVersion : config_.clientVersion;
}

Transport::~Transport() { stream_->Close(); }

void Transport::Close() {
  // The stream is closed before writeMu_ is taken, because a writer holds that mutex while inside
  // stream_->Write; locking first could mean waiting for the very write that Close is to end.
  stream_->Close();
  {
    // Writers waiting for a key exchange that will now never end give up.
    std::lock_guard lock(writeMu_);
    // A Status tests true when it holds no error, so this keeps an earlier failure, which tells
    // more than "connection closed".
    if (writeError_) writeError_ = MakeError("ssh: connection closed");
  }
  kexDone_.notify_all();
}

std::vector<std::string> Transport::ServerSigAlgs() const {
  std::lock_guard lock(infoMu_);
  return serverSigAlgs_;
}

Transport::Negotiated Transport::LastNegotiated() const {
  std::lock_guard lock(infoMu_);
  return negotiated_;
}

// Makes at least `need` unread bytes available from inStart_ on, reading more when the stream has
// it. Unread bytes may be moved to the front and the buffer may be reallocated, so pointers and
// packet views taken earlier are no longer valid afterwards.
Status Transport::FillTo(size_t need) {
  if (inEnd_ - inStart_ >= need) return {};
  // Moves data only when the tail is too short: in a 131072-byte buffer with inStart_ at 131000,
  // 72 bytes remain, so a need of 100 moves the unread bytes to the front. The buffer grows only
  // if `need` exceeds its whole size. Either way the Read below gets a span that is not empty.
  if (in_.size() - inStart_ < need) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
    if (in_.size() < need) in_.resize(need);
  }
  while (inEnd_ - inStart_ < need) {
    auto n = stream_->Read(std::span<uint8_t>(in_.data() + inEnd_, in_.size() - inEnd_));
    if (!n) return n.error();
    if (*n == 0) return MakeError("EOF");
    inEnd_ += *n;
  }
  return {};
}

Status Transport::ExchangeVersions() {
  std::string ours = clientVersion_ + "\r\n";
  {
    std::lock_guard lock(writeMu_);
    if (auto st = stream_->Write(View(ours), /*wait=*/false); !st) return st;
  }
  // The identification must be among the first kMaxPreambleLines lines. Bytes after it stay in the
  // buffer, where ReadRawPacket finds the start of the first packet.
  for (size_t lines = 0;; ++lines) {
    if (lines >= kMaxPreambleLines) return MakeError("ssh: too many lines before the server identification");
    size_t scanned = 0;
    for (;;) {
      // Taken anew on each pass, since FillTo may have moved the buffer. `scanned` is an offset
      // for the same reason, and spares searching the same bytes for a newline twice.
      const uint8_t* begin = in_.data() + inStart_;
      const void* nl = std::memchr(begin + scanned, '\n', inEnd_ - inStart_ - scanned);
      if (nl) {
        size_t len = static_cast<const uint8_t*>(nl) - begin;
        std::string line(reinterpret_cast<const char*>(begin), len);
        inStart_ += len + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("SSH-", 0) != 0) break;  // a line before the identification
        // len leaves out the LF but includes a CR, so len + 1 is the full line: 253 characters
        // with CR LF give 255 and are accepted.
        if (len + 1 > kMaxIdentLine) return MakeError("ssh: server identification line too long");
        if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0) {
          return MakeError("ssh: incompatible server protocol version");
        }
        // Kept without CR LF, the form in which it enters the exchange hash.
        serverVersion_ = line;
        return {};
      }
      scanned = inEnd_ - inStart_;
      if (scanned > kMaxPreambleLine) return MakeError("ssh: server line too long before the identification");
      // Asks for one byte more than is buffered, which forces a read; whatever else has arrived
      // comes with it.
      if (auto st = FillTo(scanned + 1); !st) {
        return MakeError(st.error().message == "EOF" ? "ssh: connection closed before the server identification"
                                                      : st.error().message);
      }
    }
  }
}

bool Transport::PacketBuffered() {
  size_t avail = inEnd_ - inStart_;
  if (avail < cipherIn_->LengthPrefixSize()) return false;
  auto len = cipherIn_->PeekLength(seqIn_, in_.data() + inStart_);
  // True only if the length field, the body and the MAC are all buffered, so that ReadRawPacket
  // can finish without touching the stream. The length is widened before the sum so that a huge
  // one cannot wrap around.
  return len && avail >= 4 + size_t(*len) + cipherIn_->MacSize();
}

// Reads and opens one packet and returns its payload, which has at least one byte, so callers may
// look at the type byte untested. The view points into in_ and holds only until the next read;
// whoever needs it longer copies it.
Result<ByteView> Transport::ReadRawPacket() {
  PacketCipher& c = *cipherIn_;
  if (auto st = FillTo(c.LengthPrefixSize()); !st) return st.error();
  auto opened = c.OpenLength(seqIn_, in_.data() + inStart_);
  if (!opened) return opened.error();
  uint32_t len = *opened;
  size_t bs = c.BlockSize();
  size_t aligned = c.LengthExcludedFromAlignment() ? len : size_t(len) + 4;
  // Checked before the body is awaited, so a bogus length cannot make the buffer grow without
  // bound. With 16-byte blocks a length of 12 fits when the 4-byte length field counts towards
  // alignment (16 in all); when it does not, the length itself must be a multiple of 16.
  if (len < 5 || len > kMaxPacketSize || aligned % bs != 0) return MakeError("ssh: invalid packet length");
  size_t total = 4 + size_t(len) + c.MacSize();
  if (auto st = FillTo(total); !st) return st.error();
  uint8_t* p = in_.data() + inStart_;
  if (auto st = c.Open(seqIn_, p, 4 + size_t(len), p + 4 + len); !st) return st.error();
  uint8_t pad = p[4];
  // The body is one padding-length byte, payload and padding. Length 12 with padding 10 leaves a
  // payload of one byte; padding 11 would leave none and is refused.
  if (pad < 4 || size_t(pad) + 1 >= len) return MakeError("ssh: invalid padding length");
  inStart_ += total;
  // An empty buffer starts again at the front, which saves FillTo a move later. The bytes stay in
  // place, so the returned view still reads them.
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  ++seqIn_;
  bytesIn_ += total;
  ++packetsIn_;
  return ByteView(p + 5, len - 1 - pad);
}

// Pads, seals and writes one packet; the caller holds writeMu_. It does not look at kexActive_,
// which is how key-exchange messages get out while WritePacket holds others back.
Status Transport::SendLocked(ByteView payload, bool wait) {
  if (!writeError_) return writeError_;
  PacketCipher& c = *cipherOut_;
  size_t bs = c.BlockSize();
  size_t n = payload.size();
  size_t unpadded = c.LengthExcludedFromAlignment() ? 1 + n : 5 + n;
  // Fills up to a whole block, with at least 4 bytes of padding. With 16-byte blocks and the
  // length field counted, a 1-byte payload has unpadded 6 and gets 10; a 10-byte payload has
  // unpadded 15, and the missing 1 becomes 17, for 32 bytes before the MAC.
  size_t pad = bs - unpadded % bs;
  if (pad < 4) pad += bs;
  size_t len = 1 + n + pad;
  size_t total = 4 + len + c.MacSize();
  if (out_.size() < total) out_.resize(total);
  uint8_t* p = out_.data();
  PutU32(p, static_cast<uint32_t>(len));
  p[4] = static_cast<uint8_t>(pad);
  std::memcpy(p + 5, payload.data(), n);
  Status sealed = RAND_bytes(p + 5 + n, static_cast<int>(pad)) == 1
                      ? c.Seal(seqOut_, p, 4 + len, p + 4 + len)
                      : Status(OpenSSLError("ssh: random padding"));
  if (!sealed) {
    writeError_ = sealed;  // the cipher state is spoilt: nothing more goes out
    return sealed;
  }
  ++seqOut_;
  bytesOut_ += total;
  ++packetsOut_;
  if (auto st = stream_->Write(ByteView(p, total), wait); !st) {
    // Part of the packet may already be out, so the peer could not make sense of another one after
    // it; the error stays for later writers.
    writeError_ = st;
    return st;
  }
  return {};
}

// RFC 4344 section 3.2: after 2^(L/4) blocks for an L-bit block cipher; ciphers with smaller
// blocks (ChaCha20's accounting unit here) after 1 GiB, as RFC 4253 section 9 recommends.
uint64_t Transport::RekeyLimit(const PacketCipher& c) const {
  if (config_.rekeyBytes) return config_.rekeyBytes;
  // For 16-byte blocks this is 2^32 * 16 bytes, or 64 GiB.
  return c.BlockSize() >= 16 ? (uint64_t(1) << 32) * c.BlockSize() : uint64_t(1) << 30;
}

void Transport::MaybeRekeyLocked() {
  if (kexActive_ || !firstKexDone_) return;
  // Only starts the exchange; the reading thread does the rest when the server's KEXINIT arrives.
  // The result can be dropped: a failed write stays in writeError_ for the next caller, and a
  // failed random cookie leaves kexActive_ unset, so the next packet tries again.
  if (bytesOut_ >= rekeyLimit_ || packetsOut_ >= kRekeyPackets) (void)SendKexInitLocked();
}

Status Transport::WritePacket(ByteView payload, bool wait) {
  // Held through the stream write as well, so packets reach the wire in the order of their
  // sequence numbers.
  std::unique_lock lock(writeMu_);
  // Only key-exchange messages may go out between our KEXINIT and NEWKEYS. Bulk data waits for
  // the new keys rather than queue, so that memory stays bounded whatever window the server
  // granted and however long it takes over the exchange (the reading thread runs the exchange
  // and cannot wait for it). Other messages are few and small, and nobody waits for a stalled
  // exchange to close a channel: they are held back, within a bound.
  if (wait && kexActive_ && std::this_thread::get_id() != reader_.load()) {
    kexDone_.wait(lock, [&] { return !kexActive_ || !writeError_; });
  }
  if (!writeError_) return writeError_;
  if (kexActive_) {
    heldBackBytes_ += payload.size();
    if (heldBackBytes_ > kMaxHeldBack) {
      writeError_ = MakeError("ssh: too many messages held back in a key exchange");
      return writeError_;
    }
    // Copied because the caller's bytes need not outlive this call. Success here means queued:
    // SwitchKeys sends the message later, and a failure then shows up in writeError_.
    heldBack_.emplace_back(payload.begin(), payload.end());
    return {};
  }
  auto st = SendLocked(payload, wait);
  if (st) MaybeRekeyLocked();
  return st;
}

Status Transport::SendKexInitLocked() {
  const AlgorithmConfig& a = config_.algorithms;
  std::vector<std::string> kex = Or(a.kex, DefaultKexAlgorithms());
  // The two markers are announced in the first exchange only. They are not key exchange methods,
  // and Negotiate works from the configured list without them, so they can never be chosen.
  if (!firstKexDone_) {
    kex.push_back(kExtInfoClient);
    kex.push_back(kStrictClient);
  }
  KexInit init;
  if (RAND_bytes(init.cookie.data(), init.cookie.size()) != 1) return OpenSSLError("ssh: random cookie");
  init.kex_algorithms = std::move(kex);
  init.server_host_key_algorithms = Or(a.hostKey, DefaultHostKeyAlgorithms());
  init.encryption_algorithms_client_to_server = Or(a.ciphers, DefaultCiphers());
  init.encryption_algorithms_server_to_client = Or(a.ciphers, DefaultCiphers());
  init.mac_algorithms_client_to_server = Or(a.macs, DefaultMacs());
  init.mac_algorithms_server_to_client = Or(a.macs, DefaultMacs());
  init.compression_algorithms_client_to_server = {"none"};
  init.compression_algorithms_server_to_client = {"none"};
  // Kept because the exchange hash covers the exact bytes sent, random cookie included.
  ourKexInit_ = MarshalKexInit(init);
  kexActive_ = true;
  return SendLocked(ourKexInit_);
}

Status Transport::Handshake() {
  // Marks this thread as the one that runs key exchanges, so that WritePacket does not make it
  // wait for an exchange only it can finish.
  reader_.store(std::this_thread::get_id());
  if (auto st = ExchangeVersions(); !st) return st;
  {
    std::lock_guard lock(writeMu_);
    if (auto st = SendKexInitLocked(); !st) return st;
  }
  bool stray = false;
  for (;;) {
    auto p = ReadRawPacket();
    if (!p) return p.error();
    uint8_t type = (*p)[0];
    if (type == kMsgKexInit) {
      // Copied out of the read buffer, since RunKex reads further packets and still needs these
      // bytes for the exchange hash.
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
    // Whether this was allowed is known only once the server's KEXINIT shows if it supports strict
    // key exchange, so it is just remembered.
    stray = true;
  }
}

Result<ByteView> Transport::ReadKexPacket(bool initial) {
  for (;;) {
    auto p = ReadRawPacket();
    if (!p) return p;
    uint8_t type = (*p)[0];
    if (type == kMsgDisconnect) return DisconnectError(*p);
    if (type == kMsgIgnore || type == kMsgDebug || type == kMsgUnimplemented) {
      // Strictness covers the first exchange only; in a re-key these messages are skipped.
      if (strict_ && initial) return MakeError("ssh: strict key exchange: unexpected message during key exchange");
      continue;
    }
    return p;
  }
}

Result<Transport::Negotiated> Transport::Negotiate(const KexInit& theirs) const {
  const AlgorithmConfig& a = config_.algorithms;
  Negotiated n;
  auto kexName = Choose("key exchange", Or(a.kex, DefaultKexAlgorithms()), theirs.kex_algorithms);
  if (!kexName) return kexName.error();
  n.kex = *kexName;
  auto hostAlg = Choose("host key", Or(a.hostKey, DefaultHostKeyAlgorithms()), theirs.server_host_key_algorithms);
  if (!hostAlg) return hostAlg.error();
  n.hostKey = *hostAlg;
  auto cipherOut = Choose("client to server cipher", Or(a.ciphers, DefaultCiphers()),
                          theirs.encryption_algorithms_client_to_server);
  if (!cipherOut) return cipherOut.error();
  n.cipherOut = *cipherOut;
  auto cipherIn = Choose("server to client cipher", Or(a.ciphers, DefaultCiphers()),
                         theirs.encryption_algorithms_server_to_client);
  if (!cipherIn) return cipherIn.error();
  n.cipherIn = *cipherIn;
  // An AEAD cipher authenticates packets itself, so no MAC is chosen and the name stays empty. A
  // server that shares no MAC with us is therefore still usable with such a cipher.
  if (!LookupCipher(n.cipherOut)->aead) {
    auto m = Choose("client to server MAC", Or(a.macs, DefaultMacs()), theirs.mac_algorithms_client_to_server);
    if (!m) return m.error();
    n.macOut = *m;
  }
  if (!LookupCipher(n.cipherIn)->aead) {
    auto m = Choose("server to client MAC", Or(a.macs, DefaultMacs()), theirs.mac_algorithms_server_to_client);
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
    // The encoding depends on the method: an mpint drops leading zeros and may gain a sign byte, a
    // string keeps the bytes as they are. RunKex reads the server's value and builds the exchange
    // hash by the same flag.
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
    return MakeError("ssh: unexpected message " + std::to_string((*reply)[0]) + " during key exchange");
  }
  return Bytes(reply->begin(), reply->end());
}

// The host key must be of the negotiated algorithm, sign H with it, and pass the callback.
Status Transport::VerifyHostKey(ByteView blob, ByteView signature, ByteView H, const std::string& hostAlg,
                                bool initial) {
  auto hostKey = ParsePublicKey(blob);
  if (!hostKey) return hostKey.error();
  // Algorithm and key type can differ in name: rsa-sha2-512 signs with a key of type ssh-rsa.
  // Hence the mapping before the comparison.
  if ((*hostKey)->Type() != KeyTypeForAlgorithm(hostAlg)) {
    return MakeError("ssh: host key type " + (*hostKey)->Type() + " does not match algorithm " + hostAlg);
  }
  Reader sr(signature);
  auto sigAlg = sr.Text();
  if (!sigAlg || *sigAlg != SignatureAlgorithmFor(hostAlg)) return MakeError("ssh: host key signature algorithm does not match " + hostAlg);
  if (auto st = (*hostKey)->Verify(H, signature); !st) return st;
  // A re-key must not swap the server's identity, not even for another key of a trusted CA.
  if (initial) {
    // Remembered before the callback decides, which is harmless to the session's keys: if the
    // callback refuses, RunKex ends before SwitchKeys. The callback is asked again in each re-key.
    hostKey_.assign(blob.begin(), blob.end());
  } else if (blob.size() != hostKey_.size() || CRYPTO_memcmp(blob.data(), hostKey_.data(), hostKey_.size()) != 0) {
    return MakeError("ssh: host key changed in a re-key");
  }
  if (!config_.hostKeyCallback) return MakeError("ssh: no host key callback configured");
  return config_.hostKeyCallback(config_.address, **hostKey);
}

// NEWKEYS out, then what was held back during the exchange under the new keys; NEWKEYS in.
Status Transport::SwitchKeys(std::unique_ptr<PacketCipher> out, std::unique_ptr<PacketCipher> in, bool initial) {
  {
    // The lock covers NEWKEYS, the cipher change and the held-back messages together, so no other
    // writer's packet can go out under the wrong keys or ahead of older messages.
    std::lock_guard lock(writeMu_);
    uint8_t newKeys = kMsgNewKeys;
    if (auto st = SendLocked(ByteView(&newKeys, 1)); !st) return st;
    cipherOut_ = std::move(out);
    // Strict key exchange restarts the numbering after each NEWKEYS, in re-keys too. It must
    // follow the sending of NEWKEYS, which still uses the old number and cipher.
    if (strict_) seqOut_ = 0;
    bytesOut_ = packetsOut_ = 0;
    rekeyLimit_ = RekeyLimit(*cipherOut_);
    kexActive_ = false;
    while (!heldBack_.empty()) {
      if (auto st = SendLocked(heldBack_.front()); !st) return st;
      heldBack_.pop_front();
    }
    heldBackBytes_ = 0;
  }
  // Wakes bulk writers as soon as our direction has its new keys; they need not wait for the
  // server's NEWKEYS.
  kexDone_.notify_all();

  auto nk = ReadKexPacket(initial);
  if (!nk) return nk.error();
  if (nk->size() != 1 || (*nk)[0] != kMsgNewKeys) return MakeError("ssh: expected NEWKEYS");
  // Only now, as the server's NEWKEYS itself still arrives under the old cipher and sequence
  // number.
  cipherIn_ = std::move(in);
  rekeyLimitIn_ = RekeyLimit(*cipherIn_);
  if (strict_) seqIn_ = 0;
  bytesIn_ = packetsIn_ = 0;
  return {};
}

Status Transport::RunKex(Bytes serverKexInit) {
  bool initial = !firstKexDone_;
  {
    std::lock_guard lock(writeMu_);
    // Already set if we began the exchange, by Handshake or at a re-key limit; otherwise the
    // server began it and our KEXINIT is the answer.
    if (!kexActive_) {
      if (auto st = SendKexInitLocked(); !st) return st;
    }
  }
  auto theirs = ParseKexInit(serverKexInit);
  if (!theirs) return theirs.error();
  // Fixed by the first exchange and kept for the whole connection, since the marker need not
  // appear in a later KEXINIT.
  if (initial) strict_ = Contains(theirs->kex_algorithms, kStrictServer);
  auto chosen = Negotiate(*theirs);
  if (!chosen) return chosen.error();
  const Negotiated& n = *chosen;

  // A wrongly guessed first packet from the server is thrown away (RFC 4253 section 7).
  auto guessedRight = [](const std::vector<std::string>& list, const std::string& name) {
    return !list.empty() && list[0] == name;
  };
  if (theirs->first_kex_packet_follows && (!guessedRight(theirs->kex_algorithms, n.kex) ||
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
  if (!hostKeyBlob || !serverPublic || !signature) return MakeError("ssh: malformed key exchange reply");

  auto secret = m.SharedSecret(*serverPublic);
  if (!secret) return secret.error();
  const Wiped<Bytes> shared(std::move(*secret));
  const Bytes& K = shared.value;
  ExchangeHashInput hin{clientVersion_, serverVersion_, ourKexInit_, serverKexInit, *hostKeyBlob,
                        m.ClientPublic(), *serverPublic, m.PublicIsMpint(), K};
  auto hash = ExchangeHash(m.Hash(), hin);
  if (!hash) return hash.error();
  const Bytes& H = *hash;
  // The first exchange hash stays the session id for the life of the connection; re-keys derive
  // from a new H but the same id.
  if (sessionId_.empty()) sessionId_ = H;
  // Must come before SwitchKeys: until the signature over H is verified and the callback agrees,
  // no NEWKEYS goes out and no packet uses the new keys.
  if (auto st = VerifyHostKey(*hostKeyBlob, *signature, H, n.hostKey, initial); !st) return st;

  // Keys: A/B IVs, C/D encryption keys, E/F integrity keys; client to server first.
  auto newOut = MakeCipher(m.Hash(), K, H, sessionId_, n.cipherOut, n.macOut, "ACE", true);
  if (!newOut) return newOut.error();
  auto newIn = MakeCipher(m.Hash(), K, H, sessionId_, n.cipherIn, n.macIn, "BDF", false);
  if (!newIn) return newIn.error();
  if (auto st = SwitchKeys(std::move(*newOut), std::move(*newIn), initial); !st) return st;
  {
    // Under writeMu_ because MaybeRekeyLocked reads it on writer threads.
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
  // The count is the server's claim, but a missing string ends the loop with an error, so the
  // message's real size bounds the work.
  for (uint32_t i = 0; i < *count; ++i) {
    auto name = r.Text();
    auto value = r.Text();
    if (!name || !value) return MakeError("ssh: malformed ext-info message");
    if (*name == "server-sig-algs") {
      std::vector<std::string> algs;
      size_t start = 0;
      // Splits at commas and skips empty names: "a,,b" gives a and b, and an empty value gives an
      // empty list. The list replaces any earlier one.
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
  // Set on each call, so reading may move to another thread after Handshake.
  reader_.store(std::this_thread::get_id());
  for (;;) {
    if (firstKexDone_ && (bytesIn_ >= rekeyLimitIn_ || packetsIn_ >= kRekeyPackets)) {
      std::lock_guard lock(writeMu_);
      // Our KEXINIT may already be out while the server's is still on its way. Ordinary packets
      // that arrive in between are returned as usual, and the exchange goes on when its KEXINIT is
      // read below.
      if (!kexActive_) {
        if (auto st = SendKexInitLocked(); !st) return st.error();
      }
    }
    auto p = ReadRawPacket();
    if (!p) return p;
    switch ((*p)[0]) {
      case kMsgDisconnect:
        return DisconnectError(*p);
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgExtInfo:
        if (auto st = HandleExtInfo(*p); !st) return st.error();
        continue;
      case kMsgKexInit: {
        if (auto st = RunKex(Bytes(p->begin(), p->end())); !st) return st.error();
        continue;
      }
      // RunKex consumes these itself, so one that turns up here belongs to no exchange in
      // progress.
      case kMsgNewKeys:
      case kMsgKexDhInit:
      case kMsgKexDhReply:
        return MakeError("ssh: unexpected key exchange message");
      default:
        return p;
    }
  }
}

}  // namespace vkt::ssh
