/*
 * Encrypts and authenticates SSH packets in place, one PacketCipher object per direction and key.
 * MakePacketCipher finds the names in the tables, checks the key sizes and builds one of three
 * constructions; a fourth, the null cipher, leaves packets as they are. For an incoming packet,
 * OpenLength runs first on its first LengthPrefixSize bytes, then Open on the whole; for an
 * outgoing one, Seal does everything. Sizes include the 4-byte length field. Some ciphers carry a
 * counter or key stream from packet to packet, so packets must be processed once each and in
 * order.
 */
#include "internal/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "base/openssl_ptr.h"

namespace vkt::ssh {
namespace {

using MacPtr = std::unique_ptr<EVP_MAC, OpenSSLDeleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSSLDeleter<EVP_MAC_CTX_free>>;

constexpr size_t kGcmTag = 16;
constexpr size_t kPolyTag = 16;

// Big-endian, as SSH numbers are on the wire: 0x01020304 becomes the bytes 01 02 03 04.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// EVP calls on fixed-size, already validated inputs fail only inside OpenSSL (memory, a provider
// that refuses); the error ends the connection like any other.
bool Ok(int rc) { return rc == 1; }
Error Failure() { return OpenSSLError("ssh: packet cipher failure"); }

// OpenSSL reads as many key and IV bytes as the type calls for and is not told the lengths, so
// they must have been checked before. A null iv leaves the IV to be set later, for each packet.
Result<CipherCtxPtr> NewCipher(const EVP_CIPHER* type, ByteView key, const uint8_t* iv,
                               bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !Ok(EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv, encrypt ? 1 : 0)))
    return Failure();
  return ctx;
}

// Works in place, since the modes used here give exactly as many bytes as they take. An empty
// input counts as success without calling OpenSSL.
bool Crypt(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t n) {
  int outl = 0;
  return n == 0 || Ok(EVP_CipherUpdate(ctx, p, &outl, p, static_cast<int>(n)));
}

