/*
 * Encrypts and authenticates SSH packets in place with OpenSSL. MakePacketCipher checks names and
 * key sizes against the tables here, then builds AES-GCM, ChaCha20-Poly1305 or AES-CTR with HMAC
 * for one direction. A sender gives Seal the whole packet, length field first; a receiver calls
 * OpenLength on the first LengthPrefixSize bytes, then Open once the rest and the MAC are in.
 * Packets must pass in order, with one OpenLength and one Open each, because the GCM counter and
 * the CTR keystream live in the object and move on with every packet.
 */
#include "ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "ssh/openssl_ptr.h"

namespace vkt::ssh {
namespace {

using MacPtr = std::unique_ptr<EVP_MAC, OpenSSLDeleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, OpenSSLDeleter<EVP_MAC_CTX_free>>;

constexpr size_t kGcmTag = 16;
constexpr size_t kPolyTag = 16;

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// EVP calls on fixed-size, already validated inputs only fail on internal errors.
void Check(int ok) {
  // Aborts instead of returning an error, since carrying on after a failed call could send a
  // packet that was never encrypted.
  if (ok != 1) std::abort();
}

// OpenSSL reads as many key bytes as the cipher needs without knowing the length of key, so the
// size must be checked beforehand, as MakePacketCipher does. A null iv sets the key alone; Gcm
// supplies its nonce later, in Begin.
CipherCtxPtr NewCipher(const EVP_CIPHER* type, ByteView key, const uint8_t* iv, bool encrypt) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  Check(EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv, encrypt ? 1 : 0));
  return ctx;
}

// The stream position in ctx carries on from the previous call. The modes used here give out as
// many bytes as they take in, so outl needs no check. OpenSSL takes the size as an int, so n must
// fit in one.
void Crypt(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t n) {
  int outl = 0;
  if (n) Check(EVP_CipherUpdate(ctx, p, &outl, p, static_cast<int>(n)));
}

// Passes packets through unchanged and without a MAC, so Open accepts any bytes. SSH pads to at
// least 8 bytes even without a cipher, hence the block size.
class NullCipher : public PacketCipher {
 public:
  size_t BlockSize() const override { return 8; }
  size_t MacSize() const override { return 0; }
  bool LengthExcludedFromAlignment() const override { return false; }
  size_t LengthPrefixSize() const override { return 4; }
  void Seal(uint32_t, uint8_t*, size_t, uint8_t*) override {}
  uint32_t OpenLength(uint32_t, uint8_t* pkt) override { return GetU32(pkt); }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override { return GetU32(pkt); }
  Status Open(uint32_t, uint8_t*, size_t, const uint8_t*) override { return {}; }
};

// aes*-gcm@openssh.com (RFC 5647 as OpenSSH uses it): the length is additional data; the nonce
// is a 4-byte fixed field and an 8-byte invocation counter bumped per packet.
class Gcm : public PacketCipher {
 public:
  Gcm(const EVP_CIPHER* type, ByteView key, ByteView iv, bool encrypt) {
    // Copies 12 bytes without looking at the size of iv, which MakePacketCipher has already
    // compared with the spec.
    std::memcpy(iv_, iv.data(), sizeof iv_);
    ctx_ = NewCipher(type, key, nullptr, encrypt);
  }
  size_t BlockSize() const override { return 16; }
  size_t MacSize() const override { return kGcmTag; }
  bool LengthExcludedFromAlignment() const override { return true; }
  size_t LengthPrefixSize() const override { return 4; }

