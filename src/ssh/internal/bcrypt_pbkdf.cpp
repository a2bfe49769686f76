/*
 * Derives key bytes from a passphrase and salt at a cost that grows with the number of rounds.
 * BcryptPbkdf hashes the passphrase once, then makes 32-byte blocks until the key is full: each
 * block starts from a hash of the salt and a block number, and XORs together the results of all
 * its rounds. Every round is one BcryptHash, which builds a fresh Blowfish state, keys it
 * repeatedly and encrypts a fixed text with it. Buffers derived from the passphrase are wiped
 * after use.
 */
#include "internal/bcrypt_pbkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "base/openssl_ptr.h"

namespace vkt::ssh {
namespace {

constexpr uint32_t kPiDigits[18 + 4 * 256] = {
#include "internal/blowfish_pi.inc"
};

constexpr size_t kHashWords = 8;
constexpr size_t kHashSize = kHashWords * 4;

struct Blowfish {
  std::array<uint32_t, 18> p;
  std::array<std::array<uint32_t, 256>, 4> s;

  // The digits are laid out as the 18 words of p followed by the four boxes, 256 words (1024
  // bytes) each.
  Blowfish() {
    std::memcpy(p.data(), kPiDigits, sizeof p);
    for (size_t i = 0; i < 4; ++i) std::memcpy(s[i].data(), kPiDigits + 18 + 256 * i, 1024);
  }
  ~Blowfish() {
    OPENSSL_cleanse(p.data(), sizeof p);
    OPENSSL_cleanse(s.data(), sizeof s);
  }

  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void Encipher(uint32_t& l, uint32_t& r) const {
    uint32_t xl = l, xr = r;
    xl ^= p[0];
    // Two rounds per pass with the halves trading roles, so nothing is swapped inside the loop;
    // the crossed assignment at the end puts the halves in place.
    for (size_t i = 1; i <= 16; i += 2) {
      xr ^= F(xl) ^ p[i];
      xl ^= F(xr) ^ p[i + 1];
    }
    l = xr ^ p[17];
    r = xl;
  }

  // Four bytes of `data` as a big-endian word, wrapping around at its end.
  static uint32_t StreamWord(ByteView data, size_t& pos) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      w = (w << 8) | data[pos];
      pos = (pos + 1) % data.size();
    }
    return w;
  }

  // The eksblowfish key schedule; with empty `salt` the standard Blowfish one.
  void Expand(ByteView salt, ByteView key) {
    // The 18 words take 72 bytes, so a 64-byte key wraps and its first 8 bytes are used twice. An
    // empty key is not allowed: StreamWord divides by its size.
    size_t pos = 0;
    for (uint32_t& word : p) word ^= StreamWord(key, pos);
    pos = 0;
    uint32_t l = 0, r = 0;
    // l, r and the salt position carry over from call to call, and each encryption already uses
    // the words replaced before it, so p must be filled before the boxes, in this order.
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!salt.empty()) {
        l ^= StreamWord(salt, pos);
        r ^= StreamWord(salt, pos);
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    for (size_t i = 0; i < p.size(); i += 2) next(p[i], p[i + 1]);
    for (auto& box : s)
      for (size_t k = 0; k < box.size(); k += 2) next(box[k], box[k + 1]);
  }
};

// The bcrypt core over pre-hashed passphrase and salt.
void BcryptHash(const uint8_t (&sha2pass)[64], const uint8_t (&sha2salt)[64],
                uint8_t (&out)[kHashSize]) {
  static constexpr char kText[] = "OxychromaticBlowfishSwatDynamite";
  Blowfish state;
  state.Expand(sha2salt, sha2pass);
  for (int i = 0; i < 64; ++i) {
    state.Expand({}, sha2salt);
    state.Expand({}, sha2pass);
  }
  uint32_t data[kHashWords];
  size_t pos = 0;
  ByteView text(reinterpret_cast<const uint8_t*>(kText), kHashSize);
  for (uint32_t& w : data) w = Blowfish::StreamWord(text, pos);
  for (int i = 0; i < 64; ++i)
    for (size_t k = 0; k < kHashWords; k += 2) state.Encipher(data[k], data[k + 1]);
  for (size_t i = 0; i < kHashWords; ++i)  // words out in little-endian order
    for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(data[i] >> (8 * b));
  OPENSSL_cleanse(data, sizeof data);
}

}  // namespace

bool BcryptPbkdf(std::string_view passphrase, ByteView salt, uint32_t rounds,
                 std::span<uint8_t> key) {
  if (passphrase.empty() || salt.empty() || salt.size() > (1u << 20) || key.empty() ||
      key.size() > kHashSize * kHashSize || rounds == 0)
    return false;
  // The key is filled in interleaved strides. For 48 bytes, stride is 2 and amount 24: block 1
  // fills bytes 0, 2, ... 46 and block 2 fills 1, 3, ... 47. The limit of 1024 bytes keeps amount
  // within the 32 bytes of one block.
  const size_t stride = (key.size() + kHashSize - 1) / kHashSize;
  const size_t amount = (key.size() + stride - 1) / stride;

  uint8_t sha2pass[64], sha2salt[64], out[kHashSize], tmp[kHashSize];
  EVP_Digest(passphrase.data(), passphrase.size(), sha2pass, nullptr, EVP_sha512(), nullptr);
  size_t remaining = key.size();
  for (uint32_t count = 1; remaining > 0; ++count) {
    uint8_t countBytes[4] = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), countBytes, sizeof countBytes) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), sha2salt, nullptr) != 1)
      return false;
    BcryptHash(sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, sizeof out);
    for (uint32_t round = 1; round < rounds; ++round) {
      // From the second round on, the previous round's output takes the place of the salt.
      EVP_Digest(tmp, sizeof tmp, sha2salt, nullptr, EVP_sha512(), nullptr);
      BcryptHash(sha2pass, sha2salt, tmp);
      for (size_t j = 0; j < sizeof out; ++j) out[j] ^= tmp[j];
    }
    // Output byte i of this block goes to key[i * stride + count - 1].
    size_t i = 0;
    for (; i < std::min(amount, remaining); ++i) {
      size_t dest = i * stride + (count - 1);
      // With 97 bytes (stride 4, amount 25) the second block's last byte would land on 97, so it
      // stops after 24; remaining then drops by 24, not 25.
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    remaining -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return true;
}

}  // namespace vkt::ssh