// HMAC or Poly1305, ready for EVP_MAC_init.
Status NewMac(const char* name, MacPtr& mac, MacCtxPtr& ctx) {
  mac.reset(EVP_MAC_fetch(nullptr, name, nullptr));
  if (mac) ctx.reset(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Failure();
  return {};
}

// Packets pass unchanged and without a MAC, with the length readable as it stands. Block size 8 is
// the smallest alignment SSH allows for padding.
class NullCipher : public PacketCipher {
 public:
  size_t BlockSize() const override { return 8; }
  size_t MacSize() const override { return 0; }
  bool LengthExcludedFromAlignment() const override { return false; }
  size_t LengthPrefixSize() const override { return 4; }
  Status Seal(uint32_t, uint8_t*, size_t, uint8_t*) override { return {}; }
  Result<uint32_t> OpenLength(uint32_t, uint8_t* pkt) override { return GetU32(pkt); }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override { return GetU32(pkt); }
  Status Open(uint32_t, uint8_t*, size_t, const uint8_t*) override { return {}; }
};

// aes*-gcm@openssh.com (RFC 5647 as OpenSSH uses it): the length is additional data; the nonce
// is a 4-byte fixed field and an 8-byte invocation counter bumped per packet.
class Gcm : public PacketCipher {
 public:
  Status Init(const EVP_CIPHER* type, ByteView key, ByteView iv, bool encrypt) {
    // The IV is kept here and not given to the context, because Begin sets a new nonce from it for
    // every packet.
    std::memcpy(iv_, iv.data(), sizeof iv_);
    auto ctx = NewCipher(type, key, nullptr, encrypt);
    if (!ctx) return ctx.error();
    ctx_ = std::move(*ctx);
    return {};
  }
  size_t BlockSize() const override { return 16; }
  size_t MacSize() const override { return kGcmTag; }
  bool LengthExcludedFromAlignment() const override { return true; }
  size_t LengthPrefixSize() const override { return 4; }

  Status Seal(uint32_t, uint8_t* pkt, size_t size, uint8_t* mac) override {
    int outl = 0;
    if (!Begin(pkt) || !Crypt(ctx_.get(), pkt + 4, size - 4) ||
        !Ok(EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl)) ||
        !Ok(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTag, mac)))
      return Failure();
    Advance();
    return {};
  }
  Result<uint32_t> OpenLength(uint32_t, uint8_t* pkt) override { return GetU32(pkt); }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override { return GetU32(pkt); }
  // Decryption overwrites the packet before the tag is checked, so after an error the contents of
  // pkt must not be used. The expected tag has to be set before the final call, which does the
  // comparison.
  Status Open(uint32_t, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    if (!Begin(pkt) || !Crypt(ctx_.get(), pkt + 4, size - 4) ||
        !Ok(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTag,
                                const_cast<uint8_t*>(mac))))
      return Failure();
    int outl = 0;
    bool ok = EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl) == 1;  // compares in constant time
    // Done before the result is looked at, so the counter moves on for a rejected packet as well.
    Advance();
    if (!ok) return MakeError("ssh: message authentication failed");
    return {};
  }

 private:
  // Nonce and additional data (the length field) start every packet.
  bool Begin(const uint8_t* pkt) {
    int outl = 0;
    // A null output buffer marks these 4 bytes as additional data: authenticated, but not
    // encrypted. The -1 above keeps the direction chosen in Init.
    return Ok(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, -1)) &&
           Ok(EVP_CipherUpdate(ctx_.get(), nullptr, &outl, pkt, 4));
  }
  void Advance() {
    // Adds one to a big-endian number in bytes 4 to 11, carrying leftwards: an ending of 00 ff
    // becomes 01 00. Bytes 0 to 3 never change. Both ends must count alike, and a nonce used twice
    // under one key would break GCM.
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }

  uint8_t iv_[12];
  CipherCtxPtr ctx_;
};

// chacha20-poly1305@openssh.com: K_2 (first half of the key) encrypts the payload from block
// counter 1 and gives the Poly1305 key at counter 0; K_1 (second half) encrypts the length. The
// nonce is the sequence number.
class ChachaPoly : public PacketCipher {
 public:
  Status Init(ByteView key) {
    // Both contexts are set to encrypt whatever the direction, since ChaCha20 XORs the same key
    // stream either way. The zero IV is only a start; SetNonce replaces it before each use.
    auto main = NewCipher(EVP_chacha20(), key.subspan(0, 32), zeroIv_, 1);
    if (!main) return main.error();
    main_ = std::move(*main);
    auto header = NewCipher(EVP_chacha20(), key.subspan(32, 32), zeroIv_, 1);
    if (!header) return header.error();
    header_ = std::move(*header);
    return NewMac("POLY1305", mac_, macCtx_);
  }
  size_t BlockSize() const override { return 8; }
  size_t MacSize() const override { return kPolyTag; }
  bool LengthExcludedFromAlignment() const override { return true; }
  size_t LengthPrefixSize() const override { return 4; }