  void Seal(uint32_t, uint8_t* pkt, size_t size, uint8_t* mac) override {
    Begin(pkt);
    Crypt(ctx_.get(), pkt + 4, size - 4);
    int outl = 0;
    // Final adds no ciphertext in GCM; it completes the tag, which can be fetched only after it.
    Check(EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl));
    Check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTag, mac));
    Advance();
  }
  uint32_t OpenLength(uint32_t, uint8_t* pkt) override { return GetU32(pkt); }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override { return GetU32(pkt); }
  Status Open(uint32_t, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    Begin(pkt);
    // Decryption runs before the tag is checked, so when Open fails pkt holds unverified plaintext
    // that must not be used.
    Crypt(ctx_.get(), pkt + 4, size - 4);
    Check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTag, const_cast<uint8_t*>(mac)));
    int outl = 0;
    bool ok = EVP_CipherFinal_ex(ctx_.get(), nullptr, &outl) == 1;  // compares in constant time
    Advance();
    if (!ok) return MakeError("ssh: message authentication failed");
    return {};
  }

 private:
  // Nonce and additional data (the length field) start every packet.
  void Begin(const uint8_t* pkt) {
    // The nulls and the -1 keep the cipher, key and direction from the constructor, so just the
    // nonce changes.
    Check(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, -1));
    int outl = 0;
    // A null output marks these 4 bytes as additional data: covered by the tag but not encrypted.
    Check(EVP_CipherUpdate(ctx_.get(), nullptr, &outl, pkt, 4));
  }
  // Bytes 4 to 11 form one big-endian counter, so a final 00 ff becomes 01 00: iv_[11] wraps to 0
  // and the loop carries into iv_[10]. Bytes 0 to 3 stay fixed. Every packet must end with this
  // step, as reusing a nonce under one key breaks GCM.
  void Advance() {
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
  explicit ChachaPoly(ByteView key) {
    // ChaCha20 is the same XOR both ways, so both contexts are set to encrypt whatever the
    // direction. SetNonce replaces the zero IV before each use.
    main_ = NewCipher(EVP_chacha20(), key.subspan(0, 32), zeroIv_, 1);
    header_ = NewCipher(EVP_chacha20(), key.subspan(32, 32), zeroIv_, 1);
    mac_.reset(EVP_MAC_fetch(nullptr, "POLY1305", nullptr));
    if (!mac_) std::abort();
    macCtx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!macCtx_) std::abort();
  }
  size_t BlockSize() const override { return 8; }
  size_t MacSize() const override { return kPolyTag; }
  bool LengthExcludedFromAlignment() const override { return true; }
  size_t LengthPrefixSize() const override { return 4; }

  void Seal(uint32_t seq, uint8_t* pkt, size_t size, uint8_t* mac) override {
    SetNonce(header_.get(), seq, 0);
    Crypt(header_.get(), pkt, 4);
    SetNonce(main_.get(), seq, 1);
    Crypt(main_.get(), pkt + 4, size - 4);
    // Computed last because it covers the encrypted bytes. It also moves main_ back to counter 0,
    // so it must not come between SetNonce and Crypt for the payload.
    Tag(seq, pkt, size, mac);
  }
  std::optional<uint32_t> PeekLength(uint32_t seq, const uint8_t* pkt) override {
    return OpenLength(seq, const_cast<uint8_t*>(pkt));  // decrypts a copy
  }
  // Leaves pkt encrypted, since the tag that Open checks covers the encrypted length. The nonce is
  // set afresh from seq, so the call can be repeated, as PeekLength and Open do.
  uint32_t OpenLength(uint32_t seq, uint8_t* pkt) override {
    uint8_t len[4];
    std::memcpy(len, pkt, 4);
    SetNonce(header_.get(), seq, 0);
    Crypt(header_.get(), len, 4);
    return GetU32(len);
  }
  Status Open(uint32_t seq, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    uint8_t expected[kPolyTag];
    Tag(seq, pkt, size, expected);
    // On a mismatch pkt is left as it came, still encrypted.
    if (CRYPTO_memcmp(expected, mac, kPolyTag) != 0) return MakeError("ssh: message authentication failed");
    uint32_t len = OpenLength(seq, pkt);
    PutU32(pkt, len);
    // Tag has used main_ at counter 0, so the payload position must be set again.
    SetNonce(main_.get(), seq, 1);
    Crypt(main_.get(), pkt + 4, size - 4);
    return {};
  }

 private:
  // OpenSSL's 16-byte ChaCha20 IV is the 32-bit block counter and a 96-bit nonce; OpenSSH's
  // variant uses a 64-bit counter and a 64-bit nonce, which lines up as counter (little endian,
  // 8 bytes) and the sequence number (big endian, 8 bytes).
  void SetNonce(EVP_CIPHER_CTX* ctx, uint32_t seq, uint8_t counter) {
    // For seq 258 and counter 1 the IV is 01, eleven zero bytes, then 00 00 01 02.
    uint8_t iv[16] = {};
    iv[0] = counter;
    PutU32(iv + 12, seq);
    Check(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1));
  }
  void Tag(uint32_t seq, const uint8_t* pkt, size_t size, uint8_t* out) {
    uint8_t polyKey[32] = {};
    SetNonce(main_.get(), seq, 0);
    // Encrypting zeros gives the bare keystream, so these 32 bytes become the Poly1305 key for
    // this one packet.
    Crypt(main_.get(), polyKey, sizeof polyKey);
    Check(EVP_MAC_init(macCtx_.get(), polyKey, sizeof polyKey, nullptr));
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    Check(EVP_MAC_update(macCtx_.get(), pkt, size));
    size_t outl = 0;
    Check(EVP_MAC_final(macCtx_.get(), out, &outl, kPolyTag));
  }

  static constexpr uint8_t zeroIv_[16] = {};
  CipherCtxPtr main_, header_;
  MacPtr mac_;
  MacCtxPtr macCtx_;
};

// aes*-ctr with hmac-sha2-*; with -etm@openssh.com the MAC covers the ciphertext and the length
// stays in the clear, otherwise it covers the plaintext and the length is encrypted.
class CtrHmac : public PacketCipher {
 public:
  CtrHmac(const EVP_CIPHER* type, ByteView key, ByteView iv, const char* digest, size_t macSize,
          bool etm, ByteView macKey, bool encrypt)
      : etm_(etm), macSize_(macSize) {
    // The IV is set once; the keystream then runs on across packets, so a skipped or repeated
    // Crypt garbles everything after it.
    ctx_ = NewCipher(type, key, iv.data(), encrypt);
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac_) std::abort();
    macCtx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!macCtx_) std::abort();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    Check(EVP_MAC_init(macCtx_.get(), macKey.data(), macKey.size(), params));
  }
  size_t BlockSize() const override { return 16; }
  size_t MacSize() const override { return macSize_; }
  bool LengthExcludedFromAlignment() const override { return etm_; }
  // Without etm_ the length sits inside the first encrypted AES block, so 16 bytes must be in
  // before it can be read.
  size_t LengthPrefixSize() const override { return etm_ ? 4 : 16; }

  void Seal(uint32_t seq, uint8_t* pkt, size_t size, uint8_t* mac) override {
    if (etm_) {
      Crypt(ctx_.get(), pkt + 4, size - 4);
      Compute(seq, pkt, size, mac);
    } else {
      Compute(seq, pkt, size, mac);
      Crypt(ctx_.get(), pkt, size);
    }
  }
  std::optional<uint32_t> PeekLength(uint32_t, const uint8_t* pkt) override {
    // Decrypting here would advance the keystream and spoil the OpenLength that follows, so there
    // is no answer in this mode.
    if (!etm_) return std::nullopt;
    return GetU32(pkt);
  }
  uint32_t OpenLength(uint32_t, uint8_t* pkt) override {
    if (!etm_) Crypt(ctx_.get(), pkt, 16);  // the first block stays decrypted for Open
    return GetU32(pkt);
  }
  Status Open(uint32_t seq, uint8_t* pkt, size_t size, const uint8_t* mac) override {
    // Large enough for the longest MAC in kMacs, the 64 bytes of SHA512.
    uint8_t expected[64];
    if (etm_) {
      Compute(seq, pkt, size, expected);
      if (CRYPTO_memcmp(expected, mac, macSize_) != 0) return MakeError("ssh: MAC failure");
      Crypt(ctx_.get(), pkt + 4, size - 4);
      return {};
    }
    // OpenLength has already decrypted the first 16 bytes: for a size of 48, the other 32 are done
    // here. A size below 16 would wrap around, so the caller must rule it out.
    Crypt(ctx_.get(), pkt + 16, size - 16);
    Compute(seq, pkt, size, expected);
    if (CRYPTO_memcmp(expected, mac, macSize_) != 0) return MakeError("ssh: MAC failure");
    return {};
  }

 private:
  // The sequence number goes into the MAC but is not sent with the packet, so a dropped, repeated
  // or reordered packet fails the check.
  void Compute(uint32_t seq, const uint8_t* pkt, size_t size, uint8_t* out) {
    uint8_t seqBytes[4];
    PutU32(seqBytes, seq);
    // A null key restarts HMAC with the key already set.
    Check(EVP_MAC_init(macCtx_.get(), nullptr, 0, nullptr));
    Check(EVP_MAC_update(macCtx_.get(), seqBytes, 4));
    Check(EVP_MAC_update(macCtx_.get(), pkt, size));
    size_t outl = 0;
    Check(EVP_MAC_final(macCtx_.get(), out, &outl, 64));
  }

  bool etm_;
  size_t macSize_;
  CipherCtxPtr ctx_;
  MacPtr mac_;
  MacCtxPtr macCtx_;
};