  Status Seal(uint32_t seq, uint8_t* pkt, size_t size, uint8_t* mac) override {
    // The tag comes last because it covers the ciphertext, the encrypted length included.
    if (!SetNonce(header_.get(), seq, 0) || !Crypt(header_.get(), pkt, 4) ||
        !SetNonce(main_.get(), seq, 1) || !Crypt(main_.get(), pkt + 4, size - 4) ||
        !Tag(seq, pkt, size, mac))
      return Failure();
    return {};
  }
  std::optional<uint32_t> PeekLength(uint32_t seq, const uint8_t* pkt) override {
    auto len = OpenLength(seq, const_cast<uint8_t*>(pkt));  // decrypts a copy
    if (!len) return std::nullopt;
    return *len;
  }
  Result<uint32_t> OpenLength(uint32_t seq, uint8_t* pkt) override {
    uint8_t len[4];
    // Working on a copy leaves the packet encrypted, which Tag in Open depends on. The nonce is
    // set anew on every call, so peeking first does not disturb the later OpenLength.
    std::memcpy(len, pkt, 4);
    if (!SetNonce(header_.get(), seq, 0) || !Crypt(header_.get(), len, 4)) return Failure();
    return GetU32(len);
  }
  Status Open(uint32_t seq, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    uint8_t expected[kPolyTag];
    // The tag is checked before any of the payload is decrypted, so a forged packet is refused
    // with its bytes untouched.
    if (!Tag(seq, pkt, size, expected)) return Failure();
    if (CRYPTO_memcmp(expected, mac, kPolyTag) != 0)
      return MakeError("ssh: message authentication failed");
    auto len = OpenLength(seq, pkt);
    if (!len) return len.error();
    PutU32(pkt, *len);
    // Tag has left main_ in the key stream of block 0, so it must be set back to block 1 here.
    if (!SetNonce(main_.get(), seq, 1) || !Crypt(main_.get(), pkt + 4, size - 4)) return Failure();
    return {};
  }

 private:
  // OpenSSL's 16-byte ChaCha20 IV is the 32-bit block counter and a 96-bit nonce; OpenSSH's
  // variant uses a 64-bit counter and a 64-bit nonce, which lines up as counter (little endian,
  // 8 bytes) and the sequence number (big endian, 8 bytes).
  bool SetNonce(EVP_CIPHER_CTX* ctx, uint32_t seq, uint8_t counter) {
    // Sequence number 5 with counter 1 gives 01 in byte 0, 05 in byte 15 and zeros between.
    uint8_t iv[16] = {};
    iv[0] = counter;
    PutU32(iv + 12, seq);
    return Ok(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1));
  }
  bool Tag(uint32_t seq, const uint8_t* pkt, size_t size, uint8_t* out) {
    uint8_t polyKey[32] = {};
    // Encrypting 32 zero bytes yields the bare key stream, which serves as the one-time Poly1305
    // key of this packet.
    bool keyed = SetNonce(main_.get(), seq, 0) && Crypt(main_.get(), polyKey, sizeof polyKey) &&
                 Ok(EVP_MAC_init(macCtx_.get(), polyKey, sizeof polyKey, nullptr));
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    size_t outl = 0;
    return keyed && Ok(EVP_MAC_update(macCtx_.get(), pkt, size)) &&
           Ok(EVP_MAC_final(macCtx_.get(), out, &outl, kPolyTag));
  }

  static constexpr uint8_t zeroIv_[16] = {};
  CipherCtxPtr main_, header_;
  MacPtr mac_;
  MacCtxPtr macCtx_;
};

// aes*-ctr with hmac-sha2-*; with -etm@openssh.com the MAC covers the ciphertext and the length
// stays in the clear, otherwise it covers the plaintext and the length is encrypted.
struct MacInfo {
  const char* name;
  const char* digest;
  // Length of the MAC in bytes, and also of its key (see MacKeySize).
  size_t size;
  bool etm;
};

class CtrHmac : public PacketCipher {
 public:
  Status Init(const EVP_CIPHER* type, ByteView key, ByteView iv, const MacInfo& mac,
              ByteView macKey, bool encrypt) {
    etm_ = mac.etm;
    macSize_ = mac.size;
    const char* digest = mac.digest;
    // The IV is set only here. The counter then runs on across packets, so skipping a packet or
    // decrypting one twice would garble all that follow.
    auto ctx = NewCipher(type, key, iv.data(), encrypt);
    if (!ctx) return ctx.error();
    ctx_ = std::move(*ctx);
    if (auto st = NewMac("HMAC", mac_, macCtx_); !st) return st;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    if (!Ok(EVP_MAC_init(macCtx_.get(), macKey.data(), macKey.size(), params))) return Failure();
    return {};
  }
  size_t BlockSize() const override { return 16; }
  size_t MacSize() const override { return macSize_; }
  bool LengthExcludedFromAlignment() const override { return etm_; }
  // With the length encrypted, a whole AES block is needed before it can be read.
  size_t LengthPrefixSize() const override { return etm_ ? 4 : 16; }