struct MacInfo {
  const char* name;
  const char* digest;
  size_t size;
  bool etm;
};
constexpr MacInfo kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, true},
    {"hmac-sha2-256", "SHA256", 32, false},
    {"hmac-sha2-512", "SHA512", 64, false},
};

const MacInfo* FindMac(const std::string& name) {
  for (const auto& m : kMacs) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// Any size other than 16 or 24 selects AES-256, so the caller must have checked it.
const EVP_CIPHER* CtrType(size_t keySize) {
  return keySize == 16 ? EVP_aes_128_ctr() : keySize == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
}

}  // namespace

// The values are key size, IV size and whether the cipher authenticates by itself.
// ChaCha20-Poly1305 takes two 32-byte keys, hence 64, and no IV because its nonce is the sequence
// number.
std::optional<CipherSpec> LookupCipher(const std::string& name) {
  if (name == "aes128-gcm@openssh.com") return CipherSpec{16, 12, true};
  if (name == "aes256-gcm@openssh.com") return CipherSpec{32, 12, true};
  if (name == "chacha20-poly1305@openssh.com") return CipherSpec{64, 0, true};
  if (name == "aes128-ctr") return CipherSpec{16, 16, false};
  if (name == "aes192-ctr") return CipherSpec{24, 16, false};
  if (name == "aes256-ctr") return CipherSpec{32, 16, false};
  return std::nullopt;
}

std::optional<size_t> MacKeySize(const std::string& name) {
  const MacInfo* m = FindMac(name);
  if (!m) return std::nullopt;
  // One size serves for both key and MAC, as each entry in kMacs uses a key as long as its digest.
  return m->size;
}

Result<std::unique_ptr<PacketCipher>> MakePacketCipher(const std::string& cipher, const std::string& mac,
                                                       ByteView key, ByteView iv, ByteView macKey,
                                                       bool encrypt) {
  auto spec = LookupCipher(cipher);
  if (!spec || key.size() != spec->keySize || iv.size() != spec->ivSize) {
    return MakeError("ssh: unsupported cipher " + cipher);
  }
  // Must come before the aead test, which is also true for this cipher and would build AES-256-GCM
  // instead.
  if (cipher == "chacha20-poly1305@openssh.com") {
    return std::unique_ptr<PacketCipher>(new ChachaPoly(key));
  }
  if (spec->aead) {
    const EVP_CIPHER* type = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    return std::unique_ptr<PacketCipher>(new Gcm(type, key, iv, encrypt));
  }
  // AEAD ciphers have returned by now, so mac and macKey are ignored for them, even when the name
  // is unknown.
  const MacInfo* m = FindMac(mac);
  if (!m || macKey.size() != m->size) return MakeError("ssh: unsupported MAC " + mac);
  return std::unique_ptr<PacketCipher>(
      new CtrHmac(CtrType(key.size()), key, iv, m->digest, m->size, m->etm, macKey, encrypt));
}

std::unique_ptr<PacketCipher> MakeNullCipher() { return std::make_unique<NullCipher>(); }

// AES-GCM first: with AES-NI it is the fastest here (bench/ssh-throughput).
const std::vector<std::string>& DefaultCiphers() {
  // Each name must also be known to LookupCipher, whose result CheckConfig in client.cpp
  // dereferences without a test.
  static const std::vector<std::string> names = {
      "aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
      "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  return names;
}
const std::vector<std::string>& SupportedCiphers() { return DefaultCiphers(); }

const std::vector<std::string>& DefaultMacs() {
  static const std::vector<std::string> names = {
      "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
      "hmac-sha2-512"};
  return names;
}

}  // namespace vkt::ssh