  Status Seal(uint32_t seq, uint8_t* pkt, size_t size, uint8_t* mac) override {
    // The order is the difference between the two modes: with etm the MAC is taken over the
    // finished ciphertext, otherwise over the plaintext before it is overwritten.
    bool ok = etm_ ? Crypt(ctx_.get(), pkt + 4, size - 4) && Compute(seq, pkt, size, mac)
                   : Compute(seq, pkt, size, mac) && Crypt(ctx_.get(), pkt, size);
    if (!ok) return Failure();
    return {};
  }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override {
    // Looking would mean decrypting the block, which uses up key stream that cannot be taken back.
    if (!etm_) return std::nullopt;
    return GetU32(pkt);
  }
  Result<uint32_t> OpenLength(uint32_t, uint8_t* pkt) override {
    // The first block stays decrypted for Open.
    if (!etm_ && !Crypt(ctx_.get(), pkt, 16)) return Failure();
    return GetU32(pkt);
  }
  // Without etm, OpenLength must have run exactly once on this packet: of 48 bytes it has
  // decrypted 16, and the other 32 are decrypted here before the MAC is computed over all 48. Here
  // too, pkt holds unverified plaintext after a MAC failure. With etm the MAC is checked first and
  // nothing is decrypted if it fails.
  Status Open(uint32_t seq, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    // Room for the longest MAC in the table, 64 bytes.
    uint8_t expected[64];
    if (etm_) {
      if (!Compute(seq, pkt, size, expected)) return Failure();
      if (CRYPTO_memcmp(expected, mac, macSize_) != 0) return MakeError("ssh: MAC failure");
      if (!Crypt(ctx_.get(), pkt + 4, size - 4)) return Failure();
      return {};
    }
    if (!Crypt(ctx_.get(), pkt + 16, size - 16) || !Compute(seq, pkt, size, expected))
      return Failure();
    if (CRYPTO_memcmp(expected, mac, macSize_) != 0) return MakeError("ssh: MAC failure");
    return {};
  }

 private:
  bool Compute(uint32_t seq, const uint8_t* pkt, size_t size, uint8_t* out) {
    uint8_t seqBytes[4];
    // The sequence number goes into the MAC but is not sent in the packet, so a packet that is
    // replayed, dropped or reordered fails the check.
    PutU32(seqBytes, seq);
    size_t outl = 0;
    // A null key restarts HMAC with the key already set.
    return Ok(EVP_MAC_init(macCtx_.get(), nullptr, 0, nullptr)) &&
           Ok(EVP_MAC_update(macCtx_.get(), seqBytes, 4)) &&
           Ok(EVP_MAC_update(macCtx_.get(), pkt, size)) &&
           Ok(EVP_MAC_final(macCtx_.get(), out, &outl, 64));
  }

  bool etm_ = false;
  size_t macSize_ = 0;
  CipherCtxPtr ctx_;
  MacPtr mac_;
  MacCtxPtr macCtx_;
};

// The MACs, in our order of preference: a new one is a row here.
constexpr MacInfo kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    {"hmac-sha2-256", "SHA256", 32, false},
    {"hmac-sha2-512", "SHA512", 64, false},
};

// The ciphers, in our order of preference: a new one is a row here. AES-GCM first: with AES-NI
// it is the fastest here (bench/ssh-throughput).
enum class Construction { Gcm, ChachaPoly, CtrHmac };
struct CipherInfo {
  const char* name;
  CipherSpec spec;
  Construction construction;
  const EVP_CIPHER* (*type)();  // OpenSSL's cipher; ChaCha20-Poly1305 makes its own
};
// The first two numbers are the key and IV sizes in bytes that MakePacketCipher insists on.
// ChaCha20-Poly1305 takes two 32-byte keys in one and no IV, so its iv must be empty.
const CipherInfo kCiphers[] = {
    {"aes128-gcm@openssh.com", {16, 12, true}, Construction::Gcm, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", {32, 12, true}, Construction::Gcm, EVP_aes_256_gcm},
    {"chacha20-poly1305@openssh.com", {64, 0, true}, Construction::ChachaPoly, nullptr},
    {"aes128-ctr", {16, 16, false}, Construction::CtrHmac, EVP_aes_128_ctr},
    {"aes192-ctr", {24, 16, false}, Construction::CtrHmac, EVP_aes_192_ctr},
    {"aes256-ctr", {32, 16, false}, Construction::CtrHmac, EVP_aes_256_ctr},
};

// Names must match exactly, case included. The result points into the table itself and is null for
// an unknown name.
template <class Row, size_t N>
const Row* Find(const Row (&table)[N], const std::string& name) {
  for (const Row& row : table) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

template <class Row, size_t N>
std::vector<std::string> Names(const Row (&table)[N]) {
  std::vector<std::string> names;
  for (const Row& row : table) names.emplace_back(row.name);
  return names;
}

// A cipher of type C set up by its Init, or Init's error.
template <class C, class... Args>
Result<std::unique_ptr<PacketCipher>> Build(Args&&... args) {
  auto c = std::make_unique<C>();
  // If Init fails, the partly set up object is destroyed here and only the error leaves.
  if (auto st = c->Init(std::forward<Args>(args)...); !st) return st.error();
  return std::unique_ptr<PacketCipher>(std::move(c));
}

}  // namespace

std::optional<CipherSpec> LookupCipher(const std::string& name) {
  const CipherInfo* c = Find(kCiphers, name);
  if (!c) return std::nullopt;
  return c->spec;
}

std::optional<size_t> MacKeySize(const std::string& name) {
  const MacInfo* m = Find(kMacs, name);
  if (!m) return std::nullopt;
  // HMAC keys here are as long as the digest: 32 bytes for SHA-256, 64 for SHA-512.
  return m->size;
}

Result<std::unique_ptr<PacketCipher>> MakePacketCipher(const std::string& cipher,
                                                       const std::string& mac, ByteView key,
                                                       ByteView iv, ByteView macKey, bool encrypt) {
  const CipherInfo* c = Find(kCiphers, cipher);
  // The Init methods copy and split key and iv without checking their lengths, so a wrong size has
  // to be stopped here.
  if (!c || key.size() != c->spec.keySize || iv.size() != c->spec.ivSize) {
    return MakeError("ssh: unsupported cipher " + cipher);
  }
  // The two constructions with their own tag return before the MAC lookup, so mac and macKey are
  // ignored for them and may be empty.
  switch (c->construction) {
    case Construction::ChachaPoly: return Build<ChachaPoly>(key);
    case Construction::Gcm: return Build<Gcm>(c->type(), key, iv, encrypt);
    case Construction::CtrHmac: break;
  }
  const MacInfo* m = Find(kMacs, mac);
  if (!m || macKey.size() != m->size) return MakeError("ssh: unsupported MAC " + mac);
  return Build<CtrHmac>(c->type(), key, iv, *m, macKey, encrypt);
}

std::unique_ptr<PacketCipher> MakeNullCipher() { return std::make_unique<NullCipher>(); }

const std::vector<std::string>& DefaultCiphers() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold on to the reference.
  static const std::vector<std::string> names = Names(kCiphers);
  return names;
}

const std::vector<std::string>& DefaultMacs() {
  static const std::vector<std::string> names = Names(kMacs);
  return names;
}

}  // namespace vkt::ssh
